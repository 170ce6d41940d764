// The plug-and-play notification entry "\\?PnP?\Notification" through the
// production library over the simulated devices: the reader-set counter in
// the upper 16 bits, waits without a change, stale counters, a reader set
// that changes during the wait, alone and beside real readers, both forms.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "morvex/winscard.h"
#include "status_util.h"
#include "testing/sim_harness.h"

using namespace statustest;

namespace {

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The reader-set counter as a first look (timeout 0) shows it.
DWORD readerSetCounter(SCARDCONTEXT h) {
  SCARD_READERSTATEA e = entryA(kPnp, SCARD_STATE_UNAWARE);
  EXPECT_EQ(SCardGetStatusChangeA(h, 0, &e, 1), SCARD_E_TIMEOUT);
  return counterOf(e.dwEventState);
}

TEST(StatusPnp, AFirstLookShowsTheCounterAndNoUnknownState) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  // pcsc_scan and OpenSC probe the entry this way and give up on PnP when
  // SCARD_STATE_UNKNOWN comes back.
  const std::u16string name = wide(kPnp);
  struct Case {
    const char* what;
    bool wideForm;
    const char* narrow;
  };
  for (const Case& c : {Case{"ANSI", false, kPnp}, Case{"wide", true, nullptr},
                        Case{"other letter case", false, "\\\\?pNp?\\NOTIFICATION"}}) {
    DWORD event = 0;
    DWORD atrLength = 0;
    LONG rv;
    if (c.wideForm) {
      SCARD_READERSTATEW e = entryW(name.c_str(), SCARD_STATE_UNAWARE);
      rv = SCardGetStatusChangeW(h, 0, &e, 1);
      event = e.dwEventState;
      atrLength = e.cbAtr;
    } else {
      SCARD_READERSTATEA e = entryA(c.narrow, SCARD_STATE_UNAWARE);
      rv = SCardGetStatusChangeA(h, 0, &e, 1);
      event = e.dwEventState;
      atrLength = e.cbAtr;
    }
    EXPECT_EQ(rv, SCARD_E_TIMEOUT) << c.what << ": SCARD_STATE_UNAWARE alone is no change";
    EXPECT_EQ(event & 0xFFFF, 0u) << c.what;
    EXPECT_GE(counterOf(event), 1u) << c.what << ": the first pass added the readers";
    EXPECT_EQ(atrLength, 0u) << c.what;
  }
  SCardReleaseContext(h);
}

TEST(StatusPnp, NamesThatAreNotThePseudoReaderStayUnknown) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  for (const char* name : {"\\\\?PnP?\\Notification ", "\\?PnP?\\Notification", "\\\\?PnP?\\Notificatio"}) {
    SCARD_READERSTATEA e = entryA(name, SCARD_STATE_UNAWARE);
    EXPECT_EQ(SCardGetStatusChangeA(h, 0, &e, 1), SCARD_E_UNKNOWN_READER) << name;
  }
  // A wide unit above 0xFF whose low byte is a letter of the name is not
  // that letter.
  std::u16string name = wide(kPnp);
  name[4] = static_cast<char16_t>(0x100 | 'P');
  SCARD_READERSTATEW w = entryW(name.c_str(), SCARD_STATE_UNAWARE);
  EXPECT_EQ(SCardGetStatusChangeW(h, 0, &w, 1), SCARD_E_UNKNOWN_READER);
  SCardReleaseContext(h);
}

TEST(StatusPnp, AnUnchangedReaderSetTimesOutAfterTheUsualPasses) {
  mvxsim::SimDaemon sim("nfc name=nfc field=none\n");
  SCARDCONTEXT h = establish();
  const DWORD counter = readerSetCounter(h);
  clearCommands(sim, "nfc");
  std::vector<SCARD_READERSTATEA> states{entryA(kPnp, counter << 16),
                                         entryA("Morvex NFC Reader 00", SCARD_STATE_EMPTY)};
  EXPECT_EQ(SCardGetStatusChangeA(h, 250, states.data(), 2), SCARD_E_TIMEOUT);
  EXPECT_EQ(states[0].dwEventState, counter << 16);
  // Passes start at 0, 100 and 200 ms; a pass still running when the next
  // one is due (a slow poll on a loaded machine) takes that one's place, so
  // there are three passes at most and at least the first.
  const int polls = autoPolls(sim, "nfc");
  EXPECT_GE(polls, 1) << "no pass asked the reader";
  EXPECT_LE(polls, 3) << "more passes than the 100 ms grid gives";
  SCardReleaseContext(h);
}

