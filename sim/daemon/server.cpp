#include "daemon/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <system_error>

#include "daemon/protocol.h"
#include "daemon/socket_transport.h"
#include "model/factory.h"
#include "testing/loopback_model.h"
#include "uhid/uhid_transport.h"

namespace mvxsim {

namespace {

constexpr int kFirstMessageTimeoutMs = 10000;
// An idle worker beyond the first ends after this long without work.
constexpr auto kIdleWorkerLife = std::chrono::seconds(30);

std::string hex4(std::uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

// Escapes in the way splitWords() undoes, so a listed value can go back into a scenario line: a"b
// is shown as "a\"b".
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// parseScenarioLine() splits the joined text again, so an argument with blanks must still carry
// its quotes: product=Sim NFC without them breaks into product=Sim and a stray NFC, which is
// refused.
std::string joinWords(const std::vector<std::string>& args, std::size_t from) {
  std::string s;
  for (std::size_t i = from; i < args.size(); ++i) {
    if (i > from) s += ' ';
    s += args[i];
  }
  return s;
}

}  // namespace

std::unique_ptr<HidModel> makeModel(const DeviceSpec& item, std::string& error) {
  std::unique_ptr<HidModel> model;
  if (item.kind == "token") {
    model = makeTokenModel(item.options);
  } else if (item.kind == "nfc") {
    model = makePn53xModel(item.options);
  } else if (item.kind == "loopback") {
    model = makeLoopbackModel(item.options);
  } else {
    error = "unknown device kind '" + item.kind + "'";
    return nullptr;
  }
  if (!model) error = "the " + item.kind + " model refused its options";
  return model;
}

Server::~Server() {
  stop();
  // Sessions first: they may hold devices.
  {
    std::lock_guard<std::mutex> g(m_sessionLock);
    for (auto& s : m_sessions) {
      if (!s->done && s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
    }
  }
  reap(true);
  std::map<std::uint32_t, std::shared_ptr<Device>> devices;
  std::vector<std::shared_ptr<Device>> retired;
  {
    std::lock_guard<std::mutex> g(m_lock);
    devices.swap(m_devices);
    retired.swap(m_retired);
  }
  for (auto& d : devices) {
    d.second->removeNode();
    d.second->unplug();
  }
  for (auto& d : retired) d->unplug();
  devices.clear();
  retired.clear();
  if (m_listen >= 0) close(m_listen);
  if (m_bound) unlink(m_options.socketPath.c_str());
  if (!m_nodeDirectory.empty()) rmdir(m_nodeDirectory.c_str());
  if (m_wake >= 0) close(m_wake);
}

bool Server::start(const ServerOptions& options, std::string& error) {
  m_options = options;
  std::vector<DeviceSpec> specs;
  if (!parseScenario(options.scenarioText, specs, error)) {
    error = "scenario: " + error;
    return false;
  }
  if (options.uhid && access(options.uhidPath.c_str(), R_OK | W_OK) != 0) {
    error = options.uhidPath + " is not usable (" + std::strerror(errno) +
            "): this kernel offers no uhid, or the module is not loaded (modprobe uhid)";
    return false;
  }

  m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_un addr{};
  if (options.socketPath.size() >= sizeof addr.sun_path) {
    error = "socket path too long: " + options.socketPath;
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, options.socketPath.c_str(), options.socketPath.size() + 1);

  // A socket file left by a dead daemon is replaced; a live one is not.
  struct stat st{};
  if (lstat(options.socketPath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = options.socketPath + " exists and is not a socket";
      return false;
    }
    const int probe = wire::connectTo(options.socketPath);
    if (probe >= 0) {
      close(probe);
      error = "a simulator already serves " + options.socketPath;
      return false;
    }
    unlink(options.socketPath.c_str());
  }

  m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_listen < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const mode_t old = umask(0077);  // the socket is for this user only
  const int rc = bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0) {
    error = "bind " + options.socketPath + ": " + std::strerror(errno);
    return false;
  }
  m_bound = true;
  if (listen(m_listen, 128) != 0) {
    error = std::string("listen: ") + std::strerror(errno);
    return false;
  }
  if (!makeNodeDirectory(error)) return false;

  for (const auto& item : specs) {
    std::uint32_t id = 0;
    const std::string why = plugSpec(item, id);
    if (!why.empty()) {
      error = "cannot plug a " + item.kind + " device: " + why;
      return false;
    }
  }
  return true;
}

// The device nodes live in "<socket>.nodes/" (absolute, 0755): beside the
// socket, so that two daemons never share a node, and open to every user,
// so that a test gives each node the access it wants.
bool Server::makeNodeDirectory(std::string& error) {
  std::string socket = m_options.socketPath;
  if (socket.empty() || socket[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      error = std::string("getcwd: ") + std::strerror(errno);
      return false;
    }
    socket = std::string(cwd) + "/" + socket;
  }
  const std::string dir = socket + ".nodes";
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "cannot make " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    error = dir + " is not a folder of ours";
    return false;
  }
  chmod(dir.c_str(), 0755);
  m_nodeDirectory = dir;
  Device::setNodeDirectory(dir);
  return true;
}

void Server::stop() {
  m_stopping = true;
  if (m_wake >= 0) {
    const std::uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable after this write and wakes run() and every
    // idle worker, not just the first to poll.
    ssize_t r = write(m_wake, &one, sizeof one);
    (void)r;
  }
}

void Server::run(int signalFd) {
  {
    std::lock_guard<std::mutex> g(m_sessionLock);
    startWorker();
  }
  while (!m_stopping) {
    pollfd fds[2] = {{m_wake, POLLIN, 0}, {signalFd, POLLIN, 0}};
    // The one-second limit paces the parent check and the reaping below. After EINTR, revents
    // still holds the zeros set above, so neither branch is taken by mistake.
    const int n = poll(fds, signalFd >= 0 ? 2 : 1, 1000);
    if (n < 0 && errno != EINTR) break;
    if (signalFd >= 0 && (fds[1].revents & POLLIN)) {
      signalfd_siginfo si{};
      ssize_t r = read(signalFd, &si, sizeof si);
      (void)r;
      break;
    }
    if (fds[0].revents & POLLIN) break;
    if (m_options.parentPid > 0 && getppid() != m_options.parentPid) break;  // the starter died
    reap(false);
  }
  stop();
}

void Server::startWorker() {
  auto s = std::make_unique<Session>();
  // The thread keeps this plain pointer. It stays valid when reap() moves the unique_ptr to
  // another list, since the Session itself does not move.
  Session* raw = s.get();
  try {
    raw->thread = std::thread([this, raw] { work(*raw); });
  } catch (const std::system_error&) {
    return;  // the workers there are go on; the next one that serves starts another
  }
  ++m_idle;
  m_sessions.push_back(std::move(s));
}

int Server::acceptNext() {
  auto idleSince = std::chrono::steady_clock::now();
  int fd = -1;
  while (!m_stopping) {
    // The listening socket is non-blocking: another idle worker may take
    // the connection that woke this one.
    pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
    const int n = poll(fds, 2, 1000);
    if ((n < 0 && errno != EINTR) || (fds[1].revents & POLLIN)) break;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) break;
      idleSince = std::chrono::steady_clock::now();
    }
    if (std::chrono::steady_clock::now() - idleSince >= kIdleWorkerLife) {
      // Checked and uncounted at once, so that two workers idle together
      // cannot both end.
      std::lock_guard<std::mutex> g(m_sessionLock);
      // With two workers idle, the first to get here lowers the count from 2 to 1 and ends; the
      // second then sees 1 and stays to accept connections.
      if (m_idle > 1) {
        --m_idle;  // the others serve on
        return -1;
      }
      idleSince = std::chrono::steady_clock::now();
    }
  }
  std::lock_guard<std::mutex> g(m_sessionLock);
  --m_idle;
  return fd;
}

