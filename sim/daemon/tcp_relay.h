// The daemon's TCP listener, for programs that cannot reach its Unix socket
// (Windows programs under wine, which has no AF_UNIX sockets).
//
// Every TCP connection is relayed to a connection of its own on the
// daemon's Unix socket, so the daemon sees one client per TCP connection and
// serves it as any other; the protocol (daemon/protocol.h) is the same. Two
// things differ: the input counter's descriptor cannot cross TCP (the relay
// drops it, and the client asks for sync marks instead), and a Write's clock
// stamp is replaced by the relay's CLOCK_MONOTONIC at its arrival, since the
// other side's clock is not the daemon's (the overlap watch compares stamps
// with the daemon's own times).
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace mvxsim {

class TcpRelay {
 public:
  TcpRelay() = default;
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Listens on HOST:PORT (PORT 0: any free port) and relays every
  // connection to the Unix socket at unixPath. False with a reason when the
  // address cannot be used.
  bool start(const std::string& hostPort, const std::string& unixPath, std::string& error);
  // Closes the listener and every relayed connection, and joins the threads.
  void stop();
  // The port listened on (after start).
  std::uint16_t port() const { return m_port; }

 private:
  struct Link {
    std::thread thread;
    int tcp = -1;
    int local = -1;  // the connection to the daemon's Unix socket
    std::atomic<bool> done{false};
  };

  void acceptLoop();
  void relay(Link& link);
  void reap(bool all);

  std::string m_unixPath;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};  // a pipe: stop
  std::uint16_t m_port = 0;
  std::thread m_acceptor;
  std::mutex m_lock;
  std::list<std::unique_ptr<Link>> m_links;
};

// Splits "HOST:PORT"; false when it is not of that form.
bool splitHostPort(const std::string& hostPort, std::string& host, std::uint16_t& port);

}  // namespace mvxsim
