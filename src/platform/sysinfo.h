// Facts about the process and the machine that the log header and the
// configuration need.
#pragma once
#include <cstdint>
#include <string>

namespace morvex {

// Full path of the library file itself (the loaded shared object), or ""
// when it cannot be found.
std::string libraryPath();

// The configuration file that the library file at libraryFile (its path or
// a link to it) reads. On Linux: the library's soname with ".conf"
// ("libmorvex.so.1.conf") in the folder of its real file, links resolved,
// so every link to the library and every release with the same soname read
// one file. On Windows: the module's full path with ".conf"
// ("...\\winscard.dll.conf"). "" when libraryFile is empty or the name would
// not fit in a path.
std::string configFileFor(const std::string& libraryFile);

// Full path of the program's executable, or "".
std::string executablePath();
std::string currentDirectory();
std::uint32_t processId();
std::uint32_t threadId();

// Four-part file version; the library's own from the build, 0.0.0.0 for
// other files.
struct FileVersion {
  std::uint16_t major, minor, build, revision;
};
FileVersion libraryVersion();
FileVersion fileVersion(const std::string& path);

// "sysname release version machine" of the running kernel (Linux), or
// "major.minor.build service-pack" (Windows).
std::string osVersion();

// The operating-system version as the log header shows it. Linux: the
// kernel release's first three numbers, platform id 0, and osVersion() as
// the service-pack text. Windows: GetVersionExA's fields. False when the
// version cannot be read.
struct OsVersionInfo {
  unsigned major = 0, minor = 0, build = 0;
  int platformId = 0;
  std::string servicePack;
};
bool osVersionInfo(OsVersionInfo& out);

// The separator of the platform's paths ('/' or '\\').
char pathSeparator();

// The folder the log folder lives in: $SystemDrive when set (at most 31
// characters on Windows), else the root ("c:" on Windows). Never ends in a
// separator, so the log folder is systemDrive() + pathSeparator() + "sc-log".
std::string systemDrive();

// The value of the environment variable `name` for a switch the user sets
// for their own programs (MORVEX_DEBUG): false when it is not set, and on
// Linux also in a program that runs with other rights than its caller's
// (setuid, setgid, file capabilities), where the caller's environment does
// not count. At most 255 characters are read.
bool userSwitch(const char* name, std::string& value);

// The maximum length of a path the platform accepts.
std::size_t maxPathLength();

}  // namespace morvex
