#include "daemon/socket_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

namespace mvxsim {

namespace {

std::atomic<std::uint64_t> g_nextClientId{1};

constexpr std::size_t kRecvChunk = 64 * 1024;
// Chunks read from one connection in one pass before the others get their
// turn.
constexpr int kRecvChunksPerPass = 16;
// After a write or an answer the next message tends to follow at once (the
// rest of a command frame, the next command): the worker that serves the
// connections polls them without sleeping for this long before it blocks,
// which spares its wake-up.
constexpr std::uint64_t kSpinNs = 50000;
// While the device is busy (activity within kBusyNs), the worker that
// neither serves the connections nor runs the model waits with this time
// limit, and takes the connections over when it finds nobody serving them
// (the other worker is in a long model call); later it sleeps until called.
constexpr std::uint64_t kTakeoverNs = 1000000;
constexpr std::uint64_t kBusyNs = 5000000;

Bytes controlMessage(wire::Msg type, const Bytes& payload) {
  Bytes m;
  wire::appendMessage(m, type, payload);
  return m;
}

}  // namespace

SocketTransport::SharedCounter::~SharedCounter() {
  if (m_map) munmap(m_map, wire::kInputCounterSize);
  if (m_fd >= 0) close(m_fd);
}

bool SocketTransport::SharedCounter::create() {
  const int fd = memfd_create("mvxsim-inputs", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return false;
  void* map = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(wire::kInputCounterSize)) == 0) {
    map = mmap(nullptr, wire::kInputCounterSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  // Sealed at its size, so that a client's read of the mapping cannot fault.
  if (map == MAP_FAILED || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    if (map != MAP_FAILED) munmap(map, wire::kInputCounterSize);
    close(fd);
    return false;
  }
  m_fd = fd;
  m_map = map;
  m_counter = new (map) wire::InputCounter(0);
  return true;
}

void SocketTransport::SharedCounter::store(std::size_t value) {
  if (m_counter) m_counter->store(static_cast<std::uint32_t>(std::min<std::size_t>(value, 0xFFFFFFFFu)),
                                  std::memory_order_release);
}

void SocketTransport::SharedCounter::passed() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

SocketTransport::SocketTransport() = default;

SocketTransport::~SocketTransport() {
  shutdown();
  join();
  for (auto& c : m_clients) close(c->fd);
  if (m_wake >= 0) close(m_wake);
}

bool SocketTransport::start(Device& device, std::string& error) {
  m_device = &device;
  m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake < 0) {
    error = "eventfd failed";
    m_workersDone = 2;
    return false;
  }
  m_chunk.resize(kRecvChunk);
  for (auto& w : m_workers) w = std::thread([this] { runWorker(); });
  return true;
}

void SocketTransport::kick() {
  const std::uint64_t one = 1;
  if (m_wake >= 0) {
    ssize_t r = write(m_wake, &one, sizeof one);
    (void)r;
  }
}

bool SocketTransport::addClient(int fd, const Bytes& greeting, std::string& error) {
  auto c = std::make_unique<Client>();
  c->fd = fd;
  c->id = g_nextClientId++;
  // Goes out with the greeting's first bytes; without it the client syncs.
  if (!greeting.empty()) c->counter.create();
  std::lock_guard<std::mutex> g(m_lock);
  if (m_stop || m_goneQueued) {
    error = "device is gone";
    return false;
  }
  // Keep what the kernel buffers for a client that does not read small, so
  // that the bounded queue here is what decides.
  int sndbuf = 32 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  // The connection gets every report emitted from now on; the greeting
  // comes first.
  if (!greeting.empty()) queueLocked(*c, greeting, Kind::Control);
  flushLocked(*c);
  m_clients.push_back(std::move(c));
  kick();
  return true;
}

void SocketTransport::dropOldestLocked(Client& c, bool foreignOnly) {
  // Never the message that has started to go out, never a control message.
  for (std::size_t i = c.frontSent > 0 ? 1 : 0; i < c.out.size(); ++i) {
    const Kind k = c.out[i].kind;
    if (k == Kind::Control || (foreignOnly && k != Kind::Foreign)) continue;
    if (k == Kind::Foreign) --c.foreign;
    --c.inputs;
    c.out.erase(c.out.begin() + static_cast<std::ptrdiff_t>(i));
    publishLocked(c);
    return;
  }
}

void SocketTransport::publishLocked(Client& c) { c.counter.store(c.inputs + (c.ended ? 1 : 0)); }

void SocketTransport::queueLocked(Client& c, Bytes msg, Kind kind) {
  if (c.dead) return;
  c.out.push_back({std::move(msg), kind});
  if (kind == Kind::Control) {
    // A client that asks for sync marks and never reads them goes.
    if (c.out.size() - c.inputs > kControlLimit) c.dead = true;
    return;
  }
  ++c.inputs;
  // Before the report can go out to any connection.
  publishLocked(c);
  if (kind == Kind::Foreign && ++c.foreign > kUnreadLimit) dropOldestLocked(c, true);
  if (c.inputs > kQueueLimit) dropOldestLocked(c, false);
}

void SocketTransport::deliver(const std::uint8_t* report, std::size_t len) {
  // Reports emitted while the model handles a connection's write answer
  // that connection.
  const std::uint64_t owner = inModel() ? m_current : 0;
  Bytes foreign;
  foreign.reserve(len + wire::kHeader);
  wire::appendMessage(foreign, wire::Msg::Input, report, len);
  Bytes own = foreign;
  own[4] = static_cast<std::uint8_t>(wire::Msg::OwnInput);
  bool wakeIo = false;
  std::lock_guard<std::mutex> g(m_lock);
  if (m_goneQueued) return;
  // Queued (and counted) for every connection before it goes out on any:
  // a client that has seen it can rely on the counters of all others.
  for (auto& c : m_clients) {
    c->sendNow = false;
    if (c->dead) continue;
    c->sendNow = c->out.empty();
    queueLocked(*c, c->id == owner ? own : foreign, c->id == owner ? Kind::Own : Kind::Foreign);
  }
  // The connection that waits for the answer goes first, the others after.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& c : m_clients) {
      // A queue that was not empty waits for its socket to take more; the
      // serving worker sends it when it does.
      if (!c->sendNow || (c->id == owner) != (pass == 0)) continue;
      flushLocked(*c);
      if (!c->out.empty() || c->dead) wakeIo = true;
    }
  }
  // The worker that serves the connections sends the rest as the sockets
  // take it.
  if (wakeIo) kick();
}

