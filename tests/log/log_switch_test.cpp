// The debug switch (MORVEX_DEBUG: plain lines on standard error, notes for
// the user) and the bound of the encrypted log (rotation, files kept).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "diag/log.h"
#include "log_support.h"

namespace {

using logtest::decryptLog;
using logtest::messageOf;
using logtest::splitLines;
using morvex::logDump;
using morvex::logMessage;

// Standard error of the calls made while it lives, in a file.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& file) : m_file(file) {
    std::fflush(stderr);
    m_saved = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Ends the capture; the lines written.
  std::vector<std::string> lines() {
    restore();
    return splitLines(logtest::readFile(m_file));
  }

 private:
  void restore() {
    if (m_saved < 0) return;
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    m_saved = -1;
  }
  std::string m_file;
  int m_saved = -1;
};

class DebugSwitchTest : public logtest::TempDriveTest {
 protected:
  void TearDown() override {
    ::unsetenv("MORVEX_DEBUG");
    morvex::setLogRotationForTesting(0);
    TempDriveTest::TearDown();
  }
  // Sets the switch as a new process would find it.
  void setSwitch(const char* value) {
    ::setenv("MORVEX_DEBUG", value, 1);
    morvex::resetLogForTesting();
  }
  std::string stderrFile() const { return m_drive + "/stderr"; }
};

// The text after "morvex[PID]: *[TID,MS] " of a switch line; "" when the line
// has another form.
std::string switchText(const std::string& line) {
  const std::string head = "morvex[" + std::to_string(::getpid()) + "]: ";
  if (line.compare(0, head.size(), head) != 0) return "";
  return messageOf(line.substr(head.size()));
}

std::vector<std::string> texts(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) out.push_back(switchText(l));
  return out;
}

TEST_F(DebugSwitchTest, LinesOfTheLevelAndAboveGoToStderrWhateverTheConfiguredLevel) {
  struct Case {
    const char* value;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"3", {"event 3", "error 5"}},
      {"5", {"error 5"}},
      // At the detail level the dumps come too, as the log has them.
      {"1", {"detail 1", "entry 2", "event 3", "error 5", "\"APDU\": \"\\x00\\xa4\\x04\\x00\""}},
      {"0", {"detail 1", "entry 2", "event 3", "error 5", "\"APDU\": \"\\x00\\xa4\\x04\\x00\""}},
  };
  const unsigned char apdu[] = {0x00, 0xA4, 0x04, 0x00};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setSwitch(c.value);
    // A configured level that logs nothing to the file does not quiet the
    // switch; no log folder either.
    morvex::setLogLevel(9);
    CapturedStderr err(stderrFile());
    logMessage(1, "detail %d", 1);
    logMessage(2, "entry %d", 2);
    logMessage(3, "event %d", 3);
    logMessage(5, "error %d", 5);
    morvex::logHexDump("APDU", apdu, sizeof apdu);
    EXPECT_EQ(texts(err.lines()), c.shown);
    EXPECT_TRUE(logFiles().empty()) << "no log folder: no file";
  }
}

TEST_F(DebugSwitchTest, TheFileIsWrittenAsWithoutTheSwitch) {
  makeLogFolder();
  setSwitch("5");
  CapturedStderr err(stderrFile());
  logMessage(1, "into the file only");
  logMessage(5, "into both");
  logDump("%s: %b", "dump", "\x01", static_cast<std::uint64_t>(1));
  EXPECT_EQ(texts(err.lines()), std::vector<std::string>{"into both"});
  const std::vector<std::string> lines = splitLines(decryptLog(onlyLogFile()));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(messageOf(lines[lines.size() - 3]), "into the file only");
  EXPECT_EQ(messageOf(lines[lines.size() - 2]), "into both");
  EXPECT_EQ(messageOf(lines.back()), "\"dump\": \"\\x01\"");
}

