// Helpers of the simulator tests: hex, an open hidapi device, and a second
// process running the hidapi probe.
#pragma once
#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

inline std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

inline Bytes unhex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// A 65-byte output report: report number 0, then `data`, zero-padded.
inline Bytes report(const Bytes& data) {
  Bytes r(65, 0);
  for (std::size_t i = 0; i < data.size() && i < 64; ++i) r[i + 1] = data[i];
  return r;
}

// The path of the first enumerated device with this product id.
inline std::string pathOf(unsigned short pid) {
  std::string path;
  hid_device_info* devs = hid_enumerate(0, pid);
  if (devs) path = devs->path;
  hid_free_enumeration(devs);
  return path;
}

struct Device {
  hid_device* h = nullptr;
  explicit Device(const std::string& path) : h(hid_open_path(path.c_str())) {}
  ~Device() {
    if (h) hid_close(h);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  int write(const Bytes& b) { return hid_write(h, b.data(), b.size()); }
  // One report read; empty with `n` set to the result otherwise.
  Bytes read(int timeoutMs, int* result = nullptr) {
    std::uint8_t buf[64];
    const int n = hid_read_timeout(h, buf, sizeof buf, timeoutMs);
    if (result) *result = n;
    return n > 0 ? Bytes(buf, buf + n) : Bytes();
  }
};

inline std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The hidapi probe in a process of its own, its output collected.
class Probe {
 public:
  explicit Probe(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<std::string> all{MVXSIM_PROBE_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, MVXSIM_PROBE_BIN, &fa, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    m_out = fds[0];
  }
  ~Probe() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Next output line, or "" after the time-out or at the end.
  std::string line(int timeoutMs = 5000) {
    const auto end = nowMs() + timeoutMs;
    for (;;) {
      const auto nl = m_buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = m_buf.substr(0, nl);
        m_buf.erase(0, nl + 1);
        return l;
      }
      const auto left = end - nowMs();
      if (left <= 0) return "";
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char b[4096];
      const ssize_t n = ::read(m_out, b, sizeof b);
      if (n <= 0) return "";
      m_buf.append(b, static_cast<std::size_t>(n));
    }
  }
  // Exit status (waits).
  int wait() {
    int st = -1;
    if (m_pid > 0 && waitpid(m_pid, &st, 0) == m_pid) m_pid = -1;
    return st;
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_buf;
};

}  // namespace simtest
