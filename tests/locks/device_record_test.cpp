// Device records: morvex-devrecord, root's set-up that the udev rule runs,
// on character device nodes of the hidraw major made with mknod (a record
// with the node's owner, group, mode and ACL; a change keeps what is in
// it; nothing but a hidraw node is taken, and nothing planted in or around
// the folder is followed), and the library's check that a record still
// matches its node's access, over the simulator (whose nodes get their
// records the same way): a record that no longer matches (the node's ACL
// moved at a seat switch, say) is left alone until the set-up runs again.
//
// Everything runs in a private mount namespace with a /run of its own; the
// probes of other users run through setpriv. Without root, unshare, setpriv
// or a hidraw major in /proc/devices the tests are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/command_output.h"
#include "../support/line_child.h"
#include "testing/sim_harness.h"

namespace {

const int kHomeSet = setenv("SystemDrive", MVX_TEST_HOME, 1);

constexpr char kAclName[] = "system.posix_acl_access";
constexpr char kFolder[] = "/run/morvex/dev";
constexpr char kNodes[] = "/run/nodes";

bool g_private = false;
unsigned g_hidraw = 0;

bool hidrawMajor(unsigned& major) {
  std::ifstream in("/proc/devices");
  std::string line;
  bool character = false;
  while (std::getline(in, line)) {
    if (line == "Character devices:") character = true;
    if (line == "Block devices:") character = false;
    unsigned m = 0;
    char name[64] = {};
    if (character && std::sscanf(line.c_str(), "%u %63s", &m, name) == 2 && std::string(name) == "hidraw") {
      major = m;
      return true;
    }
  }
  return false;
}

class PrivateMounts : public ::testing::Environment {
 public:
  void SetUp() override {
    // The guest of scripts/test-kernel has a /run of its own (which holds
    // the programs it runs).
    const bool guest = getenv("MVX_KERNEL_GUEST") != nullptr;
    g_private = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0 &&
                (guest || mount("tmpfs", "/run", "tmpfs", MS_NOSUID, "mode=755") == 0) &&
                access("/usr/bin/setpriv", X_OK) == 0 && hidrawMajor(g_hidraw);
  }
};
::testing::Environment* const kMounts = ::testing::AddGlobalTestEnvironment(new PrivateMounts);

int sh(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The tool's exit status for ARGS (as root, or as uid when given).
int devrecord(const std::string& args, int uid = 0) {
  std::string command = std::string(MVX_DEVRECORD) + " " + args + " 2>/dev/null";
  if (uid != 0) {
    command = "/usr/bin/setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
              " --clear-groups " + command;
  }
  return sh(command);
}

// A raw access ACL: the owner's, named users' (uid, perm), the group's, the
// mask and the others' entries, in the order the kernel keeps them.
std::string acl(unsigned owner, std::vector<std::pair<unsigned, unsigned>> users, unsigned group, unsigned other) {
  std::string out;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    out.push_back(static_cast<char>(tag));
    out.push_back(static_cast<char>(tag >> 8));
    out.push_back(static_cast<char>(perm));
    out.push_back(static_cast<char>(perm >> 8));
    put32(id);
  };
  put32(2);
  entry(0x01, static_cast<std::uint16_t>(owner), 0xFFFFFFFFu);
  unsigned mask = group;
  for (const auto& u : users) {
    entry(0x02, static_cast<std::uint16_t>(u.second), u.first);
    mask |= u.second;
  }
  entry(0x04, static_cast<std::uint16_t>(group), 0xFFFFFFFFu);
  if (!users.empty()) entry(0x10, static_cast<std::uint16_t>(mask), 0xFFFFFFFFu);
  entry(0x20, static_cast<std::uint16_t>(other), 0xFFFFFFFFu);
  return out;
}

std::string readAcl(const std::string& path) {
  char buf[1024];
  const ssize_t n = getxattr(path.c_str(), kAclName, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool setAcl(const std::string& path, const std::string& value) {
  return setxattr(path.c_str(), kAclName, value.data(), value.size(), 0) == 0;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool allZero(const std::string& bytes) { return bytes.find_first_not_of('\0') == std::string::npos; }

std::string recordOf(unsigned minor) {
  return std::string(kFolder) + "/c" + std::to_string(g_hidraw) + ":" + std::to_string(minor);
}

// What the record of a node grants, against the node itself.
void expectSameAccess(const std::string& record, const std::string& node) {
  struct stat r {};
  struct stat n {};
  ASSERT_EQ(lstat(record.c_str(), &r), 0) << record;
  ASSERT_EQ(stat(node.c_str(), &n), 0) << node;
  EXPECT_TRUE(S_ISREG(r.st_mode));
  EXPECT_EQ(r.st_nlink, 1u);
  EXPECT_EQ(r.st_size, 4096);
  EXPECT_EQ(r.st_uid, n.st_uid);
  EXPECT_EQ(r.st_gid, n.st_gid);
  EXPECT_EQ(r.st_mode & 07777, n.st_mode & 07777);
  EXPECT_EQ(readAcl(record), readAcl(node));
}

class DevRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_private) GTEST_SKIP() << "needs root, a private mount namespace, setpriv and a hidraw major";
    ASSERT_EQ(sh("rm -rf /run/morvex /run/nodes /run/victim && mkdir -m 755 /run/nodes"), 0);
  }
  // A node of the hidraw major at /run/nodes/NAME.
  std::string node(const std::string& name, unsigned minor, uid_t uid = 0, gid_t gid = 0, mode_t mode = 0600) {
    const std::string path = std::string(kNodes) + "/" + name;
    unlink(path.c_str());
    EXPECT_EQ(mknod(path.c_str(), S_IFCHR | 0600, makedev(g_hidraw, minor)), 0) << path;
    EXPECT_EQ(chown(path.c_str(), uid, gid), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
};

// add makes the folders (root's 0755) and a zeroed page with the node's
// owner, group, mode and ACL, for nodes of every kind of access.
TEST_F(DevRecord, AddMakesARecordWithTheNodesAccess) {
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string acl;
  };
  const Case cases[] = {
      {"root's, closed", 0, 0, 0600, ""},
      {"a user's and a group's", 40001, 40002, 0640, ""},
      {"root's with the seat user's ACL", 0, 0, 0600, acl(6, {{40001, 6}}, 0, 0)},
      {"a group's with two users in the ACL", 0, 40003, 0660, acl(6, {{40001, 6}, {40002, 4}}, 6, 0)},
  };
  unsigned minor = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sh("rm -rf /run/morvex"), 0);
    const std::string n = node("hidraw" + std::to_string(minor), minor, c.uid, c.gid, c.mode);
    if (!c.acl.empty()) {
      ASSERT_TRUE(setAcl(n, c.acl));
    }
    ASSERT_EQ(devrecord("add " + n), 0);
    for (const char* folder : {"/run/morvex", kFolder}) {
      struct stat st {};
      ASSERT_EQ(lstat(folder, &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    }
    expectSameAccess(recordOf(minor), n);
    EXPECT_EQ(readAcl(recordOf(minor)), c.acl);
    EXPECT_TRUE(allZero(contents(recordOf(minor))));
    EXPECT_EQ(sh("ls -A /run/morvex/dev | grep -v '^c' >/dev/null"), 1) << "a temporary file is left";
    ++minor;
  }
}

// change (and an add of the same node, as a coldplug trigger sends) keeps
// the record's file and contents and gives it the node's new access; an
// add of a new node with the same numbers (the old device's remove was
// missed) makes a fresh record; remove takes it away, and a remove of a
// record that is not there is no failure.
TEST_F(DevRecord, ChangeKeepsTheContentsAndFollowsTheNode) {
  const std::string n = node("hidraw7", 7, 0, 0, 0600);
  ASSERT_TRUE(setAcl(n, acl(6, {{40001, 6}}, 0, 0)));
  ASSERT_EQ(devrecord("add " + n), 0);
  const std::string record = recordOf(7);
  struct stat before {};
  ASSERT_EQ(stat(record.c_str(), &before), 0);
  {
    std::fstream f(record, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f << "in flight";
  }
  struct Step {
    const char* name;
    std::string acl;  // the node's ACL, "" none
    uid_t uid;
    mode_t mode;
    const char* action;
  };
  const Step steps[] = {
      {"the seat moves to uid 40002", acl(6, {{40002, 6}}, 0, 0), 0, 0600, "change"},
      {"the node is given to a group, no ACL", "", 0, 0660, "change"},
      {"a coldplug add of the same node", acl(6, {{40001, 6}}, 0, 0), 40003, 0600, "add"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(chown(n.c_str(), s.uid, s.uid == 0 ? 0 : s.uid), 0);
    ASSERT_EQ(chmod(n.c_str(), s.mode), 0);
    if (s.acl.empty()) {
      removexattr(n.c_str(), kAclName);
    } else {
      ASSERT_TRUE(setAcl(n, s.acl));
    }
    ASSERT_EQ(devrecord(std::string(s.action) + " " + n), 0);
    expectSameAccess(record, n);
    struct stat after {};
    ASSERT_EQ(stat(record.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the record was made anew";
    EXPECT_EQ(contents(record).substr(100, 9), "in flight");
  }

  // Another device with the same numbers: a new node, a fresh record.
  const std::string again = node("hidraw7", 7, 40001, 40001, 0600);
  ASSERT_EQ(devrecord("add " + again), 0);
  expectSameAccess(record, again);
  EXPECT_TRUE(allZero(contents(record)));

  ASSERT_EQ(devrecord("remove " + std::to_string(g_hidraw) + " 7"), 0);
  EXPECT_NE(access(record.c_str(), F_OK), 0);
  EXPECT_EQ(devrecord("remove " + std::to_string(g_hidraw) + " 7"), 0);
}

// Anything but a hidraw node, or a folder somebody else could have put
// things in, is refused and nothing is made or touched; a record planted
// as a link (to a file of root's) or as a second name of another file is
// replaced, never followed.
TEST_F(DevRecord, HostileNodesFoldersAndArgumentsAreRefused) {
  const std::string n = node("hidraw5", 5, 40001, 40001, 0600);
  struct Case {
    const char* name;
    const char* setup;  // shell, as root
    std::string args;
    int uid;
  };
  const std::string major = std::to_string(g_hidraw);
  const Case cases[] = {
      {"a link to a hidraw node", "ln -s /run/nodes/hidraw5 /run/nodes/link", "add /run/nodes/link", 0},
      {"a regular file", "touch /run/nodes/file", "add /run/nodes/file", 0},
      {"a FIFO", "mkfifo /run/nodes/fifo", "change /run/nodes/fifo", 0},
      {"a character device of another major", "mknod /run/nodes/null c 1 3", "add /run/nodes/null", 0},
      {"a block device", "mknod /run/nodes/blk b 7 200", "add /run/nodes/blk", 0},
      {"a missing node", "", "add /run/nodes/none", 0},
      {"the record folder open to all", "mkdir -p /run/morvex/dev && chmod 777 /run/morvex/dev", "add " + n, 0},
      {"the record folder a user's", "mkdir -p /run/morvex/dev && chown 40001 /run/morvex/dev", "add " + n, 0},
      {"the top folder open to the group", "mkdir -p -m 775 /run/morvex", "add " + n, 0},
      {"the record folder a link", "mkdir -p /run/morvex /run/elsewhere && ln -s /run/elsewhere /run/morvex/dev",
       "add " + n, 0},
      {"the top folder a link", "mkdir -p /run/elsewhere/dev && ln -s /run/elsewhere /run/morvex", "add " + n, 0},
      {"a remove of another major", "", "remove 1 5", 0},
      {"a remove of a path", "", "remove " + major + " 5/../../../victim", 0},
      {"a remove with a sign", "", "remove " + major + " -5", 0},
      {"too many words", "", "add " + n + " extra", 0},
      {"an unknown action", "", "bind " + n, 0},
      {"a user, not root", "", "add " + n, 40001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sh("rm -rf /run/morvex /run/elsewhere /run/nodes/link /run/nodes/file /run/nodes/fifo /run/nodes/null "
                 "/run/nodes/blk"),
              0);
    if (c.setup[0] != '\0') {
      ASSERT_EQ(sh(c.setup), 0);
    }
    EXPECT_NE(devrecord(c.args, c.uid), 0);
    EXPECT_NE(access(recordOf(5).c_str(), F_OK), 0) << "a record was made";
    EXPECT_EQ(sh("ls -A /run/elsewhere /run/elsewhere/dev 2>/dev/null | grep -q c"), 1) << "written through a link";
  }

  // Planted records: a link to a file of root's, and a second name of it.
  for (const char* plant : {"ln -s /run/victim", "ln /run/victim"}) {
    SCOPED_TRACE(plant);
    for (const char* action : {"add", "change"}) {
      ASSERT_EQ(sh("rm -rf /run/morvex /run/victim && mkdir -p -m 755 /run/morvex/dev && echo secret > /run/victim && "
                   "chmod 600 /run/victim && " +
                   std::string(plant) + " " + recordOf(5)),
                0);
      EXPECT_EQ(devrecord(std::string(action) + " " + n), 0);
      struct stat victim {};
      ASSERT_EQ(stat("/run/victim", &victim), 0);
      EXPECT_EQ(victim.st_uid, 0u) << action << ": the planted file's target was given away";
      EXPECT_EQ(victim.st_mode & 07777, 0600u);
      EXPECT_EQ(contents("/run/victim"), "secret\n");
      expectSameAccess(recordOf(5), n);
    }
  }
}

// The library over the simulator: a probe of uid 40001, which may open the
// token's node through its ACL, uses the device's record while the record
// matches the node, and leaves it alone (saying so once) when the node's
// owner, mode or ACL changed after the record was made, until the set-up
// runs again.
class RecordCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_private) GTEST_SKIP() << "needs root, a private mount namespace and setpriv";
    ASSERT_EQ(sh("rm -rf /dev/shm/morvex /run/morvex && mkdir -m 755 /run/morvex /run/morvex/dev"), 0);
    char tmpl[] = "/tmp/mvx-devrec-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_temp = tmpl;
    ASSERT_EQ(chmod(m_temp.c_str(), 0755), 0);
    m_sim = std::make_unique<mvxsim::SimDaemon>();
    const std::string socket = m_sim->socketPath();
    ASSERT_EQ(chmod(socket.substr(0, socket.rfind('/')).c_str(), 0755), 0);
    ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
    const std::string list = m_sim->ctl("list");
    const std::size_t at = list.find(" kind=token");
    ASSERT_NE(at, std::string::npos) << list;
    const std::size_t start = list.rfind('\n', at);
    m_node = list.substr(start + 1, at - start - 1);
    struct stat st {};
    ASSERT_EQ(stat(m_node.c_str(), &st), 0) << m_node;
    char name[64];
    std::snprintf(name, sizeof name, "%s/f%llx-%llx", kFolder, static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    m_record = name;
  }
  void TearDown() override {
    m_sim.reset();
    if (!m_temp.empty()) sh("rm -rf " + m_temp);
  }

  // The node as a seat's: root's 0600, ACL entries for the seat's users.
  void seat(const std::vector<std::pair<unsigned, unsigned>>& users) {
    ASSERT_EQ(chown(m_node.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(m_node.c_str(), 0600), 0);
    ASSERT_TRUE(setAcl(m_node, acl(6, users, 0, 0)));
  }
  void setUpRecord() {
    ASSERT_EQ(m_sim->ctl("record-setup", "token"), "ok");
    // Made afresh for each case, so what the probe writes shows.
    ASSERT_EQ(truncate(m_record.c_str(), 0), 0);
    ASSERT_EQ(truncate(m_record.c_str(), 4096), 0);
  }
  // GET CHALLENGE by a process of uid; its log (MORVEX_DEBUG).
  std::string probe(unsigned uid, std::string* log) {
    const std::string runtime = m_temp + "/run-" + std::to_string(uid);
    sh("rm -rf " + runtime + " && mkdir -m 700 " + runtime + " && chown " + std::to_string(uid) + " " + runtime);
    const std::string out = m_temp + "/out";
    const std::string err = m_temp + "/err";
    sh("/usr/bin/setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
       " --clear-groups /usr/bin/env MORVEX_DEBUG=5 XDG_RUNTIME_DIR=" + runtime + " " + LOCKS_PROBE +
       " challenge 'Morvex Token 00' >" + out + " 2>" + err + " </dev/null");
    *log = contents(err);
    return contents(out);
  }

  std::unique_ptr<mvxsim::SimDaemon> m_sim;
  std::string m_temp;
  std::string m_node;
  std::string m_record;
};

TEST_F(RecordCheck, ARecordIsUsedOnlyWhileItMatchesTheNodesAccess) {
  const std::string ok = "connected 0x00000000\nchallenge 0x00000000 10 9000\n";
  // The simulator's record carries the node's ACL.
  seat({{40001, 6}});
  setUpRecord();
  ASSERT_EQ(readAcl(m_record), readAcl(m_node));
  std::string log;
  EXPECT_EQ(probe(40001, &log), ok);
  EXPECT_FALSE(allZero(contents(m_record))) << "the matching record was not used\n" << log;
  EXPECT_EQ(log.find("does not match"), std::string::npos) << log;

  // What changes on the node after its record was made. uid 40001 may
  // still open the node each time; `opens` is whether it can open the
  // record (else it never gets as far as the check).
  struct Case {
    const char* name;
    std::vector<std::pair<unsigned, unsigned>> made;  // the ACL's users when the record was made
    std::vector<std::pair<unsigned, unsigned>> now;   // and now
    mode_t mode;                                      // the node's mode now
    uid_t owner;                                      // the node's owner now
    bool opens;
  };
  const Case cases[] = {
      {"the seat moved from uid 40002 to 40001 (logind, no udev event)", {{40002, 6}}, {{40001, 6}}, 0600, 0, false},
      {"uid 40002 lost the device, the record still lets it in", {{40001, 6}, {40002, 6}}, {{40001, 6}}, 0600, 0, true},
      {"an ACL entry added to the node", {{40001, 6}}, {{40001, 6}, {40002, 6}}, 0600, 0, true},
      {"the node's mode opened to all", {{40001, 6}}, {{40001, 6}}, 0666, 0, true},
      {"the node given to another owner", {{40001, 6}}, {{40001, 6}}, 0600, 40003, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seat(c.made);
    setUpRecord();
    seat(c.now);
    // (A chmod sets the ACL's mask from the group bits.)
    if (c.mode != 0600) {
      ASSERT_EQ(chmod(m_node.c_str(), c.mode), 0);
    }
    if (c.owner != 0) {
      ASSERT_EQ(chown(m_node.c_str(), c.owner, 0), 0);
    }
    EXPECT_EQ(probe(40001, &log), ok);
    EXPECT_TRUE(allZero(contents(m_record))) << "a record that does not match the node was used";
    EXPECT_EQ(log.find("does not match the access of " + m_node) != std::string::npos, c.opens) << log;
    EXPECT_NE(log.find("no device record for " + m_node), std::string::npos) << log;
    // The set-up of the next event makes it match again.
    setUpRecord();
    EXPECT_EQ(probe(40001, &log), ok);
    EXPECT_FALSE(allZero(contents(m_record))) << "the record made again was not used\n" << log;
  }
}

// In the guest of scripts/test-kernel: the package's rules over the real
// udev for the simulator's token on a kernel hidraw node. udevadm test
// lists the record's step after logind's uaccess builtin; the step, run as
// listed, makes the record; and then two uids that may open the node share
// it: a process of one killed in the middle of a slow command leaves its
// answer on its way, and the other's next command still gets its own; also
// when the killed one ran in a sandbox of its own (its own /run, so without
// the record), which marks the node instead.

using mvxtest::commandOutput;

// The hidraw node of the simulator's device with the given product id.
std::string kernelNodeOf(const char* product) {
  const std::string list = commandOutput("grep -l '^HID_PHYS=morvex-sim' /sys/class/hidraw/*/device/uevent");
  std::istringstream lines(list);
  std::string uevent;
  while (std::getline(lines, uevent)) {
    if (contents(uevent).find(std::string("HID_ID=0003:00001209:0000") + product) == std::string::npos) continue;
    const std::string dir = uevent.substr(0, uevent.rfind("/device/uevent"));
    return "/dev/" + dir.substr(dir.rfind('/') + 1);
  }
  return "";
}

TEST(KernelRecord, TheRulesStepMakesTheRecordOfARealNodeAndTwoUsersShareIt) {
  if (!g_private || getenv("MVX_KERNEL_GUEST") == nullptr || access("/dev/uhid", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "needs the guest of scripts/test-kernel";
  }
  if (access("/usr/bin/udevadm", X_OK) != 0) GTEST_SKIP() << "udevadm is not installed (Debian package udev)";
  ASSERT_EQ(sh("rm -rf /run/morvex /dev/shm/morvex && mkdir -p /run/udev/rules.d /run/morvex && chmod 755 "
               "/run/morvex && cp " MVX_UDEV_RULES " /run/udev/rules.d/70-morvex.rules"),
            0);
  // The records' rules, naming the tool of this build.
  std::string rules = contents(MVX_RECORD_RULES);
  const std::string installed = MVX_DEVRECORD_INSTALLED;
  ASSERT_NE(rules.find(installed), std::string::npos) << rules;
  for (std::size_t at; (at = rules.find(installed)) != std::string::npos;) rules.replace(at, installed.size(), MVX_DEVRECORD);
  {
    std::ofstream out("/run/udev/rules.d/75-morvex-records.rules");
    out << rules;
  }
  mvxsim::SimDaemon sim;
  const std::string socket = sim.socketPath();
  ASSERT_EQ(chmod(socket.substr(0, socket.rfind('/')).c_str(), 0755), 0);
  const std::string node = kernelNodeOf("4D01");
  ASSERT_FALSE(node.empty()) << "no hidraw node of the simulator's token";
  // What logind's builtin would do for two users of the seat; without ACLs
  // on /dev, the node is given to one and the other's group.
  if (setAcl(node, acl(6, {{40001, 6}, {40002, 6}}, 0, 0))) {
    std::printf("%s: an ACL for uids 40001 and 40002\n", node.c_str());
  } else {
    std::printf("%s: no ACL here; uid 40001's, group 40002's\n", node.c_str());
    ASSERT_EQ(chown(node.c_str(), 40001, 40002), 0);
    ASSERT_EQ(chmod(node.c_str(), 0660), 0);
  }

  const std::string out =
      commandOutput("rm -rf /run/udev/data && udevadm test --action=add /sys/class/hidraw/" + node.substr(5));
  const std::string step = "run: '" + std::string(MVX_DEVRECORD) + " add " + node + "'";
  const std::size_t uaccess = out.find("\nrun: 'uaccess'");
  const std::size_t record = out.find(step);
  ASSERT_NE(record, std::string::npos) << out;
  ASSERT_NE(uaccess, std::string::npos) << out;
  EXPECT_LT(uaccess, record) << "the record's step runs before the uaccess builtin:\n" << out;
  std::printf("udevadm test: run: 'uaccess' at %zu, %s at %zu\n", uaccess, step.c_str(), record);
  // udevadm test runs no program: run the step as it lists it.
  ASSERT_EQ(devrecord("add " + node), 0);
  struct stat st {};
  ASSERT_EQ(stat(node.c_str(), &st), 0);
  const std::string path = std::string(kFolder) + "/c" + std::to_string(major(st.st_rdev)) + ":" +
                           std::to_string(minor(st.st_rdev));
  expectSameAccess(path, node);

  const std::string ok = std::string("0x00000000");
  auto as = [&](unsigned uid, bool sandbox, std::vector<std::string> args) {
    const std::string id = std::to_string(uid);
    const std::string runtime = "/run/rt-" + id;
    sh("rm -rf " + runtime + " && mkdir -m 700 " + runtime + " && chown " + id + " " + runtime);
    std::vector<std::string> argv;
    if (sandbox) {
      // A /run and /dev/shm of its own (no device record there), the node
      // in /dev and the simulator's socket still visible.
      argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
              "mount -t tmpfs -o mode=755 tmpfs /run && mount -t tmpfs -o mode=1777 tmpfs /dev/shm && mkdir -m 700 " +
                  runtime + " && chown " + id + " " + runtime + " && exec \"$@\"",
              "sh"};
    }
    for (const std::string& word : {std::string("/usr/bin/setpriv"), "--reuid=" + id, "--regid=" + id,
                                    std::string("--clear-groups"), std::string("/usr/bin/env"),
                                    "XDG_RUNTIME_DIR=" + runtime, std::string(LOCKS_PROBE)}) {
      argv.push_back(word);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<mvxtest::LineChild>(argv);
  };
  struct Case {
    unsigned victim;
    bool sandboxed;
    unsigned next;
  };
  for (const Case& c : {Case{40001, false, 40002}, Case{40002, false, 40001}, Case{40001, true, 40002}}) {
    SCOPED_TRACE("uid " + std::to_string(c.victim) + (c.sandboxed ? " in a sandbox" : "") + " killed, then uid " +
                 std::to_string(c.next));
    auto victim = as(c.victim, c.sandboxed, {"work", "Morvex Token 00", "2500"});
    ASSERT_EQ(victim->line(60000), "connected " + ok);
    victim->send("go");
    ASSERT_EQ(victim->line(30000), "sending");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    victim->killNow();
    auto next = as(c.next, false, {"challenge", "Morvex Token 00"});
    EXPECT_EQ(next->line(60000), "connected " + ok);
    EXPECT_EQ(next->line(60000), "challenge " + ok + " 10 9000");
  }
  // The contactless reader's node, given to both users the same way, with
  // its record.
  const std::string nfcNode = kernelNodeOf("4E01");
  ASSERT_FALSE(nfcNode.empty()) << "no hidraw node of the simulator's contactless reader";
  if (!setAcl(nfcNode, acl(6, {{40001, 6}, {40002, 6}}, 0, 0))) {
    ASSERT_EQ(chown(nfcNode.c_str(), 40001, 40002), 0);
    ASSERT_EQ(chmod(nfcNode.c_str(), 0660), 0);
  }
  ASSERT_EQ(devrecord("add " + nfcNode), 0);

  // A card powered (or a contactless card activated) under a connection of
  // one side is not powered or activated again by a connect of the other,
  // whether that one shares the card record or not (a sandbox learns the
  // card from the node).
  for (const bool holderSandboxed : {false, true}) {
    for (const auto& [reader, device] :
         {std::pair<const char*, const char*>{"Morvex Token 00", "token"}, {"Morvex NFC Reader 01", "nfc"}}) {
      SCOPED_TRACE(std::string(reader) + ": uid 40001" + (holderSandboxed ? " in a sandbox" : "") +
                   " connected, then uid 40002" + (holderSandboxed ? "" : " in a sandbox"));
      auto holder = as(40001, holderSandboxed, {"work", reader, "10"});
      ASSERT_EQ(holder->line(60000), "connected " + ok);
      const std::string before = sim.ctl("model", device, "card", "stats");
      ASSERT_NE(before.find("powerons="), std::string::npos) << before;
      for (int i = 0; i < 2; ++i) {
        auto other = as(40002, !holderSandboxed, {"challenge", reader});
        EXPECT_EQ(other->line(60000), "connected " + ok);
        EXPECT_EQ(other->line(60000), "challenge " + ok + " 10 9000");
      }
      const std::string after = sim.ctl("model", device, "card", "stats");
      EXPECT_EQ(before.substr(before.find("powerons=")), after.substr(after.find("powerons=")))
          << "the card was powered again under a connection";
      holder->send("go");
      EXPECT_EQ(holder->line(30000), "sending");
      EXPECT_EQ(holder->line(30000), "worked " + ok);
    }
  }
  EXPECT_FALSE(allZero(contents(path))) << "nobody used the device's record";
  unlink("/run/udev/rules.d/75-morvex-records.rules");
}

}  // namespace
