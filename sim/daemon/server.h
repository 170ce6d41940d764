// The simulator daemon: the device table, the Unix socket, the sessions of
// enumeration and control clients, and the ctl commands.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/device.h"
#include "daemon/scenario.h"

namespace mvxsim {

struct ServerOptions {
  std::string socketPath;
  std::string scenarioText;  // the devices to plug at start
  bool uhid = false;         // serve the devices as kernel HID devices
  std::string uhidPath = "/dev/uhid";
  bool verbose = false;
  int parentPid = 0;  // > 0: end when this process (the starter) is gone
};

// Makes the model of a scenario entry; null with a reason for an unknown kind.
std::unique_ptr<HidModel> makeModel(const DeviceSpec& item, std::string& error);

class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the socket and plugs the scenario's devices.
  bool start(const ServerOptions& options, std::string& error);
  // Serves until stop() or a signal in `signalFd` (a signalfd, or -1).
  void run(int signalFd);
  void stop();

  // One ctl command; the reply text.
  std::string command(const std::vector<std::string>& args);

 private:
  // A worker thread. Idle workers wait in accept() themselves and serve one
  // connection after another, so that a short client (a listing, an open)
  // pays for neither a thread start nor a hand-over in the daemon.
  struct Session {
    std::thread thread;
    std::atomic<int> fd{-1};        // the connection being served; -1 when idle
    std::atomic<bool> done{false};  // the thread has ended
  };

  std::string plug(const std::string& line);
  std::string plugSpec(const DeviceSpec& item, std::uint32_t& id);
  std::shared_ptr<Device> find(const std::string& dev);
  // tellWatchers false: the watch connections never hear of it (an event
  // that was lost).
  std::string unplug(const std::string& dev, bool tellWatchers);
  std::string list();
  void serveSession(Session& s);
  void work(Session& s);
  // A connection, or -1 when stopping or idle long enough to end; either way
  // the worker no longer counts as idle.
  int acceptNext();
  void startWorker();         // under m_sessionLock
  void reap(bool all);
  void onSelfUnplug(Device& d);
  bool makeNodeDirectory(std::string& error);
  // Tells every watch connection of a plug (arrival) or an unplug.
  void notifyWatchers(std::uint8_t change);
  // Serves a watch connection until its client closes it.
  void serveWatch(int fd);

  ServerOptions m_options;
  int m_listen = -1;
  int m_wake = -1;  // eventfd: stop
  bool m_bound = false;
  std::string m_nodeDirectory;  // the device nodes' folder

  std::mutex m_lock;  // the tables below; never held while a worker is joined
  std::map<std::uint32_t, std::shared_ptr<Device>> m_devices;
  std::vector<std::shared_ptr<Device>> m_retired;
  std::uint32_t m_nextId = 1;

  std::mutex m_watchLock;     // the watch connections; never held with m_lock
  std::vector<int> m_watchers;

  std::mutex m_sessionLock;  // the sessions and the idle count
  std::list<std::unique_ptr<Session>> m_sessions;
  int m_idle = 0;  // workers waiting for a connection
  std::atomic<bool> m_stopping{false};
};

}  // namespace mvxsim
