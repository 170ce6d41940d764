// NamedMutex over lock files and flock(), and over bytes of a device node
// with open-file-description locks; see named_mutex.h.
#include "platform/named_mutex.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "diag/log.h"
#include "platform/clock.h"
#include "platform/library_hooks.h"
#include "platform/name_hash.h"
#include "platform/ofd_lock_posix.h"
#include "platform/sysinfo.h"

namespace morvex {

namespace {

// The machine-wide lock files: in the folder the installed package makes at
// boot (root's, 0755, with the lock file 0644 in it), else in a shared
// sticky folder that the first user creates.
constexpr const char* kInstalledMachineDirectory = "/run/morvex";
constexpr const char* kSharedMachineDirectory = "/dev/shm/morvex";
// Longest file name we build (NAME_MAX is 255 on the file systems we use);
// longer ones are shortened to a prefix and the hash.
constexpr std::size_t kMaxFileName = 200;
constexpr std::size_t kHashedPrefix = 160;

// Values returned to the log in place of a wait's result code.
constexpr std::uint32_t kWaitObject0 = 0x00000000;
constexpr std::uint32_t kWaitTimeout = 0x00000102;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;

std::atomic<std::uint32_t> g_nextHandle{1};

// Lock files not used by any lock object for this long are closed (the
// readers' own locks stay in use while the reader exists; the machine-wide
// one comes back with the next exchange).
constexpr std::uint64_t kIdleCloseMs = 30000;
// Above this many lock files in the registry, unused ones are closed at once.
constexpr std::size_t kIdleKept = 64;
// A lock file whose directory and file were checked within this long is taken
// as it was by a new lock object of the same name.
constexpr std::uint64_t kRecheckMs = 1000;

// A child of fork() counts up; a hold from before the fork means nothing in it.
std::atomic<std::uint32_t> g_forkGeneration{0};

// The machine-wide folder in use: the installed one whenever it exists (in
// whatever form: a wrong one is refused, never passed over).
std::string machineDirectoryName() {
  struct stat st {};
  if (lstat(kInstalledMachineDirectory, &st) == 0 || errno != ENOENT) return kInstalledMachineDirectory;
  return kSharedMachineDirectory;
}

bool installedMachineDirectory(const std::string& dir) { return dir == kInstalledMachineDirectory; }

}  // namespace

// A device node as this process uses it for the device's locks: one open
// description for all of them (each lock is one byte of it). It is opened at
// the first wait and never opened anew while a lock object uses it: closing
// it would drop every lock held through it. A node that is gone with its
// device leaves the description as it is; the reader goes with the device.
struct DeviceNode {
  explicit DeviceNode(std::string nodePath) : path(std::move(nodePath)) {}
  ~DeviceNode() {
    if (fd >= 0) close(fd);
  }
  DeviceNode(const DeviceNode&) = delete;
  DeviceNode& operator=(const DeviceNode&) = delete;

