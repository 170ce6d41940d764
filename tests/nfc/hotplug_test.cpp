// A contactless reader plugged into and unplugged from the simulator while a
// process runs: the library's device monitor hears of it through the
// substitute hidapi's watch, so a wait on the plug-and-play entry returns
// and the reader list follows, as with udev's events for real devices.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "morvex/winscard.h"
#include "testing/sim_harness.h"

namespace {

constexpr char kPnp[] = "\\\\?PnP?\\Notification";

std::string readerList(SCARDCONTEXT h) {
  char names[1024];
  DWORD length = sizeof names;
  const LONG rc = SCardListReadersA(h, nullptr, names, &length);
  if (rc != SCARD_S_SUCCESS) return "";
  std::string all;
  for (const char* p = names; *p != '\0'; p += std::string(p).size() + 1) all += std::string(p) + ";";
  return all;
}

// Waits on the plug-and-play entry until the reader set changes.
DWORD waitForReaderSetChange(SCARDCONTEXT h, DWORD known) {
  SCARD_READERSTATEA e{};
  e.szReader = kPnp;
  e.dwCurrentState = known;
  EXPECT_EQ(SCardGetStatusChangeA(h, 5000, &e, 1), SCARD_S_SUCCESS);
  EXPECT_NE(e.dwEventState & SCARD_STATE_CHANGED, 0u);
  return e.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
}

TEST(SimHotplug, AReaderPluggedAndUnpluggedWhileAProcessWaitsIsSeen) {
  mvxsim::SimDaemon sim("token name=token\n");
  SCARDCONTEXT h = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h), SCARD_S_SUCCESS);
  EXPECT_EQ(readerList(h), "Morvex Token 00;");
  SCARD_READERSTATEA e{};
  e.szReader = kPnp;
  const LONG first = SCardGetStatusChangeA(h, 0, &e, 1);
  ASSERT_TRUE(first == SCARD_S_SUCCESS || first == SCARD_E_TIMEOUT) << first;
  const DWORD known = e.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);

  // Plugged half a second into the wait.
  std::thread plug([&sim] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(sim.ctl("plug", "nfc name=nfc field=mifare1k").rfind("ok", 0), 0u);
  });
  // The wait returns with the change, not at its time-out: the plug was heard
  // while the process waited.
  const DWORD afterPlug = waitForReaderSetChange(h, known);
  plug.join();
  EXPECT_NE(afterPlug, known);
  EXPECT_NE(readerList(h).find("Morvex NFC Reader"), std::string::npos) << readerList(h);

  EXPECT_EQ(sim.ctl("unplug", "nfc"), "ok");
  waitForReaderSetChange(h, afterPlug);
  EXPECT_EQ(readerList(h), "Morvex Token 00;");
  SCardReleaseContext(h);
}

// A plug or an unplug at once after a first look at the devices is heard:
// the device watch is in place from the process's first look on, and one
// that connects only later (the second daemon: the first one's watch ended
// with it, and is tried again) makes the process look again.
TEST(SimHotplug, AChangeRightAfterTheFirstLookIsSeen) {
  struct Case {
    const char* scenario;
    std::vector<std::string> command;
    const char* after;
  };
  const Case cases[] = {
      {"token name=token\n", {"plug", "nfc name=nfc field=mifare1k"}, "Morvex NFC Reader 01;Morvex Token 00;"},
      {"token name=token\nnfc name=nfc\n", {"unplug", "nfc"}, "Morvex Token 00;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0]);
    mvxsim::SimDaemon sim(c.scenario);
    SCARDCONTEXT h = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h), SCARD_S_SUCCESS);
    SCARD_READERSTATEA e{};
    e.szReader = kPnp;
    const LONG first = SCardGetStatusChangeA(h, 0, &e, 1);
    ASSERT_TRUE(first == SCARD_S_SUCCESS || first == SCARD_E_TIMEOUT) << first;
    const DWORD known = e.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    EXPECT_EQ(sim.ctlArgs(c.command).rfind("ok", 0), 0u);
    waitForReaderSetChange(h, known);
    EXPECT_EQ(readerList(h), c.after);
    SCardReleaseContext(h);
  }
}

}  // namespace
