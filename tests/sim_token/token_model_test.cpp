#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cards/native_card.h"
#include "token_wire.h"

using namespace mvxsim;
using tokentest::hex;
using tokentest::Response;
using tokentest::TokenWire;
using Opts = std::map<std::string, std::string>;

namespace {

const Bytes kDefaultAtr = NativeTestCard::buildAtr("t1", true, 0x96);

// 80 D0 P1P2: a response of n data bytes plus 90 00.
std::string generate(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "80D0%04zX", n);
  return buf;
}

void expectGenerated(const Bytes& data, std::size_t n) {
  ASSERT_EQ(data.size(), n + 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i] != static_cast<std::uint8_t>(i + (i >> 8))) {
      ADD_FAILURE() << "byte " << i << " is " << int(data[i]);
      return;
    }
  }
  EXPECT_EQ(data[n], 0x90);
  EXPECT_EQ(data[n + 1], 0x00);
}

}  // namespace

TEST(TokenModel, StartupPowersTheCardAndReturnsTheAtr) {
  TokenWire t;
  EXPECT_EQ(t.statusByte15(), 0x01);  // present, not powered
  Bytes atr = t.powerUp();
  EXPECT_EQ(atr, kDefaultAtr);
  EXPECT_EQ(t.statusByte15(), 0x03);
  EXPECT_EQ(t.send(kTokenPowerOff).status, 0);
  EXPECT_EQ(t.statusByte15(), 0x01);
}

TEST(TokenModel, ResponseFrameSpansReportsAsItsLengthNeeds) {
  TokenWire t;
  t.powerUp();
  struct Case {
    std::size_t dataBytes;  // of the response APDU, before SW1 SW2
    std::size_t reports;
  } cases[] = {
      {0, 1}, {58, 1},   // 60-byte response: header and data fill one report
      {59, 2},           // 61 bytes need a second report
      {122, 2}, {123, 3},
      {65533, 1025},     // the longest frame: M = 65535
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataBytes);
    Response r = t.apdu(generate(c.dataBytes));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.code, kTokenApduT1);
    EXPECT_EQ(r.reports, c.reports);
    EXPECT_EQ(r.length, c.dataBytes + 2);
    expectGenerated(r.data, c.dataBytes);
  }
}

TEST(TokenModel, ResponseBeyondTheLengthFieldIsRefused) {
  TokenWire t;
  t.powerUp();
  // 65534 data bytes + SW would need M = 65536; extended Le 0000 asks 65536.
  for (const char* apdu : {"80D0FFFE", "80D00000000000"}) {
    Response r = t.apdu(apdu);
    EXPECT_EQ(r.reports, 1u) << apdu;
    EXPECT_EQ(r.status, kTokenResponseTooLong) << apdu;
    EXPECT_EQ(r.length, 0u);
  }
  // The token still works afterwards.
  EXPECT_EQ(t.apdu("00A4040000").data, hex("9000"));
}

TEST(TokenModel, CommandFrameIsReassembledAcrossReports) {
  TokenWire t;
  t.powerUp();
  ASSERT_EQ(t.apdu("00A4000C02E101").data, hex("9000"));
  // A 200-byte UPDATE BINARY: the frame takes four output reports and the
  // model answers only after the last one.
  Bytes apdu = hex("00D60000C8");
  for (int i = 0; i < 200; ++i) apdu.push_back(static_cast<std::uint8_t>(0xA0 ^ i));
  auto reps = TokenWire::outputReports(kTokenApduT1, apdu);
  ASSERT_EQ(reps.size(), 4u);
  for (std::size_t i = 0; i + 1 < reps.size(); ++i) {
    t.writeReport(reps[i]);
    EXPECT_TRUE(t.takeReports().empty()) << "answered after report " << i;
  }
  t.writeReport(reps.back());
  EXPECT_EQ(TokenWire::decode(t.takeReports()).data, hex("9000"));

  Response r = t.apdu("00B00000C8");
  ASSERT_EQ(r.data.size(), 202u);
  EXPECT_TRUE(std::equal(apdu.begin() + 5, apdu.end(), r.data.begin()));

  // 60 APDU bytes make a 64-byte frame (one report); 61 make two.
  EXPECT_EQ(TokenWire::outputReports(kTokenApduT1, Bytes(60)).size(), 1u);
  EXPECT_EQ(TokenWire::outputReports(kTokenApduT1, Bytes(61)).size(), 2u);
  Bytes update60 = hex("00D6000037");
  update60.resize(60, 0x5A);
  EXPECT_EQ(t.send(kTokenApduT1, update60).data, hex("9000"));
  Bytes update61 = hex("00D6000038");
  update61.resize(61, 0x5B);
  EXPECT_EQ(t.send(kTokenApduT1, update61).data, hex("9000"));
  r = t.apdu("00B0000038");
  ASSERT_EQ(r.data.size(), 58u);
  EXPECT_EQ(r.data[0], 0x5B);
}

