/*
 * Keeps the state of an open handle and implements the hidapi calls on top of it, leaving the
 * connection to the hooks in the header. Received bytes collect in `in`; parse() turns them into
 * queued reports, sync marks or the end of the device, and hid_read_timeout hands the reports out.
 * Writes are framed into `out` and sent under a separate lock, so a blocked read does not hold up
 * a write. The `gone` flag is set once and never cleared here; queued reports can still be read
 * after it.
 */
#include "hidsim/hidsim_core.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>

namespace hidsim {

namespace {

thread_local std::wstring t_globalError = L"Success";
// Holds the text hid_error last returned for a device on this thread.
thread_local std::wstring t_errorCopy;

// Allocated with malloc because freeInfo releases it with free; the + 1 takes the terminator
// along. Null when memory runs out.
wchar_t* wdup(const std::wstring& s) {
  auto* p = static_cast<wchar_t*>(std::malloc((s.size() + 1) * sizeof(wchar_t)));
  if (p) std::wmemcpy(p, s.c_str(), s.size() + 1);
  return p;
}

char* sdup(const std::string& s) {
  auto* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// A string query answers from what the daemon said at open, once it is sure
// the device is still there.
int copyString(hid_device* dev, const std::wstring& s, wchar_t* string, size_t maxlen) {
  DeviceCore& d = core(dev);
  if (!string || maxlen == 0) {
    d.setError(L"Invalid argument");
    return -1;
  }
  {
    // Only tries the lock: a blocking read may hold it for as long as no report comes, and a
    // string query must not wait for that. The thread that holds it receives for itself and sets
    // `gone` if the stream ends.
    std::unique_lock<std::mutex> g(d.readLock, std::try_to_lock);
    if (g.owns_lock()) {
      try {
        // Brings in an end of stream that is waiting unread on the socket, which would otherwise
        // go unnoticed here. Reports that come along are queued for the next read.
        drain(dev);
      } catch (...) {
      }
    }
  }
  if (d.gone) {
    d.setError(L"device disconnected");
    return -1;
  }
  std::wcsncpy(string, s.c_str(), maxlen);
  // wcsncpy writes no terminator when the text fills the buffer: with maxlen 4, "abcdef" is cut to
  // "abc" here.
  string[maxlen - 1] = L'\0';
  return 0;
}

int unsupported(hid_device* dev, const wchar_t* why) {
  if (!dev) return -1;
  core(dev).setError(why);
  return -1;
}

}  // namespace

void setGlobalError(const std::wstring& e) { t_globalError = e; }

hid_device_info* makeInfo(const wire::DeviceRecord& rec) {
  // Zeroed memory leaves the pointers null until they are set. The string copies may stay null
  // when memory runs out, which freeInfo accepts.
  auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
  if (!info) return nullptr;
  info->path = sdup(rec.path);
  info->vendor_id = rec.info.vendorId;
  info->product_id = rec.info.productId;
  info->serial_number = wdup(widen(rec.info.serial));
  info->release_number = rec.info.releaseNumber;
  info->manufacturer_string = wdup(widen(rec.info.manufacturer));
  info->product_string = wdup(widen(rec.info.product));
  info->usage_page = rec.info.usagePage;
  info->usage = rec.info.usage;
  info->interface_number = rec.info.interfaceNumber;
  info->next = nullptr;
  info->bus_type = HID_API_BUS_USB;
  return info;
}

void freeInfo(hid_device_info* d) {
  while (d) {
    // Read before the node is freed.
    hid_device_info* next = d->next;
    std::free(d->path);
    std::free(d->serial_number);
    std::free(d->manufacturer_string);
    std::free(d->product_string);
    std::free(d);
    d = next;
  }
}

// The answer is a 32-bit count followed by that many records. Null can mean a bad answer or no
// match; an unreadable record ends the list, and the devices before it are still returned.
hid_device_info* listDevices(const Bytes& reply, unsigned short vendorId, unsigned short productId) {
  wire::Reader rd(reply.data(), reply.size());
  std::uint32_t count = 0;
  if (!rd.u32(count)) return nullptr;
  hid_device_info* head = nullptr;
  // Points at the link to fill next, first `head` and then the last node's `next`, so the daemon's
  // order is kept without a special case for the first device.
  hid_device_info** tail = &head;
  for (std::uint32_t i = 0; i < count; ++i) {
    wire::DeviceRecord rec;
    if (!wire::getRecord(rd, rec)) break;
    if ((vendorId && rec.info.vendorId != vendorId) || (productId && rec.info.productId != productId)) continue;
    hid_device_info* info = makeInfo(rec);
    if (!info) break;
    *tail = info;
    tail = &info->next;
  }
  setGlobalError(head ? L"Success" : L"No HID devices found in the system.");
  return head;
}

bool openAnswered(bool answered, wire::Msg type, const Bytes& reply, const std::string& path) {
  if (!answered) {
    setGlobalError(L"no answer from the simulator");
    return false;
  }
  if (type != wire::Msg::Opened) {
    // Any other answer is taken as a refusal, with its payload as the reason in text.
    setGlobalError(L"Failed to open a device with path '" + widen(path) + L"': " +
                   widen(std::string(reply.begin(), reply.end())));
    return false;
  }
  return true;
}

DeviceCore::~DeviceCore() { freeInfo(info); }

void DeviceCore::setError(const std::wstring& e) {
  std::lock_guard<std::mutex> g(errorLock);
  error = e;
}

void DeviceCore::markGone(const std::wstring& why) {
  // Only the first caller sets the text, so the original cause is not replaced by a later one.
  if (!gone.exchange(true)) setError(why);
}

// Called once on a new handle: `info` is overwritten without being freed. It may end up null when
// memory is short, which does not fail the open; hid_get_device_info reports it.
bool DeviceCore::describe(const Bytes& reply) {
  wire::Reader rd(reply.data(), reply.size());
  if (!wire::getRecord(rd, rec)) return false;
  manufacturer = widen(rec.info.manufacturer);
  product = widen(rec.info.product);
  serial = widen(rec.info.serial);
  info = makeInfo(rec);
  return true;
}

// Takes every complete message from `in` and leaves a partial one for the next receive. Messages
// of other types are skipped.
void DeviceCore::parse() {
  wire::Msg type{};
  Bytes payload;
  for (;;) {
    const auto r = in.next(type, payload);
    if (r == wire::MessageBuffer::Result::NeedMore) return;
    if (r == wire::MessageBuffer::Result::Bad) {
      markGone(L"garbled data from the simulator");
      return;
    }
    if (type == wire::Msg::Input || type == wire::Msg::OwnInput) {
      const bool own = type == wire::Msg::OwnInput;
      queue.push_back({std::move(payload), own});
      payload = Bytes();
      // The 65th foreign report pushes out the oldest foreign one and brings the count back to 64;
      // own answers in front of it stay.
      if (!own && ++foreign > kUnreadLimit) dropOldest(true);
      // The overall limit drops the front report whichever kind it is, so own answers can be lost
      // here.
      if (queue.size() > kQueueLimit) dropOldest(false);
    } else if (type == wire::Msg::Synced) {
      wire::Reader rd(payload.data(), payload.size());
      std::uint32_t seq = 0;
      // The waiting side compares this with the number it sent. The reports ahead of the mark are
      // already queued by now, as messages are handled in order.
      if (rd.u32(seq)) syncSeen = seq;
    } else if (type == wire::Msg::Gone) {
      markGone(L"device disconnected");
      return;
    }
  }
}

void DeviceCore::dropOldest(bool foreignOnly) {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (foreignOnly && it->own) continue;
    // `foreign` has to follow every removal, here and in takeFront; otherwise the limit in parse()
    // would act at the wrong count.
    if (!it->own) --foreign;
    queue.erase(it);
    return;
  }
}

// The queue must not be empty. The move takes only the data, so `own` is still valid on the next
// line.
Bytes DeviceCore::takeFront() {
  Bytes r = std::move(queue.front().data);
  if (!queue.front().own) --foreign;
  queue.pop_front();
  return r;
}

// A report longer than the buffer loses its tail, since it has left the queue: 64 bytes read into
// 16 return 16, and the other 48 are gone.
int DeviceCore::copyFront(unsigned char* data, std::size_t length) {
  const Bytes r = takeFront();
  const std::size_t n = r.size() < length ? r.size() : length;
  if (n) std::memcpy(data, r.data(), n);
  return static_cast<int>(n);
}

void DeviceCore::frameWrite(const unsigned char* data, std::size_t length, std::uint64_t stampNs) {
  out.clear();
  // The length covers type, stamp and report: a 65-byte report gives 74, and 78 bytes with the
  // length field itself.
  wire::putU32(out, static_cast<std::uint32_t>(1 + 8 + length));
  out.push_back(static_cast<std::uint8_t>(wire::Msg::Write));
  wire::putU64(out, stampNs);
  out.insert(out.end(), data, data + length);
}

}  // namespace hidsim