TEST_F(DebugSwitchTest, AValueThatIsNoLevelIsSaidOnceAndLeavesTheSwitchOff) {
  for (const char* value : {"yes", "12", "", "-1", "3\n"}) {
    SCOPED_TRACE(value);
    setSwitch(value);
    CapturedStderr err(stderrFile());
    logMessage(5, "an error");
    logMessage(5, "another");
    morvex::debugNote("a note");
    const std::vector<std::string> lines = err.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("MORVEX_DEBUG=\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("is not a level"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  }
}

TEST_F(DebugSwitchTest, WithoutTheSwitchNothingReachesStderr) {
  ::unsetenv("MORVEX_DEBUG");
  morvex::resetLogForTesting();
  makeLogFolder();
  CapturedStderr err(stderrFile());
  // A file that cannot be written is not said either.
  logMessage(1, "creates the file");
  const std::string path = onlyLogFile();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  logMessage(6, "an error");
  morvex::debugNote("a note");
  EXPECT_TRUE(err.lines().empty());
}

// A log folder whose file cannot be opened (something else holds its name):
// said once under the switch, every line still on stderr.
TEST_F(DebugSwitchTest, ALogFileThatCannotBeWrittenIsSaidOnce) {
  makeLogFolder();
  setSwitch("5");
  CapturedStderr err(stderrFile());
  logMessage(1, "creates the file");  // below the switch's level
  const std::string path = onlyLogFile();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  logMessage(5, "first");
  logMessage(5, "second");
  logDump("%s", "a dump");
  const std::vector<std::string> lines = err.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string head = "morvex[" + std::to_string(::getpid()) + "]: the log folder exists, but the log file ";
  EXPECT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
  EXPECT_NE(lines[0].find(path + " cannot be written"), std::string::npos) << lines[0];
  EXPECT_EQ(switchText(lines[1]), "first");
  EXPECT_EQ(switchText(lines[2]), "second");
}

// The bound: a full file moves aside and a new one starts; the files of the
// process never grow past kLogFilesKept of them, each a log of its own, and
// together they hold the newest lines without a gap.
TEST_F(DebugSwitchTest, TheLogRotatesAndKeepsABoundedNumberOfFiles) {
  makeLogFolder();
  constexpr std::uint64_t kRotate = 4096;
  morvex::setLogRotationForTesting(kRotate);
  constexpr int kLines = 600;
  const std::string pad(40, 'x');
  for (int i = 0; i < kLines; ++i) logMessage(3, "line %04d %s", i, pad.c_str());

  std::vector<std::string> names = logFiles();
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), static_cast<std::size_t>(morvex::kLogFilesKept));
  // The current file and its older ones, newest first.
  std::string current;
  for (const std::string& n : names) {
    if (n.find(".1.log.bin") == std::string::npos && n.find(".2.log.bin") == std::string::npos &&
        n.find(".3.log.bin") == std::string::npos) {
      current = n;
    }
  }
  ASSERT_FALSE(current.empty());
  const std::string stem = current.substr(0, current.size() - std::string(".log.bin").size());
  std::vector<std::string> ordered{current};
  for (int k = 1; k < morvex::kLogFilesKept; ++k) ordered.push_back(stem + "." + std::to_string(k) + ".log.bin");

  std::vector<int> numbers;  // the line numbers, oldest file first
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
    const std::size_t before = numbers.size();
    const std::string path = logFolder() + "/" + *it;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << *it;
    // A file is moved aside at the first line that finds it full.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_size), kRotate + 200) << *it;
    const std::string text = decryptLog(path);
    EXPECT_EQ(text.rfind("Log file initialized...Process: '", 0), 0u) << *it;
    for (const std::string& l : splitLines(text)) {
      const std::string m = l.rfind("*[", 0) == 0 ? messageOf(l) : "";
      if (m.rfind("line ", 0) == 0) numbers.push_back(std::stoi(m.substr(5, 4)));
    }
    EXPECT_GT(numbers.size(), before) << *it << " holds lines";
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kLines - 1);
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << i;
  EXPECT_GT(numbers.front(), 0) << "the oldest lines are gone";
}

// A full file that cannot be moved aside ends the log: it never grows past
// its bound, and the switch says so once.
TEST_F(DebugSwitchTest, AFullFileThatCannotMoveAsideEndsTheLog) {
  makeLogFolder();
  constexpr std::uint64_t kRotate = 2048;
  morvex::setLogRotationForTesting(kRotate);
  setSwitch("6");
  logMessage(3, "first line");
  const std::string path = onlyLogFile();
  const std::string stem = path.substr(0, path.size() - std::string(".log.bin").size());
  // Directories with an entry in them at every name the files move to:
  // nothing can be moved or removed.
  for (int k = 1; k < morvex::kLogFilesKept; ++k) {
    const std::string dir = stem + "." + std::to_string(k) + ".log.bin";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    logtest::writeFile(dir + "/keep", "x");
  }
  CapturedStderr err(stderrFile());
  for (int i = 0; i < 300; ++i) logMessage(3, "line %04d ........................................", i);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_size), kRotate + 200);
  const std::vector<std::string> lines = err.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("is full and cannot be moved aside"), std::string::npos) << lines[0];
}

}  // namespace
