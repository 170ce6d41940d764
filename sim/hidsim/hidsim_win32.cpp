// The hidapi substitute for Windows programs: hidapi.dll with hidapi's C
// interface, served by the morvex-sim daemon over TCP (wine has no AF_UNIX
// sockets; the daemon's TCP listener relays to its Unix socket, see
// daemon/tcp_relay.h). The daemon is found through MORVEX_SIM_TCP=HOST:PORT,
// read at every hid_enumerate and hid_open*.
//
// The semantics are those of the Linux substitute (hidsim.cpp): one
// connection per open device; every input report of the device is queued
// for every open connection, the answers to the connection's own writes
// marked; at most kUnreadLimit unread reports of exchanges that other
// handles started are kept (oldest dropped); a zero-time-out read with
// nothing queued asks the daemon for a sync mark, so that a flush leaves
// nothing behind (no input counter crosses TCP); reads with a time-out wait
// on the socket; after an unplug, reports that came before are still read,
// then every read, write and string query fails.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <hidapi.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "daemon/protocol.h"

using mvxsim::Bytes;
namespace wire = mvxsim::wire;

namespace {

constexpr std::size_t kUnreadLimit = 64;
constexpr std::size_t kQueueLimit = 4096;
constexpr int kRequestTimeoutMs = 10000;
constexpr int kSyncTimeoutMs = 5000;
constexpr std::size_t kMaxWrite = 4097;

std::uint64_t nowNs() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return f.QuadPart > 0 ? f.QuadPart : 1;
  }();
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  return static_cast<std::uint64_t>(c.QuadPart / frequency) * 1000000000u +
         static_cast<std::uint64_t>(c.QuadPart % frequency) * 1000000000u / static_cast<std::uint64_t>(frequency);
}

// UTF-8 to UTF-16 (wchar_t is 16 bits here).
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::wstring(s.begin(), s.end());
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &out[0], n);
  return out;
}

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

hid_device_info* makeInfo(const wire::DeviceRecord& rec) {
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
    hid_device_info* next = d->next;
    std::free(d->path);
    std::free(d->serial_number);
    std::free(d->manufacturer_string);
    std::free(d->product_string);
    std::free(d);
    d = next;
  }
}

thread_local std::wstring t_globalError = L"Success";
thread_local std::wstring t_errorCopy;

void setGlobalError(const std::wstring& e) { t_globalError = e; }

bool sendAll(SOCKET s, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    const int chunk = len > 0x10000000u ? 0x10000000 : static_cast<int>(len);
    const int n = send(s, reinterpret_cast<const char*>(data), chunk, 0);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

enum class Wait { kReady, kTimedOut, kFailed };

// Waits until s is readable (or closed). timeoutMs < 0: for ever.
Wait waitSocket(SOCKET s, int timeoutMs) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLRDNORM;
  const int r = WSAPoll(&p, 1, timeoutMs);
  if (r > 0) return Wait::kReady;
  return r == 0 ? Wait::kTimedOut : Wait::kFailed;
}

bool waitReadable(SOCKET s, int timeoutMs) { return waitSocket(s, timeoutMs) == Wait::kReady; }

