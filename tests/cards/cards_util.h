// Helpers of the card tests: contexts, connections, APDUs as hex, sentinels
// and child processes that use the library at the same time.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvex/winscard.h"

namespace cardstest {

// The reader names of the default simulated devices.
constexpr char kToken[] = "Morvex Token 00";
constexpr char kNfc[] = "Morvex NFC Reader 01";

// What a failing call must leave in an out-parameter.
constexpr DWORD kSentinel = 0xdeadbeef;
constexpr SCARDHANDLE kHandleSentinel = static_cast<SCARDHANDLE>(0xdeadbeef);

using Bytes = std::vector<std::uint8_t>;

// "00 A4 04 00" -> bytes (blanks ignored).
inline Bytes hex(const std::string& text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

inline std::string toHex(const std::uint8_t* p, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s.push_back(' ');
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

// A context for one test, released at the end.
class Context {
 public:
  Context() { EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_h), SCARD_S_SUCCESS); }
  ~Context() {
    if (m_h != 0) SCardReleaseContext(m_h);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  SCARDCONTEXT get() const { return m_h; }
  // Releases now (the destructor then does nothing).
  void release() {
    SCardReleaseContext(m_h);
    m_h = 0;
  }

 private:
  SCARDCONTEXT m_h = 0;
};

// Connects and expects success; the handle and protocol go to the outputs.
inline SCARDHANDLE connectOk(SCARDCONTEXT ctx, const char* reader, DWORD protocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                             DWORD share = SCARD_SHARE_SHARED, DWORD* active = nullptr) {
  SCARDHANDLE h = kHandleSentinel;
  DWORD proto = kSentinel;
  EXPECT_EQ(SCardConnectA(ctx, reader, share, protocols, &h, &proto), SCARD_S_SUCCESS) << reader;
  if (active != nullptr) *active = proto;
  return h;
}

// One APDU with a buffer of bufferSize bytes; rv receives the result. The
// response is empty unless the call succeeded.
inline Bytes transmit(SCARDHANDLE h, const Bytes& apdu, LONG* rv = nullptr, DWORD bufferSize = 65536 + 16) {
  Bytes buf(bufferSize);
  DWORD len = bufferSize;
  LONG r = SCardTransmit(h, SCARD_PCI_T1, apdu.data(), apdu.size(), nullptr, buf.data(), &len);
  if (rv != nullptr) *rv = r;
  else EXPECT_EQ(r, SCARD_S_SUCCESS) << toHex(apdu);
  if (r != SCARD_S_SUCCESS) return {};
  buf.resize(len);
  return buf;
}

// The status word of a response, "90 00".
inline std::string sw(const Bytes& response) {
  if (response.size() < 2) return "(none)";
  return toHex(response.data() + response.size() - 2, 2);
}

// The native test card's APDU counter (APDUs since power-on, this one
// included).
inline std::uint32_t apduCount(SCARDHANDLE h) {
  Bytes r = transmit(h, hex("80 F4 00 00 04"));
  if (r.size() != 6) {
    ADD_FAILURE() << "COUNT answered " << toHex(r);
    return 0;
  }
  return std::uint32_t{r[0]} << 24 | std::uint32_t{r[1]} << 16 | std::uint32_t{r[2]} << 8 | r[3];
}

// A child process running the card probe (cards_probe.cpp), talking in
// lines on its standard output. Killed and reaped by the destructor.
class Probe {
 public:
  explicit Probe(const std::vector<std::string>& args) {
    int fds[2];
    int in[2];
    if (pipe(fds) != 0 || pipe(in) != 0) throw std::runtime_error("pipe");
    m_pid = fork();
    if (m_pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      dup2(in[0], STDIN_FILENO);
      close(fds[0]);
      close(fds[1]);
      close(in[0]);
      close(in[1]);
      std::vector<char*> argv;
      std::string bin = CARDS_PROBE;
      argv.push_back(bin.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    close(in[0]);
    m_out = fds[0];
    m_in = in[1];
  }
  ~Probe() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
    if (m_in >= 0) close(m_in);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // The next line, or "(timeout)" / "(eof)".
  std::string line(int timeoutMs = 20000) {
    for (;;) {
      auto nl = m_buffer.find('\n');
      if (nl != std::string::npos) {
        std::string l = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return l;
      }
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return "(timeout)";
      char chunk[512];
      ssize_t n = read(m_out, chunk, sizeof chunk);
      if (n <= 0) return "(eof)";
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // One line to the child's standard input.
  void send(const std::string& l) {
    std::string text = l + "\n";
    EXPECT_EQ(write(m_in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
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

}  // namespace cardstest

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace cardstest {

// Runs fn in a thread of its own; the future is ready when it returned. A
// call that never returns leaves its thread behind instead of hanging the
// test.
template <typename Fn>
auto inThread(Fn fn) -> std::shared_future<decltype(fn())> {
  using R = decltype(fn());
  auto promise = std::make_shared<std::promise<R>>();
  std::shared_future<R> future = promise->get_future().share();
  std::thread([promise, fn]() mutable { promise->set_value(fn()); }).detach();
  return future;
}

template <typename R>
bool readyWithin(const std::shared_future<R>& f, int ms) {
  return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

}  // namespace cardstest
