/*
 * Keeps one descriptor per PlainFile, which open() stores only once the file has passed its
 * checks. Reads carry their own offset and appends go to the end, so neither relies on a current
 * file position.
 */
#include "platform/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace morvex {

namespace {
int fd(std::intptr_t handle) { return static_cast<int>(handle); }
}  // namespace

bool PlainFile::open(const std::string& path) {
  // Any earlier file is let go first, so a failed open leaves the object closed.
  close();
  // O_NOFOLLOW: a link planted in a shared folder must not redirect writes;
  // O_NONBLOCK: a planted FIFO must not hang the caller.
  const int f = ::open(path.c_str(),
                       O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (f < 0) return false;
  struct stat st {};
  // Checked on the descriptor, not the path, so renaming the entry meanwhile cannot swap the file
  // tested.
  if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(f);
    return false;
  }
  m_handle = f;
  return true;
}

bool PlainFile::size(std::uint64_t& bytes) const {
  struct stat st {};
  if (!isOpen() || ::fstat(fd(m_handle), &st) != 0) return false;
  bytes = static_cast<std::uint64_t>(st.st_size);
  return true;
}

std::size_t PlainFile::readAt(std::uint64_t offset, void* buffer, std::size_t count) const {
  std::size_t got = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  while (isOpen() && got < count) {
    // After a short read the rest is asked for: 60 of 100 bytes at offset 40 leaves 40 at offset
    // 100.
    const ssize_t n = ::pread(fd(m_handle), out + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

bool PlainFile::append(const void* data, std::size_t count) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (count > 0 && isOpen()) {
    const ssize_t w = ::write(fd(m_handle), p, count);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    count -= static_cast<std::size_t>(w);
  }
  // Zero bytes succeed even when closed.
  return count == 0;
}

// O_APPEND makes the next append start at 0.
bool PlainFile::truncate() { return isOpen() && ::ftruncate(fd(m_handle), 0) == 0; }

void PlainFile::close() {
  if (isOpen()) ::close(fd(m_handle));
  m_handle = kNone;
}

bool isDirectory(const std::string& path) {
  struct stat sb {};
  // stat follows links, so a link to a directory counts.
  return ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

}  // namespace morvex
