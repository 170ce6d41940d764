// HID services on hidapi's hidraw backend.
//
// hidapi answers the string queries from a copy it takes at the first query
// on a handle, so after an unplug they keep succeeding. For a handle on a
// /dev/hidrawN node the query therefore also checks that the node the handle
// was opened on is still there: when the kernel removes a HID device, its
// node is unlinked, and every descriptor still open on it shows in
// /proc/self/fd as "/dev/hidrawN (deleted)", even after a new device has
// been given the same number. Other paths (the simulator's hidapi
// substitute) rely on the query alone.
#include "platform/hid_services.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace morvex {

namespace {

constexpr const char* kHidrawPrefix = "/dev/hidraw";

// True when some descriptor of this process is open on `node` after the
// node was removed. Unsure answers (no /proc) count as false.
bool removedNodeStillOpen(const std::string& node) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  const std::string removed = node + " (deleted)";
  const int own = dirfd(dir);
  std::vector<char> target(removed.size() + 2);
  bool found = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (std::atoi(e->d_name) == own) continue;
    const ssize_t n = readlinkat(own, e->d_name, target.data(), target.size());
    // Longer targets cannot be the one sought and are cut off: skip them.
    if (n == static_cast<ssize_t>(removed.size()) && std::memcmp(target.data(), removed.data(), removed.size()) == 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

// For a handle on a hidraw node: false when the node is gone or a handle of
// this process sits on a removed node of that name (the device the handle
// was opened on went away; the name may belong to a new device by now).
bool hidDeviceStillThere(hid_device* device, std::string& why) {
  const hid_device_info* info = hid_get_device_info(device);
  if (info == nullptr || info->path == nullptr) return true;  // nothing to check beyond the query
  const std::string path = info->path;
  if (path.compare(0, std::strlen(kHidrawPrefix), kHidrawPrefix) != 0) return true;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
    why = path + " no longer exists";
    return false;
  }
  if (removedNodeStillOpen(path)) {
    why = path + " was removed (the device went away) while open";
    return false;
  }
  return true;
}

}  // namespace morvex