  const std::string path;
  // Under g_registryLock.
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

// One lock file as this process uses it: the open description that the
// process's holds flock, kept across waits, and the gate that lets one holder
// of the process at a time use it (a semaphore: any thread may open it for the
// next one).
struct LockFile {
  LockFile(std::string lockPath, bool shared) : path(std::move(lockPath)), machine(shared) {
    sem_init(&gate, 0, 1);
  }
  // A byte of a device node.
  LockFile(std::string key, std::shared_ptr<DeviceNode> deviceNode, off_t byte)
      : path(std::move(key)), machine(false), node(std::move(deviceNode)), offset(byte) {
    sem_init(&gate, 0, 1);
  }
  ~LockFile() {
    if (fd >= 0) close(fd);
    sem_destroy(&gate);
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  const std::string path;  // the lock file, or "<node>#<byte>" for a device lock
  const bool machine;
  // A device lock: the node's shared description and the locked byte (fd
  // below stays -1).
  const std::shared_ptr<DeviceNode> node;
  const off_t offset = 0;
  sem_t gate;
  // Set by the thread that passed the gate, under g_registryLock (a fork()
  // sees them whole).
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  // Under g_registryLock.
  std::uint64_t checkedAt = 0;  // tick of the last directory and file check
  bool checked = false;
  std::uint64_t usedAt = 0;     // tick of the last lock object made on it
};

namespace {

// The process's lock files by path. It lives in the library image's own
// storage and is never destroyed, so threads that run during process exit can
// still use it; the unload handler closes what nobody uses and gives its heap
// blocks back (releaseNamedMutexStorageAtUnload), so a dlclose() leaves
// nothing behind.
std::mutex g_registryLock;
using LockFiles = std::map<std::string, std::shared_ptr<LockFile>>;
LockFiles& lockFiles() {
  static NeverDestroyed<LockFiles> files;
  return files.get();
}

// The device nodes this process has open for locks, by path.
using DeviceNodes = std::map<std::string, std::weak_ptr<DeviceNode>>;
DeviceNodes& deviceNodes() {
  static NeverDestroyed<DeviceNodes> nodes;
  return nodes.get();
}

// The per-reader lock names bound to a device node: lock base -> node path.
using DeviceBindings = std::map<std::string, std::string>;
DeviceBindings& deviceBindings() {
  static NeverDestroyed<DeviceBindings> bindings;
  return bindings.get();
}

// The bytes of a device node that carry the per-reader locks, by the suffix
// the lock name adds to the reader's lock base. They lie far from byte 0, so
// that a program that locks the start of the node for its own purposes does
// not take ours (one that locks the whole node does: it uses the device).
constexpr off_t kDeviceLockBase = 0x4D565800;  // "MVX\0"
struct DeviceLockByte {
  const char* suffix;
  off_t byte;
};
constexpr DeviceLockByte kDeviceLockBytes[] = {
    {"_hid", kDeviceLockBase + 1},   // the exchange ("HID") lock
    {"_rdr", kDeviceLockBase + 2},   // the reader-use lock
    {"_card", kDeviceLockBase + 3},  // the card record's lock
    {"_pn", kDeviceLockBase + 4},    // the contactless reader's exchange session
    {"_name", kDeviceLockBase + 5},  // choosing the reader's index (device_index.h)
    {"", kDeviceLockBase + 0},       // the transaction lock (the base itself)
};

bool endsWith(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// With g_registryLock held: the node and byte a lock name is bound to.
bool deviceLockOf(const std::string& name, std::string& node, off_t& byte) {
  const DeviceBindings& bindings = deviceBindings();
  if (bindings.empty()) return false;
  for (const DeviceLockByte& entry : kDeviceLockBytes) {
    if (!endsWith(name, entry.suffix)) continue;
    auto it = bindings.find(name.substr(0, name.size() - std::strlen(entry.suffix)));
    if (it == bindings.end()) continue;
    node = it->second;
    byte = entry.byte;
    return true;
  }
  return false;
}

// Shared between a timed wait and its helper thread.
struct TimedWaitState {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;
  bool locked = false;
  std::atomic<bool> stop{false};  // the library is being unloaded: give up
};

// The helpers of timed waits that ran out, until they are joined. A helper
// blocks in the kernel until its lock comes free; at unload it is woken by a
// real-time signal aimed at its thread alone (pthread_kill), whose handler,
// installed without SA_RESTART, makes the lock call return EINTR. The signal
// is one the program leaves at its default (picked at the first helper and
// checked again when the handler is installed); the handler is installed
// only while helpers that ran out exist, and the former disposition is put
// back after the last one. Every helper blocks every other signal, so none
// of the program's signals is ever delivered in it. Without such a signal
// the library's image is marked never to be unmapped instead (a helper left
// blocked would run this code again after an unload).
struct Helper {
  std::thread thread;
  std::shared_ptr<TimedWaitState> state;
};
std::mutex g_helpersLock;
using Helpers = std::vector<Helper>;
NeverDestroyed<Helpers>& helperStorage() {
  static NeverDestroyed<Helpers> list;
  return list;
}
Helpers& helpers() { return helperStorage().get(); }
std::atomic<int> g_wakeSignal{0};       // 0: none free
bool g_wakeHandlerInstalled = false;    // under g_helpersLock
struct sigaction g_formerWakeAction {};  // under g_helpersLock

void wakeHandler(int) {}

bool atDefault(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_DFL;
}

// The wake signal, picked once: the highest real-time signal at its default.
int wakeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int signal = SIGRTMAX; signal >= SIGRTMIN; --signal) {
      if (atDefault(signal)) {
        g_wakeSignal.store(signal);
        return;
      }
    }
  });
  return g_wakeSignal.load();
}

// In a helper thread: every signal blocked but the wake signal.
void maskForHelper() {
  sigset_t mask;
  sigfillset(&mask);
  const int signal = g_wakeSignal.load();
  if (signal != 0) sigdelset(&mask, signal);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

// With g_helpersLock held: the wake handler, installed for the first helper
// that ran out. False when the signal is no longer free.
bool installWakeHandlerLocked() {
  if (g_wakeHandlerInstalled) return true;
  const int signal = g_wakeSignal.load();
  if (signal == 0) return false;
  struct sigaction ours {};
  ours.sa_handler = wakeHandler;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = 0;  // no SA_RESTART: the lock call returns EINTR
  struct sigaction former {};
  if (sigaction(signal, nullptr, &former) != 0 || (former.sa_flags & SA_SIGINFO) != 0 ||
      former.sa_handler != SIG_DFL || sigaction(signal, &ours, nullptr) != 0) {
    return false;
  }
  g_formerWakeAction = former;
  g_wakeHandlerInstalled = true;
  return true;
}

// With g_helpersLock held: the former disposition back once no helper that
// ran out is left (unless the program set one of its own meanwhile).
void restoreWakeHandlerLocked() {
  if (!g_wakeHandlerInstalled) return;
  for (const Helper& helper : helpers()) {
    std::lock_guard<std::mutex> guard(helper.state->lock);
    if (!helper.state->finished) return;
  }
  struct sigaction current {};
  if (sigaction(g_wakeSignal.load(), nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
      current.sa_handler == wakeHandler) {
    sigaction(g_wakeSignal.load(), &g_formerWakeAction, nullptr);
  }
  g_wakeHandlerInstalled = false;
}

void atforkPrepare() {
  g_helpersLock.lock();
  g_registryLock.lock();
}
void atforkParent() {
  g_registryLock.unlock();
  g_helpersLock.unlock();
}
// The child closes its copies of every lock file's description (a copy would
// keep a lock its parent holds taken after the parent let go, or died) and
// opens every gate: the holders were threads of the parent.
void atforkChild() {
  for (auto& entry : lockFiles()) {
    LockFile& file = *entry.second;
    if (file.fd >= 0) {
      // Only if the number is still that file: the library's own sweep of
      // inherited lock descriptors may have closed it already, and something
      // else may have been given the number since.
      struct stat st {};
      if (fstat(file.fd, &st) == 0 && st.st_dev == file.dev && st.st_ino == file.ino) close(file.fd);
      file.fd = -1;
    }
    sem_init(&file.gate, 0, 1);
  }
  // The same for the device nodes: a copy of the description would share
  // every lock the parent holds on the device.
  for (auto& entry : deviceNodes()) {
    std::shared_ptr<DeviceNode> node = entry.second.lock();
    if (!node || node->fd < 0) continue;
    struct stat st {};
    if (fstat(node->fd, &st) == 0 && st.st_dev == node->dev && st.st_ino == node->ino) close(node->fd);
    node->fd = -1;
  }
  g_forkGeneration.fetch_add(1);
  // The helpers of the parent's waits are not in the child: their list is
  // dropped without touching its threads, and the wake signal is the
  // program's again.
  helperStorage().rebuildInChild();
  if (g_wakeHandlerInstalled) {
    sigaction(g_wakeSignal.load(), &g_formerWakeAction, nullptr);
    g_wakeHandlerInstalled = false;
  }
  g_registryLock.unlock();
  g_helpersLock.unlock();
}

void ensureForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Made before the handlers can run, never first in a child.
    lockFiles();
    deviceNodes();
    deviceBindings();
    pthread_atfork(atforkPrepare, atforkParent, atforkChild);
  });
}

