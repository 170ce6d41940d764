// Facts about the process and the machine that the log header and the
// configuration need.
#pragma once
#include <cstdint>
#include <string>

namespace morvex {

// Full path of the library file itself (the loaded shared object), or ""
// when it cannot be found.
std::string libraryPath();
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

// "sysname release version machine" of the running kernel.
std::string osVersion();

// The folder the log folder lives in: $SystemDrive when set, else the root.
// Never ends in '/', so the log folder is systemDrive() + "/sc-log".
std::string systemDrive();

// The maximum length of a path the platform accepts.
std::size_t maxPathLength();

}  // namespace morvex
