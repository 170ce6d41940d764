// One device, one sharing domain: processes of different users (root and two
// unprivileged uids without passwd entries, through setpriv, each with its
// own runtime folder) and processes in sandboxes of their own (a private
// mount namespace with its own /run, /dev/shm and runtime folder) share a
// simulated device's locks as processes of one user do, and nobody gets an
// answer that is not its own.
//
// The test process runs in a private mount namespace too (a /run and a
// /dev/shm of its own), so the machine's real folders are never touched;
// where that, setpriv or unshare is not available the tests are skipped.
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/line_child.h"
#include "../support/machine_lock.h"
#include "../support/uid_fixture.h"
#include "testing/sim_harness.h"

namespace {

const int kHomeSet = setenv("SystemDrive", MVX_TEST_HOME, 1);

constexpr char kOk[] = "0x00000000";
constexpr char kToken[] = "Morvex Token 00";
constexpr char kNfc[] = "Morvex NFC Reader 01";

using mvxtest::g_private;
using mvxtest::Who;
using mvxtest::kRoot;
using mvxtest::kUserA;
using mvxtest::kUserB;
using mvxtest::kSandboxA;
using mvxtest::kSandboxB;

std::string sharedTemp() { return mvxtest::sharedTemp("sharing"); }

// A user's runtime folder, made fresh for each daemon.
std::string runtimeFolder(const Who& who) { return mvxtest::runtimeFolder(sharedTemp(), who); }

std::vector<std::string> asWho(const Who& who, std::vector<std::string> args) {
  const std::string runtime = runtimeFolder(who);
  std::vector<std::string> inner = {"/usr/bin/setpriv",
                                    "--reuid=" + std::to_string(who.uid),
                                    "--regid=" + std::to_string(who.uid),
                                    "--clear-groups",
                                    "/usr/bin/env",
                                    "XDG_RUNTIME_DIR=" + runtime,
                                    LOCKS_PROBE};
  inner.insert(inner.end(), args.begin(), args.end());
  if (!who.sandbox) return inner;
  // A sandbox: /run, /dev/shm and the runtime folder of its own; the device
  // node and the simulator's socket stay visible, as a device bound into a
  // container or a Flatpak app with device access sees them.
  std::string script = "mount -t tmpfs -o mode=755 tmpfs /run && mount -t tmpfs -o mode=1777 tmpfs /dev/shm && "
                       "mount -t tmpfs -o mode=700,uid=" + std::to_string(who.uid) + ",gid=" +
                       std::to_string(who.uid) + " tmpfs " + runtime + " && exec \"$@\"";
  std::vector<std::string> outer = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh"};
  outer.insert(outer.end(), inner.begin(), inner.end());
  return outer;
}

class Probe : public mvxtest::LineChild {
 public:
  Probe(const Who& who, std::vector<std::string> args) : LineChild(asWho(who, std::move(args))) {}
  std::string next(int timeoutMs = 30000) { return line(timeoutMs); }
};

class Sharing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_private) GTEST_SKIP() << "no private mount namespace, setpriv or unshare here";
    // The devices' record folder, as the package's tmpfiles.d entry makes
    // it; the simulator (root) makes each device's record in it, as the
    // udev rule's set-up does for a hidraw node. The sandboxes do not see it.
    ASSERT_EQ(std::system(m_records ? "rm -rf /dev/shm/morvex /run/morvex && mkdir -m 755 /run/morvex /run/morvex/dev"
                                    : "rm -rf /dev/shm/morvex /run/morvex"),
              0);
    ASSERT_FALSE(sharedTemp().empty());
    m_sim = std::make_unique<mvxsim::SimDaemon>();
    // The simulator is every user's: its folder and socket open to all (the
    // device nodes decide who may use a device).
    const std::string socket = m_sim->socketPath();
    ASSERT_EQ(chmod(socket.substr(0, socket.rfind('/')).c_str(), 0755), 0);
    ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
  }
  void TearDown() override { m_sim.reset(); }

  // The node of a simulated device.
  std::string nodeOf(const std::string& device) {
    const std::string list = m_sim->ctl("list");
    const std::string key = " kind=" + device;
    const std::size_t at = list.find(key);
    if (at == std::string::npos) return "";
    const std::size_t start = list.rfind('\n', at);
    return list.substr(start + 1, at - start - 1);
  }

  std::unique_ptr<mvxsim::SimDaemon> m_sim;
  bool m_records = true;  // the devices' record folder is there
};

