#include "platform/node_mark.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/clock.h"

namespace morvex {

namespace {

// The file times' grain is the kernel's coarse clock (a few ms at most).
constexpr int kMarkTries = 20;

}  // namespace

bool readNodeMark(const std::string& nodePath, NodeMark* mark) {
  struct stat st {};
  if (stat(nodePath.c_str(), &st) != 0) return false;
  mark->seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  mark->nanoseconds = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return true;
}

bool leaveNodeMark(const std::string& nodePath) {
  NodeMark before;
  if (!readNodeMark(nodePath, &before)) return false;
  for (int i = 0; i < kMarkTries; ++i) {
    // Times of null: now, which write access to the node allows.
    if (utimensat(AT_FDCWD, nodePath.c_str(), nullptr, 0) != 0) return false;
    NodeMark after;
    if (!readNodeMark(nodePath, &after)) return false;
    if (after != before) return true;
    sleepMs(1);
  }
  return false;
}

}  // namespace morvex
