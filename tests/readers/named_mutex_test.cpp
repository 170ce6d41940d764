// The cross-process lock: mutual exclusion between processes, release by a
// dead holder, release from another thread, the file a name maps to, and
// the refusal of lock directories that are not safely ours.
#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "peer_process.h"
#include "readers/reader.h"

namespace fs = std::filesystem;
using morvex::NamedMutex;
using morvex::NamedMutexScope;
using mvxtest::PeerProcess;

namespace {

// Points the per-user lock directory at a fresh temporary folder.
class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mvx-nm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_runtime = tmpl;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    m_hadOld = old != nullptr;
    if (m_hadOld) m_old = old;
    setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
    m_name = "mvx-test-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    if (m_hadOld) {
      setenv("XDG_RUNTIME_DIR", m_old.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    fs::remove_all(m_runtime, ec);
    fs::remove(fs::path("/dev/shm/morvex") / NamedMutex::fileNameFor(m_name), ec);
  }

  PeerProcess peer(const char* scope) { return PeerProcess({LOCK_PEER_BIN, scope, m_name}); }

  std::string m_runtime;
  std::string m_name;
  bool m_hadOld = false;
  std::string m_old;
};

TEST_F(NamedMutexTest, ExcludesAnotherProcessUntilReleased) {
  for (const char* scope : {"user", "machine"}) {
    SCOPED_TRACE(scope);
    NamedMutex lock(m_name, std::string(scope) == "machine" ? NamedMutexScope::kMachine : NamedMutexScope::kUser);
    ASSERT_TRUE(lock.isOpen());
    PeerProcess other = peer(scope);
    ASSERT_EQ(other.readLine(), "open");

    ASSERT_EQ(other.ask("wait"), "ok");
    EXPECT_FALSE(lock.tryWait());
    EXPECT_FALSE(lock.Wait(150u));  // bounded wait gives up

    // The other process releases without ending: we get it.
    ASSERT_EQ(other.ask("signal"), "ok");
    EXPECT_TRUE(lock.Wait(5000u));
    EXPECT_EQ(other.ask("try"), "busy");

    // Our blocking wait in another process: released when we signal.
    other.send("wait");
    EXPECT_EQ(other.readLine(200), "<timeout>");
    EXPECT_TRUE(lock.Signal());
    EXPECT_EQ(other.readLine(), "ok");
    ASSERT_EQ(other.ask("signal"), "ok");
  }
}

// The process keeps its lock files open between waits; a file removed (or
// renamed over) in the meantime is opened anew by the next wait, so the lock
// still excludes a process that came after and made the file again.
TEST_F(NamedMutexTest, AWaitAfterTheLockFileWasRemovedLocksTheNewFile) {
  for (const char* how : {"removed", "renamed over"}) {
    SCOPED_TRACE(how);
    NamedMutex lock(m_name, NamedMutexScope::kUser);
    ASSERT_TRUE(lock.isOpen());
    ASSERT_TRUE(lock.tryWait());
    ASSERT_TRUE(lock.Signal());
    if (std::string(how) == "removed") {
      ASSERT_EQ(unlink(lock.path().c_str()), 0);
    } else {
      const std::string other = lock.path() + ".new";
      FILE* f = std::fopen(other.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
      ASSERT_EQ(rename(other.c_str(), lock.path().c_str()), 0);
    }
    PeerProcess holder = peer("user");
    ASSERT_EQ(holder.readLine(), "open");
    ASSERT_EQ(holder.ask("wait"), "ok");
    EXPECT_FALSE(lock.tryWait()) << "the wait locked the file that is gone";
    EXPECT_FALSE(lock.Wait(100u));
    ASSERT_EQ(holder.ask("signal"), "ok");
    EXPECT_TRUE(lock.Wait(5000u));
    EXPECT_EQ(holder.ask("try"), "busy");
    EXPECT_TRUE(lock.Signal());
  }
}

TEST_F(NamedMutexTest, HolderKilledWithSigkillFreesTheLockAtOnce) {
  NamedMutex lock(m_name, NamedMutexScope::kMachine);
  PeerProcess holder = peer("machine");
  ASSERT_EQ(holder.readLine(), "open");
  ASSERT_EQ(holder.ask("wait"), "ok");
  EXPECT_FALSE(lock.tryWait());

  // A waiter blocked in the kernel is woken by the holder's death.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.killNow();
  });
  const auto t0 = std::chrono::steady_clock::now();
  lock.Wait();
  const auto waited = std::chrono::steady_clock::now() - t0;
  killer.join();
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_TRUE(lock.Signal());
}

