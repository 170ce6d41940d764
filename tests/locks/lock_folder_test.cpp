// Lock folders that cannot be used, planted before the library's first use:
// no exchange, transaction or connect runs without its lock. Each test runs
// in a private mount namespace with a /dev/shm and a /run of its own, so the
// machine's real lock folders (used by everybody else's tests) are not
// touched; where that is not allowed the tests are skipped.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "../support/line_child.h"
#include "testing/sim_harness.h"

namespace {

const int kHomeSet = setenv("SystemDrive", MVX_TEST_HOME, 1);

constexpr char kToken[] = "Morvex Token 00";
constexpr char kOk[] = "0x00000000";

// The test process's own mount namespace, made before anything else runs
// (the process does not load the library; its probes inherit the namespace).
bool g_private = false;
class PrivateMounts : public ::testing::Environment {
 public:
  void SetUp() override {
    g_private = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0 &&
                mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") == 0;
  }
};
::testing::Environment* const kMounts = ::testing::AddGlobalTestEnvironment(new PrivateMounts);

class Probe : public mvxtest::LineChild {
 public:
  explicit Probe(std::vector<std::string> args) : LineChild(withProgram(std::move(args))) {}
  std::string next(int timeoutMs = 20000) { return line(timeoutMs); }

 private:
  static std::vector<std::string> withProgram(std::vector<std::string> args) {
    args.insert(args.begin(), LOCKS_PROBE);
    return args;
  }
};

class LockFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_private) GTEST_SKIP() << "no private mount namespace here";
    // Each test starts with empty machine-wide folders.
    ASSERT_EQ(std::system("rm -rf /dev/shm/morvex /run/morvex"), 0);
  }
  // The per-user folder the library uses under the simulator's runtime dir.
  static std::string userFolder() { return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/morvex"; }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
};

// Two processes' transactions on one token, with the per-user folder planted
// as given: the folder is mended when it can be and left alone otherwise,
// and the transactions exclude each other either way (their locks are on
// the device node, which needs no folder).
TEST_F(LockFolders, APerUserFolderOpenToOthersIsMendedOrRefused) {
  struct Case {
    mode_t mode;
    bool mended;
  };
  for (const Case& c : {Case{0755, true}, Case{0750, true}, Case{0777, false}, Case{0770, false}}) {
    SCOPED_TRACE(std::to_string(c.mode));
    mvxsim::SimDaemon sim;
    ASSERT_EQ(mkdir(userFolder().c_str(), 0700), 0);
    ASSERT_EQ(chmod(userFolder().c_str(), c.mode), 0);

    Probe first({"tx", kToken});
    EXPECT_EQ(first.next(), std::string("connected ") + kOk);
    EXPECT_EQ(first.next(), std::string("began ") + kOk);
    if (c.mended) {
      EXPECT_EQ(modeOf(userFolder()), 0700u);
    } else {
      EXPECT_EQ(modeOf(userFolder()), c.mode) << "a folder others may write to was taken over";
    }

    Probe second({"tx", kToken});
    // The second connect waits for the transaction to end, and so does the
    // transaction.
    EXPECT_EQ(second.next(600), "(timeout)") << "two processes hold the token at once";
    first.send("end");
    EXPECT_EQ(first.next(), std::string("ended ") + kOk);
    EXPECT_EQ(second.next(), std::string("connected ") + kOk);
    EXPECT_EQ(second.next(), std::string("began ") + kOk);
    second.send("end");
    EXPECT_EQ(second.next(), std::string("ended ") + kOk);
  }
}

// The machine-wide folder as planted: two processes exchange with the token
// at the same time. A folder that cannot be used stops nobody (anybody could
// plant one): the exchanges go on under the device's own lock, never two at
// once on the device, and nothing is made through a planted link.
TEST_F(LockFolders, AMachineWideFolderThatCannotBeUsedStopsNoExchange) {
  struct Case {
    const char* name;
    const char* setup;  // shell, run before the library's first use
    bool usable;
  };
  const Case cases[] = {
      {"/dev/shm/morvex a regular file", "touch /dev/shm/morvex", false},
      {"/dev/shm/morvex a link", "mkdir -p -m 1777 /run/elsewhere && ln -s /run/elsewhere /dev/shm/morvex", false},
      {"/dev/shm/morvex not sticky", "mkdir -m 777 /dev/shm/morvex && chown 65534 /dev/shm/morvex", false},
      {"/run/morvex of another user", "mkdir -m 755 /run/morvex && chown 65534 /run/morvex", false},
      {"/run/morvex open to others", "mkdir -m 777 /run/morvex", false},
      {"nothing planted", "true", true},
      // The package's own tmpfiles.d entry makes it (the /run here is this
      // namespace's).
      {"/run/morvex as installed", "systemd-tmpfiles --create " MVX_TMPFILES_ENTRY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.setup).rfind("systemd-tmpfiles", 0) == 0 && std::system("command -v systemd-tmpfiles >/dev/null") != 0) {
      continue;  // no systemd-tmpfiles on this machine
    }
    ASSERT_EQ(std::system("rm -rf /dev/shm/morvex /run/morvex"), 0);
    ASSERT_EQ(std::system(c.setup), 0);
    mvxsim::SimDaemon sim;
    sim.overlapClear("token");
    Probe a({"loop", kToken, "200"});
    Probe b({"loop", kToken, "200"});
    EXPECT_EQ(a.next(), std::string("connected ") + kOk);
    EXPECT_EQ(b.next(), std::string("connected ") + kOk);
    EXPECT_EQ(a.next(60000), std::string("done 200 0 ") + kOk);
    EXPECT_EQ(b.next(60000), std::string("done 200 0 ") + kOk);
    if (!c.usable) {
      EXPECT_EQ(std::system("test ! -e /run/elsewhere || test -z \"$(ls /run/elsewhere)\""), 0)
          << "a lock file was made through the link";
    }
    EXPECT_FALSE(sim.overlap("token")) << "two exchanges overlapped on the device";
    if (std::string(c.name) == "/run/morvex as installed") {
      // The installed lock file is used as it is, and nothing is added
      // (beside it: the devices' record folder).
      EXPECT_EQ(std::system("test $(ls /run/morvex | wc -l) = 2 && test -d /run/morvex/dev && test ! -e /dev/shm/morvex && "
                            "test \"$(stat -c %a%U /run/morvex /run/morvex/*.lock)\" = \"$(printf '755root\n644root')\""),
                0);
    }
  }
}

}  // namespace
