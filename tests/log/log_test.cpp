// The encrypted log file: naming, header, continuation of the cipher stream,
// level filter, refusals in a shared folder, threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "diag/log.h"
#include "log_support.h"
#include "morvex_settings.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"

namespace {

using logtest::decryptLog;
using logtest::messageOf;
using logtest::readFile;
using logtest::splitLines;
using morvex::logDump;
using morvex::logMessage;

class LogFileTest : public logtest::TempDriveTest {};

// The three 8-byte parts are joined in the order decryptLog uses, giving the 48 hex digits of a
// triple DES key for the openssl command line.
std::string keyHex() {
  return logtest::hex(morvex::settings::kLogK1, 8) + logtest::hex(morvex::settings::kLogK2, 8) +
         logtest::hex(morvex::settings::kLogK3, 8);
}

// '9' stands for a decimal digit, 'F' for an upper-case hex digit; every
// other character of the shape stands for itself.
bool hasShape(const std::string& s, const std::string& shape) {
  // The loop indexes the shape by positions of s, so equal lengths must be settled first.
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool digit = c >= '0' && c <= '9';
    if (shape[i] == '9' ? !digit
                        : shape[i] == 'F' ? !(digit || (c >= 'A' && c <= 'F')) : c != shape[i]) {
      return false;
    }
  }
  return true;
}

std::string versionText(const morvex::FileVersion& v) {
  char b[64];
  std::snprintf(b, sizeof b, "Version: %04d.%04d.%04d.%04d", v.major, v.minor, v.build,
                v.revision);
  return b;
}

// The process header as lines, checked; returns the number of header lines
// (after the first line, which starts with "Log file initialized...").
std::size_t checkProcessHeader(const std::vector<std::string>& lines) {
  EXPECT_GE(lines.size(), 6u);
  // The failure above does not stop the test, so this return keeps the fixed indexes below within
  // the vector.
  if (lines.size() < 6) return 0;
  const std::string exe = morvex::executablePath();
  const std::string lib = morvex::libraryPath();
  char idText[64];
  // The process id appears twice, in decimal and as eight hex digits. An id of 4660 gives
  // "id=4660(00001234)"; the leading quote closes the path.
  std::snprintf(idText, sizeof idText, "' id=%u(%08X)", static_cast<unsigned>(getpid()),
                static_cast<unsigned>(getpid()));
  EXPECT_EQ(lines[0], "Log file initialized...Process: '" + exe + idText);
  EXPECT_EQ(lines[1], versionText(morvex::fileVersion(exe)));
  EXPECT_EQ(lines[2], "Module: '" + lib + "'");
  EXPECT_EQ(lines[3], versionText(morvex::fileVersion(lib)));
  EXPECT_EQ(lines[4], "Current Folder: '" + morvex::currentDirectory() + "'");
  EXPECT_TRUE(hasShape(lines[5], "Date: 99-99 99.99.99")) << lines[5];
  // The OS line is optional. Without it the header has six lines, and the caller takes the seventh
  // as its first message.
  if (lines.size() > 6 && lines[6].rfind("OS Version: ", 0) == 0) {
    const std::string& os = lines[6];
    const std::size_t build = os.find(", build:0x");
    EXPECT_NE(build, std::string::npos) << os;
    if (build != std::string::npos) {
      // The text searched for is 10 characters long, so the build number fills offsets 10 to 17
      // and the platform field begins at 18.
      EXPECT_TRUE(hasShape(os.substr(build + 10, 8), "FFFFFFFF")) << os;
      EXPECT_EQ(os.compare(build + 18, 13, " platform-id:"), 0) << os;
    }
    EXPECT_NE(os.find(", CSDVersion:'"), std::string::npos) << os;
    EXPECT_EQ(os.back(), '\'') << os;
    EXPECT_NE(lines[6].find(morvex::osVersion()), std::string::npos) << "whole uname text";
    return 7;
  }
  return 6;
}