// With g_registryLock held: closes lock files no lock object uses, those idle
// for kIdleCloseMs, or all of them when the registry has grown past kIdleKept.
void closeUnusedLocked(std::uint64_t now) {
  LockFiles& files = lockFiles();
  const bool crowded = files.size() > kIdleKept;
  for (auto it = files.begin(); it != files.end();) {
    if (it->second.use_count() == 1 && (crowded || now - it->second->usedAt >= kIdleCloseMs)) {
      it = files.erase(it);
    } else {
      ++it;
    }
  }
  DeviceNodes& nodes = deviceNodes();
  for (auto it = nodes.begin(); it != nodes.end();) {
    it = it->second.expired() ? nodes.erase(it) : std::next(it);
  }
}

bool isPlainNameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Creates dir with mode when it is missing and opens it without following a
// final symbolic link; -1 (logged) when neither works. `created` tells whether
// this call made it.
int createAndOpenDirectory(const std::string& dir, mode_t mode, bool& created) {
  created = mkdir(dir.c_str(), mode) == 0;
  if (!created && errno != EEXIST) {
    logMessage(kLogError, "NamedMutex: cannot create %s: %s", dir.c_str(), std::strerror(errno));
    return -1;
  }
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    logMessage(kLogError, "NamedMutex: %s is not a usable directory: %s", dir.c_str(),
               std::strerror(errno));
  }
  return fd;
}

// A lock is made for every device exchange, so the directory check has a
// fast form: one lstat() that finds the directory as it must be. Anything
// else (missing, a link, wrong owner or mode) takes the full path below,
// which creates, repairs or refuses it.

// Where the per-user lock files go (no check, no system call).
std::string userDirectoryName() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/morvex";
  return "/tmp/morvex-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

// The per-user directory: ours, 0700, a real directory. One of ours whose
// mode only lets others look in (no write bit for group or others) is
// mended to 0700: nobody else can have placed anything in it. One that
// others may write to, a link, or somebody else's is refused.
std::string userDirectory() {
  const std::string dir = userDirectoryName();
  const uid_t euid = geteuid();
  struct stat quick {};
  if (lstat(dir.c_str(), &quick) == 0 && S_ISDIR(quick.st_mode) && quick.st_uid == euid &&
      (quick.st_mode & 077) == 0) {
    return dir;
  }
  bool created = false;
  const int fd = createAndOpenDirectory(dir, 0700, created);
  if (fd < 0) return "";
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
  const bool mendable = created || (st.st_mode & 022) == 0;
  if (ok && (st.st_mode & 077) != 0 && mendable) {
    ok = fchmod(fd, 0700) == 0 && fstat(fd, &st) == 0;
    if (ok && !created) {
      logMessage(kLogError, "NamedMutex: %s was open to others (mode %04o); made private (0700)", dir.c_str(),
                 static_cast<unsigned>(quick.st_mode & 07777));
    }
  } else if (ok && created) {
    // A directory we just made gets its mode whatever the umask did to it.
    ok = fchmod(fd, 0700) == 0 && fstat(fd, &st) == 0;
  }
  if (ok && (st.st_mode & 077) != 0) ok = false;
  close(fd);
  if (!ok) {
    logMessage(kLogError, "NamedMutex: %s is not ours or others may write to it; refused", dir.c_str());
    return "";
  }
  return dir;
}

