// The hidapi substitute: libhidapi-hidraw.so.0 with hidapi's C interface,
// served by the morvex-sim daemon instead of the kernel's hidraw devices.
//
// Every open device is one stream connection to the daemon; the daemon
// queues each input report of the device for every open connection at once
// and marks the reports that answer the connection's own writes. A
// connection keeps at most kUnreadLimit unread reports of exchanges that
// other handles started (oldest dropped), as hidraw keeps a ring per open
// file; the answers to its own writes are kept whole (up to kQueueLimit
// reports in all), since a device hands out an answer only as fast as the
// host reads it. A zero-time-out read (and a non-blocking hid_read) with
// nothing queued here must see every report the device emitted before it
// began, as it would on hidraw, so that a flush of the input queue leaves
// nothing behind: the handle's input counter, which the daemon shares with
// it read-only (protocol.h), says whether the daemon still holds any report
// for it; at 0 everything emitted is on the socket already, and the read
// takes what is there without waiting. Otherwise (or with a daemon that
// shares no counter) it asks the daemon for a sync mark, which comes back
// behind everything the device had emitted for this handle. When the device
// is unplugged the daemon ends the stream: reports that arrived before are
// still read, then every read, write and string query fails with an error
// text. Writes go out at once with the writer's
// clock stamp (the daemon's overlap watch uses it). Reads with a time-out
// wait on the socket itself, so a round trip costs one send and one or two
// receives. The daemon is found through MORVEX_SIM_SOCKET (read at every
// hid_init, hid_enumerate and hid_open*), with the same default as the
// daemon. A device path is the device's node (a file the daemon makes beside
// its socket): hid_open_path opens it for reading and writing first, so the
// node's owner and mode decide who may use the device, as a hidraw node's
// do. What does not depend on the socket is shared with the Windows form
// (hidsim_core.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "hidsim/hidsim_core.h"

using namespace hidsim;

namespace {

// A zero-time-out read takes at most this much from the socket in one go
// once it has a report to hand out (the rest waits for the next read).
constexpr int kDrainReceives = 64;
// Right after a write the answer usually follows within microseconds: a
// read then polls the socket for a short while before it sleeps in poll(),
// which saves the wake-up of a sleeping thread.
constexpr std::uint64_t kSpinAfterWriteNs = 200000;
constexpr std::uint64_t kSpinNs = 40000;
// A sync mark needs the daemon's worker that serves the connections, which
// may have to wake up first: long enough a spin to cover that.
constexpr std::uint64_t kSyncSpinNs = 150000;

// One request/answer on a fresh connection; with `passedFd`, the
// descriptor that came with the answer (or -1), the caller's to close.
bool request(int fd, wire::Msg type, const Bytes& payload, wire::Msg& replyType, Bytes& reply,
             int* passedFd = nullptr) {
  if (passedFd) *passedFd = -1;
  Bytes out;
  wire::appendMessage(out, type, payload);
  return wire::sendAll(fd, out.data(), out.size()) &&
         wire::recvMessage(fd, replyType, reply, kRequestTimeoutMs, passedFd);
}

// The input counter the daemon passed, mapped read-only; empty when none
// came or it is not one (the handle then syncs instead).
class CounterMap {
 public:
  CounterMap() = default;
  // Maps the descriptor (which stays the caller's).
  explicit CounterMap(int fd) {
    if (fd < 0) return;
    struct stat st{};
    // Sealed against shrinking, so that reading the mapping cannot fault.
    const int seals = fcntl(fd, F_GET_SEALS);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(wire::kInputCounterSize) ||
        seals < 0 || !(seals & F_SEAL_SHRINK)) {
      return;
    }
    void* map = mmap(nullptr, wire::kInputCounterSize, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) m_map = map;
  }
  ~CounterMap() {
    if (m_map) munmap(m_map, wire::kInputCounterSize);
  }
  CounterMap(CounterMap&& o) noexcept : m_map(o.m_map) { o.m_map = nullptr; }
  CounterMap& operator=(CounterMap&& o) noexcept {
    std::swap(m_map, o.m_map);
    return *this;
  }
  CounterMap(const CounterMap&) = delete;
  CounterMap& operator=(const CounterMap&) = delete;

  // The count of reports the daemon still holds for the handle, or null.
  const wire::InputCounter* get() const { return static_cast<const wire::InputCounter*>(m_map); }

 private:
  void* m_map = nullptr;
};

