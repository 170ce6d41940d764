// Open-file-description locks over a byte range of a file (the device
// nodes' lock bytes, their shared indexes and the card told on them).
#pragma once
#include <fcntl.h>

#include <cerrno>

namespace morvex {

// fcntl() with an OFD lock command (F_OFD_SETLK, F_OFD_SETLKW, F_OFD_GETLK)
// of the given type over [start, start + length) of fd's file (a length of
// 0 reaches to the end of every range), retried after a signal. With out,
// the range as fcntl() left it (what F_OFD_GETLK found: l_type F_UNLCK when
// nothing conflicts). Returns fcntl()'s result.
inline int ofdLockRange(int fd, int command, short type, off_t start, off_t length, struct flock* out = nullptr) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  int rc;
  do {
    rc = fcntl(fd, command, &range);
  } while (rc == -1 && errno == EINTR);
  if (out != nullptr) *out = range;
  return rc;
}

}  // namespace morvex
