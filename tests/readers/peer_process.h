// A child process driven over its stdin/stdout, one line per command.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

// Starts a child program with its stdin and stdout on two pipes, so a test can drive it line by
// line. The constructor spawns it, commands go down one pipe, and answers collect in a buffer from
// which whole lines are cut. Setup and write failures throw, while a silent or ended child shows
// up as a marker string. The child never outlives the object.
extern char** environ;

namespace mvxtest {

class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other spawned children; the dup2 copies on 0 and 1
    // stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // While the parent held this write end, a dead child would never give end of file.
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0]);
  }
  ~PeerProcess() {
    if (m_in >= 0) close(m_in);
    if (m_out >= 0) close(m_out);
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  void send(const std::string& line) {
    std::string l = line + "\n";
    if (write(m_in, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write");
  }

  // The next line, or "<timeout>" / "<eof>".
  std::string readLine(int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // Buffered lines come before the deadline check: after reading "ok\ndone 0\n", the next call
      // returns "done 0" without polling.
      auto nl = m_buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(m_out, buf, sizeof buf);
      if (n <= 0) return "<eof>";
      m_buffer.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Read any outstanding answer first, or it is returned as this command's.
  std::string ask(const std::string& line, int timeoutMs = 10000) {
    send(line);
    return readLine(timeoutMs);
  }

  void killNow() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      // Once reaped, the child has released its descriptors and file locks.
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_buffer;
};

}  // namespace mvxtest
