/*
 * Starts programs with fork and execve in one shared wine environment and collects what they
 * print. Set-up tools go through a blocking helper that captures their output in a file, while a
 * WineProcess keeps pipes to a program's stdin and stdout so that a test can talk to it line by
 * line. Each line read is also recorded, and the value lookups see only what has been read so far.
 * The expected order is prerequisites, build, startWine, the programs, then stopWine.
 */
#include "wine_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace mvxwin {

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Splits PATH at its colons: "/usr/bin:/bin" gives 0 to 8, then a last piece from 9 that has no
// colon and ends the loop. Empty pieces are skipped.
bool onPath(const char* tool) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// The environment of wine's programs: ours without DISPLAY, plus the prefix.
std::vector<std::string> wineEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
    // Inherited values are dropped so that they cannot stand beside the ones appended below.
    if (entry.rfind("WINEPREFIX=", 0) == 0 || entry.rfind("WINEDEBUG=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("WINEPREFIX=" + prefix());
  env.push_back("WINEDEBUG=-all");
  // "n" means native only: wine must load the winscard.dll file and may not fall back to its
  // builtin one.
  env.push_back("WINEDLLOVERRIDES=winscard=n");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs argv with the wine environment; the exit status. The output goes to
// a file, not a pipe: a wineserver or a service that the program starts
// keeps its descriptors open long after the program ends.
int runTool(const std::vector<std::string>& argv, std::string* log, const std::vector<std::string>& env = {}) {
  char outName[] = "/tmp/mvx-wine-XXXXXX";
  const int outFd = mkostemp(outName, O_CLOEXEC);
  if (outFd < 0) return -1;
  // The file lives on through its descriptors and vanishes with the last of them, so no path below
  // has to delete it.
  unlink(outName);
  // Everything the child needs is built before the fork, and these strings must outlive it because
  // envp only points into them.
  const std::vector<std::string> envStrings = wineEnvironment(env);
  std::vector<char*> envp;
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 lose the close-on-exec flag, so the program keeps 1 and 2 but not
    // outFd itself.
    dup2(outFd, 1);
    dup2(outFd, 2);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which would otherwise run or be written twice.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (log != nullptr) {
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    // The child shares this descriptor's file offset, which its writes have moved, so the read
    // keeps a position of its own from 0.
    while ((n = pread(outFd, buf, sizeof buf, at)) > 0) {
      log->append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }
  close(outFd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string prefix() { return MVX_WINE_PREFIX; }
std::string winBuild() { return MVX_WIN_BUILD_DIR; }
std::string wintest() { return winBuild() + "/wintest"; }
std::string driveC() { return prefix() + "/drive_c"; }

std::string missingPrerequisite() {
  if (!onPath("x86_64-w64-mingw32-g++-posix")) {
    return "mingw-w64 (x86_64-w64-mingw32-g++-posix) is not installed; scripts/bootstrap installs it";
  }
  if (access(kWine, X_OK) != 0 || access(kWineServer, X_OK) != 0) {
    return std::string("wine is not installed (") + kWine + "); scripts/bootstrap installs wine64";
  }
  return {};
}

// The script's output is appended to `log`, and `seconds` is set whether the build succeeds or
// not.
int buildWindows(std::string& log, double& seconds) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = runTool({"/bin/sh", std::string(MVX_SOURCE_DIR) + "/scripts/build-windows", winBuild()}, &log);
  seconds = since(t0);
  return rc;
}

// The marker file decides whether the prefix is reused. In that case prefixSeconds stays 0, which
// tells the caller that nothing was made.
bool startWine(std::string& why, double& prefixSeconds) {
  prefixSeconds = 0;
  struct stat st {};
  const std::string ready = prefix() + "/.morvex-ready";
  if (stat(ready.c_str(), &st) != 0) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string log;
    // A half-made prefix of an earlier run is made again.
    runTool({"/bin/rm", "-rf", prefix()}, nullptr);
    if (runTool({kWine, "wineboot", "-i"}, &log) != 0) {
      why = "wineboot failed: " + log;
      return false;
    }
    // Headless: hidden windows need the null graphics driver.
    if (runTool({kWine, "reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/d", "null", "/f"}, &log) != 0 ||
        runTool({kWine, "reg", "add", "HKCU\\Software\\Wine\\DllOverrides", "/v", "winscard", "/d", "native,builtin",
                 "/f"},
                &log) != 0) {
      why = "reg add failed: " + log;
      return false;
    }
    runTool({kWineServer, "-w"}, nullptr);  // the registry is written out
    // Made last, after wineboot, both registry entries and the server's exit, so a run that breaks
    // off earlier leaves no marker and the next one starts afresh.
    const int fd = open(ready.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    prefixSeconds = since(t0);
  }
  if (runTool({kWineServer, "-p"}, &why) != 0) {
    why = "wineserver -p failed: " + why;
    return false;
  }
  // The first program starts the prefix's services; later ones find them.
  std::string log;
  runTool({kWine, "cmd", "/c", "exit"}, &log);
  return true;
}

// WINEPREFIX in the environment selects the server, so those of other prefixes keep running.
void stopWine() { runTool({kWineServer, "-k"}, nullptr); }

WineProcess::WineProcess(const std::string& exe, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  int out[2], in[2];
  // If a pipe cannot be made, the members stay at -1: reads return false, writes do nothing and
  // finish gives -1. Close-on-exec keeps these ends out of other programs started meanwhile, which
  // would hold the pipe open.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  const std::vector<std::string> envStrings = wineEnvironment(env);
  std::vector<char*> envp;
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<std::string> argv = {kWine, exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);
  m_pid = fork();
  if (m_pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // stderr stays away from the pipe: wine's services would hold it open.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execve(cargs[0], cargs.data(), envp.data());
    _exit(127);
  }
  // The parent must give up the child's ends: while it held out[1], reading would never come to
  // the end of the output.
  close(out[1]);
  close(in[0]);
  m_out = out[0];
  m_in = in[1];
}

WineProcess::~WineProcess() {
  if (m_in >= 0) close(m_in);
  if (m_pid > 0) {
    int status = 0;
    // 0 means still running. Any other result must not lead to a kill, since a reaped id may
    // already belong to another process.
    if (waitpid(m_pid, &status, WNOHANG) == 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
  }
  if (m_out >= 0) close(m_out);
}

// Splits at the first '=', so "a=b=c" is stored as key "a" with value "b=c". Lines without a key
// go only to the full output.
void WineProcess::record(const std::string& line) {
  m_output += line + "\n";
  const std::size_t eq = line.find('=');
  if (eq != std::string::npos && eq > 0) m_values.emplace(line.substr(0, eq), line.substr(eq + 1));
}

// Buffered lines are served before the clock is looked at. After a read of "a=1\r\nb=2" this call
// returns "a=1", and "b=2" stays in m_buffer until its line end or the end of the output arrives.
bool WineProcess::readLine(std::string& line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const std::size_t nl = m_buffer.find('\n');
    if (nl != std::string::npos) {
      line = m_buffer.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      m_buffer.erase(0, nl + 1);
      record(line);
      return true;
    }
    if (m_out < 0) return false;
    // Computed anew each round, so a program that sends fragments cannot stretch the time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{m_out, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    const ssize_t n = read(m_out, buf, sizeof buf);
    if (n <= 0) {
      close(m_out);
      m_out = -1;
      if (!m_buffer.empty()) {
        // A last line without a line end gets one here, and the next round delivers it like the
        // others.
        m_buffer.push_back('\n');
        continue;
      }
      return false;
    }
    m_buffer.append(buf, static_cast<std::size_t>(n));
  }
}

// One deadline covers all the lines. Those passed over are consumed but still recorded, so value()
// finds them later. The whole line must match: "ready=1" is not "ready".
bool WineProcess::waitFor(const std::string& want, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readLine(line, static_cast<int>(left.count()))) return false;
    if (line == want) return true;
  }
}

void WineProcess::writeLine(const std::string& line) {
  if (m_in < 0) return;
  const std::string text = line + "\n";
  ssize_t r = write(m_in, text.data(), text.size());
  (void)r;
}

// Reads to the end of the output before waiting, since a program blocked on a full pipe would
// never exit. Both phases share one deadline.
int WineProcess::finish(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  while (m_out >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    readLine(line, static_cast<int>(left.count()));
  }
  if (m_pid <= 0) return -1;
  int status = 0;
  for (;;) {
    // waitpid has no time-out, so the exit is polled every 5 ms until the deadline.
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
      m_pid = -1;
      return -1;
    }
    usleep(5000);
  }
  // The id is spent once reaped: the destructor then has nothing to kill, and a second finish
  // returns -1.
  m_pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A multimap keeps equal keys in the order of insertion, so the last one is the latest line read.
// A missing key and an empty value both give an empty string.
std::string WineProcess::value(const std::string& key) const {
  auto range = m_values.equal_range(key);
  std::string last;
  for (auto it = range.first; it != range.second; ++it) last = it->second;
  return last;
}

std::vector<std::string> WineProcess::all(const std::string& key) const {
  std::vector<std::string> out;
  auto range = m_values.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

int runToEnd(WineProcess& process, int timeoutMs) { return process.finish(timeoutMs); }

}  // namespace mvxwin
