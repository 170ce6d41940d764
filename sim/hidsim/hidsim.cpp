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
// daemon.
#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
// The daemon answers a sync mark at once, whatever its device is doing.
constexpr int kSyncTimeoutMs = 5000;
constexpr std::size_t kMaxWrite = 4097;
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

// The error of calls without a device, per thread (so the text returned by
// hid_error(NULL) stays valid for its thread).
thread_local std::wstring t_globalError = L"Success";
thread_local std::wstring t_errorCopy;

void setGlobalError(const std::wstring& e) { t_globalError = e; }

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

int connectDaemon() {
  const std::string path = wire::socketPath();
  const int fd = wire::connectTo(path);
  if (fd < 0) setGlobalError(L"no simulator at " + widen(path) + L": " + widen(std::strerror(errno)));
  return fd;
}

}  // namespace

struct hid_device_ {
  int fd = -1;
  wire::DeviceRecord rec;
  std::wstring manufacturer, product, serial;
  hid_device_info* info = nullptr;
  std::atomic<bool> nonblocking{false};
  std::atomic<bool> gone{false};
  std::atomic<std::uint64_t> lastWriteNs{0};
  CounterMap heldByDaemon;

  struct Report {
    Bytes data;
    bool own;  // answers a write of this handle
  };

  std::mutex readLock;  // queue, in, the sync marks, and receiving on fd
  std::deque<Report> queue;
  std::size_t foreign = 0;  // reports in `queue` that are not own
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

  // With readLock held: parse what arrived.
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

  // With readLock held.
  void dropOldest(bool foreignOnly) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (foreignOnly && it->own) continue;
      if (!it->own) --foreign;
      queue.erase(it);
      return;
    }
  }

  // With readLock held.
  Bytes takeFront() {
    Bytes r = std::move(queue.front().data);
    if (!queue.front().own) --foreign;
    queue.pop_front();
    return r;
  }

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

  void markGone(const std::wstring& why) {
    if (!gone.exchange(true)) setError(why);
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

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) {
  (void)wire::socketPath();
  return 0;
}

int HID_API_EXPORT HID_API_CALL hid_exit(void) { return 0; }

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
    if (!head) setGlobalError(L"No HID devices found in the system.");
    else setGlobalError(L"Success");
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
    if (!answered) {
      close(fd);
      setGlobalError(L"no answer from the simulator");
      return nullptr;
    }
    if (type != wire::Msg::Opened) {
      close(fd);
      setGlobalError(L"Failed to open a device with path '" + widen(p) + L"': " +
                     widen(std::string(reply.begin(), reply.end())));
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
    wire::Reader rd(reply.data(), reply.size());
    if (!wire::getRecord(rd, dev->rec)) {
      close(fd);
      delete dev;
      setGlobalError(L"bad answer from the simulator");
      return nullptr;
    }
    dev->fd = fd;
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
    wire::putU64(dev->out, wire::monotonicNs());
    dev->out.insert(dev->out.end(), data, data + length);
    dev->lastWriteNs = wire::monotonicNs();
    if (!wire::sendAll(dev->fd, dev->out.data(), dev->out.size())) {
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
        milliseconds > 0 ? wire::monotonicNs() + static_cast<std::uint64_t>(milliseconds) * 1000000u : 0;
    bool synced = false;
    for (;;) {
      // Reports that came before the device went away are still handed
      // out, in order; after them every read fails at once.
      if (!dev->queue.empty()) {
        const Bytes r = dev->takeFront();
        const std::size_t n = r.size() < length ? r.size() : length;
        if (n) std::memcpy(data, r.data(), n);
        return static_cast<int>(n);
      }
      if (dev->gone) return -1;
      if (milliseconds == 0) {
        if (synced) return 0;
        // Nothing here: what the device emitted before this call may still
        // be on its way.
        dev->catchUp();
        synced = true;
        continue;
      }
      const std::uint64_t spinStart = wire::monotonicNs();
      if (spinStart - dev->lastWriteNs.load() < kSpinAfterWriteNs) {
        bool got = false;
        while (!(got = dev->receive(false)) && !dev->gone && wire::monotonicNs() - spinStart < kSpinNs) {
        }
        if (got || dev->gone) continue;
      }
      if (milliseconds < 0) {
        dev->receive(true);
        continue;
      }
      const std::uint64_t now = wire::monotonicNs();
      if (now >= deadline) return 0;
      pollfd p{dev->fd, POLLIN, 0};
      const int wait = static_cast<int>((deadline - now + 999999) / 1000000);
      const int r = poll(&p, 1, wait);
      if (r < 0 && errno != EINTR) {
        dev->markGone(L"poll failed: " + widen(std::strerror(errno)));
        return -1;
      }
      if (r > 0) dev->receive(false);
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
  close(dev->fd);
  freeInfo(dev->info);
  delete dev;
}

}  // extern "C"

namespace {

// A string query answers from what the daemon said at open, once it is sure
// the device is still there.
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
  dev->setError(L"hid_get_indexed_string: not supported by hidraw");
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
