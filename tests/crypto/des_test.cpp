/*
 * Checks the DES code in three ways: against published vectors, against OpenSSL on pseudo-random
 * input, and against identities that must hold between its own functions. The helpers turn
 * hexadecimal text into bytes and back, so that failures print readable values. OsslKeys and
 * osslRetailMac build the reference results from OpenSSL's DES calls, and the RandomInputs fixture
 * supplies keys, IVs and data from a fixed seed. Single blocks come first, then the retail MAC,
 * CBC and the resumable CFB stream, which build on them.
 */
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/des.h"

namespace {

using morvex::DesDirection;
using Bytes = std::vector<std::uint8_t>;

// Reads two digits per byte and ignores an odd last digit: "ABC" gives the single byte AB. A pair
// that does not start with a hexadecimal digit makes std::stoul throw, which fails the test.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Writes the high half of each byte first, so 0xA5 becomes "A5". The digits are upper-case because
// the results are compared as text with the tables below, which must be upper-case too.
std::string toHex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Key, plaintext and ciphertext are 16 hexadecimal digits each, one DES block of 8 bytes.
struct SingleKat {
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS 46-3 worked example, SP 800-17 variable-plaintext, variable-key,
// permutation-operation and substitution-table tests, and the classic
// "Now is t" vector.
const SingleKat kSingleKats[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
    {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
    {"0101010101010102", "0000000000000000", "869EFD7F9F265A09"},
    {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
    {"1007103489988020", "0000000000000000", "0C0CC00C83EA48FD"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
};

TEST(Des, SingleDesKnownAnswersBothDirections) {
  for (const auto& kat : kSingleKats) {
    SCOPED_TRACE(kat.key + std::string(" / ") + kat.plain);
    const Bytes key = fromHex(kat.key), plain = fromHex(kat.plain);
    // A schedule is made for one direction, so the way back needs its own from the same key.
    // Decryption takes the ciphertext just computed, so a wrong encryption can make both checks
    // fail.
    morvex::DesSchedule enc, dec;
    morvex::desSetKey(key.data(), DesDirection::kEncrypt, enc);
    morvex::desSetKey(key.data(), DesDirection::kDecrypt, dec);
    std::uint8_t out[8], back[8];
    morvex::desBlock(enc, plain.data(), out);
    EXPECT_EQ(toHex(out, 8), kat.cipher);
    morvex::desBlock(dec, out, back);
    EXPECT_EQ(toHex(back, 8), kat.plain);
  }
}

TEST(Des, ParityBitsAreIgnored) {
  const Bytes key = fromHex("133457799BBCDFF1");
  Bytes flipped = key;
  // DES takes 56 key bits and leaves out the lowest bit of each byte, the parity bit. Flipping it
  // turns 133457799BBCDFF1 into 123556789ABDDEF0, which has to encrypt alike.
  for (auto& b : flipped) b ^= 1;
  const Bytes plain = fromHex("0123456789ABCDEF");
  morvex::DesSchedule a, b;
  morvex::desSetKey(key.data(), DesDirection::kEncrypt, a);
  morvex::desSetKey(flipped.data(), DesDirection::kEncrypt, b);
  std::uint8_t ca[8], cb[8];
  morvex::desBlock(a, plain.data(), ca);
  morvex::desBlock(b, plain.data(), cb);
  EXPECT_EQ(toHex(ca, 8), toHex(cb, 8));
}

// The key is 48 digits, three DES keys in a row. Plaintext and ciphertext may span several blocks,
// as in the first row with 24 bytes.
struct TripleKat {
  const char* key24;
  const char* plain;
  const char* cipher;
};

// SP 800-67 example (three distinct keys) and keying option 3 (all equal),
// which reduces to single DES.
const TripleKat kTripleKats[] = {
    {"0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123",
     "5468652071756663" "6B2062726F776E20" "666F78206A756D70",
     "A826FD8CE53B855F" "CCE21C8112256FE6" "68D5C05DD9B6B900"},
    {"133457799BBCDFF1133457799BBCDFF1133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"010101010101010101010101010101010101010101010101", "8000000000000000",
     "95F8A5E5DD31D900"},
};

TEST(Des, TripleDesKnownAnswersEdeAndInverse) {
  for (const auto& kat : kTripleKats) {
    SCOPED_TRACE(kat.key24);
    const Bytes key = fromHex(kat.key24), plain = fromHex(kat.plain);
    // tripleDesSetKey gets a bare pointer without a length, so a key typed too short in the table
    // must stop the test here.
    ASSERT_GE(key.size(), 24u);
    morvex::TripleDesSchedule enc, dec;
    morvex::tripleDesSetKey(key.data(), DesDirection::kEncrypt, enc);
    morvex::tripleDesSetKey(key.data(), DesDirection::kDecrypt, dec);
    Bytes out(plain.size()), back(plain.size());
    // Each block is handled on its own, without chaining, so the length of the plaintext must be a
    // multiple of 8.
    for (std::size_t off = 0; off < plain.size(); off += 8) {
      morvex::tripleDesBlock(enc, plain.data() + off, out.data() + off);
      morvex::tripleDesBlock(dec, out.data() + off, back.data() + off);
    }
    EXPECT_EQ(toHex(out.data(), out.size()), kat.cipher);
    EXPECT_EQ(back, plain);
  }
}

TEST(Des, BlockInPlace) {
  const Bytes key = fromHex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
  morvex::TripleDesSchedule enc;
  morvex::tripleDesSetKey(key.data(), DesDirection::kEncrypt, enc);
  Bytes block = fromHex("5468652071756663");
  // Input and output are the same buffer. The expected value is the first ciphertext block of the
  // three-key example above, so a block overwritten before it was fully read would show.
  morvex::tripleDesBlock(enc, block.data(), block.data());
  EXPECT_EQ(toHex(block.data(), 8), "A826FD8CE53B855F");
}

// ---- agreement with OpenSSL ----

struct OsslKeys {
  // One single-DES schedule for each 8-byte third of the key, kept apart because the retail MAC
  // uses the first alone before the other two.
  DES_key_schedule k1, k2, k3;
  explicit OsslKeys(const std::uint8_t* key24) {
    DES_cblock k;
    std::memcpy(k, key24, 8);
    // The unchecked call is needed because random keys seldom have the odd parity that OpenSSL's
    // checked variant demands.
    DES_set_key_unchecked(&k, &k1);
    std::memcpy(k, key24 + 8, 8);
    DES_set_key_unchecked(&k, &k2);
    std::memcpy(k, key24 + 16, 8);
    DES_set_key_unchecked(&k, &k3);
  }
};

// The reference MAC: single-DES CBC with the first key and a zero IV over the zero-padded data,
// then the last block decrypted with the second key and encrypted with the third. The data must
// not be empty, since the last 8 bytes of the CBC output are read.
Bytes osslRetailMac(const std::uint8_t* key24, const Bytes& data) {
  OsslKeys ks(key24);
  Bytes padded(data);
  // Rounds up to whole blocks: 9 bytes become 16, while 8 stay 8 and get no padding block.
  padded.resize((data.size() + 7) / 8 * 8, 0);
  Bytes cbc(padded.size());
  DES_cblock iv = {0};
  DES_ncbc_encrypt(padded.data(), cbc.data(), static_cast<long>(padded.size()), &ks.k1, &iv,
                   DES_ENCRYPT);
  DES_cblock h, t, mac;
  std::memcpy(h, cbc.data() + cbc.size() - 8, 8);
  DES_ecb_encrypt(&h, &t, &ks.k2, DES_DECRYPT);
  DES_ecb_encrypt(&t, &mac, &ks.k3, DES_ENCRYPT);
  return Bytes(mac, mac + 8);
}

class RandomInputs : public ::testing::Test {
 protected:
  // The seed is fixed and GoogleTest builds a new fixture for each test, so a test sees the same
  // bytes on every run, whichever tests ran before it. Adding or moving a draw changes the inputs
  // that follow it in that test.
  std::mt19937 rng{20240611};
  Bytes random(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }
};

TEST_F(RandomInputs, RetailMacMatchesOpenSslForLengths1To64) {
  for (int round = 0; round < 300; ++round) {
    const Bytes key = random(24);
    // Runs through 1 to 64, so 300 rounds try each length at least four times, with and without
    // padding.
    const std::size_t len = static_cast<std::size_t>(round % 64) + 1;
    const Bytes data = random(len);
    std::uint8_t mac[8];
    ASSERT_TRUE(morvex::retailMacChecked(key.data(), data.data(), len, mac));
    ASSERT_EQ(toHex(mac, 8), toHex(osslRetailMac(key.data(), data).data(), 8)) << "len " << len;
    std::uint8_t mac2[8];
    // The form without a result must give the same MAC as the checked one.
    morvex::retailMac(key.data(), data.data(), len, mac2);
    ASSERT_EQ(toHex(mac, 8), toHex(mac2, 8));
  }
}

TEST_F(RandomInputs, RetailMacOfEightAndNineBytes) {
  for (int round = 0; round < 50; ++round) {
    const Bytes key = random(24);
    const Bytes data = random(9);
    OsslKeys ks(key.data());
    // 8 bytes: E-K3(D-K2(E-K1(data))), no padding block.
    DES_cblock in, a, b, c;
    std::memcpy(in, data.data(), 8);
    DES_ecb_encrypt(&in, &a, &ks.k1, DES_ENCRYPT);
    DES_ecb_encrypt(&a, &b, &ks.k2, DES_DECRYPT);
    DES_ecb_encrypt(&b, &c, &ks.k3, DES_ENCRYPT);
    std::uint8_t mac[8];
    morvex::retailMac(key.data(), data.data(), 8, mac);
    EXPECT_EQ(toHex(mac, 8), toHex(c, 8));
    // 9 bytes: a second block of the ninth byte and seven zeros.
    Bytes two(data);
    two.resize(16, 0);
    morvex::retailMac(key.data(), data.data(), 9, mac);
    std::uint8_t mac16[8];
    morvex::retailMac(key.data(), two.data(), 16, mac16);
    // Zero padding leaves no trace of the original length, so 9 bytes and the same bytes extended
    // with zeros to 16 have the same MAC.
    EXPECT_EQ(toHex(mac, 8), toHex(mac16, 8));
    EXPECT_EQ(toHex(mac, 8), toHex(osslRetailMac(key.data(), data).data(), 8));
  }
}

// With three equal keys each decryption undoes an encryption. Triple DES then equals single DES,
// and the last two steps of the retail MAC cancel out, which leaves the last CBC block.
TEST_F(RandomInputs, RetailMacWithEqualKeysIsLastSingleDesCbcBlock) {
  for (int round = 0; round < 50; ++round) {
    const Bytes k = random(8);
    Bytes key24(k);
    key24.insert(key24.end(), k.begin(), k.end());
    key24.insert(key24.end(), k.begin(), k.end());
    // Whole blocks only, 8 to 40 bytes, because the CBC output it is compared with has no padding.
    const Bytes data = random(8 * (1 + round % 5));
    morvex::TripleDesSchedule ks;
    morvex::tripleDesSetKey(key24.data(), DesDirection::kEncrypt, ks);
    std::uint8_t iv[8] = {};
    Bytes out(data.size());
    morvex::tripleDesCbc(ks, iv, data.data(), out.data(), data.size());
    std::uint8_t mac[8];
    morvex::retailMac(key24.data(), data.data(), data.size(), mac);
    EXPECT_EQ(toHex(mac, 8), toHex(out.data() + out.size() - 8, 8));
  }
}

TEST(RetailMac, RefusesEmptyInputAndNullPointers) {
  const std::uint8_t key[24] = {1, 2, 3};
  const std::uint8_t data[8] = {9};
  std::uint8_t mac[8];
  // The filler makes a write visible: after the refused calls, each byte of mac must still be
  // 0xEE. The plain retailMac returns nothing, so this is the only way to see that it refused.
  std::memset(mac, 0xEE, sizeof mac);
  EXPECT_FALSE(morvex::retailMacChecked(key, data, 0, mac));
  EXPECT_FALSE(morvex::retailMacChecked(key, nullptr, 8, mac));
  EXPECT_FALSE(morvex::retailMacChecked(nullptr, data, 8, mac));
  EXPECT_FALSE(morvex::retailMacChecked(key, data, 8, nullptr));
  morvex::retailMac(key, data, 0, mac);
  for (std::uint8_t b : mac) EXPECT_EQ(b, 0xEE);
}

TEST_F(RandomInputs, TripleDesCbcMatchesOpenSslBothDirections) {
  for (int round = 0; round < 300; ++round) {
    const Bytes key = random(24);
    const Bytes ivBytes = random(8);
    const std::size_t len = 8 * (static_cast<std::size_t>(round % 8) + 1);
    const Bytes data = random(len);
    OsslKeys oks(key.data());
    Bytes want(len);
    DES_cblock oiv;
    // Both implementations update the IV they are given, so each gets its own copy.
    std::memcpy(oiv, ivBytes.data(), 8);
    DES_ede3_cbc_encrypt(data.data(), want.data(), static_cast<long>(len), &oks.k1, &oks.k2,
                         &oks.k3, &oiv, DES_ENCRYPT);

    morvex::TripleDesSchedule enc, dec;
    morvex::tripleDesSetKey(key.data(), DesDirection::kEncrypt, enc);
    morvex::tripleDesSetKey(key.data(), DesDirection::kDecrypt, dec);
    std::uint8_t iv[8];
    std::memcpy(iv, ivBytes.data(), 8);
    Bytes got(len);
    morvex::tripleDesCbc(enc, iv, data.data(), got.data(), len);
    ASSERT_EQ(got, want);
    EXPECT_EQ(toHex(iv, 8), toHex(oiv, 8)) << "iv carries the last ciphertext block";

    // Encryption left the last ciphertext block in iv. Decryption has to start from the original
    // IV again, or the first block would come out wrong.
    std::memcpy(iv, ivBytes.data(), 8);
    // Decrypting in place is the harder case: each ciphertext block is needed to chain the next
    // one, so it must be saved before the plaintext overwrites it.
    Bytes inPlace(got);
    morvex::tripleDesCbc(dec, iv, inPlace.data(), inPlace.data(), len);
    ASSERT_EQ(inPlace, data);
  }
}

TEST_F(RandomInputs, Cbc3RoundTripsWithZeroIvOverWholeBlocks) {
  for (int round = 0; round < 100; ++round) {
    const Bytes key = random(24);
    const std::size_t len = static_cast<std::size_t>(round % 40) + 1;
    // cbc3 is given the unrounded length but works on whole blocks, so the buffer must have room
    // for the rounded size: for a length of 9, all 16 bytes are encrypted. The tail is random, so
    // the comparison also shows that it is encrypted as it stands and not zeroed first.
    Bytes buf = random((len + 7) / 8 * 8);
    const Bytes original = buf;
    OsslKeys oks(key.data());
    Bytes want(buf.size());
    DES_cblock oiv = {0};
    DES_ede3_cbc_encrypt(buf.data(), want.data(), static_cast<long>(buf.size()), &oks.k1, &oks.k2,
                         &oks.k3, &oiv, DES_ENCRYPT);
    // The last argument selects the direction, 0 to encrypt and 1 to decrypt; the result is 0 on
    // success.
    EXPECT_EQ(morvex::cbc3(key.data(), buf.data(), len, 0), 0);
    ASSERT_EQ(buf, want);
    EXPECT_EQ(morvex::cbc3(key.data(), buf.data(), len, 1), 0);
    ASSERT_EQ(buf, original);
  }
}

TEST_F(RandomInputs, Cfb64MatchesOpenSslAcrossResumedPieces) {
  for (int round = 0; round < 200; ++round) {
    const Bytes key = random(24);
    const Bytes ivBytes = random(8);
    const std::size_t len = static_cast<std::size_t>(rng() % 100) + 1;
    const Bytes data = random(len);
    OsslKeys oks(key.data());
    Bytes want(len);
    DES_cblock oiv;
    std::memcpy(oiv, ivBytes.data(), 8);
    int num = 0;
    DES_ede3_cfb64_encrypt(data.data(), want.data(), static_cast<long>(len), &oks.k1, &oks.k2,
                           &oks.k3, &oiv, &num, DES_ENCRYPT);

    morvex::TripleDesSchedule ks;
    morvex::tripleDesSetKey(key.data(), DesDirection::kEncrypt, ks);
    // Write in random pieces, each time rebuilding the stream state from the
    // ciphertext so far, as the log does from its file.
    Bytes got;
    std::size_t done = 0;
    while (done < len) {
      // Pieces of 1 to 13 bytes, cut at the end of the data, stop inside a block, on its edge or
      // beyond it.
      const std::size_t piece = std::min<std::size_t>(len - done, rng() % 13 + 1);
      morvex::TripleDesCfb64 cfb(ks);
      // The state is the last full ciphertext block and the r bytes after it. With 13 bytes
      // written, r is 5, prev points at byte 0 and the partial block starts at byte 8. Below 8
      // bytes there is no full block yet, so the IV takes its place.
      const std::size_t r = got.size() % 8;
      const std::uint8_t* prev =
          got.size() < 8 ? ivBytes.data() : got.data() + got.size() - r - 8;
      cfb.resume(prev, got.data() + got.size() - r, r);
      Bytes out(piece);
      cfb.encrypt(data.data() + done, out.data(), piece);
      // Appending may move the buffer that prev points into, so it comes only after this round's
      // resume and encrypt.
      got.insert(got.end(), out.begin(), out.end());
      done += piece;
    }
    ASSERT_EQ(got, want);

    // CFB uses the block cipher in the encrypting direction both ways, so the same schedule serves
    // here. At the start of the stream there is no partial block, hence the null pointer with
    // length 0.
    morvex::TripleDesCfb64 dec(ks);
    dec.resume(ivBytes.data(), nullptr, 0);
    Bytes back(len);
    dec.decrypt(got.data(), back.data(), len);
    ASSERT_EQ(back, data);
  }
}

}  // namespace
