// A stand-in for hidapi, linked into bench_micro: the executable's own
// hid_* functions take the place of libhidapi's, so the library's hot paths
// run without the simulator's socket. hid_enumerate lists fakeDeviceCount()
// tokens (1209:4d01, paths "fake:0", "fake:1", ...), and every opened device
// answers the token protocol at once, in memory: status (a powered card),
// power on (the native test card's ATR), the set-up and PPS commands, and
// every APDU with 90 00.
#include "fake_token_hid.h"

#include <hidapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// Read afresh by each hid_enumerate call, so a change affects the next listing and not devices
// that are already open. It has no lock: set it only while no other thread enumerates.
int g_deviceCount = 1;

// The last byte is the XOR of those after the first (0x95 through 0x58 give 0x98), so a change to
// one of them means recomputing it.
const unsigned char kAtr[] = {0x3B, 0x95, 0x96, 0x81, 0x31, 0xFE, 0x45, 0x80, 0x53, 0x4D, 0x56, 0x58, 0x98};

}  // namespace

// One open handle. hid_write collects bytes in frame until a command is complete, command() queues
// the reply, and hid_read_timeout takes it out again. Handles share nothing, and there is no
// locking inside one.
struct hid_device_ {
  std::vector<unsigned char> frame;  // the command frame being received
  std::deque<std::vector<unsigned char>> answers;

  // Puts a four-byte header (two zeros, then the length, high byte first) before the data and cuts
  // the whole into 64-byte reports, the last padded with zeros. The 13-byte ATR becomes 17 bytes
  // starting 00 00 00 0D, in one report; from 61 data bytes on, a second report is needed.
  void answer(const std::vector<unsigned char>& data) {
    std::vector<unsigned char> whole = {0x00, 0x00, static_cast<unsigned char>(data.size() >> 8),
                                        static_cast<unsigned char>(data.size() & 0xFF)};
    whole.insert(whole.end(), data.begin(), data.end());
    for (std::size_t pos = 0; pos < whole.size(); pos += 64) {
      std::vector<unsigned char> report(64, 0);
      std::memcpy(report.data(), whole.data() + pos, std::min<std::size_t>(64, whole.size() - pos));
      answers.push_back(std::move(report));
    }
  }

  // Chooses the reply by the second frame byte alone and ignores the payload. It relies on
  // hid_write to call it only with a complete frame, which has at least four bytes.
  void command() {
    switch (frame[1]) {
      case 0x01: {  // status: byte 15 carries present | powered
        std::vector<unsigned char> block(16, 0);
        block[15] = 0x03;
        answer(block);
        break;
      }
      case 0x80:
        answer(std::vector<unsigned char>(kAtr, kAtr + sizeof kAtr));
        break;
      case 0xA0:
      case 0xA1:
        answer({0x90, 0x00});
        break;
      // The queue stays as it was, so with nothing else pending the next read returns 0, which
      // hidapi callers see as a time-out.
      case 0xB0:
        break;  // no answer
      // Other commands still get a report, a header with length 0, so a caller waiting for an
      // acknowledgement is not left without one.
      default:
        answer({});
        break;
    }
  }
};

namespace benchmicro {

void setFakeDeviceCount(int count) { g_deviceCount = count; }

}  // namespace benchmicro

