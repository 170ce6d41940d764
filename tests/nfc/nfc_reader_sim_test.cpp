// NFCReader over the simulated PN53x: the frames on the wire, the poll and
// its target walk, the presence cache, APDUs and raw PN53x commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "nfc_sim.h"
#include "platform/clock.h"

namespace morvex {
namespace nfctest {
namespace {

// ATRs of the simulator's cards.
const Bytes kTypeAAtr = hex("3B 85 80 01 4D 56 58 2D 41 2B");  // ATS historical bytes "MVX-A"
const Bytes kSak20Atr = hex("3B 80 80 01 01");                  // ATS without historical bytes
const Bytes kTypeBAtr = hex("3B 88 80 01 11 22 33 44 00 81 71 00 BD");
const Bytes kDefaultAtr = hex("3B 8E 80 01 4E 6F 20 48 42 20 4E 46 43 20 43 61 72 64 7B");
const Bytes kClassic1KAtr = hex("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A");

const Bytes kSelectTestApp = hex("00 A4 04 00 08 F0 4D 56 58 54 45 53 54");

// One output report as recorded: report number 0, the frame, zero padding.
Bytes report(const Bytes& frame) {
  Bytes r(65, 0x00);
  for (std::size_t i = 0; i < frame.size() && i < 64; ++i) r[1 + i] = frame[i];
  return r;
}

// GENERATE n bytes of the native test card: byte i is (i + (i >> 8)) & 0xFF.
Bytes generated(std::size_t n) {
  Bytes b;
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>((i + (i >> 8)) & 0xFF));
  b.push_back(0x90);
  b.push_back(0x00);
  return b;
}
Bytes generate(std::size_t n) {
  return {0x80, 0xD0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

using NfcReaderSim = NfcSim;

TEST_F(NfcReaderSim, PollSendsTheFixedFramesAndTakesTheTypeACard) {
  start();
  const DWORD state = status();
  EXPECT_EQ(state, SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | (1u << 16));
  EXPECT_EQ(lastAtr, kTypeAAtr);
  const std::vector<Bytes> reports = outputReports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], report(kSamFrame));
  EXPECT_EQ(reports[1], report(kEnableRatsFrame));
  EXPECT_EQ(reports[2], report(kAutoPollFrame));
  ASSERT_NE(reader->nfcCard(), nullptr);
  EXPECT_TRUE(reader->nfcCard()->m_bPresent);
  EXPECT_TRUE(reader->nfcCard()->m_bPowered);
  EXPECT_EQ(reader->nfcCard()->getProtocols(), static_cast<std::uint32_t>(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
  EXPECT_EQ(Bytes(reader->nfcCard()->ats(), reader->nfcCard()->ats() + reader->nfcCard()->atsLength()),
            hex("0A 78 80 70 02 4D 56 58 2D 41"));
}

TEST_F(NfcReaderSim, EmptyFieldIsReportedEmptyAfterAFullPollCycle) {
  start("field=none");
  EXPECT_EQ(status(), static_cast<DWORD>(SCARD_STATE_CHANGED | SCARD_STATE_EMPTY));
  EXPECT_EQ(reader->nfcCard(), nullptr);
  EXPECT_EQ(commandCodes(), (std::vector<int>{0x14, 0x12, 0x60}));
  // The record's current state already says EMPTY: nothing changed.
  SCARD_READERSTATE rs{};
  rs.dwCurrentState = SCARD_STATE_EMPTY | SCARD_STATE_CHANGED;
  EXPECT_FALSE(reader->getStatus(&rs));
  EXPECT_EQ(rs.dwEventState, static_cast<DWORD>(SCARD_STATE_EMPTY));
  EXPECT_EQ(rs.dwCurrentState, static_cast<DWORD>(SCARD_STATE_EMPTY));
  std::uint32_t current = 0;
  EXPECT_TRUE(reader->getCurrentStatus(&current, true));
  EXPECT_EQ(current, static_cast<std::uint32_t>(SCARD_STATE_CHANGED | SCARD_STATE_EMPTY));
}

TEST_F(NfcReaderSim, TargetWalkTakesTheRightRecord) {
  struct Case {
    const char* what;
    const char* options;
    Bytes atr;
    std::uint32_t targetType;
  };
  const Case cases[] = {
      // A Mifare record, then the ISO-DEP card: the second replaces the first.
      {"0x10 then 0x20", "autopoll-types=10,20", kTypeAAtr, 0x20},
      // The first ISO-DEP target ends the walk.
      {"0x20 then 0x20", "field=sak20;typeA", kSak20Atr, 0x20},
      {"0x20 then 0x23", "field=typeA;typeB autopoll-types=20,23", kTypeAAtr, 0x20},
      // An unknown record type is skipped by its length.
      {"0x11 then 0x20", "field=felica;typeA autopoll-types=11,20", kTypeAAtr, 0x20},
      {"type B", "field=typeB autopoll-types=23", kTypeBAtr, 0x23},
      // A Mifare tag alone: no ATS, the storage-card ATR.
      {"0x10 alone", "field=mifare1k autopoll-types=10", kClassic1KAtr, 0x10},
      {"Mifare tag found by the status poll", "field=mifare1k", kClassic1KAtr, 0x10},
      // An ISO-DEP card answers the 0x20 poll before a storage tag.
      {"storage tag and ISO-DEP card", "field=mifare1k;typeA", kTypeAAtr, 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.options);
    EXPECT_EQ(status(), SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | (1u << 16));
    EXPECT_EQ(lastAtr, c.atr);
    EXPECT_EQ(reader->targetType(), c.targetType);
    TearDown();
  }
}

TEST_F(NfcReaderSim, StorageTagIsProbedAndItsRemovalSeen) {
  start("field=mifare1k");
  EXPECT_EQ(status(), SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | (1u << 16));
  clearRecords();
  advanceTickForTesting(1000);
  // Present: the probe's "not active" is a selected storage tag; no poll,
  // which would drop the tag's authentication.
  EXPECT_TRUE(reader->verifyTagPresent());
  EXPECT_TRUE(reader->nfcCard()->m_bPowered);
  EXPECT_EQ(commandCodes(), std::vector<int>{0x00});
  ASSERT_EQ(sim->ctl("remove", "nfc", "mifare1k"), "ok");
  advanceTickForTesting(1000);
  EXPECT_EQ(status(), SCARD_STATE_CHANGED | SCARD_STATE_EMPTY | (2u << 16));
}

TEST_F(NfcReaderSim, ApduTravelsInTheExchangeFrame) {
  start();
  status();
  clearRecords();
  Bytes answer;
  ASSERT_EQ(transmit(hex("00 A4 04 00 00"), answer), SCARD_S_SUCCESS);
  ASSERT_GE(answer.size(), 2u);
  const Bytes frame = hex("01 01 00 1F 6F 15 00 00 00 01 01 00 00 00 FF FF A0 00 00 FF FF FF 00 08 F8 D4 40 01 "
                          "00 A4 04 00 00 43 00");
  EXPECT_EQ(outputReports(), std::vector<Bytes>{report(frame)});
  ASSERT_EQ(transmit(kSelectTestApp, answer), SCARD_S_SUCCESS);
  EXPECT_EQ(answer, hex("90 00"));
}

TEST_F(NfcReaderSim, LongCommandSpansSeveralReports) {
  start();
  status();
  // UPDATE BINARY of 100 bytes on E101: the frame is 3 + 105 + 27 bytes.
  Bytes a;
  ASSERT_EQ(transmit(hex("00 A4 00 00 02 E1 01"), a), SCARD_S_SUCCESS);
  ASSERT_EQ(a, hex("90 00"));
  Bytes update = hex("00 D6 00 00 64");
  for (int i = 0; i < 100; ++i) update.push_back(static_cast<std::uint8_t>(i));
  clearRecords();
  ASSERT_EQ(transmit(update, a), SCARD_S_SUCCESS);
  EXPECT_EQ(a, hex("90 00"));
  EXPECT_EQ(outputReports().size(), 3u);  // 135 bytes
  ASSERT_EQ(transmit(hex("00 B0 00 00 64"), a), SCARD_S_SUCCESS);
  Bytes expected(update.begin() + 5, update.end());
  expected.push_back(0x90);
  expected.push_back(0x00);
  EXPECT_EQ(a, expected);
}

TEST_F(NfcReaderSim, RawCommandPassesThroughAndAnswersFromD5) {
  start();
  status();
  clearRecords();
  Bytes answer;
  // GetFirmwareVersion; the Lc byte is not what counts.
  ASSERT_EQ(transmit(hex("FF FF 00 00 00 D4 02"), answer), SCARD_S_SUCCESS);
  EXPECT_EQ(answer, hex("D5 03 33 02 08 07"));
  const Bytes frame = hex("01 01 00 19 6F 0F 00 00 00 01 01 00 00 00 FF FF A0 00 00 FF FF FF 00 02 FE D4 02 2A 00");
  EXPECT_EQ(outputReports(), std::vector<Bytes>{report(frame)});
  // An error status comes back unexamined.
  ASSERT_EQ(transmit(hex("FF FF 00 00 03 D4 54 07"), answer), SCARD_S_SUCCESS);
  EXPECT_EQ(answer, hex("D5 55 27"));
  EXPECT_TRUE(reader->nfcCard()->m_bPresent);

  // Not a PN53x command, or none at all: refused, nothing sent.
  clearRecords();
  EXPECT_EQ(transmit(hex("FF FF 00 00 02 D5 02"), answer), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(transmit(hex("FF FF 00 00 01 D4"), answer), SCARD_E_INVALID_PARAMETER);
  EXPECT_TRUE(outputReports().empty());
  // A command the controller does not know: its syntax-error frame.
  EXPECT_EQ(transmit(hex("FF FF 00 00 02 D4 7E"), answer), SCARD_E_UNEXPECTED);
}

TEST_F(NfcReaderSim, ExtendedAndChainedAnswers) {
  struct Case {
    const char* options;
    std::size_t n;  // GENERATE count
  };
  const Case cases[] = {
      {"force-extended=exchange", 16},  // a short answer in the extended form
      {"", 300},                        // longer than a normal frame holds
      {"", 700},                        // longer than the controller's buffer: MI parts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    start(c.options);
    status();
    Bytes answer;
    ASSERT_EQ(transmit(generate(c.n), answer, 1024), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, generated(c.n));
    TearDown();
  }
}

TEST_F(NfcReaderSim, AnswerLargerThanTheBufferGivesTheNeededLength) {
  start();
  status();
  Bytes answer;
  EXPECT_EQ(transmit(generate(18), answer, 10), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(lastLength, 20u);
  EXPECT_EQ(transmit(generate(18), answer, 20), SCARD_S_SUCCESS);
  EXPECT_EQ(answer, generated(18));
}

TEST_F(NfcReaderSim, PresenceCacheSparesTheProbeAfterAnExchange) {
  start();
  status();
  Bytes answer;
  ASSERT_EQ(transmit(kSelectTestApp, answer), SCARD_S_SUCCESS);
  clearRecords();
  EXPECT_EQ(status(), SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | (1u << 16));
  EXPECT_EQ(status(), SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | (1u << 16));
  EXPECT_TRUE(outputReports().empty()) << "no probe within 500 ms of the exchange";

  advanceTickForTesting(600);
  EXPECT_EQ(status(), SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | (1u << 16));
  EXPECT_EQ(outputReports(), std::vector<Bytes>{report(kProbeFrame)});
  // The probe renewed the proof.
  clearRecords();
  status();
  EXPECT_TRUE(outputReports().empty());
}

TEST_F(NfcReaderSim, ProbeAnsweringNotActiveMakesTheNextQueryPoll) {
  start();
  status();
  Bytes answer;
  // InDeselect through the raw path: the card is present but not active.
  ASSERT_EQ(transmit(hex("FF FF 00 00 03 D4 44 01"), answer), SCARD_S_SUCCESS);
  ASSERT_EQ(answer, hex("D5 45 00"));
  advanceTickForTesting(600);
  clearRecords();
  EXPECT_EQ(status(), SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | (1u << 16));
  EXPECT_EQ(commandCodes(), std::vector<int>{0x00});
  EXPECT_TRUE(reader->nfcCard()->m_bPresent);
  EXPECT_FALSE(reader->nfcCard()->m_bPowered);
  // Not active: the next query polls, and the poll activates the card again.
  clearRecords();
  EXPECT_EQ(status(), SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | (1u << 16));
  EXPECT_EQ(commandCodes(), (std::vector<int>{0x14, 0x12, 0x60}));
  EXPECT_TRUE(reader->nfcCard()->m_bPowered);
}

TEST_F(NfcReaderSim, TagRemovedBetweenApdusIsReportedGone) {
  start("field=typeA");
  status();
  Bytes answer;
  ASSERT_EQ(transmit(kSelectTestApp, answer), SCARD_S_SUCCESS);
  ASSERT_EQ(sim->ctl("remove", "nfc", "typeA"), "ok");
  EXPECT_EQ(transmit(kSelectTestApp, answer), SCARD_W_REMOVED_CARD);
  EXPECT_FALSE(reader->nfcCard()->m_bPresent);
  // The next status query polls, finds nothing and counts the removal.
  EXPECT_EQ(status(), SCARD_STATE_CHANGED | SCARD_STATE_EMPTY | (2u << 16));
  EXPECT_FALSE(reader->verifyTagPresent());
  EXPECT_FALSE(reader->forceVerifyTagPresent());
  // Back in the field: a new insertion on the same card object.
  ASSERT_EQ(sim->ctl("insert", "nfc", "typeA").rfind("ok", 0), 0u);
  EXPECT_EQ(status(), SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | (2u << 16));
  EXPECT_TRUE(reader->forceVerifyTagPresent());
}

TEST_F(NfcReaderSim, RemovalSeenByTheProbeCountsOneEvent) {
  start("field=typeA");
  status();
  ASSERT_EQ(sim->ctl("remove", "nfc", "typeA"), "ok");
  advanceTickForTesting(600);
  clearRecords();
  // The probe finds the tag gone; the query reports the slot empty with the
  // removal counted, the next one polls.
  EXPECT_EQ(status(), SCARD_STATE_CHANGED | SCARD_STATE_EMPTY | (2u << 16));
  EXPECT_EQ(commandCodes(), std::vector<int>{0x00});
  clearRecords();
  EXPECT_EQ(status(), SCARD_STATE_CHANGED | SCARD_STATE_EMPTY | (2u << 16));
  EXPECT_EQ(commandCodes(), (std::vector<int>{0x14, 0x12, 0x60}));
}

TEST_F(NfcReaderSim, ApduToAnInactiveTagPollsFirst) {
  start();
  status();
  ASSERT_TRUE(reader->unpowerCard());
  EXPECT_FALSE(reader->nfcCard()->m_bPowered);
  clearRecords();
  Bytes answer;
  ASSERT_EQ(transmit(kSelectTestApp, answer), SCARD_S_SUCCESS);
  EXPECT_EQ(answer, hex("90 00"));
  EXPECT_EQ(commandCodes(), (std::vector<int>{0x14, 0x12, 0x60, 0x40}));
  EXPECT_TRUE(reader->powerCard());
  EXPECT_TRUE(reader->selectProtocol());
}

TEST_F(NfcReaderSim, FailedDeviceExchangesAreReportedAsSuch) {
  start();
  // A garbled answer to the SAM configuration: the poll fails and the
  // caller's record is left as it was.
  ASSERT_EQ(sim->ctl("fault", "nfc", "garble"), "ok");
  SCARD_READERSTATE rs{};
  rs.dwCurrentState = 0x12345;
  rs.dwEventState = 0xDEADBEEF;
  rs.cbAtr = 7;
  EXPECT_FALSE(reader->getStatus(&rs));
  EXPECT_EQ(rs.dwCurrentState, 0x12345u);
  EXPECT_EQ(rs.dwEventState, 0xDEADBEEFu);
  EXPECT_EQ(rs.cbAtr, 7u);
  ASSERT_EQ(status(), SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | (1u << 16));

  // A garbled APDU answer: SCARD_E_UNEXPECTED, the tag still counted present.
  ASSERT_EQ(sim->ctl("fault", "nfc", "garble"), "ok");
  Bytes answer;
  EXPECT_EQ(transmit(kSelectTestApp, answer), SCARD_E_UNEXPECTED);
  EXPECT_TRUE(reader->nfcCard()->m_bPresent);

  // A probe whose answer comes broken is asked once more, in a look too:
  // the tag stays present and no poll (which would activate the card anew
  // under its session) goes out.
  // (Over the guest's hidraw only garbled: the HID core drops an input
  // report shorter than the descriptor's, tests/kernel/tests.list.)
  const bool guest = std::getenv("MVX_KERNEL_GUEST") != nullptr;
  for (const char* fault : {"garble", "short"}) {
    if (guest && std::string(fault) == "short") continue;
    SCOPED_TRACE(fault);
    advanceTickForTesting(600);
    clearRecords();
    ASSERT_EQ(sim->ctl("fault", "nfc", fault), "ok");
    EXPECT_EQ(status() & (SCARD_STATE_PRESENT | SCARD_STATE_EMPTY), static_cast<DWORD>(SCARD_STATE_PRESENT));
    EXPECT_TRUE(reader->nfcCard()->m_bPresent);
    EXPECT_TRUE(reader->nfcCard()->m_bPowered);
    for (const int code : commandCodes()) EXPECT_NE(code, 0x60) << "a poll";
  }

  // No usable answer at all: the look fails with the caller's record as it
  // was and the tag is not taken for gone; the next look finds it with the
  // probe alone.
  setFirstReportTimeoutForTesting(300);
  advanceTickForTesting(600);
  clearRecords();
  ASSERT_EQ(sim->ctl("fault", "nfc", "stall"), "ok");
  rs.dwCurrentState = 0x12345;
  rs.dwEventState = 0xDEADBEEF;
  EXPECT_FALSE(reader->getStatus(&rs));
  EXPECT_EQ(rs.dwEventState, 0xDEADBEEFu);
  EXPECT_TRUE(reader->nfcCard()->m_bPresent);
  EXPECT_TRUE(reader->nfcCard()->m_bPowered);
  ASSERT_EQ(sim->ctl("fault", "nfc", "clear"), "ok");
  advanceTickForTesting(2600);
  EXPECT_EQ(status() & (SCARD_STATE_PRESENT | SCARD_STATE_EMPTY), static_cast<DWORD>(SCARD_STATE_PRESENT));
  for (const int code : commandCodes()) EXPECT_NE(code, 0x60) << "a poll";
  setFirstReportTimeoutForTesting(0);
}

// Where the device has no record the reader settles it before each
// exchange with an echo probe. When the probe's answer comes broken (a report
// cut short), a fresh probe goes out and the exchange goes on, instead of a
// wait for an answer that never comes and a failed call.
TEST_F(NfcReaderSim, ASettleWhoseProbeAnswerComesBrokenSendsAFreshProbe) {
  start("", true);
  status();
  for (const char* cut : {"2", "10"}) {
    SCOPED_TRACE(std::string("probe's answer cut to ") + cut + " bytes");
    clearRecords();
    ASSERT_EQ(sim->ctl("fault", "nfc", "short", cut), "ok");
    Bytes answer;
    ASSERT_EQ(transmit(kSelectTestApp, answer), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, hex("90 00"));
    const std::vector<Bytes> commands = pn53xCommands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0][1], 0x00);  // Diagnose: the echo probe
    EXPECT_EQ(commands[1][1], 0x00);  // again, with a nonce of its own
    EXPECT_NE(commands[0], commands[1]);
    EXPECT_EQ(commands[2][1], 0x40);  // the APDU
  }
}

TEST_F(NfcReaderSim, ControlRefusesEveryCode) {
  start();
  std::uint8_t out[8];
  std::uint16_t outLen = sizeof out;
  for (std::uint32_t code : {0u, 0x00312000u, 0x42000C00u, 0xFFFFFFFFu})
    EXPECT_EQ(reader->control(code, nullptr, 0, out, &outLen), SCARD_E_INVALID_PARAMETER) << code;
  EXPECT_TRUE(outputReports().empty());
}

}  // namespace
}  // namespace nfctest
}  // namespace morvex
