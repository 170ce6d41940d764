// The card object on its own: the ATR parser (bounded by the stored ATR),
// the ATR limits, handle values, clone, direct cards and the transaction
// flag. Validation against a reader runs over the simulated token
// (token_reader_test.cpp).
#include "card/card.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using morvex::CSCardCard;
using Bytes = std::vector<std::uint8_t>;

struct AtrCase {
  const char* what;
  Bytes atr;
  std::uint32_t protocols;
  std::uint8_t ta1;
};

const AtrCase kAtrCases[] = {
    {"empty", {}, 0, 0},
    {"TS only", {0x3B}, 0, 0},
    {"no interface bytes", {0x3B, 0x00}, 0, 0},
    {"TA1 without TD1", {0x3B, 0x10, 0x96}, 0, 0x96},
    {"TA1 TB1 TC1 without TD1", {0x3B, 0x70, 0x11, 0x22, 0x33}, 0, 0x11},
    {"TD1 = T=0", {0x3B, 0x80, 0x00}, SCARD_PROTOCOL_T0, 0},
    {"TD1 = T=1", {0x3B, 0x80, 0x01}, SCARD_PROTOCOL_T1, 0},
    {"TD1 80 then TD2 01", {0x3B, 0x80, 0x80, 0x01}, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, 0},
    {"TA1 96, TD1 T=1 with TA2", {0x3B, 0x90, 0x96, 0x11, 0x80}, SCARD_PROTOCOL_T1, 0x96},
    {"TD1 T=15 only", {0x3B, 0x80, 0x0F}, 0, 0},
    {"contactless form",
     {0x3B, 0x8E, 0x80, 0x01, 'N', 'o', ' ', 'H', 'B', ' ', 'N', 'F', 'C', ' ', 'C', 'a', 'r', 'd', 0x00},
     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, 0},
    {"T=1 card with TB3 and TC3", {0x3B, 0xDA, 0x18, 0xFF, 0x81, 0xB1, 0xFE, 0x75, 0x1F, 0x03},
     SCARD_PROTOCOL_T1, 0x18},
    // Truncated ATRs: announced bytes missing, nothing past the end is read.
    {"T0 announces TA1, nothing follows", {0x3B, 0x10}, 0, 0},
    {"TD1 announced, missing", {0x3B, 0x80}, 0, 0},
    {"TD1 announced after TA..TC, missing", {0x3B, 0xF0, 0x11, 0x22, 0x33}, 0, 0x11},
    {"TD2 announced, missing", {0x3B, 0x80, 0x80}, SCARD_PROTOCOL_T0, 0},
    {"TD1 announces TA2..TD2, all missing", {0x3B, 0x80, 0xF1}, SCARD_PROTOCOL_T1, 0},
};

TEST(AtrParser, ProtocolsAndTA1FromTheTable) {
  for (const auto& c : kAtrCases) {
    SCOPED_TRACE(c.what);
    // Copy into a buffer of exactly the ATR's size, so ASan catches a read
    // past its end.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[c.atr.size() + 0]);
    std::copy(c.atr.begin(), c.atr.end(), exact.get());
    EXPECT_EQ(morvex::atrProtocols(exact.get(), c.atr.size()), c.protocols);
    EXPECT_EQ(morvex::atrTA1(exact.get(), c.atr.size()), c.ta1);

    CSCardCard card(nullptr, c.atr.data(), static_cast<std::int32_t>(c.atr.size()));
    EXPECT_EQ(card.getProtocols(), c.protocols);
    EXPECT_EQ(card.getTA1(), c.ta1);
    EXPECT_EQ(card.getAtrLen(), static_cast<std::int32_t>(c.atr.size()));
  }
}

TEST(AtrParser, ChainOfTDBytesEndsAtTheStoredAtr) {
  // Every TDi announces another TD: the walk must stop at the 36th byte even
  // when the caller's buffer goes on.
  Bytes atr(60, 0x80);
  atr[0] = 0x3B;
  CSCardCard card(nullptr, atr.data(), static_cast<std::int32_t>(atr.size()));
  EXPECT_EQ(card.getAtrLen(), morvex::kMaxCardAtrLen);
  EXPECT_EQ(card.getProtocols(), static_cast<std::uint32_t>(SCARD_PROTOCOL_T0));
  // Byte 36 of the caller's buffer would add T=1 if it were read.
  atr[36] = 0x01;
  EXPECT_EQ(CSCardCard(nullptr, atr.data(), 60).getProtocols(), static_cast<std::uint32_t>(SCARD_PROTOCOL_T0));
}