// The daemon's socket path as the last hid_init, hid_enumerate or hid_open
// read it, for the device watch: the library's monitor thread opens that,
// and must not read the environment while the program's threads may be
// changing it. Plain storage: the monitor thread may still run while the
// process's static objects are destroyed at exit.
std::mutex g_pathLock;
char g_lastPath[4096];

std::string rememberSocketPath() {
  std::string path = wire::socketPath();
  std::lock_guard<std::mutex> g(g_pathLock);
  const std::size_t n = path.size() < sizeof g_lastPath ? path.size() : 0;
  std::memcpy(g_lastPath, path.data(), n);
  g_lastPath[n] = '\0';
  return path;
}

int connectDaemon() {
  const std::string path = rememberSocketPath();
  const int fd = wire::connectTo(path);
  if (fd < 0) setGlobalError(L"no simulator at " + widen(path) + L": " + widen(std::strerror(errno)));
  return fd;
}

}  // namespace

namespace hidsim {

std::wstring widen(const std::string& s) {
  std::wstring out;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned long cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      len = 0;
    }
    if (len == 0 || i + len > s.size()) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      ++i;
      continue;
    }
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return out;
}

std::uint64_t clockNs() { return wire::monotonicNs(); }

const wchar_t* const kIndexedStringError = L"hid_get_indexed_string: not supported by hidraw";

}  // namespace hidsim

struct hid_device_ : DeviceCore {
  int fd = -1;
  CounterMap heldByDaemon;

  bool send(const Bytes& msg) {
    std::lock_guard<std::mutex> g(writeLock);
    return wire::sendAll(fd, msg.data(), msg.size());
  }

  // With readLock held: asks the daemon for a sync mark and receives until
  // it comes, so that `queue` holds every report the device had emitted for
  // this handle before the call.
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
    const std::uint64_t start = wire::monotonicNs();
    const std::uint64_t deadline = start + static_cast<std::uint64_t>(kSyncTimeoutMs) * 1000000u;
    auto pending = [&] { return static_cast<std::int32_t>(syncSeen - seq) < 0; };
    // The mark usually comes back within microseconds.
    while (pending() && !gone && wire::monotonicNs() - start < kSyncSpinNs) receive(false);
    while (pending() && !gone) {
      const std::uint64_t now = wire::monotonicNs();
      if (now >= deadline) return;
      pollfd p{fd, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>((deadline - now + 999999) / 1000000));
      if (r < 0 && errno != EINTR) {
        markGone(L"poll failed: " + widen(std::strerror(errno)));
        return;
      }
      if (r > 0) receive(false);
    }
  }


  // With readLock held: one receive; blocking or not. False when nothing
  // came (would block) — the connection's end marks the device gone.
  bool receive(bool block) {
    std::uint8_t buf[16384];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, block ? 0 : MSG_DONTWAIT);
      if (n > 0) {
        in.append(buf, static_cast<std::size_t>(n));
        parse();
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      markGone(n == 0 ? L"device disconnected" : L"connection to the simulator failed: " + widen(std::strerror(errno)));
      return false;
    }
  }

  // With readLock held: everything that is waiting on the socket.
  void drain() {
    while (!gone && receive(false)) {
    }
  }

  // With readLock held and `queue` empty: brings in every report the device
  // emitted for this handle before the call.
  void catchUp() {
    const wire::InputCounter* held = heldByDaemon.get();
    if (held && held->load(std::memory_order_acquire) == 0) {
      // All of it is on the socket: take what is there, without waiting.
      // Once a report is here the rest may wait for the next read.
      for (int n = 0; !gone && (queue.empty() || n < kDrainReceives) && receive(false); ++n) {
      }
      return;
    }
    syncWithDaemon();
  }
};

