// The DES retail MAC of one 8-byte block, computed with OpenSSL's DES as an
// independent oracle: E_K3(D_K2(E_K1(block))).
#pragma once
#include <openssl/des.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace apitest {

inline std::array<std::uint8_t, 8> oracleRetailMac(const std::uint8_t key24[24],
                                                   const std::uint8_t block[8]) {
  DES_key_schedule k1, k2, k3;
  DES_cblock key;
  std::memcpy(key, key24, 8);
  DES_set_key_unchecked(&key, &k1);
  std::memcpy(key, key24 + 8, 8);
  DES_set_key_unchecked(&key, &k2);
  std::memcpy(key, key24 + 16, 8);
  DES_set_key_unchecked(&key, &k3);
  DES_cblock a, b;
  std::memcpy(a, block, 8);
  DES_ecb_encrypt(&a, &b, &k1, DES_ENCRYPT);
  DES_ecb_encrypt(&b, &a, &k2, DES_DECRYPT);
  DES_ecb_encrypt(&a, &b, &k3, DES_ENCRYPT);
  std::array<std::uint8_t, 8> mac{};
  std::memcpy(mac.data(), b, 8);
  return mac;
}

}  // namespace apitest
