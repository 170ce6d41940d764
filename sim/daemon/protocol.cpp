/*
 * Carries typed, length-prefixed messages over Unix stream sockets and supplies the clock used for
 * stamps and deadlines. On the wire a 4-byte little-endian length comes first, then a type byte
 * and the payload, and the length counts both of these. control() is a full client round trip
 * built from the other functions: connect, send the encoded arguments, wait for one reply, close.
 * Its own failures come back as text starting with "error:", while the lower functions return -1
 * or false.
 */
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

// The explicit variable wins, then the runtime directory, then /tmp, where the user id keeps the
// sockets of different users apart. A variable set to an empty string counts as unset.
std::string socketPath() {
  const char* env = std::getenv("MORVEX_SIM_SOCKET");
  if (env && *env) return env;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) return std::string(xdg) + "/morvex-sim.sock";
  return "/tmp/morvex-sim-" + std::to_string(static_cast<unsigned long>(getuid())) + ".sock";
}

int connectTo(const std::string& path) {
  sockaddr_un addr{};
  // A path that exactly fills sun_path is refused too, because the terminating zero copied below
  // needs a byte.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may change errno, and control() prints it to explain the failed connect.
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
      // The send buffer of a non-blocking socket is full, so wait for room rather than spin.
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
  // Aligned for cmsghdr because the CMSG macros read headers straight out of this buffer.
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
      // Copied bytewise, since the data is not guaranteed to be aligned for an int.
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
      // The division rounds down, so 1 is added: with 400000 ns left poll() waits 1 ms instead of
      // returning at once in a busy loop.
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
  // A descriptor can come with any part of the message, so both reads below look for one. The
  // caller owns what is stored here, and it may be set even when the result is false.
  if (passedFd) *passedFd = -1;
  // One deadline covers header and payload together. The extra 1 keeps it from being 0, which
  // recvExact() takes as no deadline.
  const std::uint64_t deadline =
      timeoutMs < 0 ? 0 : monotonicNs() + static_cast<std::uint64_t>(timeoutMs) * 1000000u + 1;
  std::uint8_t head[kHeader];
  if (!recvExact(fd, head, sizeof head, deadline, passedFd)) return false;
  // Bytes 05 00 00 00 mean 5: the type byte and four bytes of payload.
  const std::uint32_t len = static_cast<std::uint32_t>(head[0]) | (static_cast<std::uint32_t>(head[1]) << 8) |
                            (static_cast<std::uint32_t>(head[2]) << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
  // A length of 0 has no room for the type and would make len - 1 wrap around. The upper limit is
  // checked before the resize, so a wild length cannot cause a huge allocation.
  if (len == 0 || len > kMaxMessage) return false;
  type = static_cast<Msg>(head[4]);
  payload.resize(len - 1);
  return payload.empty() || recvExact(fd, payload.data(), payload.size(), deadline, passedFd);
}

std::uint64_t monotonicNs() {
  // This clock does not jump when the wall time is set and is shared by processes on the machine,
  // so stamps from different clients can be compared.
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
  // Failures only set the reply text and fall through, so the descriptor is closed on each path.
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
