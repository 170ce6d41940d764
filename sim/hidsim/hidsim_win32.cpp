// The hidapi substitute for Windows programs: hidapi.dll with hidapi's C
// interface, served by the morvex-sim daemon over TCP (wine has no AF_UNIX
// sockets; the daemon's TCP listener relays to its Unix socket, see
// daemon/tcp_relay.h). The daemon is found through MORVEX_SIM_TCP=HOST:PORT,
// read at every hid_enumerate, hid_open* and hidsim_watch_open.
//
// The semantics are those of the Linux substitute (hidsim.cpp): one
// connection per open device; every input report of the device is queued
// for every open connection, the answers to the connection's own writes
// marked; at most kUnreadLimit unread reports of exchanges that other
// handles started are kept (oldest dropped); a zero-time-out read with
// nothing queued asks the daemon for a sync mark, so that a flush leaves
// nothing behind (no input counter crosses TCP); reads with a time-out wait
// on the socket; after an unplug, reports that came before are still read,
// then every read, write and string query fails. What does not depend on
// the socket is shared with it (hidsim_core.h).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <new>
#include <string>

#include "hidsim/hidsim_core.h"

using namespace hidsim;

namespace {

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
      const std::uint64_t now = clockNs();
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
  const std::uint64_t deadline = timeoutMs < 0 ? 0 : clockNs() + static_cast<std::uint64_t>(timeoutMs) * 1000000u + 1;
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

// An environment variable's value, "" when it is not set. Read through the
// system's block (which takes its own lock), so that the device monitor's
// thread may read it while others change the environment.
std::string environmentValue(const char* name) {
  char small[256];
  const DWORD n = GetEnvironmentVariableA(name, small, sizeof small);
  if (n == 0) return {};
  if (n < sizeof small) return std::string(small, n);
  std::string big(n, '\0');
  const DWORD got = GetEnvironmentVariableA(name, &big[0], n);
  if (got == 0 || got >= n) return {};
  big.resize(got);
  return big;
}

// A connection to the daemon's TCP listener, or INVALID_SOCKET (error set).
SOCKET connectDaemon() {
  const std::string target = environmentValue("MORVEX_SIM_TCP");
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

namespace hidsim {

std::uint64_t clockNs() {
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

const wchar_t* const kIndexedStringError = L"hid_get_indexed_string: not supported";

}  // namespace hidsim

struct hid_device_ : DeviceCore {
  SOCKET sock = INVALID_SOCKET;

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
    const std::uint64_t deadline = clockNs() + static_cast<std::uint64_t>(kSyncTimeoutMs) * 1000000u;
    while (static_cast<std::int32_t>(syncSeen - seq) < 0 && !gone) {
      const std::uint64_t now = clockNs();
      if (now >= deadline) return;
      receive(static_cast<int>((deadline - now + 999999) / 1000000));
    }
  }
};

namespace hidsim {

DeviceCore& core(hid_device* dev) { return *dev; }

void drain(hid_device* dev) { dev->drain(); }

// No input counter crosses TCP: a sync mark after what is waiting here.
void catchUp(hid_device* dev) {
  dev->drain();
  if (dev->queue.empty() && !dev->gone) dev->syncWithDaemon();
}

int waitInput(hid_device* dev, std::uint64_t deadlineNs) {
  if (deadlineNs == 0) {
    dev->receive(-1);
    return 1;
  }
  const std::uint64_t now = clockNs();
  if (now >= deadlineNs) return 0;
  dev->receive(static_cast<int>((deadlineNs - now + 999999) / 1000000));
  return 1;
}

bool sendFramed(hid_device* dev) { return sendAll(dev->sock, dev->out.data(), dev->out.size()); }

void closeConnection(hid_device* dev) {
  closesocket(dev->sock);
  delete dev;
}

}  // namespace hidsim

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) { return winsockReady() ? 0 : -1; }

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
    return listDevices(reply, vendor_id, product_id);
  } catch (...) {
    return nullptr;
  }
}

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
    const bool answered = request(s, wire::Msg::Open, Bytes(p.begin(), p.end()), type, reply);
    if (!openAnswered(answered, type, reply, p)) {
      closesocket(s);
      return nullptr;
    }
    auto* dev = new (std::nothrow) hid_device_;
    if (dev == nullptr) {
      closesocket(s);
      setGlobalError(L"out of memory");
      return nullptr;
    }
    if (!dev->describe(reply)) {
      closesocket(s);
      delete dev;
      setGlobalError(L"bad answer from the simulator");
      return nullptr;
    }
    dev->sock = s;
    setGlobalError(L"Success");
    return dev;
  } catch (...) {
    setGlobalError(L"out of memory");
    return nullptr;
  }
}

}  // extern "C"

