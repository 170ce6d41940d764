/*
 * Translates between the simulator's own types and the kernel's uhid_event records, without doing
 * any I/O itself. The encode functions zero a whole event, fill in the member for its type and
 * return the full structure as bytes. decodeEvent() goes the other way, checking lengths before it
 * fills an Event, and modelOutput() then brings the data of an output event into the layout the
 * models expect. No state is kept between calls.
 */
#include "uhid/uhid_codec.h"

#include <linux/uhid.h>

#include <cstddef>
#include <cstring>

namespace mvxsim {
namespace uhid {

namespace {

constexpr std::uint16_t kBusUsb = 0x03;  // BUS_USB
constexpr std::size_t kReportBytes = 64;

// Copies the entire union, whatever the event type, so callers zero the event first; otherwise
// stray stack bytes would go out with it.
Bytes asBytes(const uhid_event& ev) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&ev);
  return Bytes(p, p + sizeof ev);
}

// Cuts the text to cap - 1 bytes and always terminates it; cap must be at least 1, or cap - 1
// would wrap around.
void copyText(char* dst, std::size_t cap, const std::string& s) {
  const std::size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
  std::memcpy(dst, s.data(), n);
  dst[n] = 0;
}

}  // namespace

std::size_t eventSize() { return sizeof(uhid_event); }

Bytes reportDescriptor(const DeviceInfo& info) {
  // HID items store their values low byte first: a usage page of 0xFF00 becomes 00 FF.
  const std::uint8_t page[2] = {static_cast<std::uint8_t>(info.usagePage), static_cast<std::uint8_t>(info.usagePage >> 8)};
  const std::uint8_t usage[2] = {static_cast<std::uint8_t>(info.usage), static_cast<std::uint8_t>(info.usage >> 8)};
  // The logical maximum takes the two-byte form because item values are signed: a single FF byte
  // would mean -1. Input and output each describe 64 fields of 8 bits, which makes the 64-byte
  // reports.
  return Bytes{
      0x06, page[0], page[1],          // Usage Page (16-bit)
      0x0A, usage[0], usage[1],        // Usage (16-bit)
      0xA1, 0x01,                      // Collection (Application)
      0x09, 0x20,                      //   Usage (0x20)
      0x15, 0x00,                      //   Logical Minimum (0)
      0x26, 0xFF, 0x00,                //   Logical Maximum (255)
      0x75, 0x08,                      //   Report Size (8)
      0x95, kReportBytes,              //   Report Count (64)
      0x81, 0x02,                      //   Input (Data, Variable, Absolute)
      0x09, 0x21,                      //   Usage (0x21)
      0x15, 0x00,                      //   Logical Minimum (0)
      0x26, 0xFF, 0x00,                //   Logical Maximum (255)
      0x75, 0x08,                      //   Report Size (8)
      0x95, kReportBytes,              //   Report Count (64)
      0x91, 0x02,                      //   Output (Data, Variable, Absolute)
      0xC0,                            // End Collection
  };
}

Bytes encodeCreate2(const DeviceInfo& info, const std::string& phys) {
  uhid_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = UHID_CREATE2;
  copyText(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name, info.product);
  copyText(reinterpret_cast<char*>(ev.u.create2.phys), sizeof ev.u.create2.phys, phys);
  copyText(reinterpret_cast<char*>(ev.u.create2.uniq), sizeof ev.u.create2.uniq, info.serial);
  const Bytes rd = reportDescriptor(info);
  // The kernel reads only rd_size bytes of the fixed rd_data array, so the size must match what is
  // copied below.
  ev.u.create2.rd_size = static_cast<__u16>(rd.size());
  ev.u.create2.bus = kBusUsb;
  ev.u.create2.vendor = info.vendorId;
  ev.u.create2.product = info.productId;
  ev.u.create2.version = info.releaseNumber;
  ev.u.create2.country = 0;
  std::memcpy(ev.u.create2.rd_data, rd.data(), rd.size());
  return asBytes(ev);
}