using hidsim::core;

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_exit(void) { return 0; }

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) { hidsim::freeInfo(devs); }

HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                                 const wchar_t* serial_number) {
  hid_device_info* devs = hid_enumerate(vendor_id, product_id);
  std::string path;
  for (hid_device_info* d = devs; d; d = d->next) {
    if (serial_number && (!d->serial_number || std::wcscmp(serial_number, d->serial_number) != 0)) continue;
    // Copied because the list is freed before the path is used.
    path = d->path;
    break;
  }
  hid_free_enumeration(devs);
  if (path.empty()) {
    hidsim::setGlobalError(L"Device with requested VID/PID/(SerialNumber) not found");
    return nullptr;
  }
  return hid_open_path(path.c_str());
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  if (!dev) return -1;
  hidsim::DeviceCore& d = core(dev);
  if (!data || length < 2 || length > hidsim::kMaxWrite) {
    d.setError(L"Invalid argument");
    return -1;
  }
  if (d.gone) {
    d.setError(L"device disconnected");
    return -1;
  }
  try {
    // Covers framing and sending, as `out` is shared by all writers of the handle.
    std::lock_guard<std::mutex> g(d.writeLock);
    d.frameWrite(data, length, hidsim::clockNs());
    // Set before sending, so a reader that starts to wait while the answer is on its way already
    // sees a recent write and polls first.
    d.lastWriteNs = hidsim::clockNs();
    if (!hidsim::sendFramed(dev)) {
      d.markGone(L"device disconnected");
      return -1;
    }
  } catch (...) {
    d.setError(L"out of memory");
    return -1;
  }
  return static_cast<int>(length);
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data, size_t length,
                                                 int milliseconds) {
  if (!dev) return -1;
  hidsim::DeviceCore& d = core(dev);
  if (!data && length) {
    d.setError(L"Invalid argument");
    return -1;
  }
  try {
    std::lock_guard<std::mutex> g(d.readLock);
    // 250 ms gives now + 250,000,000 ns. Zero stands for no deadline and is meant for negative
    // time-outs; a time-out of 0 never gets to waitInput.
    const std::uint64_t deadline =
        milliseconds > 0 ? hidsim::clockNs() + static_cast<std::uint64_t>(milliseconds) * 1000000u : 0;
    bool synced = false;
    for (;;) {
      // Reports that came before the device went away are still handed
      // out, in order; after them every read fails at once.
      if (!d.queue.empty()) return d.copyFront(data, length);
      if (d.gone) return -1;
      if (milliseconds == 0) {
        // One catch-up is enough: if the queue is still empty on the second pass, the read returns
        // 0.
        if (synced) return 0;
        // Nothing here: what the device emitted before this call may still
        // be on its way.
        hidsim::catchUp(dev);
        synced = true;
        continue;
      }
      // 1 does not promise a report, as only part of a message may have come, so the loop looks at
      // the queue again under the same deadline.
      const int r = hidsim::waitInput(dev, deadline);
      if (r <= 0) return r;
    }
  } catch (...) {
    d.setError(L"out of memory");
    return -1;
  }
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length) {
  if (!dev) return -1;
  return hid_read_timeout(dev, data, length, core(dev).nonblocking ? 0 : -1);
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device* dev, int nonblock) {
  if (!dev) return -1;
  // hid_read looks at the flag when it starts, so a read that is already waiting is not affected.
  core(dev).nonblocking = nonblock != 0;
  return 0;
}

