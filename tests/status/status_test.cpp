// SCardGetStatusChangeA/W through the production library over the simulated
// devices: arguments, the pass structure, card movements, cancel and release
// from other threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "morvex/winscard.h"
#include "status_util.h"
#include "testing/sim_harness.h"

using namespace statustest;

namespace {

// A contactless reader with nothing in its field: it polls once per pass.
constexpr char kEmptyNfcScenario[] = "nfc name=nfc field=none\n";
constexpr char kNfc[] = "Morvex NFC Reader 00";

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- arguments ----------------------------------------------------------------

TEST(StatusArguments, ZeroEntriesSucceedWithoutLookingAtHandleOrArray) {
  mvxsim::SimDaemon sim;
  EXPECT_EQ(SCardGetStatusChangeA(0x7777, 0, nullptr, 0), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardGetStatusChangeW(0x7777, INFINITE, nullptr, 0), SCARD_S_SUCCESS);
}

TEST(StatusArguments, NullArrayIsRefusedBeforeTheHandle) {
  mvxsim::SimDaemon sim;
  EXPECT_EQ(SCardGetStatusChangeA(0x7777, 0, nullptr, 1), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(SCardGetStatusChangeW(0x7777, 0, nullptr, 1), SCARD_E_INVALID_PARAMETER);
}

TEST(StatusArguments, UnknownOrReleasedHandleLeavesTheEntryAlone) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  SCARDCONTEXT released = establish();
  ASSERT_EQ(SCardReleaseContext(released), SCARD_S_SUCCESS);
  // A live handle with an upper bit set is not that handle.
  const SCARDCONTEXT upper = static_cast<SCARDCONTEXT>(static_cast<unsigned long>(h) | (1ul << 40));
  for (SCARDCONTEXT bad : {SCARDCONTEXT{0}, released, upper}) {
    SCARD_READERSTATEA e = entryA(kToken, SCARD_STATE_UNAWARE);
    EXPECT_EQ(SCardGetStatusChangeA(bad, 0, &e, 1), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(e.dwEventState, 0xDEADBEEFu);
    const std::u16string name = wide(kToken);
    SCARD_READERSTATEW w = entryW(name.c_str(), SCARD_STATE_UNAWARE);
    EXPECT_EQ(SCardGetStatusChangeW(bad, 0, &w, 1), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(w.dwEventState, 0xDEADBEEFu);
  }
  SCardReleaseContext(h);
}

TEST(StatusArguments, UnknownReaderNamesAreUnknownReadersInBothForms) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  // The match is exact: letter case and the whole length count.
  for (const char* name : {"Nobody 00", "morvex token 00", "Morvex Token 0", "Morvex Token 00 ", ""}) {
    SCARD_READERSTATEA e = entryA(name, SCARD_STATE_UNAWARE);
    EXPECT_EQ(SCardGetStatusChangeA(h, 0, &e, 1), SCARD_E_UNKNOWN_READER) << name;
    EXPECT_EQ(e.dwEventState, 0xDEADBEEFu) << name;
    const std::u16string w = wide(name);
    SCARD_READERSTATEW ew = entryW(w.c_str(), SCARD_STATE_UNAWARE);
    EXPECT_EQ(SCardGetStatusChangeW(h, 1000, &ew, 1), SCARD_E_UNKNOWN_READER) << name;
    EXPECT_EQ(ew.dwEventState, 0xDEADBEEFu) << name;
  }
  SCardReleaseContext(h);
}

// A program that keeps a reader's list across an unplug is told, in the
// entry, that the reader is gone (SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED,
// as pcsc-lite does), in both forms and whatever the time-out; the other
// readers go on as before. Passed back, the gone reader's state is a name
// the call does not know.
TEST(StatusArguments, AReaderWhoseDeviceWasUnpluggedIsReportedUnknownInItsEntry) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  constexpr char kCardNfc[] = "Morvex NFC Reader 01";
  const DWORD token = currentState(h, kToken);
  const DWORD nfc = currentState(h, kCardNfc);
  ASSERT_EQ(sim.ctl("unplug", "nfc"), "ok");
  for (DWORD timeout : {DWORD{0}, DWORD{1000}}) {
    std::vector<SCARD_READERSTATEA> a{entryA(kToken, token), entryA(kCardNfc, nfc)};
    EXPECT_EQ(SCardGetStatusChangeA(h, timeout, a.data(), 2), SCARD_S_SUCCESS) << timeout;
    EXPECT_EQ(a[0].dwEventState, token) << "the other reader is unchanged";
    EXPECT_EQ(a[1].dwEventState, static_cast<DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED));
    EXPECT_EQ(a[1].cbAtr, 0u);
    const std::u16string name = wide(kCardNfc);
    SCARD_READERSTATEW w = entryW(name.c_str(), nfc);
    EXPECT_EQ(SCardGetStatusChangeW(h, timeout, &w, 1), SCARD_S_SUCCESS) << timeout;
    EXPECT_EQ(w.dwEventState, static_cast<DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED));
    // Its state passed back: the caller knows; the name is now unknown.
    SCARD_READERSTATEA known = entryA(kCardNfc, a[1].dwEventState);
    EXPECT_EQ(SCardGetStatusChangeA(h, timeout, &known, 1), SCARD_E_UNKNOWN_READER) << timeout;
    EXPECT_EQ(known.dwEventState, 0xDEADBEEFu);
  }
  SCARD_READERSTATEA e = entryA(kToken, token);
  EXPECT_EQ(SCardGetStatusChangeA(h, 0, &e, 1), SCARD_E_TIMEOUT);
  SCardReleaseContext(h);
}

