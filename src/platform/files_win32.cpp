// readRegularFile on Windows: only a file on disk is read; a folder, a
// device, a console or a pipe is refused before a byte is read, so nothing
// waits for a writer.
#include <windows.h>

#include "platform/files.h"

namespace morvex {

namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : m_h(h) {}
  ~Handle() {
    if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return m_h; }

 private:
  HANDLE m_h;
};

}  // namespace

FileRead readRegularFile(const std::string& path, std::size_t maxBytes, std::string& bytes) {
  bytes.clear();
  if (path.empty()) return FileRead::kCannotOpen;
  // Look before opening, so that a folder or a device is not even opened.
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FileRead::kCannotOpen;
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return FileRead::kNotRegular;
  // Opening a pipe or a device never waits for its other end (a busy
  // pipe fails the open; wine refuses POSIX FIFOs), and the type check below
  // refuses whatever else opened.
  Handle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return FileRead::kCannotOpen;
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return FileRead::kNotRegular;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return FileRead::kFailed;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return FileRead::kNotRegular;

  char buf[4096];
  while (bytes.size() <= maxBytes) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return FileRead::kFailed;
    if (n == 0) break;
    bytes.append(buf, n);
  }
  if (bytes.size() > maxBytes + 1) bytes.resize(maxBytes + 1);
  return FileRead::kOk;
}

}  // namespace morvex