int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device* dev, const unsigned char*, size_t) {
  return hidsim::unsupported(dev, L"the simulated device has no feature reports");
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device* dev, unsigned char*, size_t) {
  return hidsim::unsupported(dev, L"the simulated device has no feature reports");
}

int HID_API_EXPORT HID_API_CALL hid_get_input_report(hid_device* dev, unsigned char*, size_t) {
  return hidsim::unsupported(dev, L"the simulated device does not answer input report requests");
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
  if (!dev) return;
  // Deletes the handle without taking its locks, so no other call on it may still be running.
  hidsim::closeConnection(dev);
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return dev ? hidsim::copyString(dev, core(dev).manufacturer, string, maxlen) : -1;
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return dev ? hidsim::copyString(dev, core(dev).product, string, maxlen) : -1;
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return dev ? hidsim::copyString(dev, core(dev).serial, string, maxlen) : -1;
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_get_device_info(hid_device* dev) {
  if (!dev) return nullptr;
  hidsim::DeviceCore& d = core(dev);
  if (!d.info) d.setError(L"out of memory");
  // Owned by the handle and freed with it: the caller must not free it or use it after hid_close.
  return d.info;
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t) {
  return hidsim::unsupported(dev, hidsim::kIndexedStringError);
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
  if (!dev) return hidsim::t_globalError.c_str();
  hidsim::DeviceCore& d = core(dev);
  std::lock_guard<std::mutex> g(d.errorLock);
  // Copied under the lock because another thread may replace d.error at any time. The returned
  // pointer holds until this thread asks for a device error again, on whichever handle.
  hidsim::t_errorCopy = d.error;
  return hidsim::t_errorCopy.c_str();
}

HID_API_EXPORT const struct hid_api_version* HID_API_CALL hid_version(void) {
  static const hid_api_version v = {HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH};
  return &v;
}

HID_API_EXPORT const char* HID_API_CALL hid_version_str(void) { return HID_API_VERSION_STR; }

}  // extern "C"
