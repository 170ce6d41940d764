// DES (FIPS 46-3), three-key triple DES, CBC and the DES retail MAC.
#pragma once
#include <cstddef>
#include <cstdint>

namespace morvex {

// Key schedule of one DES key, in one direction.
struct DesSchedule {
  std::uint32_t subkeys[32];
};

enum class DesDirection { kEncrypt, kDecrypt };

void desSetKey(const std::uint8_t key[8], DesDirection dir, DesSchedule& out);
void desBlock(const DesSchedule& ks, const std::uint8_t in[8], std::uint8_t out[8]);

// Three-key triple DES, EDE for encryption (K1 enc, K2 dec, K3 enc) and the
// inverse for decryption.
struct TripleDesSchedule {
  DesSchedule k1, k2, k3;
  DesDirection dir;
};
void tripleDesSetKey(const std::uint8_t key24[24], DesDirection dir, TripleDesSchedule& out);
void tripleDesBlock(const TripleDesSchedule& ks, const std::uint8_t in[8], std::uint8_t out[8]);

// CBC over whole blocks (len a multiple of 8); iv is updated in place.
void tripleDesCbc(const TripleDesSchedule& ks, std::uint8_t iv[8], const std::uint8_t* in,
                  std::uint8_t* out, std::size_t len);

// The 8-byte retail MAC (ISO/IEC 9797-1 algorithm 3 with the padding the
// library uses) of data under a 24-byte key.
void retailMac(const std::uint8_t key24[24], const std::uint8_t* data, std::size_t len,
               std::uint8_t mac8[8]);

// Overwrites a buffer that held a secret, in a way the compiler keeps.
void secureZero(void* p, std::size_t len);

}  // namespace morvex
