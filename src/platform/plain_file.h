// A file the library writes in a folder that others may write to too (the
// diagnostic log): opened for reading and appending, created when missing,
// and used only while it is a plain file of its own. A symbolic link, a
// reparse point, a device, a pipe or a file with more than one name is
// refused, so nothing planted in the folder can redirect the writes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace morvex {

class PlainFile {
 public:
  PlainFile() = default;
  ~PlainFile() { close(); }
  PlainFile(const PlainFile&) = delete;
  PlainFile& operator=(const PlainFile&) = delete;

  // Opens path (creating it, for the calling user only) for reading and
  // appending. False when it cannot be opened or is not a plain file of its
  // own (POSIX: also when another user owns it).
  bool open(const std::string& path);
  bool isOpen() const { return m_handle != kNone; }
  // The file's length; false when it cannot be read.
  bool size(std::uint64_t& bytes) const;
  // Bytes read at offset (fewer at the end or on an error).
  std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t count) const;
  // Appends at the end; false when not everything was written.
  bool append(const void* data, std::size_t count);
  // Cuts the file to length 0.
  bool truncate();
  void close();

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t m_handle = kNone;  // a descriptor or a HANDLE
};

// Whether path names an existing directory.
bool isDirectory(const std::string& path);

}  // namespace morvex
