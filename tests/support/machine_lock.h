// The machine-wide lock file that the library's exchanges use.
#pragma once

#include <glob.h>

#include <string>

namespace mvxtest {

// The machine-wide lock file, once a process has exchanged ("" when none).
inline std::string machineLockFile() {
  glob_t found{};
  std::string path;
  if (glob("/run/morvex/*.lock", 0, nullptr, &found) == 0 || glob("/dev/shm/morvex/*.lock", 0, nullptr, &found) == 0) {
    if (found.gl_pathc > 0) path = found.gl_pathv[0];
  }
  globfree(&found);
  return path;
}

}  // namespace mvxtest
