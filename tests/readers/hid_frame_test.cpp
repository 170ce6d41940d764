// The report transport over a scripted device (fake_hid.h): the 16-bit
// response limit, the flush of stale reports, zero padding of the last
// output report, short and failing reads and writes, and the check of the
// declared response length against what arrived.
#include <gtest/gtest.h>

#include <memory>

#include "fake_hid.h"
#include "readers/hkey_reader.h"

namespace {

using fakehid::Bytes;

class HidFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehid::reset();
    hid_device_info info{};
    char path[] = "fake:0";
    info.path = path;
    info.vendor_id = 0x1209;
    info.product_id = 0x4d01;
    info.interface_number = -1;
    wchar_t manufacturer[] = L"Morvex";
    wchar_t product[] = L"Fake";
    info.manufacturer_string = manufacturer;
    info.product_string = product;
    reader = std::make_unique<morvex::HKeyReader>(nullptr, &info, -1, "Pre ", "");
  }

  // The answer the device gives once `afterWrites` reports of the next
  // command were written.
  void arm(std::vector<Bytes> answer, std::size_t afterWrites = 1) {
    auto& d = fakehid::device();
    d.answer = std::move(answer);
    d.answerAfterWrites = afterWrites;
    d.writes = 0;
    d.written.clear();
    d.readsAfterAnswer = -1;
  }

  bool raw(const Bytes& frame, Bytes* response, std::uint32_t* length) {
    return reader->sendRawCommand(frame.data(), static_cast<std::int32_t>(frame.size()), response, length, true);
  }

  std::unique_ptr<morvex::HKeyReader> reader;
};

const Bytes kStatusFrame = {0x01, 0x01, 0x00, 0x00, 0x00};

TEST_F(HidFrameTest, IdentityFromTheEnumerationRecord) {
  EXPECT_EQ(reader->getName(), "Pre Morvex Fake -1");
  EXPECT_EQ(reader->interfaceNumber(), 0xFFFF);
  EXPECT_TRUE(reader->isHandleValid());
  fakehid::device().productStringFails = true;
  EXPECT_FALSE(reader->isHandleValid());

  hid_device_info missing{};
  char path[] = "fake:1";
  missing.path = path;
  EXPECT_THROW(morvex::HKeyReader(nullptr, &missing, -1, "", ""), int);
}

TEST_F(HidFrameTest, LargestResponseSpans1025Reports) {
  Bytes data(65535);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  arm(fakehid::responseReports(0xA1, 0x00, data));
  Bytes response;
  std::uint32_t length = 0;
  ASSERT_TRUE(raw(kStatusFrame, &response, &length));
  EXPECT_EQ(length, 1025u * 64u);
  EXPECT_EQ(response.size(), length);

  arm(fakehid::responseReports(0xA1, 0x00, data));
  Bytes checked;
  ASSERT_TRUE(reader->exchange(kStatusFrame.data(), kStatusFrame.size(), &checked));
  EXPECT_TRUE(checked == data);
}

TEST_F(HidFrameTest, StaleReportsAreFlushedBeforeTheCommand) {
  auto& d = fakehid::device();
  for (int i = 0; i < 5; ++i) d.queue.push_back(Bytes(64, 0xEE));
  arm(fakehid::responseReports(0x01, 0x00, Bytes(16, 0x03)));
  Bytes data;
  ASSERT_TRUE(reader->exchange(kStatusFrame.data(), kStatusFrame.size(), &data));
  EXPECT_EQ(data, Bytes(16, 0x03));
}

TEST_F(HidFrameTest, LastOutputReportIsZeroPaddedTo65Bytes) {
  // 100 bytes of 0xFF: the second report carries 36 of them and zeros, not
  // what the first report left in the buffer.
  arm(fakehid::responseReports(0x01, 0x00, {}), 2);
  const Bytes frame(100, 0xFF);
  Bytes response;
  std::uint32_t length = 0;
  ASSERT_TRUE(raw(frame, &response, &length));
  const auto& w = fakehid::device().written;
  ASSERT_EQ(w.size(), 2u);
  Bytes first(65, 0xFF), second(65, 0);
  first[0] = 0;
  std::fill(second.begin() + 1, second.begin() + 37, 0xFF);
  EXPECT_EQ(w[0], first);
  EXPECT_EQ(w[1], second);
}