// The same devices with no record anywhere (a machine whose set-up made none;
// the sandboxes do not see one either way): every process keeps the exchange
// in flight in its user's folder, which another user or sandbox cannot see.
class SharingWithoutRecords : public Sharing {
 protected:
  SharingWithoutRecords() { m_records = false; }
};

struct Pair {
  Who first;
  Who second;
};
const Pair kPairs[] = {
    {kRoot, kUserA}, {kUserA, kUserB}, {kUserA, kSandboxA}, {kSandboxA, kSandboxB}, {kSandboxB, kRoot},
};

// A transaction of one holds off the connect and the transaction of the
// other, whoever and wherever they are, until it ends.
TEST_F(Sharing, TransactionsExcludeAcrossUsersAndSandboxes) {
  for (const Pair& pair : kPairs) {
    for (const char* reader : {kToken, kNfc}) {
      SCOPED_TRACE(std::string(pair.first.name) + " then " + pair.second.name + " on " + reader);
      Probe first(pair.first, {"tx", reader});
      ASSERT_EQ(first.next(), std::string("connected ") + kOk);
      ASSERT_EQ(first.next(), std::string("began ") + kOk);
      Probe second(pair.second, {"tx", reader});
      EXPECT_EQ(second.next(800), "(timeout)") << "both hold the reader at once";
      first.send("end");
      EXPECT_EQ(first.next(), std::string("ended ") + kOk);
      EXPECT_EQ(second.next(), std::string("connected ") + kOk);
      EXPECT_EQ(second.next(), std::string("began ") + kOk);
      second.send("end");
      EXPECT_EQ(second.next(), std::string("ended ") + kOk);
    }
  }
}

// Long answers (several HID reports on the token, several PN53x frames on
// the contactless reader) exchanged at the same time by processes of every
// kind come back whole, and the device never sees two exchanges overlap.
TEST_F(Sharing, LongAnswersOfEveryoneComeBackWhole) {
  struct Case {
    const char* reader;
    const char* device;
  };
  constexpr int kRounds = 150;
  for (const Case& c : {Case{kToken, "token"}, Case{kNfc, "nfc"}}) {
    SCOPED_TRACE(c.reader);
    m_sim->overlapClear(c.device);
    // Each probe asks for its own length, so a foreign answer never passes.
    const Who who[] = {kRoot, kUserA, kUserB, kSandboxA, kSandboxB};
    std::vector<std::unique_ptr<Probe>> probes;
    unsigned len = 600;
    for (const Who& w : who) {
      probes.push_back(std::make_unique<Probe>(w, std::vector<std::string>{"gen", c.reader, std::to_string(len), std::to_string(kRounds)}));
      len += 150;
    }
    for (std::size_t i = 0; i < probes.size(); ++i) {
      SCOPED_TRACE(who[i].name);
      EXPECT_EQ(probes[i]->next(), std::string("connected ") + kOk);
    }
    for (std::size_t i = 0; i < probes.size(); ++i) {
      SCOPED_TRACE(who[i].name);
      EXPECT_EQ(probes[i]->next(120000), "done " + std::to_string(kRounds) + " 0 " + kOk);
    }
    EXPECT_FALSE(m_sim->overlap(c.device)) << "two exchanges overlapped on the device";
  }
}

// Processes killed at random moments while they exchange long answers (in
// the command, in the middle of a multi-report answer), two and three in a
// row, by users other than the survivors': nobody alive is handed another's
// bytes, and the process that comes next gets only its own.
TEST_F(Sharing, KillsAtAnyMomentHandNobodyAnothersAnswer) {
  std::mt19937 rng(22);
  for (const char* reader : {kToken, kNfc}) {
    for (int chain : {2, 3}) {
      SCOPED_TRACE(std::string(reader) + ", chain of " + std::to_string(chain));
      // A survivor of another user, exchanging all along.
      Probe survivor(kUserB, {"gen", reader, "1100", "0"});
      ASSERT_EQ(survivor.next(), std::string("connected ") + kOk);
      const Who victims[] = {kUserA, kSandboxA, kRoot};
      for (int i = 0; i < chain; ++i) {
        Probe victim(victims[i], {"gen", reader, std::to_string(1200 + i), "0"});
        ASSERT_EQ(victim.next(), std::string("connected ") + kOk);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 120)(rng)));
        victim.killNow();
      }
      Probe next(kSandboxB, {"gen", reader, "601", "100"});
      EXPECT_EQ(next.next(), std::string("connected ") + kOk);
      EXPECT_EQ(next.next(120000), std::string("done 100 0 ") + kOk);
      survivor.killNow();
    }
  }
}

