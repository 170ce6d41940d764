// The socket transport under the library's use: answers far longer than the
// unread-report ring, two processes taking turns on one device, flushes of
// the input queue with and without sync marks, and an unplug while the
// device is busy.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "daemon/protocol.h"
#include "sim_test_util.h"
#include "testing/sim_harness.h"

using namespace simtest;

namespace {

// One token command frame written in 65-byte reports; the answer's reports
// read as the library reads them (first with a long time-out, the others
// 1000 ms each), concatenated.
Bytes tokenExchange(Device& d, std::uint8_t code, const Bytes& data, int* reportsRead = nullptr) {
  Bytes frame = {0x01, code, static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
  frame.insert(frame.end(), data.begin(), data.end());
  for (std::size_t pos = 0; pos < frame.size(); pos += 64) {
    Bytes piece(frame.begin() + static_cast<std::ptrdiff_t>(pos),
                frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), pos + 64)));
    if (d.write(report(piece)) != 65) return {};
  }
  Bytes answer = d.read(5000);
  if (answer.size() != 64) return {};
  const std::size_t total = 4 + ((static_cast<std::size_t>(answer[2]) << 8) | answer[3]);
  int reports = 1;
  while (answer.size() < total) {
    const Bytes next = d.read(1000);
    if (next.size() != 64) break;
    answer.insert(answer.end(), next.begin(), next.end());
    ++reports;
  }
  if (reportsRead) *reportsRead = reports;
  return answer;
}

// Empties the handle's input queue as the library does; the count of
// reports that were waiting.
int flush(Device& d) {
  int count = 0;
  int n = 0;
  std::uint8_t buf[64];
  while ((n = hid_read_timeout(d.h, buf, sizeof buf, 0)) > 0) ++count;
  return n < 0 ? -1 : count;
}

TEST(SimTransportLongAnswer, A64KiBResponseArrivesWholeAndAnIdleHandleKeepsOnlyTheNewest) {
  mvxsim::SimDaemon sim("token name=token\n");
  const std::string path = pathOf(0x4d01);
  Device reader(path), idle(path);
  ASSERT_NE(reader.h, nullptr);
  ASSERT_NE(idle.h, nullptr);
  const Bytes atr = tokenExchange(reader, 0x80, {});
  ASSERT_FALSE(atr.empty());
  ASSERT_EQ(atr[1], 0x00);

  // GENERATE of 65533 bytes: with the status word a response of 65535
  // bytes, 1025 input reports in all.
  constexpr std::size_t kLength = 0xFFFD;
  for (int pace : {0, 1}) {
    SCOPED_TRACE(pace ? "a reader that pauses" : "a reader at full speed");
    ASSERT_EQ(flush(reader), 0);
    ASSERT_GE(flush(idle), 0);
    ASSERT_EQ(reader.write(report({0x01, 0xA1, 0x00, 0x05, 0x80, 0xD0, 0xFF, 0xFD, 0x00})), 65);
    Bytes answer = reader.read(5000);
    ASSERT_EQ(answer.size(), 64u);
    ASSERT_EQ(answer[1], 0x00);
    const std::size_t total = 4 + ((static_cast<std::size_t>(answer[2]) << 8) | answer[3]);
    ASSERT_EQ(total, 4 + kLength + 2);
    int reports = 1;
    while (answer.size() < total) {
      if (pace && reports % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const Bytes next = reader.read(1000);
      if (next.size() != 64) break;
      answer.insert(answer.end(), next.begin(), next.end());
      ++reports;
    }
    EXPECT_EQ(reports, 1025);
    ASSERT_GE(answer.size(), total);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kLength; ++i) {
      if (answer[4 + i] != static_cast<std::uint8_t>((i + (i >> 8)) & 0xFF)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(answer[4 + kLength], 0x90);
    EXPECT_EQ(answer[5 + kLength], 0x00);
    EXPECT_EQ(flush(reader), 0);

    // The handle that read nothing keeps the newest 64 reports of the answer,
    // as hidraw's ring does.
    std::vector<Bytes> kept;
    for (;;) {
      const Bytes r = idle.read(0);
      if (r.empty()) break;
      kept.push_back(r);
    }
    ASSERT_EQ(kept.size(), 64u);
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const std::size_t at = answer.size() - 64 * (kept.size() - k);
      EXPECT_EQ(hex(kept[k]), hex(Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at),
                                        answer.begin() + static_cast<std::ptrdiff_t>(at + 64))))
          << "report " << k;
    }
  }
  // The device goes on as before.
  const Bytes status = tokenExchange(reader, 0x01, {});
  ASSERT_EQ(status.size(), 64u);
  EXPECT_EQ(status[1], 0x00);
}

