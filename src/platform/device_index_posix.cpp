// SharedIndex over read locks on bytes of the device node; see device_index.h.
#include "platform/device_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "diag/log.h"
#include "platform/library_hooks.h"
#include "platform/ofd_lock_posix.h"

namespace morvex {

namespace {

// The index bytes: far from the device's other lock bytes (0x4D565800..),
// one per index.
constexpr off_t kIndexByteBase = 0x4D565840;

// The objects alive in this process, so that a child of fork() closes their
// descriptors (a copy of the description would keep the parent's indexes
// held after the parent let them go).
std::mutex g_indexesLock;
using Indexes = std::set<std::intptr_t*>;
Indexes& liveHandles() {
  static NeverDestroyed<Indexes> handles;
  return handles.get();
}

void prepareFork() { g_indexesLock.lock(); }
void parentAfterFork() { g_indexesLock.unlock(); }
void childAfterFork() {
  for (std::intptr_t* handle : liveHandles()) {
    if (*handle >= 0) close(static_cast<int>(*handle));
    *handle = -1;
  }
  g_indexesLock.unlock();
}

void ensureForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    liveHandles();
    registerForkHandlers(prepareFork, parentAfterFork, childAfterFork);
  });
}

// What another description holds over [start, start+len) of fd's file: the
// first conflicting lock found, l_type F_UNLCK when there is none.
bool probe(int fd, off_t start, off_t len, struct flock& found) {
  return ofdLockRange(fd, F_OFD_GETLK, F_WRLCK, start, len, &found) == 0;
}

}  // namespace

std::unique_ptr<SharedIndex> SharedIndex::forDevice(const std::string& devicePath) {
  if (devicePath.empty() || devicePath[0] != '/') return nullptr;
  return std::unique_ptr<SharedIndex>(new SharedIndex(devicePath));
}

SharedIndex::SharedIndex(std::string devicePath) : m_path(std::move(devicePath)) {
  ensureForkHandlers();
  const int fd = open(m_path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    logMessage(kLogError, "SharedIndex: cannot open %s: %s; the reader's name is this process's own",
               m_path.c_str(), std::strerror(errno));
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISREG(st.st_mode))) {
    logMessage(kLogError, "SharedIndex: %s is not a device node; the reader's name is this process's own",
               m_path.c_str());
    close(fd);
    return;
  }
  char key[48];
  std::snprintf(key, sizeof key, "%016llx:%016llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::lock_guard<std::mutex> guard(g_indexesLock);
  try {
    m_orderKey = key;
    liveHandles().insert(&m_handle);
  } catch (...) {
    close(fd);
    return;
  }
  m_handle = fd;
}

SharedIndex::~SharedIndex() {
  std::lock_guard<std::mutex> guard(g_indexesLock);
  liveHandles().erase(&m_handle);
  // Closing the only descriptor of the description drops its index.
  if (m_handle >= 0) close(static_cast<int>(m_handle));
}

bool SharedIndex::isOpen() const {
  std::lock_guard<std::mutex> guard(g_indexesLock);
  return m_handle >= 0;
}

std::uint64_t SharedIndex::namedByOthers() {
  std::lock_guard<std::mutex> guard(g_indexesLock);
  if (m_handle < 0) return 0;
  const int fd = static_cast<int>(m_handle);
  struct flock found {};
  // One look for the whole range first: mostly nobody or one index.
  if (!probe(fd, kIndexByteBase, kSharedIndexCount, found) || found.l_type == F_UNLCK) return 0;
  // The kernel reports one conflicting lock, not necessarily the lowest:
  // each byte is looked at.
  std::uint64_t named = 0;
  for (int k = 0; k < kSharedIndexCount; ++k) {
    if (probe(fd, kIndexByteBase + k, 1, found) && found.l_type != F_UNLCK) named |= std::uint64_t{1} << k;
  }
  return named;
}

std::uint64_t SharedIndex::takenByOthers() {
  // Only this node's locks are visible from here; the pass adds those of
  // the other nodes it has open.
  return namedByOthers();
}

bool SharedIndex::hold(int k) {
  std::lock_guard<std::mutex> guard(g_indexesLock);
  if (m_handle < 0 || m_held >= 0 || k < 0 || k >= kSharedIndexCount) return false;
  if (ofdLockRange(static_cast<int>(m_handle), F_OFD_SETLK, F_RDLCK, kIndexByteBase + k, 1) != 0) {
    // Somebody write-locks the byte: not one of ours, but k cannot be shared.
    logMessage(kLogError, "SharedIndex: index %d of %s cannot be held: %s", k, m_path.c_str(),
               std::strerror(errno));
    return false;
  }
  m_held = k;
  return true;
}

}  // namespace morvex
