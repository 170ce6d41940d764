// Fork handlers over pthread_atfork, and the child's sweep of inherited
// lock-file descriptors.
#include <dirent.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/library_hooks.h"

namespace morvex {

bool registerForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) {
  // Handlers registered by a shared object are dropped by the C library
  // when that object is unloaded.
  return pthread_atfork(prepare, parent, child) == 0;
}

namespace {

bool endsWith(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Whether path names a lock file of the cross-process locks
// (platform/named_mutex.h): "*.lock" directly in one of their folders.
bool isLockFile(const std::string& path, const std::string& userFolder, const std::string& tmpFolder) {
  if (!endsWith(path, ".lock")) return false;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string folder = path.substr(0, slash);
  return folder == "/run/morvex" || folder == "/dev/shm/morvex" || folder == userFolder || folder == tmpFolder;
}

}  // namespace

void closeInheritedLockDescriptors() noexcept {
  try {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    const std::string userFolder = xdg != nullptr && xdg[0] == '/' ? std::string(xdg) + "/morvex" : std::string();
    const std::string tmpFolder = "/tmp/morvex-" + std::to_string(static_cast<unsigned long>(geteuid()));
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return;
    const int own = dirfd(fds);
    while (dirent* entry = readdir(fds)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == own) continue;
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%ld", fd);
      char target[4096];
      const ssize_t n = readlink(link, target, sizeof target - 1);
      if (n <= 0) continue;
      if (isLockFile(std::string(target, static_cast<std::size_t>(n)), userFolder, tmpFolder)) {
        close(static_cast<int>(fd));
      }
    }
    closedir(fds);
  } catch (...) {
    // Out of memory: the descriptors stay (they are closed at exec).
  }
}

}  // namespace morvex
