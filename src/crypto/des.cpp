// DES in the table-driven form: the initial and final permutations as
// swap-and-mask steps on two 32-bit halves, the round function through eight
// 64-entry tables that combine each S-box with the P permutation, and a key
// schedule through tables that combine PC-1 and PC-2 with the bit layout the
// round function wants. All tables are computed at compile time from the
// FIPS 46-3 definitions below.
//
// Layout inside the rounds: both halves are kept rotated left by one bit, so
// that the six-bit expansion groups 8, 6, 4, 2 sit in the low six bits of each
// byte of the half, and groups 7, 5, 3, 1 in those of the half rotated right
// by four. A round subkey is therefore two words: [0] for the rotated half
// (groups 7 5 3 1, byte 0 first), [1] for the half itself (groups 8 6 4 2).
#include "crypto/des.h"

#include <array>
#include <cstring>

namespace morvex {

namespace {

// ---- FIPS 46-3 definitions (bit numbers from 1, most significant first) ----

constexpr std::uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6, 13},
    {15, 1,  8,  14, 6,  11, 3, 4,  9, 7, 2,  13, 12, 0, 5,  10, 3,  13, 4, 7,  15, 2,
     8,  14, 12, 0,  1,  10, 6, 9,  11, 5, 0, 14, 7,  11, 10, 4, 13, 1,  5, 8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3, 15, 5, 1,  13, 12, 7,  11, 4,  2,  8, 13, 7,  0, 9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1, 13, 6,  4,  9,  8,  15, 3, 0, 11, 1,  2, 12,
     5,  10, 14, 7,  1,  10, 13, 0, 6,  9, 8,  7,  4,  15, 14, 3, 11, 5, 2,  12},
    {7,  13, 14, 3,  0, 6,  9,  10, 1,  2,  8,  5, 11, 12, 4,  15, 13, 8, 11, 5,  6,  15,
     0,  3,  4,  7,  2, 12, 1,  10, 14, 9,  10, 6, 9,  0,  12, 11, 7, 13, 15, 1,  3, 14,
     5,  2,  8,  4,  3, 15, 0,  6,  10, 1,  13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3, 15, 13, 0,  14, 9, 14, 11, 2, 12, 4, 7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4, 2,  1,  11, 10, 13, 7, 8,  15, 9, 12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2, 13, 6,  15, 0,  9, 10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0,  13, 3, 4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0, 11, 3,  8,  9, 14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2, 12, 9,  5,  15, 10, 11, 14, 1, 7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6, 1,  13, 0, 11, 7, 4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2, 3, 12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7, 1,  15, 13, 8, 10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2, 0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8, 13, 15, 12, 9, 0,  3,  5,  6,  11},
};

constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr std::uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                   10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                   63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                   14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                   23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                   41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                   44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr std::uint32_t rol32(std::uint32_t v, unsigned n) { return (v << n) | (v >> (32 - n)); }
constexpr std::uint32_t ror32(std::uint32_t v, unsigned n) { return (v >> n) | (v << (32 - n)); }

// ---- combined S-box / P tables ----

using SpTables = std::array<std::array<std::uint32_t, 64>, 8>;

constexpr SpTables makeSpTables() {
  SpTables sp{};
  for (int box = 0; box < 8; ++box) {
    for (int v = 0; v < 64; ++v) {
      const int row = ((v >> 4) & 2) | (v & 1);
      const int col = (v >> 1) & 0xF;
      const std::uint32_t s = kSbox[box][row * 16 + col];
      // S-box j (from 1) feeds bits 4j-3 .. 4j of the word P permutes.
      const std::uint32_t pre = s << (28 - 4 * box);
      std::uint32_t post = 0;
      for (int i = 0; i < 32; ++i) {
        if ((pre >> (32 - kP[i])) & 1u) post |= 1u << (31 - i);
      }
      sp[box][v] = rol32(post, 1);
    }
  }
  return sp;
}

constexpr SpTables kSp = makeSpTables();

// ---- key schedule tables ----

// PC-1: the seven key bits of byte b (parity dropped, byte >> 1) give their
// contribution to C (bits 55..28) and D (bits 27..0).
using Pc1Tables = std::array<std::array<std::uint64_t, 128>, 8>;

