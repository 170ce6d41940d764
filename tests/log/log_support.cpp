/*
 * Gives each log test a private temporary drive and a way to read back what the logger wrote
 * there. The fixture points SystemDrive at a new folder and resets the process-wide log state
 * before and after the test, so neither files nor level carry over. Reading back goes in steps:
 * onlyLogFile finds the path, decryptLog checks the 16-byte header and decodes the rest,
 * splitLines cuts the text, and messageOf strips the prefix of one line.
 */
#include "log_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto/des.h"
#include "diag/log.h"
#include "morvex_settings.h"

namespace logtest {

void TempDriveTest::SetUp() {
  char tmpl[] = "/tmp/mvx-logtest.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // mkdtemp has replaced the X characters in place, so the template must be copied after the call.
  m_drive = tmpl;
  ::setenv("SystemDrive", m_drive.c_str(), 1);
  morvex::resetLogForTesting();
  morvex::setLogLevel(1);
}

void TempDriveTest::TearDown() {
  morvex::resetLogForTesting();
  morvex::setLogLevel(1);
  ::unsetenv("SystemDrive");
  // The error_code overload keeps a failed cleanup from throwing out of TearDown.
  std::error_code ec;
  std::filesystem::remove_all(m_drive, ec);
}

void TempDriveTest::makeLogFolder() { ASSERT_EQ(::mkdir(logFolder().c_str(), 0700), 0); }

std::vector<std::string> TempDriveTest::logFiles() const {
  std::vector<std::string> names;
  // With an error_code, an absent folder gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(logFolder(), ec)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

std::string TempDriveTest::onlyLogFile() const {
  const auto names = logFiles();
  EXPECT_EQ(names.size(), 1u);
  return names.empty() ? std::string() : logFolder() + "/" + names[0];
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string decryptLog(const std::string& path) {
  const std::string raw = readFile(path);
  EXPECT_GE(raw.size(), 16u);
  // EXPECT_GE records a failure but goes on, so this return protects the fixed-offset reads below.
  if (raw.size() < 16) return {};
  EXPECT_EQ(raw.substr(0, 8), "Salted__");
  EXPECT_EQ(std::memcmp(raw.data() + 8, morvex::settings::kLogSalt, 8), 0);
  std::uint8_t key[24];
  std::memcpy(key, morvex::settings::kLogK1, 8);
  std::memcpy(key + 8, morvex::settings::kLogK2, 8);
  std::memcpy(key + 16, morvex::settings::kLogK3, 8);
  morvex::TripleDesSchedule ks;
  // CFB runs the block cipher forwards in both directions, hence kEncrypt although the data is
  // being decrypted.
  morvex::tripleDesSetKey(key, morvex::DesDirection::kEncrypt, ks);
  morvex::TripleDesCfb64 cfb(ks);
  cfb.resume(morvex::settings::kLogIv, nullptr, 0);
  std::string text(raw.size() - 16, '\0');
  cfb.decrypt(reinterpret_cast<const std::uint8_t*>(raw.data() + 16),
              reinterpret_cast<std::uint8_t*>(&text[0]), text.size());
  return text;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\n\nb\n" gives "a", "" and "b": inner empty lines are kept, and the final line feed adds
  // none.
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string messageOf(const std::string& line) {
  // "*[" at least 4 digits "," at least 8 digits "] " (no regex: lines can be
  // a megabyte long).
  auto digits = [&](std::size_t& i) {
    const std::size_t from = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    return i - from;
  };
  std::size_t i = 2;
  // digits moves i past the run it counts, so the order of these tests matters. For
  // "*[0123,00004567] hi", i goes from 2 to 6 at the comma, then from 7 to 15 at the bracket, and
  // the message starts at 17.
  bool ok = line.compare(0, 2, "*[") == 0 && digits(i) >= 4 && i < line.size() && line[i] == ',';
  if (ok) {
    ++i;
    ok = digits(i) >= 8 && line.compare(i, 2, "] ") == 0;
  }
  if (!ok) {
    ADD_FAILURE() << "not a log line: " << line.substr(0, 200);
    return {};
  }
  return line.substr(i + 2);
}

CommandResult runCommand(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  // A command ended by a signal gives -1, the same value as a failed popen.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string hex(const unsigned char* p, std::size_t n) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

}  // namespace logtest