TEST(SimTransportSync, AZeroTimeOutReadSeesEveryReportEmittedBeforeIt) {
  mvxsim::SimDaemon sim("loopback name=lb reports=3\n");
  const std::string path = pathOf(0x4dff);
  Device a(path), b(path);
  ASSERT_NE(a.h, nullptr);
  ASSERT_NE(b.h, nullptr);
  for (int round = 0; round < 500; ++round) {
    ASSERT_EQ(a.write(report({static_cast<std::uint8_t>(round)})), 65);
    // Once a has the last report of its answer, b's copies are due too: a
    // flush of b right now takes all three, and nothing comes after it.
    Bytes last;
    for (int k = 0; k < 3; ++k) last = a.read(2000);
    ASSERT_EQ(last.size(), 64u);
    ASSERT_EQ(flush(b), 3) << "round " << round;
    ASSERT_EQ(flush(a), 0);
  }
  EXPECT_TRUE(b.read(100).empty());
}

// The sync marks the daemon has answered on the device ("ctl stats").
long syncsAnswered(mvxsim::SimDaemon& sim, const std::string& dev) {
  const std::string reply = sim.ctl("stats", dev);
  const std::string prefix = "ok syncs=";
  if (reply.rfind(prefix, 0) != 0) {
    ADD_FAILURE() << "stats: " << reply;
    return -1;
  }
  return std::atol(reply.c_str() + prefix.size());
}

TEST(SimTransportSync, AFlushAfterAWholeAnswerTakesItWithoutASyncMark) {
  mvxsim::SimDaemon sim("loopback name=lb reports=3\n");
  const std::string path = pathOf(0x4dff);
  Device a(path), b(path);
  ASSERT_NE(a.h, nullptr);
  ASSERT_NE(b.h, nullptr);
  const long before = syncsAnswered(sim, "lb");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint8_t tag = static_cast<std::uint8_t>(round);
    ASSERT_EQ(a.write(report({0x00, tag})), 65);
    // Returns once the model has handled the write: its answer is emitted.
    sim.recordClear("lb");
    // The writer and the other handle both find the whole answer, then
    // nothing.
    for (Device* d : {&a, &b}) {
      for (std::uint8_t k = 0; k < 3; ++k) {
        int n = 0;
        const Bytes r = d->read(0, &n);
        ASSERT_EQ(n, 64) << "report " << int(k) << (d == &a ? " of the writer" : " of the other handle");
        EXPECT_EQ(r[0], k);
        EXPECT_EQ(r[1], tag);
      }
      int n = -5;
      d->read(0, &n);
      EXPECT_EQ(n, 0);
    }
  }
  EXPECT_EQ(syncsAnswered(sim, "lb"), before);
}

TEST(SimTransportSync, AnswersTheDaemonStillHoldsAreFetchedWithASyncMark) {
  // 40 answers of 64 reports, none read: far more than the socket takes, so
  // the daemon holds most of them back when the flush begins.
  mvxsim::SimDaemon sim("loopback name=lb reports=64\n");
  Device d(pathOf(0x4dff));
  ASSERT_NE(d.h, nullptr);
  constexpr int kWrites = 40;
  for (int i = 0; i < kWrites; ++i) ASSERT_EQ(d.write(report({0x00, static_cast<std::uint8_t>(i)})), 65);
  sim.recordClear("lb");
  const long before = syncsAnswered(sim, "lb");
  int got = 0;
  int n = 0;
  std::uint8_t buf[64];
  while ((n = hid_read_timeout(d.h, buf, sizeof buf, 0)) == 64) {
    // In order, none lost: answer got / 64, its report got % 64.
    if (buf[0] != got % 64 || buf[1] != got / 64) break;
    ++got;
  }
  EXPECT_EQ(n, 0) << "after " << got << " reports";
  EXPECT_EQ(got, kWrites * 64);
  EXPECT_GT(syncsAnswered(sim, "lb"), before);
}