// A reader unplugged while a program waits on it ends the wait: its entry
// says SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED and the call succeeds, in
// both forms; the other entry keeps its state. (The contactless reader may
// first take its failed presence check for an empty field: a program that
// passes that state back is told in its next wait.)
template <typename Entry>
void waitThroughAnUnplug(mvxsim::SimDaemon& sim, SCARDCONTEXT h, std::vector<Entry>& states) {
  {
    AsyncWait<Entry> wait(h, INFINITE, states);
    pause(300);
    EXPECT_TRUE(wait.running());
    ASSERT_EQ(sim.ctl("unplug", "nfc"), "ok");
    ASSERT_EQ(wait.finish(), SCARD_S_SUCCESS);
  }
  if (states[1].dwEventState != static_cast<DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED)) {
    EXPECT_NE(states[1].dwEventState & SCARD_STATE_EMPTY, 0u) << std::hex << states[1].dwEventState;
    for (Entry& e : states) e.dwCurrentState = e.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    AsyncWait<Entry> again(h, INFINITE, states);
    ASSERT_EQ(again.finish(), SCARD_S_SUCCESS);
  }
  EXPECT_EQ(states[1].dwEventState, static_cast<DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED));
  EXPECT_EQ(states[1].cbAtr, 0u);
}

TEST(StatusArguments, AReaderUnpluggedDuringAWaitEndsItWithTheEntryUnknown) {
  constexpr char kCardNfc[] = "Morvex NFC Reader 01";
  for (bool wideForm : {false, true}) {
    SCOPED_TRACE(wideForm ? "wide" : "ANSI");
    mvxsim::SimDaemon sim;
    SCARDCONTEXT h = establish();
    const DWORD token = currentState(h, kToken);
    const DWORD nfc = currentState(h, kCardNfc);
    DWORD tokenEvent = 0;
    if (wideForm) {
      const std::u16string t = wide(kToken), n = wide(kCardNfc);
      std::vector<SCARD_READERSTATEW> states{entryW(t.c_str(), token), entryW(n.c_str(), nfc)};
      waitThroughAnUnplug(sim, h, states);
      tokenEvent = states[0].dwEventState;
    } else {
      std::vector<SCARD_READERSTATEA> states{entryA(kToken, token), entryA(kCardNfc, nfc)};
      waitThroughAnUnplug(sim, h, states);
      tokenEvent = states[0].dwEventState;
    }
    EXPECT_EQ(tokenEvent & 0xFFFF, token & 0xFFFF);
    SCardReleaseContext(h);
  }
}