TEST(TokenModel, ShortOutputReportCountsAsZeroPadded) {
  TokenWire t;
  // 01 01 00 00 written as a 5-byte report, as a careless host might.
  t.writeReport(hex("0001010000"));
  Response r = TokenWire::decode(t.takeReports());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.length, 16u);
}

TEST(TokenModel, CommandsAndTheirAnswers) {
  TokenWire t;
  t.powerUp();
  struct Case {
    std::uint8_t code;
    const char* data;
    std::uint8_t status;
    std::size_t reports;
  } cases[] = {
      {kTokenSetup2, "00", 0, 1},
      {kTokenSetup7, "00", 0, 1},
      {kTokenAuxFE, "", 0, 1},
      {kTokenAuxFF, "", 0, 1},
      {kTokenSignal, "", 0, 0},  // no response at all
      {0x55, "", kTokenUnknownCommand, 1},
      {0x00, "", kTokenUnknownCommand, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.code));
    Response r = t.send(c.code, hex(c.data));
    EXPECT_EQ(r.reports, c.reports);
    if (c.reports) {
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.length, 0u);
    }
  }
}

TEST(TokenModel, ProtocolSelection) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> card;
    const char* pps;
    std::uint8_t status;        // of 0A and 0B
    std::uint8_t t0Status;      // APDU with 0xA0 afterwards
    std::uint8_t t1Status;      // APDU with 0xA1 afterwards
  } cases[] = {
      {"T=1 with TA1", {}, "FF119678", 0, kTokenWrongProtocol, 0},
      {"T=0 without TA1", {{"protocols", "t0"}, {"ta1", "none"}}, "FF1000EF", 0, 0, kTokenWrongProtocol},
      {"T=0 on a T=1 card", {}, "FF109679", kTokenPpsRejected, kTokenWrongProtocol, 0},
      {"bad check byte", {}, "FF119600", kTokenPpsRejected, kTokenWrongProtocol, 0},
      {"other speed than TA1", {}, "FF1111FF", kTokenPpsRejected, kTokenWrongProtocol, 0},
      {"T=1 on a dual card", {{"protocols", "t0t1"}}, "FF119678", 0, kTokenWrongProtocol, 0},
      {"T=0 on a dual card", {{"protocols", "t0t1"}}, "FF109679", 0, 0, kTokenWrongProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenWire t(c.card);
    t.powerUp();
    const Bytes pps = hex(c.pps);
    EXPECT_EQ(t.send(kTokenPpsRequest, pps).status, c.status);
    EXPECT_EQ(t.send(kTokenPpsConfirm, pps).status, c.status);
    EXPECT_EQ(t.apdu("00A4040000", kTokenApduT0).status, c.t0Status);
    EXPECT_EQ(t.apdu("00A4040000", kTokenApduT1).status, c.t1Status);
  }
}

TEST(TokenModel, PpsConfirmationMustMatchTheRequest) {
  TokenWire t(Opts{{"protocols", "t0t1"}});
  t.powerUp();
  EXPECT_EQ(t.send(kTokenPpsConfirm, hex("FF119678")).status, kTokenPpsRejected);  // no request
  EXPECT_EQ(t.send(kTokenPpsRequest, hex("FF119678")).status, 0);
  EXPECT_EQ(t.send(kTokenPpsConfirm, hex("FF109679")).status, kTokenPpsRejected);
  // A power cycle forgets the chosen protocol.
  EXPECT_EQ(t.send(kTokenPpsRequest, hex("FF109679")).status, 0);
  EXPECT_EQ(t.send(kTokenPpsConfirm, hex("FF109679")).status, 0);
  EXPECT_EQ(t.apdu("00A4040000", kTokenApduT1).status, kTokenWrongProtocol);
  t.powerUp();
  EXPECT_EQ(t.apdu("00A4040000", kTokenApduT1).status, 0);
}

