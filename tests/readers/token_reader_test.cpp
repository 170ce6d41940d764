// The token reader's protocol as the simulated token receives it: the
// start-up sequence, the status cache, power, PPS, the transmit frame and the
// control codes; the reader-state record and the card object's validation.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/clock.h"
#include "token_fixture.h"

namespace {

using mvxtest::Bytes;
using mvxtest::TokenReaderTest;
using Cmds = std::vector<std::string>;

const Bytes kT1Atr = {0x3B, 0x95, 0x96, 0x81, 0x31, 0xFE, 0x45, 0x80, 0x53, 0x4D, 0x56, 0x58, 0x98};

TEST_F(TokenReaderTest, NameIsTheDisplayNameAndTheIndex) {
  EXPECT_EQ(reader->getName(), "Sim Token -1");
  reader->setIndex(3);
  EXPECT_EQ(reader->getName(), "Sim Token 03");
  EXPECT_EQ(reader->vendorId(), 0x1209);
  EXPECT_EQ(reader->productId(), 0x4d01);
  EXPECT_EQ(reader->releaseNumber(), 0x0100);
  EXPECT_TRUE(reader->isHandleValid());

  // Without a display name: manufacturer, blank, product.
  auto plain = mvxtest::openToken("");
  ASSERT_NE(plain, nullptr);
  plain->setIndex(0);
  EXPECT_EQ(plain->getName(), "Morvex Sim Token 00");
}

TEST_F(TokenReaderTest, FirstStatusRunsTheStartupSequenceAndReportsTheInsertion) {
  SCARD_READERSTATE rs{};
  rs.dwCurrentState = SCARD_STATE_EMPTY;
  EXPECT_TRUE(reader->getStatus(&rs));
  EXPECT_EQ(takeCommands(), (Cmds{"01", "81", "02 00", "07 00", "80 00", "01"}));

  ASSERT_NE(reader->getCard(), nullptr);
  EXPECT_EQ(rs.dwEventState, (1u << 16) | SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | SCARD_STATE_INUSE);
  EXPECT_EQ(Bytes(rs.rgbAtr, rs.rgbAtr + rs.cbAtr), kT1Atr);
  EXPECT_TRUE(reader->getCard()->m_bPowered);
  EXPECT_TRUE(reader->getCard()->m_bPresent);
  EXPECT_EQ(reader->getCard()->getProtocols(), static_cast<std::uint32_t>(SCARD_PROTOCOL_T1));

  // Same state again: nothing changed, nothing sent (the cache is fresh).
  rs.dwCurrentState = rs.dwEventState;
  EXPECT_FALSE(reader->getStatus(&rs));
  EXPECT_EQ(rs.dwEventState, (1u << 16) | SCARD_STATE_PRESENT | SCARD_STATE_INUSE);
  EXPECT_EQ(takeCommands(), Cmds{});

  // Removal: card object gone, second event, empty slot.
  ASSERT_EQ(sim.ctl("remove", "token"), "ok");
  morvex::advanceTickForTesting(1001);
  EXPECT_TRUE(reader->getStatus(&rs));
  EXPECT_EQ(reader->getCard(), nullptr);
  EXPECT_EQ(rs.dwEventState, (2u << 16) | SCARD_STATE_CHANGED | SCARD_STATE_EMPTY | SCARD_STATE_UNPOWERED);
  EXPECT_EQ(takeCommands(), Cmds{"01"});

  // Re-insertion: start-up again, without the first power-off.
  ASSERT_EQ(sim.ctl("insert", "token"), "ok");
  morvex::advanceTickForTesting(1001);
  rs.dwCurrentState = rs.dwEventState;
  EXPECT_TRUE(reader->getStatus(&rs));
  EXPECT_EQ(takeCommands(), (Cmds{"01", "02 00", "07 00", "80 00", "01"}));
  EXPECT_EQ(rs.dwEventState >> 16, 3u);
  EXPECT_TRUE(reader->verifyTagPresent());
}

TEST_F(TokenReaderTest, StatusIsCachedForOneSecondWhileThePoweredCardStays) {
  startCard();
  std::uint32_t state = 0;
  morvex::advanceTickForTesting(1001);  // the start-up's query is stale now
  ASSERT_TRUE(reader->getCurrentStatus(&state, false));
  EXPECT_EQ(state, static_cast<std::uint32_t>(SCARD_STATE_PRESENT | SCARD_STATE_INUSE));
  morvex::advanceTickForTesting(500);
  ASSERT_TRUE(reader->getCurrentStatus(&state, false));
  EXPECT_EQ(takeCommands(), Cmds{"01"}) << "two calls within a second send one status command";
  morvex::advanceTickForTesting(600);  // 1100 ms after the first
  ASSERT_TRUE(reader->getCurrentStatus(&state, false));
  EXPECT_EQ(takeCommands(), Cmds{"01"});

  // A forced query always goes to the token.
  ASSERT_TRUE(reader->getCurrentStatus(&state, true));
  ASSERT_TRUE(reader->getCurrentStatus(&state, true));
  EXPECT_EQ(takeCommands(), (Cmds{"01", "01"}));

  // An unpowered card object empties the cache on every call.
  ASSERT_TRUE(reader->unpowerCard());
  ASSERT_TRUE(reader->getCurrentStatus(&state, false));
  EXPECT_EQ(state, static_cast<std::uint32_t>(SCARD_STATE_PRESENT | SCARD_STATE_UNPOWERED));
  ASSERT_TRUE(reader->getCurrentStatus(&state, false));
  EXPECT_EQ(takeCommands(), (Cmds{"81", "01", "01"}));
}

TEST_F(TokenReaderTest, StateBitsFollowPresencePowerAndAtr) {
  startCard();
  std::uint32_t state = 0;
  ASSERT_TRUE(reader->unpowerCard());
  ASSERT_TRUE(reader->getCurrentStatus(&state, true));
  EXPECT_EQ(state, 0x420u);
  ASSERT_TRUE(reader->powerCard());
  ASSERT_TRUE(reader->getCurrentStatus(&state, true));
  EXPECT_EQ(state, 0x120u);

  // A mute card: present, no ATR.
  ASSERT_EQ(sim.ctl("fault", "token", "mute"), "ok");
  ASSERT_TRUE(reader->resetCard());
  EXPECT_EQ(reader->getCard()->getAtrLen(), 0);
  ASSERT_TRUE(reader->getCurrentStatus(&state, true));
  EXPECT_EQ(state, 0x620u);

  ASSERT_EQ(sim.ctl("remove", "token"), "ok");
  ASSERT_TRUE(reader->getCurrentStatus(&state, true));
  EXPECT_EQ(state, 0x410u);
}

TEST_F(TokenReaderTest, PpsIsSentOncePerPowerCycle) {
  SCARD_READERSTATE rs{};
  reader->getStatus(&rs);
  ASSERT_NE(reader->getCard(), nullptr);
  clearRecords();
  reader->getCard()->m_activeProtocol = SCARD_PROTOCOL_T1;
  ASSERT_TRUE(reader->selectProtocol());
  EXPECT_EQ(takeCommands(), (Cmds{"0A FF119678", "0B FF119678"}));
  ASSERT_TRUE(reader->selectProtocol());
  EXPECT_EQ(takeCommands(), Cmds{}) << "no power change, no second PPS";

  ASSERT_TRUE(reader->resetCard());
  ASSERT_TRUE(reader->selectProtocol());
  EXPECT_EQ(takeCommands(), (Cmds{"81", "80 00", "0A FF119678", "0B FF119678"}));

  // Power removed: selectProtocol powers the card up again first.
  ASSERT_TRUE(reader->unpowerCard());
  ASSERT_TRUE(reader->selectProtocol());
  EXPECT_EQ(takeCommands(), (Cmds{"81", "81", "80 00", "0A FF119678", "0B FF119678"}));
}

TEST_F(TokenReaderTest, PpsForT0WithoutTA1) {
  SCARD_READERSTATE rs{};
  reader->getStatus(&rs);
  ASSERT_EQ(sim.ctl("remove", "token"), "ok");
  morvex::advanceTickForTesting(1001);
  reader->getStatus(&rs);
  ASSERT_EQ(reader->getCard(), nullptr);
  ASSERT_EQ(sim.ctl("insert", "token", "protocols=t0", "ta1=none"), "ok");
  morvex::advanceTickForTesting(1001);
  reader->getStatus(&rs);
  ASSERT_NE(reader->getCard(), nullptr);
  EXPECT_EQ(reader->getCard()->getTA1(), 0);
  EXPECT_EQ(reader->getCard()->getProtocols(), static_cast<std::uint32_t>(SCARD_PROTOCOL_T0));
  clearRecords();
  reader->getCard()->m_activeProtocol = SCARD_PROTOCOL_T0;
  ASSERT_TRUE(reader->selectProtocol());
  EXPECT_EQ(takeCommands(), (Cmds{"0A FF1000EF", "0B FF1000EF"}));

  // T=0 APDUs go out with code A0.
  Bytes response(258);
  std::uint16_t len = 258;
  const Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
  EXPECT_EQ(reader->transmitCard(SCARD_PROTOCOL_T0, apdu.data(), 5, response.data(), &len, 258), SCARD_S_SUCCESS);
  EXPECT_EQ(len, 10);
  EXPECT_EQ(takeCommands(), Cmds{"A0 0084000008"});
}

TEST_F(TokenReaderTest, FailedPpsLeavesTheFlagClear) {
  startCard();
  ASSERT_TRUE(reader->resetCard());
  clearRecords();
  ASSERT_EQ(sim.ctl("fault", "token", "status", "22"), "ok");
  EXPECT_FALSE(reader->selectProtocol());
  EXPECT_FALSE(reader->getCard()->m_bPpsDone);
  EXPECT_TRUE(reader->selectProtocol());
  EXPECT_EQ(takeCommands(), (Cmds{"0A FF119678", "0A FF119678", "0B FF119678"}));
}

TEST_F(TokenReaderTest, TransmitFrameAndResponse) {
  startCard();
  Bytes response;
  const Bytes challenge = {0x00, 0x84, 0x00, 0x00, 0x08};
  ASSERT_EQ(transmit(challenge, &response), SCARD_S_SUCCESS);
  EXPECT_EQ(response.size(), 10u);
  EXPECT_EQ(response[8], 0x90);
  EXPECT_EQ(response[9], 0x00);
  const auto reports = takeReports();
  ASSERT_EQ(reports.size(), 1u);
  Bytes expected(65, 0);
  const Bytes frame = {0x01, 0xA1, 0x00, 0x05, 0x00, 0x84, 0x00, 0x00, 0x08};
  std::copy(frame.begin(), frame.end(), expected.begin() + 1);
  EXPECT_EQ(reports[0], expected) << "9-byte frame in one zero-padded 65-byte report";

  // A response longer than the caller's buffer: nothing copied, length told.
  Bytes small(256, 0xEE);
  std::uint16_t len = 256;
  const Bytes gen = mvxtest::generateApdu(256);
  EXPECT_EQ(reader->transmitCard(SCARD_PROTOCOL_T1, gen.data(), 4, small.data(), &len, 256),
            SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, 258);
  EXPECT_EQ(small, Bytes(256, 0xEE));

  // Refused by the token (status byte not 00).
  ASSERT_EQ(sim.ctl("fault", "token", "status", "6A"), "ok");
  EXPECT_EQ(transmit(challenge, &response), SCARD_E_UNEXPECTED);
  ASSERT_EQ(transmit(challenge, &response), SCARD_S_SUCCESS);
}

TEST_F(TokenReaderTest, ControlCodes) {
  startCard();
  std::uint16_t outLen = 7;
  std::uint8_t out[8] = {};
  EXPECT_EQ(reader->control(0x00312000, nullptr, 0, out, &outLen), SCARD_S_SUCCESS);
  auto reports = takeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(Bytes(reports[0].begin(), reports[0].begin() + 6), (Bytes{0x00, 0x01, 0xB0, 0x00, 0x00, 0x00}));
  EXPECT_EQ(outLen, 0) << "no data comes back";

  for (std::uint32_t code : {0x00312004u, 0x00312008u}) {
    outLen = 7;
    EXPECT_EQ(reader->control(code, nullptr, 0, out, &outLen), SCARD_S_SUCCESS);
    EXPECT_EQ(outLen, 0);
  }
  EXPECT_EQ(takeCommands(), (Cmds{"B0", "FE", "FF"}));

  // The feature list is empty and needs no exchange.
  sim.recordClear("token");
  outLen = 7;
  EXPECT_EQ(reader->control(0x00313520, nullptr, 0, out, &outLen), SCARD_S_SUCCESS);
  EXPECT_EQ(outLen, 0);
  EXPECT_TRUE(takeReports().empty()) << "the feature list sends nothing";

  // The reader knows the codes by their WinSCard values; the pcsc-lite form
  // is turned into those by SCardControl, before the reader.
  for (std::uint32_t code : {0x0031200Cu, 0x42000800u}) {
    outLen = 7;
    EXPECT_EQ(reader->control(code, nullptr, 0, out, &outLen), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(outLen, 7);
  }
  EXPECT_TRUE(takeReports().empty()) << "an unknown code sends nothing";

  // Exchange failures are not reported for the three codes.
  ASSERT_EQ(sim.ctl("fault", "token", "status", "6A"), "ok");
  EXPECT_EQ(reader->control(0x00312004, nullptr, 0, out, &outLen), SCARD_S_SUCCESS);
}

TEST_F(TokenReaderTest, CardValidationFollowsTheReader) {
  startCard();
  auto handleCard = reader->getCard()->clone();
  bool reset = true;
  EXPECT_TRUE(handleCard->validate(&reset, true));
  EXPECT_FALSE(reset);

  // Present but unpowered: invalid, reset.
  ASSERT_TRUE(reader->unpowerCard());
  EXPECT_FALSE(handleCard->validate(&reset, false));
  EXPECT_TRUE(reset);

  // After invalidate an unforced validation fails without asking the token.
  ASSERT_TRUE(reader->powerCard());
  handleCard->invalidate();
  takeCommands();
  EXPECT_FALSE(handleCard->validate(&reset, false));
  EXPECT_TRUE(reset);
  EXPECT_EQ(takeCommands(), Cmds{});
  EXPECT_TRUE(handleCard->validate(&reset, true));
  EXPECT_EQ(takeCommands(), Cmds{"01"});

  // Card gone: invalid, not a reset.
  ASSERT_EQ(sim.ctl("remove", "token"), "ok");
  EXPECT_FALSE(handleCard->validate(&reset, true));
  EXPECT_FALSE(reset);
}

TEST_F(TokenReaderTest, ReaderStateCopiesAtMostTheRecordsAtr) {
  // A 33-byte ATR (the most the simulated card takes) fills rgbAtr exactly.
  Bytes atr = {0x3B, 0x8F, 0x80, 0x01};
  while (atr.size() < 33) atr.push_back(0x41);
  std::string hex;
  for (auto b : atr) {
    char h[3];
    std::snprintf(h, sizeof h, "%02X", b);
    hex += h;
  }
  ASSERT_EQ(sim.ctl("remove", "token"), "ok");
  ASSERT_EQ(sim.ctl("insert", "token", "atr=" + hex), "ok");
  SCARD_READERSTATE rs{};
  std::memset(&rs, 0xA5, sizeof rs);
  rs.dwCurrentState = SCARD_STATE_EMPTY;
  EXPECT_TRUE(reader->getReaderState(&rs));
  EXPECT_EQ(rs.cbAtr, 33u);
  EXPECT_EQ(Bytes(rs.rgbAtr, rs.rgbAtr + 33), atr);
  EXPECT_EQ(rs.dwEventState & 0xFFFF, static_cast<DWORD>(SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | SCARD_STATE_INUSE));
  EXPECT_EQ(rs.dwCurrentState, static_cast<DWORD>(SCARD_STATE_EMPTY)) << "the caller's current state stays";
  // Without a record the current state counts as 0, so the state "changed".
  EXPECT_TRUE(reader->getReaderState(nullptr));
}

}  // namespace
