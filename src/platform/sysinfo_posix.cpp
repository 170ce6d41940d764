#include "platform/sysinfo.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "morvex_settings.h"

namespace morvex {

std::string libraryPath() {
  Dl_info info{};
  // Any address inside this shared object will do.
  if (dladdr(reinterpret_cast<void*>(&libraryPath), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) != nullptr) return resolved;
  return info.dli_fname;
}

std::string configFileFor(const std::string& libraryFile) {
  if (libraryFile.empty()) return {};
  // The real file's folder; a path that does not resolve (no such file yet)
  // is taken as it stands.
  std::string real = libraryFile;
  char resolved[PATH_MAX];
  if (realpath(libraryFile.c_str(), resolved) != nullptr) real = resolved;
  const std::size_t slash = real.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : real.substr(0, slash + 1);
  std::string name = folder + MORVEX_SONAME ".conf";
  if (name.size() > maxPathLength()) return {};
  return name;
}

std::string executablePath() {
  std::vector<char> buf(PATH_MAX);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string currentDirectory() {
  std::vector<char> buf(PATH_MAX);
  if (getcwd(buf.data(), buf.size()) == nullptr) return {};
  return buf.data();
}

std::uint32_t processId() { return static_cast<std::uint32_t>(getpid()); }

std::uint32_t threadId() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

FileVersion libraryVersion() {
  return FileVersion{static_cast<std::uint16_t>(settings::kVersionMajor),
                     static_cast<std::uint16_t>(settings::kVersionMinor),
                     static_cast<std::uint16_t>(settings::kVersionPatch), 0};
}

FileVersion fileVersion(const std::string& path) {
  if (!path.empty() && path == libraryPath()) return libraryVersion();
  return FileVersion{0, 0, 0, 0};
}

std::string osVersion() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
}

std::string systemDrive() {
  const char* v = std::getenv("SystemDrive");
  std::string s = v != nullptr ? v : "";
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::size_t maxPathLength() { return PATH_MAX - 1; }

}  // namespace morvex