void Server::work(Session& s) {
  for (;;) {
    const int fd = acceptNext();
    std::unique_lock<std::mutex> g(m_sessionLock);
    if (fd < 0) break;
    // A connection accepted while stopping is closed unserved: the destructor may already have
    // shut down the sessions it knew, and nothing would wake this worker later.
    if (m_stopping) {
      close(fd);
      break;
    }
    s.fd = fd;
    // A spare waits for the next client while this one is served.
    if (m_idle == 0) startWorker();
    // If two workers accept together and bring the idle count from 2 to 0, the first one here
    // starts a spare and the second finds 1. The lock is then released, since a client may stay
    // connected for long.
    g.unlock();
    serveSession(s);
    g.lock();
    ++m_idle;
  }
  s.done = true;
}

void Server::reap(bool all) {
  // Finished sessions move to a local list so that they are joined unlocked: an ending worker
  // takes m_sessionLock itself, and joining under it would deadlock.
  std::list<std::unique_ptr<Session>> finished;
  {
    std::lock_guard<std::mutex> g(m_sessionLock);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = m_sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : finished) {
    if (s->thread.joinable()) s->thread.join();
  }
  // Unplugged devices: joined once their workers have ended (a worker may
  // still be inside a long model call).
  std::vector<std::shared_ptr<Device>> ended;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto it = m_retired.begin(); it != m_retired.end();) {
      if ((*it)->finished()) {
        ended.push_back(std::move(*it));
        it = m_retired.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& d : ended) d->unplug();
}