// A process killed while the card works on a long command leaves that
// command's answer on its way; the next process, of another user, gets its
// own answer, not the dead command's (the device's record tells it that an
// exchange is in flight, and it settles the device first). A victim in a
// sandbox sees no record: the mark it leaves on the device node tells the
// next process that an exchange of somebody without the record came since.
TEST_F(Sharing, AnAnswerLeftByAKilledProcessOfAnotherUserIsNotTakenForOnesOwn) {
  struct Case {
    Who victim;
    Who next;
  };
  for (const Case& c : {Case{kUserA, kUserB}, Case{kRoot, kUserA}, Case{kUserB, kRoot}, Case{kSandboxA, kUserA},
                        Case{kSandboxB, kRoot}}) {
    for (const char* reader : {kToken, kNfc}) {
      SCOPED_TRACE(std::string(c.victim.name) + " killed, then " + c.next.name + " on " + reader);
      Probe victim(c.victim, {"work", reader, "2500"});
      ASSERT_EQ(victim.next(), std::string("connected ") + kOk);
      victim.send("go");
      ASSERT_EQ(victim.next(), "sending");
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      EXPECT_EQ(victim.next(0), "(timeout)");
      victim.killNow();
      // GET CHALLENGE 8 answers 10 bytes; the dead WORK's answer is 90 00.
      Probe next(c.next, {"challenge", reader});
      EXPECT_EQ(next.next(), std::string("connected ") + kOk);
      EXPECT_EQ(next.next(), std::string("challenge ") + kOk + " 10 9000");
    }
  }
}

// A new connect, of any user or sandbox, never powers off or on a card that
// another process holds a connection to (nor activates a contactless card
// anew): the card's power state is the device's. A sandbox does not see the
// card record; the connected process tells the card on the device node.
TEST_F(Sharing, ANewConnectNeverPowerCyclesAnothersCard) {
  const Pair pairs[] = {{kUserA, kUserA},    {kUserA, kUserB},    {kRoot, kUserA},     {kUserB, kRoot},
                        {kUserA, kSandboxA}, {kSandboxA, kSandboxB}, {kSandboxB, kRoot}, {kSandboxA, kSandboxA}};
  for (const auto& [reader, device] : {std::pair<const char*, const char*>{kToken, "token"}, {kNfc, "nfc"}}) {
    for (const Pair& pair : pairs) {
      SCOPED_TRACE(std::string(reader) + ": " + pair.first.name + " connected, then " + pair.second.name +
                   " connects");
      Probe holder(pair.first, {"work", reader, "10"});
      ASSERT_EQ(holder.next(), std::string("connected ") + kOk);
      const std::string before = m_sim->ctl("model", device, "card", "stats");
      ASSERT_EQ(before.rfind("ok ", 0), 0u) << before;
      for (int i = 0; i < 3; ++i) {
        Probe other(pair.second, {"challenge", reader});
        EXPECT_EQ(other.next(), std::string("connected ") + kOk);
        EXPECT_EQ(other.next(), std::string("challenge ") + kOk + " 10 9000");
      }
      const std::string after = m_sim->ctl("model", device, "card", "stats");
      EXPECT_EQ(before.substr(before.find("powerons=")), after.substr(after.find("powerons=")))
          << "the card was powered again under a connection";
      holder.send("go");
      EXPECT_EQ(holder.next(), "sending");
      EXPECT_EQ(holder.next(), std::string("worked ") + kOk);
    }
  }
}