constexpr Pc1Tables makePc1Tables() {
  Pc1Tables t{};
  for (int b = 0; b < 8; ++b) {
    for (int v = 0; v < 128; ++v) {
      std::uint64_t cd = 0;
      for (int j = 0; j < 56; ++j) {
        const int src = kPc1[j] - 1;
        if (src / 8 != b) continue;
        const int fromMsb = src % 8;  // 0..6; 7 is the parity bit
        if ((v >> (6 - fromMsb)) & 1) cd |= std::uint64_t{1} << (55 - j);
      }
      t[b][v] = cd;
    }
  }
  return t;
}

// PC-2 takes subkey bits 1..24 from C and 25..48 from D, so each half is
// looked up on its own: seven bits of a 28-bit half (chunk c = bits
// 27-7c .. 21-7c) give their contribution to the two subkey words, word [0]
// in the high half of the entry.
using Pc2Tables = std::array<std::array<std::uint64_t, 128>, 4>;

constexpr Pc2Tables makePc2Tables(bool fromD) {
  Pc2Tables t{};
  for (int c = 0; c < 4; ++c) {
    for (int v = 0; v < 128; ++v) {
      std::uint64_t words = 0;
      for (int k = 0; k < 48; ++k) {
        int src = kPc2[k] - 1;  // 0..55 over C then D
        if ((src >= 28) != fromD) continue;
        if (fromD) src -= 28;
        if (src / 7 != c) continue;
        if (!((v >> (6 - src % 7)) & 1)) continue;
        const int group = k / 6 + 1;  // 1..8
        const int bitInGroup = 5 - k % 6;
        std::uint64_t pos = 0;
        if (group % 2 == 0) {
          pos = static_cast<std::uint64_t>((8 - group) / 2 * 8 + bitInGroup);  // word [1]
        } else {
          pos = static_cast<std::uint64_t>(32 + (7 - group) / 2 * 8 + bitInGroup);  // word [0]
        }
        words |= std::uint64_t{1} << pos;
      }
      t[c][v] = words;
    }
  }
  return t;
}

constexpr Pc1Tables kPc1Tab = makePc1Tables();
constexpr Pc2Tables kPc2C = makePc2Tables(false);
constexpr Pc2Tables kPc2D = makePc2Tables(true);

// ---- block function ----

inline std::uint32_t load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Exchanges the bits of b selected by m with the bits of a selected by m << n.
inline void swapMask(std::uint32_t& a, std::uint32_t& b, unsigned n, std::uint32_t m) {
  const std::uint32_t t = ((a >> n) ^ b) & m;
  b ^= t;
  a ^= t << n;
}

// IP, leaving both halves rotated left by one.
inline void initialPermutation(std::uint32_t& l, std::uint32_t& r) {
  swapMask(l, r, 4, 0x0F0F0F0Fu);
  swapMask(l, r, 16, 0x0000FFFFu);
  swapMask(r, l, 2, 0x33333333u);
  swapMask(r, l, 8, 0x00FF00FFu);
  swapMask(l, r, 1, 0x55555555u);
  l = rol32(l, 1);
  r = rol32(r, 1);
}

// Inverse of initialPermutation.
inline void finalPermutation(std::uint32_t& l, std::uint32_t& r) {
  l = ror32(l, 1);
  r = ror32(r, 1);
  swapMask(l, r, 1, 0x55555555u);
  swapMask(r, l, 8, 0x00FF00FFu);
  swapMask(r, l, 2, 0x33333333u);
  swapMask(l, r, 16, 0x0000FFFFu);
  swapMask(l, r, 4, 0x0F0F0F0Fu);
}

__attribute__((always_inline)) inline void feistel(std::uint32_t& l, std::uint32_t r,
                                                   const std::uint32_t* k) {
  std::uint32_t w = ror32(r, 4) ^ k[0];
  l ^= kSp[6][w & 0x3F] ^ kSp[4][(w >> 8) & 0x3F] ^ kSp[2][(w >> 16) & 0x3F] ^
       kSp[0][(w >> 24) & 0x3F];
  w = r ^ k[1];
  l ^= kSp[7][w & 0x3F] ^ kSp[5][(w >> 8) & 0x3F] ^ kSp[3][(w >> 16) & 0x3F] ^
       kSp[1][(w >> 24) & 0x3F];
}

