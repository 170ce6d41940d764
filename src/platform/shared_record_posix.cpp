// SharedRecord over a small file mapped shared; see shared_record.h.
#include "platform/shared_record.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "diag/log.h"

namespace morvex {

namespace {
constexpr std::size_t kMaxRecord = 4096;
}

SharedRecord::SharedRecord(const std::string& name, NamedMutexScope scope, std::size_t size) {
  if (size == 0 || size > kMaxRecord) return;
  const std::string dir = NamedMutex::directoryFor(scope);
  if (dir.empty()) return;
  const std::string path = dir + "/" + NamedMutex::fileNameFor(name, ".rec");
  const bool machine = scope == NamedMutexScope::kMachine;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, machine ? 0666 : 0600);
  if (fd < 0) {
    logMessage(kLogError, "SharedRecord: cannot open %s: %s", path.c_str(), std::strerror(errno));
    return;
  }
  struct stat st {};
  // A regular file (never a FIFO or device), ours in a per-user directory;
  // shorter than the record only when new (it is then filled with zeros).
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (machine || st.st_uid == geteuid());
  if (ok && static_cast<std::size_t>(st.st_size) < size) ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  void* map = MAP_FAILED;
  if (ok) map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    logMessage(kLogError, "SharedRecord: %s is not a usable record", path.c_str());
    return;
  }
  m_data = map;
  m_size = size;
  m_path = path;
}

SharedRecord::~SharedRecord() {
  if (m_data != nullptr) munmap(m_data, m_size);
}

std::string SharedRecord::deviceRecordName(const std::string& nodePath) {
  struct stat st {};
  if (stat(nodePath.c_str(), &st) != 0) return "";
  char name[64];
  if (S_ISCHR(st.st_mode)) {
    std::snprintf(name, sizeof name, "c%u:%u", major(st.st_rdev), minor(st.st_rdev));
  } else if (S_ISREG(st.st_mode)) {
    std::snprintf(name, sizeof name, "f%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
  } else {
    return "";
  }
  return name;
}

namespace {

// A folder only root can have put anything in.
bool rootsFolder(const char* path) {
  struct stat st {};
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// A file's POSIX access ACL as the kernel hands it out ("" when it has
// none); false when it cannot be read. fd < 0: the file at path.
bool accessAcl(int fd, const char* path, std::string& acl) {
  constexpr const char* kAcl = "system.posix_acl_access";
  acl.clear();
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = fd >= 0 ? fgetxattr(fd, kAcl, nullptr, 0) : getxattr(path, kAcl, nullptr, 0);
    if (size < 0) return errno == ENODATA || errno == ENOTSUP;
    if (size > 65536) return false;
    std::vector<char> buf(static_cast<std::size_t>(size) + 1);
    size = fd >= 0 ? fgetxattr(fd, kAcl, buf.data(), buf.size()) : getxattr(path, kAcl, buf.data(), buf.size());
    if (size >= 0) {
      acl.assign(buf.data(), static_cast<std::size_t>(size));
      return true;
    }
    if (errno == ENODATA || errno == ENOTSUP) return true;
    if (errno != ERANGE) return false;
  }
  return false;
}

// Whether the record grants exactly the node's access right now: the same
// owner, group and permission bits, and the same access ACL (none on both,
// or the same entries). The set-up copies them when the device comes or
// changes; logind moves the node's ACL at a seat switch without telling
// udev, and then the record may be open to somebody who can no longer open
// the device.
bool sameAccess(int recordFd, const struct stat& record, const std::string& nodePath) {
  struct stat node {};
  if (stat(nodePath.c_str(), &node) != 0) return false;
  if (record.st_uid != node.st_uid || record.st_gid != node.st_gid ||
      (record.st_mode & 0777) != (node.st_mode & 0777)) {
    return false;
  }
  std::string recordAcl;
  std::string nodeAcl;
  return accessAcl(recordFd, nullptr, recordAcl) && accessAcl(-1, nodePath.c_str(), nodeAcl) && recordAcl == nodeAcl;
}

}  // namespace

SharedRecord::SharedRecord(const std::string& nodePath) {
  if (!rootsFolder("/run/morvex") || !rootsFolder(kDeviceRecordFolder)) return;
  const std::string name = deviceRecordName(nodePath);
  if (name.empty()) return;
  const std::string path = std::string(kDeviceRecordFolder) + "/" + name;
  const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;  // none made for this device, or not ours to write
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
  if (ok && !sameAccess(fd, st, nodePath)) {
    close(fd);
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      logMessage(kLogError,
                 "SharedRecord: %s does not match the access of %s (owner, group, mode or access list): not "
                 "used; the device's next udev event (or udevadm trigger) makes it match again",
                 path.c_str(), nodePath.c_str());
    }
    return;
  }
  if (ok && static_cast<std::size_t>(st.st_size) < kDeviceRecordSize) {
    ok = ftruncate(fd, static_cast<off_t>(kDeviceRecordSize)) == 0;
  }
  void* map = MAP_FAILED;
  if (ok) map = mmap(nullptr, kDeviceRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    logMessage(kLogError, "SharedRecord: %s is not a usable device record", path.c_str());
    return;
  }
  m_data = map;
  m_size = kDeviceRecordSize;
  m_path = path;
}

}  // namespace morvex