// What another local user can do to the files the library uses: hold the
// machine-wide lock for ever (a flock needs only read access), or remove or
// rename the lock files and folders while exchanges run. Nobody waits beyond
// the machine-wide lock's bound, no exchange of the device overlaps another,
// and every answer is whole.
TEST_F(Sharing, HostileLockHoldersAndRenamesStallNobodyAndSplitNoLock) {
  struct Case {
    const char* name;
    const char* hostile;  // shell, run as uid 40002 while the exchanges go on
  };
  const Case cases[] = {
      {"a flock held on the machine-wide lock", "for f in /dev/shm/morvex/*.lock; do exec 9<\"$f\"; done; flock 9 && exec sleep 60"},
      {"the machine-wide lock file removed and planted again",
       "while :; do rm -f /dev/shm/morvex/*.lock; touch /dev/shm/morvex/x.lock; sleep 0.05; done"},
      {"the machine-wide folder renamed away",
       "while :; do mv /dev/shm/morvex /dev/shm/gone-$$ 2>/dev/null; sleep 0.05; done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared folder in /dev/shm, where anybody can place and remove
    // files (without the installed /run/morvex).
    ASSERT_EQ(std::system("rm -rf /run/morvex /dev/shm/morvex /dev/shm/gone-*"), 0);
    {
      // The lock file exists once somebody exchanged.
      Probe first(kRoot, {"gen", kToken, "10", "1"});
      ASSERT_EQ(first.next(), std::string("connected ") + kOk);
      ASSERT_EQ(first.next(), std::string("done 1 0 ") + kOk);
    }
    // The folder is sticky and open to all: another user's files in it are
    // its own to remove; the folder's owner (here root's first probe) is not
    // the attacker, so hand it over to make the rename possible.
    ASSERT_EQ(chown("/dev/shm/morvex", 40002, 40002), 0);
    mvxtest::LineChild hostile({"/usr/bin/setpriv", "--reuid=40002", "--regid=40002", "--clear-groups", "/bin/sh",
                                "-c", c.hostile});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (std::string(c.hostile).find("flock") != std::string::npos) {
      ASSERT_NE(std::system("flock -n /dev/shm/morvex/*.lock true"), 0) << "the hostile flock is not held";
    }
    m_sim->overlapClear("token");
    const auto start = std::chrono::steady_clock::now();
    Probe a(kRoot, {"gen", kToken, "700", "100"});
    Probe b(kUserA, {"gen", kToken, "900", "100"});
    EXPECT_EQ(a.next(), std::string("connected ") + kOk);
    EXPECT_EQ(b.next(), std::string("connected ") + kOk);
    EXPECT_EQ(a.next(60000), std::string("done 100 0 ") + kOk);
    EXPECT_EQ(b.next(60000), std::string("done 100 0 ") + kOk);
    // Each process waits out the machine-wide lock's bound once (2 s), and
    // then only tries it.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(20));
    std::printf("%s: 2 x 100 exchanges in %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_FALSE(m_sim->overlap("token")) << "two exchanges overlapped on the device";
    hostile.killNow();
  }
}

// A user without access to the device node does not see the reader; one
// with access does, and the node's owner is unaffected.
TEST_F(Sharing, TheDeviceNodeDecidesWhoUsesTheDevice) {
  const std::string node = nodeOf("token");
  ASSERT_FALSE(node.empty());
  ASSERT_EQ(chmod(node.c_str(), 0600), 0);
  Probe outsider(kUserA, {"tx", kToken});
  EXPECT_NE(outsider.next(), std::string("connected ") + kOk);
  Probe owner(kRoot, {"tx", kToken});
  EXPECT_EQ(owner.next(), std::string("connected ") + kOk);
  EXPECT_EQ(owner.next(), std::string("began ") + kOk);
  owner.send("end");
  EXPECT_EQ(owner.next(), std::string("ended ") + kOk);
  ASSERT_EQ(chown(node.c_str(), 40001, 40001), 0);
  Probe user(kUserA, {"tx", kToken});
  EXPECT_EQ(user.next(), std::string("connected ") + kOk);
}

// Without device records: a process killed while the card works on a long
// command leaves its answer (90 00) on its way; the next process of another
// user or sandbox (one that waited for the device meanwhile, or one that
// starts afterwards) does not take it for its own.
TEST_F(SharingWithoutRecords, AnAnswerLeftByAKilledProcessOfAnotherUserOrSandboxIsNotTakenForOnesOwn) {
  struct Case {
    Who victim;
    Who next;
    bool nextWaits;  // started while the victim works, so it waits for the device
  };
  const Case cases[] = {
      {kUserA, kUserB, false},    {kUserB, kRoot, true},         {kSandboxA, kSandboxA, false},
      {kSandboxA, kSandboxB, true}, {kRoot, kSandboxB, false}, {kSandboxB, kUserA, true},
  };
  for (const Case& c : cases) {
    for (const char* reader : {kToken, kNfc}) {
      SCOPED_TRACE(std::string(c.victim.name) + " killed, then " + c.next.name + (c.nextWaits ? " (waiting)" : "") +
                   " on " + reader);
      Probe victim(c.victim, {"work", reader, "2500"});
      ASSERT_EQ(victim.next(), std::string("connected ") + kOk);
      victim.send("go");
      ASSERT_EQ(victim.next(), "sending");
      std::unique_ptr<Probe> next;
      if (c.nextWaits) next = std::make_unique<Probe>(c.next, std::vector<std::string>{"challenge", reader});
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      EXPECT_EQ(victim.next(0), "(timeout)");
      victim.killNow();
      if (!c.nextWaits) next = std::make_unique<Probe>(c.next, std::vector<std::string>{"challenge", reader});
      // GET CHALLENGE 8 answers 10 bytes; the dead WORK's answer is 90 00.
      EXPECT_EQ(next->next(), std::string("connected ") + kOk);
      EXPECT_EQ(next->next(), std::string("challenge ") + kOk + " 10 9000");
    }
  }
}

// Without device records: chains of two and three processes of different
// users and sandboxes killed in a row (the first while the card works on a
// long command, the others at random moments of their long answers or of
// their wait for the device), while a process of a sandbox of its own
// exchanges long answers all along. The survivor never gets a wrong answer
// with SCARD_S_SUCCESS, and the processes that come next get their own.
TEST_F(SharingWithoutRecords, ChainsOfKillsHandNobodyAnothersAnswer) {
  std::mt19937 rng(2022);
  const Who victims[] = {kUserA, kSandboxA, kRoot};
  for (const char* reader : {kToken, kNfc}) {
    for (int chain : {2, 3}) {
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(std::string(reader) + ", chain of " + std::to_string(chain) + ", round " + std::to_string(round));
        Probe survivor(kSandboxB, {"until", reader, "1100"});
        ASSERT_EQ(survivor.next(), std::string("connected ") + kOk);
        {
          Probe slow(victims[0], {"work", reader, "2000"});
          ASSERT_EQ(slow.next(), std::string("connected ") + kOk);
          slow.send("go");
          ASSERT_EQ(slow.next(), "sending");
          std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 900)(rng)));
          slow.killNow();
        }
        for (int i = 1; i < chain; ++i) {
          Probe victim(victims[i], {"gen", reader, std::to_string(1200 + i), "0"});
          std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 400)(rng)));
          victim.killNow();
        }
        Probe next(kUserB, {"gen", reader, "601", "100"});
        EXPECT_EQ(next.next(), std::string("connected ") + kOk);
        EXPECT_EQ(next.next(120000), std::string("done 100 0 ") + kOk);
        Probe check(kSandboxA, {"challenge", reader});
        EXPECT_EQ(check.next(), std::string("connected ") + kOk);
        EXPECT_EQ(check.next(), std::string("challenge ") + kOk + " 10 9000");
        survivor.send("stop");
        const std::string done = survivor.next(120000);
        unsigned long ok = 0, wrong = 1, failed = 0;
        ASSERT_EQ(std::sscanf(done.c_str(), "done %lu %lu %lu", &ok, &wrong, &failed), 3) << done;
        EXPECT_EQ(wrong, 0u) << "the survivor took another's answer for its own: " << done;
        EXPECT_GT(ok, 0u) << done;
        std::printf("%s, chain of %d: survivor %s\n", reader, chain, done.c_str());
      }
    }
  }
}