bool recvExact(SOCKET s, std::uint8_t* out, std::size_t len, std::uint64_t deadlineNs) {
  while (len > 0) {
    if (deadlineNs != 0) {
      const std::uint64_t now = nowNs();
      if (now >= deadlineNs) return false;
      if (!waitReadable(s, static_cast<int>((deadlineNs - now + 999999) / 1000000))) return false;
    }
    const int n = recv(s, reinterpret_cast<char*>(out), len > 65536 ? 65536 : static_cast<int>(len), 0);
    if (n <= 0) return false;
    out += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool recvMessage(SOCKET s, wire::Msg& type, Bytes& payload, int timeoutMs) {
  const std::uint64_t deadline = timeoutMs < 0 ? 0 : nowNs() + static_cast<std::uint64_t>(timeoutMs) * 1000000u + 1;
  std::uint8_t head[wire::kHeader];
  if (!recvExact(s, head, sizeof head, deadline)) return false;
  const std::uint32_t len = static_cast<std::uint32_t>(head[0]) | (static_cast<std::uint32_t>(head[1]) << 8) |
                            (static_cast<std::uint32_t>(head[2]) << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
  if (len == 0 || len > wire::kMaxMessage) return false;
  type = static_cast<wire::Msg>(head[4]);
  payload.resize(len - 1);
  return payload.empty() || recvExact(s, payload.data(), payload.size(), deadline);
}

bool request(SOCKET s, wire::Msg type, const Bytes& payload, wire::Msg& replyType, Bytes& reply) {
  Bytes out;
  wire::appendMessage(out, type, payload);
  return sendAll(s, out.data(), out.size()) && recvMessage(s, replyType, reply, kRequestTimeoutMs);
}

bool winsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// A connection to the daemon's TCP listener, or INVALID_SOCKET (error set).
SOCKET connectDaemon() {
  const char* env = std::getenv("MORVEX_SIM_TCP");
  const std::string target = env != nullptr ? env : "";
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= target.size()) {
    setGlobalError(L"MORVEX_SIM_TCP is not set to HOST:PORT");
    return INVALID_SOCKET;
  }
  if (!winsockReady()) {
    setGlobalError(L"WSAStartup failed");
    return INVALID_SOCKET;
  }
  const std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    setGlobalError(L"cannot resolve " + widen(target));
    return INVALID_SOCKET;
  }
  SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  const bool ok = s != INVALID_SOCKET && connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
  freeaddrinfo(found);
  if (!ok) {
    setGlobalError(L"no simulator at " + widen(target) + L": error " + std::to_wstring(WSAGetLastError()));
    if (s != INVALID_SOCKET) closesocket(s);
    return INVALID_SOCKET;
  }
  const BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

}  // namespace

struct hid_device_ {
  SOCKET sock = INVALID_SOCKET;
  wire::DeviceRecord rec;
  std::wstring manufacturer, product, serial;
  hid_device_info* info = nullptr;
  std::atomic<bool> nonblocking{false};
  std::atomic<bool> gone{false};

  struct Report {
    Bytes data;
    bool own;
  };

  std::mutex readLock;  // queue, in, the sync marks, and receiving
  std::deque<Report> queue;
  std::size_t foreign = 0;
  wire::MessageBuffer in;
  std::uint32_t syncSent = 0;
  std::uint32_t syncSeen = 0;

  std::mutex writeLock;
  Bytes out;

  std::mutex errorLock;
  std::wstring error = L"Success";

  void setError(const std::wstring& e) {
    std::lock_guard<std::mutex> g(errorLock);
    error = e;
  }

  void markGone(const std::wstring& why) {
    if (!gone.exchange(true)) setError(why);
  }

  // With readLock held.
  void parse() {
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
        if (!own && ++foreign > kUnreadLimit) dropOldest(true);
        if (queue.size() > kQueueLimit) dropOldest(false);
      } else if (type == wire::Msg::Synced) {
        wire::Reader rd(payload.data(), payload.size());
        std::uint32_t seq = 0;
        if (rd.u32(seq)) syncSeen = seq;
      } else if (type == wire::Msg::Gone) {
        markGone(L"device disconnected");
        return;
      }
    }
  }

  void dropOldest(bool foreignOnly) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (foreignOnly && it->own) continue;
      if (!it->own) --foreign;
      queue.erase(it);
      return;
    }
  }

  Bytes takeFront() {
    Bytes r = std::move(queue.front().data);
    if (!queue.front().own) --foreign;
    queue.pop_front();
    return r;
  }

  bool send(const Bytes& msg) {
    std::lock_guard<std::mutex> g(writeLock);
    return sendAll(sock, msg.data(), msg.size());
  }

  // With readLock held: one receive, waiting at most timeoutMs (< 0: for
  // ever). False when nothing came; the connection's end marks the device
  // gone.
  bool receive(int timeoutMs) {
    const Wait w = waitSocket(sock, timeoutMs);
    if (w == Wait::kFailed) {
      markGone(L"poll failed: error " + std::to_wstring(WSAGetLastError()));
      return false;
    }
    if (w == Wait::kTimedOut) return false;
    std::uint8_t buf[16384];
    const int n = recv(sock, reinterpret_cast<char*>(buf), sizeof buf, 0);
    if (n > 0) {
      in.append(buf, static_cast<std::size_t>(n));
      parse();
      return true;
    }
    markGone(n == 0 ? L"device disconnected"
                    : L"connection to the simulator failed: error " + std::to_wstring(WSAGetLastError()));
    return false;
  }

  // With readLock held: everything waiting on the socket.
  void drain() {
    while (!gone && receive(0)) {
    }
  }

  // With readLock held and `queue` empty: a sync mark brings in every
  // report the device emitted for this handle before the call.
  void syncWithDaemon() {
    const std::uint32_t seq = ++syncSent;
    Bytes body;
    wire::putU32(body, seq);
    Bytes msg;
    wire::appendMessage(msg, wire::Msg::Sync, body);
    if (!send(msg)) {
      markGone(L"device disconnected");
      return;
    }
    const std::uint64_t deadline = nowNs() + static_cast<std::uint64_t>(kSyncTimeoutMs) * 1000000u;
    while (static_cast<std::int32_t>(syncSeen - seq) < 0 && !gone) {
      const std::uint64_t now = nowNs();
      if (now >= deadline) return;
      receive(static_cast<int>((deadline - now + 999999) / 1000000));
    }
  }
};

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) { return winsockReady() ? 0 : -1; }

