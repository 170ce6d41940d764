// Process and machine facts on Windows.
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/sysinfo.h"

namespace morvex {

namespace {

// GetModuleFileNameA into a growing buffer; "" on failure.
std::string moduleFileName(HMODULE module) {
  // Grows by doubling from 261: 522, 1044 and so on up to 33408, the first size past the 32768
  // limit and the last one tried.
  std::vector<char> buf(MAX_PATH + 1);
  for (;;) {
    const DWORD n = GetModuleFileNameA(module, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A truncated name returns the full buffer size, so only a smaller n proves that the whole
    // path arrived.
    if (n < buf.size()) return std::string(buf.data(), n);
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string libraryPath() {
  // The unchanged-refcount flag means the handle is borrowed: it must not be freed, and asking for
  // it does not keep the module loaded.
  HMODULE self = nullptr;
  // Any address inside this module will do.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&libraryPath), &self)) {
    return {};
  }
  return moduleFileName(self);
}

std::string configFileFor(const std::string& libraryFile) {
  // The module's full path with ".conf": winscard.dll reads winscard.dll.conf
  // beside it.
  static const char kSuffix[] = ".conf";
  // The suffix is taken off the limit first: 259 - 5 leaves at most 254 characters for the
  // library's path.
  if (libraryFile.empty() || libraryFile.size() > maxPathLength() - (sizeof kSuffix - 1)) return {};
  return libraryFile + kSuffix;
}

std::string executablePath() { return moduleFileName(nullptr); }

std::string currentDirectory() {
  // With no buffer the call returns the size needed, terminator included; the second call returns
  // the length without it.
  const DWORD need = GetCurrentDirectoryA(0, nullptr);
  if (need == 0) return {};
  std::vector<char> buf(need + 1);
  const DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(buf.size()), buf.data());
  // Another thread may change to a longer directory between the two calls; n is then the size
  // needed, not a length, and the buffer holds no usable path.
  if (n == 0 || n >= buf.size()) return {};
  return std::string(buf.data(), n);
}

std::uint32_t processId() { return GetCurrentProcessId(); }

std::uint32_t threadId() { return GetCurrentThreadId(); }

FileVersion fileVersion(const std::string& path) {
  FileVersion none{0, 0, 0, 0};
  if (path.empty()) return none;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return none;
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data())) return none;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  // The root block "\\" is the fixed version information. info points into block, so the fields
  // must be copied out before block goes away.
  if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&info), &len) || info == nullptr ||
      len < sizeof(VS_FIXEDFILEINFO)) {
    return none;
  }
  // Each 32-bit half packs two parts, high word first: 0x00010002 gives 1 and 2.
  return FileVersion{HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS), HIWORD(info->dwFileVersionLS),
                     LOWORD(info->dwFileVersionLS)};
}

FileVersion libraryVersion() { return fileVersion(libraryPath()); }

bool osVersionInfo(OsVersionInfo& out) {
  OSVERSIONINFOA v{};
  // The size must be set before the call; GetVersionExA uses it to tell which structure it was
  // given.
  v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const BOOL ok = GetVersionExA(&v);
#pragma GCC diagnostic pop
  if (!ok) return false;
  out.major = v.dwMajorVersion;
  out.minor = v.dwMinorVersion;
  out.build = v.dwBuildNumber;
  out.platformId = static_cast<int>(v.dwPlatformId);
  // The length is bounded by the array, so the copy cannot run past it even without a terminator.
  out.servicePack.assign(v.szCSDVersion, strnlen(v.szCSDVersion, sizeof v.szCSDVersion));
  return true;
}

std::string osVersion() {
  OsVersionInfo v;
  if (!osVersionInfo(v)) return "unknown";
  // Without a service pack the text ends in the separating space, as in "6.1.7601 ".
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + " " +
         v.servicePack;
}

char pathSeparator() { return '\\'; }

std::string systemDrive() {
  // At most 31 characters; a longer (or missing) value counts as unset.
  char value[32];
  const DWORD n = GetEnvironmentVariableA("SystemDrive", value, sizeof value);
  // On success n excludes the terminator, so 31 characters fit. For 32 the call returns 33, the
  // size needed, and "c:" is used.
  std::string s = n > 0 && n < sizeof value ? std::string(value, n) : std::string("c:");
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

bool userSwitch(const char* name, std::string& value) {
  char buffer[256];
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
  // A longer value does not fit: the switch is read as set to nothing usable.
  value.assign(buffer, n < sizeof buffer ? n : 0);
  return true;
}

// MAX_PATH counts the terminator, which leaves 259 characters.
std::size_t maxPathLength() { return MAX_PATH - 1; }

}  // namespace morvex
