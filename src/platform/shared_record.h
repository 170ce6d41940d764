// SharedRecord: a few bytes shared by every process that opens the same name
// and kept when the process that wrote them dies (the record of an exchange
// that is in flight on a device, for one).
//
// The record lives in a file beside the lock files of its scope
// (NamedMutex::directoryFor, with the same checks of the directory), named
// like the lock of the same name with the extension ".rec", and is mapped
// into the process, so reading and writing it costs no system call. A new
// file reads as zeros. Whoever uses it keeps it consistent: the processes
// that touch a record hold a lock that goes with it.
#pragma once
#include <cstddef>
#include <string>

#include "platform/named_mutex.h"

namespace morvex {

// A device's own record: one page per device in the devices' record folder
// ("/run/morvex/dev", root's and closed to others, made by the package's
// tmpfiles.d entry), a file made by root's set-up when the device comes (the
// udev rule's RUN, or the simulator for its nodes) with the owner, group and
// mode of the device node, and removed when it leaves. Its name is the
// node's identity: "c<major>:<minor>" for a character device (a hidraw
// node), "f<device>-<inode>" (hex) for a regular file standing in for one.
// So every process that can open the device (and only those, as far as the
// node's access and the record's agree) shares it, whatever its uid, and it
// outlives any holder. Offsets in the page:
constexpr std::size_t kDeviceRecordSize = 4096;
constexpr std::size_t kDeviceRecordInFlight = 0;   // the exchange in flight (reader.cpp)
constexpr std::size_t kDeviceRecordNodeMark = 32;  // the node's mark last seen (reader.cpp)
constexpr std::size_t kDeviceRecordCard = 64;      // the card record (card_record.cpp)
constexpr const char* kDeviceRecordFolder = "/run/morvex/dev";

class SharedRecord {
 public:
  // The record of the device whose node is at nodePath; isOpen() is false
  // when it is missing or does not check out (a folder not root's or open to
  // others, a link, not a regular file, more than one name, not writable by
  // the caller): the caller then keeps its records elsewhere.
  explicit SharedRecord(const std::string& nodePath);
  // The file name of a node's record in kDeviceRecordFolder ("" when the
  // node cannot be looked at).
  static std::string deviceRecordName(const std::string& nodePath);

  // Opens or creates the record; isOpen() is false (logged) when it cannot be
  // used. size is at most a page.
  SharedRecord(const std::string& name, NamedMutexScope scope, std::size_t size);
  ~SharedRecord();
  SharedRecord(const SharedRecord&) = delete;
  SharedRecord& operator=(const SharedRecord&) = delete;

  bool isOpen() const { return m_data != nullptr; }
  // size() bytes, null when the record could not be opened.
  void* data() const { return m_data; }
  std::size_t size() const { return m_size; }
  const std::string& path() const { return m_path; }

 private:
  void* m_data = nullptr;
  std::size_t m_size = 0;
  std::string m_path;
};

}  // namespace morvex