TEST(StatusArguments, NullNameEndsThePassAfterTheEntriesBeforeIt) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  std::vector<SCARD_READERSTATEA> states{entryA(kToken, SCARD_STATE_UNAWARE),
                                         entryA(nullptr, SCARD_STATE_UNAWARE),
                                         entryA("Morvex NFC Reader 01", SCARD_STATE_UNAWARE)};
  EXPECT_EQ(SCardGetStatusChangeA(h, 1000, states.data(), 3), SCARD_E_INVALID_PARAMETER);
  EXPECT_NE(states[0].dwEventState & SCARD_STATE_PRESENT, 0u) << "the entry before was evaluated";
  EXPECT_EQ(states[2].dwEventState, 0xDEADBEEFu) << "the entry after was not";
  SCardReleaseContext(h);
}

// ---- passes ---------------------------------------------------------------------

TEST(StatusPasses, UnawareReportsAChangeAfterOnePass) {
  mvxsim::SimDaemon sim(kEmptyNfcScenario);
  SCARDCONTEXT h = establish();
  clearCommands(sim, "nfc");
  SCARD_READERSTATEA e = entryA(kNfc, SCARD_STATE_UNAWARE);
  ASSERT_EQ(SCardGetStatusChangeA(h, 1000, &e, 1), SCARD_S_SUCCESS);
  EXPECT_EQ(e.dwEventState & 0xFFFF, static_cast<DWORD>(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));
  EXPECT_EQ(autoPolls(sim, "nfc"), 1);
  SCardReleaseContext(h);
}

TEST(StatusPasses, TimeOutsAreCountedInHundredMillisecondPauses) {
  mvxsim::SimDaemon sim(kEmptyNfcScenario);
  SCARDCONTEXT h = establish();
  const DWORD known = currentState(h, kNfc);
  ASSERT_EQ(known & 0xFFFF, static_cast<DWORD>(SCARD_STATE_EMPTY));
  struct Case {
    DWORD timeout;
    int passes;
  };
  // A zero time-out makes its one pass without waiting for the device: the
  // last look (the one just before) is recent, so it polls nothing.
  // A pass's time beyond its first 50 ms counts against the time-out too, so
  // on a machine too loaded to make a pass in that time the wait makes fewer
  // passes; it never makes more, and a wait with a time-out makes one at least.
  for (const Case& c : {Case{0, 0}, Case{99, 1}, Case{100, 1}, Case{101, 2}, Case{250, 3}}) {
    clearCommands(sim, "nfc");
    SCARD_READERSTATEA e = entryA(kNfc, known);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SCardGetStatusChangeA(h, c.timeout, &e, 1), SCARD_E_TIMEOUT) << c.timeout;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(e.dwEventState, known) << "the state of the last pass, without the changed bit";
    const int polls = autoPolls(sim, "nfc");
    const long quick = static_cast<long>(c.passes) * 100 + 50;  // every pass well within its 50 ms
    if (ms <= quick) {
      EXPECT_EQ(polls, c.passes) << "dwTimeout " << c.timeout;
    } else {
      std::printf("dwTimeout %lu took %ld ms: %d of %d passes\n", static_cast<unsigned long>(c.timeout),
                  static_cast<long>(ms), polls, c.passes);
      EXPECT_LE(polls, c.passes) << "dwTimeout " << c.timeout;
      EXPECT_GE(polls, c.timeout == 0 ? 0 : 1) << "dwTimeout " << c.timeout;
    }
  }
  SCardReleaseContext(h);
}

// Milliseconds that the quickest of `calls` calls of one form takes on the
// entry given; each call must return `expected`.
template <typename Entry>
long long quickestCall(SCARDCONTEXT h, const Entry& model, DWORD timeout, LONG expected, int calls) {
  long long quickest = -1;
  for (int i = 0; i < calls; ++i) {
    Entry e = model;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(getStatusChange(h, timeout, &e, 1), expected) << "dwTimeout " << timeout;
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (quickest < 0 || ms < quickest) quickest = ms;
  }
  return quickest;
}

