#include "uhid/uhid_transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/protocol.h"
#include "uhid/uhid_codec.h"

namespace mvxsim {

namespace {

// How long start() waits for the kernel to bind a device made on /dev/uhid
// (UHID_START) and for its /dev/hidrawN to appear. Under software emulation
// a bind takes some tens of milliseconds; without a HID driver (no
// hid-generic) it never comes, and the device is served all the same.
constexpr int kBindWaitMs = 5000;

// A HID_PHYS text of its own for every device this process makes.
std::string nextPhys() {
  static std::atomic<unsigned> counter{0};
  return "morvex-sim/" + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1) + 1);
}

// The /dev/hidrawN of the kernel HID device whose HID_PHYS is `phys`, once
// its node exists; "" while there is none.
std::string hidrawNodeOf(const std::string& phys) {
  const std::string want = "HID_PHYS=" + phys;
  DIR* dir = opendir("/sys/class/hidraw");
  if (dir == nullptr) return "";
  std::string found;
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, "hidraw", 6) != 0) continue;
    std::ifstream uevent(std::string("/sys/class/hidraw/") + e->d_name + "/device/uevent");
    std::string line;
    bool match = false;
    while (std::getline(uevent, line)) {
      if (line == want) {
        match = true;
        break;
      }
    }
    if (!match) continue;
    struct stat st{};
    const std::string node = std::string("/dev/") + e->d_name;
    if (stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) found = node;
    break;
  }
  closedir(dir);
  return found;
}

class UhidTransport : public DeviceTransport {
 public:
  UhidTransport(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}

  ~UhidTransport() override {
    shutdown();
    join();
    if (m_fd >= 0) close(m_fd);
    if (m_wake >= 0) close(m_wake);
    if (m_syncWake >= 0) close(m_syncWake);
  }

