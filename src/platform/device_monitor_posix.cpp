// HID device events on Linux: a libudev monitor of the "hidraw" subsystem
// and an eventfd that stops the wait, both waited on with poll(). When the
// libhidapi-hidraw.so.0 the process loaded is the device simulator's
// substitute, whose devices have no udev events, its watch of plugs and
// unplugs is waited on beside them.
#include <dlfcn.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "diag/log.h"
#include "platform/device_monitor.h"

namespace morvex {

namespace {

// A running udev daemon re-broadcasts the kernel's events once it has
// processed them (device nodes made, permissions set); without one, the
// kernel's own uevents are all there is.
constexpr const char* kUdevControl = "/run/udev/control";
constexpr const char* kSubsystem = "hidraw";

// A broken socket is given up after this many wake-ups in a row that
// brought neither an event nor an empty queue.
constexpr int kMaxFruitlessWakeups = 64;

// The simulator's substitute for hidapi tells of its devices' plugs and
// unplugs through a watch connection (hidsim_watch_open/read/close). It is
// looked for only in the hidapi library already loaded, never loaded here.
// Until the substitute knows where the simulator is (its first enumeration
// or open tells it), the watch is tried again every kRetryMs. The watch is
// connected before the process first looks at the devices where it can be
// (connectNow); one that the monitor thread connects later may have missed
// changes since that look, and is reported as such.
class SubstituteWatch {
 public:
  static constexpr int kRetryMs = 200;

  SubstituteWatch() = default;
  ~SubstituteWatch() {
    if (m_fd >= 0 && m_close != nullptr) m_close(m_fd);
    if (m_lib != nullptr) dlclose(m_lib);
  }
  SubstituteWatch(const SubstituteWatch&) = delete;
  SubstituteWatch& operator=(const SubstituteWatch&) = delete;

  // Whether the loaded hidapi is the substitute.
  bool find() {
    m_lib = dlopen("libhidapi-hidraw.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (m_lib == nullptr) return false;
    m_open = reinterpret_cast<int (*)()>(dlsym(m_lib, "hidsim_watch_open"));
    m_read = reinterpret_cast<int (*)(int)>(dlsym(m_lib, "hidsim_watch_read"));
    m_close = reinterpret_cast<void (*)(int)>(dlsym(m_lib, "hidsim_watch_close"));
    if (m_open == nullptr || m_read == nullptr || m_close == nullptr) {
      dlclose(m_lib);
      m_lib = nullptr;
      return false;
    }
    return true;
  }
  bool present() const { return m_lib != nullptr; }
  // The descriptor to poll, -1 while the watch is not connected (connects
  // when it can). A watch connected here, by the monitor thread, may have
  // missed a plug or unplug since the process looked at the devices: that
  // is reported before connectNow() can see the watch connected, so a look
  // that follows connectNow() is one after the report.
  int fd(const std::function<void(DeviceChange)>& onChange) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_fd < 0 && m_lib != nullptr) {
      m_fd = m_open();
      if (m_fd >= 0) onChange(DeviceChange::kUnknown);
    }
    return m_fd;
  }
  // Connects the watch if it is not yet, from any thread.
  void connectNow() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_fd < 0 && m_lib != nullptr) m_fd = m_open();
  }
  // Hands over every change that is waiting; a watch that ended is
  // dropped (and tried again later).
  void drain(const std::function<void(DeviceChange)>& onChange) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (;;) {
      const int r = m_fd >= 0 ? m_read(m_fd) : -1;
      if (r == 0) return;
      if (r < 0) {
        if (m_fd >= 0) m_close(m_fd);
        m_fd = -1;
        // Whatever happened while nobody watched.
        onChange(DeviceChange::kUnknown);
        return;
      }
      onChange(r == 1 ? DeviceChange::kArrival : DeviceChange::kRemoval);
    }
  }
  void abandonAfterFork() noexcept {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_lib = nullptr;  // the parent's reference
  }

 private:
  std::mutex m_lock;  // m_fd, which connectNow() sets from another thread
  void* m_lib = nullptr;
  int (*m_open)() = nullptr;
  int (*m_read)(int) = nullptr;
  void (*m_close)(int) = nullptr;
  int m_fd = -1;
};

class UdevEventSource final : public DeviceEventSource {
 public:
  UdevEventSource() = default;
  ~UdevEventSource() override {
    if (m_abandoned) return;  // the descriptors are closed; udev's objects are let go
    if (m_monitor != nullptr) udev_monitor_unref(m_monitor);
    if (m_udev != nullptr) udev_unref(m_udev);
    if (m_stopFd >= 0) close(m_stopFd);
  }