// The installed machine-wide directory: a real directory of root's that
// nobody else may write to, so that nobody can place or replace its lock
// file.
std::string installedDirectory(const std::string& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0) {
    return dir;
  }
  logMessage(kLogError, "NamedMutex: %s is not a directory of root's closed to others; refused", dir.c_str());
  return "";
}

// The shared machine-wide directory: a real directory (not a link), sticky
// and world-writable.
std::string sharedDirectory(const std::string& dir) {
  struct stat quick {};
  if (lstat(dir.c_str(), &quick) == 0 && S_ISDIR(quick.st_mode) &&
      (quick.st_mode & (S_ISVTX | 0777)) == (S_ISVTX | 0777)) {
    return dir;
  }
  bool created = false;
  const int fd = createAndOpenDirectory(dir, 01777, created);
  if (fd < 0) return "";
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  const mode_t wanted = S_ISVTX | 0777;
  if (ok && (st.st_mode & wanted) != wanted && st.st_uid == geteuid()) {
    ok = fchmod(fd, wanted) == 0 && fstat(fd, &st) == 0;
  }
  if (ok && (st.st_mode & wanted) != wanted) ok = false;
  close(fd);
  if (!ok) {
    logMessage(kLogError, "NamedMutex: %s is not a sticky shared directory; refused", dir.c_str());
    return "";
  }
  return dir;
}

std::string machineDirectory() {
  const std::string dir = machineDirectoryName();
  return installedMachineDirectory(dir) ? installedDirectory(dir) : sharedDirectory(dir);
}

// The mode of a lock file made in a directory: the installed directory's
// file is readable by all (a flock needs no more), the shared directory's
// open to all, a per-user one private.
mode_t lockFileMode(const std::string& path, bool machine) {
  if (!machine) return 0600;
  return path.rfind(std::string(kInstalledMachineDirectory) + "/", 0) == 0 ? 0644 : 0666;
}

// Opens (creating when needed) the lock file at path. Never follows a
// symbolic link, never blocks on a FIFO; with checkType only a regular file is
// accepted. Creation always checks. A wait checks in the machine-wide
// directory, where anybody can place files; in our own 0700 directory nobody
// else can place anything after the creation's check, so the wait leaves
// that fstat out.
int openLockPath(const std::string& path, mode_t mode, bool checkType, bool mustBeOurs) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = open(path.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    // Create it exclusively: an O_CREAT open of somebody else's file in a
    // sticky directory is refused by protected_regular.
    fd = open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      fchmod(fd, mode);  // whatever the umask took away
    } else if (errno == EEXIST) {
      fd = open(path.c_str(), flags);
    }
  }
  if (fd < 0) return -1;
  if (!checkType) return fd;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (mustBeOurs && st.st_uid != geteuid())) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Whether the lock file at path exists as a regular file that this process
// can open, seen without opening it (one lstat). False leaves the answer to
// a real open. In the per-user directory (ours, 0700) the file must be ours;
// in the machine-wide one readable by everybody, as the files made there are.
bool lockFileUsable(const std::string& path, bool machine) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (machine) return (st.st_mode & S_IROTH) != 0;
  return st.st_uid == geteuid() && (st.st_mode & S_IRUSR) != 0;
}

// A helper left blocked in the kernel by a timed wait that ran out runs this
// library's code again when its lock call returns. When it cannot be woken at
// unload (no real-time signal is free, see Helper below), the image is marked
// never to be unmapped: a program that
// unloads the library (dlclose) meanwhile keeps it mapped instead of having
// the helper run where the code was.
void keepImageForHelpers() {
  static std::atomic<bool> kept{false};
  if (kept.exchange(true)) return;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&keepImageForHelpers), &info) == 0 || info.dli_fname == nullptr) return;
  // The reference this adds is kept on purpose.
  if (dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
    logMessage(kLogError, "NamedMutex: the library could not be kept loaded for a waiting helper");
  }
}

// The thread id for a log line, looked up only when the line is written.
int logTid() { return logWanted(kLogEntry) ? static_cast<int>(threadId()) : 0; }

