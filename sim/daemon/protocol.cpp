#include "daemon/protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mvxsim {
namespace wire {

void putU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putU32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putU64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putString(Bytes& out, const std::string& s) {
  const std::size_t n = s.size() > 0xFFFF ? 0xFFFF : s.size();
  putU16(out, static_cast<std::uint16_t>(n));
  out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

void appendMessage(Bytes& out, Msg type, const std::uint8_t* payload, std::size_t len) {
  putU32(out, static_cast<std::uint32_t>(len + 1));
  out.push_back(static_cast<std::uint8_t>(type));
  if (len) out.insert(out.end(), payload, payload + len);
}

bool Reader::take(std::size_t n) {
  if (!m_ok || m_len - m_pos < n) {
    m_ok = false;
    return false;
  }
  return true;
}

bool Reader::u16(std::uint16_t& v) {
  if (!take(2)) return false;
  v = static_cast<std::uint16_t>(m_data[m_pos] | (m_data[m_pos + 1] << 8));
  m_pos += 2;
  return true;
}

bool Reader::u32(std::uint32_t& v) {
  if (!take(4)) return false;
  v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | m_data[m_pos + static_cast<std::size_t>(i)];
  m_pos += 4;
  return true;
}

bool Reader::u64(std::uint64_t& v) {
  if (!take(8)) return false;
  v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | m_data[m_pos + static_cast<std::size_t>(i)];
  m_pos += 8;
  return true;
}

bool Reader::str(std::string& s) {
  std::uint16_t n = 0;
  if (!u16(n) || !take(n)) return false;
  s.assign(reinterpret_cast<const char*>(m_data + m_pos), n);
  m_pos += n;
  return true;
}

void putRecord(Bytes& out, const DeviceRecord& rec) {
  putU32(out, rec.id);
  putString(out, rec.path);
  putU16(out, rec.info.vendorId);
  putU16(out, rec.info.productId);
  putU16(out, rec.info.releaseNumber);
  putU16(out, rec.info.usagePage);
  putU16(out, rec.info.usage);
  putU32(out, static_cast<std::uint32_t>(rec.info.interfaceNumber));
  putString(out, rec.info.manufacturer);
  putString(out, rec.info.product);
  putString(out, rec.info.serial);
}

bool getRecord(Reader& r, DeviceRecord& rec) {
  std::uint32_t iface = 0;
  r.u32(rec.id);
  r.str(rec.path);
  r.u16(rec.info.vendorId);
  r.u16(rec.info.productId);
  r.u16(rec.info.releaseNumber);
  r.u16(rec.info.usagePage);
  r.u16(rec.info.usage);
  r.u32(iface);
  r.str(rec.info.manufacturer);
  r.str(rec.info.product);
  r.str(rec.info.serial);
  rec.info.interfaceNumber = static_cast<int>(static_cast<std::int32_t>(iface));
  return r.ok();
}

Bytes encodeArgs(const std::vector<std::string>& args) {
  Bytes out;
  for (const auto& a : args) {
    out.insert(out.end(), a.begin(), a.end());
    out.push_back(0);
  }
  return out;
}

bool decodeArgs(const std::uint8_t* data, std::size_t len, std::vector<std::string>& args) {
  args.clear();
  std::size_t start = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (data[i] == 0) {
      args.emplace_back(reinterpret_cast<const char*>(data + start), i - start);
      start = i + 1;
    }
  }
  return start == len;
}

MessageBuffer::Result MessageBuffer::next(Msg& type, Bytes& payload) {
  const std::size_t avail = m_buf.size() - m_pos;
  if (avail < 4) return Result::NeedMore;
  const std::uint8_t* p = m_buf.data() + m_pos;
  const std::uint32_t len = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  if (len == 0 || len > kMaxMessage) return Result::Bad;
  if (avail < 4 + static_cast<std::size_t>(len)) return Result::NeedMore;
  type = static_cast<Msg>(p[4]);
  payload.assign(p + 5, p + 4 + len);
  m_pos += 4 + len;
  if (m_pos == m_buf.size()) {
    m_buf.clear();
    m_pos = 0;
  } else if (m_pos > 65536) {
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_pos));
    m_pos = 0;
  }
  return Result::Message;
}

std::string socketPath() {
  const char* env = std::getenv("MORVEX_SIM_SOCKET");
  if (env && *env) return env;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) return std::string(xdg) + "/morvex-sim.sock";
  return "/tmp/morvex-sim-" + std::to_string(static_cast<unsigned long>(getuid())) + ".sock";
}

int connectTo(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t len) {
  while (len) {
    const ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 1000);
        continue;
      }
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// One receive that also takes the descriptors passed with the bytes: the
// first is kept in `passedFd` (when that is still -1), the others closed.
ssize_t recvWithFd(int fd, std::uint8_t* out, std::size_t len, int& passedFd) {
  constexpr std::size_t kMaxFds = 4;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  iovec iov{out, len};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int passed = -1;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
      if (passedFd < 0) {
        passedFd = passed;
      } else {
        close(passed);
      }
    }
  }
  return n;
}

// Reads exactly len bytes before the deadline (ns, 0 = none).
bool recvExact(int fd, std::uint8_t* out, std::size_t len, std::uint64_t deadline, int* passedFd) {
  while (len) {
    if (deadline) {
      const std::uint64_t now = monotonicNs();
      if (now >= deadline) return false;
      pollfd p{fd, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>((deadline - now) / 1000000 + 1));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
    }
    const ssize_t n = passedFd ? recvWithFd(fd, out, len, *passedFd) : recv(fd, out, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool recvMessage(int fd, Msg& type, Bytes& payload, int timeoutMs, int* passedFd) {
  if (passedFd) *passedFd = -1;
  const std::uint64_t deadline =
      timeoutMs < 0 ? 0 : monotonicNs() + static_cast<std::uint64_t>(timeoutMs) * 1000000u + 1;
  std::uint8_t head[kHeader];
  if (!recvExact(fd, head, sizeof head, deadline, passedFd)) return false;
  const std::uint32_t len = static_cast<std::uint32_t>(head[0]) | (static_cast<std::uint32_t>(head[1]) << 8) |
                            (static_cast<std::uint32_t>(head[2]) << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
  if (len == 0 || len > kMaxMessage) return false;
  type = static_cast<Msg>(head[4]);
  payload.resize(len - 1);
  return payload.empty() || recvExact(fd, payload.data(), payload.size(), deadline, passedFd);
}

std::uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string control(const std::string& path, const std::vector<std::string>& args, int timeoutMs) {
  const int fd = connectTo(path);
  if (fd < 0) return "error: no simulator at " + path + ": " + std::strerror(errno);
  Bytes out;
  appendMessage(out, Msg::Ctl, encodeArgs(args));
  std::string reply;
  Msg type{};
  Bytes payload;
  if (!sendAll(fd, out.data(), out.size())) {
    reply = "error: cannot send to the simulator";
  } else if (!recvMessage(fd, type, payload, timeoutMs) || type != Msg::CtlReply) {
    reply = "error: no answer from the simulator";
  } else {
    reply.assign(payload.begin(), payload.end());
  }
  close(fd);
  return reply;
}

}  // namespace wire
}  // namespace mvxsim