// A daemon as it was before connections had an input counter: Open gets the
// record alone, each Write one own input report (its first data bytes), each
// Sync its Synced mark.
class CounterlessDaemon {
 public:
  CounterlessDaemon() {
    char dir[] = "/tmp/mvxsim-old-XXXXXX";
    if (!mkdtemp(dir)) return;
    m_dir = dir;
    m_path = m_dir + "/s.sock";
    m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_path.c_str());
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_listen, 4) != 0) return;
    const char* old = std::getenv("MORVEX_SIM_SOCKET");
    m_hadEnv = old != nullptr;
    if (old) m_oldEnv = old;
    setenv("MORVEX_SIM_SOCKET", m_path.c_str(), 1);
    m_thread = std::thread([this] { serve(); });
  }
  ~CounterlessDaemon() {
    m_stop = true;
    if (m_listen >= 0) ::shutdown(m_listen, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) close(m_listen);
    unlink(m_path.c_str());
    rmdir(m_dir.c_str());
    if (m_hadEnv) setenv("MORVEX_SIM_SOCKET", m_oldEnv.c_str(), 1);
    else unsetenv("MORVEX_SIM_SOCKET");
  }
  int syncs() const { return m_syncs.load(); }

 private:
  void serve() {
    const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    namespace wire = mvxsim::wire;
    wire::Msg type{};
    Bytes in;
    while (!m_stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      if (!wire::recvMessage(fd, type, in, 2000)) break;
      Bytes out;
      if (type == wire::Msg::Open) {
        wire::DeviceRecord rec;
        rec.id = 1;
        rec.path = "sim-1:1";
        rec.info.vendorId = 0x1209;
        rec.info.productId = 0x4dff;
        Bytes body;
        wire::putRecord(body, rec);
        wire::appendMessage(out, wire::Msg::Opened, body);
      } else if (type == wire::Msg::Write && in.size() >= 10) {
        Bytes answer(in.begin() + 9, in.end());  // after the stamp and the report number
        answer.resize(64, 0);
        wire::appendMessage(out, wire::Msg::OwnInput, answer);
      } else if (type == wire::Msg::Sync) {
        ++m_syncs;
        wire::appendMessage(out, wire::Msg::Synced, in);
      }
      if (!out.empty() && !wire::sendAll(fd, out.data(), out.size())) break;
    }
    close(fd);
  }

  std::string m_dir, m_path;
  int m_listen = -1;
  bool m_hadEnv = false;
  std::string m_oldEnv;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_syncs{0};
  std::thread m_thread;
};

TEST(SimTransportSync, WithoutACounterFromTheDaemonEveryEmptyFlushAsksForASyncMark) {
  CounterlessDaemon old;
  Device d("sim-1:1");
  ASSERT_NE(d.h, nullptr);
  int n = -5;
  d.read(0, &n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(old.syncs(), 1);
  // An answer that is already on its way is found by the flush.
  ASSERT_EQ(d.write(report({0x21, 0x22})), 65);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Bytes r = d.read(0, &n);
  ASSERT_EQ(n, 64);
  EXPECT_EQ(r[0], 0x21);
  EXPECT_EQ(r[1], 0x22);
  d.read(0, &n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(old.syncs(), 3);
}

TEST(SimTransportSync, RecordQueriesOnAnIdleDeviceAnswerAtOnce) {
  // The record queries wait for the device's own sync point, bounded by
  // 5 s. When the device has nothing to do (its I/O thread asleep), that
  // point must still come at once, not when unrelated traffic happens to
  // wake the thread again.
  mvxsim::SimDaemon sim("loopback name=lb\n");
  Device d(pathOf(0x4dff));
  ASSERT_NE(d.h, nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round % 2 ? "device asleep before the query" : "query right after the answer");
    const std::uint8_t tag = static_cast<std::uint8_t>(0x40 + round);
    ASSERT_EQ(d.write(report({tag})), 65);
    ASSERT_EQ(d.read(2000).size(), 64u);
    if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));

    auto t0 = nowMs();
    const std::vector<std::string> written = sim.record("lb");
    EXPECT_LT(nowMs() - t0, 2000) << "record";
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], hex(report({tag})));
    if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));

    t0 = nowMs();
    EXPECT_EQ(sim.ctl("overlap", "lb"), "ok no");
    EXPECT_LT(nowMs() - t0, 2000) << "overlap";
    if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));

    t0 = nowMs();
    sim.recordClear("lb");
    EXPECT_LT(nowMs() - t0, 2000) << "record-clear";
    EXPECT_TRUE(sim.record("lb").empty());
  }
}

