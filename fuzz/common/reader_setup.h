// What the reader targets share: a private lock directory, virtual time and
// a reader over the fake HID device.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fake_hid.h"
#include "diag/log.h"
#include "platform/clock.h"
#include "readers/reader.h"

namespace mvxfuzz {

// Once per process: per-user lock files in a directory of their own, no log
// folder, sleeps on virtual time.
inline void setUpReaderProcess() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/mvx-fuzz-run-" +
                          std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  // The folder (and the lock files in it) goes when the process ends.
  static std::string s_dir;
  s_dir = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(s_dir, ec);
  });
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  setenv("SystemDrive", dir.c_str(), 1);  // no sc-log folder there: no log
  morvex::resetLogForTesting();
  morvex::setLogLevel(1);
  installVirtualTime();
}

// Every cache of the readers is keyed on the tick: a jump of a minute
// between inputs makes each input start from a cold cache.
inline void nextInput() { morvex::advanceTickForTesting(60000); }

}  // namespace mvxfuzz
