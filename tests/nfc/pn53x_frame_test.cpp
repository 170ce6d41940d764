// The PN53x request frames as they go to the device, and the checks on the
// answers that come back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "readers/pn53x.h"

namespace morvex {
namespace pn53x {
namespace {

// Zero-fills b up to n bytes. The expected frames below are 30 to 32 bytes long, so the resize
// cuts nothing off.
Bytes padded(Bytes b, std::size_t n) {
  b.resize(n, 0x00);
  return b;
}

struct FixedFrameCase {
  const char* name;
  Bytes command;  // D4, code, parameters
  Bytes expected;
};

// Byte 3 counts what follows the first four bytes, through the postamble: SAMConfiguration has 31
// bytes, so 31 - 4 = 0x1B. Byte 5 stays 04 in every row, whatever the command's size. A length and
// its checksum add up to 0x100 (04 + FC). So do the low byte of the command's sum and the data
// checksum: D4 + 14 + 01 + FF = 0x1E8, and E8 + 18 = 0x100.
const FixedFrameCase kFixedFrames[] = {
    {"SAMConfiguration", {0xD4, 0x14, 0x01, 0xFF},
     {0x01, 0x01, 0x00, 0x1B, 0x6F, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF,
      0xA0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x04, 0xFC, 0xD4, 0x14, 0x01, 0xFF, 0x18, 0x00}},
    {"EnableRats", {0xD4, 0x12, 0x34},
     {0x01, 0x01, 0x00, 0x1A, 0x6F, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF,
      0xA0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x03, 0xFD, 0xD4, 0x12, 0x34, 0xE6, 0x00}},
    {"AutoPoll", {0xD4, 0x60, 0x0E, 0x01, 0x20},
     {0x01, 0x01, 0x00, 0x1C, 0x6F, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF,
      0xA0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x05, 0xFB, 0xD4, 0x60, 0x0E, 0x01, 0x20, 0x9D, 0x00}},
    {"RatsOff", {0xD4, 0x12, 0x04},
     {0x01, 0x01, 0x00, 0x1A, 0x6F, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF,
      0xA0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x03, 0xFD, 0xD4, 0x12, 0x04, 0x16, 0x00}},
    {"ListTargets", {0xD4, 0x4A, 0x02, 0x00},
     {0x01, 0x01, 0x00, 0x1B, 0x6F, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF,
      0xA0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x04, 0xFC, 0xD4, 0x4A, 0x02, 0x00, 0xE0, 0x00}},
    {"PresenceProbe", {0xD4, 0x00, 0x06},
     {0x01, 0x01, 0x00, 0x1A, 0x6F, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF,
      0xA0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x03, 0xFD, 0xD4, 0x00, 0x06, 0x26, 0x00}},
};

class FixedFrame : public ::testing::TestWithParam<FixedFrameCase> {};

TEST_P(FixedFrame, IsThe38ByteBlockTheDeviceTakes) {
  const FixedFrameCase& c = GetParam();
  Bytes out;
  ASSERT_TRUE(buildRequest(c.command.data(), c.command.size(), HeaderStyle::kFixed, out));
  EXPECT_EQ(out, padded(c.expected, 38));
}

// gtest builds the test names from these strings, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Frames, FixedFrame, ::testing::ValuesIn(kFixedFrames),
                         [](const ::testing::TestParamInfo<FixedFrameCase>& i) { return std::string(i.param.name); });

// Here byte 5 follows the command too: 8 bytes give 8 + 23 = 0x1F in byte 3 and 8 + 13 = 0x15 in
// byte 5. The command sums to 0x1BD, hence the data checksum 0x43. No padding follows the
// postamble.
TEST(SizedFrame, CarriesItsOwnCountsAndChecksums) {
  const Bytes cmd = {0xD4, 0x40, 0x01, 0x00, 0xA4, 0x04, 0x00, 0x00};
  Bytes out;
  ASSERT_TRUE(buildRequest(cmd.data(), cmd.size(), HeaderStyle::kSized, out));
  const Bytes expected = {0x01, 0x01, 0x00, 0x1F, 0x6F, 0x15, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00,
                          0x00, 0x00, 0xFF, 0xFF, 0xA0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x08,
                          0xF8, 0xD4, 0x40, 0x01, 0x00, 0xA4, 0x04, 0x00, 0x00, 0x43, 0x00};
  EXPECT_EQ(out, expected);
}

// The counts differ in byte order: 323 = 0x0143 goes high byte first into bytes 2 and 3, 313 =
// 0x0139 low byte first into 5 and 6, and the frame's own length 0x012C high byte first into 22
// and 23.
TEST(SizedFrame, LongCommandUsesBothLengthBytes) {
  Bytes cmd(300, 0x11);
  cmd[0] = 0xD4;
  cmd[1] = 0x40;
  Bytes out;
  ASSERT_TRUE(buildRequest(cmd.data(), cmd.size(), HeaderStyle::kSized, out));
  ASSERT_EQ(out.size(), 327u);
  EXPECT_EQ(out[2], (300 + 23) >> 8);
  EXPECT_EQ(out[3], (300 + 23) & 0xFF);
  EXPECT_EQ(out[5], (300 + 13) & 0xFF);
  EXPECT_EQ(out[6], (300 + 13) >> 8);
  EXPECT_EQ(out[22], 0x01);
  EXPECT_EQ(out[23], 0x2C);
  EXPECT_EQ(static_cast<std::uint8_t>(out[22] + out[23] + out[24]), 0);
  unsigned sum = 0;
  // Runs from the first command byte at 25 through the data checksum at 325; the postamble at 326
  // stays out.
  for (std::size_t i = 25; i < 25 + 300 + 1; ++i) sum += out[i];
  EXPECT_EQ(sum & 0xFF, 0u);
  EXPECT_EQ(out.back(), 0x00);
}

TEST(SizedFrame, RefusesWhatDoesNotFitTheCounts) {
  Bytes out = {0xAA};
  // The outer count is the command size plus 23, so this size gives 0x10000, the first that no
  // longer fits 16 bits.
  Bytes huge(0xFFFF - 22, 0xD4);
  EXPECT_FALSE(buildRequest(huge.data(), huge.size(), HeaderStyle::kSized, out));
  EXPECT_FALSE(buildRequest(huge.data(), 0, HeaderStyle::kSized, out));
  // Neither refusal, too long or empty, may touch the caller's buffer.
  EXPECT_EQ(out, Bytes{0xAA});
}

// An answer as the HID transport hands it back: 14 bytes of device header,
// then the PN53x frame, padded to 64 bytes.
Bytes answerNormal(const Bytes& body) {
  Bytes a = {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  a.insert(a.end(), {0x00, 0x00, 0xFF, static_cast<std::uint8_t>(body.size()),
                     static_cast<std::uint8_t>(0x100 - body.size())});
  a.insert(a.end(), body.begin(), body.end());
  unsigned sum = 0;
  for (auto b : body) sum += b;
  // When the low byte of the sum is 0, the 0x100 wraps to 0 in the cast, which is the right
  // checksum.
  a.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
  a.push_back(0x00);
  // Taken before the padding, so it ends at the postamble: the body D5 15 makes 23 bytes and a
  // count of 19.
  const std::size_t m = a.size() - 4;
  a[2] = static_cast<std::uint8_t>(m >> 8);
  a[3] = static_cast<std::uint8_t>(m);
  a.resize((a.size() + 63) / 64 * 64, 0x00);
  return a;
}

// The same answer with a two-byte length: FF FF fills the place of the normal length and checksum,
// then come high byte, low byte and a checksum over both. The body therefore starts at offset 22
// instead of 19.
Bytes answerExtended(const Bytes& body) {
  Bytes a = {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::uint8_t hi = static_cast<std::uint8_t>(body.size() >> 8);
  const std::uint8_t lo = static_cast<std::uint8_t>(body.size());
  a.insert(a.end(), {0x00, 0x00, 0xFF, 0xFF, 0xFF, hi, lo, static_cast<std::uint8_t>(0x100 - ((hi + lo) & 0xFF))});
  a.insert(a.end(), body.begin(), body.end());
  unsigned sum = 0;
  for (auto b : body) sum += b;
  a.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
  a.push_back(0x00);
  const std::size_t m = a.size() - 4;
  a[2] = static_cast<std::uint8_t>(m >> 8);
  a[3] = static_cast<std::uint8_t>(m);
  a.resize((a.size() + 63) / 64 * 64, 0x00);
  return a;
}

// The answer is matched to command 0x40 by its code, 0x41. dataSize() leaves out only D5 and the
// code, so the status byte counts: 5 - 2 = 3.
TEST(ParseAnswer, AcceptsNormalAndExtendedForms) {
  const Bytes body = {0xD5, 0x41, 0x00, 0x90, 0x00};
  for (const Bytes& a : {answerNormal(body), answerExtended(body)}) {
    Reply r;
    ASSERT_EQ(parseAnswer(a.data(), a.size(), 0x40, r), Fault::kNone);
    EXPECT_EQ(r.frame, body);
    EXPECT_EQ(r.code(), 0x41);
    EXPECT_EQ(r.first(), 0x00);
    EXPECT_EQ(r.dataSize(), 3u);
  }
  Reply r;
  const Bytes ext = answerExtended(body);
  ASSERT_EQ(parseAnswer(ext.data(), ext.size(), 0x40, r), Fault::kNone);
  EXPECT_TRUE(r.extended);
}

TEST(ParseAnswer, ExtendedAnswerLongerThanOneReport) {
  Bytes body = {0xD5, 0x41, 0x00};
  for (int i = 0; i < 200; ++i) body.push_back(static_cast<std::uint8_t>(i));
  const Bytes a = answerExtended(body);
  // 22 bytes before the body, 203 of body and 2 after it make 227, rounded up to four reports of
  // 64.
  ASSERT_EQ(a.size(), 256u);
  Reply r;
  ASSERT_EQ(parseAnswer(a.data(), a.size(), 0x40, r), Fault::kNone);
  EXPECT_EQ(r.frame, body);
}

TEST(ParseAnswer, RejectsBrokenFrames) {
  const Bytes good = answerNormal({0xD5, 0x15});
  struct Broken {
    const char* what;
    Bytes answer;
    Fault fault;
  };
  std::vector<Broken> cases;
  // Changes one byte of a copy of good. There the start code's FF is at 16, the length 02 at 17,
  // its checksum FE at 18, the body at 19 and the data checksum 0x16 at 21; byte 3 declares 19.
  auto mutate = [&](const char* what, std::size_t at, std::uint8_t v, Fault f) {
    Bytes a = good;
    a[at] = v;
    cases.push_back({what, a, f});
  };
  mutate("bad start code", 16, 0xFE, Fault::kMalformed);
  mutate("bad length checksum", 18, 0x00, Fault::kMalformed);
  mutate("bad data checksum", 21, 0x17, Fault::kMalformed);
  mutate("device status set", 1, 0x6A, Fault::kMalformed);
  mutate("declared shorter than the frame", 3, 12, Fault::kMalformed);
  cases.push_back({"wrong response code", answerNormal({0xD5, 0x41, 0x00}), Fault::kWrongAnswer});
  cases.push_back({"not D5", answerNormal({0xD4, 0x15}), Fault::kWrongAnswer});
  cases.push_back({"error frame", answerNormal({0x7F}), Fault::kErrorFrame});
  // The cut keeps two bytes past the header, so it falls inside the start code 00 00 FF.
  cases.push_back({"only the device header", Bytes(good.begin(), good.begin() + 16), Fault::kMalformed});
  Bytes ack = {0x00, 0x00, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};
  cases.push_back({"ACK only", ack, Fault::kMalformed});
  // Extended form whose LEN runs past the received bytes.
  Bytes ext = answerExtended({0xD5, 0x41, 0x00});
  // LEN becomes 0x0103 = 259 in a 64-byte answer. Its checksum is then recomputed to 0xFC, so the
  // frame has to fail on its range and not on the checksum.
  ext[19] = 0x01;
  ext[21] = static_cast<std::uint8_t>(0x100 - ((ext[19] + ext[20]) & 0xFF));
  cases.push_back({"extended length past the end", ext, Fault::kMalformed});

  for (const Broken& c : cases) {
    Reply r;
    // A refused answer must leave the reply's frame as it was; EE is there to be overwritten if it
    // does not.
    r.frame = {0xEE};
    EXPECT_EQ(parseAnswer(c.answer.data(), c.answer.size(), 0x14, r), c.fault) << c.what;
    EXPECT_EQ(r.frame, Bytes{0xEE}) << c.what;
  }
  Reply r;
  EXPECT_EQ(parseAnswer(good.data(), good.size(), 0x14, r), Fault::kNone);
}

// Bypasses parseAnswer: the frame starts at D5, so target lists can be written without device
// header or checksums.
Reply replyOf(const Bytes& frame) {
  Reply r;
  r.frame = frame;
  return r;
}

// Byte 2 of the frame is the target count; a record is type, length, data. The targets point into
// the reply's frame, so the reply must outlive them.
TEST(PollTargets, SplitsRecordsByTheirLengthBytes) {
  const Reply r = replyOf({0xD5, 0x61, 0x02, 0x11, 0x02, 0xAA, 0xBB, 0x20, 0x03, 0x01, 0x02, 0x03});
  std::vector<PollTarget> t;
  ASSERT_TRUE(splitPollTargets(r, t));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].type, 0x11);
  EXPECT_EQ(Bytes(t[0].data, t[0].data + t[0].length), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(t[1].type, 0x20);
  EXPECT_EQ(t[1].length, 3u);

  // The second record claims more than is there: only the first is kept.
  const Reply cut = replyOf({0xD5, 0x61, 0x02, 0x11, 0x02, 0xAA, 0xBB, 0x20, 0x09, 0x01});
  // t still holds two targets from the first call; a size of 1 shows that the list is replaced,
  // not appended to.
  EXPECT_FALSE(splitPollTargets(cut, t));
  EXPECT_EQ(t.size(), 1u);
  // More targets counted than records given.
  EXPECT_FALSE(splitPollTargets(replyOf({0xD5, 0x61, 0x03, 0x11, 0x00}), t));
  // The reply was a temporary and is gone by now, so only the count may be checked, not t[0].data.
  EXPECT_EQ(t.size(), 1u);
}

// The fixed part takes 5 bytes and the NFCID 4, so the ATS starts at 9. Its first byte is its
// length, itself included: 05 covers 05 78 80 70 02.
TEST(PollTargets, TypeAAtsIsWhatFollowsTheNfcid) {
  const Bytes d = {0x01, 0x00, 0x04, 0x20, 0x04, 0xDE, 0xAD, 0xBE, 0xEF, 0x05, 0x78, 0x80, 0x70, 0x02};
  TypeATarget t;
  ASSERT_TRUE(parsePollTypeA(d.data(), d.size(), t));
  EXPECT_EQ(t.number, 1);
  EXPECT_EQ(t.sensRes, 0x0004);
  EXPECT_EQ(t.selRes, 0x20);
  EXPECT_EQ(t.nfcidLength, 4u);
  EXPECT_EQ(t.atsLength, 5u);
  EXPECT_EQ(t.ats, d.data() + 9);
  // A Mifare record without ATS.
  ASSERT_TRUE(parsePollTypeA(d.data(), 9, t));
  EXPECT_EQ(t.atsLength, 0u);
  EXPECT_EQ(t.ats, nullptr);
  // NFCID longer than the record; record shorter than its fixed part.
  EXPECT_FALSE(parsePollTypeA(d.data(), 8, t));
  EXPECT_FALSE(parsePollTypeA(d.data(), 4, t));
}

TEST(ListedTargets, RecordsAreReadByTheirOwnLength) {
  // A 7-byte-UID ISO-DEP target with an ATS, then a Mifare 1K with 4 bytes.
  const Bytes d = {0x01, 0x00, 0x44, 0x20, 0x07, 1, 2, 3, 4, 5, 6, 7, 0x05, 0x78, 0x80, 0x70, 0x02,
                   0x02, 0x00, 0x04, 0x08, 0x04, 0xCA, 0xFE, 0xBA, 0xBE};
  std::size_t pos = 0;
  TypeATarget a, b;
  ASSERT_TRUE(readListedTypeA(d.data(), d.size(), pos, true, a));
  EXPECT_EQ(a.nfcidLength, 7u);
  EXPECT_EQ(a.atsLength, 5u);
  EXPECT_EQ(pos, 17u);
  // The flag still asks for an ATS, but a target with SEL_RES 08 has none: the record is complete
  // after 5 + 4 bytes, at 26.
  ASSERT_TRUE(readListedTypeA(d.data(), d.size(), pos, true, b));
  EXPECT_EQ(b.number, 2);
  EXPECT_EQ(b.selRes, 0x08);
  EXPECT_EQ(Bytes(b.nfcid, b.nfcid + 4), (Bytes{0xCA, 0xFE, 0xBA, 0xBE}));
  EXPECT_EQ(pos, d.size());
  EXPECT_FALSE(readListedTypeA(d.data(), d.size(), pos, true, b));
  // An ATS that runs past the answer, and a missing TL byte.
  pos = 0;
  EXPECT_FALSE(readListedTypeA(d.data(), 15, pos, true, a));
  EXPECT_FALSE(readListedTypeA(d.data(), 12, pos, true, a));
  // A refusal leaves the position alone; the next call relies on that to start at the first record
  // again.
  EXPECT_EQ(pos, 0u);
  // Without automatic RATS the record ends after the NFCID.
  ASSERT_TRUE(readListedTypeA(d.data(), 12, pos, false, a));
  EXPECT_EQ(a.atsLength, 0u);
  EXPECT_EQ(pos, 12u);
}

// Neither reading is right for all answers. Without ATS, taking the Mifare record's 02 as an ATS
// length swallows 02 00, and the next record then claims an NFCID of 0xFE bytes. With ATS, reading
// none turns 05 78 80 70 02 into a target with a 2-byte NFCID and leaves 7 bytes over.
TEST(ListedTargets, SplitTakesTheReadingThatAccountsForEveryByte) {
  const Bytes iso7 = {0x01, 0x00, 0x44, 0x20, 0x07, 1, 2, 3, 4, 5, 6, 7};
  const Bytes ats = {0x05, 0x78, 0x80, 0x70, 0x02};
  const Bytes mifare = {0x02, 0x00, 0x04, 0x08, 0x04, 0xCA, 0xFE, 0xBA, 0xBE};
  // The count byte comes from the number of parts, so the case with a wrong count has to spell out
  // its frame.
  auto answer = [](std::vector<Bytes> parts) {
    Bytes f = {0xD5, 0x4B, static_cast<std::uint8_t>(parts.size())};
    for (auto& p : parts) f.insert(f.end(), p.begin(), p.end());
    return f;
  };
  Bytes isoWithAts = iso7;
  isoWithAts.insert(isoWithAts.end(), ats.begin(), ats.end());
  struct Case {
    const char* what;
    Reply reply;
    bool exact;
    std::vector<std::size_t> nfcidLengths;
  };
  std::vector<Case> cases = {
      {"ISO-DEP with ATS, then Mifare", replyOf(answer({isoWithAts, mifare})), true, {7, 4}},
      {"ISO-DEP without ATS, then Mifare", replyOf(answer({iso7, mifare})), true, {7, 4}},
      {"Mifare only", replyOf(answer({mifare})), true, {4}},
      {"count larger than the records", replyOf({0xD5, 0x4B, 0x02, 0x02, 0x00, 0x04, 0x08, 0x04, 0xCA, 0xFE, 0xBA,
                                                 0xBE}),
       false, {4}},
      {"no target", replyOf({0xD5, 0x4B, 0x00}), true, {}},
  };
  for (const Case& c : cases) {
    std::vector<TypeATarget> t;
    EXPECT_EQ(splitListedTypeA(c.reply, t), c.exact) << c.what;
    // Must be fatal, since the loop below indexes nfcidLengths by t's size.
    ASSERT_EQ(t.size(), c.nfcidLengths.size()) << c.what;
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i].nfcidLength, c.nfcidLengths[i]) << c.what;
  }
}

// Whatever a device sends, the parsers stay inside the bytes received (run
// under the address sanitizer to see it).
TEST(ParseAnswer, RandomAnswersNeverReadOutside) {
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    // A fixed seed makes each run the same. The low bits of such a generator repeat quickly, so
    // bits 16 to 23 are used.
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(seed >> 16);
  };
  int parsed = 0, withTargets = 0;
  for (int round = 0; round < 20000; ++round) {
    // A well-formed answer with random target records, then perhaps one
    // byte changed and the tail cut off.
    Bytes body = {0xD5, static_cast<std::uint8_t>(round & 1 ? 0x61 : 0x4B)};
    // At most 89, so the body stays within 91 bytes and fits the one-byte length of the normal
    // form.
    const std::size_t n = next() % 90;
    // Three bytes in four are below 12, to make believable counts and lengths; the rest take any
    // value.
    for (std::size_t i = 0; i < n; ++i) body.push_back(next() % 4 ? next() % 12 : next());
    Bytes a = round % 3 ? answerNormal(body) : answerExtended(body);
    if (next() % 2) a[next() % a.size()] = next();
    // May cut down to nothing, so the parser also meets an empty answer.
    if (next() % 4 == 0) a.resize(next() % a.size());
    Reply r;
    if (parseAnswer(a.data(), a.size(), body[1] - 1, r) != Fault::kNone) continue;
    ++parsed;
    ASSERT_GE(r.frame.size(), 2u);
    std::vector<PollTarget> t;
    // Both splitters run on every parsed answer, whichever code it has, and their results are
    // ignored: targets kept from a refused list must lie within bounds too.
    splitPollTargets(r, t);
    withTargets += !t.empty();
    for (const PollTarget& p : t) {
      ASSERT_GE(p.data, r.frame.data());
      ASSERT_LE(p.data + p.length, r.frame.data() + r.frame.size());
      TypeATarget ta;
      if (parsePollTypeA(p.data, p.length, ta) && ta.ats) {
        // The ATS has to end within its own record, not just within the frame.
        ASSERT_LE(ta.ats + ta.atsLength, p.data + p.length);
      }
    }
    std::vector<TypeATarget> l;
    splitListedTypeA(r, l);
    for (const TypeATarget& x : l) ASSERT_LE(x.nfcid + x.nfcidLength, r.frame.data() + r.frame.size());
  }
  // The checks above were reached.
  EXPECT_GT(parsed, 5000);
  // About 3 rounds in 8, some 7500, are neither changed nor cut, so the limits leave room and
  // still catch a generator that stops producing usable answers.
  EXPECT_GT(withTargets, 1000);
}

TEST(StatusTable, NamesTheControllerCodes) {
  EXPECT_STREQ(statusText(0x00), "success");
  EXPECT_STREQ(statusText(0x14), "Mifare authentication error");
  // A code without an entry still gives a printable text.
  EXPECT_STREQ(statusText(0x7E), "unknown status");
}

}  // namespace
}  // namespace pn53x
}  // namespace morvex
