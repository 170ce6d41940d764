// A wait that holds the plug-and-play entry runs the discovery pass itself
// when a device change is pending (g_deviceChanged), as the listing does.
// The device-change monitor does not see simulated devices, so the test
// raises the flag the way the monitor would. Built on the internal archive.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "morvex/winscard.h"
#include "registry/globals.h"
#include "status_util.h"
#include "testing/sim_harness.h"

using namespace statustest;

namespace {

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

DWORD readerSetCounter(SCARDCONTEXT h) {
  SCARD_READERSTATEA e = entryA(kPnp, SCARD_STATE_UNAWARE);
  EXPECT_EQ(SCardGetStatusChangeA(h, 0, &e, 1), SCARD_E_TIMEOUT);
  return counterOf(e.dwEventState);
}

std::size_t listedReaders(SCARDCONTEXT h) {
  DWORD length = 0;
  EXPECT_EQ(SCardListReadersA(h, nullptr, nullptr, &length), SCARD_S_SUCCESS);
  std::vector<char> buf(length);
  EXPECT_EQ(SCardListReadersA(h, nullptr, buf.data(), &length), SCARD_S_SUCCESS);
  std::size_t names = 0;
  for (std::size_t i = 0; i + 1 < length; ++i) names += buf[i] == '\0';
  return names;
}

// Plugs or unplugs during a wait, then raises the flag as the monitor does.
template <typename Change>
DWORD waitThroughAChange(SCARDCONTEXT h, std::vector<SCARD_READERSTATEA>& states, Change change) {
  AsyncWait<SCARD_READERSTATEA> wait(h, INFINITE, states);
  pause(300);
  EXPECT_TRUE(wait.running());
  change();
  pause(200);
  EXPECT_TRUE(wait.running()) << "nothing tells the library before the flag";
  morvex::g_deviceChanged.store(1);
  EXPECT_EQ(wait.finish(), SCARD_S_SUCCESS);
  EXPECT_EQ(morvex::g_deviceChanged.load(), 0u) << "the wait's discovery pass consumed the flag";
  return states[0].dwEventState;
}

TEST(StatusPnpFlag, APendingDeviceChangeIsDiscoveredByTheWaitItself) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  const DWORD counter = readerSetCounter(h);
  ASSERT_EQ(listedReaders(h), 2u);

  std::vector<SCARD_READERSTATEA> states{entryA(kPnp, counter << 16)};
  DWORD event = waitThroughAChange(h, states, [&] { sim.plug("token name=t2 vid=1209 pid=4d02"); });
  EXPECT_EQ(event, ((counter + 1) << 16) | SCARD_STATE_CHANGED);
  EXPECT_EQ(listedReaders(h), 3u);

  // An unplug beside a real reader that stays: the reader's entry is still
  // answered, the pseudo-reader reports the drop.
  states = {entryA(kPnp, event), entryA(kToken, currentState(h, kToken))};
  event = waitThroughAChange(h, states, [&] { sim.unplug("t2"); });
  EXPECT_EQ(event, ((counter + 2) << 16) | SCARD_STATE_CHANGED);
  EXPECT_EQ(states[1].dwEventState & SCARD_STATE_CHANGED, 0u);
  EXPECT_EQ(listedReaders(h), 2u);
  SCardReleaseContext(h);
}

TEST(StatusPnpFlag, OnlyWaitsThatHoldThePseudoReaderLookAtTheFlag) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  const DWORD known = currentState(h, kToken);
  sim.plug("token name=t2 vid=1209 pid=4d02");
  morvex::g_deviceChanged.store(1);
  SCARD_READERSTATEA e = entryA(kToken, known);
  EXPECT_EQ(SCardGetStatusChangeA(h, 0, &e, 1), SCARD_E_TIMEOUT);
  EXPECT_EQ(morvex::g_deviceChanged.load(), 1u) << "left for the listing";
  EXPECT_EQ(listedReaders(h), 3u);
  EXPECT_EQ(morvex::g_deviceChanged.load(), 0u);
  SCardReleaseContext(h);
}

}  // namespace
