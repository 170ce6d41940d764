#include "platform/sysinfo.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvex_settings.h"

namespace morvex {

namespace {

std::string resolvedLibraryPath() {
  Dl_info info{};
  // Any address inside this shared object will do.
  if (dladdr(reinterpret_cast<void*>(&libraryPath), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) != nullptr) return resolved;
  return info.dli_fname;
}

}  // namespace

// Resolved once: the file this image was loaded from stays the same while
// it is loaded (a later reload is another image, with its own copy). Kept
// in plain storage, never destroyed: the monitor thread may still log while
// the process's static objects are destroyed at exit.
std::string libraryPath() {
  struct Resolved {
    char text[PATH_MAX];
    bool kept;
  };
  static const Resolved resolved = [] {
    Resolved r{};
    const std::string path = resolvedLibraryPath();
    r.kept = path.size() < sizeof r.text;
    if (r.kept) std::memcpy(r.text, path.c_str(), path.size() + 1);
    return r;
  }();
  return resolved.kept ? std::string(resolved.text) : resolvedLibraryPath();
}

std::string configFileFor(const std::string& libraryFile) {
  if (libraryFile.empty()) return {};
  // The real file's folder; a path that does not resolve (no such file yet)
  // is taken as it stands.
  std::string real = libraryFile;
  char resolved[PATH_MAX];
  if (libraryFile != libraryPath() && realpath(libraryFile.c_str(), resolved) != nullptr) real = resolved;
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
  // readlink writes no terminator, so the length has to come from n.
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
  // The comparison is of exact text against the resolved path: a link to the library gets 0.0.0.0.
  if (!path.empty() && path == libraryPath()) return libraryVersion();
  return FileVersion{0, 0, 0, 0};
}

std::string osVersion() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
}

namespace {

// Kernel release "6.1.0-18-amd64" -> 6, 1, 0.
void parseRelease(const std::string& text, unsigned parts[3]) {
  // osVersion() is "sysname release version machine".
  const std::size_t sp = text.find(' ');
  const char* p = sp == std::string::npos ? text.c_str() : text.c_str() + sp + 1;
  for (int i = 0; i < 3; ++i) {
    unsigned v = 0;
    while (*p >= '0' && *p <= '9') {
      // Stops adding digits once v has nine, which keeps it within 32 bits; the remaining digits
      // are still skipped.
      if (v < 100000000u) v = v * 10 + static_cast<unsigned>(*p - '0');
      ++p;
    }
    parts[i] = v;
    // Parts not reached keep the caller's zeros: "6.1-rc2" gives 6, 1, 0.
    if (*p != '.') break;
    ++p;
  }
}

}  // namespace

bool osVersionInfo(OsVersionInfo& out) {
  const std::string os = osVersion();
  if (os.empty() || os == "unknown") return false;
  unsigned parts[3] = {0, 0, 0};
  parseRelease(os, parts);
  out.major = parts[0];
  out.minor = parts[1];
  out.build = parts[2];
  out.platformId = 0;
  out.servicePack = os;
  return true;
}

char pathSeparator() { return '/'; }

std::string systemDrive() {
  const char* v = std::getenv("SystemDrive");
  // Unset and "/" both end up empty, so the caller's separator makes the path start at the root.
  std::string s = v != nullptr ? v : "";
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool userSwitch(const char* name, std::string& value) {
  const char* v = secure_getenv(name);
  if (v == nullptr) return false;
  value.assign(v, strnlen(v, 255));
  return true;
}

std::size_t maxPathLength() { return PATH_MAX - 1; }

}  // namespace morvex