void Server::serveSession(Session& s) {
  int fd = s.fd;
  wire::Msg type{};
  Bytes payload;
  bool first = true;
  while (!m_stopping && wire::recvMessage(fd, type, payload, first ? kFirstMessageTimeoutMs : -1)) {
    first = false;
    Bytes out;
    if (type == wire::Msg::Enum) {
      std::vector<wire::DeviceRecord> recs;
      {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& d : m_devices) {
          if (d.second->gone() || !d.second->transport().tracksClients()) continue;
          recs.push_back({d.first, d.second->path(), d.second->info()});
        }
      }
      Bytes body;
      wire::putU32(body, static_cast<std::uint32_t>(recs.size()));
      for (const auto& r : recs) wire::putRecord(body, r);
      wire::appendMessage(out, wire::Msg::EnumReply, body);
    } else if (type == wire::Msg::Watch) {
      serveWatch(fd);
      return;
    } else if (type == wire::Msg::Ctl) {
      std::vector<std::string> args;
      std::string reply = wire::decodeArgs(payload.data(), payload.size(), args) ? command(args)
                                                                                 : "error: bad request";
      wire::appendMessage(out, wire::Msg::CtlReply, reinterpret_cast<const std::uint8_t*>(reply.data()),
                          reply.size());
    } else if (type == wire::Msg::Open) {
      const std::string path(payload.begin(), payload.end());
      auto dev = find(path);
      std::string error = "no such device: " + path;
      if (dev && !dev->gone()) {
        Bytes body;
        wire::putRecord(body, {dev->id(), dev->path(), dev->info()});
        wire::appendMessage(out, wire::Msg::Opened, body);
        // The device's transport writes the answer and, from the same
        // moment on, every input report of the device.
        if (dev->transport().addClient(fd, out, error)) {
          std::lock_guard<std::mutex> g(m_sessionLock);
          s.fd = -1;
          return;
        }
        out.clear();
      }
      wire::appendMessage(out, wire::Msg::Error, reinterpret_cast<const std::uint8_t*>(error.data()),
                          error.size());
    } else {
      break;  // not a request: drop the connection
    }
    if (!wire::sendAll(fd, out.data(), out.size())) break;
  }
  {
    std::lock_guard<std::mutex> g(m_sessionLock);
    s.fd = -1;
  }
  close(fd);
}