TEST(TokenModel, RefusesWhatTheSlotCannotDo) {
  TokenWire t(Opts{{"inserted", "0"}});
  EXPECT_EQ(t.statusByte15(), 0x00);
  EXPECT_EQ(t.send(kTokenPowerOff).status, 0);  // harmless on an empty slot
  EXPECT_EQ(t.send(kTokenPowerOn, {0}).status, kTokenNoCard);
  EXPECT_EQ(t.apdu("00A4040000").status, kTokenNoCard);
  EXPECT_EQ(t.send(kTokenPpsRequest, hex("FF119678")).status, kTokenNoCard);

  ASSERT_EQ(t.model->control({"insert"}), "ok");
  EXPECT_EQ(t.statusByte15(), 0x01);
  EXPECT_EQ(t.apdu("00A4040000").status, kTokenNotPowered);
  EXPECT_EQ(t.send(kTokenPpsRequest, hex("FF119678")).status, kTokenNotPowered);
  t.powerUp();
  EXPECT_EQ(t.send(kTokenApduT1, {}).status, kTokenBadLength);

  // A report that does not start a frame is refused, not left unanswered.
  t.writeReport(hex("00020100"));
  Response r = TokenWire::decode(t.takeReports());
  EXPECT_EQ(r.reports, 1u);
  EXPECT_EQ(r.status, kTokenBadFrame);
  EXPECT_EQ(t.apdu("00A4040000").data, hex("9000"));
}

