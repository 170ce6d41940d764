// morvex-sim: the device simulator.
//
//   morvex-sim serve [--socket PATH] [--scenario FILE] [--uhid] [--verbose]
//                    [--exit-with-parent]
//   morvex-sim ctl [--socket PATH] COMMAND [ARG ...]
//   morvex-sim vicc-card ...
//
// See docs/simulator.md.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/protocol.h"
#include "daemon/tcp_relay.h"
#include "daemon/scenario.h"
#include "daemon/server.h"
#include "model/factory.h"
#include "morvex_settings.h"

namespace {

// Printed on stderr with exit status 2 when the command line is wrong, and on stdout ahead of
// kHelp when help was asked for.
const char kUsage[] =
    "Usage: morvex-sim serve [--socket PATH] [--scenario FILE] [--uhid] [OPTION]...\n"
    "  or:  morvex-sim ctl [--socket PATH] COMMAND [ARG ...]\n"
    "  or:  morvex-sim vicc-card [ARG ...]\n"
    "  or:  morvex-sim --help | --version\n";

// The option list repeats what serve() parses and the exit statuses repeat what serve() and ctl()
// return, so a change to either needs the same change here.
const char kHelp[] =
    "Simulate the USB HID devices morvex drives: a token with its contact card,\n"
    "and a PN53x contactless reader with its cards and tags.\n"
    "\n"
    "`serve' runs the daemon that holds the devices. Programs reach them\n"
    "through the simulator's hidapi substitute (libhidapi-hidraw.so.0 in\n"
    "morvex's hidsim folder) put first on their library path; `morvex-run\n"
    "--sim' does that, and starts a daemon of its own. `ctl' sends one control\n"
    "command to a running daemon and prints its reply. `vicc-card' serves the\n"
    "test card to vsmartcard's vpcd driver of pcscd, for comparisons.\n"
    "\n"
    "The socket is PATH, else $MORVEX_SIM_SOCKET, else\n"
    "$XDG_RUNTIME_DIR/morvex-sim.sock, else /tmp/morvex-sim-<uid>.sock.\n"
    "Without a scenario the daemon offers a token `token' with the test card\n"
    "inserted and a contactless reader `nfc' with a type A card and a Mifare\n"
    "Classic 1K tag.\n"
    "\n"
    "Exit status: 0 success; 1 when the daemon cannot start or a control\n"
    "command's reply is an error; 2 on a usage error.\n"
    "\n"
    "Options:\n"
    "  --socket PATH       the daemon's socket\n"
    "  --scenario FILE     serve the devices of a scenario file in place of\n"
    "                      the default ones\n"
    "  --uhid              serve the devices as kernel HID devices (uhid)\n"
    "  --uhid-path PATH    the uhid device (default /dev/uhid)\n"
    "  --verbose           say what the daemon serves\n"
    "  --exit-with-parent  end when the process that started the daemon ends\n"
    "  --tcp HOST:PORT     also listen on TCP, for Windows programs under wine\n"
    "                      (their hidapi substitute reads MORVEX_SIM_TCP)\n"
    "  --help              print this help and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "Control commands (ctl):\n"
    "  ping, list, plug LINE, unplug DEV, fault DEV KIND [ARG], record DEV,\n"
    "  record-clear DEV, overlap DEV, overlap-clear DEV, stats DEV,\n"
    "  model DEV ARGS, shutdown, and any model command as CMD DEV [ARG ...]\n"
    "  (insert, remove, state, ...). DEV is a device name, path or number.\n"
    "\n"
    "Environment:\n"
    "  MORVEX_SIM_SOCKET   the socket, when --socket is not given\n"
    "\n"
    "Examples:\n"
    "  $ export MORVEX_SIM_SOCKET=/tmp/sim.sock\n"
    "  $ morvex-sim serve &\n"
    "  $ morvex-run --sim pcsc_scan -r\n"
    "  $ morvex-sim ctl remove token\n"
    "  $ morvex-sim ctl list\n"
    "  $ morvex-sim ctl shutdown\n";

void usage(FILE* out) { std::fputs(kUsage, out); }

// Gets the arguments after the word "serve". Returns 2 for a bad option or an unreadable scenario,
// 1 when the relay or the server cannot start, and 0 once the server's run has returned.
int serve(int argc, char** argv) {
  mvxsim::ServerOptions options;
  // The defaults go in first so that the loop below only has to overwrite them; when an option is
  // repeated, the last one wins.
  options.socketPath = mvxsim::wire::socketPath();
  options.scenarioText = mvxsim::defaultScenarioText();
  std::string tcpAddress;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but stands last matches none of its branches and ends in the
    // usage error: for "serve --socket", i is 0 and argc is 1, so hasValue is false.
    const bool hasValue = i + 1 < argc;
    if (a == "--socket" && hasValue) {
      options.socketPath = argv[++i];
    } else if (a == "--scenario" && hasValue) {
      // The increment makes argv[i] the file name, which the error message below relies on.
      std::ifstream f(argv[++i]);
      if (!f) {
        std::fprintf(stderr, "morvex-sim: cannot read scenario %s\n", argv[i]);
        return 2;
      }
      std::stringstream ss;
      ss << f.rdbuf();
      options.scenarioText = ss.str();
    } else if (a == "--uhid") {
      options.uhid = true;
    } else if (a == "--uhid-path" && hasValue) {
      options.uhidPath = argv[++i];
    } else if (a == "--verbose") {
      options.verbose = true;
    } else if (a == "--exit-with-parent") {
      options.parentPid = static_cast<int>(getppid());
    } else if (a == "--tcp" && hasValue) {
      tcpAddress = argv[++i];
    } else {
      usage(stderr);
      return 2;
    }
  }

