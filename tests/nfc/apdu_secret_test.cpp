// Which bytes of an APDU are a secret that no log may show: the keys that
// reader commands carry and the PINs of the card's verification commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readers/reader_commands.h"

namespace {

std::vector<unsigned char> bytes(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(ApduSecrets, KeysAndPinsAreFoundWhereTheyStandAndNothingElse) {
  struct Case {
    const char* name;
    const char* apdu;
    std::size_t offset;
    std::size_t length;
  };
  const Case cases[] = {
      {"LOAD KEYS", "FF 82 00 01 06 A0A1A2A3A4A5", 5, 6},
      {"LOAD KEYS, data cut short", "FF 82 00 01 06 A0A1A2", 5, 3},
      {"LOAD KEYS without data", "FF 82 00 01 00", 0, 0},
      {"Mifare authenticate A", "FF FF 10 60 00 01 04 FFFFFFFFFFFF 01020304", 7, 6},
      {"Mifare authenticate B", "FF FF 10 61 00 01 04 A0A1A2A3A4A5 01020304", 7, 6},
      {"Mifare authenticate, too short for a key", "FF FF 10 60 00 01 04 FFFF", 0, 0},
      {"Mifare read", "FF FF 10 30 00 01 04", 0, 0},
      {"VERIFY", "00 20 00 81 08 3132333435FFFFFF", 5, 8},
      {"VERIFY, extended length", "00 20 00 81 00 00 04 31323334", 7, 4},
      {"VERIFY without data (retries left)", "00 20 00 81", 0, 0},
      {"CHANGE REFERENCE DATA", "00 24 00 81 10 31323334FFFFFFFF35363738FFFFFFFF", 5, 16},
      {"RESET RETRY COUNTER", "00 2C 00 81 08 3132333435363738", 5, 8},
      {"SELECT", "00 A4 04 00 07 A0000000030000", 0, 0},
      {"GET DATA of the reader", "FF CA 00 00 00", 0, 0},
      {"FF 20 is the reader's, not a PIN", "FF 20 00 00 04 01020304", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> apdu = bytes(c.apdu);
    std::size_t offset = 99;
    EXPECT_EQ(morvex::readercmd::secretInApdu(apdu.data(), apdu.size(), &offset), c.length);
    EXPECT_EQ(offset, c.offset);
  }
  std::size_t offset = 99;
  EXPECT_EQ(morvex::readercmd::secretInApdu(nullptr, 10, &offset), 0u);
  EXPECT_EQ(offset, 0u);
}

}  // namespace
