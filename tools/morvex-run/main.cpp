// morvex-run: runs an unchanged PC/SC program on morvex.
//
//   morvex-run [--sim] [--] PROGRAM [ARGS...]
//
// The program finds morvex's libpcsclite.so.1 first on its library path.
// With --sim it also finds the simulator's hidapi substitute, and, unless
// MORVEX_SIM_SOCKET names a simulator already, a `morvex-sim serve` with the
// default devices runs on a private socket for as long as the program does.
//
// The folders are looked up from where this executable lies, so the same
// binary works in the build tree (bin/, lib/pcsclite, lib/hidsim) and in an
// installed tree (bin/, <libdir>/morvex/pcsclite, <libdir>/morvex/hidsim).
//
// Exit status: the program's own; 128+N when signal N ended it, as shells
// report it; 126 when it cannot be run, 127 when it is not found; 125 when
// morvex-run itself fails (usage, no library folder, no simulator).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "morvex_settings.h"

#ifndef MORVEX_RUN_LIBDIR
#define MORVEX_RUN_LIBDIR "../lib"
#endif

namespace {

constexpr int kExitFailure = 125;
constexpr int kExitCannotRun = 126;
constexpr int kExitNotFound = 127;

const char kHelp[] =
    "Usage: morvex-run [--sim] [--] PROGRAM [ARGS...]\n"
    "Run an unchanged PC/SC program on morvex.\n"
    "\n"
    "PROGRAM is started with morvex's libpcsclite.so.1 first on its library\n"
    "path (LD_LIBRARY_PATH), so its PC/SC calls go to morvex and no pcscd is\n"
    "needed. The folders are found from where morvex-run lies, in the build\n"
    "tree as in an installed tree.\n"
    "\n"
    "Exit status: the program's own; 128+N when signal N ended it; 126 when\n"
    "PROGRAM cannot be run, 127 when it is not found, 125 when morvex-run\n"
    "itself fails.\n"
    "\n"
    "Options:\n"
    "  --sim      also put the simulator's hidapi substitute on the library\n"
    "             path, so morvex finds the simulated devices; when\n"
    "             MORVEX_SIM_SOCKET is not set, start `morvex-sim serve` with\n"
    "             the default devices on a private socket for the program's\n"
    "             life, and stop it when the program ends, fails or is killed\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Environment:\n"
    "  MORVEX_SIM_SOCKET  with --sim, the socket of a simulator that already\n"
    "                     runs; morvex-run then starts none\n"
    "  LD_LIBRARY_PATH    kept, after morvex's folders\n"
    "\n"
    "Examples:\n"
    "  $ morvex-run --sim pcsc_scan -r\n"
    "  $ morvex-run --sim opensc-tool -a\n"
    "  $ morvex-run --sim python3 -c 'from smartcard.System import readers; print(readers())'\n"
    "  $ morvex-run opensc-tool -l\n"
    "The first three list the simulator's readers with pcsc_scan, print the ATR\n"
    "of the simulated card with OpenSC and list the readers with pyscard; the\n"
    "last lists the real readers morvex finds.\n";

int usageError(const char* what) {
  std::fprintf(stderr, "morvex-run: %s\nTry 'morvex-run --help'.\n", what);
  return kExitFailure;
}

std::string ownDirectory() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string path(buf.data(), static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The first of the candidate folders that holds `file`; empty when none does.
std::string findFolder(const std::vector<std::string>& candidates, const char* file) {
  for (const auto& dir : candidates) {
    if (!exists(dir + "/" + file)) continue;
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return dir;
    std::string out(real);
    std::free(real);
    return out;
  }
  return {};
}

struct Layout {
  std::string bin;
  std::string pcsclite;
  std::string hidsim;
};

bool findLayout(Layout& out) {
  out.bin = ownDirectory();
  if (out.bin.empty()) {
    std::fprintf(stderr, "morvex-run: cannot tell where morvex-run lies (/proc/self/exe)\n");
    return false;
  }
  const std::string installedLib = out.bin + "/" MORVEX_RUN_LIBDIR "/morvex";
  const std::string buildLib = out.bin + "/../lib";
  out.pcsclite = findFolder({installedLib + "/pcsclite", buildLib + "/pcsclite"}, "libpcsclite.so.1");
  out.hidsim = findFolder({installedLib + "/hidsim", buildLib + "/hidsim"}, "libhidapi-hidraw.so.0");
  if (out.pcsclite.empty()) {
    std::fprintf(stderr, "morvex-run: morvex's libpcsclite.so.1 is not in %s/pcsclite nor in %s/pcsclite\n",
                 installedLib.c_str(), buildLib.c_str());
    return false;
  }
  return true;
}

void prependLibraryPath(const std::vector<std::string>& folders) {
  std::string value;
  for (const auto& f : folders) {
    if (!value.empty()) value += ':';
    value += f;
  }
  const char* old = std::getenv("LD_LIBRARY_PATH");
  if (old != nullptr && *old != '\0') value += std::string(":") + old;
  ::setenv("LD_LIBRARY_PATH", value.c_str(), 1);
}

// --- the simulator ---------------------------------------------------------

// A simulator of morvex-run's own: started before the program, stopped (and
// its private folder removed) when the object goes.
class PrivateSimulator {
 public:
  PrivateSimulator() = default;
  PrivateSimulator(const PrivateSimulator&) = delete;
  PrivateSimulator& operator=(const PrivateSimulator&) = delete;
  ~PrivateSimulator() { stop(); }

  bool start(const std::string& simBinary) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime != nullptr && *runtime == '/' && exists(runtime) ? runtime : "";
    if (base.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
    }
    std::string templ = base + "/morvex-run.XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
      std::fprintf(stderr, "morvex-run: cannot make a private folder in %s: %s\n", base.c_str(),
                   std::strerror(errno));
      return false;
    }
    m_dir = name.data();
    m_socket = m_dir + "/sim.sock";
    if (m_socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
      std::fprintf(stderr, "morvex-run: the socket path %s is too long\n", m_socket.c_str());
      return false;
    }

    m_pid = ::fork();
    if (m_pid < 0) {
      std::fprintf(stderr, "morvex-run: fork: %s\n", std::strerror(errno));
      return false;
    }
    if (m_pid == 0) {
      // A process group of its own, and Ctrl-C ignored (also one that came
      // while it started): Ctrl-C at the terminal is the program's, and the
      // simulator serves it until the program has ended and morvex-run
      // stops it with SIGTERM.
      ::setpgid(0, 0);
      ::signal(SIGINT, SIG_IGN);
      ::signal(SIGQUIT, SIG_IGN);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
      }
      ::execl(simBinary.c_str(), simBinary.c_str(), "serve", "--socket", m_socket.c_str(),
              "--exit-with-parent", static_cast<char*>(nullptr));
      std::fprintf(stderr, "morvex-run: cannot run %s: %s\n", simBinary.c_str(), std::strerror(errno));
      ::_exit(kExitNotFound);
    }
    ::setpgid(m_pid, m_pid);  // the same as the child's own call, whichever runs first
    return waitReady();
  }

  const std::string& socket() const { return m_socket; }

  void stop() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      if (!reap(5000)) {
        ::kill(m_pid, SIGKILL);
        reap(-1);
      }
      m_pid = -1;
    }
    if (!m_socket.empty()) ::unlink(m_socket.c_str());
    if (!m_dir.empty()) ::rmdir(m_dir.c_str());
    m_socket.clear();
    m_dir.clear();
  }

 private:
  // The simulator accepts connections once its devices are plugged; a
  // program that connects from then on sees all of them.
  bool waitReady() {
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        std::fprintf(stderr, "morvex-run: the simulator did not start\n");
        return false;
      }
      if (canConnect()) return true;
      ::poll(nullptr, 0, 25);
    }
    std::fprintf(stderr, "morvex-run: the simulator did not answer on %s within 5 s\n", m_socket.c_str());
    return false;
  }

  bool canConnect() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_socket.c_str(), m_socket.size() + 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  // Waits up to timeoutMs (< 0: for ever) for the simulator to end.
  bool reap(int timeoutMs) {
    for (int waited = 0;; waited += 10) {
      int status = 0;
      const pid_t r = ::waitpid(m_pid, &status, timeoutMs < 0 ? 0 : WNOHANG);
      if (r == m_pid || (r < 0 && errno == ECHILD)) return true;
      if (r < 0 && errno == EINTR) continue;
      if (timeoutMs >= 0 && waited >= timeoutMs) return false;
      ::poll(nullptr, 0, 10);
    }
  }

  std::string m_dir;
  std::string m_socket;
  pid_t m_pid = -1;
};