  bool start(Device& device, std::string& error) override {
    m_device = &device;
    const bool kernel = m_fd < 0;  // a descriptor given by a test has no kernel behind it
    if (m_fd < 0) {
      m_fd = open(m_path.c_str(), O_RDWR | O_CLOEXEC);
      if (m_fd < 0) {
        error = "cannot open " + m_path + ": " + std::strerror(errno);
        return false;
      }
    }
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_syncWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0 || m_syncWake < 0) {
      error = "eventfd failed";
      return false;
    }
    const std::string phys = nextPhys();
    if (!writeEvent(uhid::encodeCreate2(device.info(), phys))) {
      error = "UHID_CREATE2 failed: " + std::string(std::strerror(errno));
      return false;
    }
    m_created = true;
    m_worker = std::thread([this] { run(); });
    if (kernel) waitForBind(phys);
    return true;
  }

  void deliver(const std::uint8_t* report, std::size_t len) override {
    if (m_stop) return;
    writeEvent(uhid::encodeInput2(report, len));
  }

  void shutdown() override {
    if (m_stop.exchange(true)) return;
    if (m_created) writeEvent(uhid::encodeDestroy());
    if (m_wake >= 0) {
      const std::uint64_t one = 1;
      ssize_t r = write(m_wake, &one, sizeof one);
      (void)r;
    }
    std::lock_guard<std::mutex> g(m_stateLock);
    m_stateCv.notify_all();
  }

  void join() override {
    if (m_worker.joinable() && std::this_thread::get_id() != m_worker.get_id()) m_worker.join();
  }

  // Every output event the kernel had queued for the device when the call
  // came is handed to the model before it returns (or timeoutMs passed): a
  // client's write is queued by the time its hid_write returns.
  void sync(int timeoutMs) override {
    if (m_stop || !m_worker.joinable() || std::this_thread::get_id() == m_worker.get_id()) return;
    std::unique_lock<std::mutex> g(m_stateLock);
    const std::uint64_t ticket = ++m_syncRequested;
    const std::uint64_t one = 1;
    ssize_t r = write(m_syncWake, &one, sizeof one);
    (void)r;
    m_stateCv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_stop || m_syncDone >= ticket; });
  }

 private:
  bool writeEvent(const Bytes& ev) {
    std::lock_guard<std::mutex> g(m_writeLock);
    for (;;) {
      const ssize_t n = write(m_fd, ev.data(), ev.size());
      if (n < 0 && errno == EINTR) continue;
      return n == static_cast<ssize_t>(ev.size());
    }
  }

  // Waits, with a bound, until the kernel has started the device and its
  // hidraw node exists, so that a client that enumerates after `plug` (or
  // after the daemon came up) finds it.
  void waitForBind(const std::string& phys) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBindWaitMs);
    {
      std::unique_lock<std::mutex> g(m_stateLock);
      if (!m_stateCv.wait_until(g, deadline, [&] { return m_started || m_stop; })) {
        std::fprintf(stderr, "morvex-sim: the kernel did not start %s within %d ms (is hid-generic loaded?)\n",
                     phys.c_str(), kBindWaitMs);
        return;
      }
      if (m_stop) return;
    }
    while (hidrawNodeOf(phys).empty()) {
      if (m_stop || std::chrono::steady_clock::now() >= deadline) {
        if (!m_stop) std::fprintf(stderr, "morvex-sim: no hidraw node for %s within %d ms\n", phys.c_str(), kBindWaitMs);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Reads and handles one event; false when the descriptor has ended.
  bool handleOne(Bytes& buf) {
    const ssize_t n = read(m_fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    uhid::Event ev;
    if (!uhid::decodeEvent(buf.data(), static_cast<std::size_t>(n), ev)) return true;
    if (ev.type == UHID_OUTPUT && ev.rtype == UHID_OUTPUT_REPORT) {
      const Bytes report = uhid::modelOutput(ev);
      m_device->handleOutput(0, wire::monotonicNs(), report.data(), report.size());
    } else if (ev.type == UHID_GET_REPORT) {
      writeEvent(uhid::encodeGetReportReply(ev.id, EIO));
    } else if (ev.type == UHID_SET_REPORT) {
      writeEvent(uhid::encodeSetReportReply(ev.id, EIO));
    } else if (ev.type == UHID_START) {
      std::lock_guard<std::mutex> g(m_stateLock);
      m_started = true;
      m_stateCv.notify_all();
    }
    return true;
  }

  // Handles every event queued now; false when the descriptor has ended.
  bool drain(Bytes& buf) {
    for (;;) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return !(p.revents & (POLLHUP | POLLERR | POLLNVAL));
      if (!handleOne(buf)) return false;
    }
  }

  void run() {
    Bytes buf(uhid::eventSize());
    while (!m_stop) {
      pollfd fds[3] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}, {m_syncWake, POLLIN, 0}};
      const int r = poll(fds, 3, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) break;
      if (fds[2].revents & POLLIN) {
        std::uint64_t count = 0;
        ssize_t n = read(m_syncWake, &count, sizeof count);
        (void)n;
        std::uint64_t target = 0;
        {
          std::lock_guard<std::mutex> g(m_stateLock);
          target = m_syncRequested;
        }
        const bool open = drain(buf);
        {
          std::lock_guard<std::mutex> g(m_stateLock);
          if (m_syncDone < target) m_syncDone = target;
          m_stateCv.notify_all();
        }
        if (!open) break;
        continue;
      }
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
      if (!(fds[0].revents & POLLIN)) continue;
      if (!handleOne(buf)) break;
    }
    // Nobody waits for a sync that can no longer be served.
    std::lock_guard<std::mutex> g(m_stateLock);
    m_syncDone = m_syncRequested;
    m_stateCv.notify_all();
  }

  std::string m_path;
  int m_fd = -1;
  int m_wake = -1;
  int m_syncWake = -1;  // sync() asks the worker to drain the queue
  bool m_created = false;
  Device* m_device = nullptr;
  std::thread m_worker;
  std::atomic<bool> m_stop{false};
  std::mutex m_writeLock;
  // Guards m_started and the sync counters; m_stateCv tells their changes.
  std::mutex m_stateLock;
  std::condition_variable m_stateCv;
  bool m_started = false;
  std::uint64_t m_syncRequested = 0;
  std::uint64_t m_syncDone = 0;
};

}  // namespace

std::unique_ptr<DeviceTransport> makeUhidTransport(const std::string& devPath) {
  return std::make_unique<UhidTransport>(devPath, -1);
}

std::unique_ptr<DeviceTransport> makeUhidTransportOnFd(int fd) {
  return std::make_unique<UhidTransport>(std::string(), fd);
}

}  // namespace mvxsim
