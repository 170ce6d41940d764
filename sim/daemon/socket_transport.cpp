#include "daemon/socket_transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace mvxsim {

namespace {

std::atomic<std::uint64_t> g_nextClientId{1};

constexpr std::size_t kRecvChunk = 64 * 1024;
// After an exchange the next report of the same client tends to follow at
// once (the rest of a command frame, or the next command): the worker polls
// without sleeping for this long before it blocks, which spares the wake-up.
constexpr std::uint64_t kSpinNs = 50000;

}  // namespace

SocketTransport::SocketTransport() = default;

SocketTransport::~SocketTransport() {
  shutdown();
  join();
  for (auto& c : m_clients) close(c->fd);
  for (auto& c : m_pending) close(c->fd);
  if (m_wake >= 0) close(m_wake);
}

bool SocketTransport::start(Device& device, std::string& error) {
  m_device = &device;
  m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake < 0) {
    error = "eventfd failed";
    return false;
  }
  m_worker = std::thread([this] { run(); });
  return true;
}

void SocketTransport::kick() {
  const std::uint64_t one = 1;
  if (m_wake >= 0) {
    ssize_t r = write(m_wake, &one, sizeof one);
    (void)r;
  }
}

bool SocketTransport::addClient(int fd, std::string& error) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_stop || m_goneQueued) {
    error = "device is gone";
    return false;
  }
  // Keep what the kernel buffers for a client that does not read small, so
  // that the bounded queue here is what decides.
  int sndbuf = 32 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  auto c = std::make_unique<Client>();
  c->fd = fd;
  c->id = g_nextClientId++;
  m_pending.push_back(std::move(c));
  kick();
  return true;
}

void SocketTransport::queueLocked(Client& c, Bytes msg, bool droppable) {
  if (c.dead) return;
  c.out.push_back(std::move(msg));
  if (droppable && c.out.size() > kMaxQueued) {
    // Drop the oldest whole message that has not started to go out.
    const std::size_t victim = c.frontSent > 0 ? 1 : 0;
    if (victim < c.out.size() - 1) c.out.erase(c.out.begin() + static_cast<std::ptrdiff_t>(victim));
  }
}

void SocketTransport::deliver(const std::uint8_t* report, std::size_t len) {
  Bytes msg;
  msg.reserve(len + wire::kHeader);
  wire::appendMessage(msg, wire::Msg::Input, report, len);
  std::lock_guard<std::mutex> g(m_lock);
  if (m_goneQueued) return;
  for (auto& c : m_clients) queueLocked(*c, msg, true);
  if (!onWorker()) kick();
}

void SocketTransport::flushLocked(Client& c) {
  while (!c.dead && !c.out.empty()) {
    iovec iov[64];
    int n = 0;
    for (auto it = c.out.begin(); it != c.out.end() && n < 64; ++it, ++n) {
      const std::size_t skip = n == 0 ? c.frontSent : 0;
      iov[n].iov_base = it->data() + skip;
      iov[n].iov_len = it->size() - skip;
    }
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<std::size_t>(n);
    const ssize_t sent = sendmsg(c.fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
      return;
    }
    std::size_t left = static_cast<std::size_t>(sent);
    while (left > 0 && !c.out.empty()) {
      const std::size_t rest = c.out.front().size() - c.frontSent;
      if (left >= rest) {
        left -= rest;
        c.out.pop_front();
        c.frontSent = 0;
      } else {
        c.frontSent += left;
        left = 0;
      }
    }
  }
}

void SocketTransport::sync(int timeoutMs) {
  std::unique_lock<std::mutex> g(m_syncLock);
  const std::uint64_t ticket = ++m_syncRequested;
  kick();
  m_syncCv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                    [&] { return m_syncDone >= ticket || m_stop.load(); });
}

void SocketTransport::shutdown() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_goneQueued) {
      m_goneQueued = true;
      Bytes gone;
      wire::appendMessage(gone, wire::Msg::Gone, nullptr, 0);
      for (auto& c : m_clients) queueLocked(*c, gone, false);
      for (auto& c : m_pending) queueLocked(*c, gone, false);
    }
  }
  m_stop = true;
  kick();
}

void SocketTransport::join() {
  if (m_worker.joinable() && !onWorker()) m_worker.join();
}

void SocketTransport::run() {
  m_workerId = std::this_thread::get_id();
  std::vector<pollfd> fds;
  std::vector<Client*> polled;
  std::vector<std::uint8_t> chunk(kRecvChunk);
  wire::Msg type{};
  Bytes payload;
  std::uint64_t lastActivity = 0;

  for (;;) {
    fds.clear();
    polled.clear();
    fds.push_back({m_wake, POLLIN, 0});
    {
      std::lock_guard<std::mutex> g(m_lock);
      for (auto& c : m_pending) m_clients.push_back(std::move(c));
      m_pending.clear();
      if (m_stop) break;
      for (auto& c : m_clients) {
        fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
        polled.push_back(c.get());
      }
    }
    int r = 0;
    if (wire::monotonicNs() - lastActivity < kSpinNs) {
      while ((r = poll(fds.data(), fds.size(), 0)) == 0 && wire::monotonicNs() - lastActivity < kSpinNs) {
      }
    }
    if (r == 0) r = poll(fds.data(), fds.size(), -1);
    if (r < 0 && errno != EINTR) break;
    // What was readable when a sync was asked for is handled in this pass.
    std::uint64_t syncTicket = 0;
    {
      std::lock_guard<std::mutex> g(m_syncLock);
      syncTicket = m_syncRequested;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t v = 0;
      ssize_t n = read(m_wake, &v, sizeof v);
      (void)n;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Client& c = *polled[i];
      const short rev = fds[i + 1].revents;
      if (!(rev & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = recv(c.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        c.dead = true;
        continue;
      }
      if (n < 0) continue;
      c.in.append(chunk.data(), static_cast<std::size_t>(n));
      for (;;) {
        const auto res = c.in.next(type, payload);
        if (res == wire::MessageBuffer::Result::NeedMore) break;
        if (res == wire::MessageBuffer::Result::Bad || type != wire::Msg::Write || payload.size() < 8) {
          c.dead = true;  // garbage ends this connection only
          break;
        }
        wire::Reader rd(payload.data(), payload.size());
        std::uint64_t stamp = 0;
        rd.u64(stamp);
        if (!m_stop) m_device->handleOutput(c.id, stamp, rd.here(), rd.remaining());
        lastActivity = wire::monotonicNs();
      }
    }
    if (syncTicket > m_syncDone) {
      std::lock_guard<std::mutex> g(m_syncLock);
      m_syncDone = syncTicket;
      m_syncCv.notify_all();
    }
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& c : m_clients) flushLocked(*c);
    for (auto it = m_clients.begin(); it != m_clients.end();) {
      if ((*it)->dead) {
        close((*it)->fd);
        it = m_clients.erase(it);
      } else {
        ++it;
      }
    }
  }

  {
    std::lock_guard<std::mutex> g(m_syncLock);
    m_syncCv.notify_all();
  }
  // Gone: send what is queued (best effort) and let the clients see the end.
  std::lock_guard<std::mutex> g(m_lock);
  for (auto& c : m_clients) {
    flushLocked(*c);
    ::shutdown(c->fd, SHUT_RDWR);
    close(c->fd);
  }
  m_clients.clear();
  for (auto& c : m_pending) {
    flushLocked(*c);
    close(c->fd);
  }
  m_pending.clear();
}

}  // namespace mvxsim
