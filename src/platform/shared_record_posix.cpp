// SharedRecord over a small file mapped shared; see shared_record.h.
#include "platform/shared_record.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
