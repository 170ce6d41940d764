// The set-up of device records; see record_setup.h.
#include "record_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace morvex::devrecord {

namespace {

constexpr off_t kRecordSize = 4096;
// No access ACL is anywhere near this (ext4 and tmpfs hold a few dozen
// entries of 8 bytes); the kernel's own limit for an attribute is 64 KiB.
constexpr std::size_t kMaxAttribute = 65536;

std::string why(const char* what, const std::string& name) {
  return std::string(what) + " " + name + ": " + std::strerror(errno);
}

// A folder that only root can have put anything in.
bool rootsFolder(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0; }

Fd openFolder(int at, const char* name, const std::string& shown, std::string& error) {
  Fd fd(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT) {
    if (mkdirat(at, name, 0755) != 0 && errno != EEXIST) {
      error = why("cannot make", shown);
      return Fd();
    }
    fd = Fd(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A folder just made by root gets root's 0755 whatever the umask did.
    struct stat st {};
    if (fd.valid() && fstat(fd.get(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 07777) != 0755) {
      fchmod(fd.get(), 0755);
    }
  }
  if (!fd.valid()) {
    error = errno == ENOTDIR || errno == ELOOP ? shown + " is not a folder" : why("cannot open", shown);
    return Fd();
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !rootsFolder(st)) {
    error = shown + " is not root's or is open to others' writes";
    return Fd();
  }
  return fd;
}

// The path of an open descriptor for the *xattr calls, which take no O_PATH
// descriptor on every kernel.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An attribute's raw bytes; an empty text when the file has none (or the
// file system keeps no such attributes).
bool readAttribute(int fd, const char* attribute, std::string& value, std::string& error) {
  value.clear();
  const std::string path = procPath(fd);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = getxattr(path.c_str(), attribute, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP) return true;
      error = why("cannot read", attribute);
      return false;
    }
    if (static_cast<std::size_t>(size) > kMaxAttribute) {
      error = std::string(attribute) + " is too large";
      return false;
    }
    std::vector<char> buf(static_cast<std::size_t>(size) + 1);
    const ssize_t got = getxattr(path.c_str(), attribute, buf.data(), buf.size());
    if (got >= 0) {
      value.assign(buf.data(), static_cast<std::size_t>(got));
      return true;
    }
    if (errno == ENODATA || errno == ENOTSUP) return true;
    if (errno != ERANGE) {  // ERANGE: it grew meanwhile; ask again
      error = why("cannot read", attribute);
      return false;
    }
  }
  error = std::string(attribute) + " keeps changing";
  return false;
}

std::string nodeIdentity(const struct stat& st) {
  char text[64];
  std::snprintf(text, sizeof text, "%llx:%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return text;
}

// Gives the open record the node's owner, group, permission bits and ACL.
bool copyAccess(int fd, const struct stat& node, const std::string& acl, const std::string& name,
                std::string& error) {
  if (fchown(fd, node.st_uid, node.st_gid) != 0 || fchmod(fd, node.st_mode & 0777) != 0) {
    error = why("cannot set the owner and mode of", name);
    return false;
  }
  if (!acl.empty()) {
    if (fsetxattr(fd, kAclAttribute, acl.data(), acl.size(), 0) != 0) {
      error = why("cannot give the node's access list to", name);
      return false;
    }
  } else if (fremovexattr(fd, kAclAttribute) != 0 && errno != ENODATA && errno != ENOTSUP) {
    error = why("cannot take the access list off", name);
    return false;
  }
  return true;
}

// Root-only access, on the way from one access to another.
bool lockDown(int fd, const std::string& name, std::string& error) {
  if (fchown(fd, 0, 0) != 0 || fchmod(fd, 0600) != 0 ||
      (fremovexattr(fd, kAclAttribute) != 0 && errno != ENODATA && errno != ENOTSUP)) {
    error = why("cannot close", name);
    return false;
  }
  return true;
}

void markNode(int fd, const struct stat& node) {
  const std::string id = nodeIdentity(node);
  // Without trusted attributes (a file system that keeps none) the record
  // is only told apart on a change, where it is kept.
  (void)fsetxattr(fd, kNodeAttribute, id.data(), id.size(), 0);
}

// The record already there, when it can be kept: the open file, else an
// invalid Fd (none, or to be made anew).
Fd keepable(int folder, const std::string& name, const struct stat& node, Action action) {
  Fd fd(openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Fd();
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size > kRecordSize) {
    return Fd();
  }
  std::string mark;
  std::string error;
  if (!readAttribute(fd.get(), kNodeAttribute, mark, error)) return Fd();
  if (mark.empty() ? action == Action::kAdd : mark != nodeIdentity(node)) return Fd();
  return fd;
}

}  // namespace

void Fd::reset() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

Fd openRecordFolder(const std::string& parent, std::string& error) {
  if (parent.empty() || parent[0] != '/') {
    error = "the record folder must be an absolute path";
    return Fd();
  }
  const std::size_t slash = parent.rfind('/');
  const std::string above = slash == 0 ? "/" : parent.substr(0, slash);
  Fd top(open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) {
    error = why("cannot open", above);
    return Fd();
  }
  Fd mid = openFolder(top.get(), parent.c_str() + slash + 1, parent, error);
  if (!mid.valid()) return Fd();
  return openFolder(mid.get(), "dev", parent + "/dev", error);
}

bool readAcl(int fd, std::string& acl, std::string& error) { return readAttribute(fd, kAclAttribute, acl, error); }

Outcome setUpRecord(int folder, const std::string& name, int node, const struct stat& st, Action action,
                    std::string& error) {
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
    error = "not a record name: " + name;
    return Outcome::kFailed;
  }
  std::string acl;
  if (!readAcl(node, acl, error)) return Outcome::kFailed;

  if (Fd kept = keepable(folder, name, st, action); kept.valid()) {
    struct stat rs {};
    if (!lockDown(kept.get(), name, error)) return Outcome::kFailed;
    if (fstat(kept.get(), &rs) != 0 || (rs.st_size < kRecordSize && ftruncate(kept.get(), kRecordSize) != 0)) {
      error = why("cannot size", name);
      return Outcome::kFailed;
    }
    if (!copyAccess(kept.get(), st, acl, name, error)) return Outcome::kFailed;
    markNode(kept.get(), st);
    return Outcome::kRefreshed;
  }

  // A new record under a name no reader looks for, then renamed into place.
  const std::string temp = "." + name + "." + std::to_string(getpid());
  Fd fd(openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() && errno == EEXIST) {  // left by a run that died
    unlinkat(folder, temp.c_str(), 0);
    fd = Fd(openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (!fd.valid()) {
    error = why("cannot make", temp);
    return Outcome::kFailed;
  }
  bool ok = ftruncate(fd.get(), kRecordSize) == 0;
  if (!ok) error = why("cannot size", temp);
  ok = ok && copyAccess(fd.get(), st, acl, temp, error);
  if (ok) markNode(fd.get(), st);
  if (ok && renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    error = why("cannot put in place", name);
    ok = false;
  }
  if (!ok) {
    unlinkat(folder, temp.c_str(), 0);
    return Outcome::kFailed;
  }
  return Outcome::kMade;
}

bool removeRecord(int folder, const std::string& name, std::string& error) {
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
    error = "not a record name: " + name;
    return false;
  }
  if (unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
    error = why("cannot remove", name);
    return false;
  }
  return true;
}

}  // namespace morvex::devrecord
