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

// Triple-DES CBC in place with an all-zero IV over ceil(len / 8) blocks (the
// buffer must hold that many whole blocks); decrypt == 0 encrypts. The key
// schedules are wiped before return. Returns 0.
int cbc3(const std::uint8_t key24[24], std::uint8_t* data, std::size_t len, int decrypt);

// The 8-byte retail MAC (ISO/IEC 9797-1 algorithm 3, padding method 1: the
// last block filled with zero bytes, no block added to whole blocks) of data
// under a 24-byte key K1 | K2 | K3: single-DES CBC under K1 with a zero IV,
// then the last block decrypted under K2 and encrypted under K3.
// Writes nothing to mac8 when len is 0 or a pointer is null.
void retailMac(const std::uint8_t key24[24], const std::uint8_t* data, std::size_t len,
               std::uint8_t mac8[8]);
// The same, telling whether the MAC was written.
bool retailMacChecked(const std::uint8_t key24[24], const std::uint8_t* data, std::size_t len,
                      std::uint8_t mac8[8]);

// CFB-64 over triple-DES encryption, one byte at a time: C[i] = P[i] ^ E(C[i-1])
// with C[0] = IV; both directions use the encryption transform. The schedule
// must be an encryption schedule and must outlive the stream.
class TripleDesCfb64 {
 public:
  explicit TripleDesCfb64(const TripleDesSchedule& ks) : m_ks(&ks) {}
  ~TripleDesCfb64();
  TripleDesCfb64(const TripleDesCfb64&) = delete;
  TripleDesCfb64& operator=(const TripleDesCfb64&) = delete;

  // Continues a stream: prev is the last complete ciphertext block before the
  // current one (or the IV), partial the first r (0..7) ciphertext bytes of
  // the current block.
  void resume(const std::uint8_t prev[8], const std::uint8_t* partial, std::size_t r);
  void encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len);
  void decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len);
  // Bytes of the current block already processed.
  std::size_t position() const { return m_pos; }

 private:
  const TripleDesSchedule* m_ks;
  std::uint8_t m_feedback[8] = {};
  std::uint8_t m_keystream[8] = {};
  std::size_t m_pos = 0;
};

// Overwrites a buffer that held a secret, in a way the compiler keeps.
void secureZero(void* p, std::size_t len);

}  // namespace morvex
