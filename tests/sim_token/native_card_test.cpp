#include <gtest/gtest.h>

#include "cards/apdu.h"
#include "cards/native_card.h"

using namespace mvxsim;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Opts = std::map<std::string, std::string>;

Bytes hex(const std::string& s) {
  auto b = parseHex(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b ? *b : Bytes{};
}

std::string run(NativeTestCard& card, const std::string& apdu) { return toHex(card.transmit(hex(apdu))); }

}  // namespace

TEST(CommandApdu, DecodesTheFourCasesInBothLengthForms) {
  struct Case {
    const char* apdu;
    bool valid;
    std::size_t nc;
    bool hasLe;
    std::size_t ne;
    bool extended;
  } cases[] = {
      {"00A40400", true, 0, false, 0, false},              // case 1
      {"00B0000010", true, 0, true, 16, false},            // 2S
      {"00B0000000", true, 0, true, 256, false},           // 2S, Le 00
      {"00D6000002AABB", true, 2, false, 0, false},        // 3S
      {"00A4040002AABB00", true, 2, true, 256, false},     // 4S
      {"80D0000000FFFF", true, 0, true, 65535, true},      // 2E
      {"80D0000000000000", false, 0, false, 0, false},     // Lc 0000 with a byte after it
      {"80D00000000000", true, 0, true, 65536, true},      // 2E, Le 0000
      {"00D600000000020102", true, 2, false, 0, true},     // 3E
      {"00D6000000000201020000", true, 2, true, 65536, true},  // 4E
      {"00A404", false, 0, false, 0, false},               // too short
      {"00D6000003AABB", false, 0, false, 0, false},       // Lc larger than the data
      {"00D6000001AABBCC", false, 0, false, 0, false},     // trailing bytes
      {"00D60000000003AABB", false, 0, false, 0, false},   // extended Lc larger than the data
      {"00B000000000", false, 0, false, 0, false},         // six bytes cannot be extended
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apdu);
    auto a = parseCommandApdu(hex(c.apdu));
    ASSERT_EQ(a.has_value(), c.valid);
    if (!a) continue;
    EXPECT_EQ(a->data.size(), c.nc);
    EXPECT_EQ(a->hasLe, c.hasLe);
    EXPECT_EQ(a->ne, c.ne);
    EXPECT_EQ(a->extended, c.extended);
  }
}