TEST(CardObject, LongAtrIsCutTo36AndTheRecordCopyToRgbAtr) {
  Bytes atr(40);
  for (std::size_t i = 0; i < atr.size(); ++i) atr[i] = static_cast<std::uint8_t>(i);
  CSCardCard card(nullptr, atr.data(), 40);
  ASSERT_EQ(card.getAtrLen(), 36);
  EXPECT_EQ(Bytes(card.getAtr(), card.getAtr() + 36), Bytes(atr.begin(), atr.begin() + 36));

  SCARD_READERSTATE rs{};
  rs.cbAtr = 0xdeadbeef;
  card.copyAtrTo(&rs);
  EXPECT_EQ(rs.cbAtr, sizeof rs.rgbAtr);
  EXPECT_EQ(Bytes(rs.rgbAtr, rs.rgbAtr + sizeof rs.rgbAtr), Bytes(atr.begin(), atr.begin() + sizeof rs.rgbAtr));

  card.setAtr(atr.data(), 5);
  EXPECT_EQ(card.getAtrLen(), 5);
  card.copyAtrTo(&rs);
  EXPECT_EQ(rs.cbAtr, 5u);

  // Negative or missing ATRs count as empty.
  EXPECT_EQ(CSCardCard(nullptr, atr.data(), -3).getAtrLen(), 0);
  EXPECT_EQ(CSCardCard(nullptr, nullptr, 8).getAtrLen(), 0);
}

TEST(CardObject, HandlesOnlyIncreaseAndCloneTakesANewOne) {
  const Bytes atr = {0x3B, 0x80, 0x01};
  CSCardCard a(nullptr, atr.data(), 3);
  a.m_activeProtocol = SCARD_PROTOCOL_T1;
  a.m_bPowered = true;
  a.m_bPresent = true;
  a.beginTransaction();
  auto b = a.clone();
  EXPECT_GT(b->getHandle(), a.getHandle());
  EXPECT_EQ(b->m_activeProtocol, static_cast<std::uint32_t>(SCARD_PROTOCOL_T1));
  EXPECT_TRUE(b->m_bPowered);
  EXPECT_TRUE(b->m_bPresent);
  EXPECT_FALSE(b->isInTransaction());
  EXPECT_EQ(b->getProtocols(), a.getProtocols());
  const std::uint32_t last = b->getHandle();
  b.reset();
  CSCardCard c(nullptr, atr.data(), 3);
  EXPECT_GT(c.getHandle(), last) << "a value is never handed out twice";
}

TEST(CardObject, DirectCardAlwaysValidates) {
  CSCardCard direct(nullptr, nullptr, 0);
  bool reset = true;  // sentinel: a direct card does not write it
  direct.invalidate();
  EXPECT_TRUE(direct.validate(&reset, false));
  EXPECT_TRUE(reset);
}

TEST(CardObject, InvalidatedCardFailsAnUnforcedValidation) {
  const Bytes atr = {0x3B, 0x80, 0x01};
  CSCardCard card(nullptr, atr.data(), 3);
  card.invalidate();
  bool reset = false;
  EXPECT_FALSE(card.validate(&reset, false));
  EXPECT_TRUE(reset);
}

TEST(CardObject, TransactionFlagTakesTheLockOnce) {
  const Bytes atr = {0x3B, 0x80, 0x01};
  CSCardCard card(nullptr, atr.data(), 3);
  bool already = true;
  EXPECT_TRUE(card.beginTransaction(&already));
  EXPECT_FALSE(already);
  EXPECT_TRUE(card.beginTransaction(&already));
  EXPECT_TRUE(already);
  EXPECT_TRUE(card.isInTransaction());
  EXPECT_TRUE(card.endTransaction());
  EXPECT_FALSE(card.isInTransaction());
  EXPECT_TRUE(card.endTransaction());
}

}  // namespace