TEST(SimTransportSync, TwoProcessesTakingTurnsNeverReadTheOthersAnswer) {
  mvxsim::SimDaemon sim("loopback name=lb reports=2\n");
  const std::string path = pathOf(0x4dff);
  char dir[] = "/tmp/mvxsim-lock-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string lock = std::string(dir) + "/lock";
  constexpr int kRounds = 2000;
  {
    // Handles opened between the two processes' own, read by a thread of
    // this process: a report has further to go before both processes have
    // their copies.
    Probe one({"rounds", path, lock, std::to_string(kRounds), "16"});
    ASSERT_EQ(one.line(), "ready");
    std::vector<std::unique_ptr<Device>> between;
    for (int i = 0; i < 24; ++i) between.push_back(std::make_unique<Device>(path));
    std::atomic<bool> done{false};
    std::thread drain([&] {
      while (!done) {
        for (auto& d : between) d->read(1);
      }
    });
    Probe two({"rounds", path, lock, std::to_string(kRounds), "96"});
    ASSERT_EQ(two.line(), "ready");
    struct Stop {
      std::atomic<bool>& done;
      std::thread& t;
      ~Stop() {
        done = true;
        t.join();
      }
    } stop{done, drain};
    EXPECT_EQ(one.line(120000), "ok " + std::to_string(kRounds));
    EXPECT_EQ(two.line(120000), "ok " + std::to_string(kRounds));
    EXPECT_EQ(one.wait(), 0);
    EXPECT_EQ(two.wait(), 0);
  }
  EXPECT_FALSE(sim.overlap("lb"));
  unlink(lock.c_str());
  rmdir(dir);
}