void SocketTransport::flushLocked(Client& c) {
  while (!c.dead && !c.out.empty()) {
    iovec iov[64];
    int n = 0;
    for (auto it = c.out.begin(); it != c.out.end() && n < 64; ++it, ++n) {
      const std::size_t skip = n == 0 ? c.frontSent : 0;
      iov[n].iov_base = it->bytes.data() + skip;
      iov[n].iov_len = it->bytes.size() - skip;
    }
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<std::size_t>(n);
    // The counter's descriptor rides on the connection's first bytes.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    const int passFd = c.counter.fdToPass();
    if (passFd >= 0) {
      std::memset(control, 0, sizeof control);
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&mh);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cm), &passFd, sizeof passFd);
    }
    const ssize_t sent = sendmsg(c.fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (passFd >= 0) {
        // A descriptor the socket refuses: the client goes without (and
        // syncs), the bytes go out alone.
        c.counter.passed();
        continue;
      }
      c.dead = true;
      return;
    }
    if (passFd >= 0) c.counter.passed();
    std::size_t left = static_cast<std::size_t>(sent);
    while (left > 0 && !c.out.empty()) {
      const std::size_t rest = c.out.front().bytes.size() - c.frontSent;
      if (left >= rest) {
        left -= rest;
        const Kind k = c.out.front().kind;
        if (k != Kind::Control) --c.inputs;
        if (k == Kind::Foreign) --c.foreign;
        c.out.pop_front();
        c.frontSent = 0;
      } else {
        c.frontSent += left;
        left = 0;
      }
    }
    // Only now, with the reports in the socket.
    publishLocked(c);
  }
}