TEST(AtrInfo, ProtocolsAndTa1) {
  struct Case {
    Bytes atr;
    bool valid, t0, t1, hasTa1;
    std::uint8_t ta1;
  } cases[] = {
      {NativeTestCard::buildAtr("t1", true, 0x96), true, false, true, true, 0x96},
      {NativeTestCard::buildAtr("t0", false, 0), true, true, false, false, 0},
      {NativeTestCard::buildAtr("t0t1", true, 0x18), true, true, true, true, 0x18},
      {hex("3B951381018073FF01000B"), true, false, true, true, 0x13},  // vicc's iso7816 card
      {hex("3B00"), true, true, false, false, 0},                     // no TD1: T=0
      {hex("3B90"), false, false, false, false, 0},                   // TA1 announced, missing
      {hex("3B8081"), false, false, true, false, 0},                  // TD1 says TD2 follows
      {hex("3B"), false, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toHex(c.atr));
    AtrInfo i = parseAtrInfo(c.atr);
    EXPECT_EQ(i.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(i.t0, c.t0);
    EXPECT_EQ(i.t1, c.t1);
    EXPECT_EQ(i.hasTa1, c.hasTa1);
    EXPECT_EQ(i.ta1, c.ta1);
  }
}

TEST(NativeTestCard, AtrOptions) {
  EXPECT_EQ(toHex(NativeTestCard().powerOn()), "3B95968131FE4580534D565898");
  EXPECT_EQ(toHex(NativeTestCard(Opts{{"protocols", "t0t1"}}).powerOn()), "3B95968031FE4580534D565899");
  EXPECT_EQ(toHex(NativeTestCard::buildAtr("t0", true, 0x96)), "3B959600" "80534D5658");
  EXPECT_EQ(toHex(NativeTestCard::buildAtr("t0", false, 0)), "3B8500" "80534D5658");
  EXPECT_EQ(toHex(NativeTestCard(Opts{{"atr", "3B 02 14 50"}}).powerOn()), "3B021450");
  for (auto bad : std::vector<std::map<std::string, std::string>>{
           {{"protocols", "t2"}}, {{"ta1", "1"}}, {{"atr", "3G"}}, {{"file_size", "-1"}}, {{"work_ms", "x"}}}) {
    NativeTestCard c(bad);
    EXPECT_FALSE(c.ok()) << bad.begin()->first;
    EXPECT_FALSE(c.error().empty());
  }
}

TEST(NativeTestCard, IsoCommands) {
  NativeTestCard card(Opts{{"file_size", "300"}});
  EXPECT_EQ(run(card, "00A4040000"), "") << "an unpowered card is silent";
  card.powerOn();
  struct Step {
    const char* apdu;
    const char* answer;
  };
  Step table[] = {
      {"00B0000004", "6986"},                      // no EF selected yet
      {"00A4040008F04D565854455354", "9000"},      // the test application
      {"00A4040008F04D565854455355", "6A82"},      // another AID
      {"00A4040000", "9000"},                      // no AID: the MF
      {"00A4000C023F00", "9000"},
      {"00A4000C024F00", "6A82"},
      {"00A4000C0101", "6700"},
      {"00A4080C023F00", "6A86"},
      {"00A4000C02E101", "9000"},                  // the transparent file
      {"00B0000004", "000000009000"},
      {"00D6000A03414243", "9000"},
      {"00B0000A03", "4142439000"},
      {"00B0012A10", "00006282"},                  // offset 298 of 300: 2 bytes, end of file
      {"00B0012C01", "6282"},                      // at the end: nothing left
      {"00B0012D01", "6B00"},                      // past the end
      {"00D6012B020102", "6A84"},                  // would run past the end
      {"00D6012A020102", "9000"},
      {"00B0012A02", "01029000"},
      {"00B0800001", "6A86"},                      // short file id form
      {"00B0000003AA", "6700"},                    // READ BINARY with data
      {"00D60000", "6700"},                        // UPDATE BINARY without data
      {"0084000100", "6A86"},
      {"00840000", "6700"},
      {"00A404", "6700"},                          // malformed
      {"00FF0000", "6D00"},
      {"B0A40400", "6E00"},
  };
  for (const auto& s : table) EXPECT_EQ(run(card, s.apdu), s.answer) << s.apdu;

  // GET CHALLENGE: Ne random bytes.
  Bytes a = card.transmit(hex("0084000008"));
  Bytes b = card.transmit(hex("0084000008"));
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(toHex(a).substr(16), "9000");
  EXPECT_NE(a, b);
  EXPECT_EQ(card.transmit(hex("0084000000")).size(), 258u);

  // The file outlives a power cycle, the selection does not.
  card.powerOff();
  card.powerOn();
  EXPECT_EQ(run(card, "00B0000A03"), "6986");
  EXPECT_EQ(run(card, "00A4000C02E101"), "9000");
  EXPECT_EQ(run(card, "00B0000A03"), "4142439000");
}

TEST(NativeTestCard, ProprietaryCommands) {
  NativeTestCard card(Opts{{"work_ms", "50"}});
  card.powerOn();
  EXPECT_EQ(run(card, "80D00003"), "0001029000");
  EXPECT_EQ(run(card, "80D0000002"), "00019000");  // N from Le when P1P2 is 0
  EXPECT_EQ(card.transmit(hex("80D00000000000")).size(), 65538u);
  Bytes big = card.transmit(hex("80D00101"));
  ASSERT_EQ(big.size(), 259u);
  EXPECT_EQ(big[256], 0x01);  // byte 256 is (256 + 1) & 0xFF
  EXPECT_EQ(run(card, "80D0"), "6700");

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(card, "80E00000"), "9000");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(card, "80E00064"), "9000");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  EXPECT_EQ(run(card, "80F40000"), "000000089000");  // the eighth APDU since power-on
  EXPECT_EQ(run(card, "80990000"), "6D00");
}

TEST(NativeTestCard, MarkPairDetectsAnApduInBetween) {
  NativeTestCard card;
  card.powerOn();
  struct Step {
    const char* apdu;
    const char* answer;
  } steps[] = {
      {"80F200000400000001", "6F00"},   // CHECK without BEGIN
      {"80F000000400000001", "9000"},   // BEGIN 1
      {"80F200000400000001", "9000"},   // CHECK 1 right after it
      {"80F200000400000001", "9000"},   // and again: the chain holds
      {"80F200000400000002", "6F00"},   // CHECK of another mark
      {"80F200000400000001", "6F00"},   // the failed check broke the chain
      {"80F000000400000001", "9000"},
      {"00A4040000", "9000"},           // somebody else's APDU
      {"80F200000400000001", "6F00"},
      {"80F000000400000003", "9000"},
      {"80F000000400000004", "9000"},   // another client's BEGIN
      {"80F200000400000003", "6F00"},
      {"80F200000400000004", "6F00"},   // CHECK 3 came in between
      {"80F0000003000000", "6A80"},
      {"80F001000400000001", "6A86"},
  };
  for (const auto& s : steps) EXPECT_EQ(run(card, s.apdu), s.answer) << s.apdu;

  // A power cycle between the two breaks the chain too.
  EXPECT_EQ(run(card, "80F000000400000005"), "9000");
  card.reset();
  EXPECT_EQ(run(card, "80F200000400000005"), "6F00");
  EXPECT_EQ(card.control({"stats"}), "ok apdus=17 powerons=2");
}
