// Serves a device to hidapi-substitute clients over the daemon's Unix
// socket. Each connection is one open hid_device.
//
// Two worker threads per device take turns at two jobs: serving the
// connections (polling them, taking the written reports, answering Sync
// requests at once, sending what a socket could not take) and running the
// model (handing it the written reports in order, one at a time). The worker
// that serves the connections when a write comes runs the model itself, so
// that no second thread has to wake up between a write and its answer; the
// other worker takes over the connections meanwhile: at once when it slept
// for want of work, otherwise within 1 ms (while the device is busy it
// waits with that time limit, so a short model call costs no wake-up).
// An input report the model emits is queued for every connection in one
// step (under one lock), before any of them can read it, and sent out right
// away; a Sync answer is queued behind whatever the connection already has,
// so a client that syncs sees every report emitted before it asked.
// Unplugging wakes every connection at once, even while a worker is inside a
// long model call; what that call still emits is dropped.
//
// Each connection has its input counter (protocol.h) in a memfd, passed to
// the client with the Opened answer: the count of input reports queued for
// it and not yet wholly in its socket, stored whenever that count changes
// (under the same lock), plus one for good once the device is gone. Since a
// report is queued for every connection before it goes out to any of them,
// a client that learns of a report (by reading it, or from a peer that did)
// and then loads 0 finds its own copy on its socket already; so a flush of
// its input queue needs no Sync while nothing is held back here.
//
// Bounds: a connection keeps at most kUnreadLimit reports of exchanges that
// other connections started (oldest dropped first), as hidraw's ring does
// for a reader that does not read. The answers to the connection's own
// writes are not dropped: on a device, the next report of an answer only
// leaves when the host polls for it, so the host reading an answer gets all
// of it. kQueueLimit caps everything a connection may have queued; it is
// above the longest answer a model gives (a 64 KiB response).
#pragma once
#include <poll.h>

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
  static constexpr std::size_t kUnreadLimit = 64;
  static constexpr std::size_t kQueueLimit = 4096;
  // Sync marks and notices a connection may have waiting.
  static constexpr std::size_t kControlLimit = 1024;

  SocketTransport();
  ~SocketTransport() override;

  bool start(Device& device, std::string& error) override;
  void deliver(const std::uint8_t* report, std::size_t len) override;
  void shutdown() override;
  void join() override;
  bool finished() const override { return m_workersDone.load() == 2; }
  bool addClient(int fd, const Bytes& greeting, std::string& error) override;
  bool tracksClients() const override { return true; }
  void sync(int timeoutMs) override;

  // Sync requests answered since the start (the "stats" control command).
  std::uint64_t syncsAnswered() const { return m_syncsAnswered.load(std::memory_order_relaxed); }

 private:
  enum class Kind : std::uint8_t { Foreign, Own, Control };
  struct Out {
    Bytes bytes;  // one whole message
    Kind kind;
  };
  // A connection's input counter: the memfd mapped here, and its descriptor
  // until it has gone out with the connection's first bytes.
  class SharedCounter {
   public:
    SharedCounter() = default;
    ~SharedCounter();
    SharedCounter(const SharedCounter&) = delete;
    SharedCounter& operator=(const SharedCounter&) = delete;
    // False when the system gives no memfd; the connection then goes
    // without (its client syncs).
    bool create();
    void store(std::size_t value);
    int fdToPass() const { return m_fd; }
    void passed();  // closes the descriptor

   private:
    int m_fd = -1;
    void* m_map = nullptr;
    wire::InputCounter* m_counter = nullptr;
  };
  struct Client {
    int fd = -1;
    std::uint64_t id = 0;
    wire::MessageBuffer in;  // the serving worker only
    // The rest under m_lock.
    std::deque<Out> out;  // the first may be partly sent
    std::size_t frontSent = 0;
    std::size_t inputs = 0;   // input reports in `out`
    std::size_t foreign = 0;  // of them, reports of other connections' exchanges
    bool dead = false;
    bool ended = false;      // the Gone notice is queued
    bool sendNow = false;    // deliver(): the queue was empty before this report
    SharedCounter counter;   // inputs (+1 once ended), for the client
  };
  // One written report for the model, or (client 0, empty report) the mark
  // of a sync() ticket.
  struct Job {
    std::uint64_t client = 0;
    std::uint64_t stamp = 0;
    Bytes report;
    std::uint64_t ticket = 0;
  };

  // Each of the two workers.
  void runWorker();
  // Serves the connections until the device stops or written reports wait
  // for the model while no worker runs it.
  void serveConnections();
  // With m_jobLock held (in `g`) and m_running set: the model handles every
  // waiting job; returns with the lock held and m_running cleared.
  void runJobs(std::unique_lock<std::mutex>& g);
  // Sends what is queued and ends every connection (once, after the stop).
  void endConnections();
  void kick();
  bool inModel() const { return std::this_thread::get_id() == m_runner.load(); }
  // Reads what the connection sent; false when it has to go.
  bool receiveFrom(Client& c);
  void pushJob(Job job);
  // With m_lock held.
  void flushLocked(Client& c);
  void queueLocked(Client& c, Bytes msg, Kind kind);
  void dropOldestLocked(Client& c, bool foreignOnly);
  void publishLocked(Client& c);

  Device* m_device = nullptr;
  int m_wake = -1;  // eventfd: wakes the worker that serves the connections
  std::thread m_workers[2];
  std::atomic<std::thread::id> m_runner{};  // the worker inside the model
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_workersDone{0};
  // When a client last wrote or the model last answered (CLOCK_MONOTONIC ns).
  std::atomic<std::uint64_t> m_activityNs{0};

  // Only the worker that serves the connections (handed over under
  // m_jobLock).
  std::vector<pollfd> m_fds;
  std::vector<Client*> m_polled;
  std::vector<std::uint8_t> m_chunk;
  std::uint64_t m_ticketMarked = 0;

  std::mutex m_lock;  // guards the connections' output side and the list
  std::vector<std::unique_ptr<Client>> m_clients;
  bool m_goneQueued = false;

  // The model's work and the workers' turns.
  std::mutex m_jobLock;
  std::condition_variable m_jobCv;
  std::deque<Job> m_jobs;
  bool m_serving = false;       // a worker serves the connections
  bool m_running = false;       // a worker runs the model
  bool m_idleAsleep = false;    // the other worker waits without a time limit
  bool m_ended = false;         // the connections are ended (after the stop)
  std::uint64_t m_current = 0;  // worker in the model only: whose write the model handles

  std::mutex m_syncLock;
  std::condition_variable m_syncCv;
  std::uint64_t m_syncRequested = 0;
  std::uint64_t m_syncDone = 0;

  std::atomic<std::uint64_t> m_syncsAnswered{0};
};

}  // namespace mvxsim
