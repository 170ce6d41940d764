// PlainFile on Windows: CreateFileA with FILE_FLAG_OPEN_REPARSE_POINT, so a
// reparse point (a symbolic link or junction planted in the folder) is
// opened as itself and then refused, never followed.
#include <windows.h>

#include "platform/plain_file.h"

namespace morvex {

namespace {
HANDLE h(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
}  // namespace

bool PlainFile::open(const std::string& path) {
  close();
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain = GetFileType(f) == FILE_TYPE_DISK && GetFileInformationByHandle(f, &info) &&
                     (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY |
                                               FILE_ATTRIBUTE_DEVICE)) == 0 &&
                     info.nNumberOfLinks == 1;
  if (!plain) {
    CloseHandle(f);
    return false;
  }
  m_handle = reinterpret_cast<std::intptr_t>(f);
  return true;
}

bool PlainFile::size(std::uint64_t& bytes) const {
  LARGE_INTEGER n{};
  if (!isOpen() || !GetFileSizeEx(h(m_handle), &n) || n.QuadPart < 0) return false;
  bytes = static_cast<std::uint64_t>(n.QuadPart);
  return true;
}

std::size_t PlainFile::readAt(std::uint64_t offset, void* buffer, std::size_t count) const {
  std::size_t got = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  while (isOpen() && got < count) {
    OVERLAPPED at{};
    const std::uint64_t where = offset + got;
    at.Offset = static_cast<DWORD>(where & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD n = 0;
    const DWORD want = count - got > 0x10000000u ? 0x10000000u : static_cast<DWORD>(count - got);
    if (!ReadFile(h(m_handle), out + got, want, &n, &at) || n == 0) break;
    got += n;
  }
  return got;
}

bool PlainFile::append(const void* data, std::size_t count) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (count > 0 && isOpen()) {
    // Offset 0xFFFFFFFF:0xFFFFFFFF writes at the end of the file.
    OVERLAPPED atEnd{};
    atEnd.Offset = 0xFFFFFFFFu;
    atEnd.OffsetHigh = 0xFFFFFFFFu;
    DWORD n = 0;
    const DWORD want = count > 0x10000000u ? 0x10000000u : static_cast<DWORD>(count);
    if (!WriteFile(h(m_handle), p, want, &n, &atEnd) || n == 0) return false;
    p += n;
    count -= n;
  }
  return count == 0;
}

bool PlainFile::truncate() {
  LARGE_INTEGER zero{};
  return isOpen() && SetFilePointerEx(h(m_handle), zero, nullptr, FILE_BEGIN) && SetEndOfFile(h(m_handle));
}

void PlainFile::close() {
  if (isOpen()) CloseHandle(h(m_handle));
  m_handle = kNone;
}

bool isDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace morvex