// One byte of a device node held the way the library holds it (an
// open-file-description lock), as a process stopped in the middle of its
// work or a hostile one keeps it; -1 for every byte of the device.
class NodeByteHold {
 public:
  NodeByteHold(const std::string& node, int which) : m_fd(open(node.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = kDeviceLockBase + (which < 0 ? 0 : which);
    range.l_len = which < 0 ? kDeviceLockCount : 1;
    m_held = m_fd >= 0 && fcntl(m_fd, F_OFD_SETLK, &range) == 0;
  }
  ~NodeByteHold() {
    if (m_fd >= 0) close(m_fd);
  }
  NodeByteHold(const NodeByteHold&) = delete;
  NodeByteHold& operator=(const NodeByteHold&) = delete;
  bool held() const { return m_held; }

 private:
  static constexpr off_t kDeviceLockBase = 0x4D565800;  // the transaction lock's byte; the others follow
  static constexpr off_t kDeviceLockCount = 5;
  int m_fd;
  bool m_held = false;
};

// The machine-wide lock file's flock, held.
class FileFlock {
 public:
  explicit FileFlock(const std::string& path) : m_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    m_held = m_fd >= 0 && flock(m_fd, LOCK_EX | LOCK_NB) == 0;
  }
  ~FileFlock() {
    if (m_fd >= 0) close(m_fd);
  }
  FileFlock(const FileFlock&) = delete;
  FileFlock& operator=(const FileFlock&) = delete;
  bool held() const { return m_held; }