void SocketTransport::sync(int timeoutMs) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> g(m_syncLock);
    ticket = ++m_syncRequested;
  }
  kick();
  {
    // Nobody may be serving the connections just now (a long model call):
    // the idle worker takes them over at once.
    std::lock_guard<std::mutex> j(m_jobLock);
    m_jobCv.notify_all();
  }
  std::unique_lock<std::mutex> g(m_syncLock);
  m_syncCv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                    [&] { return m_syncDone >= ticket || m_stop.load(); });
}

void SocketTransport::shutdown() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_goneQueued) {
      m_goneQueued = true;
      const Bytes gone = controlMessage(wire::Msg::Gone, {});
      for (auto& c : m_clients) {
        // From now on the counter stays above 0: a client's flush then
        // syncs, and learns of the end from the stream.
        c->ended = true;
        queueLocked(*c, gone, Kind::Control);
        publishLocked(*c);
        // Out at once where the socket takes it: whoever unplugged the
        // device (a test, through ctl) may ask the client about it next.
        flushLocked(*c);
      }
    }
  }
  m_stop = true;
  kick();  // the serving worker sends the notice and ends every connection
  {
    std::lock_guard<std::mutex> g(m_jobLock);
    m_jobCv.notify_all();
  }
  {
    std::lock_guard<std::mutex> g(m_syncLock);
    m_syncCv.notify_all();
  }
}

void SocketTransport::join() {
  const auto self = std::this_thread::get_id();
  for (auto& w : m_workers) {
    if (w.joinable() && self != w.get_id()) w.join();
  }
}

void SocketTransport::pushJob(Job job) {
  // No wake-up: the serving worker runs the jobs at the end of its pass, or
  // the worker in the model takes them when it is done.
  std::lock_guard<std::mutex> g(m_jobLock);
  m_jobs.push_back(std::move(job));
}

void SocketTransport::runWorker() {
  std::unique_lock<std::mutex> g(m_jobLock);
  while (!m_stop) {
    if (!m_running && !m_jobs.empty()) {
      m_running = true;
      runJobs(g);
    } else if (!m_serving) {
      m_serving = true;
      g.unlock();
      serveConnections();
      g.lock();
      m_serving = false;
      // Off to the model: the other worker takes over the connections; one
      // that waits with a time limit finds them itself.
      if (m_idleAsleep) m_jobCv.notify_one();
    } else if (wire::monotonicNs() - m_activityNs.load() < kBusyNs) {
      m_jobCv.wait_for(g, std::chrono::nanoseconds(kTakeoverNs));
    } else {
      m_idleAsleep = true;
      m_jobCv.wait(g);
      m_idleAsleep = false;
    }
  }
  // The connections end once, by a worker that serves them or may now.
  const bool endThem = !m_serving && !m_ended;
  if (endThem) {
    m_serving = true;
    m_ended = true;
  }
  g.unlock();
  if (endThem) endConnections();
  {
    std::lock_guard<std::mutex> s(m_syncLock);
    m_syncCv.notify_all();
  }
  ++m_workersDone;
}

void SocketTransport::runJobs(std::unique_lock<std::mutex>& g) {
  while (!m_stop && !m_jobs.empty()) {
    Job job = std::move(m_jobs.front());
    m_jobs.pop_front();
    g.unlock();
    if (job.client == 0 && job.report.empty()) {
      std::lock_guard<std::mutex> s(m_syncLock);
      if (job.ticket > m_syncDone) m_syncDone = job.ticket;
      m_syncCv.notify_all();
    } else {
      m_runner = std::this_thread::get_id();
      m_current = job.client;
      m_device->handleOutput(job.client, job.stamp, job.report.data(), job.report.size());
      m_current = 0;
      m_runner = std::thread::id();
      m_activityNs = wire::monotonicNs();
    }
    g.lock();
  }
  m_running = false;
}

