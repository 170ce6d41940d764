/*
 * Runs a simulator process in a fresh temporary directory and turns the test's calls into text
 * commands over its socket. start() writes the scenario, spawns the process, points two
 * environment variables at the directory and returns once a ping is answered. stop() ends the
 * process, removes the files and restores the variables. The process id and directory name record
 * what is still to be undone, so stop() may be called early and again by the destructor. The
 * wrappers for single commands check the reply text and throw on a refusal.
 */
#include <dirent.h>
#include "testing/sim_harness.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "daemon/protocol.h"
#include "daemon/scenario.h"

extern char** environ;

namespace mvxsim {

#ifndef MVXSIM_DEFAULT_BIN
#define MVXSIM_DEFAULT_BIN "morvex-sim"
#endif

std::string simBinary() {
  const char* env = std::getenv("MORVEX_SIM_BIN");
  // A variable that is set but empty counts as unset.
  if (env && *env) return env;
  return MVXSIM_DEFAULT_BIN;
}

std::string SimDaemon::defaultScenario() { return defaultScenarioText(); }

SimDaemon::SimDaemon() { start(defaultScenarioText(), {}); }

SimDaemon::SimDaemon(const std::string& scenario, const std::vector<std::string>& extraArgs) {
  start(scenario, extraArgs);
}

void SimDaemon::start(const std::string& scenario, const std::vector<std::string>& extraArgs) {
  // mkdtemp() replaces the X characters in place, so this has to be a writable array, not a
  // pointer to a literal.
  char tmpl[] = "/tmp/mvxsim-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  m_dir = tmpl;
  m_socket = m_dir + "/sim.sock";
  const std::string scenarioFile = m_dir + "/scenario";
  {
    // The inner block closes, and so flushes, the file before the daemon is spawned to read it.
    std::ofstream f(scenarioFile);
    f << scenario;
  }

  const std::string bin = simBinary();
  // A test process that crashes leaves no daemon behind.
  std::vector<std::string> args = {bin, "serve", "--socket", m_socket, "--scenario", scenarioFile, "--exit-with-parent"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of args, so args must be complete by now and outlive the
  // spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn() returns the error number itself, which is why rc and not errno goes into the
  // message. The child gets the environment as it was before the changes below.
  const int rc = posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    std::string why = "cannot start " + bin + ": " + std::strerror(rc);
    rmdir(m_dir.c_str());
    throw std::runtime_error(why);
  }
  m_pid = pid;

  const char* old = std::getenv("MORVEX_SIM_SOCKET");
  // Whether the variable existed is kept apart from its value, so that stop() can tell an empty
  // value from an unset one.
  m_hadEnv = old != nullptr;
  if (old) m_oldEnv = old;
  setenv("MORVEX_SIM_SOCKET", m_socket.c_str(), 1);
  // A lock folder of this daemon's own for the per-user lock files, so each
  // test starts with fresh ones. (The devices' own locks are on their nodes,
  // which are this daemon's.)
  const char* oldXdg = std::getenv("XDG_RUNTIME_DIR");
  m_hadXdg = oldXdg != nullptr;
  if (oldXdg) m_oldXdg = oldXdg;
  setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      // The child has just been reaped, so its id must not be signalled again. stop() then only
      // cleans up files and environment; it is called by hand because no destructor runs when a
      // constructor throws.
      m_pid = -1;
      stop();
      throw std::runtime_error("morvex-sim serve exited at start (status " + std::to_string(status) +
                               "); scenario:\n" + scenario);
    }
    // The socket's file alone does not prove that the daemon answers. A failed ping leads to
    // another round, and its reply is kept for the timeout message.
    if (access(m_socket.c_str(), F_OK) == 0) {
      last = wire::control(m_socket, {"ping"}, 2000);
      if (last == "ok") return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop();
  throw std::runtime_error("morvex-sim serve did not become ready: " + last);
}

// The result stays 0 when there is no child left to wait for, as on a second call.
int SimDaemon::stop() {
  int status = 0;
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool done = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        done = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!done) {
      kill(m_pid, SIGKILL);
      // This wait may block, since SIGKILL cannot be caught; it reaps the child and fills in the
      // status.
      waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
  }
  // Clearing the name below makes this block run once, so a later call cannot overwrite
  // environment values set since.
  if (!m_dir.empty()) {
    unlink(m_socket.c_str());
    unlink((m_dir + "/scenario").c_str());
    // The per-user lock files, and the device nodes of a daemon that did
    // not end by itself.
    for (const std::string& folder : {m_dir + "/morvex", m_socket + ".nodes"}) {
      if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
          // Skipping names with a leading dot leaves out the "." and ".." entries.
          if (e->d_name[0] != '.') unlink((folder + "/" + e->d_name).c_str());
        }
        closedir(d);
        rmdir(folder.c_str());
      }
    }
    // rmdir() removes only an empty directory, so the files and subfolders have to go first.
    rmdir(m_dir.c_str());
    m_dir.clear();
    if (m_hadXdg) {
      setenv("XDG_RUNTIME_DIR", m_oldXdg.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    if (m_hadEnv) {
      setenv("MORVEX_SIM_SOCKET", m_oldEnv.c_str(), 1);
    } else {
      unsetenv("MORVEX_SIM_SOCKET");
    }
  }
  return status;
}

SimDaemon::~SimDaemon() { stop(); }

std::string SimDaemon::ctlArgs(const std::vector<std::string>& args) { return wire::control(m_socket, args); }

std::string SimDaemon::plug(const std::string& scenarioLine) {
  const std::string reply = ctl("plug", scenarioLine);
  // Searching backwards from position 0 makes this a prefix test: "ok sim-12:3" passes and yields
  // "sim-12:3".
  if (reply.rfind("ok ", 0) != 0) throw std::runtime_error("plug '" + scenarioLine + "': " + reply);
  return reply.substr(3);
}

void SimDaemon::unplug(const std::string& dev) {
  const std::string reply = ctl("unplug", dev);
  if (reply != "ok") throw std::runtime_error("unplug " + dev + ": " + reply);
}

std::vector<std::string> SimDaemon::record(const std::string& dev) {
  const std::string reply = ctl("record", dev);
  // A good reply has a varying number of lines, so only the error prefix can be tested.
  if (reply.rfind("error:", 0) == 0) throw std::runtime_error("record " + dev + ": " + reply);
  std::vector<std::string> lines;
  std::istringstream in(reply);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first) {  // "ok"
      first = false;
      continue;
    }
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

void SimDaemon::recordClear(const std::string& dev) {
  const std::string reply = ctl("record-clear", dev);
  if (reply != "ok") throw std::runtime_error("record-clear " + dev + ": " + reply);
}

bool SimDaemon::overlap(const std::string& dev) {
  const std::string reply = ctl("overlap", dev);
  if (reply == "ok yes") return true;
  if (reply == "ok no") return false;
  // Any other reply throws, so an error is not mistaken for "no overlap".
  throw std::runtime_error("overlap " + dev + ": " + reply);
}

void SimDaemon::overlapClear(const std::string& dev) {
  const std::string reply = ctl("overlap-clear", dev);
  if (reply != "ok") throw std::runtime_error("overlap-clear " + dev + ": " + reply);
}

}  // namespace mvxsim
