// A real PC/SC program on morvex over real kernel HID devices: pcsc_scan
// (pcsc-tools) watches the readers while the token is unplugged and plugged
// in again. Only the guest of scripts/test-kernel has what this needs: the
// kernel announces both through uevents, which the library's device-change
// monitor hears (over the hidapi substitute nothing announces a plug; the
// real-programs suite, tests/dropin, covers the unplug there).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/sim_harness.h"

extern char** environ;

namespace {

constexpr char kPcscScan[] = "/usr/bin/pcsc_scan";
constexpr char kTokenAtr[] = "ATR: 3B 95 96 81 31 FE 45 80 53 4D 56 58 98";

// pcsc_scan -n (no ATR analysis) with its output in a file, on morvex's
// libpcsclite.so.1; ended when the object goes.
class PcscScan {
 public:
  explicit PcscScan(const std::string& outPath) : m_out(outPath) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var(*e);
      if (var.rfind("LD_LIBRARY_PATH=", 0) != 0 && var.rfind("PCSCLITE_CSOCK_NAME=", 0) != 0) env.push_back(var);
    }
    const char* libraryPath = std::getenv("LD_LIBRARY_PATH");
    env.push_back(std::string("LD_LIBRARY_PATH=") + MVX_PCSCLITE_DIR +
                  (libraryPath != nullptr && *libraryPath != '\0' ? std::string(":") + libraryPath : ""));
    // No pcscd can answer: every reader shown is morvex's.
    env.push_back("PCSCLITE_CSOCK_NAME=" + outPath + ".no-pcscd");
    std::vector<char*> envp;
    for (std::string& var : env) envp.push_back(&var[0]);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    char arg0[] = "pcsc_scan";
    char arg1[] = "-n";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawn(&m_pid, kPcscScan, &actions, nullptr, argv, envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~PcscScan() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  PcscScan(const PcscScan&) = delete;
  PcscScan& operator=(const PcscScan&) = delete;

  bool started() const { return m_pid > 0; }
  bool running() {
    if (m_pid <= 0) return false;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == 0) return true;
    m_pid = -1;
    return false;
  }
  // The output so far, carriage returns dropped.
  std::string text() const {
    std::ifstream in(m_out);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out;
    for (char c : all) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }

 private:
  std::string m_out;
  pid_t m_pid = -1;
};

constexpr char kScanning[] = "Scanning present readers...";

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The output after the last "Scanning present readers...": the reader list
// pcsc_scan made then, and the events since.
std::string sinceLastScan(const std::string& text) {
  const std::size_t at = text.rfind(kScanning);
  return at == std::string::npos ? std::string() : text.substr(at + sizeof kScanning - 1);
}

// The reader names of that list ("N: NAME" lines right after it).
std::vector<std::string> lastListing(const std::string& text) {
  std::istringstream lines(sinceLastScan(text));
  std::string line;
  std::getline(lines, line);  // the rest of the "Scanning" line
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    const std::size_t colon = line.find(": ");
    if (colon == 0 || colon == std::string::npos || line.find_first_not_of("0123456789") != colon) break;
    names.push_back(line.substr(colon + 2));
  }
  return names;
}

bool hasToken(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (n.rfind("Morvex Token ", 0) == 0) return true;
  }
  return false;
}

// Polls until pred holds or the time is up (the guest runs under emulation).
bool waitFor(const std::function<bool()>& pred, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

TEST(PcscScanOverHidraw, ShowsTheTokenUnpluggedAndPluggedInAgainAndKeepsRunning) {
  if (std::getenv("MVX_KERNEL_GUEST") == nullptr) {
    GTEST_SKIP() << "needs real kernel HID devices and their uevents (scripts/test-kernel)";
  }
  if (access(kPcscScan, X_OK) != 0) GTEST_SKIP() << kPcscScan << " is not installed (Debian package pcsc-tools)";
  mvxsim::SimDaemon sim;
  char folder[] = "/tmp/mvx-pcsc-scan.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string out = std::string(folder) + "/scan.out";
  std::string text;
  {
    PcscScan scan(out);
    ASSERT_TRUE(scan.started());
    const auto shown = [&](const std::function<bool(const std::string&)>& pred) {
      return waitFor([&] {
        text = scan.text();
        return pred(text) || !scan.running();
      }) && scan.running();
    };

    // The token and its card.
    EXPECT_TRUE(shown([&](const std::string& t) { return hasToken(lastListing(t)) && t.find(kTokenAtr) != std::string::npos; }))
        << "the token's card was not shown";

    // Unplugged: the readers are listed again, without the token.
    const int scansBefore = countOf(text, kScanning);
    ASSERT_EQ(sim.ctl("unplug", "token"), "ok");
    EXPECT_TRUE(shown([&](const std::string& t) {
      return countOf(t, kScanning) > scansBefore && !hasToken(lastListing(t));
    })) << "no reader list without the token after the unplug";
    EXPECT_TRUE(scan.running()) << "pcsc_scan ended after the unplug";

    // Plugged in again: a new token reader, and its card with the ATR.
    const int scansUnplugged = countOf(text, kScanning);
    ASSERT_EQ(sim.ctl("plug", "token", "name=again").rfind("ok", 0), 0u);
    EXPECT_TRUE(shown([&](const std::string& t) {
      if (countOf(t, kScanning) <= scansUnplugged || !hasToken(lastListing(t))) return false;
      const std::string since = sinceLastScan(t);
      return since.find("Card inserted") != std::string::npos && since.find(kTokenAtr) != std::string::npos;
    })) << "the token plugged in again was not shown with its card";
    EXPECT_TRUE(scan.running()) << "pcsc_scan ended after the plug";
  }
  std::istringstream lines(text);
  std::string line, shownText;
  while (std::getline(lines, line)) {
    if (line.find_first_not_of(" -\\|/") != std::string::npos) shownText += "  | " + line + "\n";
  }
  std::cout << "pcsc_scan printed:\n" << shownText;
  std::remove(out.c_str());
  rmdir(folder);
}

}  // namespace