int HID_API_EXPORT HID_API_CALL hid_exit(void) { return 0; }

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  try {
    const SOCKET s = connectDaemon();
    if (s == INVALID_SOCKET) return nullptr;
    wire::Msg type{};
    Bytes reply;
    const bool ok = request(s, wire::Msg::Enum, {}, type, reply) && type == wire::Msg::EnumReply;
    closesocket(s);
    if (!ok) {
      setGlobalError(L"no answer from the simulator");
      return nullptr;
    }
    wire::Reader rd(reply.data(), reply.size());
    std::uint32_t count = 0;
    if (!rd.u32(count)) return nullptr;
    hid_device_info* head = nullptr;
    hid_device_info** tail = &head;
    for (std::uint32_t i = 0; i < count; ++i) {
      wire::DeviceRecord rec;
      if (!wire::getRecord(rd, rec)) break;
      if ((vendor_id && rec.info.vendorId != vendor_id) || (product_id && rec.info.productId != product_id)) continue;
      hid_device_info* info = makeInfo(rec);
      if (!info) break;
      *tail = info;
      tail = &info->next;
    }
    setGlobalError(head ? L"Success" : L"No HID devices found in the system.");
    return head;
  } catch (...) {
    return nullptr;
  }
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) { freeInfo(devs); }

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
  if (!path) {
    setGlobalError(L"no path given");
    return nullptr;
  }
  try {
    const SOCKET s = connectDaemon();
    if (s == INVALID_SOCKET) return nullptr;
    wire::Msg type{};
    Bytes reply;
    const std::string p(path);
    if (!request(s, wire::Msg::Open, Bytes(p.begin(), p.end()), type, reply)) {
      closesocket(s);
      setGlobalError(L"no answer from the simulator");
      return nullptr;
    }
    if (type != wire::Msg::Opened) {
      closesocket(s);
      setGlobalError(L"Failed to open a device with path '" + widen(p) + L"': " +
                     widen(std::string(reply.begin(), reply.end())));
      return nullptr;
    }
    auto* dev = new (std::nothrow) hid_device_;
    if (dev == nullptr) {
      closesocket(s);
      setGlobalError(L"out of memory");
      return nullptr;
    }
    wire::Reader rd(reply.data(), reply.size());
    if (!wire::getRecord(rd, dev->rec)) {
      closesocket(s);
      delete dev;
      setGlobalError(L"bad answer from the simulator");
      return nullptr;
    }
    dev->sock = s;
    dev->manufacturer = widen(dev->rec.info.manufacturer);
    dev->product = widen(dev->rec.info.product);
    dev->serial = widen(dev->rec.info.serial);
    dev->info = makeInfo(dev->rec);
    setGlobalError(L"Success");
    return dev;
  } catch (...) {
    setGlobalError(L"out of memory");
    return nullptr;
  }
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                                 const wchar_t* serial_number) {
  hid_device_info* devs = hid_enumerate(vendor_id, product_id);
  std::string path;
  for (hid_device_info* d = devs; d; d = d->next) {
    if (serial_number && (!d->serial_number || std::wcscmp(serial_number, d->serial_number) != 0)) continue;
    path = d->path;
    break;
  }
  hid_free_enumeration(devs);
  if (path.empty()) {
    setGlobalError(L"Device with requested VID/PID/(SerialNumber) not found");
    return nullptr;
  }
  return hid_open_path(path.c_str());
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  if (!dev) return -1;
  if (!data || length < 2 || length > kMaxWrite) {
    dev->setError(L"Invalid argument");
    return -1;
  }
  if (dev->gone) {
    dev->setError(L"device disconnected");
    return -1;
  }
  try {
    std::lock_guard<std::mutex> g(dev->writeLock);
    dev->out.clear();
    wire::putU32(dev->out, static_cast<std::uint32_t>(1 + 8 + length));
    dev->out.push_back(static_cast<std::uint8_t>(wire::Msg::Write));
    wire::putU64(dev->out, nowNs());  // replaced by the relay's clock
    dev->out.insert(dev->out.end(), data, data + length);
    if (!sendAll(dev->sock, dev->out.data(), dev->out.size())) {
      dev->markGone(L"device disconnected");
      return -1;
    }
  } catch (...) {
    dev->setError(L"out of memory");
    return -1;
  }
  return static_cast<int>(length);
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data, size_t length,
                                                 int milliseconds) {
  if (!dev) return -1;
  if (!data && length) {
    dev->setError(L"Invalid argument");
    return -1;
  }
  try {
    std::lock_guard<std::mutex> g(dev->readLock);
    const std::uint64_t deadline =
        milliseconds > 0 ? nowNs() + static_cast<std::uint64_t>(milliseconds) * 1000000u : 0;
    bool synced = false;
    for (;;) {
      if (!dev->queue.empty()) {
        const Bytes r = dev->takeFront();
        const std::size_t n = r.size() < length ? r.size() : length;
        if (n) std::memcpy(data, r.data(), n);
        return static_cast<int>(n);
      }
      if (dev->gone) return -1;
      if (milliseconds == 0) {
        if (synced) return 0;
        dev->drain();
        if (dev->queue.empty() && !dev->gone) dev->syncWithDaemon();
        synced = true;
        continue;
      }
      if (milliseconds < 0) {
        dev->receive(-1);
        continue;
      }
      const std::uint64_t now = nowNs();
      if (now >= deadline) return 0;
      dev->receive(static_cast<int>((deadline - now + 999999) / 1000000));
    }
  } catch (...) {
    dev->setError(L"out of memory");
    return -1;
  }
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length) {
  if (!dev) return -1;
  return hid_read_timeout(dev, data, length, dev->nonblocking ? 0 : -1);
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device* dev, int nonblock) {
  if (!dev) return -1;
  dev->nonblocking = nonblock != 0;
  return 0;
}

