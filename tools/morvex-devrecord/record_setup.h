// Making, refreshing and removing a device's record in the devices' record
// folder (/run/morvex/dev), as root's set-up does when a device comes,
// changes or goes: morvex-devrecord for the kernel's hidraw nodes (from the
// udev rule), the simulator for its own stand-in nodes.
//
// A record is a 4096-byte regular file with the owner, group, permission
// bits and POSIX access ACL (the raw "system.posix_acl_access" attribute) of
// the device node, so that exactly who can open the node can map the record.
// The library uses a record only while it still matches the node.
//
//   made      a new record is written under a temporary name in the folder
//             (O_CREAT|O_EXCL|O_NOFOLLOW), given its size, owner, mode and
//             ACL, and only then renamed into place: nobody ever opens a
//             half-made record.
//   refreshed a record that is already there, sound (a regular file with one
//             name, at most a page) and made for the same node keeps its
//             contents (an exchange in flight, the card's state: the
//             processes that map it go on sharing it) and only has its
//             access set again. On the way it passes through root-only
//             access, so no step grants more than the old or the new access.
//
// "Made for the same node" is an attribute only root can read or write
// ("trusted.morvex.node": the node's device and inode numbers), so a record
// that outlived its device (a missed remove) is not taken for the record of
// the next device with the same numbers: an add of a node that is not the
// record's makes it anew; a change keeps a record whose node cannot be told.
#pragma once
#include <sys/stat.h>

#include <string>

namespace morvex::devrecord {

// A file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void reset();

 private:
  int m_fd = -1;
};

constexpr const char* kAclAttribute = "system.posix_acl_access";
constexpr const char* kNodeAttribute = "trusted.morvex.node";

// Opens the record folder: `parent` (normally "/run/morvex") and its "dev"
// sub-folder, each made root's 0755 where it is missing. Refused (an
// invalid Fd, `error` says why) when either is not a folder (a link
// included), not root's or open to writes by others.
Fd openRecordFolder(const std::string& parent, std::string& error);

// The raw access ACL of the file behind `fd` (any kind of descriptor,
// O_PATH ones too); false on an error other than "none" (then `error`
// says which). "None" is an empty `acl`.
bool readAcl(int fd, std::string& acl, std::string& error);

enum class Action { kAdd, kChange };
enum class Outcome { kMade, kRefreshed, kFailed };

// Makes or refreshes the record `name` (a plain file name, no slash) in
// `folder` for the node behind `node` (an O_PATH descriptor) whose fstat is
// `st`. `error` says why it failed.
Outcome setUpRecord(int folder, const std::string& name, int node, const struct stat& st, Action action,
                    std::string& error);

// Removes the record `name` from `folder`; true also when there was none.
bool removeRecord(int folder, const std::string& name, std::string& error);

}  // namespace morvex::devrecord