// Sixteen rounds over one schedule, unrolled; on return l and r hold L16, R16.
__attribute__((always_inline)) inline void rounds16(std::uint32_t& l, std::uint32_t& r,
                                                    const std::uint32_t* k) {
  feistel(l, r, k + 0);
  feistel(r, l, k + 2);
  feistel(l, r, k + 4);
  feistel(r, l, k + 6);
  feistel(l, r, k + 8);
  feistel(r, l, k + 10);
  feistel(l, r, k + 12);
  feistel(r, l, k + 14);
  feistel(l, r, k + 16);
  feistel(r, l, k + 18);
  feistel(l, r, k + 20);
  feistel(r, l, k + 22);
  feistel(l, r, k + 24);
  feistel(r, l, k + 26);
  feistel(l, r, k + 28);
  feistel(r, l, k + 30);
}

inline void desBlockRaw(const std::uint32_t* k, const std::uint8_t in[8], std::uint8_t out[8]) {
  std::uint32_t l = load32(in);
  std::uint32_t r = load32(in + 4);
  initialPermutation(l, r);
  rounds16(l, r, k);
  finalPermutation(r, l);
  store32(out, r);
  store32(out + 4, l);
}

// Three DES passes with the inner IP/FP pairs left out (they cancel).
inline void des3BlockRaw(const std::uint32_t* k1, const std::uint32_t* k2, const std::uint32_t* k3,
                         const std::uint8_t in[8], std::uint8_t out[8]) {
  std::uint32_t l = load32(in);
  std::uint32_t r = load32(in + 4);
  initialPermutation(l, r);
  rounds16(l, r, k1);
  rounds16(r, l, k2);
  rounds16(l, r, k3);
  finalPermutation(r, l);
  store32(out, r);
  store32(out + 4, l);
}

inline void xor8(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
}

}  // namespace

void desSetKey(const std::uint8_t key[8], DesDirection dir, DesSchedule& out) {
  std::uint64_t cd = 0;
  for (int b = 0; b < 8; ++b) cd |= kPc1Tab[b][key[b] >> 1];
  std::uint32_t c = static_cast<std::uint32_t>(cd >> 28) & 0x0FFFFFFFu;
  std::uint32_t d = static_cast<std::uint32_t>(cd) & 0x0FFFFFFFu;
  const bool reverse = dir == DesDirection::kDecrypt;
  for (int round = 0; round < 16; ++round) {
    const unsigned s = kShifts[round];
    c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFFu;
    d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFFu;
    const std::uint64_t words = kPc2C[0][c >> 21] | kPc2C[1][(c >> 14) & 0x7F] |
                                kPc2C[2][(c >> 7) & 0x7F] | kPc2C[3][c & 0x7F] |
                                kPc2D[0][d >> 21] | kPc2D[1][(d >> 14) & 0x7F] |
                                kPc2D[2][(d >> 7) & 0x7F] | kPc2D[3][d & 0x7F];
    const int slot = reverse ? 15 - round : round;
    out.subkeys[2 * slot] = static_cast<std::uint32_t>(words >> 32);
    out.subkeys[2 * slot + 1] = static_cast<std::uint32_t>(words);
  }
  secureZero(&cd, sizeof cd);
  secureZero(&c, sizeof c);
  secureZero(&d, sizeof d);
}

void desBlock(const DesSchedule& ks, const std::uint8_t in[8], std::uint8_t out[8]) {
  desBlockRaw(ks.subkeys, in, out);
}

void tripleDesSetKey(const std::uint8_t key24[24], DesDirection dir, TripleDesSchedule& out) {
  const DesDirection inner =
      dir == DesDirection::kEncrypt ? DesDirection::kDecrypt : DesDirection::kEncrypt;
  desSetKey(key24, dir, out.k1);
  desSetKey(key24 + 8, inner, out.k2);
  desSetKey(key24 + 16, dir, out.k3);
  out.dir = dir;
}

void tripleDesBlock(const TripleDesSchedule& ks, const std::uint8_t in[8], std::uint8_t out[8]) {
  if (ks.dir == DesDirection::kEncrypt) {
    des3BlockRaw(ks.k1.subkeys, ks.k2.subkeys, ks.k3.subkeys, in, out);
  } else {
    des3BlockRaw(ks.k3.subkeys, ks.k2.subkeys, ks.k1.subkeys, in, out);
  }
}

