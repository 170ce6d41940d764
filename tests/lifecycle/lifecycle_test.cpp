// The library's load and unload as client processes see them: a process
// that ends with everything still open (another one gets its transaction at
// once), and the log lines of load and unload.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "process_util.h"
#include "testing/sim_harness.h"

using lifecycletest::Child;
using lifecycletest::exitedCleanly;

namespace {

constexpr int kHangGuardMs = 20000;  // only catches a hang; no timing is asserted

// ---- ending a process with everything open ------------------------------------

class ProcessEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(ProcessEnd, EndsCleanlyAndAnotherProcessGetsTheTransactionAtOnce) {
  mvxsim::SimDaemon sim;
  Child holder({LIFECYCLE_PROBE, "exit-open", GetParam()});
  ASSERT_EQ(holder.readLine(kHangGuardMs), "ready");
  Child waiter({LIFECYCLE_PROBE, "wait-transaction"});
  ASSERT_EQ(waiter.readLine(kHangGuardMs), "waiting");
  // It is really waiting: the holder has the transaction.
  EXPECT_EQ(waiter.readLine(300), "");

  holder.writeLine("go");
  const int status = holder.wait(kHangGuardMs);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_NE(status, -1) << "the process did not end";
  EXPECT_TRUE(exitedCleanly(status)) << "wait status 0x" << std::hex << status;

  ASSERT_EQ(waiter.readLine(kHangGuardMs), "got");
  const auto got = std::chrono::steady_clock::now();
  std::printf("transaction handed over %lld ms after the holder ended\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(got - ended).count()));
  EXPECT_TRUE(exitedCleanly(waiter.wait(kHangGuardMs)));
}

INSTANTIATE_TEST_SUITE_P(ThroughExitAndReturn, ProcessEnd, ::testing::Values("exit", "return"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---- the log lines of load and unload -----------------------------------------

// A folder with an empty "sc-log" in it, removed afterwards.
class LogHome {
 public:
  LogHome() {
    char tmpl[] = "/tmp/mvx-lifecycle-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) throw std::runtime_error("mkdtemp");
    m_dir = dir;
    mkdir((m_dir + "/sc-log").c_str(), 0700);
  }
  ~LogHome() {
    for (const std::string& f : files()) unlink(f.c_str());
    rmdir((m_dir + "/sc-log").c_str());
    rmdir(m_dir.c_str());
  }
  LogHome(const LogHome&) = delete;
  LogHome& operator=(const LogHome&) = delete;

  std::string env() const { return "SystemDrive=" + m_dir; }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (DIR* d = opendir((m_dir + "/sc-log").c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') out.push_back(m_dir + "/sc-log/" + e->d_name);
      }
      closedir(d);
    }
    return out;
  }

 private:
  std::string m_dir;
};

// The text of each line of a log file, without the "*[tid,ms] " prefix.
std::vector<std::string> logLines(const std::string& file) {
  std::vector<std::string> lines;
  FILE* p = popen((std::string(MVX_LOG_TOOL) + " decrypt '" + file + "'").c_str(), "r");
  if (p == nullptr) return lines;
  char buf[8192];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.compare(0, 2, "*[") == 0) {
      const std::size_t end = line.find("] ");
      if (end != std::string::npos) line.erase(0, end + 2);
    }
    lines.push_back(line);
  }
  EXPECT_EQ(pclose(p), 0);
  return lines;
}

// Runs "lifecycle_probe contexts N" with a log and returns its lines, and
// the probe's process id.
std::vector<std::string> runWithLog(int contexts, pid_t* pid) {
  LogHome home;
  std::vector<std::string> lines;
  {
    Child probe({LIFECYCLE_PROBE, "contexts", std::to_string(contexts)}, {home.env()});
    EXPECT_EQ(probe.readLine(kHangGuardMs), "ready");
    EXPECT_TRUE(exitedCleanly(probe.wait(kHangGuardMs)));
  }
  const std::vector<std::string> files = home.files();
  EXPECT_EQ(files.size(), 1u);
  if (files.size() != 1) return lines;
  const std::string name = files[0];
  const std::size_t at = name.find(".pid");
  *pid = at == std::string::npos ? 0 : static_cast<pid_t>(std::stoul(name.substr(at + 4, 8), nullptr, 16));
  return logLines(name);
}

std::size_t indexOf(const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == text) return i;
  }
  return std::string::npos;
}

std::size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return n;
}

std::string withTid(const std::string& text, pid_t pid) { return text + " TID=" + std::to_string(pid); }

TEST(LifecycleLog, UnloadReleasesEveryLiveContextAndClosesEveryReader) {
  mvxsim::SimDaemon sim;  // a token and a contactless reader
  pid_t pid = 0;
  const std::vector<std::string> lines = runWithLog(2, &pid);
  ASSERT_FALSE(lines.empty());
  // Load: the machine-wide HID lock is the process's first lock, made by
  // the main thread before main() runs.
  const std::size_t created = indexOf(lines, withTid("NamedMutex:NamedMutex(): CreateSemaphoreA()=0x00000001", pid));
  ASSERT_NE(created, std::string::npos);
  EXPECT_LT(created, indexOf(lines, "SCardEstablishContext():"));

  // Unload: one release per live context, in list order; the last one
  // deletes both readers; the machine-wide lock is closed last.
  const std::size_t first = indexOf(lines, "SCardReleaseContext (0x00000001):");
  const std::size_t second = indexOf(lines, "SCardReleaseContext (0x00000002):");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(countPrefix(lines, "SCardReleaseContext ("), 2u);
  EXPECT_NE(indexOf(lines, "Releasing readers because we're releasing last context", second), std::string::npos);
  EXPECT_EQ(countPrefix(lines, "Closing hid device 0x"), 2u);
  std::size_t closing = second;
  for (int i = 0; i < 2; ++i) {
    std::size_t next = closing + 1;
    while (next < lines.size() && lines[next].compare(0, 21, "Closing hid device 0x") != 0) ++next;
    ASSERT_LT(next, lines.size());
    closing = next;
  }
  const std::size_t closed = indexOf(lines, withTid("NamedMutex:NamedMutex(): CloseHandle(0x00000001)=1", pid));
  ASSERT_NE(closed, std::string::npos);
  EXPECT_GT(closed, closing);
}

TEST(LifecycleLog, WithoutAContextTheUnloadOnlyClosesTheMachineWideLock) {
  mvxsim::SimDaemon sim;
  pid_t pid = 0;
  const std::vector<std::string> lines = runWithLog(0, &pid);
  ASSERT_FALSE(lines.empty());
  const std::size_t created = indexOf(lines, withTid("NamedMutex:NamedMutex(): CreateSemaphoreA()=0x00000001", pid));
  const std::size_t closed = indexOf(lines, withTid("NamedMutex:NamedMutex(): CloseHandle(0x00000001)=1", pid));
  ASSERT_NE(created, std::string::npos);
  ASSERT_NE(closed, std::string::npos);
  EXPECT_LT(created, closed);
  EXPECT_EQ(countPrefix(lines, "SCardReleaseContext"), 0u);
  EXPECT_EQ(countPrefix(lines, "Closing hid device"), 0u);
  EXPECT_EQ(countPrefix(lines, "CSCardContext::updateListReaders"), 0u);
}

}  // namespace