namespace hidsim {

DeviceCore& core(hid_device* dev) { return *dev; }

void drain(hid_device* dev) { dev->drain(); }

void catchUp(hid_device* dev) { dev->catchUp(); }

int waitInput(hid_device* dev, std::uint64_t deadlineNs) {
  const std::uint64_t spinStart = wire::monotonicNs();
  if (spinStart - dev->lastWriteNs.load() < kSpinAfterWriteNs) {
    bool got = false;
    while (!(got = dev->receive(false)) && !dev->gone && wire::monotonicNs() - spinStart < kSpinNs) {
    }
    if (got || dev->gone) return 1;
  }
  if (deadlineNs == 0) {
    dev->receive(true);
    return 1;
  }
  const std::uint64_t now = wire::monotonicNs();
  if (now >= deadlineNs) return 0;
  pollfd p{dev->fd, POLLIN, 0};
  const int r = poll(&p, 1, static_cast<int>((deadlineNs - now + 999999) / 1000000));
  if (r < 0 && errno != EINTR) {
    dev->markGone(L"poll failed: " + widen(std::strerror(errno)));
    return -1;
  }
  if (r > 0) dev->receive(false);
  return 1;
}

bool sendFramed(hid_device* dev) { return wire::sendAll(dev->fd, dev->out.data(), dev->out.size()); }

void closeConnection(hid_device* dev) {
  close(dev->fd);
  delete dev;
}

}  // namespace hidsim

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) {
  // The device watch can be opened from here on, before the first look at
  // the devices.
  try {
    (void)rememberSocketPath();
  } catch (...) {
    // Out of memory: the first enumeration or open tells the path instead.
  }
  return 0;
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id,
                                                                  unsigned short product_id) {
  try {
    const int fd = connectDaemon();
    if (fd < 0) return nullptr;
    wire::Msg type{};
    Bytes reply;
    const bool ok = request(fd, wire::Msg::Enum, {}, type, reply) && type == wire::Msg::EnumReply;
    close(fd);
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
    // The device's node decides who may open it, as /dev/hidrawN does.
    if (path[0] == '/') {
      const int node = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (node < 0) {
        setGlobalError(L"Failed to open a device with path '" + widen(path) + L"': " + widen(std::strerror(errno)));
        return nullptr;
      }
      close(node);
    }
    const int fd = connectDaemon();
    if (fd < 0) return nullptr;
    wire::Msg type{};
    Bytes reply;
    const std::string p(path);
    int counterFd = -1;
    const bool answered = request(fd, wire::Msg::Open, Bytes(p.begin(), p.end()), type, reply, &counterFd);
    CounterMap counter;
    if (answered && type == wire::Msg::Opened) counter = CounterMap(counterFd);
    if (counterFd >= 0) close(counterFd);  // the mapping outlives it
    if (!openAnswered(answered, type, reply, p)) {
      close(fd);
      return nullptr;
    }
    hid_device_* dev = nullptr;
    try {
      dev = new hid_device_;
    } catch (...) {
      close(fd);
      throw;
    }
    dev->heldByDaemon = std::move(counter);
    if (!dev->describe(reply)) {
      close(fd);
      delete dev;
      setGlobalError(L"bad answer from the simulator");
      return nullptr;
    }
    dev->fd = fd;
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
// A watch connection that the daemon tells of every plug and unplug, so
// that a running process hears of them as it would through udev: the
// library's device monitor watches it when it finds these functions in the
// libhidapi-hidraw.so.0 it has loaded.

extern "C" {

// The connection's descriptor (to poll for input), or -1 (also before the
// first hid_init, hid_enumerate or hid_open told where the daemon is). Once it is
// returned, every later plug and unplug is told on it.
__attribute__((visibility("default"))) int hidsim_watch_open(void) {
  char path[sizeof g_lastPath];
  {
    std::lock_guard<std::mutex> g(g_pathLock);
    std::memcpy(path, g_lastPath, sizeof path);
  }
  if (path[0] == '\0') return -1;
  const int fd = wire::connectTo(path);
  if (fd < 0) return -1;
  Bytes out;
  wire::appendMessage(out, wire::Msg::Watch, Bytes{});
  if (!wire::sendAll(fd, out.data(), out.size())) {
    close(fd);
    return -1;
  }
  // Returned once the daemon has it in place: a change from then on is
  // told on it.
  wire::Msg type{};
  Bytes payload;
  if (!wire::recvMessage(fd, type, payload, kRequestTimeoutMs) || type != wire::Msg::Changed || payload.size() != 1 ||
      payload[0] != wire::kChangeWatching) {
    close(fd);
    return -1;
  }
  return fd;
}

// The next change: 1 a device was plugged, 2 one was unplugged, 0 none is
// waiting, -1 the watch ended (the daemon is gone).
__attribute__((visibility("default"))) int hidsim_watch_read(int fd) {
  pollfd p{fd, POLLIN, 0};
  const int n = poll(&p, 1, 0);
  if (n == 0) return 0;
  if (n < 0) return errno == EINTR ? 0 : -1;
  wire::Msg type{};
  Bytes payload;
  // A Changed message is written whole at once: it is there to read.
  if (!wire::recvMessage(fd, type, payload, 1000) || type != wire::Msg::Changed || payload.size() != 1) return -1;
  return payload[0] == wire::kChangeArrival || payload[0] == wire::kChangeRemoval ? payload[0] : 0;
}

__attribute__((visibility("default"))) void hidsim_watch_close(int fd) {
  if (fd >= 0) close(fd);
}

}  // extern "C"