void tripleDesCbc(const TripleDesSchedule& ks, std::uint8_t iv[8], const std::uint8_t* in,
                  std::uint8_t* out, std::size_t len) {
  std::uint8_t block[8];
  if (ks.dir == DesDirection::kEncrypt) {
    for (std::size_t off = 0; off + 8 <= len; off += 8) {
      xor8(block, in + off, iv);
      tripleDesBlock(ks, block, out + off);
      std::memcpy(iv, out + off, 8);
    }
  } else {
    std::uint8_t saved[8];
    for (std::size_t off = 0; off + 8 <= len; off += 8) {
      std::memcpy(saved, in + off, 8);  // in may be out
      tripleDesBlock(ks, saved, block);
      xor8(out + off, block, iv);
      std::memcpy(iv, saved, 8);
    }
    secureZero(saved, sizeof saved);
  }
  secureZero(block, sizeof block);
}

int cbc3(const std::uint8_t key24[24], std::uint8_t* data, std::size_t len, int decrypt) {
  TripleDesSchedule ks;
  tripleDesSetKey(key24, decrypt != 0 ? DesDirection::kDecrypt : DesDirection::kEncrypt, ks);
  std::uint8_t iv[8] = {};
  tripleDesCbc(ks, iv, data, data, (len + 7) / 8 * 8);
  secureZero(&ks, sizeof ks);
  secureZero(iv, sizeof iv);
  return 0;
}

bool retailMacChecked(const std::uint8_t key24[24], const std::uint8_t* data, std::size_t len,
                      std::uint8_t mac8[8]) {
  if (key24 == nullptr || data == nullptr || mac8 == nullptr || len == 0) return false;
  // Single-DES CBC under K1 with a zero IV, the last block padded with
  // zeros; then D-K2 and E-K3 of the last chaining value.
  DesSchedule ks;
  desSetKey(key24, DesDirection::kEncrypt, ks);
  std::uint8_t h[8] = {};
  std::uint8_t block[8];
  std::size_t off = 0;
  for (; off + 8 <= len; off += 8) {
    xor8(block, data + off, h);
    desBlockRaw(ks.subkeys, block, h);
  }
  if (off < len) {
    std::memcpy(block, h, 8);
    for (std::size_t i = 0; off + i < len; ++i) block[i] ^= data[off + i];
    desBlockRaw(ks.subkeys, block, h);
  }
  desSetKey(key24 + 8, DesDirection::kDecrypt, ks);
  desBlockRaw(ks.subkeys, h, block);
  desSetKey(key24 + 16, DesDirection::kEncrypt, ks);
  desBlockRaw(ks.subkeys, block, mac8);
  secureZero(&ks, sizeof ks);
  secureZero(h, sizeof h);
  secureZero(block, sizeof block);
  return true;
}

void retailMac(const std::uint8_t key24[24], const std::uint8_t* data, std::size_t len,
               std::uint8_t mac8[8]) {
  retailMacChecked(key24, data, len, mac8);
}

namespace {
// Called through a volatile pointer, so the compiler cannot prove the stores
// dead and drop them.
void* (*const volatile g_memset)(void*, int, std::size_t) = std::memset;
}  // namespace

void secureZero(void* p, std::size_t len) {
  if (p != nullptr && len != 0) g_memset(p, 0, len);
}

}  // namespace morvex

namespace morvex {

TripleDesCfb64::~TripleDesCfb64() {
  secureZero(m_feedback, sizeof m_feedback);
  secureZero(m_keystream, sizeof m_keystream);
}

void TripleDesCfb64::resume(const std::uint8_t prev[8], const std::uint8_t* partial,
                            std::size_t r) {
  r &= 7;
  if (r == 0) {
    std::memcpy(m_feedback, prev, 8);
  } else {
    tripleDesBlock(*m_ks, prev, m_keystream);
    std::memcpy(m_feedback, partial, r);
  }
  m_pos = r;
}

void TripleDesCfb64::encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    if (m_pos == 0) tripleDesBlock(*m_ks, m_feedback, m_keystream);
    const std::uint8_t c = static_cast<std::uint8_t>(m_keystream[m_pos] ^ in[i]);
    m_feedback[m_pos] = c;
    out[i] = c;
    m_pos = (m_pos + 1) & 7;
  }
}

void TripleDesCfb64::decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    if (m_pos == 0) tripleDesBlock(*m_ks, m_feedback, m_keystream);
    const std::uint8_t c = in[i];
    out[i] = static_cast<std::uint8_t>(m_keystream[m_pos] ^ c);
    m_feedback[m_pos] = c;
    m_pos = (m_pos + 1) & 7;
  }
}

}  // namespace morvex