// --- running the program -----------------------------------------------------

volatile sig_atomic_t g_program = 0;

// A termination request to morvex-run goes on to the program; morvex-run
// cleans up when the program has ended.
void forwardSignal(int sig) {
  if (g_program > 0) ::kill(static_cast<pid_t>(g_program), sig);
}

[[noreturn]] void execProgram(char** argv) {
  ::execvp(argv[0], argv);
  const int err = errno;
  std::fprintf(stderr, "morvex-run: cannot run %s: %s\n", argv[0], std::strerror(err));
  ::_exit(err == ENOENT ? kExitNotFound : kExitCannotRun);
}

int statusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kExitFailure;
}

// The signals that matter while the program runs.
sigset_t heldSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// Runs the program as a child while the simulator serves it, then stops the
// simulator. Called with heldSignals() blocked; `unblocked` is the mask to
// return to.
int runWithSimulator(char** argv, PrivateSimulator& sim, const sigset_t& unblocked) {
  // A stop request that came while the simulator started: nothing to run
  // (a signal that morvex-run was started ignoring stays ignored).
  sigset_t pending;
  sigpending(&pending);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    ::sigaction(sig, nullptr, &current);
    if (sigismember(&pending, sig) && current.sa_handler != SIG_IGN) {
      sim.stop();
      return 128 + sig;
    }
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "morvex-run: fork: %s\n", std::strerror(errno));
    sim.stop();
    return kExitFailure;
  }
  if (pid == 0) {
    ::sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    execProgram(argv);
  }
  g_program = pid;

  // While the program runs, Ctrl-C and Ctrl-\ are the program's to answer
  // (the terminal sends them to it too, as a shell leaves them); TERM and
  // HUP sent to morvex-run are passed on to it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, nullptr);
  ::sigaction(SIGQUIT, &ignore, nullptr);
  struct sigaction forward {};
  forward.sa_handler = forwardSignal;
  sigemptyset(&forward.sa_mask);
  ::sigaction(SIGTERM, &forward, nullptr);
  ::sigaction(SIGHUP, &forward, nullptr);
  ::sigprocmask(SIG_SETMASK, &unblocked, nullptr);

  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  g_program = 0;
  sim.stop();
  if (r < 0) {
    std::fprintf(stderr, "morvex-run: waitpid: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  return statusOf(status);
}

}  // namespace

