// Counting a test process's threads and descriptors from /proc/self.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace proccounts {

inline std::size_t entriesIn(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// ThreadSanitizer's runtime starts a background thread of its own along with
// the first thread a process makes; one made and joined before a count is
// taken keeps that thread out of the figures compared.
inline void startRuntimeThreads() { std::thread([] {}).join(); }

// The number of entries in dir once it has reached `expected`, or the last
// count seen after two seconds.
inline std::size_t entriesSettledAt(const char* dir, std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::size_t n = entriesIn(dir);
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = entriesIn(dir);
  }
  return n;
}

// The thread count once it has reached `expected` (see entriesSettledAt).
// A joined thread can stay listed under /proc/self/task for a moment after
// pthread_join() returns: the kernel wakes the joiner when the thread lets
// go of its memory, before the task itself is reaped.
inline std::size_t threadsSettledAt(std::size_t expected) { return entriesSettledAt("/proc/self/task", expected); }

// The open descriptors, one "fd -> target" line each, for a failure message.
inline std::string descriptorList() {
  std::string out;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[512];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      out += std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + "\n";
    }
    closedir(d);
  }
  return out;
}

// The descriptor count once it has come back to `expected` (see
// entriesSettledAt): a descriptor that another thread of the process (the
// simulator harness's, a runtime's) closes a moment later is not one the
// library kept.
inline std::size_t descriptorsSettledAt(std::size_t expected) { return entriesSettledAt("/proc/self/fd", expected); }

// The count before a test: taken once the threads already joined are gone.
inline std::size_t threadsAtRest() {
  startRuntimeThreads();
  std::size_t n = entriesIn("/proc/self/task");
  // Settle on a count that holds for a few milliseconds running.
  for (int stable = 0, tries = 0; stable < 5 && tries < 2000; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::size_t now = entriesIn("/proc/self/task");
    stable = now == n ? stable + 1 : 0;
    n = now;
  }
  return n;
}

}  // namespace proccounts