TEST(SimTransportUnplug, ReadersWakeAtOnceWhileTheModelIsStillBusy) {
  // The loopback takes 4 s over each answer.
  mvxsim::SimDaemon sim("loopback name=lb delay=4000\n");
  const std::string path = pathOf(0x4dff);
  Device writer(path), other(path);
  ASSERT_NE(writer.h, nullptr);
  ASSERT_NE(other.h, nullptr);
  ASSERT_EQ(writer.write(report({0x55})), 65);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // While the model works, a zero-time-out read still answers at once.
  auto t0 = nowMs();
  int n = -5;
  EXPECT_TRUE(other.read(0, &n).empty());
  EXPECT_EQ(n, 0);
  EXPECT_LT(nowMs() - t0, 1000);

  std::atomic<int> writerResult{-5}, otherResult{-5};
  std::atomic<std::int64_t> writerDone{0}, otherDone{0};
  std::thread w([&] {
    int r = 0;
    writer.read(-1, &r);
    writerResult = r;
    writerDone = nowMs();
  });
  std::thread o([&] {
    int r = 0;
    other.read(30000, &r);
    otherResult = r;
    otherDone = nowMs();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  t0 = nowMs();
  EXPECT_EQ(sim.ctl("unplug", "lb"), "ok");
  const auto replied = nowMs();
  w.join();
  o.join();
  EXPECT_EQ(writerResult.load(), -1);
  EXPECT_EQ(otherResult.load(), -1);
  // Well before the model's 4 s are over.
  EXPECT_LT(replied - t0, 2000);
  EXPECT_LT(writerDone.load() - t0, 2000);
  EXPECT_LT(otherDone.load() - t0, 2000);
  EXPECT_EQ(std::wstring(hid_error(writer.h)), L"device disconnected");
  EXPECT_EQ(writer.write(report({0x56})), -1);

  // The daemon serves on; a new device works while the old one's model is
  // still inside its call.
  EXPECT_EQ(sim.ctl("ping"), "ok");
  EXPECT_EQ(pathOf(0x4dff), "");
  sim.plug("loopback name=lb2 pid=4dfe");
  Device fresh(pathOf(0x4dfe));
  ASSERT_NE(fresh.h, nullptr);
  ASSERT_EQ(fresh.write(report({0x77})), 65);
  const Bytes r = fresh.read(2000);
  ASSERT_EQ(r.size(), 64u);
  EXPECT_EQ(r[0], 0x77);
}

}  // namespace

namespace {

// A raw connection to the daemon that has opened `path`.
int openRaw(const mvxsim::SimDaemon& sim, const std::string& path) {
  const int fd = mvxsim::wire::connectTo(sim.socketPath());
  if (fd < 0) return -1;
  Bytes open;
  mvxsim::wire::appendMessage(open, mvxsim::wire::Msg::Open, Bytes(path.begin(), path.end()));
  mvxsim::wire::Msg t{};
  Bytes reply;
  if (!mvxsim::wire::sendAll(fd, open.data(), open.size()) || !mvxsim::wire::recvMessage(fd, t, reply, 2000) ||
      t != mvxsim::wire::Msg::Opened) {
    close(fd);
    return -1;
  }
  return fd;
}

Bytes writeMessage(const Bytes& report) {
  Bytes body(8, 0);
  body.insert(body.end(), report.begin(), report.end());
  Bytes m;
  mvxsim::wire::appendMessage(m, mvxsim::wire::Msg::Write, body);
  return m;
}

// True when the daemon ends the connection (EOF after whatever it sent).
bool endedByDaemon(int fd, int timeoutMs) {
  const auto end = nowMs() + timeoutMs;
  std::uint8_t buf[4096];
  while (nowMs() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

TEST(SimTransportRobustness, ClientsThatVanishOrMisbehaveDuringLongAnswers) {
  mvxsim::SimDaemon sim("token name=token\n");
  const std::string path = pathOf(0x4d01);
  Device good(path);
  ASSERT_NE(good.h, nullptr);
  ASSERT_EQ(tokenExchange(good, 0x80, {})[1], 0x00);
  const Bytes generate = report({0x01, 0xA1, 0x00, 0x05, 0x80, 0xD0, 0xFF, 0xFD, 0x00});

  // A client that asks for a 64 KiB answer and is gone before it comes.
  for (int i = 0; i < 3; ++i) {
    const int fd = openRaw(sim, path);
    ASSERT_GE(fd, 0);
    const Bytes w = writeMessage(generate);
    ASSERT_TRUE(mvxsim::wire::sendAll(fd, w.data(), w.size()));
    close(fd);
  }
  // One that asks for it and never reads: its queue stays bounded, and it
  // holds nobody up.
  const int stuck = openRaw(sim, path);
  ASSERT_GE(stuck, 0);
  {
    const Bytes w = writeMessage(generate);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(mvxsim::wire::sendAll(stuck, w.data(), w.size()));
  }
  // A sync mark of the wrong size, and a flood of marks nobody reads: the
  // daemon ends those connections.
  {
    const int fd = openRaw(sim, path);
    ASSERT_GE(fd, 0);
    Bytes bad;
    mvxsim::wire::appendMessage(bad, mvxsim::wire::Msg::Sync, Bytes{1, 2, 3});
    ASSERT_TRUE(mvxsim::wire::sendAll(fd, bad.data(), bad.size()));
    EXPECT_TRUE(endedByDaemon(fd, 5000));
    close(fd);
  }
  {
    const int fd = openRaw(sim, path);
    ASSERT_GE(fd, 0);
    // More than the socket holds, so the daemon has taken most of them
    // before this side reads anything.
    Bytes marks;
    for (int i = 0; i < 200000; ++i) mvxsim::wire::appendMessage(marks, mvxsim::wire::Msg::Sync, Bytes{1, 0, 0, 0});
    // The daemon may end the connection while the flood is still going out.
    mvxsim::wire::sendAll(fd, marks.data(), marks.size());
    EXPECT_TRUE(endedByDaemon(fd, 5000));
    close(fd);
  }

  // The well-behaved handle still gets whole answers, its own ones only.
  ASSERT_GE(flush(good), 0);
  ASSERT_EQ(good.write(generate), 65);
  int reports = 0;
  Bytes answer = good.read(5000);
  ASSERT_EQ(answer.size(), 64u);
  ASSERT_EQ(answer[1], 0x00);
  for (reports = 1; reports < 1025; ++reports) {
    const Bytes next = good.read(1000);
    if (next.size() != 64) break;
    answer.insert(answer.end(), next.begin(), next.end());
  }
  EXPECT_EQ(reports, 1025);
  EXPECT_EQ(answer[4 + 0xFFFD], 0x90);
  EXPECT_EQ(flush(good), 0);
  const Bytes status = tokenExchange(good, 0x01, {});
  ASSERT_EQ(status.size(), 64u);
  EXPECT_EQ(status[1], 0x00);
  EXPECT_EQ(sim.ctl("ping"), "ok");
  close(stuck);
}

}  // namespace