TEST_F(LogFileTest, ManyCallsDecryptToOneStreamWithToolAndOpenssl) {
  makeLogFolder();
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    // Every fifth call is a dump, so both kinds of record share one cipher stream: 12 dumps and 48
    // messages.
    if (i % 5 == 4) {
      // The counter as last byte makes each dump distinct, so a lost or swapped record shows up in
      // the comparison.
      const unsigned char bytes[] = {0x00, 0xA4, 0x04, static_cast<unsigned char>(i)};
      // The %b conversion takes a pointer and a length. The length is passed as a 64-bit value
      // because variadic arguments are not converted to the width the callee reads. In a dump the
      // %s text comes out in quotes, unlike in logMessage.
      logDump("%s: %b", "CMD APDU (hex dump follows...)", bytes, std::uint64_t{sizeof bytes});
      char want[96];
      std::snprintf(want, sizeof want, "\"CMD APDU (hex dump follows...)\": \"\\x00\\xa4\\x04\\x%02x\"", i);
      expected.push_back(want);
    } else {
      // Lengths vary so lines end at every position inside a cipher block.
      const std::string pad(static_cast<std::size_t>(i % 11), 'x');
      // Levels run from 1 to 6 and the fixture set the threshold to 1, so none is filtered. Call
      // 7, for example, has level 2 and seven x characters.
      logMessage(1 + i % 6, "call %d level %d %s", i, 1 + i % 6, pad.c_str());
      expected.push_back("call " + std::to_string(i) + " level " + std::to_string(1 + i % 6) +
                         " " + pad);
    }
  }
  const std::string path = onlyLogFile();
  const std::string name = path.substr(path.rfind('/') + 1);
  char pidHex[16];
  std::snprintf(pidHex, sizeof pidHex, "%08X", static_cast<unsigned>(getpid()));
  const std::string lib = morvex::libraryPath();
  const std::string module = lib.substr(lib.rfind('/') + 1);
  // The module name in front varies in length, so the shape is matched against the end of the file
  // name only.
  const std::string shape = ".99_99-99_99_99.pidFFFFFFFF.log.bin";
  ASSERT_GT(name.size(), shape.size());
  EXPECT_TRUE(hasShape(name.substr(name.size() - shape.size()), shape)) << name;
  EXPECT_EQ(name.rfind(module + ".", 0), 0u) << name;
  EXPECT_NE(name.find(std::string(".pid") + pidHex + ".log.bin"), std::string::npos) << name;

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The log is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string raw = readFile(path);
  ASSERT_GT(raw.size(), 16u);
  EXPECT_EQ(raw.substr(0, 8), "Salted__");
  EXPECT_EQ(logtest::hex(reinterpret_cast<const unsigned char*>(raw.data() + 8), 8),
            logtest::hex(morvex::settings::kLogSalt, 8));

  // Three decoders read the same file: the test helper, the command line tool and openssl.
  // Comparing them catches an error that the logger and one decoder might share.
  const std::string ours = decryptLog(path);
  const auto tool = logtest::runCommand(std::string(MVX_LOG_TOOL) + " decrypt '" + path + "'");
  EXPECT_EQ(tool.exitCode, 0);
  EXPECT_EQ(tool.out, ours);

  const std::string body = m_drive + "/body.bin";
  // openssl gets the key and the IV directly, so its input must be ciphertext only, without the 16
  // bytes of marker and salt.
  logtest::writeFile(body, raw.substr(16));
  const auto ossl = logtest::runCommand(std::string(MVX_OPENSSL_PROGRAM) +
                                        " enc -d -des-ede3-cfb -nopad -K " + keyHex() + " -iv " +
                                        logtest::hex(morvex::settings::kLogIv, 8) + " -in '" +
                                        body + "'");
  EXPECT_EQ(ossl.exitCode, 0);
  EXPECT_EQ(ossl.out, ours);

  ASSERT_EQ(ours.back(), '\n');
  const auto lines = splitLines(ours);
  const std::size_t header = checkProcessHeader(lines);
  // The exact count also catches extra lines, which the loop over the expected messages would not
  // notice.
  ASSERT_EQ(lines.size(), header + expected.size());
  // The thread id is padded to four digits, so thread 42 gives the prefix "*[0042,".
  const std::string tidPrefix = "*[" + [] {
    char b[16];
    std::snprintf(b, sizeof b, "%04ld,", static_cast<long>(::syscall(SYS_gettid)));
    return std::string(b);
  }();
  // Starting at -1 lets a first time of 0 pass.
  long long lastMs = -1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string& line = lines[header + i];
    EXPECT_EQ(messageOf(line), expected[i]);
    EXPECT_EQ(line.rfind(tidPrefix, 0), 0u) << line;
    // stoll stops at the closing bracket, so "00004567] text" reads as 4567. Equal times are
    // accepted, because several calls can fall within one millisecond.
    const long long ms = std::stoll(line.substr(line.find(',') + 1));
    EXPECT_GE(ms, lastMs);
    lastMs = ms;
  }
}

