// Transport faults, the record of output reports, the overlap watch and the
// daemon's robustness against bad clients.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "daemon/protocol.h"
#include "sim_test_util.h"
#include "testing/sim_harness.h"

using namespace simtest;

namespace {

// A loopback device answering every report with three input reports.
class FaultTest : public ::testing::Test {
 protected:
  FaultTest() : sim("loopback name=lb reports=3\n"), dev(pathOf(0x4dff)) {}
  // Writes one report and reads up to `max` answer reports (the first within
  // 2 s, each further one within `followUpMs`).
  std::vector<Bytes> exchange(std::uint8_t tag, int max = 3, int* last = nullptr, int followUpMs = 200) {
    std::vector<Bytes> got;
    EXPECT_EQ(dev.write(report({tag})), 65);
    int n = 0;
    for (int i = 0; i < max; ++i) {
      Bytes r = dev.read(i == 0 ? 2000 : followUpMs, &n);
      if (n <= 0) break;
      got.push_back(r);
    }
    if (last) *last = n;
    return got;
  }
  mvxsim::SimDaemon sim;
  Device dev;
};

TEST_F(FaultTest, StalledDeviceAnswersNothingUntilCleared) {
  ASSERT_NE(dev.h, nullptr);
  EXPECT_EQ(sim.ctl("fault", "lb", "stall"), "ok");
  int n = 1;
  EXPECT_TRUE(dev.write(report({1})) == 65 && dev.read(300, &n).empty());
  EXPECT_EQ(n, 0);
  EXPECT_EQ(sim.ctl("fault", "lb", "clear"), "ok");
  EXPECT_EQ(exchange(2).size(), 3u);
}

TEST_F(FaultTest, DroppedFollowUpLeavesOnlyTheFirstReportOfOneAnswer) {
  EXPECT_EQ(sim.ctl("fault", "lb", "drop-followup"), "ok");
  int last = 9;
  const auto got = exchange(5, 3, &last);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], 5);
  EXPECT_EQ(last, 0);  // a time-out, not an error
  EXPECT_EQ(exchange(6).size(), 3u);  // one answer only
}

TEST_F(FaultTest, ShortAndGarbledReportsHitTheNextReportOnly) {
  EXPECT_EQ(sim.ctl("fault", "lb", "short", "10"), "ok");
  auto got = exchange(0x11);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), 10u);
  EXPECT_EQ(got[0][0], 0x11);
  EXPECT_EQ(got[1].size(), 64u);

  EXPECT_EQ(sim.ctl("fault", "lb", "garble"), "ok");
  got = exchange(0x11);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0][0], 0x11 ^ 0xA5);
  EXPECT_EQ(got[0][63], 0xA5);
  EXPECT_EQ(got[1][0], 0x12);

  EXPECT_EQ(sim.ctl("fault", "lb", "garble", "0x0f"), "ok");
  EXPECT_EQ(exchange(0x11)[0][0], 0x1e);
}

// The HID core drops an input report of no bytes ("empty report"), so hidraw
// never hands one out. A report cut to nothing is therefore lost, not read as
// a zero-length report, which a reader would take for "nothing queued": a
// flush of another handle would stop at it and leave the reports behind it.
TEST_F(FaultTest, ReportCutToNothingIsLostAsTheKernelDropsIt) {
  Device other(pathOf(0x4dff));
  ASSERT_NE(other.h, nullptr);
  EXPECT_EQ(sim.ctl("fault", "lb", "short", "0"), "ok");
  const auto got = exchange(0x21);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][0], 0x22);
  EXPECT_EQ(got[1][0], 0x23);

  // The other handle got the same two reports; a flush takes both.
  int n = 1;
  int flushed = 0;
  while (flushed < 8 && (other.read(0, &n), n > 0)) ++flushed;
  EXPECT_EQ(flushed, 2);
  EXPECT_EQ(other.write(report({0x31})), 65);
  EXPECT_EQ(other.read(2000)[0], 0x31) << "the first report read after the flush is its own answer's";
}

TEST_F(FaultTest, UnplugInTheMiddleOfAnAnswer) {
  EXPECT_EQ(sim.ctl("fault", "lb", "unplug-after", "2"), "ok");
  int last = 0;
  // The unplug reaches the reader some time after the second report; on a
  // loaded machine that can be longer than a follow-up report's 200 ms, and a
  // read that times out first returns 0, not the error.
  const auto got = exchange(1, 3, &last, 5000);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(last, -1);
  EXPECT_EQ(pathOf(0x4dff), "");
  EXPECT_EQ(sim.ctl("list"), "ok");
  EXPECT_EQ(sim.ctl("state", "lb").rfind("error:", 0), 0u);
}

