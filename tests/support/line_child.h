// A child process of a test, driven in lines over its standard input and
// output. Killed and reaped by the destructor.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace mvxtest {

class LineChild {
 public:
  // argv[0] is the program's path.
  explicit LineChild(std::vector<std::string> argv) {
    int out[2];
    int in[2];
    if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe");
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(in[0], STDIN_FILENO);
      close(out[0]);
      close(out[1]);
      close(in[0]);
      close(in[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    m_out = out[0];
    m_in = in[1];
  }
  ~LineChild() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
    if (m_in >= 0) close(m_in);
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // One line to the child's standard input.
  void send(const std::string& l) {
    const std::string text = l + "\n";
    EXPECT_EQ(write(m_in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next line, or "(timeout)" when nothing came for timeoutMs, or "(eof)".
  std::string line(int timeoutMs) {
    for (;;) {
      const auto nl = m_buffer.find('\n');
      if (nl != std::string::npos) {
        std::string l = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return l;
      }
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return "(timeout)";
      char chunk[512];
      const ssize_t n = read(m_out, chunk, sizeof chunk);
      if (n <= 0) return "(eof)";
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Kills the child with SIGKILL and reaps it.
  void killNow() {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  // Waits for the child; its exit status, or -1.
  int wait() {
    int status = 0;
    if (waitpid(m_pid, &status, 0) != m_pid) return -1;
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  int m_in = -1;
  std::string m_buffer;
};

}  // namespace mvxtest