std::shared_ptr<Device> Server::find(const std::string& dev) {
  // A device's path (its node), its id alone, or its name.
  std::uint32_t id = 0;
  bool byId = Device::idOfPath(dev, id);
  // Nine digits at most keep the id at 999999999 or below, which fits 32 bits. Longer runs fall
  // through to the name search.
  if (!byId && !dev.empty() && dev.size() < 10 && dev.find_first_not_of("0123456789") == std::string::npos) {
    id = static_cast<std::uint32_t>(std::stoul(dev));
    byId = true;
  }
  std::lock_guard<std::mutex> g(m_lock);
  if (byId) {
    auto it = m_devices.find(id);
    return it == m_devices.end() ? nullptr : it->second;
  }
  for (auto& d : m_devices) {
    if (d.second->name() == dev) return d.second;
  }
  return nullptr;
}

std::string Server::plugSpec(const DeviceSpec& item, std::uint32_t& id) {
  if (!item.name.empty() && find(item.name)) return "a device named '" + item.name + "' is plugged already";
  std::string error;
  auto model = makeModel(item, error);
  if (!model) return error;
  std::unique_ptr<DeviceTransport> transport;
  if (m_options.uhid) {
    transport = makeUhidTransport(m_options.uhidPath);
  } else {
    transport = std::make_unique<SocketTransport>();
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    id = m_nextId++;
  }
  auto dev = std::make_shared<Device>(id, item.name, item.kind, std::move(model), std::move(transport));
  dev->setSelfUnplugHandler([this](Device& d) { onSelfUnplug(d); });
  if (!dev->makeNode(error)) return error;
  if (!dev->start(error)) {
    dev->removeNode();
    return error;
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_devices[id] = dev;
    if (m_options.verbose)
      std::fprintf(stderr, "morvex-sim: plugged %s (%s)\n", dev->path().c_str(), item.kind.c_str());
  }
  notifyWatchers(wire::kChangeArrival);
  return "";
}

void Server::onSelfUnplug(Device& d) {
  bool removed = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_devices.find(d.id());
    if (it != m_devices.end()) {
      it->second->removeNode();
      m_retired.push_back(it->second);
      m_devices.erase(it);
      removed = true;
    }
  }
  if (removed) notifyWatchers(wire::kChangeRemoval);
}