  // Sets the source up; false (logged) when any step fails.
  bool open() {
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopFd < 0) return fail("eventfd", errno);
    m_udev = udev_new();
    if (m_udev == nullptr) return fail("udev_new", errno);
    m_source = access(kUdevControl, F_OK) == 0 ? "udev" : "kernel";
    m_monitor = udev_monitor_new_from_netlink(m_udev, m_source);
    if (m_monitor == nullptr) return fail("udev_monitor_new_from_netlink", errno);
    int rc = udev_monitor_filter_add_match_subsystem_devtype(m_monitor, kSubsystem, nullptr);
    if (rc < 0) return fail("udev_monitor_filter_add_match_subsystem_devtype", -rc);
    rc = udev_monitor_enable_receiving(m_monitor);
    if (rc < 0) return fail("udev_monitor_enable_receiving", -rc);
    m_monitorFd = udev_monitor_get_fd(m_monitor);
    if (m_monitorFd < 0) return fail("udev_monitor_get_fd", -m_monitorFd);
    if (m_substitute.find()) {
      logMessage(kLogEvent, "deviceMonitorThread(): watching the simulator's devices too");
      // In a forked child the substitute knows the simulator already.
      m_substitute.connectNow();
    }
    return true;
  }

  void connectNow() override {
    if (!m_abandoned && m_substitute.present()) m_substitute.connectNow();
  }

  WaitResult wait(const std::function<void(DeviceChange)>& onChange) override {
    if (m_abandoned) return WaitResult::kFailed;
    pollfd fds[3] = {{m_stopFd, POLLIN, 0}, {m_monitorFd, POLLIN, 0}, {-1, POLLIN, 0}};
    for (;;) {
      if (m_stopped.load()) return WaitResult::kStopped;
      fds[2].fd = m_substitute.present() ? m_substitute.fd(onChange) : -1;
      fds[2].revents = 0;
      const bool retry = m_substitute.present() && fds[2].fd < 0;
      const int n = poll(fds, 3, retry ? SubstituteWatch::kRetryMs : -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        logMessage(kLogError, "deviceMonitorThread(): poll failed: %s", std::strerror(errno));
        return WaitResult::kFailed;
      }
      if (fds[0].revents != 0 || m_stopped.load()) return WaitResult::kStopped;
      if (fds[2].fd >= 0 && fds[2].revents != 0) {
        m_substitute.drain(onChange);
        if (fds[1].revents == 0) return WaitResult::kEvents;
      }
      const short revents = fds[1].revents;
      if ((revents & (POLLNVAL | POLLHUP)) != 0) {
        logMessage(kLogError, "deviceMonitorThread(): the %s monitor socket closed (0x%X)", m_source,
                   static_cast<unsigned>(revents));
        return WaitResult::kFailed;
      }
      if (revents == 0) continue;
      if (drain(onChange)) {
        m_fruitless = 0;
      } else if (++m_fruitless > kMaxFruitlessWakeups) {
        logMessage(kLogError, "deviceMonitorThread(): the %s monitor keeps failing; given up", m_source);
        return WaitResult::kFailed;
      }
      return WaitResult::kEvents;
    }
  }

  void stop() override {
    m_stopped.store(true);
    if (m_stopFd >= 0) {
      const std::uint64_t one = 1;
      ssize_t w;
      do {
        w = write(m_stopFd, &one, sizeof one);
      } while (w < 0 && errno == EINTR);
      // EAGAIN: the counter is already signalled, which is all we need.
    }
  }

  void abandonAfterFork() noexcept override {
    m_abandoned = true;
    // Only the descriptors are ours to drop: the socket is the parent's
    // too, and a message read here would be lost to the parent.
    if (m_monitorFd >= 0) close(m_monitorFd);
    if (m_stopFd >= 0) close(m_stopFd);
    m_monitorFd = -1;
    m_stopFd = -1;
    m_substitute.abandonAfterFork();
  }

  const char* description() const override { return m_source; }

 private:
  bool fail(const char* what, int error) {
    logMessage(kLogError, "deviceMonitorThread(): %s failed: %s; device changes will not be noticed", what,
               std::strerror(error));
    return false;
  }

  // Reads every queued message. True when the queue was emptied or at
  // least one message came (the wake-up was of use).
  bool drain(const std::function<void(DeviceChange)>& onChange) {
    bool useful = false;
    for (;;) {
      errno = 0;
      udev_device* device = udev_monitor_receive_device(m_monitor);
      if (device == nullptr) {
        const int error = errno;
        if (error == ENOBUFS) {
          // The socket overflowed: events were dropped.
          logMessage(kLogEvent, "deviceMonitorThread(): %s events were lost", m_source);
          onChange(DeviceChange::kUnknown);
          useful = true;
          continue;
        }
        // EAGAIN: nothing more queued. Other errors: a message that was not
        // for us (wrong sender, filtered out) or a damaged one; the
        // wake-up counts as fruitless unless something came before.
        return useful || error == EAGAIN || error == EWOULDBLOCK || error == 0;
      }
      useful = true;
      const char* action = udev_device_get_action(device);
      if (action != nullptr && std::strcmp(action, "add") == 0) {
        onChange(DeviceChange::kArrival);
      } else if (action != nullptr && std::strcmp(action, "remove") == 0) {
        onChange(DeviceChange::kRemoval);
      }
      udev_device_unref(device);
    }
  }

  udev* m_udev = nullptr;
  udev_monitor* m_monitor = nullptr;
  const char* m_source = "kernel";
  int m_monitorFd = -1;
  int m_stopFd = -1;
  int m_fruitless = 0;
  std::atomic<bool> m_stopped{false};
  bool m_abandoned = false;
  SubstituteWatch m_substitute;
};

}  // namespace

std::unique_ptr<DeviceEventSource> createHidEventSource() {
  auto source = std::make_unique<UdevEventSource>();
  if (!source->open()) return nullptr;
  return source;
}

namespace {

class StdMonitorThread final : public MonitorThread {
 public:
  explicit StdMonitorThread(std::function<void()> body) : m_thread(std::move(body)) {}
  ~StdMonitorThread() override {
    if (m_thread.joinable()) m_thread.detach();
  }
  void join() override {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::thread m_thread;
};

}  // namespace

std::unique_ptr<MonitorThread> startMonitorThread(std::function<void()> body) {
  try {
    return std::make_unique<StdMonitorThread>(std::move(body));
  } catch (const std::system_error& e) {
    logMessage(kLogError, "deviceMonitorThread(): the thread cannot start: %s", e.what());
  } catch (const std::bad_alloc&) {
  }
  return nullptr;
}

bool monitorThreadMayStartNow() { return true; }

}  // namespace morvex
