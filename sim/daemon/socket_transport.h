// Serves a device to hidapi-substitute clients over the daemon's Unix
// socket. The device's worker thread polls every open connection itself,
// hands output reports to the model and sends the model's input reports to
// every connection (each connection is one open hid_device and gets its own
// copy). Input reports emitted during one model call leave together when the
// call returns. A connection that does not read keeps at most kMaxQueued
// reports queued in the daemon (beyond what its socket buffer holds); older
// ones are dropped, like the kernel's hidraw queue.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/device.h"
#include "daemon/protocol.h"

namespace mvxsim {

class SocketTransport : public DeviceTransport {
 public:
  static constexpr std::size_t kMaxQueued = 64;

  SocketTransport();
  ~SocketTransport() override;

  bool start(Device& device, std::string& error) override;
  void deliver(const std::uint8_t* report, std::size_t len) override;
  void shutdown() override;
  void join() override;
  bool addClient(int fd, std::string& error) override;
  bool tracksClients() const override { return true; }
  void sync(int timeoutMs) override;

 private:
  struct Client {
    int fd = -1;
    std::uint64_t id = 0;
    wire::MessageBuffer in;
    std::deque<Bytes> out;  // whole messages; the first may be partly sent
    std::size_t frontSent = 0;
    bool dead = false;
  };

  void run();
  void kick();
  bool onWorker() const { return std::this_thread::get_id() == m_workerId.load(); }
  // With m_lock held.
  void flushLocked(Client& c);
  void queueLocked(Client& c, Bytes msg, bool droppable);

  Device* m_device = nullptr;
  int m_wake = -1;  // eventfd
  std::thread m_worker;
  std::atomic<std::thread::id> m_workerId{};
  std::atomic<bool> m_stop{false};

  std::mutex m_lock;  // guards clients' output queues and the lists below
  std::vector<std::unique_ptr<Client>> m_clients;
  std::vector<std::unique_ptr<Client>> m_pending;
  bool m_goneQueued = false;

  std::mutex m_syncLock;
  std::condition_variable m_syncCv;
  std::uint64_t m_syncRequested = 0;
  std::uint64_t m_syncDone = 0;
};

}  // namespace mvxsim
