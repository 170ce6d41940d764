// Loading and unloading the library again and again in one process, each
// time with a context, readers and a connection left open at dlclose():
// the process ends up with the threads and descriptors it had before.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "morvex/winscard.h"
#include "testing/sim_harness.h"
#include "../support/machine_lock.h"
#include "../support/proc_counts.h"

namespace {

// The process's own mount namespace with a /dev/shm and a /run of its own,
// made before the library is first loaded: the machine-wide lock is then
// this process's alone, so the counts speak of the loads, not of how long
// other processes on the machine (other tests, stalled devices) happen to
// hold that lock. Without the right to make one, the machine's folders are
// used.
class PrivateMounts : public ::testing::Environment {
 public:
  void SetUp() override {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755");
  }
};
::testing::Environment* const kMounts = ::testing::AddGlobalTestEnvironment(new PrivateMounts);

using proccounts::entriesIn;
using proccounts::threadsAtRest;
using proccounts::threadsSettledAt;

using EstablishFn = LONG (*)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
using ListFn = LONG (*)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
using ConnectFn = LONG (*)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);

template <typename Fn>
Fn symbol(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

// One load: a context, the readers listed (so both devices are open) and a
// connection to the token, all left for the unload to clean up.
void useOnce(int round) {
  void* library = dlopen(MORVEX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto establish = symbol<EstablishFn>(library, "SCardEstablishContext");
  auto list = symbol<ListFn>(library, "SCardListReadersA");
  auto connect = symbol<ConnectFn>(library, "SCardConnectA");
  ASSERT_TRUE(establish && list && connect);

  SCARDCONTEXT context = 0;
  ASSERT_EQ(establish(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
  // Every load starts from a fresh image: the first handle is 1 again.
  EXPECT_EQ(context, 1) << "round " << round;
  char names[256];
  DWORD length = sizeof names;
  ASSERT_EQ(list(context, nullptr, names, &length), SCARD_S_SUCCESS);
  EXPECT_EQ(std::string(names, length), std::string("Morvex NFC Reader 01\0Morvex Token 00\0", 38));
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  ASSERT_EQ(connect(context, "Morvex Token 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                    &card, &protocol),
            SCARD_S_SUCCESS);
  ASSERT_EQ(dlclose(library), 0);
  // The image is gone, not merely unreferenced.
  EXPECT_EQ(dlopen(MORVEX_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "round " << round;
}

TEST(LibraryReload, TwoHundredLoadsLeaveNoThreadOrDescriptorBehind) {
  mvxsim::SimDaemon sim;
  const std::size_t threads = threadsAtRest();
  const std::size_t fds = entriesIn("/proc/self/fd");
  for (int round = 0; round < 200; ++round) {
    useOnce(round);
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
  EXPECT_EQ(threadsSettledAt(threads), threads);
  EXPECT_EQ(proccounts::descriptorsSettledAt(fds), fds) << proccounts::descriptorList();
}

using mvxtest::machineLockFile;

// Another process that holds the flock of a file until it is ended.
class FlockHolder {
 public:
  explicit FlockHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(ready[0]);
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const char ok = fd >= 0 && flock(fd, LOCK_EX) == 0 ? '1' : '0';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = '0';
    m_held = m_pid > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
    close(ready[0]);
  }
  ~FlockHolder() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;
  bool held() const { return m_held; }

 private:
  pid_t m_pid = -1;
  bool m_held = false;
};

// The same while another process holds the machine-wide lock throughout:
// every load's exchanges give up on it after its bound, each leaving a
// helper thread blocked on the lock, which the unload wakes and joins.
TEST(LibraryReload, LoadsUnderAHeldMachineWideLockLeaveNoThreadOrDescriptorBehind) {
  mvxsim::SimDaemon sim;
  useOnce(-1);  // the lock file exists once a load has exchanged
  const std::string lockFile = machineLockFile();
  ASSERT_FALSE(lockFile.empty());
  FlockHolder holder(lockFile);
  ASSERT_TRUE(holder.held()) << lockFile;
  const std::size_t threads = threadsAtRest();
  const std::size_t fds = entriesIn("/proc/self/fd");
  for (int round = 0; round < 10; ++round) {
    useOnce(round);
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
  EXPECT_EQ(threadsSettledAt(threads), threads);
  EXPECT_EQ(proccounts::descriptorsSettledAt(fds), fds) << proccounts::descriptorList();
}

TEST(LibraryReload, ALoadStartsOneThreadAndOpensNoDevice) {
  mvxsim::SimDaemon sim;
  const std::size_t threads = threadsAtRest();
  const std::size_t fds = entriesIn("/proc/self/fd");
  void* library = dlopen(MORVEX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_EQ(threadsSettledAt(threads + 1), threads + 1);  // the device-change monitor
  // Its udev socket and stop descriptor, and no device: each open device
  // would hold a connection to the simulator.
  EXPECT_EQ(entriesIn("/proc/self/fd"), fds + 2);
  ASSERT_EQ(dlclose(library), 0);
  EXPECT_EQ(threadsSettledAt(threads), threads);
  EXPECT_EQ(entriesIn("/proc/self/fd"), fds);
}

}  // namespace
