// NamedMutex over lock files and flock(); see named_mutex.h.
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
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
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "diag/log.h"
#include "platform/clock.h"
#include "platform/library_hooks.h"
#include "platform/sysinfo.h"

namespace morvex {

namespace {

constexpr const char* kMachineDirectory = "/dev/shm/morvex";
// Longest file name we build (NAME_MAX is 255 on the file systems we use);
// longer ones are shortened to a prefix and the hash.
constexpr std::size_t kMaxFileName = 200;
constexpr std::size_t kHashedPrefix = 160;

// Values returned to the log in place of a wait's result code.
constexpr std::uint32_t kWaitObject0 = 0x00000000;
constexpr std::uint32_t kWaitTimeout = 0x00000102;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;

std::atomic<std::uint32_t> g_nextHandle{1};

// Descriptors that hold a lock. A child of fork() shares them with its
// parent; it closes its copies at once so that it can never keep a lock its
// parent took, and the generation tells the objects that their descriptor is
// gone.
std::mutex g_heldRegistryLock;
// Machine-wide names whose directory and lock file were found usable, with
// the tick of that check; re-checked after kRecheckMs.
constexpr std::uint64_t kRecheckMs = 1000;
std::mutex g_checkedLock;
using CheckedNames = std::map<std::string, std::pair<std::string, std::uint64_t>>;
std::atomic<std::uint32_t> g_forkGeneration{0};

// Both registries live in the library image's own storage and are never
// destroyed, so threads that run during process exit can still use them; the
// unload handler gives their heap blocks back
// (releaseNamedMutexStorageAtUnload), so a dlclose() leaves nothing behind.
CheckedNames& checkedNames() {
  static NeverDestroyed<CheckedNames> names;
  return names.get();
}
std::vector<int>& heldFds() {
  static NeverDestroyed<std::vector<int>> fds;
  return fds.get();
}

void atforkPrepare() {
  g_checkedLock.lock();
  g_heldRegistryLock.lock();
}
void atforkParent() {
  g_heldRegistryLock.unlock();
  g_checkedLock.unlock();
}
void atforkChild() {
  g_checkedLock.unlock();
  for (int fd : heldFds()) close(fd);
  heldFds().clear();
  g_forkGeneration.fetch_add(1);
  g_heldRegistryLock.unlock();
}

void ensureForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Made before the handlers can run, never first in a child.
    checkedNames();
    heldFds();
    pthread_atfork(atforkPrepare, atforkParent, atforkChild);
  });
}

void registerHeld(int fd) {
  ensureForkHandlers();
  std::lock_guard<std::mutex> guard(g_heldRegistryLock);
  heldFds().push_back(fd);
}

// Forgets and closes a held descriptor in one step, so that no fork() can
// come in between and leave a copy behind.
bool releaseHeld(int fd) {
  std::lock_guard<std::mutex> guard(g_heldRegistryLock);
  std::vector<int>& held = heldFds();
  auto it = std::find(held.begin(), held.end(), fd);
  if (it != held.end()) held.erase(it);
  return close(fd) == 0;
}

