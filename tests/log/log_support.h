// Helpers of the log tests: a temporary SystemDrive with an sc-log folder,
// reading back and decrypting log files, running commands.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace logtest {

// A fresh temporary folder used as SystemDrive; the log state is reset so
// the next log call starts a new file there.
class TempDriveTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Creates <drive>/sc-log.
  void makeLogFolder();
  std::string logFolder() const { return m_drive + "/sc-log"; }
  // Names of the entries in the log folder.
  std::vector<std::string> logFiles() const;
  // The one log file (fails the test when there is not exactly one).
  std::string onlyLogFile() const;

  std::string m_drive;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// Plain text of a log file (header checked, stream decrypted here).
std::string decryptLog(const std::string& path);

// Lines of the text after the process header: the text following the
// "OS Version"/"Date" block, split at line feeds (the last empty piece dropped).
std::vector<std::string> splitLines(const std::string& text);

// The message part of a "*[tid,ms] message" line; "" with a test failure if
// the line does not have that form.
std::string messageOf(const std::string& line);

struct CommandResult {
  int exitCode = -1;
  std::string out;
};
CommandResult runCommand(const std::string& command);

std::string hex(const unsigned char* p, std::size_t n);

}  // namespace logtest