TEST_F(HidFrameTest, ShortWriteStopsTheCommand) {
  fakehid::device().shortWriteAt = 1;
  arm(fakehid::responseReports(0x01, 0x00, {}), 3);
  const Bytes frame(150, 0x11);  // three reports
  Bytes response = {0xAB};
  std::uint32_t length = 77;
  EXPECT_FALSE(raw(frame, &response, &length));
  EXPECT_EQ(fakehid::device().written.size(), 2u) << "nothing is written after the short write";
  EXPECT_EQ(length, 0u);
}

TEST_F(HidFrameTest, ReadFailuresHandNothingOut) {
  struct Case {
    const char* what;
    std::vector<Bytes> answer;
    int failReadAt;
  };
  const Bytes data(200, 0x42);
  const Case cases[] = {
      {"first read fails", fakehid::responseReports(0xA1, 0x00, data), 0},
      {"follow-up read fails", fakehid::responseReports(0xA1, 0x00, data), 2},
      {"no answer at all", {}, -1},
      {"first report too short for the header", {Bytes{0xA1, 0x00, 0x00}}, -1},
      {"error status", fakehid::responseReports(0xA1, 0x6A, {}), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakehid::device().queue.clear();
    fakehid::device().failReadAt = c.failReadAt;
    arm(c.answer);
    Bytes response = {0xAB};
    std::uint32_t length = 77;
    EXPECT_FALSE(raw(kStatusFrame, &response, &length));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(response, Bytes{0xAB});
  }
}

TEST_F(HidFrameTest, DeclaredLengthIsCheckedAgainstWhatArrived) {
  const Bytes data(200, 0x42);  // four reports
  Bytes checked;

  // The last report missing (time-out): the raw exchange succeeds with what
  // came, the checked one refuses.
  auto reports = fakehid::responseReports(0xA1, 0x00, data);
  reports.pop_back();
  arm(reports);
  Bytes response;
  std::uint32_t length = 0;
  ASSERT_TRUE(raw(kStatusFrame, &response, &length));
  EXPECT_EQ(length, 192u);
  arm(reports);
  EXPECT_FALSE(reader->exchange(kStatusFrame.data(), kStatusFrame.size(), &checked));

  // A short last report that still holds every declared byte is fine...
  reports = fakehid::responseReports(0xA1, 0x00, data);
  reports.back().resize(204 - 192);
  arm(reports);
  ASSERT_TRUE(reader->exchange(kStatusFrame.data(), kStatusFrame.size(), &checked));
  EXPECT_EQ(checked, data);

  // ...one byte less is not.
  reports.back().resize(204 - 192 - 1);
  arm(reports);
  EXPECT_FALSE(reader->exchange(kStatusFrame.data(), kStatusFrame.size(), &checked));

  // A short report with more after it: the frame's layout is lost.
  reports = fakehid::responseReports(0xA1, 0x00, data);
  reports[1].resize(30);
  arm(reports);
  EXPECT_FALSE(raw(kStatusFrame, &response, &length));

  // The token operations that read data refuse a short status block.
  arm(fakehid::responseReports(0x01, 0x00, Bytes(15, 0x03)));
  std::uint32_t state = 0;
  EXPECT_FALSE(reader->getCurrentStatus(&state, true));
  // And a transmit whose answer is cut short fails instead of handing out
  // bytes that never came.
  reports = fakehid::responseReports(0xA1, 0x00, data);
  reports.pop_back();
  arm(reports);
  std::uint8_t out[256];
  std::uint16_t outLen = sizeof out;
  const Bytes apdu = {0x00, 0xB0, 0x00, 0x00, 0xC6};
  EXPECT_EQ(reader->transmitCard(SCARD_PROTOCOL_T1, apdu.data(), 5, out, &outLen, 256), SCARD_E_UNEXPECTED);
}

}  // namespace