 private:
  int m_fd;
  bool m_held = false;
};

using mvxtest::machineLockFile;

// The state bits the probes print (pcsc-lite's values).
constexpr unsigned long kStatePresent = 0x0020;      // SCARD_STATE_PRESENT
constexpr unsigned long kStateEmpty = 0x0010;        // SCARD_STATE_EMPTY
constexpr unsigned long kStateUnavailable = 0x0008;  // SCARD_STATE_UNAVAILABLE
constexpr unsigned long kCardPresent = 0x0004;       // SCARD_PRESENT of SCardStatus

// "WORD RC STATE": the result and the state, or false.
bool parseLook(const std::string& line, const char* word, unsigned long* rc, unsigned long* state) {
  char seen[16] = {};
  return std::sscanf(line.c_str(), "%15s %lx %lx", seen, rc, state) == 3 && std::string(seen) == word;
}

// A connected probe ("look") told to go: its SCardStatus and its zero
// time-out look both find the card.
void expectConnectedLookAnswers(Probe& connected) {
  unsigned long rc = 1, state = 0;
  connected.send("go");
  EXPECT_TRUE(parseLook(connected.next(20000), "status", &rc, &state));
  EXPECT_EQ(rc, 0u);
  EXPECT_NE(state & kCardPresent, 0u) << std::hex << state;
  EXPECT_TRUE(parseLook(connected.next(20000), "looked", &rc, &state));
  EXPECT_EQ(rc, 0u);
  EXPECT_NE(state & kStatePresent, 0u) << std::hex << state;
}

