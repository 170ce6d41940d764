/*
 * Runs one accept thread plus one thread per relayed connection. start() opens the listener and a
 * wake pipe and launches the accept loop, which pairs each accepted socket with a new Unix socket
 * connection in a Link and also collects links marked done. A relay thread only shuts its two
 * sockets down; reap() joins it before closing them, so the descriptors stay valid while the
 * thread may use them. stop() ends the accept loop first, then the links, then the listener and
 * the pipe.
 */
#include "daemon/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "daemon/protocol.h"

namespace mvxsim {

bool splitHostPort(const std::string& hostPort, std::string& host, std::uint16_t& port) {
  const std::size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= hostPort.size()) return false;
  host = hostPort.substr(0, colon);
  unsigned long value = 0;
  for (std::size_t i = colon + 1; i < hostPort.size(); ++i) {
    const char c = hostPort[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so value cannot overflow however long the text is: 70000 passes as
    // 7000 and fails on its last digit.
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

TcpRelay::~TcpRelay() { stop(); }

bool TcpRelay::start(const std::string& hostPort, const std::string& unixPath, std::string& error) {
  std::string host;
  std::uint16_t port = 0;
  if (!splitHostPort(hostPort, host, port)) {
    error = "--tcp wants HOST:PORT, not " + hostPort;
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton() resolves no names, so localhost is mapped by hand and other host names are
  // refused.
  if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) != 1) {
    error = "not an IPv4 address: " + host;
    return false;
  }
  m_unixPath = unixPath;
  m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (m_listen < 0 || setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_listen, 128) != 0 ||
      pipe2(m_wake, O_CLOEXEC) != 0) {
    error = "tcp " + hostPort + ": " + std::strerror(errno);
    stop();
    return false;
  }
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks the port at bind(), so the real one is read back here.
  getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
  m_port = ntohs(addr.sin_port);
  m_acceptor = std::thread([this] { acceptLoop(); });
  return true;
}

void TcpRelay::stop() {
  if (m_wake[1] >= 0) {
    const char c = 0;
    ssize_t r = write(m_wake[1], &c, 1);
    (void)r;
  }
  // Joined before reap(true), so that no link can be added after the last ones are collected.
  if (m_acceptor.joinable()) m_acceptor.join();
  reap(true);
  if (m_listen >= 0) close(m_listen);
  for (int& fd : m_wake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  m_listen = -1;
}

void TcpRelay::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    // The time limit lets finished links be reaped about once a second even when nobody connects.
    const int n = poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    reap(false);
    if (!(fds[0].revents & POLLIN)) continue;
    const int tcp = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (tcp < 0) continue;
    const int one = 1;
    setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int local = wire::connectTo(m_unixPath);
    if (local < 0) {
      close(tcp);
      continue;
    }
    auto link = std::make_unique<Link>();
    link->tcp = tcp;
    link->local = local;
    Link* raw = link.get();
    std::lock_guard<std::mutex> g(m_lock);
    m_links.push_back(std::move(link));
    raw->thread = std::thread([this, raw] { relay(*raw); });
  }
}

void TcpRelay::reap(bool all) {
  std::list<std::unique_ptr<Link>> finished;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto it = m_links.begin(); it != m_links.end();) {
      if (all || (*it)->done) {
        if (all) {
          // Wakes a relay thread that sits in poll() without a time limit; the join below would
          // otherwise wait for its peers to hang up.
          shutdown((*it)->tcp, SHUT_RDWR);
          shutdown((*it)->local, SHUT_RDWR);
        }
        finished.push_back(std::move(*it));
        it = m_links.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& link : finished) {
    if (link->thread.joinable()) link->thread.join();
    close(link->tcp);
    close(link->local);
  }
}

// Both directions in one thread. Towards the daemon the bytes are cut into
// whole messages (a Write gets the relay's stamp); towards the client they
// go as they come (a descriptor passed with them is dropped by recv()).
void TcpRelay::relay(Link& link) {
  std::vector<std::uint8_t> pending;  // client bytes not yet a whole message
  std::uint8_t buf[16384];
  bool open = true;
  while (open) {
    pollfd fds[2] = {{link.tcp, POLLIN, 0}, {link.local, POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Hang-ups and errors count too: recv() then tells data from the end of the connection.
    if (fds[1].revents != 0) {
      const ssize_t got = recv(link.local, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0) {
        open = wire::sendAll(link.tcp, buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        open = false;
      }
    }
    if (open && fds[0].revents != 0) {
      const ssize_t got = recv(link.tcp, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0) {
        pending.insert(pending.end(), buf, buf + got);
        std::size_t at = 0;
        while (open && pending.size() - at >= wire::kHeader) {
          const std::uint8_t* p = pending.data() + at;
          const std::uint32_t len = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                    (static_cast<std::uint32_t>(p[2]) << 16) |
                                    (static_cast<std::uint32_t>(p[3]) << 24);
          // The length covers the type byte and the payload, so 0 cannot be a message; the upper
          // limit bounds what pending collects for one message.
          if (len == 0 || len > wire::kMaxMessage) {
            open = false;
            break;
          }
          if (pending.size() - at < 4 + static_cast<std::size_t>(len)) break;
          // One type byte and eight stamp bytes make 9, the shortest Write that has a stamp to
          // replace. It is overwritten in place, lowest byte first, so the length stays the same.
          if (static_cast<wire::Msg>(p[4]) == wire::Msg::Write && len >= 9) {
            const std::uint64_t now = wire::monotonicNs();
            for (int i = 0; i < 8; ++i) pending[at + 5 + i] = static_cast<std::uint8_t>(now >> (8 * i));
          }
          open = wire::sendAll(link.local, pending.data() + at, 4 + static_cast<std::size_t>(len));
          at += 4 + static_cast<std::size_t>(len);
        }
        // Drops what was forwarded and keeps the partial message: of 20 bytes starting with a
        // message of length 9, 13 go out and 7 wait for more.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        open = false;
      }
    }
  }
  shutdown(link.tcp, SHUT_RDWR);
  shutdown(link.local, SHUT_RDWR);
  // Set last, since the accept loop may then join this thread and close both sockets.
  link.done = true;
}

}  // namespace mvxsim
