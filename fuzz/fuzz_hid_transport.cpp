// The reader base's HID transport: sendRawCommand and exchange reassembling
// a response from input reports that a fake device (common/fake_hid.h)
// plays from the fuzz input.
//
// Input: mode, command length (two bytes, cut to 1..2048), then the device
// script. Mode % 4: 0 sendRawCommand reading the response; 1 the same with
// no output buffers (read and dropped); 2 no response read; 3 exchange
// (response data checked against the frame's length).
#include <cstdint>
#include <memory>
#include <vector>

#include "common/fake_hid.h"
#include "common/fuzz_check.h"
#include "common/fuzz_input.h"
#include "common/reader_setup.h"
#include "readers/hkey_reader.h"

namespace {

using namespace morvex;

constexpr std::size_t kReportData = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mvxfuzz::setUpReaderProcess();
  mvxfuzz::nextInput();
  mvxfuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  const std::size_t length = 1 + in.u16() % 2048;
  const std::size_t scriptStart = size - in.remaining();
  mvxfuzz::fakeHidLoad(data + scriptStart, size - scriptStart);

  std::vector<std::uint8_t> command(length);
  for (std::size_t i = 0; i < length; ++i) command[i] = static_cast<std::uint8_t>(i * 7 + 1);

  HKeyReader reader(nullptr, mvxfuzz::fakeHidDeviceInfo(0x1209, 0x4d01), -1, "", "Fuzz Token");
  const std::size_t writesBefore = mvxfuzz::fakeHidStats().writes;
  const std::size_t reportsNeeded = (length + kReportData - 1) / kReportData;

  switch (mode % 4) {
    case 0: {
      std::vector<std::uint8_t> response(3, 0xEE);
      std::uint32_t responseLength = 12345;
      const bool ok = reader.sendRawCommand(command.data(), static_cast<std::int32_t>(length), &response,
                                            &responseLength, true);
      if (ok) {
        FUZZ_CHECK(mvxfuzz::fakeHidStats().writes - writesBefore == reportsNeeded);
        FUZZ_CHECK(responseLength == response.size());
        FUZZ_CHECK(response.size() >= kReportData && response.size() % kReportData == 0);
        FUZZ_CHECK(response[1] == 0x00);
      } else {
        FUZZ_CHECK(responseLength == 0);
      }
      break;
    }
    case 1:
      reader.sendRawCommand(command.data(), static_cast<std::int32_t>(length), nullptr, nullptr, true);
      break;
    case 2: {
      std::vector<std::uint8_t> response(3, 0xEE);
      std::uint32_t responseLength = 12345;
      const bool ok = reader.sendRawCommand(command.data(), static_cast<std::int32_t>(length), &response,
                                            &responseLength, false);
      FUZZ_CHECK(responseLength == 12345 && response.size() == 3);
      if (ok) FUZZ_CHECK(mvxfuzz::fakeHidStats().writes - writesBefore == reportsNeeded);
      break;
    }
    default: {
      std::vector<std::uint8_t> answer;
      if (reader.exchange(command.data(), length, &answer)) {
        FUZZ_CHECK(answer.size() <= 0xFFFF);
      }
      break;
    }
  }
  return 0;
}