// A time-out of 0 asks for the state as it is: one pass and no pause, with
// a change or without. Any other time-out pauses 100 ms after each pass,
// also after one that found a change. (What is checked is whether the
// pause happened: every call with a pause takes at least 100 ms, and of 5
// calls without one at least one takes less, also on a loaded machine.)
template <typename Entry>
void checkZeroTimeOut(SCARDCONTEXT h, const Entry& known, const Entry& unaware) {
  struct Case {
    const char* what;
    const Entry* entry;
    DWORD timeout;
    LONG expected;
    bool paused;
  };
  const Case cases[] = {
      {"0, unchanged", &known, 0, SCARD_E_TIMEOUT, false},
      {"0, changed", &unaware, 0, SCARD_S_SUCCESS, false},
      {"1, unchanged", &known, 1, SCARD_E_TIMEOUT, true},
      {"1, changed", &unaware, 1, SCARD_S_SUCCESS, true},
      {"5000, changed", &unaware, 5000, SCARD_S_SUCCESS, true},
  };
  constexpr int kCalls = 5;
  for (const Case& c : cases) {
    const long long ms = quickestCall(h, *c.entry, c.timeout, c.expected, kCalls);
    if (c.paused) {
      EXPECT_GE(ms, 100) << c.what;
    } else {
      EXPECT_LT(ms, 100) << c.what;
    }
  }
}

TEST(StatusPasses, AZeroTimeOutReturnsWithoutThePauseInBothForms) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  const DWORD known = currentState(h, kToken);
  checkZeroTimeOut(h, entryA(kToken, known), entryA(kToken, SCARD_STATE_UNAWARE));
  const std::u16string name = wide(kToken);
  checkZeroTimeOut(h, entryW(name.c_str(), known), entryW(name.c_str(), SCARD_STATE_UNAWARE));
  SCardReleaseContext(h);
}

TEST(StatusPasses, EveryEntryIsAskedInEveryPassAlsoWhenListedTwice) {
  mvxsim::SimDaemon sim(kEmptyNfcScenario);
  SCARDCONTEXT h = establish();
  const DWORD known = currentState(h, kNfc);
  clearCommands(sim, "nfc");
  std::vector<SCARD_READERSTATEA> states{entryA(kNfc, known), entryA(kNfc, known)};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(SCardGetStatusChangeA(h, 200, states.data(), 2), SCARD_E_TIMEOUT);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  const int polls = autoPolls(sim, "nfc");
  // Two passes of two polls each; a pass slower than its 50 ms can take the
  // second pass's place, but whatever the number of passes, each asks both.
  if (ms <= 250) {
    EXPECT_EQ(polls, 4);
  } else {
    std::printf("dwTimeout 200 took %ld ms: %d polls\n", static_cast<long>(ms), polls);
    EXPECT_TRUE(polls == 2 || polls == 4) << polls;
  }
  SCardReleaseContext(h);
}

TEST(StatusPasses, TheStateBitsAndAKnownCardEventCounterAreCompared) {
  mvxsim::SimDaemon sim(kEmptyNfcScenario);
  SCARDCONTEXT h = establish();
  const DWORD known = currentState(h, kNfc);
  struct Case {
    const char* what;
    DWORD current;
    LONG result;
  };
  const Case cases[] = {
      {"the same state", known, SCARD_E_TIMEOUT},
      // A card out and in again between two looks leaves the state bits.
      {"another card event counter", known + (7ul << 16), SCARD_S_SUCCESS},
      {"no counter: not compared", known & 0xFFFFul, SCARD_E_TIMEOUT},
      {"the changed bit, cleared first", known | SCARD_STATE_CHANGED, SCARD_E_TIMEOUT},
      {"the ignore bit has no meaning of its own", known | SCARD_STATE_IGNORE, SCARD_S_SUCCESS},
      {"another state bit", known | SCARD_STATE_PRESENT, SCARD_S_SUCCESS},
  };
  for (const Case& c : cases) {
    SCARD_READERSTATEA e = entryA(kNfc, c.current);
    EXPECT_EQ(SCardGetStatusChangeA(h, 0, &e, 1), c.result) << c.what;
    const DWORD changed = c.result == SCARD_S_SUCCESS ? SCARD_STATE_CHANGED : 0;
    EXPECT_EQ(e.dwEventState, known | changed) << c.what;
    // The ANSI form clears the changed bit in dwCurrentState, nothing else.
    EXPECT_EQ(e.dwCurrentState, c.current & ~static_cast<DWORD>(SCARD_STATE_CHANGED)) << c.what;
  }
  SCardReleaseContext(h);
}

