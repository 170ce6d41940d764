#include "uhid/uhid_transport.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "daemon/protocol.h"
#include "uhid/uhid_codec.h"

namespace mvxsim {

namespace {

class UhidTransport : public DeviceTransport {
 public:
  UhidTransport(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}

  ~UhidTransport() override {
    shutdown();
    join();
    if (m_fd >= 0) close(m_fd);
    if (m_wake >= 0) close(m_wake);
  }

  bool start(Device& device, std::string& error) override {
    m_device = &device;
    if (m_fd < 0) {
      m_fd = open(m_path.c_str(), O_RDWR | O_CLOEXEC);
      if (m_fd < 0) {
        error = "cannot open " + m_path + ": " + std::strerror(errno);
        return false;
      }
    }
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
      error = "eventfd failed";
      return false;
    }
    if (!writeEvent(uhid::encodeCreate2(device.info()))) {
      error = "UHID_CREATE2 failed: " + std::string(std::strerror(errno));
      return false;
    }
    m_created = true;
    m_worker = std::thread([this] { run(); });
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
  }

  void join() override {
    if (m_worker.joinable() && std::this_thread::get_id() != m_worker.get_id()) m_worker.join();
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

  void run() {
    Bytes buf(uhid::eventSize());
    while (!m_stop) {
      pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
      const int r = poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) break;
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t n = read(m_fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      uhid::Event ev;
      if (!uhid::decodeEvent(buf.data(), static_cast<std::size_t>(n), ev)) continue;
      if (ev.type == UHID_OUTPUT && ev.rtype == UHID_OUTPUT_REPORT) {
        const Bytes report = uhid::modelOutput(ev);
        m_device->handleOutput(0, wire::monotonicNs(), report.data(), report.size());
      } else if (ev.type == UHID_GET_REPORT) {
        writeEvent(uhid::encodeGetReportReply(ev.id, EIO));
      } else if (ev.type == UHID_SET_REPORT) {
        writeEvent(uhid::encodeSetReportReply(ev.id, EIO));
      }
    }
  }

  std::string m_path;
  int m_fd = -1;
  int m_wake = -1;
  bool m_created = false;
  Device* m_device = nullptr;
  std::thread m_worker;
  std::atomic<bool> m_stop{false};
  std::mutex m_writeLock;
};

}  // namespace

std::unique_ptr<DeviceTransport> makeUhidTransport(const std::string& devPath) {
  return std::make_unique<UhidTransport>(devPath, -1);
}

std::unique_ptr<DeviceTransport> makeUhidTransportOnFd(int fd) {
  return std::make_unique<UhidTransport>(std::string(), fd);
}

}  // namespace mvxsim
