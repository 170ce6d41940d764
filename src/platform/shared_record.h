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

class SharedRecord {
 public:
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