TEST_F(FaultTest, UnplugBeforeTheAnswerAndBadFaultArguments) {
  EXPECT_EQ(sim.ctl("fault", "lb", "short", "64").rfind("error:", 0), 0u);
  EXPECT_EQ(sim.ctl("fault", "lb", "unplug-after").rfind("error:", 0), 0u);
  EXPECT_EQ(sim.ctl("fault", "nosuch", "stall").rfind("error:", 0), 0u);
  EXPECT_EQ(sim.ctl("fault", "lb", "unplug-after", "0"), "ok");
  int last = 0;
  EXPECT_TRUE(exchange(1, 1, &last).empty());
  EXPECT_EQ(last, -1);
}

TEST_F(FaultTest, RecordListsWhatTheDeviceReceived) {
  sim.recordClear("lb");
  dev.write({0x00, 0x01, 0x02});
  dev.write(report({0xFF}));
  const auto rec = sim.record("lb");
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0], "000102");
  EXPECT_EQ(rec[1], hex(report({0xFF})));
  sim.recordClear("lb");
  EXPECT_TRUE(sim.record("lb").empty());
}

TEST(SimOverlap, InterleavedExchangesAreSeenAndSerialOnesAreNot) {
  mvxsim::SimDaemon sim("loopback name=slow delay=200\ntoken name=tok\n");
  const std::string slow = pathOf(0x4dff);
  Device a(slow), b(slow);
  ASSERT_NE(a.h, nullptr);

  // Serial: each waits for its answer before the other writes.
  a.write(report({1}));
  a.read(2000);
  b.write(report({2}));
  b.read(2000);
  EXPECT_FALSE(sim.overlap("slow"));

  // b writes while a's answer is still being made.
  a.write(report({3}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  b.write(report({4}));
  a.read(2000);
  b.read(2000);
  b.read(2000);
  EXPECT_TRUE(sim.overlap("slow"));
  sim.overlapClear("slow");
  EXPECT_FALSE(sim.overlap("slow"));

  // The token: a command without answer (signal, 0xB0) ends its exchange
  // when written, so the next writer does not overlap it...
  const std::string tok = pathOf(0x4d01);
  Device c(tok), d(tok);
  c.write(report({0x01, 0xB0, 0x00, 0x00, 0x00}));
  d.write(report({0x01, 0x01, 0x00, 0x00, 0x00}));
  d.read(2000);
  EXPECT_FALSE(sim.overlap("tok"));
  // ...while a write between the two reports of another client's command
  // frame does.
  c.read(0);
  Bytes first(65, 0);
  first[1] = 0x01;
  first[2] = 0xA1;
  first[3] = 0x00;
  first[4] = 0x64;  // 100 APDU bytes: a frame of two reports
  c.write(first);
  d.write(report({0x01, 0x01, 0x00, 0x00, 0x00}));
  c.write(Bytes(65, 0));
  d.read(2000);
  EXPECT_TRUE(sim.overlap("tok"));
  EXPECT_EQ(sim.ctl("overlap", "nosuch").rfind("error:", 0), 0u);
}

TEST(SimDaemonRobustness, BadClientsDoNotDisturbOthers) {
  mvxsim::SimDaemon sim("loopback name=lb\n");
  const std::string path = pathOf(0x4dff);
  Device good(path);
  ASSERT_NE(good.h, nullptr);

  // Garbage as a first message, an impossible length, a bad message on an
  // open device, and a client that dies in the middle of a message.
  for (const Bytes& junk : {Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x01},
                            Bytes{0x02, 0x00, 0x00, 0x00, 0x77, 0x00}}) {
    const int fd = mvxsim::wire::connectTo(sim.socketPath());
    ASSERT_GE(fd, 0);
    mvxsim::wire::sendAll(fd, junk.data(), junk.size());
    close(fd);
  }
  {
    const int fd = mvxsim::wire::connectTo(sim.socketPath());
    Bytes open;
    mvxsim::wire::appendMessage(open, mvxsim::wire::Msg::Open, Bytes(path.begin(), path.end()));
    mvxsim::wire::sendAll(fd, open.data(), open.size());
    mvxsim::wire::Msg t{};
    Bytes reply;
    ASSERT_TRUE(mvxsim::wire::recvMessage(fd, t, reply, 2000));
    const Bytes halfWrite = {0x50, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02};
    mvxsim::wire::sendAll(fd, halfWrite.data(), halfWrite.size());
    close(fd);
    const int fd2 = mvxsim::wire::connectTo(sim.socketPath());
    mvxsim::wire::sendAll(fd2, open.data(), open.size());
    ASSERT_TRUE(mvxsim::wire::recvMessage(fd2, t, reply, 2000));
    const Bytes notAWrite = {0x02, 0x00, 0x00, 0x00, 0x04, 0x00};
    mvxsim::wire::sendAll(fd2, notAWrite.data(), notAWrite.size());
    close(fd2);
  }
  // A second process killed while it waits for its answer.
  sim.ctl("delay", "lb", "300");
  {
    Probe victim({"exchange", path, hex(report({9}))});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(victim.pid(), SIGKILL);
  }
  sim.ctl("delay", "lb", "0");
  good.read(1000);  // the victim's answer, if it came
  EXPECT_EQ(sim.ctl("ping"), "ok");
  EXPECT_EQ(good.write(report({0x33})), 65);
  const Bytes r = good.read(2000);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0], 0x33);
}