int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device* dev, const unsigned char*, size_t) {
  if (!dev) return -1;
  dev->setError(L"the simulated device has no feature reports");
  return -1;
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device* dev, unsigned char*, size_t) {
  if (!dev) return -1;
  dev->setError(L"the simulated device has no feature reports");
  return -1;
}

int HID_API_EXPORT HID_API_CALL hid_get_input_report(hid_device* dev, unsigned char*, size_t) {
  if (!dev) return -1;
  dev->setError(L"the simulated device does not answer input report requests");
  return -1;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
  if (!dev) return;
  closesocket(dev->sock);
  freeInfo(dev->info);
  delete dev;
}

}  // extern "C"

namespace {

int copyString(hid_device* dev, const std::wstring& s, wchar_t* string, size_t maxlen) {
  if (!dev) return -1;
  if (!string || maxlen == 0) {
    dev->setError(L"Invalid argument");
    return -1;
  }
  {
    std::unique_lock<std::mutex> g(dev->readLock, std::try_to_lock);
    if (g.owns_lock()) {
      try {
        dev->drain();
      } catch (...) {
      }
    }
  }
  if (dev->gone) {
    dev->setError(L"device disconnected");
    return -1;
  }
  std::wcsncpy(string, s.c_str(), maxlen);
  string[maxlen - 1] = L'\0';
  return 0;
}

}  // namespace

extern "C" {

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return dev ? copyString(dev, dev->manufacturer, string, maxlen) : -1;
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return dev ? copyString(dev, dev->product, string, maxlen) : -1;
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return dev ? copyString(dev, dev->serial, string, maxlen) : -1;
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_get_device_info(hid_device* dev) {
  if (!dev) return nullptr;
  if (!dev->info) dev->setError(L"out of memory");
  return dev->info;
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t) {
  if (!dev) return -1;
  dev->setError(L"hid_get_indexed_string: not supported");
  return -1;
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
  if (!dev) return t_globalError.c_str();
  std::lock_guard<std::mutex> g(dev->errorLock);
  t_errorCopy = dev->error;
  return t_errorCopy.c_str();
}

HID_API_EXPORT const struct hid_api_version* HID_API_CALL hid_version(void) {
  static const hid_api_version v = {HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH};
  return &v;
}

HID_API_EXPORT const char* HID_API_CALL hid_version_str(void) { return HID_API_VERSION_STR; }

}  // extern "C"
