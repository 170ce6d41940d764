// Events of the kernel's /dev/uhid interface (linux/uhid.h), encoded and
// decoded as whole `struct uhid_event` records: every write to /dev/uhid is
// one event, every read gives one.
#pragma once
#include <cstdint>
#include <string>

#include "model/hid_model.h"

namespace mvxsim {
namespace uhid {

// Vendor-defined report descriptor: one application collection on the
// device's usage page and usage with a 64-byte input and a 64-byte output
// report, no report id.
Bytes reportDescriptor(const DeviceInfo& info);

// UHID_CREATE2: bus USB, the device's ids and release, name = product
// string, uniq = serial, the descriptor above. `phys` becomes the HID_PHYS
// of the kernel device (the transport gives each device its own, so that it
// can find the device's hidraw node).
Bytes encodeCreate2(const DeviceInfo& info, const std::string& phys = "morvex-sim");
// UHID_INPUT2 with one input report (at most 4096 bytes).
Bytes encodeInput2(const std::uint8_t* report, std::size_t len);
Bytes encodeDestroy();
// Refusals of the kernel's report requests (the devices have no feature
// reports): err is an errno value.
Bytes encodeGetReportReply(std::uint32_t id, std::uint16_t err);
Bytes encodeSetReportReply(std::uint32_t id, std::uint16_t err);

struct Event {
  std::uint32_t type = 0;  // UHID_OUTPUT, UHID_START, ...
  Bytes data;              // UHID_OUTPUT: the report as the kernel passed it
  std::uint8_t rtype = 0;  // report type of UHID_OUTPUT / GET / SET_REPORT
  std::uint32_t id = 0;    // request id of UHID_GET_REPORT / UHID_SET_REPORT
  std::uint8_t rnum = 0;   // report number of UHID_GET_REPORT / UHID_SET_REPORT
};

// Decodes an event read from /dev/uhid; false when it is too short for its
// type or its sizes are out of range.
bool decodeEvent(const std::uint8_t* buf, std::size_t len, Event& ev);

// The output report in the form the models take: report number 0, then the
// data. The kernel passes hidraw's buffer on with its report-number byte; a
// 64-byte report without it gets the byte prepended.
Bytes modelOutput(const Event& ev);

std::size_t eventSize();

}  // namespace uhid
}  // namespace mvxsim