long long msOf(std::chrono::steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Whatever another process holds of the token (each of its locks, all of
// them, the machine-wide lock) or however it stalls, a process that comes
// meanwhile establishes its context, lists the readers and gets the token's
// state from a zero time-out look within a second or so (from what the
// device's processes know: the card present), a wait keeps its time-out, and
// a connected process's SCardStatus and look answer too. The lines are
// awaited 20 s at most (an answer that waits for the holder takes 130 s).
TEST_F(Sharing, TokenLooksAnswerWhateverAnotherProcessHolds) {
  struct Case {
    const char* name;
    int byte;       // the device lock held (-1: all of them, -2: none)
    bool machine;   // the machine-wide lock file held
    bool stall;     // the token stops answering
  };
  const Case cases[] = {
      {"the transaction lock", 0, false, false},  {"the exchange lock", 1, false, false},
      {"the reader-use lock", 2, false, false},   {"the card record's lock", 3, false, false},
      {"every lock of the device", -1, false, false}, {"the machine-wide lock", -2, true, false},
      {"a stalled token", -2, false, true},
  };
  const std::string node = nodeOf("token");
  ASSERT_FALSE(node.empty());
  // With nothing held: the count of readers a process lists.
  std::string listed;
  {
    Probe baseline(kUserA, {"fresh", kToken});
    ASSERT_EQ(baseline.next(), std::string("established ") + kOk);
    listed = baseline.next();
    ASSERT_EQ(listed.rfind(std::string("listed ") + kOk + " ", 0), 0u) << listed;
    unsigned long rc = 0, state = 0;
    ASSERT_TRUE(parseLook(baseline.next(), "looked", &rc, &state));
    EXPECT_EQ(rc, 0u);
    EXPECT_NE(state & kStatePresent, 0u);
    EXPECT_EQ(baseline.next(), "waited 0x8010000A");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe connected(kRoot, {"look", kToken});
    ASSERT_EQ(connected.next(), std::string("connected ") + kOk);
    std::unique_ptr<NodeByteHold> byte;
    std::unique_ptr<FileFlock> machine;
    if (c.byte != -2) {
      byte = std::make_unique<NodeByteHold>(node, c.byte);
      ASSERT_TRUE(byte->held());
    }
    if (c.machine) {
      machine = std::make_unique<FileFlock>(machineLockFile());
      ASSERT_TRUE(machine->held()) << machineLockFile();
    }
    if (c.stall) {
      ASSERT_EQ(m_sim->ctl("fault", "token", "stall"), "ok");
    }
    const auto start = std::chrono::steady_clock::now();
    Probe fresh(kUserB, {"fresh", kToken});
    EXPECT_EQ(fresh.next(20000), std::string("established ") + kOk);
    EXPECT_EQ(fresh.next(20000), listed);
    unsigned long rc = 1, state = 0;
    EXPECT_TRUE(parseLook(fresh.next(20000), "looked", &rc, &state));
    EXPECT_EQ(rc, 0u);
    EXPECT_NE(state & kStatePresent, 0u) << std::hex << state;
    EXPECT_EQ(state & (kStateEmpty | kStateUnavailable), 0u) << std::hex << state;
    const auto looked = std::chrono::steady_clock::now();
    EXPECT_EQ(fresh.next(20000), "waited 0x8010000A");
    const auto waited = std::chrono::steady_clock::now();
    expectConnectedLookAnswers(connected);
    std::printf("%s held: a new process's context, listing and look %lld ms, its 1500 ms wait %lld ms, "
                "a connected one's status and look %lld ms\n",
                c.name, msOf(looked - start), msOf(waited - looked), msOf(std::chrono::steady_clock::now() - waited));
    if (c.stall) {
      ASSERT_EQ(m_sim->ctl("fault", "token", "clear"), "ok");
    }
  }
}

// The contactless reader's looks past its presence cache go to the device
// under the reader-use lock; while another process keeps that lock, a new
// process of another user gets the state the device's last look found (the
// card in the field) within a second or so, not after the holder; its wait
// keeps its time-out, and a connected process's SCardStatus and look answer
// too. The lines are awaited 20 s at most (waiting for the holder: 130 s).
TEST_F(Sharing, AContactlessLookAnswersFromTheLastLookWhileAnotherProcessKeepsTheReader) {
  const std::string node = nodeOf("nfc");
  ASSERT_FALSE(node.empty());
  {
    Probe first(kUserA, {"fresh", kNfc});
    ASSERT_EQ(first.next(), std::string("established ") + kOk);
    ASSERT_EQ(first.next().rfind(std::string("listed ") + kOk, 0), 0u);
    unsigned long rc = 1, state = 0;
    ASSERT_TRUE(parseLook(first.next(), "looked", &rc, &state));
    EXPECT_NE(state & kStatePresent, 0u) << std::hex << state;
    EXPECT_EQ(first.next(), "waited 0x8010000A");
  }
  Probe connected(kRoot, {"look", kNfc});
  ASSERT_EQ(connected.next(), std::string("connected ") + kOk);
  NodeByteHold readerUse(node, 2);
  ASSERT_TRUE(readerUse.held());
  // Past the presence cache of the looks above.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto start = std::chrono::steady_clock::now();
  Probe fresh(kUserB, {"fresh", kNfc});
  EXPECT_EQ(fresh.next(20000), std::string("established ") + kOk);
  EXPECT_EQ(fresh.next(20000).rfind(std::string("listed ") + kOk, 0), 0u);
  unsigned long rc = 1, state = 0;
  EXPECT_TRUE(parseLook(fresh.next(20000), "looked", &rc, &state));
  EXPECT_EQ(rc, 0u);
  EXPECT_NE(state & kStatePresent, 0u) << std::hex << state;
  EXPECT_EQ(state & (kStateEmpty | kStateUnavailable), 0u) << std::hex << state;
  const auto looked = std::chrono::steady_clock::now();
  EXPECT_EQ(fresh.next(20000), "waited 0x8010000A");
  const auto waited = std::chrono::steady_clock::now();
  expectConnectedLookAnswers(connected);
  std::printf("the reader kept by another process: a new process's context, listing and look %lld ms, "
              "its 1500 ms wait %lld ms, a connected one's status and look %lld ms\n",
              msOf(looked - start), msOf(waited - looked), msOf(std::chrono::steady_clock::now() - waited));
}

}  // namespace
