/*
 * Plays a scripted HID device behind the hidapi functions, which at the end of the code forward to
 * one process-wide state. Writes gather the current request and may use up a failure record; reads
 * hand out queued reports and decode further script records once the queue is empty. A PN53x
 * answer takes its code from the request gathered so far, so the order of writes and reads shapes
 * what comes back. The device list is set apart from the script and outlasts a new load. Locks and
 * sleeps are replaced too, so that inputs run without waiting.
 */
#include "fake_hid.h"

#include <sys/file.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <string>

#include "fuzz_check.h"
#include "platform/clock.h"

// hidapi declares this struct without a body; defining it here gives the fake an object whose
// address can serve as the handle.
struct hid_device_ {
  int id;
};

namespace mvxfuzz {

namespace {

constexpr std::size_t kReport = 64;
constexpr std::size_t kPnOffset = 14;  // PN53x frame inside the device wrapper

struct Fake {
  // Borrowed, not copied: the input must stay alive while reads and writes still use the script.
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  std::deque<std::vector<std::uint8_t>> queue;  // reports ready to be read
  std::vector<std::uint8_t> request;            // bytes of the request being written
  // Marks the border between requests: the first write after a read starts a new request, later
  // ones append to it.
  bool lastWasRead = true;
  bool failNextWrite = false;
  bool productStringWorks = true;
  FakeHidStats stats;
  std::vector<FakeHidDevice> devices;
  // Own copies of the device paths, index for index with devices; enumeration uses these, so the
  // callers' strings need not live on.
  std::vector<std::string> paths;
  hid_device device{1};
};

Fake& fake() {
  // Never freed, so calls made while the process shuts down still find it.
  static Fake* f = new Fake();
  return *f;
}

std::uint8_t next() {
  Fake& f = fake();
  return f.pos < f.size ? f.data[f.pos++] : 0;
}

std::vector<std::uint8_t> take(std::size_t n) {
  Fake& f = fake();
  // The cursor never passes the size, so the subtraction cannot wrap; a run cut short by the end
  // of input is simply shorter.
  n = std::min(n, f.size - f.pos);
  std::vector<std::uint8_t> out(f.data + f.pos, f.data + f.pos + n);
  f.pos += n;
  return out;
}

void queueFrame(const std::vector<std::uint8_t>& frame) {
  // A frame of 70 bytes becomes two reports, the second with 6 frame bytes and 58 zeros. An empty
  // frame queues nothing.
  for (std::size_t off = 0; off < frame.size(); off += kReport) {
    std::vector<std::uint8_t> r(kReport, 0);
    std::copy(frame.begin() + off, frame.begin() + std::min(frame.size(), off + kReport), r.begin());
    fake().queue.push_back(std::move(r));
  }
}

std::uint8_t checksum(const std::uint8_t* p, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += p[i];
  // Chosen so that the bytes plus the checksum add up to 0 modulo 256: D5 4B sums to 0x120 and
  // gives E0. A low byte of 0 gives 0x100, which the cast turns into 0.
  return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

}  // namespace

// The device wrapper around one PN53x frame: 00 00 M(2) 10 bytes, frame.
std::vector<std::uint8_t> pn53xAnswer(const std::vector<std::uint8_t>& body, bool extended) {
  std::vector<std::uint8_t> pn = {0x00, 0x00, 0xFF};
  const std::size_t len = std::min<std::size_t>(body.size(), extended ? 0xFFFF : 0xFF);
  if (extended) {
    const std::uint8_t l[2] = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    // FF FF stands where the normal form has length and checksum. For 3 body bytes the extended
    // form has FF FF 00 03 FD here, the normal one 03 FD.
    pn.insert(pn.end(), {0xFF, 0xFF, l[0], l[1], checksum(l, 2)});
  } else {
    const std::uint8_t l = static_cast<std::uint8_t>(len);
    pn.insert(pn.end(), {l, checksum(&l, 1)});
  }
  pn.insert(pn.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(len));
  pn.push_back(checksum(body.data(), len));
  pn.push_back(0x00);
  // M counts what follows the first four bytes. A 3-byte body in the normal form makes a 10-byte
  // PN53x frame, so M is 10 + 10 = 20 and the whole answer has 24 bytes.
  const std::size_t m = std::min<std::size_t>(kPnOffset - 4 + pn.size(), 0xFFFF);
  std::vector<std::uint8_t> frame = {0x00, 0x00, static_cast<std::uint8_t>(m >> 8), static_cast<std::uint8_t>(m)};
  frame.resize(kPnOffset, 0x00);
  frame.insert(frame.end(), pn.begin(), pn.end());
  return frame;
}

namespace {

void queuePn53x(const std::vector<std::uint8_t>& body, bool extended) { queueFrame(pn53xAnswer(body, extended)); }

// The command code of the PN53x request written last (0 when none).
std::uint8_t requestCode() {
  const std::vector<std::uint8_t>& r = fake().request;
  // 01 01 .. at 0, the PN53x frame's D4 at 25, its code at 26.
  return r.size() > 26 && r[25] == 0xD4 ? r[26] : 0;
}

// Decodes records until one yields something for a read: a report queued,
// or a fixed read result in *result.
bool decode(int* result) {
  Fake& f = fake();
  while (f.pos < f.size) {
    const std::uint8_t tag = next();
    // The remainder makes every byte value a valid tag. Only a write-failure record keeps the loop
    // going; the others end the call.
    switch (tag % 8) {
      case 0: {
        const std::size_t n = next();
        // A length of 0 still queues an empty report, which the read returns as 0 bytes, just like
        // a time-out.
        f.queue.push_back(take(std::min(n, kReport)));
        return true;
      }
      case 1:
        *result = 0;
        return false;
      case 2:
        *result = -1;
        return false;
      case 3: {
        const std::uint8_t status = next();
        const std::vector<std::uint8_t> data = take(next());
        // The length comes from the bytes really taken, so it stays right when the input runs out.
        // One count byte allows at most 255, hence the fixed zero high byte.
        std::vector<std::uint8_t> frame = {0x00, status, 0x00, static_cast<std::uint8_t>(data.size())};
        frame.insert(frame.end(), data.begin(), data.end());
        queueFrame(frame);
        return true;
      }
      case 4:
      case 5: {
        // Request code 4A is answered with 4B; without a PN53x request the code is 0 and the
        // answer carries 01.
        std::vector<std::uint8_t> body = {0xD5, static_cast<std::uint8_t>(requestCode() + 1)};
        const std::vector<std::uint8_t> data = take(next());
        body.insert(body.end(), data.begin(), data.end());
        queuePn53x(body, tag % 8 == 5);
        return true;
      }
      case 6:
        queuePn53x(take(next()), false);
        return true;
      case 7:
        // A write takes only one failure record at the cursor, so a second in a row is met here
        // and waits for the next write.
        f.failNextWrite = true;
        break;
    }
  }
  *result = 0;
  return false;
}

}  // namespace

// Also makes the product string work again, so a target that wants it to fail must say so after
// loading.
void fakeHidLoad(const std::uint8_t* data, std::size_t size) {
  Fake& f = fake();
  f.data = data;
  f.size = size;
  f.pos = 0;
  f.queue.clear();
  f.request.clear();
  f.lastWasRead = true;
  f.failNextWrite = false;
  f.productStringWorks = true;
  f.stats = FakeHidStats{};
}

const FakeHidStats& fakeHidStats() { return fake().stats; }

void fakeHidSetDevices(const std::vector<FakeHidDevice>& devices) {
  Fake& f = fake();
  f.devices = devices;
  f.paths.clear();
  for (const FakeHidDevice& d : devices) f.paths.emplace_back(d.path != nullptr ? d.path : "");
}

void fakeHidSetProductStringWorks(bool works) { fake().productStringWorks = works; }

// Returns one static record that the next call overwrites. Its strings are static arrays, so it
// must not go to hid_free_enumeration().
hid_device_info* fakeHidDeviceInfo(unsigned short vendorId, unsigned short productId) {
  static hid_device_info info{};
  static char path[] = "/dev/hidraw-fuzz";
  static wchar_t manufacturer[] = L"Fuzz";
  static wchar_t product[] = L"Device";
  info.path = path;
  info.vendor_id = vendorId;
  info.product_id = productId;
  info.manufacturer_string = manufacturer;
  info.product_string = product;
  info.release_number = 0x0100;
  info.interface_number = 0;
  info.next = nullptr;
  return &info;
}

int fakeRead(unsigned char* data, std::size_t length, int milliseconds) {
  Fake& f = fake();
  // Even a flush or a timed-out read closes the request; its bytes stay readable for requestCode()
  // until the next write.
  f.lastWasRead = true;
  ++f.stats.reads;
  FUZZ_CHECK(data != nullptr);
  int result = 0;
  if (f.queue.empty()) {
    // The input flush sees only what is already queued.
    if (milliseconds == 0 || !decode(&result)) return result;
  }
  std::vector<std::uint8_t> report = std::move(f.queue.front());
  f.queue.pop_front();
  // A report longer than the caller's buffer is cut, and its tail is lost because the report has
  // already left the queue.
  const std::size_t n = std::min(report.size(), length);
  if (n > 0) std::memcpy(data, report.data(), n);
  return static_cast<int>(n);
}

int fakeWrite(const unsigned char* data, std::size_t length) {
  Fake& f = fake();
  ++f.stats.writes;
  FUZZ_CHECK(data != nullptr);
  FUZZ_CHECK(length == kReport + 1);
  FUZZ_CHECK(data[0] == 0x00);
  if (f.lastWasRead) f.request.clear();
  f.lastWasRead = false;
  // Leaves out the report number, so the offsets in requestCode() count from the payload. This
  // happens before the failure check, so a failed write still becomes part of the request.
  f.request.insert(f.request.end(), data + 1, data + length);
  // A write-failure record is taken by the write it is meant for.
  if (!f.failNextWrite && f.pos < f.size && f.data[f.pos] % 8 == 7) {
    ++f.pos;
    f.failNextWrite = true;
  }
  // A failure already pending from decode() is used first, leaving a failure record at the cursor
  // for a later write.
  if (f.failNextWrite) {
    f.failNextWrite = false;
    return -1;
  }
  return static_cast<int>(length);
}

namespace {
// Per thread: only the thread that runs the inputs lives on virtual time;
// libFuzzer's own threads keep sleeping for real.
thread_local bool g_virtualTime = false;
}

// Nothing switches the thread back to real sleeping.
void installVirtualTime() { g_virtualTime = true; }
bool virtualTime() { return g_virtualTime; }

}  // namespace mvxfuzz

// ---- hidapi, as far as the library calls it ----

using mvxfuzz::fake;

extern "C" {

int hid_init(void) { return 0; }
int hid_exit(void) { return 0; }

hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  hid_device_info* head = nullptr;
  // Points at the link to fill next, which keeps the list in device order without a special case
  // for the first entry.
  hid_device_info** tail = &head;
  const auto& f = fake();
  for (std::size_t i = 0; i < f.devices.size(); ++i) {
    const mvxfuzz::FakeHidDevice& d = f.devices[i];
    if ((vendor_id != 0 && vendor_id != d.vendorId) || (product_id != 0 && product_id != d.productId)) continue;
    // Zeroed memory leaves next and serial_number null, which ends the list and suits the free()
    // calls in hid_free_enumeration().
    auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    if (info == nullptr) break;
    info->path = strdup(f.paths[i].c_str());
    info->vendor_id = d.vendorId;
    info->product_id = d.productId;
    info->manufacturer_string = wcsdup(L"Fuzz");
    info->product_string = wcsdup(L"Device");
    info->release_number = 0x0100;
    *tail = info;
    tail = &info->next;
  }
  return head;
}

void hid_free_enumeration(hid_device_info* devs) {
  while (devs != nullptr) {
    hid_device_info* next = devs->next;
    std::free(devs->path);
    std::free(devs->serial_number);
    std::free(devs->manufacturer_string);
    std::free(devs->product_string);
    std::free(devs);
    devs = next;
  }
}

hid_device* hid_open_path(const char* path) {
  // Lets a target script a failed open through the device path; other paths share the one handle.
  if (path == nullptr || std::strstr(path, "unopenable") != nullptr) return nullptr;
  ++fake().stats.opens;
  return &fake().device;
}

hid_device* hid_open(unsigned short, unsigned short, const wchar_t*) { return nullptr; }

// The device's own record, as hidapi 0.13 keeps one per open handle; the
// fake device's path is no hidraw node, so only the string query counts.
hid_device_info* hid_get_device_info(hid_device* dev) {
  static hid_device_info info = [] {
    hid_device_info i{};
    i.path = const_cast<char*>("fuzz:device");
    i.vendor_id = 0x1209;
    i.product_id = 0x4d01;
    return i;
  }();
  return dev != nullptr ? &info : nullptr;
}

void hid_close(hid_device* dev) {
  if (dev != nullptr) ++fake().stats.closes;
}

int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  FUZZ_CHECK(dev == &fake().device);
  return mvxfuzz::fakeWrite(data, length);
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
  FUZZ_CHECK(dev == &fake().device);
  return mvxfuzz::fakeRead(data, length, milliseconds);
}

