/*
 * Plays a HID device from one shared Device, which tests fill with a script and the hid_ functions
 * work through. Writes are recorded and counted; when the count reaches answerAfterWrites, the
 * answer joins the queue behind whatever is already waiting, and reads take one report at a time.
 * The counters run on across commands, so they must be set back before the next answer is armed.
 */
#include "fake_hid.h"

#include <hidapi.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace fakehid {

namespace {
Device g_device;
// hid_device is opaque; any distinct address serves as the handle.
int g_handle;
}  // namespace

Device& device() { return g_device; }
void reset() { g_device = Device(); }

std::vector<Bytes> responseReports(std::uint8_t code, std::uint8_t status, const Bytes& data) {
  Bytes frame = {code, status, static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
  frame.insert(frame.end(), data.begin(), data.end());
  std::vector<Bytes> out;
  for (std::size_t pos = 0; pos < frame.size(); pos += 64) {
    Bytes r(64, 0);
    std::copy(frame.begin() + pos, frame.begin() + std::min(frame.size(), pos + 64), r.begin());
    out.push_back(r);
  }
  return out;
}

}  // namespace fakehid

using fakehid::g_device;

extern "C" {

hid_device* HID_API_EXPORT hid_open_path(const char* path) {
  if (path == nullptr || std::strcmp(path, "fake:0") != 0) return nullptr;
  g_device.opened = true;
  return reinterpret_cast<hid_device*>(&fakehid::g_handle);
}

void HID_API_EXPORT hid_close(hid_device*) { g_device.opened = false; }

int HID_API_EXPORT hid_write(hid_device*, const unsigned char* data, size_t length) {
  const int index = static_cast<int>(g_device.writes++);
  g_device.written.emplace_back(data, data + length);
  // The write is already recorded and counted, but returning here keeps it from releasing the
  // answer.
  if (index == g_device.shortWriteAt) return 10;
  if (g_device.writes == g_device.answerAfterWrites) {
    for (const auto& r : g_device.answer) g_device.queue.push_back(r);
    g_device.readsAfterAnswer = 0;
  }
  return static_cast<int>(length);
}

int HID_API_EXPORT hid_read_timeout(hid_device*, unsigned char* data, size_t length, int) {
  if (g_device.readsAfterAnswer >= 0) {
    // Counts this read even if it fails: with failReadAt 2 the third read after the answer gives
    // -1. The default -1 never matches, as counting starts at 0.
    if (g_device.readsAfterAnswer++ == g_device.failReadAt) return -1;
  }
  if (g_device.queue.empty()) return 0;
  fakehid::Bytes r = std::move(g_device.queue.front());
  g_device.queue.pop_front();
  const std::size_t n = std::min(length, r.size());
  std::memcpy(data, r.data(), n);
  return static_cast<int>(n);
}

const wchar_t* HID_API_EXPORT hid_error(hid_device*) { return L"fake device error"; }

int HID_API_EXPORT hid_get_product_string(hid_device*, wchar_t* string, size_t maxlen) {
  if (g_device.productStringFails) return -1;
  if (maxlen > 0) std::wcsncpy(string, L"Fake", maxlen);
  return 0;
}

}  // extern "C"
