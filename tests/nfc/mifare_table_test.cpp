// The Mifare pseudo-APDU command table and the classification of the tag's
// answers into the status words callers see.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "readers/mifare.h"

namespace morvex {
namespace mifare {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Looks each code up with findCommand and compares the sizes it returns with a separate table, so
// a change to a command's layout must be made in both places.
TEST(MifareCommands, KnowsEachCommandAndItsSizes) {
  struct Row {
    std::uint8_t code;
    std::size_t pseudoLength, answerSize;
  };
  // Lengths count the 7 bytes up to and including the block number: authentication is 7 + 6 key +
  // 4 UID = 17, a write 7 + 16 = 23, a value command 7 + 4 = 11. A read answers 16 + 2 status
  // bytes = 18.
  const Row rows[] = {{0x00, 4, 3},  {0x01, 4, 2},  {0x02, 6, 2},  {0x30, 7, 18},
                      {0x60, 17, 2}, {0x61, 17, 2}, {0xA0, 23, 2}, {0xB0, 7, 2},
                      {0xC0, 11, 2}, {0xC1, 11, 2}};
  for (const Row& r : rows) {
    const CommandSpec* c = findCommand(r.code);
    // Must be an ASSERT, since the next lines dereference c.
    ASSERT_NE(c, nullptr) << int(r.code);
    EXPECT_EQ(c->pseudoLength, r.pseudoLength) << int(r.code);
    EXPECT_EQ(c->answerSize, r.answerSize) << int(r.code);
    // The command data ends where the pseudo-APDU must end.
    if (r.code > 0x02) {
      EXPECT_EQ(kDataOffset + c->dataLength, c->pseudoLength) << int(r.code);
    }
  }
  // Most of these sit right beside a valid code, so a lookup by range or nearest match would fail
  // here.
  for (std::uint8_t code : {0x03, 0x31, 0x62, 0xA1, 0xC2, 0xFF}) EXPECT_EQ(findCommand(code), nullptr) << int(code);
}

TEST(MifareAnswers, ClassifiesByTheStatusByte) {
  Bytes readOk = {0xD5, 0x41, 0x00};
  // 3 header bytes + 16 block bytes = 19, the shortest successful read.
  readOk.resize(19, 0xAB);
  struct Row {
    const char* what;
    Bytes answer;
    std::uint8_t expected;
    bool isRead;
    Outcome outcome;
  };
  // The expected response code is the command code plus one: 0x40 gives 0x41, 0x54 gives 0x55.
  const Row rows[] = {
      {"ok", {0xD5, 0x41, 0x00}, 0x41, false, Outcome::kOk},
      {"read ok", readOk, 0x41, true, Outcome::kOk},
      {"read without its 16 bytes", {0xD5, 0x41, 0x00, 0x01, 0x02}, 0x41, true, Outcome::kNoAnswer},
      {"time-out", {0xD5, 0x41, 0x01}, 0x41, false, Outcome::kTimeout},
      {"auth error", {0xD5, 0x41, 0x14}, 0x41, false, Outcome::kAuthError},
      {"other error", {0xD5, 0x41, 0x27}, 0x41, false, Outcome::kOtherError},
      {"too short", {0xD5, 0x41}, 0x41, false, Outcome::kNoAnswer},
      {"not D5", {0xD4, 0x41, 0x00}, 0x41, false, Outcome::kNoAnswer},
      {"select answer", {0xD5, 0x55, 0x00}, 0x55, false, Outcome::kOk},
      {"exchange answer to a select", {0xD5, 0x41, 0x00}, 0x55, false, Outcome::kNoAnswer},
  };
  for (const Row& r : rows)
    EXPECT_EQ(classifyAnswer(r.answer.data(), r.answer.size(), r.expected, r.isRead), r.outcome) << r.what;
  // With length 0 the pointer must not be read.
  EXPECT_EQ(classifyAnswer(nullptr, 0, 0x41, false), Outcome::kNoAnswer);
}

}  // namespace
}  // namespace mifare
}  // namespace morvex