  // Signals arrive through a descriptor of the accept loop, in no thread.
  sigset_t set;
  // A signalfd only delivers signals that are blocked; otherwise their default action would end
  // the process. The mask is set before the relay and the server exist because threads inherit it
  // from their creator, so one started later cannot take these signals either.
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Without this, writing to a connection whose peer has gone would kill the daemon; now the write
  // fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  const int sfd = signalfd(-1, &set, SFD_CLOEXEC);

  // The inner block makes the server, then the relay, be destroyed before sfd is closed, as locals
  // go in reverse order of declaration.
  int rc = 0;
  {
    // The TCP listener relays to the Unix socket; it listens before the
    // socket is bound, so it is ready once the socket answers.
    mvxsim::TcpRelay relay;
    mvxsim::Server server;
    std::string error;
    // The relay is skipped without --tcp. If the server then fails to start, a relay already
    // started is taken down by its destructor at the end of the block.
    if (!tcpAddress.empty() && !relay.start(tcpAddress, options.socketPath, error)) {
      std::fprintf(stderr, "morvex-sim: %s\n", error.c_str());
      rc = 1;
    } else if (!server.start(options, error)) {
      std::fprintf(stderr, "morvex-sim: %s\n", error.c_str());
      rc = 1;
    } else {
      if (options.verbose) std::fprintf(stderr, "morvex-sim: serving %s\n", options.socketPath.c_str());
      if (options.verbose && !tcpAddress.empty()) {
        std::fprintf(stderr, "morvex-sim: serving tcp port %u\n", static_cast<unsigned>(relay.port()));
      }
      // Holds this thread until the server stops; rc is still 0 then, so an ordinary end reports
      // success.
      server.run(sfd);
    }
  }
  if (sfd >= 0) close(sfd);
  return rc;
}

// Gets the arguments after the word "ctl". Here --socket counts only as the first argument, since
// everything after it belongs to the command: "--socket /tmp/s list" gives i = 2 and the command
// {"list"}.
int ctl(int argc, char** argv) {
  std::string socket = mvxsim::wire::socketPath();
  int i = 0;
  if (argc >= 2 && std::strcmp(argv[0], "--socket") == 0) {
    socket = argv[1];
    i = 2;
  }
  // Catches both a bare "ctl" and "ctl --socket PATH" with no command behind it, where i and argc
  // are both 2.
  if (i >= argc) {
    usage(stderr);
    return 2;
  }
  std::vector<std::string> args(argv + i, argv + argc);
  const std::string reply = mvxsim::wire::control(socket, args);
  std::printf("%s\n", reply.c_str());
  // rfind with position 0 is a prefix test. The reply goes to stdout even when it is an error, so
  // scripts should look at the exit status.
  return reply.rfind("error:", 0) == 0 ? 1 : 0;
}

}  // namespace

// Dispatches on the first word. serve() and ctl() get only what follows that word, while
// viccCardMain keeps it as its argv[0], as a main function would expect.
int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "serve") return serve(argc - 2, argv + 2);
  if (cmd == "ctl") return ctl(argc - 2, argv + 2);
  if (cmd == "vicc-card") return mvxsim::viccCardMain(argc - 1, argv + 1);
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    usage(stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (cmd == "--version") {
    std::printf("morvex-sim (morvex) %s\n", morvex::settings::kVersion);
    return 0;
  }
  usage(stderr);
  return 2;
}
