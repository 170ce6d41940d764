// One name per device: every process that sees a simulated device gives it
// the same reader name while it stays plugged, whatever its uid and mount
// namespace (processes of different users through setpriv, each with its own
// runtime folder; sandboxes with a /run, /dev/shm and runtime folder of their
// own), and the index is free again once nobody keeps the device.
//
// The test process runs in a private mount namespace (its own /run and
// /dev/shm), so the machine's folders are never touched; where that, setpriv
// or unshare is not available the tests are skipped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/line_child.h"
#include "../support/uid_fixture.h"
#include "testing/sim_harness.h"

namespace {

const int kHomeSet = setenv("SystemDrive", MVX_TEST_HOME, 1);

using mvxtest::g_private;
using mvxtest::Who;
using mvxtest::kRoot;
using mvxtest::kUserA;
using mvxtest::kUserB;
using mvxtest::kSandboxA;
using mvxtest::kSandboxB;

std::string sharedTemp() { return mvxtest::sharedTemp("names"); }

std::string runtimeFolder(const Who& who) { return mvxtest::runtimeFolder(sharedTemp(), who); }

std::vector<std::string> asWho(const Who& who) {
  std::vector<std::string> inner = {"/usr/bin/setpriv",
                                    "--reuid=" + std::to_string(who.uid),
                                    "--regid=" + std::to_string(who.uid),
                                    "--clear-groups",
                                    "/usr/bin/env",
                                    "XDG_RUNTIME_DIR=" + runtimeFolder(who),
                                    LOCKS_PROBE,
                                    "names",
                                    "-"};
  if (!who.sandbox) return inner;
  const std::string id = std::to_string(who.uid);
  std::string script = "mount -t tmpfs -o mode=755 tmpfs /run && mount -t tmpfs -o mode=1777 tmpfs /dev/shm && "
                       "mount -t tmpfs -o mode=700,uid=" + id + ",gid=" + id + " tmpfs " + runtimeFolder(who) +
                       " && exec \"$@\"";
  std::vector<std::string> outer = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh"};
  outer.insert(outer.end(), inner.begin(), inner.end());
  return outer;
}

// A process that lists the readers at its start and again on request.
class Lister : public mvxtest::LineChild {
 public:
  explicit Lister(const Who& who) : LineChild(asWho(who)) {}
  // The names it gave at its start. Its device watch connects to the
  // simulator up to 200 ms after its first look at the devices, and a plug
  // or unplug before that goes unnoticed: so this returns a while later.
  std::string first() {
    const std::string names = initial();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return names;
  }
  // The same at once.
  std::string initial() { return strip(line(30000)); }
  // Lists again until the names are `expected` (the process learns of a plug
  // or unplug from its device watch, a moment after it happened) or 10 s
  // have passed; the last names given.
  std::string until(const std::string& expected) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      send("list");
      got = strip(line(30000));
      if (got == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return got;
  }

 private:
  static std::string strip(const std::string& l) { return l.rfind("names ", 0) == 0 ? l.substr(6) : l; }
};

const std::string kThree =
    "token name=token vid=1209 pid=4d01 manufacturer=Morvex product=\"Sim Token\" release=0100 card=native\n"
    "nfc name=nfc vid=1209 pid=4e01 manufacturer=Morvex product=\"Sim NFC\" release=0100 field=typeA\n"
    "nfc name=nfc2 vid=1209 pid=4e01 manufacturer=Morvex product=\"Sim NFC\" release=0100 field=typeA\n";
const std::string kTokenLine =
    "token name=token2 vid=1209 pid=4d01 manufacturer=Morvex product=\"Sim Token\" release=0100 card=native";

class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_private) GTEST_SKIP() << "no private mount namespace, setpriv or unshare here";
    ASSERT_EQ(std::system("rm -rf /dev/shm/morvex /run/morvex && mkdir -m 755 /run/morvex /run/morvex/dev"), 0);
    ASSERT_FALSE(sharedTemp().empty());
  }
  void start(const std::string& scenario) {
    m_sim = std::make_unique<mvxsim::SimDaemon>(scenario);
    const std::string socket = m_sim->socketPath();
    ASSERT_EQ(chmod(socket.substr(0, socket.rfind('/')).c_str(), 0755), 0);
    ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
  }
  void TearDown() override { m_sim.reset(); }

  // The node of the simulated device named `device`.
  std::string nodeOf(const std::string& device) {
    const std::string list = m_sim->ctl("list");
    const std::size_t at = list.find(" name=" + device + " ");
    if (at == std::string::npos) return "";
    const std::size_t start = list.rfind('\n', at) + 1;
    return list.substr(start, list.find(' ', start) - start);
  }

  std::unique_ptr<mvxsim::SimDaemon> m_sim;
};

struct Pair {
  Who running;
  Who fresh;
};

