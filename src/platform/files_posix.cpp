#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace morvex {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

FileRead readRegularFile(const std::string& path, std::size_t maxBytes, std::string& bytes) {
  bytes.clear();
  if (path.empty()) return FileRead::kCannotOpen;
  // Look before opening, so that no device is even opened; O_NONBLOCK keeps
  // the open of a FIFO put there meanwhile from waiting for a writer, and
  // the fstat below refuses it.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return FileRead::kCannotOpen;
  if (!S_ISREG(st.st_mode)) return FileRead::kNotRegular;
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return FileRead::kCannotOpen;
  if (fstat(fd.get(), &st) != 0) return FileRead::kFailed;
  if (!S_ISREG(st.st_mode)) return FileRead::kNotRegular;

  char buf[4096];
  while (bytes.size() <= maxBytes) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileRead::kFailed;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (bytes.size() > maxBytes + 1) bytes.resize(maxBytes + 1);
  return FileRead::kOk;
}

}  // namespace morvex