int hid_read(hid_device* dev, unsigned char* data, size_t length) { return hid_read_timeout(dev, data, length, -1); }

int hid_set_nonblocking(hid_device*, int) { return 0; }

int hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  FUZZ_CHECK(dev == &fake().device);
  if (!fake().productStringWorks) return -1;
  if (string != nullptr && maxlen > 0) {
    std::wcsncpy(string, L"Device", maxlen);
    // wcsncpy() adds no terminator when the text fills the buffer: with maxlen 4 this leaves
    // "Dev".
    string[maxlen - 1] = L'\0';
  }
  return 0;
}

const wchar_t* hid_error(hid_device*) { return L"fake device error"; }

// The named locks take flock() on their lock files; a fuzz target runs one
// thread and must not wait on other processes of the machine (the
// machine-wide HID lock is shared with every test that runs meanwhile).
int flock(int, int) __THROW { return 0; }

// Sleeps become a step of the library's tick.
int nanosleep(const struct timespec* req, struct timespec* rem) {
  if (!mvxfuzz::virtualTime()) {
    // nanosleep() itself is replaced here, so real sleeping goes through clock_nanosleep(), which
    // returns its error code instead of setting errno.
    const int rc = clock_nanosleep(CLOCK_REALTIME, 0, req, rem);
    if (rc != 0) errno = rc;
    return rc == 0 ? 0 : -1;
  }
  if (rem != nullptr) *rem = timespec{0, 0};
  if (req != nullptr) {
    // Whole milliseconds only: 1 s and 500000000 ns advance the tick by 1500, while 999999 ns
    // advance it by 0.
    morvex::advanceTickForTesting(static_cast<std::uint64_t>(req->tv_sec) * 1000u +
                                  static_cast<std::uint64_t>(req->tv_nsec) / 1000000u);
  }
  return 0;
}

}  // extern "C"