// A process that saw three devices keeps its names after the first is
// unplugged; a process started afterwards, of any user and in any sandbox,
// gives the remaining devices the same names, and a device plugged while
// both run gets one name in both. Once both have gone, the indexes of the
// remaining devices are free: the next process names them from 00 again.
TEST_F(Names, EveryProcessGivesADeviceTheSameName) {
  const Pair pairs[] = {
      {kUserA, kUserA}, {kUserA, kUserB}, {kRoot, kUserA}, {kSandboxA, kSandboxB}, {kUserB, kSandboxA},
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(std::string(pair.running.name) + " running, then " + pair.fresh.name);
    start(kThree);
    const std::string nfcs = "Morvex NFC Reader 01|Morvex NFC Reader 02";
    {
      Lister running(pair.running);
      // Listed sorted by name.
      ASSERT_EQ(running.first(), nfcs + "|Morvex Token 00");
      m_sim->unplug("token");
      EXPECT_EQ(running.until(nfcs), nfcs);
      Lister fresh(pair.fresh);
      EXPECT_EQ(fresh.first(), nfcs) << "the new process names the devices its own way";
      // A new device, named first by the newer process.
      m_sim->plug(kTokenLine);
      const std::string all = nfcs + "|Morvex Token 00";
      EXPECT_EQ(fresh.until(all), all);
      EXPECT_EQ(running.until(all), all);
      m_sim->unplug("token2");
      EXPECT_EQ(fresh.until(nfcs), nfcs);
      EXPECT_EQ(running.until(nfcs), nfcs);
    }
    Lister next(pair.fresh);
    EXPECT_EQ(next.first(), "Morvex NFC Reader 00|Morvex NFC Reader 01") << "indexes nobody holds stay taken";
    m_sim.reset();
  }
}

// Processes started at once, one of a user who can open both devices and
// one of a user who can open only the contactless reader: whoever names the
// reader first, both give it the same name, and the other's reader never
// shares an index with it.
TEST_F(Names, ProcessesStartedAtOnceAgreeOnTheirNames) {
  start(mvxsim::SimDaemon::defaultScenario());
  const std::string token = nodeOf("token");
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(chown(token.c_str(), kUserA.uid, kUserA.uid), 0);
  ASSERT_EQ(chmod(token.c_str(), 0600), 0);
  constexpr int kRounds = 40;
  int readerFirst = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Two of each, in turn, so that either kind can come first.
    std::vector<std::unique_ptr<Lister>> both;
    std::vector<std::unique_ptr<Lister>> nfcOnly;
    for (int i = 0; i < 2; ++i) {
      if ((round + i) % 2 == 0) {
        both.push_back(std::make_unique<Lister>(round % 3 == 0 ? kSandboxA : kUserA));
        nfcOnly.push_back(std::make_unique<Lister>(kUserB));
      } else {
        nfcOnly.push_back(std::make_unique<Lister>(round % 3 == 0 ? kSandboxB : kUserB));
        both.push_back(std::make_unique<Lister>(kUserA));
      }
    }
    std::vector<std::string> nfcNames;
    std::string bothNames;
    for (auto& l : both) {
      const std::string got = l->initial();
      if (bothNames.empty()) bothNames = got;
      EXPECT_EQ(got, bothNames) << "two processes of one user disagree";
    }
    for (auto& l : nfcOnly) nfcNames.push_back(l->initial());
    // Who named it first decides: the token 00 and the reader 01, or the
    // reader 00 and the token 01 (listed sorted by name).
    ASSERT_TRUE(bothNames == "Morvex NFC Reader 01|Morvex Token 00" ||
                bothNames == "Morvex NFC Reader 00|Morvex Token 01")
        << bothNames;
    const std::string nfc = bothNames.substr(0, bothNames.find('|'));
    if (nfc == "Morvex NFC Reader 00") ++readerFirst;
    for (const std::string& name : nfcNames) EXPECT_EQ(name, nfc) << "the users name the reader differently";
  }
  std::printf("the contactless reader was named first in %d of %d rounds\n", readerFirst, kRounds);
}

// A process that holds a device's naming byte for good (anybody who can
// open the node can) keeps that device's new readers out of the others'
// lists for as long as it holds it, each list costing at most the naming
// bound; the other devices are named all the same, and the device is named
// at the first list after the byte is free.
TEST_F(Names, AHeldNamingLockKeepsOnlyItsDeviceOutAndOnlyWhileHeld) {
  start(mvxsim::SimDaemon::defaultScenario());
  const std::string token = nodeOf("token");
  ASSERT_FALSE(token.empty());
  const int fd = open(token.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock naming {};
  naming.l_type = F_WRLCK;
  naming.l_whence = SEEK_SET;
  naming.l_start = 0x4D565805;  // the naming byte (docs/sharing.md)
  naming.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &naming), 0);
  const auto before = std::chrono::steady_clock::now();
  Lister lister(kUserB);
  EXPECT_EQ(lister.initial(), "Morvex NFC Reader 00");
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::seconds(5)) << "the list waited past the naming bound";
  std::printf("the list took %lld ms with the naming byte held\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(lister.until("Morvex NFC Reader 00|Morvex Token 01"), "Morvex NFC Reader 00") << "named without the lock";
  close(fd);
  EXPECT_EQ(lister.until("Morvex NFC Reader 00|Morvex Token 01"), "Morvex NFC Reader 00|Morvex Token 01");
}

}  // namespace
