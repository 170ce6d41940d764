// The configured debug_level as the encrypted log shows it, in this process
// and in a copy of the real library that finds its configuration beside
// itself. Every test sets $SystemDrive before anything logs, so it runs in a
// process of its own (ctest runs each test alone).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config_test_util.h"
#include "diag/log.h"
#include "registry/configuration.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;

const std::string kConfTool = MORVEX_CONF_TOOL;
const std::string kLogTool = MORVEX_LOG_TOOL;
const std::string kProbe = MORVEX_CONF_PROBE;
const std::string kLibrary = MORVEX_LIBRARY;

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A folder to use as $SystemDrive, with its sc-log folder.
std::string makeSystemDrive(const test::ScratchDir& dir, const std::string& name) {
  const std::string drive = dir.path() + "/" + name;
  fs::create_directories(drive + "/sc-log");
  return drive;
}

// The decrypted text of every log file under drive/sc-log.
std::string logText(const std::string& drive) {
  std::string text;
  for (const fs::directory_entry& e : fs::directory_iterator(drive + "/sc-log")) {
    test::RunResult r = test::run({kLogTool, "decrypt", e.path().string()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    text += r.output;
  }
  return text;
}

void signInto(const test::ScratchDir& dir, const std::string& content, const std::string& out) {
  test::RunResult r = test::run({kConfTool, "sign", dir.write("in.txt", content), "-o", out});
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

int failingHidInit() {
  errno = EACCES;
  return -1;
}

TEST(ConfigLog, DebugLevelFromSignedFileFiltersLinesAndHidFailureIsLogged) {
  test::ScratchDir dir;
  const std::string drive = makeSystemDrive(dir, "drive");
  ASSERT_EQ(setenv("SystemDrive", drive.c_str(), 1), 0);
  const std::string lib = dir.path() + "/libmorvex.so.1";
  signInto(dir, "debug_level=3\n", lib + ".conf");

  setHidInitForTesting(&failingHidInit);
  EXPECT_FALSE(initLibraryAt(lib));
  setHidInitForTesting(nullptr);
  EXPECT_TRUE(initLibraryAt(lib));
  EXPECT_EQ(logLevel(), 3);
  logMessage(kLogEntry, "marker below the level");
  logMessage(kLogEvent, "marker at the level");
  logMessage(kLogError, "marker above the level");

  const std::string text = logText(drive);
  EXPECT_TRUE(contains(text, "Error initializing HID library: (-1) - GetLastError: (0x0000000D)"))
      << text;
  EXPECT_FALSE(contains(text, "marker below the level")) << text;
  EXPECT_TRUE(contains(text, "marker at the level")) << text;
  EXPECT_TRUE(contains(text, "marker above the level")) << text;
}

// The real library, copied into a folder of its own, reads the
// configuration beside the copy. SCardEstablishContext logs its entry
// before it initialises the library; SCardReleaseContext's entry (level 2)
// is filtered once debug_level=3 is in force.
TEST(ConfigLog, RealLibraryFindsTheFileBesideItself) {
  test::ScratchDir dir;
  fs::create_directories(dir.path() + "/lib");
  const std::string copy = dir.path() + "/lib/libmorvex.so.1";
  fs::copy_file(kLibrary, copy);

  struct Run {
    const char* name;
    std::string conf;  // "" for no file
    bool releaseLogged;
  };
  std::string good;
  {
    signInto(dir, "debug_level=3\n", dir.path() + "/good.conf");
    good = test::readWholeFile(dir.path() + "/good.conf");
  }
  std::string tampered = good;
  tampered.replace(tampered.find("=3"), 2, "=4");
  const Run runs[] = {
      {"no_file", "", true},
      {"signed", good, false},
      {"tampered", tampered, true},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    fs::remove(copy + ".conf");
    if (!r.conf.empty()) dir.write("lib/libmorvex.so.1.conf", r.conf);
    const std::string drive = makeSystemDrive(dir, r.name);
    test::RunResult p = test::run({"env", "SystemDrive=" + drive, kProbe, copy});
    ASSERT_EQ(p.exitCode, 0) << p.output;
    const std::string text = logText(drive);
    EXPECT_TRUE(contains(text, "SCardEstablishContext")) << text;
    EXPECT_EQ(contains(text, "SCardReleaseContext"), r.releaseLogged) << text;
  }
}

}  // namespace
}  // namespace morvex