// ---- device changes (not part of hidapi) ----
//
// A watch connection that the daemon tells of every plug and unplug (as
// the Linux substitute's hidsim_watch_*), so that a running program hears
// of them as it would through WM_DEVICECHANGE: the library's device monitor
// watches it when it finds these functions in the hidapi.dll it is linked
// with. A Windows socket cannot be waited on beside a message queue, so the
// watch carries an event object that is set whenever something may be
// waiting on the connection (WSAEventSelect). MORVEX_SIM_NO_WATCH=1 makes
// the watch refuse to open, as if the substitute had none.

struct hidsim_watch {
  SOCKET sock = INVALID_SOCKET;
  WSAEVENT event = WSA_INVALID_EVENT;
};

extern "C" {

// A watch of the daemon that MORVEX_SIM_TCP names, or null (no daemon
// there, or the variable unset).
HID_API_EXPORT hidsim_watch* HID_API_CALL hidsim_watch_open(void) {
  if (environmentValue("MORVEX_SIM_NO_WATCH") == "1") return nullptr;
  auto* watch = new (std::nothrow) hidsim_watch;
  if (watch == nullptr) return nullptr;
  watch->sock = connectDaemon();
  bool ok = watch->sock != INVALID_SOCKET;
  if (ok) {
    Bytes out;
    wire::appendMessage(out, wire::Msg::Watch, Bytes{});
    ok = sendAll(watch->sock, out.data(), out.size());
  }
  if (ok) {
    // Returned once the daemon has it in place (its first message).
    wire::Msg type{};
    Bytes payload;
    ok = recvMessage(watch->sock, type, payload, kRequestTimeoutMs) && type == wire::Msg::Changed &&
         payload.size() == 1 && payload[0] == wire::kChangeWatching;
  }
  if (ok) {
    watch->event = WSACreateEvent();
    // From here on the socket is non-blocking; reads follow the event.
    ok = watch->event != WSA_INVALID_EVENT && WSAEventSelect(watch->sock, watch->event, FD_READ | FD_CLOSE) == 0;
  }
  if (!ok) {
    if (watch->sock != INVALID_SOCKET) closesocket(watch->sock);
    if (watch->event != WSA_INVALID_EVENT) WSACloseEvent(watch->event);
    delete watch;
    return nullptr;
  }
  return watch;
}

// The event to wait on: set when a change (or the connection's end) may be
// waiting; hidsim_watch_read resets it.
HID_API_EXPORT HANDLE HID_API_CALL hidsim_watch_event(hidsim_watch* watch) {
  return watch != nullptr ? watch->event : nullptr;
}

// The next change: 1 a device was plugged, 2 one was unplugged, 0 none is
// waiting, -1 the watch ended (the daemon is gone). Never blocks.
HID_API_EXPORT int HID_API_CALL hidsim_watch_read(hidsim_watch* watch) {
  if (watch == nullptr) return -1;
  // The event first: what comes after this is signalled anew (the receive
  // below enables the next notification).
  WSANETWORKEVENTS seen{};
  WSAEnumNetworkEvents(watch->sock, watch->event, &seen);
  const Wait w = waitSocket(watch->sock, 0);
  if (w == Wait::kTimedOut) return 0;
  if (w == Wait::kFailed) return -1;
  wire::Msg type{};
  Bytes payload;
  // A Changed message is written whole at once: it is there to read.
  try {
    if (!recvMessage(watch->sock, type, payload, 1000) || type != wire::Msg::Changed || payload.size() != 1) return -1;
  } catch (...) {
    return -1;
  }
  return payload[0] == wire::kChangeArrival || payload[0] == wire::kChangeRemoval ? payload[0] : 0;
}

HID_API_EXPORT void HID_API_CALL hidsim_watch_close(hidsim_watch* watch) {
  if (watch == nullptr) return;
  closesocket(watch->sock);
  WSACloseEvent(watch->event);
  delete watch;
}

}  // extern "C"