Bytes encodeInput2(const std::uint8_t* report, std::size_t len) {
  uhid_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = UHID_INPUT2;
  // Longer input is cut to the capacity of the data array, which keeps the memcpy within the
  // event.
  if (len > UHID_DATA_MAX) len = UHID_DATA_MAX;
  ev.u.input2.size = static_cast<__u16>(len);
  if (len) std::memcpy(ev.u.input2.data, report, len);
  return asBytes(ev);
}

Bytes encodeDestroy() {
  uhid_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = UHID_DESTROY;
  return asBytes(ev);
}

Bytes encodeGetReportReply(std::uint32_t id, std::uint16_t err) {
  uhid_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = UHID_GET_REPORT_REPLY;
  ev.u.get_report_reply.id = id;
  ev.u.get_report_reply.err = err;
  // A size of zero tells the kernel that no report data comes with this reply. The id must be the
  // one from the request, as the kernel matches replies by it.
  ev.u.get_report_reply.size = 0;
  return asBytes(ev);
}

Bytes encodeSetReportReply(std::uint32_t id, std::uint16_t err) {
  uhid_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = UHID_SET_REPORT_REPLY;
  ev.u.set_report_reply.id = id;
  ev.u.set_report_reply.err = err;
  return asBytes(ev);
}

bool decodeEvent(const std::uint8_t* buf, std::size_t len, Event& out) {
  // Clears what an earlier call left in out. After a false return the type may already be set, so
  // out is meaningful only on true.
  out = Event{};
  if (buf == nullptr || len < sizeof(__u32)) return false;
  uhid_event ev;
  std::memset(&ev, 0, sizeof ev);
  // A short read leaves the rest of ev zero. The checks below still compare len itself, so missing
  // fields are not taken for real zeros.
  std::memcpy(&ev, buf, len < sizeof ev ? len : sizeof ev);
  out.type = ev.type;
  const std::size_t head = offsetof(uhid_event, u);
  switch (ev.type) {
    case UHID_OUTPUT: {
      // In uhid_output_req the size and type come after the full data array, so even a short
      // report needs the whole structure.
      if (len < head + sizeof(uhid_output_req)) return false;
      // Checked before the copy, since a larger size would read past the end of the data array.
      if (ev.u.output.size > UHID_DATA_MAX) return false;
      out.data.assign(ev.u.output.data, ev.u.output.data + ev.u.output.size);
      out.rtype = ev.u.output.rtype;
      return true;
    }
    case UHID_GET_REPORT:
      if (len < head + sizeof(uhid_get_report_req)) return false;
      out.id = ev.u.get_report.id;
      out.rnum = ev.u.get_report.rnum;
      out.rtype = ev.u.get_report.rtype;
      return true;
    case UHID_SET_REPORT:
      // Here the data comes last, so the fields before it are enough. The payload is not passed
      // on, and out.data stays empty.
      if (len < head + offsetof(uhid_set_report_req, data)) return false;
      out.id = ev.u.set_report.id;
      out.rnum = ev.u.set_report.rnum;
      out.rtype = ev.u.set_report.rtype;
      if (ev.u.set_report.size > UHID_DATA_MAX) return false;
      return true;
    case UHID_START:
    case UHID_STOP:
    case UHID_OPEN:
    case UHID_CLOSE:
      return true;
    default:
      return true;  // events of newer kernels: known to be events, ignored
  }
}

Bytes modelOutput(const Event& ev) {
  // A 64-byte report starting 01 81 becomes 65 bytes starting 00 01 81. Any other length,
  // including 65 bytes with the number already in front, passes unchanged.
  if (ev.data.size() == kReportBytes) {
    Bytes out;
    out.reserve(kReportBytes + 1);
    out.push_back(0);
    out.insert(out.end(), ev.data.begin(), ev.data.end());
    return out;
  }
  return ev.data;
}

}  // namespace uhid
}  // namespace mvxsim