TEST(SimDaemonLifecycle, TermEndsTheDaemonAndRemovesItsSocket) {
  mvxsim::SimDaemon sim;
  const std::string socket = sim.socketPath();
  Device tok(pathOf(0x4d01));
  ASSERT_NE(tok.h, nullptr);
  struct stat st{};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  const int status = sim.stop();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(stat(socket.c_str(), &st), 0);
  int n = 0;
  tok.read(1000, &n);
  EXPECT_EQ(n, -1);
}

TEST(SimDaemonLifecycle, ADaemonWhoseStarterDiesEndsByItself) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    auto* sim = new mvxsim::SimDaemon("loopback\n");  // never destroyed
    const std::string path = sim->socketPath() + "\n";
    ssize_t n = write(fds[1], path.data(), path.size());
    (void)n;
    _exit(0);
  }
  close(fds[1]);
  char buf[256] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  ASSERT_GT(n, 1);
  const std::string socket(buf, static_cast<std::size_t>(n - 1));
  waitpid(child, nullptr, 0);
  struct stat st{};
  const auto end = nowMs() + 5000;
  while (stat(socket.c_str(), &st) == 0 && nowMs() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(stat(socket.c_str(), &st), 0) << "the orphaned daemon still serves " << socket;
  rmdir(socket.substr(0, socket.rfind('/')).c_str());
}

TEST(SimDaemonControl, PlugListUnplugAndModelCommands) {
  mvxsim::SimDaemon sim("");
  // Paths are the device nodes beside the daemon's socket ("<socket>.nodes/"),
  // so two daemons' devices never share one.
  EXPECT_EQ(sim.ctl("list"), "ok");
  const std::string p = sim.plug("loopback name=x product=\"Loop X\" serial=42");
  const std::string prefix = p.substr(0, p.size() - 1);
  EXPECT_EQ(p.rfind(sim.socketPath(), 0), 0u) << p;
  EXPECT_EQ(p.substr(p.rfind(".nodes/")), ".nodes/hidraw1") << p;
  EXPECT_EQ(sim.ctl("plug", "loopback name=x").rfind("error:", 0), 0u);  // name taken
  EXPECT_EQ(sim.ctl("plug", "mouse").rfind("error:", 0), 0u);
  EXPECT_EQ(sim.ctl("plug", "token count=3"), "ok " + prefix + "2 " + prefix + "3 " + prefix + "4");
  const std::string list = sim.ctl("list");
  EXPECT_NE(list.find(prefix + "1 kind=loopback name=x vid=1209 pid=4dff"), std::string::npos) << list;
  EXPECT_NE(list.find("product=\"Loop X\" serial=\"42\""), std::string::npos) << list;
  EXPECT_NE(list.find(prefix + "4 kind=token"), std::string::npos) << list;
  EXPECT_EQ(sim.ctl("reports", "x", "2"), "ok");
  EXPECT_EQ(sim.ctl("model", "1", "received"), "ok 0");
  // A device by its path, by its number, and not by another daemon's path.
  EXPECT_EQ(sim.ctl("remove", prefix + "2"), "ok");
  EXPECT_EQ(sim.ctl("state", "2").rfind("ok present=0", 0), 0u);
  EXPECT_EQ(sim.ctl("insert", prefix + "2"), "ok");
  EXPECT_EQ(sim.ctl("state", prefix + "2").rfind("ok present=1", 0), 0u);
  EXPECT_EQ(sim.ctl("state", sim.socketPath() + "x.nodes/hidraw2").rfind("error:", 0), 0u);
  EXPECT_EQ(sim.ctl("state", "sim:2").rfind("error:", 0), 0u);
  sim.unplug(prefix + "3");
  EXPECT_EQ(sim.ctl("list").find(prefix + "3"), std::string::npos);
  EXPECT_EQ(sim.ctl("unplug", prefix + "3").rfind("error:", 0), 0u);
  EXPECT_EQ(sim.ctl("").rfind("error:", 0), 0u);
}

// Two daemons at once hand out different paths for their first devices (the
// second one is destroyed first, so the environment is restored in order).
TEST(SimDaemonControl, TwoDaemonsGiveTheirDevicesDifferentPaths) {
  mvxsim::SimDaemon one("token name=t\n");
  mvxsim::SimDaemon two("token name=t\n");
  const std::string first = one.ctl("list");
  const std::string second = two.ctl("list");
  const std::string a = first.substr(3, first.find(' ', 3) - 3);
  const std::string b = second.substr(3, second.find(' ', 3) - 3);
  EXPECT_EQ(a.rfind(one.socketPath(), 0), 0u) << first;
  EXPECT_EQ(b.rfind(two.socketPath(), 0), 0u) << second;
  EXPECT_EQ(a.substr(a.rfind('/')), "/hidraw1") << first;
  EXPECT_NE(a, b);
}

}  // namespace