extern "C" {

int hid_init(void) { return 0; }

// Ignores the id filter. Each entry is put in front of the list, so counting down leaves "fake:0"
// first. A count of zero or less gives a null list.
struct hid_device_info* hid_enumerate(unsigned short, unsigned short) {
  hid_device_info* head = nullptr;
  for (int i = g_deviceCount - 1; i >= 0; --i) {
    // Must come from the malloc family, as do the strdup and wcsdup strings, because
    // hid_free_enumeration releases them with free. Zeroing also leaves the fields not set below
    // at 0.
    auto* d = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    char path[32];
    std::snprintf(path, sizeof path, "fake:%d", i);
    d->path = strdup(path);
    d->vendor_id = 0x1209;
    d->product_id = 0x4d01;
    d->release_number = 0x0100;
    d->manufacturer_string = wcsdup(L"Morvex");
    d->product_string = wcsdup(L"Sim Token");
    d->serial_number = wcsdup(L"");
    d->usage_page = 0xff00;
    d->usage = 1;
    d->interface_number = 0;
    d->next = head;
    head = d;
  }
  return head;
}

void hid_free_enumeration(struct hid_device_info* devs) {
  while (devs != nullptr) {
    // Taken before the node is freed, since the link lives inside it.
    hid_device_info* next = devs->next;
    std::free(devs->path);
    std::free(devs->manufacturer_string);
    std::free(devs->product_string);
    std::free(devs->serial_number);
    std::free(devs);
    devs = next;
  }
}

// Checks the prefix only, so "fake:99" opens even when fewer tokens are listed. Opening one path
// twice gives two independent handles.
hid_device* hid_open_path(const char* path) {
  if (path == nullptr || std::strncmp(path, "fake:", 5) != 0) return nullptr;
  return new hid_device_();
}

void hid_close(hid_device* dev) { delete dev; }

int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  if (dev == nullptr || data == nullptr || length < 2) return -1;
  // The first byte is the report number and not part of the frame, so it is dropped, yet it counts
  // in the returned length.
  dev->frame.insert(dev->frame.end(), data + 1, data + length);
  if (dev->frame.size() >= 4) {
    // The payload length is in bytes 2 and 3, high byte first. A length of 261 makes a total of
    // 265, so with 65-byte writes the command runs on the fifth, when 320 bytes are in.
    const std::size_t total = ((static_cast<std::size_t>(dev->frame[2]) << 8) | dev->frame[3]) + 4;
    if (dev->frame.size() >= total) {
      dev->command();
      // Also throws away the padding after the command, which would otherwise be read as the start
      // of the next frame.
      dev->frame.clear();
    }
  }
  return static_cast<int>(length);
}

// Never waits: the time-out is ignored and an empty queue gives 0 at once. A buffer shorter than
// the report gets its beginning, and the rest is lost with the report.
int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int) {
  if (dev == nullptr) return -1;
  if (dev->answers.empty()) return 0;
  const std::vector<unsigned char>& report = dev->answers.front();
  const std::size_t n = std::min(length, report.size());
  std::memcpy(data, report.data(), n);
  dev->answers.pop_front();
  return static_cast<int>(n);
}

int hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  if (dev == nullptr || string == nullptr || maxlen == 0) return -1;
  std::wcsncpy(string, L"Sim Token", maxlen - 1);
  // wcsncpy writes no terminator when the text fills the space, so the last element is set by
  // hand.
  string[maxlen - 1] = L'\0';
  return 0;
}

const wchar_t* hid_error(hid_device*) { return L"fake device"; }

// The rest of hidapi, so that no call ever reaches the real library with a
// fake handle.
int hid_exit(void) { return 0; }
hid_device* hid_open(unsigned short, unsigned short, const wchar_t*) { return nullptr; }
int hid_read(hid_device* dev, unsigned char* data, size_t length) { return hid_read_timeout(dev, data, length, 0); }
int hid_set_nonblocking(hid_device* dev, int) { return dev != nullptr ? 0 : -1; }
int hid_send_feature_report(hid_device*, const unsigned char*, size_t) { return -1; }
int hid_get_feature_report(hid_device*, unsigned char*, size_t) { return -1; }
int hid_get_input_report(hid_device*, unsigned char*, size_t) { return -1; }
int hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  if (dev == nullptr || string == nullptr || maxlen == 0) return -1;
  std::wcsncpy(string, L"Morvex", maxlen - 1);
  string[maxlen - 1] = L'\0';
  return 0;
}
int hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  if (dev == nullptr || string == nullptr || maxlen == 0) return -1;
  string[0] = L'\0';
  return 0;
}
int hid_get_indexed_string(hid_device*, int, wchar_t*, size_t) { return -1; }
struct hid_device_info* hid_get_device_info(hid_device*) { return nullptr; }
int hid_get_report_descriptor(hid_device*, unsigned char*, size_t) { return -1; }

}  // extern "C"