// With g_helpersLock held: joins the helpers that have finished.
void reapFinishedLocked() {
  Helpers& list = helpers();
  for (auto it = list.begin(); it != list.end();) {
    bool finished;
    {
      std::lock_guard<std::mutex> guard(it->state->lock);
      finished = it->state->finished;
    }
    if (finished) {
      it->thread.join();
      it = list.erase(it);
    } else {
      ++it;
    }
  }
}

// Keeps a helper whose wait ran out until it ends or the library is unloaded.
void keepHelper(std::thread thread, std::shared_ptr<TimedWaitState> state) {
  std::lock_guard<std::mutex> guard(g_helpersLock);
  bool kept = false;
  reapFinishedLocked();
  if (installWakeHandlerLocked()) {
    try {
      helpers().push_back(Helper{std::move(thread), std::move(state)});
      kept = true;
    } catch (...) {
      // Out of memory: left to run on, as below.
    }
  }
  if (!kept) {
    if (thread.joinable()) thread.detach();
    keepImageForHelpers();
  }
}


// An open-file-description lock on one byte: owned by the description, so
// two descriptions in one process exclude each other as two processes do,
// and dropped when the holder dies.
int byteLock(int fd, off_t byte, short type, int command) {
  const int rc = ofdLockRange(fd, command, type, byte, 1);
  // POSIX lets a refused lock say EACCES as well.
  if (rc == -1 && errno == EACCES) errno = EWOULDBLOCK;
  return rc;
}

// The blocking lock of a helper: retried after a signal unless the helper is
// told to stop.
int lockBlockingUnlessStopped(const LockFile& file, int fd, const TimedWaitState& state) {
  for (;;) {
    int rc;
    if (file.node) {
      struct flock range {};
      range.l_type = F_WRLCK;
      range.l_whence = SEEK_SET;
      range.l_start = file.offset;
      range.l_len = 1;
      rc = fcntl(fd, F_OFD_SETLKW, &range);
    } else {
      rc = flock(fd, LOCK_EX);
    }
    if (rc == 0 || errno != EINTR) return rc;
    if (state.stop.load()) return -1;
  }
}

