// The configured debug_level as the encrypted log shows it, in this process
// and in a copy of the real library that finds its configuration beside
// itself. Every test sets $SystemDrive before anything logs, so it runs in a
// process of its own (ctest runs each test alone).
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// The real library, copied into a folder of its own under a later release's
// file name, reads libmorvex.so.1.conf in that folder whichever link loads
// it: the soname link, the development link, the libpcsclite.so.1 link of
// another folder, or the file itself. SCardEstablishContext logs its entry before it initialises
// the library; SCardReleaseContext's entry (level 2) is filtered once
// debug_level=3 is in force. A FIFO in the file's place is ignored, and the
// first context does not wait for a writer.
TEST(ConfigLog, RealLibraryFindsTheFileBesideItsRealFileWhicheverLinkLoadsIt) {
  test::ScratchDir dir;
  fs::create_directories(dir.path() + "/lib/pcsclite");
  const std::string real = dir.path() + "/lib/libmorvex.so.1.0.7";
  fs::copy_file(kLibrary, real);
  fs::create_symlink("libmorvex.so.1.0.7", dir.path() + "/lib/libmorvex.so.1");
  fs::create_symlink("libmorvex.so.1", dir.path() + "/lib/libmorvex.so");  // -lmorvex
  fs::create_symlink("../libmorvex.so.1", dir.path() + "/lib/pcsclite/libpcsclite.so.1");
  const std::string conf = dir.path() + "/lib/libmorvex.so.1.conf";
  // Files the library must not read: the old name after the real file, and
  // one beside a link.
  signInto(dir, "debug_level=9\n", real + ".conf");
  signInto(dir, "debug_level=9\n", dir.path() + "/lib/pcsclite/libpcsclite.so.1.conf");
  signInto(dir, "debug_level=9\n", dir.path() + "/lib/pcsclite/libmorvex.so.1.conf");

  std::string good;
  {
    signInto(dir, "debug_level=3\n", dir.path() + "/good.conf");
    good = test::readWholeFile(dir.path() + "/good.conf");
  }
  std::string tampered = good;
  tampered.replace(tampered.find("=3"), 2, "=4");
  enum class Kind { kNone, kText, kFifo };
  struct Run {
    const char* name;
    Kind kind;
    std::string text;
    bool releaseLogged;
  };
  const Run runs[] = {
      {"no_file", Kind::kNone, "", true},
      {"signed", Kind::kText, good, false},
      {"tampered", Kind::kText, tampered, true},
      {"fifo", Kind::kFifo, "", true},
  };
  const std::string loads[] = {dir.path() + "/lib/libmorvex.so.1", dir.path() + "/lib/libmorvex.so",
                               dir.path() + "/lib/pcsclite/libpcsclite.so.1", real};
  int n = 0;
  for (const Run& r : runs) {
    fs::remove(conf);
    if (r.kind == Kind::kText) dir.write("lib/libmorvex.so.1.conf", r.text);
    if (r.kind == Kind::kFifo) {
      ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0);
    }
    for (const std::string& load : loads) {
      SCOPED_TRACE(std::string(r.name) + " through " + load);
      const std::string drive = makeSystemDrive(dir, "drive" + std::to_string(n++));
      test::RunResult p = test::run({"timeout", "20", "env", "SystemDrive=" + drive, kProbe, load});
      ASSERT_EQ(p.exitCode, 0) << p.output;
      const std::string text = logText(drive);
      EXPECT_TRUE(contains(text, "SCardEstablishContext")) << text;
      EXPECT_EQ(contains(text, "SCardReleaseContext"), r.releaseLogged) << text;
    }
  }
}

// morvex-conf path names the file the library reads: beside the real file,
// for the library beside the tool by default and for any link given.
TEST(ConfigLog, ConfToolPathNamesTheFileTheLibraryReads) {
  test::ScratchDir dir;
  const std::string libFolder = fs::canonical(fs::path(kLibrary).parent_path()).string();
  test::RunResult byDefault = test::run({kConfTool, "path"});
  ASSERT_EQ(byDefault.exitCode, 0) << byDefault.output;
  EXPECT_EQ(byDefault.output, libFolder + "/libmorvex.so.1.conf\n");

  fs::create_directories(dir.path() + "/lib/pcsclite");
  fs::copy_file(kLibrary, dir.path() + "/lib/libmorvex.so.1.0.7");
  fs::create_symlink("libmorvex.so.1.0.7", dir.path() + "/lib/libmorvex.so.1");
  fs::create_symlink("../libmorvex.so.1", dir.path() + "/lib/pcsclite/libpcsclite.so.1");
  const std::string expected = fs::canonical(dir.path() + "/lib").string() + "/libmorvex.so.1.conf";
  test::RunResult viaLink = test::run({kConfTool, "path", dir.path() + "/lib/pcsclite/libpcsclite.so.1"});
  ASSERT_EQ(viaLink.exitCode, 0) << viaLink.output;
  EXPECT_EQ(viaLink.output, expected + "\n");

  // What the tool names is what the library reads.
  signInto(dir, "debug_level=3\n", expected);
  const std::string drive = makeSystemDrive(dir, "drive");
  test::RunResult p = test::run({"timeout", "20", "env", "SystemDrive=" + drive, kProbe,
                                 dir.path() + "/lib/pcsclite/libpcsclite.so.1"});
  ASSERT_EQ(p.exitCode, 0) << p.output;
  EXPECT_FALSE(contains(logText(drive), "SCardReleaseContext"));

  test::RunResult missing = test::run({kConfTool, "path", dir.path() + "/lib/no-such.so"});
  EXPECT_EQ(missing.exitCode, 2) << missing.output;
  EXPECT_TRUE(contains(missing.output, "no such library file")) << missing.output;
}

}  // namespace
}  // namespace morvex