TEST(StatusForms, WideFormReportsTheSameStateAndNeverWritesCurrentState) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  SCARD_READERSTATEA a = entryA(kToken, SCARD_STATE_CHANGED);
  ASSERT_EQ(SCardGetStatusChange(h, 0, &a, 1), SCARD_S_SUCCESS);  // the unsuffixed name is ANSI
  EXPECT_EQ(a.dwCurrentState, 0u);
  EXPECT_NE(a.dwEventState & SCARD_STATE_PRESENT, 0u);
  ASSERT_GT(a.cbAtr, 0u);
  ASSERT_LE(a.cbAtr, sizeof a.rgbAtr);

  const std::u16string name = wide(kToken);
  SCARD_READERSTATEW w = entryW(name.c_str(), SCARD_STATE_CHANGED);
  ASSERT_EQ(SCardGetStatusChangeW(h, 0, &w, 1), SCARD_S_SUCCESS);
  EXPECT_EQ(w.dwCurrentState, static_cast<DWORD>(SCARD_STATE_CHANGED));
  EXPECT_EQ(w.dwEventState, a.dwEventState);
  ASSERT_EQ(w.cbAtr, a.cbAtr);
  EXPECT_EQ(0, std::memcmp(w.rgbAtr, a.rgbAtr, a.cbAtr));
  EXPECT_EQ(w.pvUserData, &w) << "pvUserData is never touched";

  // An unchanged wide entry times out, its dwCurrentState still as given.
  SCARD_READERSTATEW same = entryW(name.c_str(), w.dwEventState);
  EXPECT_EQ(SCardGetStatusChangeW(h, 0, &same, 1), SCARD_E_TIMEOUT);
  EXPECT_EQ(same.dwCurrentState, w.dwEventState);
  SCardReleaseContext(h);
}

// An entry passed back by the caller still holds the last card's ATR; once
// the token has no ATR to tell (its slot is empty, or the card put in is
// mute) cbAtr is 0, in both forms.
template <typename Entry>
void checkNoStaleAtr(SCARDCONTEXT h, Entry entry, mvxsim::SimDaemon& sim) {
  // Waits for the change (the token's status answer is reused for a second).
  const auto look = [&](const char* what) {
    entry.dwCurrentState = entry.dwEventState;
    EXPECT_EQ(getStatusChange(h, 10000, &entry, 1), SCARD_S_SUCCESS) << what;
  };
  look("first look");
  ASSERT_NE(entry.dwEventState & SCARD_STATE_PRESENT, 0u);
  ASSERT_GT(entry.cbAtr, 0u);

  ASSERT_EQ(sim.ctl("remove", "token"), "ok");
  look("card removed");
  EXPECT_EQ(entry.dwEventState & 0xFFFF, static_cast<DWORD>(SCARD_STATE_CHANGED | SCARD_STATE_EMPTY |
                                                             SCARD_STATE_UNPOWERED));
  EXPECT_EQ(entry.cbAtr, 0u);

  ASSERT_EQ(sim.ctl("insert", "token"), "ok");
  ASSERT_EQ(sim.ctl("fault", "token", "mute"), "ok");  // an insertion clears it
  look("a mute card put in");
  EXPECT_NE(entry.dwEventState & SCARD_STATE_MUTE, 0u);
  EXPECT_EQ(entry.cbAtr, 0u);

  ASSERT_EQ(sim.ctl("fault", "token", "clear"), "ok");
  ASSERT_EQ(sim.ctl("remove", "token"), "ok");
  look("the mute card removed");
  ASSERT_EQ(sim.ctl("insert", "token"), "ok");
  look("a card with an ATR put in");
  EXPECT_GT(entry.cbAtr, 0u);
}

