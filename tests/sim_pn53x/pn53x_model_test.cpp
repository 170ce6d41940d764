// The simulated PN53x reader seen from the host: wrapper and PN53x framing,
// the commands the reader library sends, target records, presence probes,
// ISO-DEP exchanges, faults.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "pn53x_host.h"

namespace mvxsim {
namespace testing_pn53x {
namespace {

// The fixed 38-byte frames as the reader library sends them.
const char* kSamFrame =
    "01 01 00 1B 6F 04 00 00 00 01 01 00 00 00 FF FF A0 00 00 FF FF FF 00 04 FC D4 14 01 FF 18 00"
    " 00 00 00 00 00 00 00";
// Byte 3 counts what follows it: 0x1C = 28, so the message is 32 bytes long and the rest is
// padding. Both checksums bring their sums to zero modulo 256: 05 + FB = 100, and D4 + 60 + 0E +
// 01 + 20 = 163, which 9D completes to 200.
const char* kAutoPollFrame =
    "01 01 00 1C 6F 04 00 00 00 01 01 00 00 00 FF FF A0 00 00 FF FF FF 00 05 FB D4 60 0E 01 20 9D 00"
    " 00 00 00 00 00 00";
const char* kSelectApduFrame =
    "01 01 00 1F 6F 15 00 00 00 01 01 00 00 00 FF FF A0 00 00 FF FF FF 00 08 F8 D4 40 01 00 A4 04 00 00 43 00";

// Type 20, then the length 0x13 = 19 of what follows: target number, two ATQA bytes, SAK, the UID
// behind its length, and the ATS, whose length byte 0A counts itself.
const char* kTypeARecord = "20 13 01 00 04 20 04 08 4D 56 58 0A 78 80 70 02 4D 56 58 2D 41";

TEST(Pn53xFraming, FixedSamFrameGetsTheExactAnswer) {
  Host h;
  const Reply r = h.sendRaw(hex(kSamFrame));
  ASSERT_EQ(r.reports, 1u);
  EXPECT_EQ(r.wrapper, 0x00);
  // The answer frame at offset 14, zeros after it through offset 51.
  Bytes expected = hex("00 00 FF 02 FE D5 15 16 00");
  // 14 header bytes plus 38 reach the offset 52 used below.
  expected.resize(38, 0x00);
  EXPECT_EQ(Bytes(r.wire.begin() + 14, r.wire.begin() + 52), expected);
  // Byte 1 is the wrapper status. The length 0x13 = 19 plus the first 4 bytes gives 23, the
  // 14-byte header and the 9-byte frame.
  EXPECT_EQ(hex("01 00 00 13 83 09 00 00 00 01 01 00 00 00"), Bytes(r.wire.begin(), r.wire.begin() + 14));
}

TEST(Pn53xFraming, ChecksumAndWrapperErrors) {
  struct Case {
    const char* name;
    std::size_t offset;  // byte of the SAM frame to change
    std::uint8_t value;
    std::uint8_t wrapper;
  };
  // Damage inside the PN53x frame gives "no answer", damage in the wrapper's header "bad request".
  // The first row writes back the value already there and serves as the control.
  const Case cases[] = {
      {"good", 0, 0x01, pn53x::kWrapperOk},
      {"bad LCS", 24, 0xFD, pn53x::kWrapperNoAnswer},
      {"bad DCS", 29, 0x19, pn53x::kWrapperNoAnswer},
      {"bad start code", 19, 0xFE, pn53x::kWrapperNoAnswer},
      {"not an escape message", 4, 0x6B, pn53x::kWrapperBadRequest},
      {"wrong wrapper command", 1, 0x02, pn53x::kWrapperBadRequest},
  };
  for (const auto& c : cases) {
    Host h;
    Bytes f = hex(kSamFrame);
    f[c.offset] = c.value;
    const Reply r = h.sendRaw(f);
    EXPECT_EQ(r.reports, 1u) << c.name;
    EXPECT_EQ(r.wrapper, c.wrapper) << c.name;
    if (c.wrapper == pn53x::kWrapperOk) {
      EXPECT_EQ(r.body, hex("D5 15")) << c.name;
    }
  }
}

TEST(Pn53xFraming, ChecksumErrorCanLeaveTheHostWithoutAnswer) {
  Host h(Opts{{"checksum-error", "silent"}});
  Bytes f = hex(kSamFrame);
  f[29] ^= 0x01;
  EXPECT_EQ(h.sendRaw(f).reports, 0u);
  // A good frame straight afterwards is answered, so nothing of the dropped one is left over.
  EXPECT_EQ(h.sendRaw(hex(kSamFrame)).body, hex("D5 15"));
}

TEST(Pn53xFraming, AckFrameAndSyntaxErrors) {
  Host h;
  Bytes ack = hex("01 01 00 13 6F 09 00 00 00 01 01 00 00 00 FF FF A0 00 00 FF 00 FF 00");
  // An ACK carries no command, so there is no PN53x answer to wrap.
  EXPECT_EQ(h.sendRaw(ack).wrapper, pn53x::kWrapperNoAnswer);
  EXPECT_TRUE(h.send(hex("D4 FE")).syntaxError) << "unknown command";
  EXPECT_TRUE(h.send(hex("D4 14 00")).syntaxError) << "SAM mode 0";
  EXPECT_TRUE(h.send(hex("D4 60 0E")).syntaxError) << "InAutoPoll without types";
  EXPECT_TRUE(h.send(hex("D4 4A 03 00")).syntaxError) << "three targets";
  EXPECT_TRUE(h.send(hex("D5 02")).syntaxError) << "controller frame identifier from the host";
}

TEST(Pn53xFraming, NormalHostFrameIsAcceptedToo) {
  Host h;
  Bytes f = hex("01 01 00 17 6F 0D 00 00 00 01 01 00 00 00 FF FF A0");
  const Bytes frame = pn53x::buildFrame(hex("D4 02"), false);
  f.insert(f.end(), frame.begin(), frame.end());
  // The length is set once the frame has been appended, replacing the value in the literal above.
  f[3] = static_cast<std::uint8_t>(f.size() - 4);
  EXPECT_EQ(h.sendRaw(f).body, hex("D5 03 33 02 08 07"));
}

TEST(Pn53xFraming, RequestSpanningSeveralReportsIsReassembled) {
  Host h;
  h.autoPoll();
  // Selects a file first; the write and read commands below work on the selected file.
  EXPECT_EQ(h.cmd("D4 40 01 00 A4 00 0C 02 E1 01"), hex("D5 41 00 90 00"));
  Bytes body = hex("D4 40 01 00 D6 00 00 64");
  Bytes data;
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<std::uint8_t>(0xA0 ^ i));
  body.insert(body.end(), data.begin(), data.end());
  const Bytes req = pn53x::buildRequest(body);
  // More than 128 bytes need at least three 64-byte reports.
  ASSERT_GT(req.size(), 128u);
  EXPECT_EQ(h.sendRaw(req).body, hex("D5 41 00 90 00"));
  Bytes expected = hex("D5 41 00");
  expected.insert(expected.end(), data.begin(), data.end());
  expected.insert(expected.end(), {0x90, 0x00});
  // Reading the file back shows that the pieces were joined in order, as no two data bytes are
  // equal.
  EXPECT_EQ(h.cmd("D4 40 01 00 B0 00 00 64"), expected);
}

TEST(Pn53xFraming, AbandonedRequestIsDropped) {
  Host h;
  const Bytes req = pn53x::buildRequest(Bytes(90, 0x00));
  std::uint8_t first[65] = {};
  std::copy(req.begin(), req.begin() + 64, first + 1);
  // Only the first 64 bytes go out, so the model is left waiting for the rest.
  h.model->onOutputReport(first, sizeof first);
  // Must outlast the time the model keeps a partial request; otherwise the next report would count
  // as its continuation.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(h.cmd("D4 02"), hex("D5 03 33 02 08 07"));
}

TEST(Pn53xFraming, LongAnswerGoesInAnExtendedFrame) {
  Host h;
  h.autoPoll();
  const Reply r = h.send(hex("D4 40 01 80 D0 01 00"));  // GENERATE 256 bytes
  EXPECT_TRUE(r.extended);
  ASSERT_EQ(r.body.size(), 3u + 256 + 2);
  EXPECT_EQ(Bytes(r.body.begin(), r.body.begin() + 3), hex("D5 41 00"));
  // The generated data counts up from 0, so byte 255 is 0xFF.
  EXPECT_EQ(r.body[3 + 255], 0xFF);
  EXPECT_EQ(Bytes(r.body.end() - 2, r.body.end()), hex("90 00"));
  // Extended frame marker where the library looks for it.
  EXPECT_EQ(r.wire[17], 0xFF);
  EXPECT_EQ(r.wire[22], 0xD5);
  // 14 header bytes, 8 of frame start and length, 261 of body and 2 of trailer make 285, which
  // takes five reports of 64.
  EXPECT_EQ(r.reports, 5u);

  const Reply shortOne = h.send(hex("D4 40 01 80 D0 00 FC"));  // 252 bytes: LEN 257
  EXPECT_TRUE(shortOne.extended);
  // LEN counts D5, 41 and the status, the data and the two status words: 3 + 250 + 2 = 255, the
  // most a one-byte length can hold.
  const Reply fits = h.send(hex("D4 40 01 80 D0 00 FA"));  // 250 bytes: LEN 255
  EXPECT_FALSE(fits.extended);
}

TEST(Pn53xFraming, ForcedExtendedFrames) {
  Host h(Opts{{"force-extended", "exchange"}});
  // "exchange" extends the answers to InDataExchange and leaves this one normal.
  EXPECT_FALSE(h.send(hex("D4 14 01")).extended);
  h.autoPoll();
  const Reply r = h.send(hex("D4 40 01 00 A4 04 00 00"));
  EXPECT_TRUE(r.extended);
  EXPECT_EQ(r.body, hex("D5 41 00 90 00"));
  EXPECT_EQ(h.ctl("force-extended on"), "ok");
  EXPECT_TRUE(h.send(hex("D4 14 01")).extended);
  EXPECT_EQ(h.ctl("force-extended off"), "ok");
  EXPECT_FALSE(h.send(hex("D4 40 01 00 A4 04 00 00")).extended);
}

TEST(Pn53xCommands, SimpleCommands) {
  Host h;
  EXPECT_EQ(h.cmd("D4 02"), hex("D5 03 33 02 08 07"));
  EXPECT_EQ(h.cmd("D4 12 34"), hex("D5 13"));
  EXPECT_EQ(h.cmd("D4 32 01 01"), hex("D5 33"));
  EXPECT_EQ(h.cmd("D4 00 00 AA BB"), hex("D5 01 00 AA BB")) << "line test echoes";
  EXPECT_EQ(h.cmd("D4 04"), hex("D5 05 00 00 00 00"));
  h.autoPoll();
  // The third data byte is now 01, and four bytes describing that target come before the last
  // byte.
  EXPECT_EQ(h.cmd("D4 04"), hex("D5 05 00 01 01 01 00 00 00 00"));
}

TEST(Pn53xCommands, AutoPollRecords) {
  struct Case {
    const char* field;
    const char* types;  // autopoll-types, or host
    const char* poll;   // InAutoPoll parameters
    std::string answer;
  };
  const std::string typeA = kTypeARecord;
  // With "host" the types in the request decide what is found; a list in autopoll-types replaces
  // them. Targets are numbered in the order of that list, so "10,20" makes the Mifare tag target 1
  // although the card stands first in the field. Without the ATTRIB answer a type B record is one
  // byte shorter: 0F becomes 0E.
  const Case cases[] = {
      {"typeA;mifare1k", "host", "0E 01 20", "01 " + typeA},
      {"mifare1k", "host", "0E 01 20", "00"},
      {"none", "host", "0E 01 20", "00"},
      {"mifare1k;typeA", "host", "0E 01 10", "01 10 09 01 00 04 08 04 4D 56 58 01"},
      {"typeB", "host", "0E 01 23", "01 23 0F 01 50 4D 56 58 42 11 22 33 44 00 81 71 01 00"},
      {"typeB attrib=none", "host", "0E 01 03", "01 03 0E 01 50 4D 56 58 42 11 22 33 44 00 81 71 00"},
      {"felica", "host", "0E 01 11",
       "01 11 13 01 12 01 01 2E 4D 56 58 46 45 4C 03 01 4B 02 4F 49 93 FF"},
      {"typeA;mifare1k", "10,20", "0E 01 20",
       "02 10 09 01 00 04 08 04 4D 56 58 01 20 13 02 00 04 20 04 08 4D 56 58 0A 78 80 70 02 4D 56 58 2D 41"},
      {"typeA;felica", "11,20", "0E 01 20",
       "02 11 13 01 12 01 01 2E 4D 56 58 46 45 4C 03 01 4B 02 4F 49 93 FF"
       " 20 13 02 00 04 20 04 08 4D 56 58 0A 78 80 70 02 4D 56 58 2D 41"},
      {"typeA;sak20;typeB", "host", "0E 01 20",
       "02 20 13 01 00 04 20 04 08 4D 56 58 0A 78 80 70 02 4D 56 58 2D 41 20 0E 02 00 04 20 04 08 53 41 4B 05 78 80 70 02"},
      {"typeA uid=04112233445566 ats=06771122334455", "host", "0E 01 20",
       "01 20 13 01 00 04 20 07 04 11 22 33 44 55 66 06 77 11 22 33 44 55"},
  };
  for (const auto& c : cases) {
    Host h(Opts{{"field", c.field}, {"autopoll-types", c.types}});
    ASSERT_TRUE(h.model) << c.field;
    EXPECT_EQ(h.cmd(std::string("D4 60 ") + c.poll), hex(std::string("D5 61 ") + c.answer)) << c.field << " / " << c.types;
  }
}

TEST(Pn53xCommands, ListPassiveTargetsWithRatsOff) {
  Host h(Opts{{"field", "typeA;mifare1k;mifare7b"}});
  // The request allows two targets, so the third tag in the field is left out, and the ISO-DEP
  // card's record ends after its UID.
  EXPECT_EQ(h.listTargets(), hex("D5 4B 02 01 00 04 20 04 08 4D 56 58 02 00 04 08 04 4D 56 58 01"));
  // With RATS on, the ISO-DEP card's ATS follows its record.
  h.cmd("D4 12 34");
  EXPECT_EQ(h.cmd("D4 4A 01 00"), hex("D5 4B 01 01 00 04 20 04 08 4D 56 58 0A 78 80 70 02 4D 56 58 2D 41"));
  // A UID picks one tag.
  EXPECT_EQ(h.cmd("D4 4A 01 00 04 4D 56 58 37 42 80"),
            hex("D5 4B 01 01 00 44 08 07 04 4D 56 58 37 42 80"));
  EXPECT_EQ(h.cmd("D4 4A 01 03 00"), hex("D5 4B 00")) << "no type B card";
}

TEST(Pn53xCommands, SelectDeselectRelease) {
  Host h(Opts{{"field", "typeA;sak20"}});
  h.autoPoll();
  EXPECT_EQ(h.cmd("D4 54 02"), hex("D5 55 00"));
  EXPECT_EQ(h.cmd("D4 54 03"), hex("D5 55 27")) << "unknown target";
  EXPECT_EQ(h.cmd("D4 44 02"), hex("D5 45 00"));
  // Deselecting keeps the target number valid: 0x13 here, against 0x27 for a target the reader
  // does not know.
  EXPECT_EQ(h.cmd("D4 00 06"), hex("D5 01 13")) << "deselected target is not active";
  EXPECT_EQ(h.cmd("D4 40 02 00 A4 04 00 00"), hex("D5 41 00 90 00")) << "exchange reselects";
  EXPECT_EQ(h.cmd("D4 52 01"), hex("D5 53 00"));
  EXPECT_EQ(h.cmd("D4 40 01 00 A4 04 00 00"), hex("D5 41 27")) << "released";
  // Target number 0 releases all targets, so target 2, which worked a moment ago, is unknown too.
  EXPECT_EQ(h.cmd("D4 52 00"), hex("D5 53 00"));
  EXPECT_EQ(h.cmd("D4 40 02 00 A4 04 00 00"), hex("D5 41 27"));
}

TEST(Pn53xCommands, IsoDepExchanges) {
  // autoPoll() asks for type 20; the autopoll-types option makes the reader look for type B
  // instead.
  Host h(Opts{{"field", "typeB"}, {"autopoll-types", "23"}});
  EXPECT_EQ(h.autoPoll()[2], 0x01);
  EXPECT_EQ(h.cmd("D4 40 01 00 A4 04 00 00"), hex("D5 41 00 90 00"));
  EXPECT_EQ(h.cmd("D4 40 01 80 F4 00 00 04"), hex("D5 41 00 00 00 00 02 90 00"));
  EXPECT_EQ(h.cmd("D4 40 01 00 FF 00 00"), hex("D5 41 00 6D 00"));
  // Host chaining: the MI bit holds the data back until the last part.
  EXPECT_EQ(h.cmd("D4 40 41 80 D0"), hex("D5 41 00"));
  // The two parts join into 80 D0 00 03, which generates the three bytes 00 01 02.
  EXPECT_EQ(h.cmd("D4 40 01 00 03"), hex("D5 41 00 00 01 02 90 00"));
  // An answer beyond the controller's buffer comes in parts with MI set.
  const Bytes first = h.cmd("D4 40 01 80 D0 01 2C");
  // 0x012C = 300 data bytes and 2 status bytes make 302: 262 come now and 40 with the next call.
  ASSERT_EQ(first.size(), 3u + 262);
  EXPECT_EQ(first[2], 0x40);
  // An exchange without data fetches the remaining part.
  const Bytes rest = h.cmd("D4 40 01");
  ASSERT_EQ(rest.size(), 3u + 40);
  EXPECT_EQ(rest[2], 0x00);
  EXPECT_EQ(Bytes(rest.end() - 2, rest.end()), hex("90 00"));
}

TEST(Pn53xCommands, ExchangeWithLibraryFrameAndCommandRecord) {
  Host h;
  h.ctl("commands clear");
  h.sendRaw(hex(kAutoPollFrame));
  EXPECT_EQ(h.sendRaw(hex(kSelectApduFrame)).body, hex("D5 41 00 90 00"));
  // The record ends where the wrapper's length says, so the zero padding of the first frame is not
  // in it.
  EXPECT_EQ(h.ctl("commands"),
            "ok 0101001C" "6F" "04000000" "0101000000" "FFFFA0" "0000FFFFFF" "0005FB" "D4600E0120" "9D" "00"
            " 0101001F" "6F" "15000000" "0101000000" "FFFFA0" "0000FFFFFF" "0008F8" "D4400100A4040000" "43" "00");
  EXPECT_EQ(h.ctl("commands pn53x"), "ok D4600E0120 D4400100A4040000");
  EXPECT_EQ(h.ctl("commands clear"), "ok");
  EXPECT_EQ(h.ctl("commands"), "ok");
}

TEST(Pn53xCommands, IsoDepCardWithoutRatsDoesNotAnswerApdus) {
  Host h;
  h.listTargets();  // RATS off: the type A card is only selected
  EXPECT_EQ(h.cmd("D4 40 01 00 A4 04 00 00"), hex("D5 41 01"));
}

TEST(Pn53xPresence, DiagnoseAnswers) {
  Host h;
  EXPECT_EQ(h.cmd("D4 00 06"), hex("D5 01 27")) << "no target yet";
  h.autoPoll();
  EXPECT_EQ(h.cmd("D4 00 06"), hex("D5 01 00")) << "ISO-DEP card active";
  h.listTargets();
  EXPECT_EQ(h.cmd("D4 00 06"), hex("D5 01 13")) << "card selected without RATS";
  // The exchange is sent for its side effect: it makes target 2 the one that Diagnose asks about.
  // Its answer does not matter.
  h.cmd("D4 40 02 30 04");
  EXPECT_EQ(h.cmd("D4 00 06"), hex("D5 01 13")) << "Mifare tag present, not ISO-DEP";
  EXPECT_EQ(h.ctl("remove mifare1k"), "ok");
  EXPECT_EQ(h.cmd("D4 00 06"), hex("D5 01 01")) << "tag gone";
  h.autoPoll();
  // Without a name, remove takes away the remaining card.
  EXPECT_EQ(h.ctl("remove"), "ok");
  EXPECT_EQ(h.cmd("D4 00 06"), hex("D5 01 01"));
  EXPECT_EQ(h.autoPoll(), hex("D5 61 00"));
}

TEST(Pn53xFaults, TagLeavesMidExchange) {
  Host h;
  h.autoPoll();
  EXPECT_EQ(h.ctl("fault leave-after 2"), "ok");
  EXPECT_EQ(h.cmd("D4 40 01 00 A4 04 00 00"), hex("D5 41 00 90 00"));
  EXPECT_EQ(h.cmd("D4 40 01 00 A4 04 00 00"), hex("D5 41 00 90 00"));
  // The fault lets two exchanges through; from the third on the card is silent, and it is no
  // longer in the field list either.
  EXPECT_EQ(h.cmd("D4 40 01 00 A4 04 00 00"), hex("D5 41 01"));
  EXPECT_EQ(h.cmd("D4 00 06"), hex("D5 01 01"));
  EXPECT_EQ(h.ctl("field"), "ok mifare1k:mifare1k");
  EXPECT_EQ(h.autoPoll(), hex("D5 61 00"));
  // The card is found again only after being inserted and polled.
  EXPECT_EQ(h.ctl("insert typeA"), "ok typeA");
  EXPECT_EQ(h.autoPoll()[2], 0x01);
}

TEST(Pn53xFaults, InjectedStatus) {
  Host h;
  h.autoPoll();
  EXPECT_EQ(h.ctl("fault status 2B 2"), "ok");
  EXPECT_EQ(h.cmd("D4 40 01 00 A4 04 00 00"), hex("D5 41 2B"));
  EXPECT_EQ(h.cmd("D4 40 01 00 A4 04 00 00"), hex("D5 41 2B"));
  // The count of 2 is used up, so the third exchange reaches the card.
  EXPECT_EQ(h.cmd("D4 40 01 00 A4 04 00 00"), hex("D5 41 00 90 00"));
  EXPECT_EQ(h.ctl("fault status 14"), "ok");
  EXPECT_EQ(h.ctl("fault clear"), "ok");
  EXPECT_EQ(h.cmd("D4 40 01 00 A4 04 00 00"), hex("D5 41 00 90 00"));
}

TEST(Pn53xFraming, GarbageReportsDoNotUpsetTheModel) {
  Host h;
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(99);
  std::size_t answers = 0;
  // Replaces the emitter that Host installed; until attach() is called below, Host captures no
  // reports and cmd() would return an empty body.
  h.model->setEmitter([&](const std::uint8_t*, std::size_t n) {
    EXPECT_EQ(n, 64u);
    ++answers;
  });
  for (int i = 0; i < 5000; ++i) {
    std::uint8_t report[65];
    for (auto& b : report) b = static_cast<std::uint8_t>(rng());
    report[0] = 0;
    // Random bytes would hardly ever form a valid header, so every third report gets one. A length
    // of at most 60 plus the 4 bytes before the count ends is 64, which fits one report.
    if (i % 3 == 0) {  // a plausible header with a short length
      report[1] = 0x01;
      report[2] = 0x01;
      report[3] = 0x00;
      report[4] = static_cast<std::uint8_t>(rng() % 61);
    }
    // Between 1 and 65 bytes are passed on, so reports cut short are covered too.
    h.model->onOutputReport(report, 1 + rng() % 65);
  }
  EXPECT_GT(answers, 0u);
  h.attach();
  EXPECT_EQ(h.ctl("reset"), "ok");  // drops a half-received request
  EXPECT_EQ(h.cmd("D4 02"), hex("D5 03 33 02 08 07"));
}

TEST(Pn53xFraming, EveryReadableCommandGetsOneWellFormedAnswer) {
  // Random parameters to the known commands (and a few unknown ones), with
  // tags in the field: each request gets one answer, D5 CMD+1 or the
  // syntax-error frame.
  Host h(Opts{{"field", "typeA;mifare1k;typeB;felica;mifare4k"}, {"autopoll-types", "00,10,20,23,11"}});
  std::mt19937 rng(1234);
  const std::uint8_t cmds[] = {0x00, 0x02, 0x04, 0x12, 0x14, 0x32, 0x40, 0x44, 0x4A, 0x52, 0x54, 0x60, 0x42, 0x8C};
  for (int i = 0; i < 3000; ++i) {
    Bytes body{0xD4, cmds[rng() % sizeof cmds]};
    const std::size_t n = rng() % 24;
    for (std::size_t k = 0; k < n; ++k) {
      const unsigned r = rng();
      // About half of the first parameters are reduced to 0 to 3, so that target numbers and
      // counts often name something real; the others take any byte value.
      body.push_back(static_cast<std::uint8_t>(k == 0 && (r & 0x100) ? (r % 4) : r));
    }
    // Random commands may release or deselect targets; polling again every 50 rounds brings them
    // back.
    if (i % 50 == 0) h.cmd("D4 60 02 01 20 10");
    const Reply r = h.send(body);
    // The wrapper reports success for a syntax error as well, because that too is a frame from the
    // controller.
    ASSERT_EQ(r.wrapper, 0x00) << i;
    if (!r.syntaxError) {
      ASSERT_GE(r.body.size(), 2u) << i;
      EXPECT_EQ(r.body[0], 0xD5);
      EXPECT_EQ(r.body[1], body[1] + 1);
    }
  }
}

TEST(Pn53xControl, CommandsAndOptions) {
  Host h(Opts{{"field", "none"}});
  EXPECT_EQ(h.ctl("field"), "ok");
  EXPECT_EQ(h.ctl("insert mifare1k A0A1A2A3A4A5 B0B1B2B3B4B5 name=wallet"), "ok wallet");
  EXPECT_EQ(h.ctl("insert mifare4k"), "ok mifare4k");
  // A name already taken gets a number added, so each tag can still be addressed on its own.
  EXPECT_EQ(h.ctl("insert mifare4k"), "ok mifare4k-3");
  EXPECT_EQ(h.ctl("field"), "ok wallet:mifare1k mifare4k:mifare4k mifare4k-3:mifare4k");
  EXPECT_EQ(h.ctl("remove mifare4k-3"), "ok");
  EXPECT_EQ(h.ctl("remove nothing"), "error: no such tag");
  EXPECT_EQ(h.ctl("block wallet 3"), "ok A0A1A2A3A4A5FF078069B0B1B2B3B4B5");
  EXPECT_EQ(h.ctl("block mifare4k 255"), "ok FFFFFFFFFFFFFF078069FFFFFFFFFFFF");
  // rfind with position 0 matches at the start only, so this checks for the "error:" prefix. Block
  // 64 is one past the end of a 1K tag.
  EXPECT_EQ(h.ctl("block wallet 64").rfind("error:", 0), 0u);
  EXPECT_EQ(h.ctl("block wallet 9 00112233445566778899AABBCCDDEEFF"), "ok");
  // Without a name the command reaches the block just written in wallet, the first tag in the
  // field.
  EXPECT_EQ(h.ctl("block 9"), "ok 00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(h.ctl("insert mifare1k keya=0011").rfind("error:", 0), 0u);
  EXPECT_EQ(h.ctl("insert typeB uid=01020304").rfind("error:", 0), 0u);
  EXPECT_EQ(h.ctl("insert unicorn").rfind("error:", 0), 0u);
  EXPECT_EQ(h.ctl("force-extended maybe").rfind("error:", 0), 0u);
  EXPECT_EQ(h.ctl("fault leave-after x").rfind("error:", 0), 0u);
  EXPECT_EQ(h.ctl("autopoll-types 10,zz").rfind("error:", 0), 0u);
  EXPECT_EQ(h.ctl("frobnicate").rfind("error:", 0), 0u);
}

TEST(Pn53xControl, ControlFromAnotherThreadDuringExchanges) {
  Host h;
  // ctl() uses local variables and the model but not Host's captured reports, so the model is the
  // one object both threads work on.
  std::thread ctl([&] {
    for (int i = 0; i < 300; ++i) {
      h.ctl(i % 2 ? "force-extended exchange" : "force-extended off");
      h.ctl(i % 3 ? "insert mifare1k" : "remove mifare1k");
      h.ctl("commands");
    }
  });
  for (int i = 0; i < 300; ++i) {
    h.autoPoll();
    const Bytes r = h.cmd("D4 40 01 00 A4 04 00 00");
    // The answer must not depend on the other thread: sendRaw() parses both frame formats, and
    // polling for type 20 passes over the Mifare tags coming and going. EXPECT rather than ASSERT,
    // since leaving the test before join() would end the process.
    EXPECT_EQ(r, hex("D5 41 00 90 00"));
  }
  ctl.join();
}

TEST(Pn53xControl, BadScenarioOptionsMakeNoModel) {
  // An unknown tag, a UID of two bytes, an unknown value and an unknown option: each must stop the
  // model from being made.
  const std::map<std::string, std::string> bad[] = {
      {{"field", "typeA;unicorn"}},
      {{"field", "mifare1k uid=0102"}},
      {{"force-extended", "sometimes"}},
      {{"colour", "blue"}},
  };
  for (const auto& o : bad) {
    ModelOptions m;
    m.opts = o;
    EXPECT_EQ(makePn53xModel(m), nullptr) << o.begin()->first << "=" << o.begin()->second;
  }
  ModelOptions good;
  good.opts = {{"card.atr", "3B00"}, {"field", "typeA"}};
  auto model = makePn53xModel(good);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->info().vendorId, 0x1209);
  EXPECT_EQ(model->info().productId, 0x4E01);
  EXPECT_EQ(model->info().product, "Sim NFC");
}

TEST(Pn53xControl, AutopollDelayModelsThePollingTime) {
  Host h(Opts{{"field", "none"}, {"autopoll-delay", "on"}});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(h.cmd("D4 60 02 01 20"), hex("D5 61 00"));
  // Two polls with a period of one unit of 150 ms make 300 ms. The steady clock does not jump when
  // the system time is set.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace testing_pn53x
}  // namespace mvxsim
