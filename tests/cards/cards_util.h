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
#include "../support/line_child.h"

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
// lines on its standard output.
class Probe : public mvxtest::LineChild {
 public:
  explicit Probe(const std::vector<std::string>& args) : LineChild(withProgram(args)) {}
  std::string line(int timeoutMs = 20000) { return LineChild::line(timeoutMs); }

 private:
  static std::vector<std::string> withProgram(std::vector<std::string> args) {
    args.insert(args.begin(), CARDS_PROBE);
    return args;
  }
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