TEST(StatusForms, AnEmptyReaderReportsNoAtrInBothForms) {
  mvxsim::SimDaemon sim(
      "token name=token\n"
      "nfc name=nfc field=none\n");
  SCARDCONTEXT h = establish();
  checkNoStaleAtr(h, entryA(kToken, SCARD_STATE_UNAWARE), sim);
  const std::u16string name = wide(kToken);
  checkNoStaleAtr(h, entryW(name.c_str(), SCARD_STATE_UNAWARE), sim);

  // A reader that never had a card, with an entry full of leftovers.
  const std::u16string nfcName = wide("Morvex NFC Reader 01");
  SCARD_READERSTATEA a = entryA("Morvex NFC Reader 01", SCARD_STATE_UNAWARE);
  a.cbAtr = 11;
  ASSERT_EQ(SCardGetStatusChangeA(h, 0, &a, 1), SCARD_S_SUCCESS);
  EXPECT_EQ(a.dwEventState & 0xFFFF, static_cast<DWORD>(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));
  EXPECT_EQ(a.cbAtr, 0u);
  SCARD_READERSTATEW w = entryW(nfcName.c_str(), SCARD_STATE_UNAWARE);
  w.cbAtr = 11;
  ASSERT_EQ(SCardGetStatusChangeW(h, 0, &w, 1), SCARD_S_SUCCESS);
  EXPECT_EQ(w.dwEventState & 0xFFFF, static_cast<DWORD>(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));
  EXPECT_EQ(w.cbAtr, 0u);
  SCardReleaseContext(h);
}

// ---- card movements ---------------------------------------------------------------

TEST(StatusCards, RemovalAndInsertionEndInfiniteWaitsAndCountCardEvents) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  SCARD_READERSTATEA first = entryA(kToken, SCARD_STATE_UNAWARE);
  ASSERT_EQ(SCardGetStatusChangeA(h, 0, &first, 1), SCARD_S_SUCCESS);
  ASSERT_NE(first.dwEventState & SCARD_STATE_PRESENT, 0u);
  const std::vector<unsigned char> atr(first.rgbAtr, first.rgbAtr + first.cbAtr);
  const DWORD counter = counterOf(first.dwEventState);

  // Removal, seen by an ANSI wait.
  std::vector<SCARD_READERSTATEA> states{entryA(kToken, first.dwEventState)};
  {
    AsyncWait<SCARD_READERSTATEA> wait(h, INFINITE, states);
    pause(300);
    ASSERT_TRUE(wait.running()) << "nothing moved yet";
    ASSERT_EQ(sim.ctl("remove", "token"), "ok");
    ASSERT_EQ(wait.finish(), SCARD_S_SUCCESS);
  }
  EXPECT_NE(states[0].dwEventState & SCARD_STATE_EMPTY, 0u);
  EXPECT_NE(states[0].dwEventState & SCARD_STATE_CHANGED, 0u);
  EXPECT_EQ(states[0].dwEventState & SCARD_STATE_PRESENT, 0u);
  EXPECT_EQ(counterOf(states[0].dwEventState), counter + 1);

  // Insertion, seen by a wide wait, with the card's ATR.
  const std::u16string name = wide(kToken);
  std::vector<SCARD_READERSTATEW> wideStates{entryW(name.c_str(), states[0].dwEventState)};
  {
    AsyncWait<SCARD_READERSTATEW> wait(h, INFINITE, wideStates);
    pause(300);
    ASSERT_TRUE(wait.running()) << "nothing moved yet";
    ASSERT_EQ(sim.ctl("insert", "token"), "ok");
    ASSERT_EQ(wait.finish(), SCARD_S_SUCCESS);
  }
  EXPECT_NE(wideStates[0].dwEventState & SCARD_STATE_PRESENT, 0u);
  EXPECT_NE(wideStates[0].dwEventState & SCARD_STATE_CHANGED, 0u);
  EXPECT_EQ(counterOf(wideStates[0].dwEventState), counter + 2);
  EXPECT_EQ(std::vector<unsigned char>(wideStates[0].rgbAtr, wideStates[0].rgbAtr + wideStates[0].cbAtr),
            atr);
  SCardReleaseContext(h);
}

TEST(StatusCards, OneChangedEntryEndsTheWaitAndEveryEntryIsUpToDate) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  const DWORD token = currentState(h, kToken);
  const DWORD nfc = currentState(h, "Morvex NFC Reader 01");
  std::vector<SCARD_READERSTATEA> states{entryA(kToken, token),
                                         entryA("Morvex NFC Reader 01", nfc)};
  {
    AsyncWait<SCARD_READERSTATEA> wait(h, 60000, states);
    pause(300);
    ASSERT_TRUE(wait.running());
    ASSERT_EQ(sim.ctl("remove", "nfc"), "ok");
    ASSERT_EQ(wait.finish(), SCARD_S_SUCCESS);
  }
  EXPECT_EQ(states[0].dwEventState, token) << "unchanged entries keep no changed bit";
  EXPECT_NE(states[1].dwEventState & SCARD_STATE_CHANGED, 0u);
  EXPECT_NE(states[1].dwEventState & SCARD_STATE_EMPTY, 0u);
  SCardReleaseContext(h);
}