TEST(StatusPnp, AStaleCounterIsReportedAtOnce) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  const DWORD counter = readerSetCounter(h);
  for (DWORD stale : {counter - 1, counter + 1, DWORD{0xFFFF}}) {
    if (stale == 0 || stale == counter) continue;  // 0 means "no count known"
    SCARD_READERSTATEA e = entryA(kPnp, stale << 16);
    EXPECT_EQ(SCardGetStatusChangeA(h, 1000, &e, 1), SCARD_S_SUCCESS) << stale;
    EXPECT_EQ(e.dwEventState, (counter << 16) | SCARD_STATE_CHANGED) << stale;
    // Fed back, the answer is no change any more.
    SCARD_READERSTATEA again = entryA(kPnp, e.dwEventState);
    EXPECT_EQ(SCardGetStatusChangeA(h, 0, &again, 1), SCARD_E_TIMEOUT);
    EXPECT_EQ(again.dwCurrentState, counter << 16) << "the ANSI form clears the changed bit";
  }
  const std::u16string name = wide(kPnp);
  SCARD_READERSTATEW w = entryW(name.c_str(), (counter + 1) << 16);
  EXPECT_EQ(SCardGetStatusChangeW(h, 0, &w, 1), SCARD_S_SUCCESS);
  EXPECT_EQ(w.dwEventState, (counter << 16) | SCARD_STATE_CHANGED);
  EXPECT_EQ(w.dwCurrentState, (counter + 1) << 16) << "the wide form never writes dwCurrentState";
  SCardReleaseContext(h);
}

TEST(StatusPnp, BesideRealReadersEachEntryReportsItsOwnChange) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  const DWORD counter = readerSetCounter(h);
  // The pseudo-reader first, a card reader after it: the real entry changes.
  std::vector<SCARD_READERSTATEA> states{entryA(kPnp, counter << 16), entryA(kToken, SCARD_STATE_UNAWARE)};
  ASSERT_EQ(SCardGetStatusChangeA(h, 1000, states.data(), 2), SCARD_S_SUCCESS);
  EXPECT_EQ(states[0].dwEventState, counter << 16);
  EXPECT_NE(states[1].dwEventState & SCARD_STATE_CHANGED, 0u);

  // A card removed during a wait on both.
  states[1].dwCurrentState = states[1].dwEventState;
  {
    AsyncWait<SCARD_READERSTATEA> wait(h, INFINITE, states);
    pause(300);
    ASSERT_TRUE(wait.running());
    ASSERT_EQ(sim.ctl("remove", "token"), "ok");
    ASSERT_EQ(wait.finish(), SCARD_S_SUCCESS);
  }
  EXPECT_EQ(states[0].dwEventState, counter << 16) << "the reader set stayed";
  EXPECT_NE(states[1].dwEventState & SCARD_STATE_EMPTY, 0u);
  SCardReleaseContext(h);
}

// The simulator tells of a plugged device as udev would (the substitute
// hidapi's device watch, which the library's monitor waits on): the
// waiting call runs the discovery pass itself and sees the set change.
template <typename Entry>
void pluggedDeviceEndsAWait(std::vector<Entry>& states) {
  mvxsim::SimDaemon sim("");
  SCARDCONTEXT waiting = establish();
  ASSERT_EQ(counterOf(states[0].dwCurrentState), 0u);
  {
    AsyncWait<Entry> wait(waiting, INFINITE, states);
    pause(300);
    ASSERT_TRUE(wait.running()) << "no reader set change yet";
    sim.plug("token name=t vid=1209 pid=4d01");
    ASSERT_EQ(wait.finish(std::chrono::seconds(10)), SCARD_S_SUCCESS);
  }
  EXPECT_EQ(states[0].dwEventState & 0xFFFF, static_cast<DWORD>(SCARD_STATE_CHANGED));
  EXPECT_GE(counterOf(states[0].dwEventState), 1u);
  DWORD length = 0;
  EXPECT_EQ(SCardListReadersA(waiting, nullptr, nullptr, &length), SCARD_S_SUCCESS);
  EXPECT_EQ(length, sizeof "Morvex Token 00\0");
  SCardReleaseContext(waiting);
}

TEST(StatusPnp, APluggedDeviceEndsAWaitOnThePseudoReaderAlone) {
  std::vector<SCARD_READERSTATEA> states{entryA(kPnp, SCARD_STATE_UNAWARE)};
  pluggedDeviceEndsAWait(states);
}

TEST(StatusPnp, APluggedDeviceEndsAWideWaitOnThePseudoReader) {
  const std::u16string name = wide(kPnp);
  std::vector<SCARD_READERSTATEW> states{entryW(name.c_str(), SCARD_STATE_UNAWARE)};
  pluggedDeviceEndsAWait(states);
  EXPECT_EQ(states[0].dwCurrentState, 0u);
}

TEST(StatusPnp, CancelEndsAWaitOnThePseudoReader) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  std::vector<SCARD_READERSTATEA> states{entryA(kPnp, readerSetCounter(h) << 16)};
  AsyncWait<SCARD_READERSTATEA> wait(h, INFINITE, states);
  pause(300);
  ASSERT_TRUE(wait.running());
  EXPECT_EQ(SCardCancel(h), SCARD_S_SUCCESS);
  EXPECT_EQ(wait.finish(), SCARD_E_CANCELLED);
  SCardReleaseContext(h);
}

}  // namespace
