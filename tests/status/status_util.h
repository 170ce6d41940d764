// Helpers of the status-tracking tests: contexts, reader-state entries in
// both forms, a wait run on a thread of its own, and the pass count read
// from the simulated contactless reader's command record.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "morvex/winscard.h"
#include "testing/sim_harness.h"

namespace statustest {

constexpr char kToken[] = "Morvex Token 00";
constexpr char kPnp[] = "\\\\?PnP?\\Notification";

inline SCARDCONTEXT establish() {
  SCARDCONTEXT h = 0;
  EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h), SCARD_S_SUCCESS);
  return h;
}

// The wide form of a narrow (ASCII) name.
inline std::u16string wide(const std::string& name) { return std::u16string(name.begin(), name.end()); }

// An entry with sentinels in every output field.
inline SCARD_READERSTATEA entryA(const char* name, DWORD current) {
  SCARD_READERSTATEA e;
  std::memset(&e, 0xA5, sizeof e);
  e.szReader = name;
  e.pvUserData = &e;
  e.dwCurrentState = current;
  e.dwEventState = 0xDEADBEEF;
  e.cbAtr = 0xDEADBEEF;
  return e;
}
inline SCARD_READERSTATEW entryW(const char16_t* name, DWORD current) {
  SCARD_READERSTATEW e;
  std::memset(&e, 0xA5, sizeof e);
  e.szReader = name;
  e.pvUserData = &e;
  e.dwCurrentState = current;
  e.dwEventState = 0xDEADBEEF;
  e.cbAtr = 0xDEADBEEF;
  return e;
}

inline LONG getStatusChange(SCARDCONTEXT h, DWORD timeout, SCARD_READERSTATEA* states, DWORD n) {
  return SCardGetStatusChangeA(h, timeout, states, n);
}
inline LONG getStatusChange(SCARDCONTEXT h, DWORD timeout, SCARD_READERSTATEW* states, DWORD n) {
  return SCardGetStatusChangeW(h, timeout, states, n);
}

// The state of one reader as a first call with SCARD_STATE_UNAWARE sees it.
inline DWORD currentState(SCARDCONTEXT h, const char* reader) {
  SCARD_READERSTATEA e = entryA(reader, SCARD_STATE_UNAWARE);
  EXPECT_EQ(SCardGetStatusChangeA(h, 0, &e, 1), SCARD_S_SUCCESS);
  return e.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
}

// A call of SCardGetStatusChangeA/W on a thread of its own. finish() waits
// for its result; a wait that has not ended within the watchdog time is a
// test failure, and is then cancelled so that the test can end.
template <typename Entry>
class AsyncWait {
 public:
  AsyncWait(SCARDCONTEXT h, DWORD timeout, std::vector<Entry>& states)
      : m_context(h),
        m_result(std::async(std::launch::async, [h, timeout, &states] {
          return getStatusChange(h, timeout, states.data(), static_cast<DWORD>(states.size()));
        })) {}
  ~AsyncWait() {
    if (m_result.valid()) finish();
  }
  AsyncWait(const AsyncWait&) = delete;
  AsyncWait& operator=(const AsyncWait&) = delete;

  bool running() { return m_result.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }

  LONG finish(std::chrono::seconds watchdog = std::chrono::seconds(30)) {
    if (m_result.wait_for(watchdog) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not end; cancelling it";
      SCardCancel(m_context);
    }
    return m_result.get();
  }

 private:
  SCARDCONTEXT m_context;
  std::future<LONG> m_result;
};

// Passes are counted by the status polls (InAutoPoll, D4 60) the simulated
// contactless reader received: a reader without a card polls once per pass.
inline int autoPolls(mvxsim::SimDaemon& sim, const std::string& dev) {
  std::istringstream words(sim.ctl("commands", dev, "pn53x"));
  std::string word;
  words >> word;
  EXPECT_EQ(word, "ok");
  int polls = 0;
  while (words >> word) {
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word.rfind("d460", 0) == 0) ++polls;
  }
  return polls;
}

inline void clearCommands(mvxsim::SimDaemon& sim, const std::string& dev) {
  EXPECT_EQ(sim.ctl("commands", dev, "clear"), "ok");
}

inline DWORD counterOf(DWORD eventState) { return (eventState >> 16) & 0xFFFF; }

}  // namespace statustest