TEST(TokenModel, AbandonedCommandFrameIsDropped) {
  TokenWire t;
  t.powerUp();
  // The first report of a 200-byte APDU, then nothing for over a second.
  Bytes apdu = hex("00D60000C8");
  apdu.resize(205, 0x11);
  t.writeReport(TokenWire::outputReports(kTokenApduT1, apdu)[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Response r = t.send(kTokenStatus);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.length, 16u);
  // A report that starts no frame is refused and recorded as such.
  t.writeReport(hex("00AA01"));
  EXPECT_EQ(TokenWire::decode(t.takeReports()).status, kTokenBadFrame);
  EXPECT_EQ(t.commands().back(), "bad frame AA010000");
}

TEST(TokenModel, CardInsertAndRemove) {
  TokenWire t;
  t.powerUp();
  ASSERT_EQ(t.apdu("00A4000C02E101").data, hex("9000"));
  ASSERT_EQ(t.apdu("00D6000003414243").data, hex("9000"));

  EXPECT_EQ(t.model->control({"insert"}), "error: a card is already in the slot");
  EXPECT_EQ(t.model->control({"remove"}), "ok");
  EXPECT_EQ(t.model->control({"remove"}), "error: the slot is empty");
  EXPECT_EQ(t.statusByte15(), 0x00);
  EXPECT_EQ(t.apdu("00A4040000").status, kTokenNoCard);

  // The same card goes back in: its file kept what was written.
  EXPECT_EQ(t.model->control({"insert"}), "ok");
  EXPECT_EQ(t.statusByte15(), 0x01);
  t.powerUp();
  ASSERT_EQ(t.apdu("00A4000C02E101").data, hex("9000"));
  EXPECT_EQ(t.apdu("00B0000003").data, hex("4142439000"));

  // Another card, with options of its own.
  EXPECT_EQ(t.model->control({"remove"}), "ok");
  EXPECT_EQ(t.model->control({"insert", "protocols=t0", "ta1=none"}), "ok");
  EXPECT_EQ(t.powerUp(), NativeTestCard::buildAtr("t0", false, 0));
  EXPECT_EQ(t.model->control({"remove"}), "ok");
  EXPECT_EQ(t.model->control({"insert", "protocols=t2"}).rfind("error:", 0), 0u);
  EXPECT_EQ(t.model->control({"insert", "nonsense"}).rfind("error:", 0), 0u);
  EXPECT_EQ(t.statusByte15(), 0x00);
}

TEST(TokenModel, CardPulledDuringACommand) {
  TokenWire t;
  t.powerUp();
  Response r;
  std::thread host([&] { r = t.apdu("80E001F4"); });  // 500 ms of on-card work
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(t.model->control({"remove"}), "ok");
  host.join();
  EXPECT_EQ(r.status, kTokenCardRemoved);
  EXPECT_EQ(t.statusByte15(), 0x00);
}

TEST(TokenModel, Faults) {
  TokenWire t;
  t.powerUp();

  // status: one answer carries the byte, the command is not carried out. The
  // signal command has no answer, so it leaves the fault for the next one.
  ASSERT_EQ(t.model->control({"fault", "status", "6A"}), "ok");
  EXPECT_EQ(t.send(kTokenSignal).reports, 0u);
  Response r = t.apdu("00A4040000");
  EXPECT_EQ(r.status, 0x6A);
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(t.apdu("00A4040000").status, 0);

  // delay: the next APDU answer comes late, later ones at once.
  ASSERT_EQ(t.model->control({"fault", "delay", "300"}), "ok");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(t.apdu("00A4040000").data, hex("9000"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  // stall: no answer to the next command, the one after is answered.
  ASSERT_EQ(t.model->control({"fault", "stall"}), "ok");
  EXPECT_EQ(t.send(kTokenStatus).reports, 0u);
  EXPECT_EQ(t.send(kTokenStatus).reports, 1u);

  // truncate: the first report of a three-report answer only.
  ASSERT_EQ(t.model->control({"fault", "truncate", "1"}), "ok");
  r = t.apdu(generate(120));
  EXPECT_EQ(r.reports, 1u);
  EXPECT_EQ(r.length, 122u);
  EXPECT_EQ(t.apdu(generate(120)).reports, 2u);

  // mute: power-on gives no ATR; the card stays unpowered.
  ASSERT_EQ(t.model->control({"fault", "mute"}), "ok");
  r = t.send(kTokenPowerOn, {0});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(t.statusByte15(), 0x01);
  EXPECT_EQ(t.apdu("00A4040000").status, kTokenNotPowered);
  ASSERT_EQ(t.model->control({"fault", "clear"}), "ok");
  EXPECT_EQ(t.send(kTokenPowerOn, {0}).data, kDefaultAtr);

  for (auto bad : std::vector<std::vector<std::string>>{
           {"fault"}, {"fault", "status", "6A6A"}, {"fault", "delay", "x"}, {"fault", "bogus"}}) {
    EXPECT_EQ(t.model->control(bad).rfind("error:", 0), 0u) << bad.back();
  }
}

TEST(TokenModel, RecordsTheCommandsItReceives) {
  TokenWire t(Opts{{"protocols", "t0t1"}});
  t.powerUp();
  t.send(kTokenPpsRequest, hex("FF119678"));
  t.send(kTokenPpsConfirm, hex("FF119678"));
  t.apdu("00A4040000");
  t.send(kTokenStatus);
  t.send(kTokenSignal);
  EXPECT_EQ(t.commands(), (std::vector<std::string>{"81", "02 00", "07 00", "80 00", "0A FF119678",
                                                    "0B FF119678", "A1 00A4040000", "01", "B0"}));
  EXPECT_EQ(t.model->control({"commands", "clear"}), "ok");
  EXPECT_TRUE(t.commands().empty());
  EXPECT_EQ(t.model->control({"state"}).rfind("ok present=1 powered=1 protocol=t1 atr=3B", 0), 0u);
}

TEST(TokenModel, PassesCardControlsThrough) {
  TokenWire t;
  t.powerUp();
  t.apdu("00A4040000");
  EXPECT_EQ(t.model->control({"card", "stats"}), "ok apdus=1 powerons=1");
  EXPECT_EQ(t.model->control({"bogus"}).rfind("error:", 0), 0u);
  EXPECT_EQ(t.model->control({}).rfind("error:", 0), 0u);
}
