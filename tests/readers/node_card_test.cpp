// The card's ATR told on a device node with byte locks: what a reader sees
// from one teller, from several that agree or disagree, and once they go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/node_card.h"

namespace morvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives each test a temporary file of its own in place of the device node. Tellers and read() meet
// only through its path, so locks told in one test cannot show up in another.
class NodeCard : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/mvx-node-card-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    m_node = name;
  }
  void TearDown() override { unlink(m_node.c_str()); }

  NodeCardSeen read(Bytes* atr) { return readNodeCard(m_node, atr); }

  std::string m_node;
};

TEST_F(NodeCard, OneTellerIsReadBackWholeWhateverTheLength) {
  // The 33 zero bytes must come back as 33 bytes, not as an empty or shortened ATR.
  const Bytes atrs[] = {
      {0x3B},
      {0x3B, 0x95, 0x96, 0x81, 0x31, 0xFE, 0x45, 0x80, 0x53, 0x4D, 0x56, 0x58, 0x98},
      Bytes(33, 0x00),  // zeros all along
      Bytes(33, 0xFF),
      Bytes(kNodeCardMaxBytes, 0xA5),  // the longest
  };
  for (const Bytes& atr : atrs) {
    SCOPED_TRACE(std::to_string(atr.size()) + " bytes");
    NodeCardNotice teller(m_node);
    teller.tell(atr.data(), atr.size());
    // Seeded with a byte found in none of the ATRs, so a read that appends to old contents or
    // leaves them fails the comparison.
    Bytes seen = {0xEE};
    ASSERT_EQ(read(&seen), NodeCardSeen::kCard);
    EXPECT_EQ(seen, atr);
  }
  Bytes seen = {0xEE};
  EXPECT_EQ(read(&seen), NodeCardSeen::kNothing) << "a teller's locks go with it";
  EXPECT_TRUE(seen.empty());
}

TEST_F(NodeCard, TellersThatDisagreeTellNothingClear) {
  const Bytes first = {0x3B, 0x85, 0x80, 0x01, 0x4D};
  const Bytes second = {0x3B, 0x85, 0x80, 0x01, 0x4E};
  // Held by pointer so that reset() can end this teller while b lives on.
  auto a = std::make_unique<NodeCardNotice>(m_node);
  NodeCardNotice b(m_node);
  a->tell(first.data(), first.size());
  b.tell(first.data(), first.size());
  Bytes seen;
  EXPECT_EQ(read(&seen), NodeCardSeen::kCard);
  EXPECT_EQ(seen, first);

  // b's new ATR takes the place of its first and differs from a's only in the last byte, 0x4E
  // against 0x4D; that is enough to leave the output empty.
  b.tell(second.data(), second.size());
  EXPECT_EQ(read(&seen), NodeCardSeen::kUnclear);
  EXPECT_TRUE(seen.empty());

  b.withdraw();
  EXPECT_EQ(read(&seen), NodeCardSeen::kCard);
  EXPECT_EQ(seen, first);
  a.reset();
  EXPECT_EQ(read(&seen), NodeCardSeen::kNothing);

  // Too long, or nothing: nothing is told.
  const Bytes tooLong(kNodeCardMaxBytes + 1, 0x3B);
  // b is the only teller left, so kNothing here means that b itself told nothing.
  b.tell(tooLong.data(), tooLong.size());
  EXPECT_EQ(read(&seen), NodeCardSeen::kNothing);
  b.tell(nullptr, 5);
  EXPECT_EQ(read(&seen), NodeCardSeen::kNothing);
}

TEST_F(NodeCard, AMissingNodeTellsNothing) {
  NodeCardNotice teller(m_node + ".gone");
  const Bytes atr = {0x3B, 0x00};
  teller.tell(atr.data(), atr.size());
  Bytes seen;
  EXPECT_EQ(readNodeCard(m_node + ".gone", &seen), NodeCardSeen::kNothing);
}

}  // namespace
}  // namespace morvex
