// Mifare Classic pseudo-APDUs (FF FF 10 ...) over the simulated PN53x and
// its Mifare Classic 1K tag (sector 1: keys A0..A5 / B0..B5, block 4 text,
// block 5 a value block of 100 written and incremented only with key B).
#include <gtest/gtest.h>

#include "nfc_sim.h"
#include "platform/clock.h"

namespace morvex {
namespace nfctest {
namespace {

const Bytes kUid = hex("4D 56 58 01");
const Bytes kKeyA1 = hex("A0 A1 A2 A3 A4 A5");
const Bytes kKeyB1 = hex("B0 B1 B2 B3 B4 B5");
const std::uint8_t kTg = 0x02;  // the Mifare tag after the listing of the default field

Bytes pseudo(std::uint8_t cmd, std::uint8_t block = 0, const Bytes& data = {}, std::uint8_t tg = kTg) {
  Bytes p;
  p.reserve(7 + data.size());
  p.insert(p.end(), {0xFF, 0xFF, 0x10, cmd, 0x00, tg, block});
  p.insert(p.end(), data.begin(), data.end());
  return p;
}
Bytes auth(bool keyB, std::uint8_t block, const Bytes& key, const Bytes& uid = kUid) {
  Bytes d = key;
  d.insert(d.end(), uid.begin(), uid.end());
  return pseudo(keyB ? 0x61 : 0x60, block, d);
}
Bytes value(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 24)};
}
Bytes withSw(Bytes b, const char* sw = "90 00") {
  const Bytes s = hex(sw);
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
Bytes valueBlock(std::int32_t v, std::uint8_t addr) {
  Bytes b = value(v);
  const Bytes inv = value(~v);
  b.insert(b.end(), inv.begin(), inv.end());
  const Bytes again = value(v);
  b.insert(b.end(), again.begin(), again.end());
  b.insert(b.end(), {addr, static_cast<std::uint8_t>(~addr), addr, static_cast<std::uint8_t>(~addr)});
  return b;
}

class MifareSim : public NfcSim {
 protected:
  // Starts the simulator, lists the tags and checks the default listing.
  void startListed(const std::string& options = "") {
    start(options);
    Bytes answer;
    ASSERT_EQ(transmit(pseudo(0x00), answer, 64), SCARD_S_SUCCESS);
    ASSERT_EQ(answer, withSw(Bytes{0x01, kTg, 0x4D, 0x56, 0x58, 0x01}));
    ASSERT_TRUE(reader->mifareMode());
    clearRecords();
  }
  // A command answered with SCARD_S_SUCCESS; its answer.
  Bytes ok(const Bytes& command, std::uint16_t buffer = 64) {
    Bytes answer;
    EXPECT_EQ(transmit(command, answer, buffer), SCARD_S_SUCCESS) << hexText(command);
    return answer;
  }
};

TEST_F(MifareSim, ListTagsPollsThenListsTheMifareClassicTag) {
  start();
  Bytes answer;
  ASSERT_EQ(transmit(pseudo(0x00), answer, 13), SCARD_S_SUCCESS);
  EXPECT_EQ(answer, withSw(Bytes{0x01, kTg, 0x4D, 0x56, 0x58, 0x01}));
  EXPECT_TRUE(reader->mifareMode());
  EXPECT_TRUE(reader->nfcCard()->m_bPowered);
  // SAM configuration, the status poll, the second poll, SAM configuration,
  // RATS off, the listing.
  EXPECT_EQ(commandCodes(), (std::vector<int>{0x14, 0x14, 0x12, 0x60, 0x12, 0x60, 0x14, 0x12, 0x4A}));
  const std::vector<Bytes> reports = outputReports();
  ASSERT_EQ(reports.size(), 9u);
  Bytes ratsOff{0x00}, list{0x00};
  ratsOff.insert(ratsOff.end(), kRatsOffFrame.begin(), kRatsOffFrame.end());
  list.insert(list.end(), kListTargetsFrame.begin(), kListTargetsFrame.end());
  ratsOff.resize(65, 0);
  list.resize(65, 0);
  EXPECT_EQ(reports[7], ratsOff);
  EXPECT_EQ(reports[8], list);

  // In Mifare mode the presence cache holds until the next exchange.
  clearRecords();
  advanceTickForTesting(5000);
  EXPECT_EQ(status() & 0xFFFF, static_cast<DWORD>(SCARD_STATE_CHANGED | SCARD_STATE_PRESENT));
  EXPECT_TRUE(pn53xCommands().empty());
}

TEST_F(MifareSim, ListTagsAnswerNeedsRoomForEveryTarget) {
  start();
  Bytes answer;
  // Two targets were found: 5 x 2 + 3 bytes are needed.
  EXPECT_EQ(transmit(pseudo(0x00), answer, 12), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(reader->mifareMode());
}

TEST_F(MifareSim, ListTagsListsOnlyFourByteUidMifareClassic) {
  struct Case {
    const char* what;
    const char* options;
    Bytes answer;
    bool mode;
  };
  const Case cases[] = {
      {"7-byte UID then 1K: records read by their own length", "field=mifare7b;mifare1k autopoll-types=10",
       withSw(hex("01 02 4D 56 58 01")), true},
      {"ISO-DEP card and 7-byte UID tag", "field=sak20;mifare7b", withSw(hex("00")), false},
      {"empty field", "field=none", withSw(hex("00")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.options);
    Bytes answer;
    EXPECT_EQ(transmit(pseudo(0x00), answer, 64), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(reader->mifareMode(), c.mode);
    TearDown();
  }
  // No target at all: the answer needs three bytes.
  start("field=none");
  Bytes answer;
  EXPECT_EQ(transmit(pseudo(0x00), answer, 2), SCARD_E_INSUFFICIENT_BUFFER);
}

TEST_F(MifareSim, EveryCommandOfTheTable) {
  startListed();
  const Bytes data = hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  EXPECT_EQ(ok(pseudo(0x02)), hex("90 00")) << "select";
  EXPECT_EQ(ok(auth(false, 4, kKeyA1)), hex("90 00"));
  const Bytes text = {'M', 'O', 'R', 'V', 'E', 'X', ' ', 'S', 'I', 'M', ' ', 'B', 'L', 'K', '0', '4'};
  EXPECT_EQ(ok(pseudo(0x30, 4)), withSw(text));
  EXPECT_EQ(ok(pseudo(0xA0, 4, data)), hex("90 00"));
  EXPECT_EQ(ok(pseudo(0x30, 4)), withSw(data));
  EXPECT_EQ(ok(pseudo(0xC0, 5, value(30))), hex("90 00")) << "decrement with key A";
  EXPECT_EQ(ok(pseudo(0xB0, 5)), hex("90 00"));
  EXPECT_EQ(ok(pseudo(0x30, 5)), withSw(valueBlock(70, 5)));
  // Key B may increment.
  EXPECT_EQ(ok(auth(true, 4, kKeyB1)), hex("90 00"));
  EXPECT_EQ(ok(pseudo(0xC1, 5, value(50))), hex("90 00"));
  EXPECT_EQ(ok(pseudo(0xB0, 5)), hex("90 00"));
  EXPECT_EQ(ok(pseudo(0x30, 5)), withSw(valueBlock(120, 5)));
  EXPECT_EQ(sim->ctl("block", "nfc", "5"), "ok 78000000" "87FFFFFF" "78000000" "05FA05FA");
  // Every command went to the tag as one InDataExchange (InSelect for the
  // select) in a raw frame.
  const std::vector<int> codes = commandCodes();
  EXPECT_EQ(codes.front(), 0x54);
  for (std::size_t i = 1; i < codes.size(); ++i) EXPECT_EQ(codes[i], 0x40) << i;
  const std::vector<Bytes> cmds = pn53xCommands();
  EXPECT_EQ(cmds[1], hex("D4 40 02 60 04 A0 A1 A2 A3 A4 A5 4D 56 58 01"));
  EXPECT_EQ(cmds[2], hex("D4 40 02 30 04"));
  EXPECT_EQ(cmds[5], hex("D4 40 02 C0 05 1E 00 00 00"));
}

TEST_F(MifareSim, RefusalsAnswerInTheStatusWord) {
  startListed();
  // A wrong key: 63 00 with success.
  EXPECT_EQ(ok(auth(false, 4, hex("FF FF FF FF FF FF"))), hex("63 00"));
  // The refusal halted the tag; a select wakes it.
  EXPECT_EQ(ok(pseudo(0x02)), hex("90 00"));
  EXPECT_EQ(ok(auth(false, 4, kKeyA1)), hex("90 00"));
  // Access bits: block 5 is written with key B only.
  EXPECT_EQ(ok(pseudo(0xA0, 5, Bytes(16, 0x00))), hex("63 00"));
  EXPECT_EQ(sim->ctl("block", "nfc", "5"), "ok 640000009BFFFFFF6400000005FA05FA") << "unchanged";
  // A select of an unknown target: another error, the tag still found.
  EXPECT_EQ(ok(pseudo(0x02, 0, {}, 0x07)), hex("6A 80"));
  // A controller status that the table does not name.
  ASSERT_EQ(modelFault("status", "27"), "ok");
  EXPECT_EQ(ok(pseudo(0x30, 4)), hex("6A 80"));
}

TEST_F(MifareSim, ReadNeedsRoomForBlockAndStatusWord) {
  startListed();
  ASSERT_EQ(ok(auth(false, 4, kKeyA1)), hex("90 00"));
  clearRecords();
  Bytes answer;
  EXPECT_EQ(transmit(pseudo(0x30, 4), answer, 17), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(outputReports().empty()) << "nothing sent";
  EXPECT_EQ(transmit(pseudo(0x30, 4), answer, 18), SCARD_S_SUCCESS);
  EXPECT_EQ(answer.size(), 18u);
  EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), hex("90 00"));
  // Two bytes are enough for the others.
  EXPECT_EQ(transmit(pseudo(0xB0, 5), answer, 1), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(transmit(pseudo(0x02), answer, 1), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(transmit(pseudo(0x01), answer, 1), SCARD_E_INSUFFICIENT_BUFFER);
}

TEST_F(MifareSim, MalformedPseudoApdusAreRefusedUnsent) {
  startListed();
  struct Case {
    const char* what;
    Bytes command;
  };
  Bytes shortAuth = auth(false, 4, kKeyA1);
  shortAuth.pop_back();
  Bytes shortWrite = pseudo(0xA0, 4, Bytes(15, 0x00));
  Bytes shortValue = pseudo(0xC1, 5, hex("01 00 00"));
  const Case cases[] = {
      {"command 0x62", pseudo(0x62, 4)},
      {"command 0x31", pseudo(0x31, 4)},
      {"authentication one byte short", shortAuth},
      {"write one byte short", shortWrite},
      {"increment one byte short", shortValue},
      {"read without block", hex("FF FF 10 30 00 02")},
      {"select without target", hex("FF FF 10 02 00")},
  };
  for (const Case& c : cases) {
    Bytes answer;
    EXPECT_EQ(transmit(c.command, answer), SCARD_E_INVALID_PARAMETER) << c.what;
  }
  EXPECT_TRUE(outputReports().empty());
  // Four bytes are not a pseudo-APDU: an APDU for the card.
  Bytes answer;
  EXPECT_NE(transmit(hex("FF FF 10 00"), answer), SCARD_E_INVALID_PARAMETER);
}

TEST_F(MifareSim, TimeOutWithTheTagGoneIsARemovedCard) {
  startListed();
  ASSERT_EQ(sim->ctl("remove", "nfc"), "ok");
  Bytes answer(64, 0xEE);
  std::uint16_t len = 64;
  const Bytes cmd = pseudo(0x30, 4);
  EXPECT_EQ(reader->transmitCard(SCARD_PROTOCOL_T1, cmd.data(), static_cast<std::uint16_t>(cmd.size()),
                                 answer.data(), &len, 0xFFFF),
            SCARD_W_REMOVED_CARD);
  EXPECT_EQ(len, 0u) << "no answer bytes";
  EXPECT_EQ(answer[0], 0xEE);
}

TEST_F(MifareSim, TimeOutWithTheTagStillThereIsUnresponsive) {
  startListed();
  // A failed authentication halts the tag: the next command times out.
  EXPECT_EQ(ok(auth(false, 4, hex("00 00 00 00 00 00"))), hex("63 00"));
  Bytes answer;
  EXPECT_EQ(transmit(auth(false, 4, kKeyA1), answer), SCARD_W_UNRESPONSIVE_CARD);
  EXPECT_EQ(lastLength, 0u);
}

TEST_F(MifareSim, ProbeInMifareModeKeepsTheTagActive) {
  startListed();
  EXPECT_EQ(ok(pseudo(0x02)), hex("90 00"));  // the exchange renews the proof
  advanceTickForTesting(600);
  clearRecords();
  EXPECT_EQ(status() & 0xFFFF, static_cast<DWORD>(SCARD_STATE_CHANGED | SCARD_STATE_PRESENT));
  // The Mifare tag answers the probe "not active" (0x13): in Mifare mode the
  // tag stays active, so the next query probes again instead of polling.
  EXPECT_EQ(commandCodes(), std::vector<int>{0x00});
  EXPECT_TRUE(reader->nfcCard()->m_bPowered);
  advanceTickForTesting(600);
  clearRecords();
  status();
  EXPECT_EQ(commandCodes(), std::vector<int>{0x00});
}

TEST_F(MifareSim, DisableMifareModePollsAgain) {
  startListed();
  Bytes answer;
  EXPECT_EQ(transmit(pseudo(0x01), answer), SCARD_S_SUCCESS);
  EXPECT_EQ(answer, hex("90 00"));
  EXPECT_FALSE(reader->mifareMode());
  EXPECT_EQ(commandCodes(), (std::vector<int>{0x14, 0x12, 0x60}));
  // The ISO-DEP card is active again for APDUs.
  EXPECT_EQ(transmit(hex("00 A4 04 00 08 F0 4D 56 58 54 45 53 54"), answer), SCARD_S_SUCCESS);
  EXPECT_EQ(answer, hex("90 00"));
}

}  // namespace
}  // namespace nfctest
}  // namespace morvex