TEST_F(LogFileTest, LevelFilterAndDumpWhateverTheLevel) {
  makeLogFolder();
  // The threshold is inclusive: at 3, levels 3 and 6 are written while 2 and 1 are dropped.
  morvex::setLogLevel(3);
  EXPECT_EQ(morvex::logLevel(), 3);
  logMessage(2, "below the level");
  // This must be checked before the first message that passes, since that one creates the file.
  EXPECT_TRUE(logFiles().empty()) << "a filtered message creates no file";
  logMessage(3, "at the level");
  logMessage(1, "below again");
  logMessage(6, "above");
  morvex::setLogLevel(100);
  logMessage(6, "filtered at 100");
  const unsigned char b[] = {1, 2};
  // The level is still 100 here, yet the dump is expected in the file: dumps do not go through the
  // filter.
  morvex::logHexDump("dump", b, sizeof b);
  auto lines = splitLines(decryptLog(onlyLogFile()));
  ASSERT_GE(lines.size(), 3u);
  // Dropping everything but the last three lines removes the process header. A message wrongly let
  // through after "at the level" would push that line out and fail the checks below.
  lines.erase(lines.begin(), lines.end() - 3);
  EXPECT_EQ(messageOf(lines[0]), "at the level");
  EXPECT_EQ(messageOf(lines[1]), "above");
  EXPECT_EQ(messageOf(lines[2]), "\"dump\": \"\\x01\\x02\"");
}

