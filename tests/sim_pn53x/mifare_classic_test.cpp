// Mifare Classic through the simulated PN53x: authentication, the access
// rules of the sector trailers, value blocks, and what a refusal does to the
// tag. Default field: the ISO-DEP card is target 1, the Mifare 1K tag target 2
// after the library's listing (RATS off, InListPassiveTarget).
#include <gtest/gtest.h>

#include "model/mifare_classic.h"
#include "pn53x_host.h"

namespace mvxsim {
namespace testing_pn53x {
namespace {

// Sends InDataExchange commands to simulated Mifare Classic tags and checks the status byte of the
// answers. auth() and op() build the command text for target 2, Host::cmd sends it, and status()
// takes the third byte: 0x00 for success, 0x14 for a refusal, 0x01 for a tag that stays silent.
// Listed runs the target listing in its constructor, because target 2 has no meaning before it.
// The tag remembers its authenticated sector, a pending value and whether it is halted, so the
// order of commands within a test matters.
const std::string kUid = "4D 56 58 01";
const std::string kFF = "FF FF FF FF FF FF";
const std::string kA1 = "A0 A1 A2 A3 A4 A5";  // sector 1 key A
const std::string kB1 = "B0 B1 B2 B3 B4 B5";  // sector 1 key B

// Command 61 authenticates with key B and 60 with key A. For example, auth(false, 4, kA1) gives
// "D4 40 02 60 04 A0 A1 A2 A3 A4 A5 4D 56 58 01".
std::string auth(bool keyB, int block, const std::string& key, const std::string& uid = kUid) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X", block);
  return std::string("D4 40 02 ") + (keyB ? "61 " : "60 ") + b + " " + key + " " + uid;
}

std::string op(const std::string& rest) { return "D4 40 02 " + rest; }

// Status byte of an InDataExchange answer.
std::uint8_t status(const Bytes& answer) {
  EXPECT_GE(answer.size(), 3u);
  EXPECT_EQ(answer[0], 0xD5);
  EXPECT_EQ(answer[1], 0x41);
  return answer.size() >= 3 ? answer[2] : 0xFF;
}

struct Listed : Host {
  explicit Listed(Opts o = {}) : Host(std::move(o)) {
    // Byte 2 of the listing answer is the number of targets found: the ISO-DEP card and the Mifare
    // tag.
    EXPECT_EQ(listTargets()[2], 0x02);
  }
};

TEST(MifareAuth, KeysAndUid) {
  struct Case {
    const char* name;
    bool keyB;
    int block;
    std::string key;
    std::string uid;
    std::uint8_t expected;
  };
  // Keys belong to a sector, not a block: blocks 4, 5 and 7 all take sector 1's keys. A 1K tag has
  // 16 sectors of 4 blocks, so 63 is its last block and 64 is refused.
  const Case cases[] = {
      {"sector 0 default key A", false, 0, kFF, kUid, 0x00},
      {"sector 0 default key B", true, 3, kFF, kUid, 0x00},
      {"sector 1 default key refused", false, 4, kFF, kUid, 0x14},
      {"sector 1 key A", false, 5, kA1, kUid, 0x00},
      {"sector 1 key B", true, 7, kB1, kUid, 0x00},
      {"sector 1 key B given as key A", false, 4, kB1, kUid, 0x14},
      {"wrong UID", false, 4, kA1, "4D 56 58 02", 0x14},
      {"block beyond 1K", false, 64, kFF, kUid, 0x14},
      {"last sector", false, 63, kFF, kUid, 0x00},
  };
  for (const auto& c : cases) {
    // A new host for each case, because a refusal halts the tag and the next case would then see
    // 0x01.
    Listed h;
    EXPECT_EQ(status(h.cmd(auth(c.keyB, c.block, c.key, c.uid))), c.expected) << c.name;
  }
}

TEST(MifareAuth, ControllerStatusForBadCalls) {
  Listed h;
  // 0x10 marks a command too short to carry out and 0x27 an unknown target; both differ from the
  // 0x14 of a refusing tag.
  EXPECT_EQ(status(h.cmd("D4 40 02 60 04 A0 A1")), 0x10) << "short authentication";
  EXPECT_EQ(status(h.cmd("D4 40 02 30")), 0x10) << "read without block";
  EXPECT_EQ(status(h.cmd("D4 40 03 30 04")), 0x27) << "no such target";
}

// Sector 0 has access bytes FF 07 80, conditions {0, 0, 0, 1}: its key B can be read as data, so
// authenticating with it succeeds but gives no access. Sector 1 has 5D 27 8A, conditions {0, 6, 0,
// 3}: block 4 is open to key A, while writing block 5 or the trailer takes key B.
TEST(MifareAccess, RulesOfTheTrailers) {
  struct Case {
    const char* name;
    bool keyB;
    int authBlock;
    std::string key;
    std::string command;  // after D4 40 02
    std::uint8_t expected;
  };
  const std::string data16 = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF";
  // The broken trailer differs from the accepted one in a single bit, 8B for 8A. The access bits
  // are stored twice, once inverted, and a mismatch is refused even with the right key.
  const Case cases[] = {
      {"read block 0", false, 0, kFF, "30 00", 0x00},
      {"write manufacturer block", false, 0, kFF, "A0 00 " + data16, 0x14},
      {"write transport block with A", false, 0, kFF, "A0 01 " + data16, 0x00},
      {"key B readable: unusable for reading", true, 0, kFF, "30 01", 0x14},
      {"key B readable: unusable for writing", true, 0, kFF, "A0 01 " + data16, 0x14},
      {"read other sector", false, 0, kFF, "30 04", 0x14},
      {"read text block with A", false, 4, kA1, "30 04", 0x00},
      {"write text block with A", false, 4, kA1, "A0 04 " + data16, 0x00},
      {"write value block with A", false, 4, kA1, "A0 05 " + data16, 0x14},
      {"write value block with B", true, 4, kB1, "A0 05 " + data16, 0x00},
      {"sector 2 read with A", false, 8, kFF, "30 08", 0x00},
      {"sector 2 write with A", false, 8, kFF, "A0 08 " + data16, 0x14},
      {"sector 2 write with B", true, 8, kFF, "A0 0A " + data16, 0x00},
      {"trailer 011 write with A", false, 4, kA1, "A0 07 " + data16, 0x14},
      {"trailer 011 write with B", true, 4, kB1, "A0 07 A0 A1 A2 A3 A4 A5 5D 27 8A 69 B0 B1 B2 B3 B4 B5", 0x00},
      {"trailer with broken access bits", true, 4, kB1,
       "A0 07 A0 A1 A2 A3 A4 A5 5D 27 8B 69 B0 B1 B2 B3 B4 B5", 0x14},
      {"restore of a block beyond the tag", false, 0, kFF, "C2 40", 0x14},
  };
  for (const auto& c : cases) {
    Listed h;
    // The authentication has to succeed, otherwise an expected 0x14 could come from the wrong
    // step.
    ASSERT_EQ(status(h.cmd(auth(c.keyB, c.authBlock, c.key))), 0x00) << c.name;
    EXPECT_EQ(status(h.cmd(op(c.command))), c.expected) << c.name;
  }
  Listed h;
  EXPECT_EQ(status(h.cmd(op("30 04"))), 0x14) << "read without authentication";
}

TEST(MifareAccess, TrailerReadsHideKeys) {
  Listed h;
  h.cmd(auth(false, 0, kFF));
  EXPECT_EQ(h.cmd(op("30 03")), hex("D5 41 00 00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF"))
      << "transport trailer: key B readable with A";
  // Key A reads as zeros in both trailers; in this one key B does too, since trailer condition 3
  // keeps it hidden.
  h.cmd(auth(false, 4, kA1));
  EXPECT_EQ(h.cmd(op("30 07")), hex("D5 41 00 00 00 00 00 00 00 5D 27 8A 69 00 00 00 00 00 00"));
  h.cmd(auth(false, 0, kFF));
  // The byte after the UID is the XOR of its four bytes: 4D^56 = 1B, 1B^58 = 43, 43^01 = 42.
  EXPECT_EQ(h.cmd(op("30 00")), hex("D5 41 00 4D 56 58 01 42 08 04 00 00 00 4D 56 58 53 49 4D"));
}

TEST(MifareAccess, WrittenDataAndKeysTakeEffect) {
  Listed h;
  h.cmd(auth(true, 4, kB1));
  EXPECT_EQ(status(h.cmd(op("A0 07 11 11 11 11 11 11 5D 27 8A 69 B0 B1 B2 B3 B4 B5"))), 0x00);
  // The earlier authentication still holds after the trailer has been rewritten.
  EXPECT_EQ(status(h.cmd(op("A0 04 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"))), 0x00);
  // The control command shows the stored key A, which a read over the air returns as zeros.
  EXPECT_EQ(h.ctl("block 7"), "ok 1111111111115D278A69B0B1B2B3B4B5");
  EXPECT_EQ(status(h.cmd(auth(false, 4, kA1))), 0x14) << "old key A";
  // The refused key has halted the tag; InSelect wakes it for the new key.
  h.cmd("D4 54 02");
  EXPECT_EQ(status(h.cmd(auth(false, 4, "11 11 11 11 11 11"))), 0x00);
  EXPECT_EQ(h.cmd(op("30 04")), hex("D5 41 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"));
}

TEST(MifareValue, IncrementDecrementTransfer) {
  // A value block holds the value little-endian, its complement, the value again, then an address
  // byte and its complement twice. Here 100 is 64 00 00 00 with complement 9B FF FF FF, and the
  // address is block 5.
  const std::string v100 = "64 00 00 00 9B FF FF FF 64 00 00 00 05 FA 05 FA";
  {
    Listed h;
    h.cmd(auth(false, 4, kA1));
    EXPECT_EQ(h.cmd(op("30 05")), hex("D5 41 00 " + v100));
    EXPECT_EQ(status(h.cmd(op("C0 05 1E 00 00 00"))), 0x00) << "decrement with A";
    // The decrement only prepares a result; this transfer writes it. 100 - 30 = 70, which is 0x46
    // with complement 0xB9.
    EXPECT_EQ(status(h.cmd(op("B0 05"))), 0x00);
    EXPECT_EQ(h.cmd(op("30 05")), hex("D5 41 00 46 00 00 00 B9 FF FF FF 46 00 00 00 05 FA 05 FA"));
    EXPECT_EQ(status(h.cmd(op("C1 05 01 00 00 00"))), 0x14) << "increment needs key B";
  }
  {
    Listed h;
    h.cmd(auth(true, 4, kB1));
    // The new host starts from 100 again: 100 + 20 = 120, or 0x78.
    EXPECT_EQ(status(h.cmd(op("C1 05 14 00 00 00"))), 0x00);
    EXPECT_EQ(status(h.cmd(op("B0 05"))), 0x00);
    EXPECT_EQ(h.ctl("block 5"), "ok 780000008" "7FFFFFF78000000" "05FA05FA");
    // Decrement below zero, transferred to another block of the sector.
    EXPECT_EQ(status(h.cmd(op("C0 05 C8 00 00 00"))), 0x00);
    // Values are signed: 120 - 200 = -80, stored as B0 FF FF FF. The copy in block 6 keeps the
    // address byte 05 of its source.
    EXPECT_EQ(status(h.cmd(op("B0 06"))), 0x00);
    EXPECT_EQ(h.ctl("block 6"), "ok B0FFFFFF4F000000B0FFFFFF05FA05FA");
  }
}

TEST(MifareValue, RefusedValueOperations) {
  struct Case {
    const char* name;
    std::string command;
  };
  const Case cases[] = {
      {"malformed value block", "C0 06 01 00 00 00"},
      {"transfer without a value operation", "B0 05"},
      {"value operation on the trailer", "C0 07 01 00 00 00"},
      {"value operation in another sector", "C0 08 01 00 00 00"},
  };
  for (const auto& c : cases) {
    Listed h;
    h.cmd(auth(false, 4, kA1));
    EXPECT_EQ(status(h.cmd(op(c.command))), 0x14) << c.name;
  }
  // A malformed copy of the value is refused as well.
  Listed h;
  // The second copy says 65 where the first says 64, while complement and address are right, so
  // only the comparison of the copies can refuse it.
  ASSERT_EQ(h.ctl("block 6 640000009BFFFFFF6500000006F906F9"), "ok");
  h.cmd(auth(false, 4, kA1));
  EXPECT_EQ(status(h.cmd(op("C0 06 01 00 00 00"))), 0x14);
}

TEST(MifareHalt, RefusalHaltsTheTagUntilSelected) {
  Listed h;
  EXPECT_EQ(status(h.cmd(auth(false, 4, kFF))), 0x14);
  EXPECT_EQ(status(h.cmd(auth(false, 4, kA1))), 0x01) << "halted tag stays silent";
  EXPECT_EQ(h.cmd("D4 54 02"), hex("D5 55 00"));
  EXPECT_EQ(status(h.cmd(auth(false, 4, kA1))), 0x00);
  // Key A may not write block 5, so this refusal comes after a good authentication, and it halts
  // the tag just the same.
  EXPECT_EQ(status(h.cmd(op("A0 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"))), 0x14);
  EXPECT_EQ(status(h.cmd(op("30 04"))), 0x01);
  // A poll wakes it as well.
  h.listTargets();
  EXPECT_EQ(status(h.cmd(auth(false, 4, kA1))), 0x00);
  // Talking to the other target halts it and drops the authentication.
  h.cmd("D4 40 01 30 00");
  // 0x14 rather than 0x01: the tag answers again, but its authentication is gone.
  EXPECT_EQ(status(h.cmd(op("30 04"))), 0x14);
}

TEST(MifareHalt, OptionKeepsTheTagSelected) {
  Listed h(Opts{{"mifare-halt", "off"}});
  // The same steps as above without an InSelect between them.
  EXPECT_EQ(status(h.cmd(auth(false, 4, kFF))), 0x14);
  EXPECT_EQ(status(h.cmd(auth(false, 4, kA1))), 0x00);
  EXPECT_EQ(status(h.cmd(op("A0 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"))), 0x14);
  EXPECT_EQ(status(h.cmd(op("30 04"))), 0x00) << "a refusal keeps the authentication";
}

TEST(MifareTags, FourKAndSevenByteUid) {
  Host h(Opts{{"field", "mifare4k;mifare7b"}});
  EXPECT_EQ(h.listTargets(),
            hex("D5 4B 02 01 00 02 18 04 4D 56 58 04 02 00 44 08 07 04 4D 56 58 37 42 80"));
  // 4K: a 16-block sector; block 255 is the last trailer.
  EXPECT_EQ(status(h.cmd("D4 40 01 60 F0 " + kFF + " 4D 56 58 04")), 0x00);
  // From block 128 on, a 4K tag has sectors of 16 blocks. Block F0 is 240: (240 - 128) / 16 = 7,
  // so it lies in sector 32 + 7 = 39, which runs from 240 to 255.
  EXPECT_EQ(status(h.cmd("D4 40 01 A0 F0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01")), 0x00);
  EXPECT_EQ(status(h.cmd("D4 40 01 30 FF")), 0x00);
  EXPECT_EQ(status(h.cmd("D4 40 01 30 7F")), 0x14) << "block of another sector";
  // 7-byte UID: the last four bytes seed the authentication.
  EXPECT_EQ(status(h.cmd("D4 40 02 60 00 " + kFF + " 58 37 42 80")), 0x00);
  h.cmd("D4 54 02");
  // These are the first four bytes of the 7-byte UID instead of the last four.
  EXPECT_EQ(status(h.cmd("D4 40 02 60 00 " + kFF + " 04 4D 56 58")), 0x14);
}

TEST(MifareClassicLayout, AccessBitEncoding) {
  struct Case {
    // One 3-bit condition for each data block, then the trailer's.
    std::array<std::uint8_t, 4> conds;
    const char* bytes;
  };
  // Bit i of each nibble belongs to block i. For {0, 6, 0, 3}, 6 is 110 and 3 is 011, so C1 =
  // 0010, C2 = 1010 and C3 = 1000. The bytes are ~C2 ~C1 = 5D, C1 ~C3 = 27 and C3 C2 = 8A.
  const Case cases[] = {
      {{0, 0, 0, 1}, "FF 07 80"},
      {{0, 6, 0, 3}, "5D 27 8A"},
      {{4, 4, 4, 3}, "78 77 88"},
      {{7, 7, 7, 7}, "00 F0 FF"},
  };
  for (const auto& c : cases) {
    const auto enc = MifareClassic::encodeAccess(c.conds);
    EXPECT_EQ(Bytes(enc.begin(), enc.end()), hex(c.bytes));
    std::array<std::uint8_t, 4> back{};
    ASSERT_TRUE(MifareClassic::decodeAccess(enc.data(), back));
    EXPECT_EQ(back, c.conds);
  }
  // The low nibble of the last byte no longer complements the high nibble of the first.
  const Bytes broken = hex("FF 07 81");
  std::array<std::uint8_t, 4> back{};
  EXPECT_FALSE(MifareClassic::decodeAccess(broken.data(), back));
  // Sectors 0 to 31 have 4 blocks each: 127 / 4 = 31, and block 128 opens the first 16-block
  // sector.
  EXPECT_EQ(MifareClassic::sectorOf(127), 31);
  EXPECT_EQ(MifareClassic::sectorOf(128), 32);
  EXPECT_EQ(MifareClassic::trailerOf(39), 255);
}

}  // namespace
}  // namespace testing_pn53x
}  // namespace mvxsim