// The state of a connection, or the error that tells it is gone.
LONG connectionStatus(SCARDHANDLE card) {
  DWORD state = 0, protocol = 0, atrLength = 36;
  BYTE atr[36];
  return SCardState(card, &state, &protocol, atr, &atrLength);
}

TEST(StatusCards, ConnectionsToAReaderThatTurnedEmptyAreMarkedRemoved) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  ASSERT_EQ(SCardConnectA(h, kToken, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                          &protocol),
            SCARD_S_SUCCESS);
  std::vector<SCARD_READERSTATEA> states{entryA(kToken, currentState(h, kToken))};
  {
    AsyncWait<SCARD_READERSTATEA> wait(h, INFINITE, states);
    pause(300);
    ASSERT_EQ(sim.ctl("remove", "token"), "ok");
    ASSERT_EQ(wait.finish(), SCARD_S_SUCCESS);
  }
  ASSERT_NE(states[0].dwEventState & SCARD_STATE_EMPTY, 0u);
  // With the card back, the old connection still knows its card left: the
  // wait marked it, not a later check of the card. It stays a handle.
  ASSERT_EQ(sim.ctl("insert", "token"), "ok");
  EXPECT_EQ(connectionStatus(card), SCARD_W_REMOVED_CARD);
  EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
  SCardReleaseContext(h);
}

TEST(StatusCards, AnEmptyReadersDirectConnectionOutlivesThePassesThatSawAChange) {
  mvxsim::SimDaemon sim(
      "token name=token\n"
      "nfc name=nfc field=none\n");
  constexpr char kEmptyNfc[] = "Morvex NFC Reader 01";
  SCARDCONTEXT h = establish();
  const DWORD token = currentState(h, kToken);
  const DWORD nfc = currentState(h, kEmptyNfc);
  ASSERT_NE(nfc & SCARD_STATE_EMPTY, 0u);
  // A direct connection needs no card. (Made after the first looks: those
  // saw a change, and would have dropped it.)
  SCARDHANDLE direct = 0;
  DWORD protocol = 0;
  ASSERT_EQ(SCardConnectA(h, kEmptyNfc, SCARD_SHARE_DIRECT, 0, &direct, &protocol), SCARD_S_SUCCESS);
  ASSERT_EQ(connectionStatus(direct), SCARD_S_SUCCESS);

  std::vector<SCARD_READERSTATEA> states{entryA(kToken, token), entryA(kEmptyNfc, nfc)};
  ASSERT_EQ(SCardGetStatusChangeA(h, 0, states.data(), 2), SCARD_E_TIMEOUT);
  EXPECT_EQ(connectionStatus(direct), SCARD_S_SUCCESS) << "no change, nothing dropped";

  // The token's entry changes first; the empty reader after it keeps its
  // connection to the reader (it needs no card).
  {
    AsyncWait<SCARD_READERSTATEA> wait(h, INFINITE, states);
    pause(300);
    ASSERT_EQ(sim.ctl("remove", "token"), "ok");
    ASSERT_EQ(wait.finish(), SCARD_S_SUCCESS);
  }
  EXPECT_EQ(states[1].dwEventState & SCARD_STATE_CHANGED, 0u);
  EXPECT_EQ(connectionStatus(direct), SCARD_S_SUCCESS);
  SCardReleaseContext(h);
}

// ---- other threads ----------------------------------------------------------------

TEST(StatusThreads, CancelFromAnotherThreadEndsTheWait) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  std::vector<SCARD_READERSTATEA> states{entryA(kToken, currentState(h, kToken))};
  {
    AsyncWait<SCARD_READERSTATEA> wait(h, INFINITE, states);
    pause(300);
    ASSERT_TRUE(wait.running());
    EXPECT_EQ(SCardCancel(h), SCARD_S_SUCCESS);
    EXPECT_EQ(wait.finish(), SCARD_E_CANCELLED);
  }
  // The mark was consumed: the next wait runs normally.
  EXPECT_EQ(SCardGetStatusChangeA(h, 0, states.data(), 1), SCARD_E_TIMEOUT);
  SCardReleaseContext(h);
}