void Server::notifyWatchers(std::uint8_t change) {
  Bytes message;
  wire::appendMessage(message, wire::Msg::Changed, &change, 1);
  std::lock_guard<std::mutex> g(m_watchLock);
  for (auto it = m_watchers.begin(); it != m_watchers.end();) {
    // A watcher that does not take a 6-byte message at once is dropped
    // (its session sees the connection end).
    if (send(*it, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
      ++it;
    } else {
      shutdown(*it, SHUT_RDWR);
      it = m_watchers.erase(it);
    }
  }
}

void Server::serveWatch(int fd) {
  {
    // Told under the lock, so that the answer comes before any change: a
    // client that has it hears of every plug and unplug from then on.
    std::lock_guard<std::mutex> g(m_watchLock);
    Bytes watching;
    wire::appendMessage(watching, wire::Msg::Changed, &wire::kChangeWatching, 1);
    if (send(fd, watching.data(), watching.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(watching.size())) {
      return;
    }
    m_watchers.push_back(fd);
  }
  // Nothing more comes from the client: its close (or anything it sends,
  // which is not part of a watch) ends the watch.
  wire::Msg type{};
  Bytes payload;
  while (!m_stopping && wire::recvMessage(fd, type, payload, -1)) {
  }
  std::lock_guard<std::mutex> g(m_watchLock);
  m_watchers.erase(std::remove(m_watchers.begin(), m_watchers.end(), fd), m_watchers.end());
}

std::string Server::plug(const std::string& line) {
  std::vector<DeviceSpec> specs;
  std::string error;
  if (!parseScenarioLine(line, specs, error)) return "error: " + error;
  if (specs.empty()) return "error: no device in the line";
  std::string reply = "ok";
  for (const auto& item : specs) {
    std::uint32_t id = 0;
    const std::string why = plugSpec(item, id);
    // Devices plugged before the failure stay. With count=3 and a failure at the third, the reply
    // names the first two; substr(2) cuts off the leading "ok".
    if (!why.empty()) return "error: " + why + (reply == "ok" ? "" : " (plugged before that:" + reply.substr(2) + ")");
    reply += " " + Device::devicePath(id);
  }
  return reply;
}

std::string Server::unplug(const std::string& dev, bool tellWatchers) {
  std::shared_ptr<Device> d = find(dev);
  if (!d) return "error: no such device: " + dev;
  // Out of the list first, then readers learn it (a reader whose read has
  // failed finds the device gone); the device's worker is joined later, so
  // that the reply does not wait for a model call in progress.
  d->removeNode();
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_devices.erase(d->id());
    m_retired.push_back(d);
  }
  d->detach();
  if (tellWatchers) notifyWatchers(wire::kChangeRemoval);
  return "ok";
}

std::string Server::list() {
  std::ostringstream out;
  out << "ok";
  std::lock_guard<std::mutex> g(m_lock);
  // The map is keyed by id, so devices are listed in the order in which their ids were given out.
  for (auto& e : m_devices) {
    const Device& d = *e.second;
    const DeviceInfo& i = d.info();
    out << '\n'
        << d.path() << " kind=" << d.kind() << " name=" << (d.name().empty() ? "-" : d.name())
        << " vid=" << hex4(i.vendorId) << " pid=" << hex4(i.productId) << " release=" << hex4(i.releaseNumber)
        << " usage-page=" << hex4(i.usagePage) << " usage=" << hex4(i.usage) << " interface=" << i.interfaceNumber
        << " manufacturer=" << quoted(i.manufacturer) << " product=" << quoted(i.product)
        << " serial=" << quoted(i.serial);
  }
  return out.str();
}

std::string Server::command(const std::vector<std::string>& args) {
  if (args.empty()) return "error: empty command";
  const std::string& cmd = args[0];
  if (cmd == "ping") return "ok";
  if (cmd == "list") return list();
  if (cmd == "watchers") {
    std::lock_guard<std::mutex> g(m_watchLock);
    return "ok " + std::to_string(m_watchers.size());
  }
  if (cmd == "shutdown") {
    stop();
    return "ok";
  }
  if (cmd == "plug") {
    if (args.size() < 2) return "error: plug KIND [key=value ...]";
    return plug(joinWords(args, 1));
  }
  if (args.size() < 2) return "error: " + cmd + " needs a device";
  if (cmd == "unplug") {
    if (args.size() == 2) return unplug(args[1], true);
    if (args.size() == 3 && args[2] == "quiet") return unplug(args[1], false);
    return "error: unplug DEV [quiet]";
  }
  if (cmd == "record-setup") {
    // The device's record given its node's access again, as the udev
    // rule's set-up does on a change.
    if (args.size() != 2) return "error: record-setup DEV";
    std::shared_ptr<Device> d = find(args[1]);
    if (!d) return "error: no such device: " + args[1];
    const std::string error = d->makeRecord(false);
    return error.empty() ? "ok" : "error: " + error;
  }

  std::shared_ptr<Device> d = find(args[1]);
  if (!d) return "error: no such device: " + args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (cmd == "fault") return d->fault(rest);
  if (cmd == "record") return d->record();
  if (cmd == "record-clear") return d->recordClear();
  if (cmd == "overlap") return d->overlap();
  if (cmd == "overlap-clear") return d->overlapClear();
  if (cmd == "stats" && rest.empty()) {
    const auto* socket = dynamic_cast<const SocketTransport*>(&d->transport());
    if (!socket) return "error: stats are kept for devices served on the socket only";
    return "ok syncs=" + std::to_string(socket->syncsAnswered());
  }
  if (cmd == "model") return d->modelControl(rest);
  // Everything else is the model's: "insert DEV ...", "remove DEV", ...
  std::vector<std::string> forward{cmd};
  forward.insert(forward.end(), rest.begin(), rest.end());
  return d->modelControl(forward);
}

}  // namespace mvxsim