bool SocketTransport::receiveFrom(Client& c) {
  wire::Msg type{};
  Bytes payload;
  for (int round = 0; round < kRecvChunksPerPass; ++round) {
    const ssize_t n = recv(c.fd, m_chunk.data(), m_chunk.size(), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.in.append(m_chunk.data(), static_cast<std::size_t>(n));
    for (;;) {
      const auto res = c.in.next(type, payload);
      if (res == wire::MessageBuffer::Result::NeedMore) break;
      if (res == wire::MessageBuffer::Result::Bad) return false;  // garbage ends this connection only
      if (type == wire::Msg::Write && payload.size() >= 8) {
        wire::Reader rd(payload.data(), payload.size());
        Job job;
        job.client = c.id;
        rd.u64(job.stamp);
        job.report.assign(rd.here(), rd.here() + rd.remaining());
        pushJob(std::move(job));
      } else if (type == wire::Msg::Sync && payload.size() == 4) {
        // Behind everything already queued for this connection.
        m_syncsAnswered.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> g(m_lock);
        queueLocked(c, controlMessage(wire::Msg::Synced, payload), Kind::Control);
        flushLocked(c);
      } else {
        return false;
      }
    }
    if (static_cast<std::size_t>(n) < m_chunk.size()) break;
  }
  return true;
}

void SocketTransport::serveConnections() {
  for (;;) {
    // A sync() asked for before this pass's poll sees everything written
    // before it as readable in this pass.
    std::uint64_t ticket = 0;
    {
      std::lock_guard<std::mutex> g(m_syncLock);
      ticket = m_syncRequested;
    }
    m_fds.clear();
    m_polled.clear();
    m_fds.push_back({m_wake, POLLIN, 0});
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_stop) return;
      for (auto& c : m_clients) {
        m_fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
        m_polled.push_back(c.get());
      }
    }
    // A ticket asked for during the last pass (its kick may already have
    // been taken there) is marked after this pass: the poll must not sleep
    // first, or the ticket waits for unrelated traffic. A poll without
    // waiting still sees everything written before the ticket.
    const bool ticketPending = ticket > m_ticketMarked;
    int r = 0;
    if (!ticketPending && wire::monotonicNs() - m_activityNs.load() < kSpinNs) {
      while ((r = poll(m_fds.data(), m_fds.size(), 0)) == 0 && wire::monotonicNs() - m_activityNs.load() < kSpinNs) {
      }
    }
    if (r == 0) r = poll(m_fds.data(), m_fds.size(), ticketPending ? 0 : -1);
    if (r < 0 && errno != EINTR) {
      // Nothing to serve with: the device is as good as unplugged.
      shutdown();
      return;
    }
    if (m_fds[0].revents & POLLIN) {
      std::uint64_t v = 0;
      ssize_t n = read(m_wake, &v, sizeof v);
      (void)n;
    }
    for (std::size_t i = 0; i < m_polled.size(); ++i) {
      Client& c = *m_polled[i];
      const short rev = m_fds[i + 1].revents;
      if (!(rev & (POLLIN | POLLHUP | POLLERR))) continue;
      m_activityNs = wire::monotonicNs();
      if (!receiveFrom(c)) {
        std::lock_guard<std::mutex> g(m_lock);
        c.dead = true;
      }
    }
    if (ticket > m_ticketMarked) {
      // Marked done once the model has handled what came before.
      m_ticketMarked = ticket;
      Job mark;
      mark.ticket = ticket;
      pushJob(std::move(mark));
    }
    {
      std::lock_guard<std::mutex> g(m_lock);
      for (auto it = m_clients.begin(); it != m_clients.end();) {
        Client& c = **it;
        if (!c.out.empty()) flushLocked(c);
        if (c.dead) {
          close(c.fd);
          it = m_clients.erase(it);
        } else {
          ++it;
        }
      }
    }
    std::lock_guard<std::mutex> g(m_jobLock);
    if (!m_running && !m_jobs.empty()) return;
  }
}

void SocketTransport::endConnections() {
  // Gone: send what is queued (best effort, the notice last) and end every
  // connection, so that blocked readers wake now.
  std::lock_guard<std::mutex> g(m_lock);
  for (auto& c : m_clients) {
    flushLocked(*c);
    ::shutdown(c->fd, SHUT_RDWR);
    close(c->fd);
  }
  m_clients.clear();
}

}  // namespace mvxsim
