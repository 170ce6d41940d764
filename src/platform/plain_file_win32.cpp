// PlainFile on Windows: CreateFileA with FILE_FLAG_OPEN_REPARSE_POINT, so a
// reparse point (a symbolic link or junction planted in the folder) is
// opened as itself and then refused, never followed; a file with a second
// name, a device or a pipe is refused too, and so is a file whose final path
// is not the entry asked for.
#include <windows.h>

#include "platform/plain_file.h"

namespace morvex {

namespace {

HANDLE h(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::string finalPath(HANDLE handle) {
  char buf[MAX_PATH * 2];
  const DWORD n = GetFinalPathNameByHandleA(handle, buf, sizeof buf, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

// Whether the open file is the entry `path` names in its folder, not a file
// reached through a link: its final path must be the folder's final path
// (links and mount points on the way to the folder are resolved alike) and
// the name asked for. A POSIX symbolic link that wine follows without
// showing a reparse point is caught here.
bool isTheEntryItself(HANDLE file, const std::string& path) {
  const std::size_t sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return false;
  const std::string folder = sep == 0 || path[sep - 1] == ':' ? path.substr(0, sep + 1) : path.substr(0, sep);
  HANDLE dir = CreateFileA(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return false;
  std::string expected = finalPath(dir);
  CloseHandle(dir);
  const std::string actual = finalPath(file);
  if (expected.empty() || actual.empty()) return false;
  if (expected.back() != '\\') expected += '\\';
  expected += path.substr(sep + 1);
  return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, expected.c_str(), -1, actual.c_str(), -1) == CSTR_EQUAL;
}

}  // namespace

bool PlainFile::open(const std::string& path) {
  close();
  // An existing entry is opened as it is; a missing one is created only as a
  // new file (CREATE_NEW never goes through a link, dangling or not).
  const auto openAs = [&](DWORD disposition) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  HANDLE f = openAs(OPEN_EXISTING);
  if (f == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
    f = openAs(CREATE_NEW);
    if (f == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) f = openAs(OPEN_EXISTING);
  }
  if (f == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain = GetFileType(f) == FILE_TYPE_DISK && GetFileInformationByHandle(f, &info) &&
                     (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY |
                                               FILE_ATTRIBUTE_DEVICE)) == 0 &&
                     info.nNumberOfLinks == 1 && isTheEntryItself(f, path);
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
