// A fake HID device for the fuzz targets that drive the readers: it stands
// in for hidapi at link time (the target's executable defines hid_init,
// hid_open_path, hid_write, hid_read_timeout, ... so the library's calls
// land here) and answers from a script taken from the fuzz input.
//
// The script is a run of records; each read that waits (time-out > 0) takes
// the next report from the queue, and when the queue is empty decodes the
// next record into it:
//
//   tag % 8  record                       what the reads see
//   0        raw: n, n bytes              one report of min(n, 64) bytes
//   1        silence                      a read that times out (0)
//   2        error                        a read error (-1)
//   3        token answer: st, n, n bytes 00 st N(2) data, in 64-byte reports
//   4        PN53x answer: n, n bytes     a normal frame D5 CC+1 data, with
//                                         correct lengths and checksums, in
//                                         the device wrapper
//   5        PN53x answer: n, n bytes     the same in the extended form
//   6        PN53x frame: n, n bytes      a normal frame of exactly these
//                                         bytes (no D5 CC+1 added)
//   7        write failure                the next hid_write fails (taken by
//                                         the write, not by a read)
//
// CC is the command code of the PN53x request written last. A read with
// time-out 0 (the input flush) only sees reports still queued from an
// earlier answer. When the script runs out, reads time out and writes
// succeed. Every write is checked to be a 65-byte report 0.
#pragma once
#include <hidapi.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mvxfuzz {

// Starts a new script; the queue is emptied and the counters reset.
void fakeHidLoad(const std::uint8_t* data, std::size_t size);
// The device record the fake enumerates and opens.
hid_device_info* fakeHidDeviceInfo(unsigned short vendorId, unsigned short productId);

struct FakeHidStats {
  std::size_t writes = 0;
  std::size_t reads = 0;
  std::size_t opens = 0;
  std::size_t closes = 0;
};
const FakeHidStats& fakeHidStats();

// Devices hid_enumerate lists (empty: none). The strings are copied.
struct FakeHidDevice {
  unsigned short vendorId;
  unsigned short productId;
  const char* path;
};
void fakeHidSetDevices(const std::vector<FakeHidDevice>& devices);
// Whether hid_get_product_string answers (the handle check).
void fakeHidSetProductStringWorks(bool works);

// A device answer carrying one PN53x frame (body: D5, code, data) in the
// normal or the extended form, with correct lengths and checksums; a body
// longer than the form allows is cut.
std::vector<std::uint8_t> pn53xAnswer(const std::vector<std::uint8_t>& body, bool extended);

// Sleeps of the library advance its tick instead of waiting (the fake also
// replaces nanosleep), so a poll's settle time costs nothing. Only the
// calling thread is switched.
void installVirtualTime();
bool virtualTime();

}  // namespace mvxfuzz