TEST(StatusThreads, CancelWithoutAWaitEndsTheNextOneBeforeAnyReaderIsAsked) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  SCARDCONTEXT other = establish();
  EXPECT_EQ(SCardCancel(h), SCARD_S_SUCCESS);
  // Another context is not affected.
  SCARD_READERSTATEA e = entryA(kToken, SCARD_STATE_UNAWARE);
  EXPECT_EQ(SCardGetStatusChangeA(other, 0, &e, 1), SCARD_S_SUCCESS);
  // The reader name is not even looked at.
  SCARD_READERSTATEA unknown = entryA("Nobody 00", SCARD_STATE_UNAWARE);
  EXPECT_EQ(SCardGetStatusChangeA(h, 1000, &unknown, 1), SCARD_E_CANCELLED);
  EXPECT_EQ(unknown.dwEventState, 0xDEADBEEFu);
  EXPECT_EQ(SCardGetStatusChangeA(h, 0, &unknown, 1), SCARD_E_UNKNOWN_READER);
  SCardReleaseContext(other);
  SCardReleaseContext(h);
}

TEST(StatusThreads, ContextReleasedDuringTheWaitEndsItWithInvalidHandle) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  std::vector<SCARD_READERSTATEA> states{entryA(kToken, currentState(h, kToken))};
  AsyncWait<SCARD_READERSTATEA> wait(h, INFINITE, states);
  pause(300);
  ASSERT_TRUE(wait.running());
  EXPECT_EQ(SCardReleaseContext(h), SCARD_S_SUCCESS);  // the last context: readers go too
  EXPECT_EQ(wait.finish(), SCARD_E_INVALID_HANDLE);
}

TEST(StatusThreads, ALongWaitDoesNotHoldUpTheOtherThreads) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  SCARDCONTEXT other = establish();
  std::vector<SCARD_READERSTATEA> states{entryA(kToken, currentState(h, kToken))};
  AsyncWait<SCARD_READERSTATEA> wait(h, INFINITE, states);
  pause(300);
  // Calls that take the API lock complete while the wait goes on.
  DWORD length = 0;
  EXPECT_EQ(SCardListReadersA(other, nullptr, nullptr, &length), SCARD_S_SUCCESS);
  SCARD_READERSTATEA e = entryA("Morvex NFC Reader 01", SCARD_STATE_UNAWARE);
  EXPECT_EQ(SCardGetStatusChangeA(other, 0, &e, 1), SCARD_S_SUCCESS);
  SCARDCONTEXT third = establish();
  EXPECT_EQ(SCardReleaseContext(third), SCARD_S_SUCCESS);
  EXPECT_TRUE(wait.running()) << "the other calls ran during the wait, not after it";
  EXPECT_EQ(SCardCancel(h), SCARD_S_SUCCESS);
  EXPECT_EQ(wait.finish(), SCARD_E_CANCELLED);
  SCardReleaseContext(other);
  SCardReleaseContext(h);
}

TEST(StatusThreads, CancelEndsOneOfTwoWaitsOnTheContext) {
  mvxsim::SimDaemon sim(kEmptyNfcScenario);
  SCARDCONTEXT h = establish();
  const DWORD known = currentState(h, kNfc);
  std::vector<SCARD_READERSTATEA> a{entryA(kNfc, known)};
  std::vector<SCARD_READERSTATEA> b{entryA(kNfc, known)};
  AsyncWait<SCARD_READERSTATEA> first(h, INFINITE, a);
  AsyncWait<SCARD_READERSTATEA> second(h, 1000, b);
  pause(300);
  EXPECT_EQ(SCardCancel(h), SCARD_S_SUCCESS);
  // One wait consumes the mark; the other goes on.
  const LONG r2 = second.finish();
  if (r2 == SCARD_E_CANCELLED) {
    EXPECT_TRUE(first.running());
    EXPECT_EQ(SCardCancel(h), SCARD_S_SUCCESS);
  } else {
    EXPECT_EQ(r2, SCARD_E_TIMEOUT);
  }
  EXPECT_EQ(first.finish(), SCARD_E_CANCELLED);
  SCardReleaseContext(h);
}

}  // namespace