TEST_F(NamedMutexTest, HasNoOwnerAndASecondWaitBlocksItself) {
  NamedMutex lock(m_name, NamedMutexScope::kUser);
  lock.Wait();
  EXPECT_FALSE(lock.Wait(100u)) << "a second wait without a signal must block";
  // Another thread releases what this one took.
  bool released = false;
  std::thread([&] { released = lock.Signal(); }).join();
  EXPECT_TRUE(released);
  EXPECT_TRUE(lock.tryWait());
  EXPECT_TRUE(lock.Signal());
  EXPECT_FALSE(lock.Signal()) << "a signal on a free lock fails";

  // Two objects on one name in one process exclude each other too.
  NamedMutex other(m_name, NamedMutexScope::kUser);
  ASSERT_TRUE(other.tryWait());
  EXPECT_FALSE(lock.tryWait());
  std::thread waiter([&] { lock.Wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  other.Signal();
  waiter.join();
  EXPECT_TRUE(lock.Signal());
}

TEST_F(NamedMutexTest, TimedOutWaitDoesNotKeepTheLock) {
  NamedMutex lock(m_name, NamedMutexScope::kUser);
  PeerProcess holder = peer("user");
  ASSERT_EQ(holder.readLine(), "open");
  ASSERT_EQ(holder.ask("wait"), "ok");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock.Wait(200u));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
  ASSERT_EQ(holder.ask("signal"), "ok");
  // The abandoned helper may take the lock for a moment; it must hand it on.
  EXPECT_EQ(holder.ask("wait"), "ok");
  ASSERT_EQ(holder.ask("signal"), "ok");
  EXPECT_TRUE(lock.Wait(5000u));
  EXPECT_TRUE(lock.Signal());
}

TEST_F(NamedMutexTest, ForkedChildDoesNotKeepItsParentsLock) {
  NamedMutex lock(m_name, NamedMutexScope::kUser);
  lock.Wait();
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // In the child: the parent's lock is not ours; once the parent lets go,
    // the lock must be free for us.
    NamedMutex mine(m_name, NamedMutexScope::kUser);
    char c = mine.tryWait() ? 'X' : 'b';
    if (write(toParent[1], &c, 1) != 1) _exit(3);
    if (read(toChild[0], &c, 1) != 1) _exit(3);
    c = mine.Wait(3000u) ? 'k' : 'x';
    if (write(toParent[1], &c, 1) != 1) _exit(3);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  EXPECT_EQ(c, 'b') << "the child must not get the lock while the parent holds it";
  EXPECT_TRUE(lock.Signal());
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  EXPECT_EQ(c, 'k') << "the child kept a copy of the parent's lock";
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

TEST(NamedMutexFileName, StaysInItsDirectoryAndIsStable) {
  const std::string names[] = {"plain_name-1", "../../etc/passwd", ".", "..", "a/b", "a\\b", "",
                               morvex::kMachineHidLockName, std::string(1000, 'x'), std::string(1000, '/'),
                               std::string(1000, 'x') + "y"};
  std::set<std::string> seen;
  for (const auto& name : names) {
    SCOPED_TRACE(name.substr(0, 40));
    const std::string file = NamedMutex::fileNameFor(name);
    EXPECT_EQ(file, NamedMutex::fileNameFor(name));
    EXPECT_EQ(file.find('/'), std::string::npos);
    EXPECT_NE(file, ".");
    EXPECT_NE(file, "..");
    EXPECT_FALSE(file.empty());
    EXPECT_LE(file.size(), 255u);
    EXPECT_TRUE(seen.insert(file).second) << "two names share the file " << file;
  }
  EXPECT_EQ(NamedMutex::fileNameFor("plain_name-1"), "plain_name-1.lock");
  EXPECT_EQ(NamedMutex::fileNameFor("a\\b"), "a%5Cb.lock");
}

TEST_F(NamedMutexTest, LongNamesAreHashedAndStillLock) {
  const std::string longName = m_name + std::string(600, 'L');
  NamedMutex a(longName, NamedMutexScope::kUser);
  NamedMutex b(longName, NamedMutexScope::kUser);
  NamedMutex c(longName + "2", NamedMutexScope::kUser);
  ASSERT_TRUE(a.isOpen());
  EXPECT_EQ(a.path(), b.path());
  EXPECT_NE(a.path(), c.path());
  ASSERT_TRUE(a.tryWait());
  EXPECT_FALSE(b.tryWait());
  EXPECT_TRUE(c.tryWait());
  a.Signal();
  c.Signal();
}

TEST_F(NamedMutexTest, FilesAndDirectoriesGetTheirModes) {
  const mode_t old = umask(0777);  // whatever the caller's umask, the modes hold
  NamedMutex user(m_name, NamedMutexScope::kUser);
  NamedMutex machine(m_name, NamedMutexScope::kMachine);
  umask(old);
  ASSERT_TRUE(user.isOpen());
  ASSERT_TRUE(machine.isOpen());
  struct stat st {};
  ASSERT_EQ(stat((m_runtime + "/morvex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(user.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // (On a machine with the package installed the machine-wide lock is the
  // one made at boot in /run/morvex; tests/locks checks that form.)
  if (stat("/run/morvex", &st) != 0) {
    ASSERT_EQ(stat("/dev/shm/morvex", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(stat(machine.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(machine.path().rfind("/dev/shm/morvex/", 0), 0u);
  }
}

TEST_F(NamedMutexTest, RefusesAPerUserDirectoryThatIsNotSafelyOurs) {
  const std::string dir = m_runtime + "/morvex";
  const std::string elsewhere = m_runtime + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);

  // A symbolic link in place of the directory.
  ASSERT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0);
  EXPECT_FALSE(NamedMutex(m_name, NamedMutexScope::kUser).isOpen());
  EXPECT_TRUE(fs::is_empty(elsewhere));
  ASSERT_EQ(unlink(dir.c_str()), 0);

  // A directory others may write to.
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  NamedMutex open(m_name, NamedMutexScope::kUser);
  EXPECT_FALSE(open.isOpen());
  // A refused lock fails its waits at once.
  EXPECT_FALSE(open.tryWait());
  EXPECT_FALSE(open.Wait(1000u));
  EXPECT_FALSE(open.Signal());

  // Somebody else's directory (only root can stage that).
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(NamedMutex(m_name, NamedMutexScope::kUser).isOpen());
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
  }

  // And a sound one is accepted.
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  EXPECT_TRUE(NamedMutex(m_name, NamedMutexScope::kUser).isOpen());
}

// One of ours that others could only look into: nobody else can have put
// anything there, so it is made private and used.
TEST_F(NamedMutexTest, MendsAPerUserDirectoryOthersCouldOnlyRead) {
  const std::string dir = m_runtime + "/morvex";
  for (mode_t mode : {0755, 0711, 0750}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), mode), 0);
    // (A fresh name each time: a lock file checked a moment ago is not
    // checked again.)
    NamedMutex lock(m_name + std::to_string(mode), NamedMutexScope::kUser);
    EXPECT_TRUE(lock.isOpen());
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(lock.tryWait());
    EXPECT_TRUE(lock.Signal());
    fs::remove_all(dir);
  }
}

// A wait on a lock that cannot be used fails, holds nothing and is counted
// for the calling thread (the API frame turns that into the call's result).
TEST_F(NamedMutexTest, WaitsOnAnUnusableLockFailAndAreCounted) {
  const std::string dir = m_runtime + "/morvex";
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  NamedMutex refused(m_name, NamedMutexScope::kUser);
  ASSERT_FALSE(refused.isOpen());
  const std::uint32_t before = morvex::unusableLockWaits();
  EXPECT_FALSE(refused.Wait());
  EXPECT_FALSE(refused.Wait(50u));
  EXPECT_FALSE(refused.tryWait());
  EXPECT_EQ(morvex::unusableLockWaits(), before + 3);
  {
    const morvex::UnusableLocksIgnored quiet;
    EXPECT_FALSE(refused.Wait());
  }
  EXPECT_EQ(morvex::unusableLockWaits(), before + 3);
  // Another thread's count is its own.
  std::uint32_t there = 1;
  std::thread([&] { there = morvex::unusableLockWaits(); }).join();
  EXPECT_EQ(there, 0u);
  // A lock that is only busy is not counted.
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  NamedMutex a(m_name, NamedMutexScope::kUser);
  NamedMutex b(m_name, NamedMutexScope::kUser);
  ASSERT_TRUE(a.tryWait());
  EXPECT_FALSE(b.tryWait());
  EXPECT_FALSE(b.Wait(20u));
  EXPECT_TRUE(a.Signal());
  EXPECT_EQ(morvex::unusableLockWaits(), before + 3);
}

TEST_F(NamedMutexTest, RefusesALockFileThatIsASymlinkOrNotAFile) {
  NamedMutex probe(m_name, NamedMutexScope::kUser);  // creates the directory
  ASSERT_TRUE(probe.isOpen());
  const std::string target = m_runtime + "/target";
  for (const char* kind : {"symlink", "fifo"}) {
    SCOPED_TRACE(kind);
    const std::string name = m_name + kind;
    const std::string file = m_runtime + "/morvex/" + NamedMutex::fileNameFor(name);
    if (std::string(kind) == "symlink") {
      ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    } else {
      ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    }
    NamedMutex lock(name, NamedMutexScope::kUser);  // must not block on the FIFO
    EXPECT_FALSE(lock.isOpen());
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST(ReaderLockNames, AreBuiltFromTheDevicePath) {
  const std::string path = "\\\\?\\hid#vid_1209&pid_4d01#7&1a:0/x*y;z|<>";
  const std::string name = morvex::readerLockName(path);
  EXPECT_EQ(name, "ZOTRUM_____hid#vid_1209_pid_4d01#7_1a_0_x_y_z____MTX");
  EXPECT_EQ(name, morvex::readerLockName(path));
  EXPECT_EQ(morvex::readerLockName("/dev/hidraw3"), "ZOTRUM__dev_hidraw3_MTX");
  EXPECT_STREQ(morvex::kMachineHidLockName, "Yewmoq\\_DXZFSGF_CLU_SRIXP_UDS_XKWE_");
}

}  // namespace