// A key that a command carries is masked in every hex dump made while its
// guard lives, wherever it stands in the dumped bytes and however often;
// bytes that only resemble it stay, and after the guard the bytes are shown.
TEST_F(LogFileTest, HexDumpsMaskTheKeysOfTheThreadsLogSecrets) {
  makeLogFolder();
  const unsigned char key[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  const unsigned char other[] = {0x10, 0x11, 0x12, 0x13};
  // LOAD KEYS with the key, then a device frame that carries it twice
  // beside a near miss, then a frame with a second key under a nested guard.
  const unsigned char loadKeys[] = {0xFF, 0x82, 0x00, 0x00, 0x06, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  const unsigned char frame[] = {0xD4, 0x40, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,
                                 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4};
  const unsigned char both[] = {0x10, 0x11, 0x12, 0x13, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  {
    const morvex::LogSecret secret(key, sizeof key);
    morvex::logHexDump("apdu", loadKeys, sizeof loadKeys);
    morvex::logHexDump("frame", frame, sizeof frame);
    {
      const morvex::LogSecret inner(other, sizeof other);
      morvex::logHexDump("both", both, sizeof both);
    }
    morvex::logHexDump("after inner", both, sizeof both);
  }
  morvex::logHexDump("after", loadKeys, sizeof loadKeys);
  auto lines = splitLines(decryptLog(onlyLogFile()));
  ASSERT_GE(lines.size(), 5u);
  lines.erase(lines.begin(), lines.end() - 5);
  EXPECT_EQ(messageOf(lines[0]), "\"apdu\": \"\\xff\\x82\\x00\\x00\\x06" + std::string("\\x2a\\x2a\\x2a\\x2a\\x2a\\x2a") + "\"");
  EXPECT_EQ(messageOf(lines[1]), "\"frame\": \"\\xd4\\x40" + std::string("\\x2a\\x2a\\x2a\\x2a\\x2a\\x2a") +
                                     "\\x2a\\x2a\\x2a\\x2a\\x2a\\x2a\\xa0\\xa1\\xa2\\xa3\\xa4\"");
  EXPECT_EQ(messageOf(lines[2]), "\"both\": \"\\x2a\\x2a\\x2a\\x2a\\x2a\\x2a\\x2a\\x2a\\x2a\\x2a\"");
  EXPECT_EQ(messageOf(lines[3]), "\"after inner\": \"\\x10\\x11\\x12\\x13\\x2a\\x2a\\x2a\\x2a\\x2a\\x2a\"");
  EXPECT_EQ(messageOf(lines[4]), "\"after\": \"\\xff\\x82\\x00\\x00\\x06\\xa0\\xa1\\xa2\\xa3\\xa4\\xa5\"");
}

TEST_F(LogFileTest, AbsentFolderWritesNothingAndCreatesNothing) {
  logMessage(5, "nowhere to go %d", 1);
  logDump("%s: %b", "label", "ab", std::uint64_t{2});
  struct stat st {};
  EXPECT_NE(::stat(logFolder().c_str(), &st), 0) << "the library never creates sc-log";
  // Once the folder appears, the same process starts writing (after the
  // moment for which the last look's answer is kept).
  makeLogFolder();
  morvex::advanceTickForTesting(morvex::kLogFolderShareMs);
  logMessage(5, "now it exists");
  const auto lines = splitLines(decryptLog(onlyLogFile()));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(messageOf(lines.back()), "now it exists");
}

// The stream state is rebuilt from the file's tail: cut the file at a given
// length and the next line must continue exactly there.
TEST_F(LogFileTest, ContinuesTheStreamFromWhateverLengthTheFileHas) {
  makeLogFolder();
  logMessage(1, "%s", std::string(40, 'a').c_str());
  const std::string path = onlyLogFile();
  // Plain text and raw bytes of the uncut file are both kept, as the reference and the starting
  // point of each round.
  const std::string full = decryptLog(path);
  const std::string original = readFile(path);
  // The text starts at offset 16 and a cipher block has 8 bytes. The cuts therefore leave 0, 1, 5,
  // 7, 8, 13, 16 and 29 bytes of text: none, partial blocks, and one or two whole blocks.
  for (const off_t cut : {16, 17, 21, 23, 24, 29, 32, 45}) {
    SCOPED_TRACE(cut);
    logtest::writeFile(path, original);  // same inode, same owner
    ASSERT_EQ(::truncate(path.c_str(), cut), 0);
    logMessage(1, "after cut");
    const std::string text = decryptLog(path);
    // A cut at 21 leaves five text bytes, "Log f". They must survive unchanged in front of the
    // appended line.
    const std::string kept = full.substr(0, static_cast<std::size_t>(cut) - 16);
    ASSERT_EQ(text.substr(0, kept.size()), kept);
    // The new line follows the cut text without a line feed between them, so it is taken by offset
    // instead of with splitLines. The final -1 leaves out its own line feed.
    EXPECT_EQ(messageOf(text.substr(kept.size(), text.size() - kept.size() - 1)), "after cut");
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST_F(LogFileTest, FileShorterThanItsHeaderStartsAgain) {
  makeLogFolder();
  logMessage(1, "first");
  const std::string path = onlyLogFile();
  // Five bytes do not even hold the marker, so there is no stream to continue and a new process
  // header is expected.
  ASSERT_EQ(::truncate(path.c_str(), 5), 0);
  logMessage(1, "second");
  const std::string text = decryptLog(path);
  const auto lines = splitLines(text);
  EXPECT_EQ(lines[0].rfind("Log file initialized...Process: '", 0), 0u);
  EXPECT_EQ(messageOf(lines.back()), "second");
}

// What takes the place of the log file in one run of the test below.
enum class Plant { kSymlink, kHardLink, kFifo, kForeignOwner, kDirectory };

const char* plantName(Plant p) {
  switch (p) {
    case Plant::kSymlink: return "symlink";
    case Plant::kHardLink: return "hard_link";
    case Plant::kFifo: return "fifo";
    case Plant::kForeignOwner: return "foreign_owner";
    case Plant::kDirectory: return "directory";
  }
  return "unknown";
}

void PrintTo(Plant p, std::ostream* os) { *os << plantName(p); }

class PlantedFileTest : public LogFileTest, public ::testing::WithParamInterface<Plant> {};

// The folder may be shared: whatever someone else put at the log's path must
// neither be written through nor hang the caller.
TEST_P(PlantedFileTest, RefusesToWrite) {
  makeLogFolder();
  // The file name contains a time and the process id, so the test lets the logger create the file
  // first and then replaces it at that path.
  logMessage(1, "creates the file");
  const std::string path = onlyLogFile();
  const std::string victim = m_drive + "/victim";
  logtest::writeFile(victim, "precious");
  switch (GetParam()) {
    case Plant::kSymlink:
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
      break;
    case Plant::kHardLink:
      ASSERT_EQ(::unlink(path.c_str()), 0);
      // The path is now a regular file of the same user, so neither type nor owner gives it away;
      // what differs is its link count of two.
      ASSERT_EQ(::link(victim.c_str(), path.c_str()), 0);
      break;
    case Plant::kFifo:
      ASSERT_EQ(::unlink(path.c_str()), 0);
      // Opening a FIFO for writing normally blocks until a reader appears. None does here, so a
      // plain open would hang the test.
      ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
      break;
    case Plant::kForeignOwner:
      // Changing a file's owner needs privileges, so without root this case is skipped, not
      // failed.
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
      ASSERT_EQ(::unlink(path.c_str()), 0);
      logtest::writeFile(path, "precious");
      // Root could still write to this file, so permissions alone do not stop the logger; it has
      // to refuse because of the owner.
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      break;
    case Plant::kDirectory:
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      break;
  }
  // Both entry points are tried, since messages and dumps must refuse alike.
  logMessage(1, "must not land anywhere");
  logDump("%s", "nor this");
  EXPECT_EQ(readFile(victim), "precious");
  if (GetParam() == Plant::kForeignOwner) {
    EXPECT_EQ(readFile(path), "precious");
  }
  struct stat st {};
  // lstat looks at the entry itself; stat would follow the symlink and report the victim.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  if (GetParam() == Plant::kSymlink) {
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  if (GetParam() == Plant::kFifo) {
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

INSTANTIATE_TEST_SUITE_P(Log, PlantedFileTest,
                         ::testing::Values(Plant::kSymlink, Plant::kHardLink, Plant::kFifo,
                                           Plant::kForeignOwner, Plant::kDirectory),
                         [](const ::testing::TestParamInfo<Plant>& info) { return std::string(plantName(info.param)); });

TEST_F(LogFileTest, ConcurrentThreadsWriteWholeLinesInOneStream) {
  makeLogFolder();
  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  std::vector<std::thread> threads;
  // Sized in advance, so each thread writes its own slot and the storage never moves while they
  // run.
  std::vector<long> tids(kThreads);
  // Holds the threads back until all are created, so that their writes overlap as much as
  // possible.
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while the threads start.
    threads.emplace_back([t, &tids, &go] {
      tids[static_cast<std::size_t>(t)] = static_cast<long>(::syscall(SYS_gettid));
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < kLines; ++n) {
        if (n % 3 == 0) {
          logDump("t%d n%d %b", t, n, "xyz", std::uint64_t{3});
        } else {
          logMessage(2, "t%d n%d %s", t, n, std::string(static_cast<std::size_t>(n % 17), '-').c_str());
        }
      }
    });
  }
  go = true;
  // Joining first ensures that all lines are written and that tids can be read without a lock.
  for (auto& th : threads) th.join();

  const auto lines = splitLines(decryptLog(onlyLogFile()));
  const std::size_t header = checkProcessHeader(lines);
  // No line may be lost or split: 8 threads with 150 lines each make 1200 after the header.
  ASSERT_EQ(lines.size(), header + kThreads * kLines);
  // The next line number expected from each thread; a thread not seen yet starts at 0. Lines of
  // different threads may interleave freely.
  std::map<int, int> next;
  for (std::size_t i = header; i < lines.size(); ++i) {
    const std::string msg = messageOf(lines[i]);
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(msg.c_str(), "t%d n%d", &t, &n), 2) << msg;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(n, next[t]) << "lines of one thread stay in order";
    next[t] = n + 1;
    // Rebuilds the text from the numbers just parsed. n = 3 is a dump of "xyz", n = 20 is a
    // message with three dashes, and n = 17 has none and ends in a space.
    const std::string want =
        n % 3 == 0 ? "t" + std::to_string(t) + " n" + std::to_string(n) + " \"\\x78\\x79\\x7a\""
                   : "t" + std::to_string(t) + " n" + std::to_string(n) + " " +
                         std::string(static_cast<std::size_t>(n % 17), '-');
    EXPECT_EQ(msg, want);
    // stol skips nothing but "*[" and stops at the comma, so the id in the line can be compared
    // with the one its thread reported.
    const long tid = std::stol(lines[i].substr(2));
    EXPECT_EQ(tid, tids[static_cast<std::size_t>(t)]);
  }
}

}  // namespace
