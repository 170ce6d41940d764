/*
 * Moves length-prefixed messages over TCP, with one class owning a connected socket and another
 * owning the listening one. A connection comes from connectTo() or from accept(); after that
 * sendMessage() and receiveMessage() each handle one whole message, and false means that the
 * stream may have stopped in the middle of one, so the caller should close it. A descriptor of -1
 * marks an unusable object throughout, and ownership moves with the object, so each descriptor is
 * closed once.
 */
#include "cards/vpcd_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace mvxsim {
namespace {

using Clock = std::chrono::steady_clock;

// Turns a fixed deadline into a poll() timeout. A negative timeoutMs gives -1, which poll() takes
// as no limit; a deadline already passed gives 0, so bytes that have arrived are still picked up.
int remainingMs(Clock::time_point deadline, int timeoutMs) {
  if (timeoutMs < 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

void tuneVpcdSocket(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

VpcdSocket::VpcdSocket(int fd) : m_fd(fd) {
  if (m_fd >= 0) tuneVpcdSocket(m_fd);
}

VpcdSocket::~VpcdSocket() { close(); }

// The source is set to -1 so that its destructor does not close the descriptor that now belongs
// here.
VpcdSocket::VpcdSocket(VpcdSocket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

VpcdSocket& VpcdSocket::operator=(VpcdSocket&& other) noexcept {
  if (this != &other) {
    close();
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

void VpcdSocket::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

VpcdSocket VpcdSocket::connectTo(const std::string& host, std::uint16_t port, std::string& error) {
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are accepted; the loop below tries them in the order the resolver
  // gave.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    error = std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc);
    return VpcdSocket();
  }
  // Stays as the reason only if no address gets as far as a connect attempt; otherwise the last
  // failed connect replaces it.
  error = "no address for " + host;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(list);
      error.clear();
      return VpcdSocket(fd);
    }
    // The text is built before ::close(), which could change errno.
    error = "cannot connect to " + host + ":" + service + ": " + std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return VpcdSocket();
}

bool VpcdSocket::sendMessage(const std::vector<std::uint8_t>& payload) {
  if (m_fd < 0 || payload.size() > 0xFFFF) return false;
  // Length and payload share one buffer so that they can leave in one send. A payload of 300 bytes
  // is 0x012C, so the wire starts with 01 2C and holds 302 bytes.
  std::vector<std::uint8_t> wire(payload.size() + 2);
  wire[0] = static_cast<std::uint8_t>(payload.size() >> 8);
  wire[1] = static_cast<std::uint8_t>(payload.size());
  if (!payload.empty()) std::memcpy(wire.data() + 2, payload.data(), payload.size());
  std::size_t done = 0;
  while (done < wire.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process. A send may take only part of the buffer, hence the loop.
    ssize_t n = ::send(m_fd, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool VpcdSocket::readExact(std::uint8_t* out, std::size_t n, int timeoutMs) {
  // Set once per call, so a peer that sends byte by byte does not extend the wait with each byte.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::size_t done = 0;
  while (done < n) {
    pollfd p{m_fd, POLLIN, 0};
    int rc = ::poll(&p, 1, remainingMs(deadline, timeoutMs));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t got = ::recv(m_fd, out + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the peer closed the stream, which is a failure here because bytes are still owed.
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
    // Linux drops back to delayed acknowledgements after a while; re-arm.
    int one = 1;
    (void)::setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  return true;
}

bool VpcdSocket::receiveMessage(std::vector<std::uint8_t>& payload, int timeoutMs) {
  if (m_fd < 0) return false;
  std::uint8_t len[2];
  if (!readExact(len, 2, timeoutMs)) return false;
  payload.assign((static_cast<std::size_t>(len[0]) << 8) | len[1], 0);
  // A length of 0 is a valid message with an empty payload, and nothing more is read for it.
  return payload.empty() || readExact(payload.data(), payload.size(), timeoutMs);
}

VpcdListener::~VpcdListener() {
  if (m_fd >= 0) ::close(m_fd);
}

bool VpcdListener::listen(const std::string& host, std::uint16_t port, std::string& error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton() takes dotted IPv4 only, so a name such as "localhost" fails here, unlike in
  // connectTo().
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    error = "not an IPv4 address: " + host;
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket because for port 0 the kernel chose the number at bind.
  m_port = ntohs(addr.sin_port);
  // Stored only once everything has worked, so after a failed listen accept() returns an invalid
  // socket at once.
  m_fd = fd;
  return true;
}

VpcdSocket VpcdListener::accept(int timeoutMs) {
  if (m_fd < 0) return VpcdSocket();
  pollfd p{m_fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return VpcdSocket();
  int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
  // If accept4() failed, fd is -1 and the result is simply an invalid socket.
  return VpcdSocket(fd);
}

}  // namespace mvxsim