int main(int argc, char** argv) {
  bool sim = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sim") {
      sim = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("morvex-run (morvex) %s\n", morvex::settings::kVersion);
      return 0;
    } else if (a == "--") {
      ++i;
      break;
    } else if (!a.empty() && a[0] == '-') {
      return usageError(("unknown option " + a).c_str());
    } else {
      break;
    }
  }
  if (i >= argc) return usageError("no PROGRAM given");
  char** program = argv + i;

  Layout layout;
  if (!findLayout(layout)) return kExitFailure;
  if (!sim) {
    prependLibraryPath({layout.pcsclite});
    execProgram(program);
  }

  if (layout.hidsim.empty()) {
    std::fprintf(stderr, "morvex-run: the simulator's hidapi substitute (libhidapi-hidraw.so.0) is not "
                         "installed beside morvex\n");
    return kExitFailure;
  }
  prependLibraryPath({layout.pcsclite, layout.hidsim});
  const char* given = std::getenv("MORVEX_SIM_SOCKET");
  if (given != nullptr && *given != '\0') execProgram(program);

  // Signals that would end morvex-run before it could stop the simulator
  // are held back from here; should morvex-run die all the same, the
  // simulator ends by itself (--exit-with-parent).
  const sigset_t hold = heldSignals();
  sigset_t unblocked;
  ::sigprocmask(SIG_BLOCK, &hold, &unblocked);
  PrivateSimulator simulator;
  if (!simulator.start(layout.bin + "/morvex-sim")) {
    simulator.stop();
    return kExitFailure;
  }
  ::setenv("MORVEX_SIM_SOCKET", simulator.socket().c_str(), 1);
  return runWithSimulator(program, simulator, unblocked);
}
