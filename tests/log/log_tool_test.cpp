// morvex-log: usage, errors and exit codes, and following a growing file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "diag/log.h"
#include "log_support.h"

namespace {

using logtest::runCommand;

class LogToolTest : public logtest::TempDriveTest {};

std::string tool() { return MVX_LOG_TOOL; }

TEST_F(LogToolTest, UsageErrorsAndFormatErrorsHaveTheirExitCodes) {
  // Long enough to hold a header, so the tool has to reject it for its content; the next file has
  // the right marker but lacks the salt.
  logtest::writeFile(m_drive + "/garbage.bin", "this is not a morvex log at all");
  logtest::writeFile(m_drive + "/short.bin", "Salted__");
  struct Row {
    std::string args;
    int exitCode;
    std::string inOutput;
  };
  // Mistakes on the command line exit with 1 and problems with files or folders with 2; asking for
  // help is a success. "decrypt a b" gives 1 although neither file exists, so the arguments are
  // counted before anything is opened.
  const std::vector<Row> rows = {
      {"", 1, "no command"},
      {"--help", 0, "Usage: morvex-log decrypt FILE"},
      {"bogus", 1, "unknown command bogus"},
      {"decrypt", 1, "exactly one FILE"},
      {"decrypt a b", 1, "exactly one FILE"},
      {"follow", 1, "one FILE or --latest"},
      {"follow --bogus", 1, "unknown option --bogus"},
      {"decrypt " + m_drive + "/missing.bin", 2, "cannot open"},
      {"decrypt " + m_drive, 2, "not a regular file"},
      {"decrypt " + m_drive + "/garbage.bin", 2, "not a morvex log file"},
      {"decrypt " + m_drive + "/short.bin", 2, "shorter than its header"},
      {"follow --latest", 2, "cannot open the log folder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    // runCommand captures standard output only, so error messages are redirected into it.
    const auto r = runCommand(tool() + " " + row.args + " 2>&1");
    EXPECT_EQ(r.exitCode, row.exitCode);
    EXPECT_NE(r.out.find(row.inOutput), std::string::npos) << r.out;
  }
  // Must come after the table, whose last row needs the folder to be absent. With an empty folder
  // the exit code stays 2 but the message changes.
  makeLogFolder();
  const auto r = runCommand(tool() + " follow --latest 2>&1");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.out.find("no log files"), std::string::npos) << r.out;
}

// A child process running morvex-log with its stdout in a pipe.
class Follower {
 public:
  // If pipe or fork fails, the object stays usable: readUntil then returns what it has, and the
  // test fails on the missing text.
  explicit Follower(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      // The pointers refer to path and args, which stay alive until execv replaces the process.
      // The list must end with a null pointer.
      std::vector<char*> argv;
      const std::string path = tool();
      argv.push_back(const_cast<char*>(path.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent keeps only the read end. With its write end closed, a read reports end of file
    // once the child is gone.
    m_fd = fds[0];
  }
  ~Follower() {
    // The check matters: kill with -1 would signal every process the user may signal. waitpid then
    // collects the child, so no zombie remains.
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_fd >= 0) ::close(m_fd);
  }
  // Reads until the output ends with `tail` or 10 s pass.
  std::string readUntil(const std::string& tail) {
    // Output accumulates in m_out over successive calls, and the tail is compared with the end of
    // all of it. On a timeout the text so far is returned, so the caller's comparison fails with
    // something to show.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (m_out.size() >= tail.size() &&
          m_out.compare(m_out.size() - tail.size(), tail.size(), tail) == 0) {
        break;
      }
      pollfd p{m_fd, POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop notice the deadline even when no output arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(m_fd, buf, sizeof buf);
      // End of file or a read error: no more output will come.
      if (n <= 0) break;
      m_out.append(buf, static_cast<std::size_t>(n));
    }
    return m_out;
  }

 private:
  pid_t m_pid = -1;
  int m_fd = -1;
  std::string m_out;
};

TEST_F(LogToolTest, FollowPrintsTheTextAsTheFileGrows) {
  makeLogFolder();
  morvex::logMessage(1, "before following");
  const std::string path = onlyLogFile();
  // The file already has content, so the follower must print the existing text before waiting for
  // more.
  Follower f({"follow", path});
  EXPECT_NE(f.readUntil("before following\n").find("Log file initialized..."), std::string::npos);
  // Lines of many lengths leave partial cipher blocks between reads.
  for (int i = 0; i < 20; ++i) {
    morvex::logMessage(1, "grow %d %s", i, std::string(static_cast<std::size_t>(i), '+').c_str());
    // Waiting only on every fourth line makes the follower meet both single lines and batches. For
    // i = 0 the tail is just a line feed, which the output already ends with, so that call returns
    // at once.
    if (i % 4 == 0) f.readUntil(std::string(static_cast<std::size_t>(i), '+') + "\n");
  }
  const std::string out = f.readUntil("grow 19 " + std::string(19, '+') + "\n");
  // f has collected everything since the start, so this compares the whole file and not just the
  // last lines.
  EXPECT_EQ(out, logtest::decryptLog(path));
}

TEST_F(LogToolTest, FollowLatestPicksTheNewestFileInTheLogFolder) {
  makeLogFolder();
  const std::string older = logFolder() + "/older.log.bin";
  // Marker and eight more bytes: a complete header with no text after it.
  logtest::writeFile(older, std::string("Salted__") + std::string(8, '\0'));
  // Access and modification time are set far back, so the order does not depend on how finely the
  // file system records two quick writes.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, older.c_str(), old, 0), 0);
  morvex::logMessage(1, "the newest");
  // onlyLogFile would fail here because the folder holds two files, so the name that is not the
  // older one is looked up.
  const std::string path = logFolder() + "/" + [&] {
    for (const auto& n : logFiles()) {
      if (n != "older.log.bin") return n;
    }
    return std::string();
  }();
  // The child inherits SystemDrive from the fixture, so --latest searches this test's folder.
  Follower f({"follow", "--latest"});
  const std::string out = f.readUntil("the newest\n");
  EXPECT_EQ(out, logtest::decryptLog(path));
}

}  // namespace