int lockBlocking(const LockFile& file, int fd) {
  if (file.node) return byteLock(fd, file.offset, F_WRLCK, F_OFD_SETLKW);
  int rc;
  do {
    rc = flock(fd, LOCK_EX);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

int lockNow(const LockFile& file, int fd) {
  if (file.node) return byteLock(fd, file.offset, F_WRLCK, F_OFD_SETLK);
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

int unlock(const LockFile& file, int fd) {
  if (file.node) return byteLock(fd, file.offset, F_UNLCK, F_OFD_SETLK);
  return flock(fd, LOCK_UN);
}

// Another process holds the lock for one device exchange at a time, and
// gives it up within tens of microseconds: a waiter that tries again for a
// while takes it over at once, where one blocked in flock() first has to be
// woken and scheduled, which costs more than the exchange itself.
constexpr std::chrono::microseconds kSpinBeforeBlocking{100};

// The lock now, or within kSpinBeforeBlocking; else -1 with EWOULDBLOCK.
int lockNowOrSoon(const LockFile& file, int fd) {
  if (lockNow(file, fd) == 0) return 0;
  if (errno != EWOULDBLOCK) return -1;
  const auto until = std::chrono::steady_clock::now() + kSpinBeforeBlocking;
  while (std::chrono::steady_clock::now() < until) {
    sched_yield();
    if (lockNow(file, fd) == 0) return 0;
    if (errno != EWOULDBLOCK) return -1;
  }
  errno = EWOULDBLOCK;
  return -1;
}

// As lockNowOrSoon, then a blocking wait.
int lockSoon(const LockFile& file, int fd) {
  if (lockNowOrSoon(file, fd) == 0) return 0;
  if (errno != EWOULDBLOCK) return -1;
  return lockBlocking(file, fd);
}

void passGate(LockFile& file) {
  while (sem_wait(&file.gate) != 0 && errno == EINTR) {
  }
}

void openGate(LockFile& file) { sem_post(&file.gate); }

// With the gate passed: the file's open description, opened when there is none
// yet, or anew when the file it refers to no longer has a name (removed, or
// renamed over). -1 when the name cannot be opened.
// The device node's description, opened at the first use: read and write
// (a write lock needs it), never a controlling terminal, never waiting, and
// only a character device (a hidraw node) or a regular file (the simulator's
// stand-in for one). -1 when it cannot be opened.
int nodeDescriptorFor(DeviceNode& node) {
  {
    std::lock_guard<std::mutex> guard(g_registryLock);
    if (node.fd >= 0) return node.fd;
  }
  const int fresh = open(node.path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fresh < 0) {
    logMessage(kLogError, "NamedMutex: cannot open the device node %s: %s", node.path.c_str(), std::strerror(errno));
    return -1;
  }
  struct stat st {};
  if (fstat(fresh, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISREG(st.st_mode))) {
    logMessage(kLogError, "NamedMutex: %s is not a device node; refused", node.path.c_str());
    close(fresh);
    return -1;
  }
  std::lock_guard<std::mutex> guard(g_registryLock);
  if (node.fd >= 0) {
    // Another thread opened it meanwhile.
    close(fresh);
    return node.fd;
  }
  node.fd = fresh;
  node.dev = st.st_dev;
  node.ino = st.st_ino;
  return fresh;
}

int descriptorFor(LockFile& file) {
  if (file.node) return nodeDescriptorFor(*file.node);
  int fd;
  {
    std::lock_guard<std::mutex> guard(g_registryLock);
    fd = file.fd;
  }
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
  const int fresh = openLockPath(file.path, lockFileMode(file.path, file.machine), file.machine, false);
  if (fresh >= 0 && fstat(fresh, &st) != 0) {
    close(fresh);
    return -1;
  }
  std::lock_guard<std::mutex> guard(g_registryLock);
  if (file.fd >= 0) close(file.fd);
  file.fd = fresh;
  if (fresh >= 0) {
    file.dev = st.st_dev;
    file.ino = st.st_ino;
  }
  return fresh;
}

int currentDescriptor(const LockFile& file) {
  std::lock_guard<std::mutex> guard(g_registryLock);
  return file.node ? file.node->fd : file.fd;
}

}  // namespace

// Unload: every helper left blocked by a wait that ran out is woken, gives
// up and is joined, so that none outlives the library.
static void stopHelpersAtUnload() noexcept {
  try {
    Helpers stopping;
    {
      std::lock_guard<std::mutex> guard(g_helpersLock);
      stopping.swap(helpers());
    }
    const int signal = g_wakeSignal.load();
    for (Helper& helper : stopping) {
      helper.state->stop.store(true);
      std::unique_lock<std::mutex> guard(helper.state->lock);
      // A signal that comes just before the helper enters its lock call is
      // missed: it is sent again until the helper is out.
      while (!helper.state->finished) {
        pthread_kill(helper.thread.native_handle(), signal);
        helper.state->done.wait_for(guard, std::chrono::milliseconds(5));
      }
      guard.unlock();
      helper.thread.join();
    }
    std::lock_guard<std::mutex> guard(g_helpersLock);
    restoreWakeHandlerLocked();
    if (helpers().empty()) Helpers().swap(helpers());
  } catch (...) {
    // A lock that cannot be taken: nothing more can be done here.
  }
}

void releaseNamedMutexStorageAtUnload() noexcept {
  stopHelpersAtUnload();
  try {
    std::lock_guard<std::mutex> guard(g_registryLock);
    LockFiles& files = lockFiles();
    for (auto it = files.begin(); it != files.end();) {
      it = it->second.use_count() == 1 ? files.erase(it) : std::next(it);
    }
    // Lock files still in use stay listed, so that a child of fork() closes
    // them.
    if (files.empty()) {
      LockFiles().swap(files);
      DeviceNodes().swap(deviceNodes());
      DeviceBindings().swap(deviceBindings());
    }
  } catch (...) {
    // A lock that cannot be taken: the blocks go with the process.
  }
}

std::string NamedMutex::fileNameFor(const std::string& name, const char* extension) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size() + 8);
  for (unsigned char c : name) {
    if (isPlainNameChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  out += extension;
  if (out.empty() || out.size() > kMaxFileName) {
    const std::string hash = "~" + nameDigestHex(name);
    // Cut on an escape boundary so the prefix stays readable.
    std::size_t cut = std::min(out.size(), kHashedPrefix);
    while (cut > 0 && cut < out.size() && (out[cut - 1] == '%' || (cut >= 2 && out[cut - 2] == '%'))) {
      --cut;
    }
    out = out.substr(0, cut) + hash + extension;
  }
  return out;
}

std::string NamedMutex::directoryFor(NamedMutexScope scope) {
  return scope == NamedMutexScope::kMachine ? machineDirectory() : userDirectory();
}

void bindDeviceLocks(const std::string& lockBase, const std::string& nodePath) {
  ensureForkHandlers();
  try {
    std::lock_guard<std::mutex> guard(g_registryLock);
    deviceBindings()[lockBase] = nodePath;
  } catch (...) {
    // Out of memory: the names stay unbound and their locks unusable below.
  }
}

std::string boundDeviceNode(const std::string& lockBase) {
  try {
    std::lock_guard<std::mutex> guard(g_registryLock);
    auto it = deviceBindings().find(lockBase);
    return it == deviceBindings().end() ? std::string() : it->second;
  } catch (...) {
    return "";
  }
}

// With g_registryLock held: the lock file entry of a device lock, made when
// missing.
static std::shared_ptr<LockFile> deviceLockFileLocked(const std::string& nodePath, off_t byte, std::uint64_t now) {
  const std::string key = nodePath + "#" + std::to_string(static_cast<long long>(byte));
  LockFiles& files = lockFiles();
  auto it = files.find(key);
  if (it == files.end()) {
    closeUnusedLocked(now);
    std::shared_ptr<DeviceNode> node = deviceNodes()[nodePath].lock();
    if (!node) {
      node = std::make_shared<DeviceNode>(nodePath);
      deviceNodes()[nodePath] = node;
    }
    it = files.emplace(key, std::make_shared<LockFile>(key, std::move(node), byte)).first;
  }
  it->second->usedAt = now;
  return it->second;
}

NamedMutex::NamedMutex(const std::string& name, NamedMutexScope scope) {
  m_machine = scope == NamedMutexScope::kMachine;
  ensureForkHandlers();
  try {
    if (!m_machine) {
      std::lock_guard<std::mutex> guard(g_registryLock);
      std::string node;
      off_t byte = 0;
      if (deviceLockOf(name, node, byte)) m_file = deviceLockFileLocked(node, byte, tickMs());
    }
  } catch (...) {
    m_file.reset();
  }
  if (m_file) {
    m_path = m_file->path;
    m_hSem = g_nextHandle.fetch_add(1);
    logMessage(kLogEntry, "NamedMutex:NamedMutex(): CreateSemaphoreA()=0x%08X TID=%d", m_hSem, logTid());
    return;
  }
  try {
    const std::string expected =
        (m_machine ? machineDirectoryName() : userDirectoryName()) + "/" + fileNameFor(name);
    const std::uint64_t now = tickMs();
    // A lock object is made for every device exchange: a file whose directory
    // and file were checked within the last kRecheckMs is taken as it was
    // (each wait still finds out whether the file was removed).
    {
      std::lock_guard<std::mutex> guard(g_registryLock);
      auto it = lockFiles().find(expected);
      if (it != lockFiles().end() && it->second->checked && now - it->second->checkedAt < kRecheckMs) {
        it->second->usedAt = now;
        m_file = it->second;
      }
    }
    if (!m_file) {
      const std::string dir = directoryFor(scope);
      bool usable = false;
      if (!dir.empty()) {
        int fd = -1;
        if (lockFileUsable(expected, m_machine)) {
          usable = true;
        } else if ((fd = openLockPath(expected, lockFileMode(expected, m_machine), true, !m_machine)) >= 0) {
          close(fd);
          usable = true;
        } else {
          logMessage(kLogError, "NamedMutex: cannot open %s: %s", expected.c_str(), std::strerror(errno));
        }
      }
      std::lock_guard<std::mutex> guard(g_registryLock);
      LockFiles& files = lockFiles();
      auto it = files.find(expected);
      if (usable) {
        if (it == files.end()) {
          closeUnusedLocked(now);
          it = files.emplace(expected, std::make_shared<LockFile>(expected, m_machine)).first;
        }
        it->second->checked = true;
        it->second->checkedAt = now;
        it->second->usedAt = now;
        m_file = it->second;
      } else if (it != files.end()) {
        it->second->checked = false;  // the next lock object checks again
      }
    }
  } catch (...) {
    m_file.reset();  // out of memory: the lock cannot be created
  }
  if (m_file) {
    m_path = m_file->path;
    m_hSem = g_nextHandle.fetch_add(1);
  }
  logMessage(kLogEntry, "NamedMutex:NamedMutex(): CreateSemaphoreA()=0x%08X TID=%d", m_hSem, logTid());
}

NamedMutex::~NamedMutex() {
  const bool ok = m_hSem != 0;
  releaseHeld();
  logMessage(kLogEntry, "NamedMutex:NamedMutex(): CloseHandle(0x%08X)=%d TID=%d", m_hSem, ok ? 1 : 0,
             logTid());
}

void NamedMutex::setHeld() {
  std::lock_guard<std::mutex> guard(m_heldLock);
  m_held = true;
  m_heldGeneration = g_forkGeneration.load();
}

bool NamedMutex::releaseHeld() {
  bool held = false;
  {
    std::lock_guard<std::mutex> guard(m_heldLock);
    // A hold from before a fork() belongs to the parent.
    held = m_held && m_heldGeneration == g_forkGeneration.load();
    m_held = false;
  }
  if (!held || !m_file) return false;
  const int fd = currentDescriptor(*m_file);
  bool ok = fd >= 0 && unlock(*m_file, fd) == 0;
  openGate(*m_file);
  return ok;
}

bool NamedMutex::Wait() {
  bool shortened = false;
  const std::uint32_t bounded = LockWaitDeadline::boundedWait(UINT32_MAX, 0, &shortened);
  if (shortened) return Wait(bounded);
  const int tid = logTid();
  logMessage(kLogEntry, "NamedMutex:Wait(): ENTRY: m_hSem=0x%08X TID=%d", m_hSem, tid);
  std::uint32_t result = kWaitFailed;
  if (m_file) {
    passGate(*m_file);
    const int fd = descriptorFor(*m_file);
    if (fd >= 0 && lockSoon(*m_file, fd) == 0) {
      setHeld();
      result = kWaitObject0;
    } else {
      openGate(*m_file);
    }
  }
  logMessage(kLogEntry, "NamedMutex:Wait(): WaitForSingleObject(0x%08X)=0x%08X TID=%d", m_hSem, result,
             tid);
  if (result != kWaitObject0) noteUnusable();
  return result == kWaitObject0;
}

bool NamedMutex::Wait(std::uint32_t timeoutMs) {
  bool shortened = false;
  timeoutMs = LockWaitDeadline::boundedWait(timeoutMs, 0, &shortened);
  const int tid = logTid();
  logMessage(kLogEntry, "NamedMutex:Wait(): ENTRY: m_hSem=0x%08X TID=%d", m_hSem, tid);
  std::uint32_t result = kWaitFailed;
  if (m_file) {
    // steady_clock is CLOCK_MONOTONIC, the semaphore's clock below.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch());
    timespec deadline {};
    deadline.tv_sec = static_cast<time_t>(sinceEpoch.count() / 1000000000);
    deadline.tv_nsec = static_cast<long>(sinceEpoch.count() % 1000000000);
    // The gate first: another holder in this process.
    int rc;
    while ((rc = sem_clockwait(&m_file->gate, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      result = errno == ETIMEDOUT ? kWaitTimeout : kWaitFailed;
    } else {
      const int fd = descriptorFor(*m_file);
      if (fd < 0) {
        openGate(*m_file);
      } else if (lockNowOrSoon(*m_file, fd) == 0) {
        setHeld();
        result = kWaitObject0;
      } else if (errno != EWOULDBLOCK) {
        openGate(*m_file);
      } else if (timeoutMs == 0) {
        // Only a try: no helper for a wait that has no time left.
        openGate(*m_file);
        result = kWaitTimeout;
      } else {
        // Another process holds it: a helper blocks in flock(), and keeps
        // the gate until it has the lock.
        auto state = std::make_shared<TimedWaitState>();
        std::shared_ptr<LockFile> file = m_file;
        bool started = false;
        std::thread helper;
        wakeSignal();
        try {
          helper = std::thread([state, file, fd] {
            maskForHelper();
            const bool locked = !state->stop.load() && lockBlockingUnlessStopped(*file, fd, *state) == 0;
            std::lock_guard<std::mutex> guard(state->lock);
            if (state->abandoned) {
              // Too late: let the next waiter have it.
              if (locked) unlock(*file, fd);
              openGate(*file);
            } else {
              state->locked = locked;
            }
            state->finished = true;
            state->done.notify_all();
          });
          started = true;
        } catch (const std::system_error&) {
          logMessage(kLogError, "NamedMutex:Wait(): cannot start the waiting thread");
          openGate(*m_file);
        }
        if (started) {
          std::unique_lock<std::mutex> guard(state->lock);
          state->done.wait_until(guard, until, [&] { return state->finished; });
          if (state->finished) {
            guard.unlock();
            helper.join();
            if (state->locked) {
              setHeld();
              result = kWaitObject0;
            } else {
              openGate(*m_file);
            }
          } else {
            state->abandoned = true;
            guard.unlock();
            result = kWaitTimeout;
            keepHelper(std::move(helper), state);
          }
        }
      }
    }
  }
  logMessage(kLogEntry, "NamedMutex:Wait(): WaitForSingleObject(0x%08X)=0x%08X TID=%d", m_hSem, result,
             tid);
  if (result == kWaitTimeout && shortened) LockWaitDeadline::noteCutShort();
  if (result == kWaitFailed) noteUnusable();
  return result == kWaitObject0;
}

bool NamedMutex::tryWait() {
  if (!m_file) {
    noteUnusable();
    return false;
  }
  if (NamedMutexLoan::lentToThisThread(m_path)) {
    std::lock_guard<std::mutex> guard(m_heldLock);
    if (!m_held || m_heldGeneration != g_forkGeneration.load()) {
      m_borrowed = true;
      return true;
    }
  }
  int rc;
  while ((rc = sem_trywait(&m_file->gate)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return false;  // held in this process
  const int fd = descriptorFor(*m_file);
  if (fd < 0 || lockNow(*m_file, fd) != 0) {
    const bool busy = fd >= 0 && errno == EWOULDBLOCK;
    openGate(*m_file);
    if (!busy) noteUnusable();
    return false;
  }
  setHeld();
  return true;
}

bool NamedMutex::Signal() {
  bool borrowed = false;
  {
    std::lock_guard<std::mutex> guard(m_heldLock);
    borrowed = m_borrowed && !(m_held && m_heldGeneration == g_forkGeneration.load());
    m_borrowed = false;
  }
  // A loan: nothing to give back.
  const bool ok = borrowed || releaseHeld();
  logMessage(kLogEntry, "NamedMutex:Signal(): ReleaseSemaphore(0x%08X)=%d, TID=%d", m_hSem, ok ? 1 : 0,
             logTid());
  return ok;
}

}  // namespace morvex