// 64-bit FNV-1a with a given offset basis.
std::uint64_t fnv1a(const std::string& s, std::uint64_t basis) {
  std::uint64_t h = basis;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

bool isPlainNameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Opens a directory without following a final symbolic link.
int openDirectory(const std::string& dir) {
  return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A lock is made for every device exchange, so the directory check has a
// fast form: one lstat() that finds the directory as it must be. Anything
// else (missing, a link, wrong owner or mode) takes the full path below,
// which creates, repairs or refuses it.

// The per-user directory: ours, 0700, a real directory.
std::string userDirectory() {
  std::string dir;
  const uid_t euid = geteuid();
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') {
    dir = std::string(xdg) + "/morvex";
  } else {
    dir = "/tmp/morvex-" + std::to_string(static_cast<unsigned long>(euid));
  }
  struct stat quick {};
  if (lstat(dir.c_str(), &quick) == 0 && S_ISDIR(quick.st_mode) && quick.st_uid == euid &&
      (quick.st_mode & 077) == 0) {
    return dir;
  }
  bool created = mkdir(dir.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) {
    logMessage(kLogError, "NamedMutex: cannot create %s: %s", dir.c_str(), std::strerror(errno));
    return "";
  }
  int fd = openDirectory(dir);
  if (fd < 0) {
    logMessage(kLogError, "NamedMutex: %s is not a usable directory: %s", dir.c_str(),
               std::strerror(errno));
    return "";
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
  // A directory we just made gets its mode whatever the umask did to it.
  if (ok && created) ok = fchmod(fd, 0700) == 0 && fstat(fd, &st) == 0;
  if (ok && (st.st_mode & 077) != 0) ok = false;
  close(fd);
  if (!ok) {
    logMessage(kLogError, "NamedMutex: %s is not ours or is open to others; refused", dir.c_str());
    return "";
  }
  return dir;
}

// The machine-wide directory: sticky and world-writable.
std::string machineDirectory() {
  const std::string dir = kMachineDirectory;
  struct stat quick {};
  if (lstat(dir.c_str(), &quick) == 0 && S_ISDIR(quick.st_mode) &&
      (quick.st_mode & (S_ISVTX | 0777)) == (S_ISVTX | 0777)) {
    return dir;
  }
  bool created = mkdir(dir.c_str(), 01777) == 0;
  if (!created && errno != EEXIST) {
    logMessage(kLogError, "NamedMutex: cannot create %s: %s", dir.c_str(), std::strerror(errno));
    return "";
  }
  int fd = openDirectory(dir);
  if (fd < 0) {
    logMessage(kLogError, "NamedMutex: %s is not a usable directory: %s", dir.c_str(),
               std::strerror(errno));
    return "";
  }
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

// Opens (creating when needed) the lock file at path. Never follows a
// symbolic link, never blocks on a FIFO; with checkType only a regular file is
// accepted. Creation always checks. A wait checks in the machine-wide
// directory, where anybody can place files; in our own 0700 directory nobody
// else can place anything after the creation's check, so the wait leaves
// that fstat out.
int openLockPath(const std::string& path, mode_t mode, bool checkType) {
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
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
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

bool recentlyChecked(const std::string& name, std::string& path) {
  ensureForkHandlers();
  std::lock_guard<std::mutex> guard(g_checkedLock);
  const CheckedNames& names = checkedNames();
  auto it = names.find(name);
  if (it == names.end() || tickMs() - it->second.second >= kRecheckMs) return false;
  path = it->second.first;
  return true;
}

void rememberChecked(const std::string& name, const std::string& path) {
  try {
    std::lock_guard<std::mutex> guard(g_checkedLock);
    checkedNames()[name] = {path, tickMs()};
  } catch (...) {
    // Only the next check is not spared.
  }
}

// The thread id for a log line, looked up only when the line is written.
int logTid() { return logWanted(kLogEntry) ? static_cast<int>(threadId()) : 0; }

// Shared between a timed wait and its helper thread.
struct TimedWaitState {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;
  int fd = -1;
};

int lockBlocking(int fd) {
  int rc;
  do {
    rc = flock(fd, LOCK_EX);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

}  // namespace

void releaseNamedMutexStorageAtUnload() noexcept {
  try {
    {
      std::lock_guard<std::mutex> guard(g_checkedLock);
      CheckedNames().swap(checkedNames());
    }
    std::lock_guard<std::mutex> guard(g_heldRegistryLock);
    // Descriptors still listed belong to locks that are still held; they
    // stay listed so that a child of fork() closes them.
    if (heldFds().empty()) std::vector<int>().swap(heldFds());
  } catch (...) {
    // A lock that cannot be taken: the blocks go with the process.
  }
}

std::string NamedMutex::fileNameFor(const std::string& name) {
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
  out += ".lock";
  if (out.empty() || out.size() > kMaxFileName) {
    char hash[40];
    std::snprintf(hash, sizeof hash, "~%016llx%016llx.lock",
                  static_cast<unsigned long long>(fnv1a(name, 0xcbf29ce484222325ULL)),
                  static_cast<unsigned long long>(fnv1a(name, 0x84222325cbf29ce4ULL)));
    // Cut on an escape boundary so the prefix stays readable.
    std::size_t cut = std::min(out.size(), kHashedPrefix);
    while (cut > 0 && cut < out.size() && (out[cut - 1] == '%' || (cut >= 2 && out[cut - 2] == '%'))) {
      --cut;
    }
    out = out.substr(0, cut) + hash;
  }
  return out;
}

std::string NamedMutex::directoryFor(NamedMutexScope scope) {
  return scope == NamedMutexScope::kMachine ? machineDirectory() : userDirectory();
}

NamedMutex::NamedMutex(const std::string& name, NamedMutexScope scope) {
  m_machine = scope == NamedMutexScope::kMachine;
  // The machine-wide lock is made for every device exchange: a name whose
  // directory and file were checked within the last kRecheckMs is taken as
  // it was (the waits still open the file and check it each time).
  if (m_machine && recentlyChecked(name, m_path)) {
    m_hSem = g_nextHandle.fetch_add(1);
    logMessage(kLogEntry, "NamedMutex:NamedMutex(): CreateSemaphoreA()=0x%08X TID=%d", m_hSem, logTid());
    return;
  }
  const std::string dir = directoryFor(scope);
  if (!dir.empty()) {
    m_path = dir + "/" + fileNameFor(name);
    int fd = -1;
    if (lockFileUsable(m_path, m_machine)) {
      m_hSem = g_nextHandle.fetch_add(1);
    } else if ((fd = openLockPath(m_path, m_machine ? 0666 : 0600, true)) >= 0) {
      close(fd);
      m_hSem = g_nextHandle.fetch_add(1);
    } else {
      logMessage(kLogError, "NamedMutex: cannot open %s: %s", m_path.c_str(), std::strerror(errno));
      m_path.clear();
    }
  }
  if (m_machine && m_hSem != 0) rememberChecked(name, m_path);
  logMessage(kLogEntry, "NamedMutex:NamedMutex(): CreateSemaphoreA()=0x%08X TID=%d", m_hSem, logTid());
}

NamedMutex::~NamedMutex() {
  bool ok = m_hSem != 0;
  {
    std::lock_guard<std::mutex> guard(m_heldLock);
    if (m_heldFd >= 0 && m_heldGeneration == g_forkGeneration.load()) {
      releaseHeld(m_heldFd);
    }
    m_heldFd = -1;
  }
  logMessage(kLogEntry, "NamedMutex:NamedMutex(): CloseHandle(0x%08X)=%d TID=%d", m_hSem, ok ? 1 : 0,
             logTid());
}

int NamedMutex::openLockFile() const {
  return openLockPath(m_path, m_machine ? 0666 : 0600, m_machine);
}

void NamedMutex::setHeld(int fd) {
  registerHeld(fd);
  std::lock_guard<std::mutex> guard(m_heldLock);
  if (m_heldFd >= 0 && m_heldGeneration == g_forkGeneration.load()) {
    // Only a descriptor left from before a fork can be here; it is closed.
    releaseHeld(m_heldFd);
  }
  m_heldFd = fd;
  m_heldGeneration = g_forkGeneration.load();
}

void NamedMutex::Wait() {
  const int tid = logTid();
  logMessage(kLogEntry, "NamedMutex:Wait(): ENTRY: m_hSem=0x%08X TID=%d", m_hSem, tid);
  std::uint32_t result = kWaitFailed;
  if (m_hSem != 0) {
    int fd = openLockFile();
    if (fd >= 0) {
      if (lockBlocking(fd) == 0) {
        setHeld(fd);
        result = kWaitObject0;
      } else {
        close(fd);
      }
    }
  }
  logMessage(kLogEntry, "NamedMutex:Wait(): WaitForSingleObject(0x%08X)=0x%08X TID=%d", m_hSem, result,
             tid);
}

bool NamedMutex::Wait(std::uint32_t timeoutMs) {
  const int tid = logTid();
  logMessage(kLogEntry, "NamedMutex:Wait(): ENTRY: m_hSem=0x%08X TID=%d", m_hSem, tid);
  std::uint32_t result = kWaitFailed;
  if (m_hSem != 0) {
    if (tryWait()) {
      result = kWaitObject0;
    } else if (timeoutMs > 0) {
      auto state = std::make_shared<TimedWaitState>();
      const std::string path = m_path;
      const mode_t mode = m_machine ? 0666 : 0600;
      const bool shared = m_machine;
      bool started = false;
      try {
        std::thread([state, path, mode, shared] {
          int fd = openLockPath(path, mode, shared);
          if (fd >= 0 && lockBlocking(fd) != 0) {
            close(fd);
            fd = -1;
          }
          std::lock_guard<std::mutex> guard(state->lock);
          if (state->abandoned) {
            if (fd >= 0) close(fd);  // too late: let the next waiter have it
          } else {
            state->fd = fd;
          }
          state->finished = true;
          state->done.notify_all();
        }).detach();
        started = true;
      } catch (const std::system_error&) {
        logMessage(kLogError, "NamedMutex:Wait(): cannot start the waiting thread");
      }
      if (started) {
        std::unique_lock<std::mutex> guard(state->lock);
        state->done.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return state->finished; });
        if (state->finished && state->fd >= 0) {
          const int fd = state->fd;
          guard.unlock();
          setHeld(fd);
          result = kWaitObject0;
        } else if (!state->finished) {
          state->abandoned = true;
          result = kWaitTimeout;
        }
      }
    } else {
      result = kWaitTimeout;
    }
  }
  logMessage(kLogEntry, "NamedMutex:Wait(): WaitForSingleObject(0x%08X)=0x%08X TID=%d", m_hSem, result,
             tid);
  return result == kWaitObject0;
}

namespace {

// The lock files this thread lends to its own tryWait() calls: a list
// threaded through the loans themselves, which live on the lending thread's
// stack. A plain pointer, because a thread-local with a destructor would
// keep the library from ever being unloaded.
thread_local NamedMutexLoan* t_loans = nullptr;

bool lentToThisThread(const std::string& path) {
  for (const NamedMutexLoan* loan = t_loans; loan != nullptr; loan = loan->next()) {
    if (loan->path() == path) return true;
  }
  return false;
}

}  // namespace

NamedMutexLoan::NamedMutexLoan(const NamedMutex& held) : m_path(held.path()) {
  if (m_path.empty()) return;
  m_next = t_loans;
  t_loans = this;
}

NamedMutexLoan::~NamedMutexLoan() {
  if (m_path.empty()) return;
  for (NamedMutexLoan** link = &t_loans; *link != nullptr; link = &(*link)->m_next) {
    if (*link == this) {
      *link = m_next;
      break;
    }
  }
}

bool NamedMutex::tryWait() {
  if (m_hSem == 0) return false;
  if (lentToThisThread(m_path)) {
    std::lock_guard<std::mutex> guard(m_heldLock);
    if (m_heldFd < 0) {
      m_borrowed = true;
      return true;
    }
  }
  int fd = openLockFile();
  if (fd < 0) return false;
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc == -1 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return false;
  }
  setHeld(fd);
  return true;
}

bool NamedMutex::Signal() {
  int fd = -1;
  bool ok = false;
  {
    std::lock_guard<std::mutex> guard(m_heldLock);
    if (m_heldGeneration == g_forkGeneration.load()) fd = m_heldFd;
    m_heldFd = -1;
    ok = m_borrowed && fd < 0;  // a loan: nothing to give back
    m_borrowed = false;
  }
  if (m_hSem != 0 && fd >= 0) {
    ok = releaseHeld(fd);
  }
  logMessage(kLogEntry, "NamedMutex:Signal(): ReleaseSemaphore(0x%08X)=%d, TID=%d", m_hSem, ok ? 1 : 0,
             logTid());
  return ok;
}

}  // namespace morvex
