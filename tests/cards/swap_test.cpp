// A card taken out and put back (or another card put in) between two calls
// of a handle: the handle is dropped as one whose card was pulled, inside
// and outside the token's status cache, on the contactless reader, and when
// another process saw or powered the new card first. A card merely reset or
// powered off by another handle or process keeps its handle.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cards_util.h"
#include "morvex/winscard.h"
#include "testing/sim_harness.h"

using namespace cardstest;

namespace {

const Bytes kSelectMf = hex("00 A4 04 00");
// The token's status answer is reused for a second.
constexpr int kPastTokenCacheMs = 1100;
// The contactless reader spares its presence probe for 500 ms after an
// exchange; a card swap takes longer than that.
constexpr int kPastPresenceCacheMs = 600;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The native card's count of APDUs it ever carried out (the card in the
// token's slot).
long cardApdus(mvxsim::SimDaemon& sim) {
  const std::string stats = sim.ctl("card", "token", "stats");
  const auto at = stats.find("apdus=");
  if (at == std::string::npos) {
    ADD_FAILURE() << stats;
    return -1;
  }
  return std::stol(stats.substr(at + 6));
}

LONG statusOf(SCARDHANDLE h, Bytes* atr = nullptr) {
  BYTE buffer[36];
  DWORD atrLen = sizeof buffer;
  DWORD state = 0, proto = 0;
  const LONG rv = SCardStatusA(h, nullptr, nullptr, &state, &proto, buffer, &atrLen);
  if (atr != nullptr && rv == SCARD_S_SUCCESS) atr->assign(buffer, buffer + atrLen);
  return rv;
}

// Every card call of a handle whose card left says so, until the handle is
// disconnected (which succeeds); then it is gone.
void expectRemovedUntilDisconnected(SCARDHANDLE h) {
  LONG rv = 0;
  transmit(h, kSelectMf, &rv);
  EXPECT_EQ(rv, SCARD_W_REMOVED_CARD);
  EXPECT_EQ(statusOf(h), SCARD_W_REMOVED_CARD);
  EXPECT_EQ(SCardBeginTransaction(h), SCARD_W_REMOVED_CARD);
  EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
}

struct SwapCase {
  const char* name;
  const char* insertOptions;  // "" puts the same card back
  bool pastCache;             // the first call comes after the token's status cache
  bool statusFirst;           // SCardStatus first, else SCardTransmit
  LONG firstResult;
};

}  // namespace

TEST(CardSwap, TheTokensHandleNoticesACardOutAndInBetweenTwoCalls) {
  const SwapCase cases[] = {
      // Within the cache the transmit's lookup uses the cached status; the
      // new card is unpowered, the token refuses the APDU, and the fresh
      // look after it tells why.
      {"same card back, transmit in the cache", "", false, false, SCARD_W_REMOVED_CARD},
      {"same card back, status in the cache", "", false, true, SCARD_W_REMOVED_CARD},
      {"same card back, transmit after the cache", "", true, false, SCARD_W_REMOVED_CARD},
      {"same card back, status after the cache", "", true, true, SCARD_W_REMOVED_CARD},
      {"another card, transmit in the cache", "protocols=t0t1", false, false, SCARD_W_REMOVED_CARD},
      {"another card, status after the cache", "protocols=t0t1", true, true, SCARD_W_REMOVED_CARD},
      {"a card with the same ATR, transmit after the cache", "protocols=t1", true, false, SCARD_W_REMOVED_CARD},
  };
  mvxsim::SimDaemon sim;
  Context ctx;
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.name);
    SCARDHANDLE h = connectOk(ctx.get(), kToken);
    SCARDHANDLE other = connectOk(ctx.get(), kToken);  // never used until the end
    ASSERT_EQ(sw(transmit(h, kSelectMf)), "90 00");
    ASSERT_EQ(sim.ctl("remove", "token"), "ok");
    ASSERT_EQ(std::string(c.insertOptions).empty() ? sim.ctl("insert", "token")
                                                    : sim.ctl("insert", "token", c.insertOptions),
              "ok");
    const long apdusBefore = cardApdus(sim);
    if (c.pastCache) sleepMs(kPastTokenCacheMs);

    LONG first = 0;
    if (c.statusFirst) {
      first = statusOf(h);
    } else {
      transmit(h, kSelectMf, &first);
    }
    EXPECT_EQ(first, c.firstResult);
    expectRemovedUntilDisconnected(h);
    expectRemovedUntilDisconnected(other);
    EXPECT_EQ(cardApdus(sim), apdusBefore) << "no APDU of the old handles reached the card";

    // The card in the slot now is there for a new connection.
    SCARDHANDLE fresh = connectOk(ctx.get(), kToken);
    EXPECT_EQ(sw(transmit(fresh, kSelectMf)), "90 00");
    EXPECT_EQ(statusOf(fresh), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(fresh, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }
}

TEST(CardSwap, AnotherProcessThatPoweredTheNewCardFirstDoesNotHideTheSwap) {
  mvxsim::SimDaemon sim;
  Context ctx;
  for (bool pastCache : {false, true}) {
    SCOPED_TRACE(pastCache ? "after the cache" : "in the cache");
    SCARDHANDLE h = connectOk(ctx.get(), kToken);
    ASSERT_EQ(sw(transmit(h, kSelectMf)), "90 00");
    ASSERT_EQ(sim.ctl("remove", "token"), "ok");
    ASSERT_EQ(sim.ctl("insert", "token"), "ok");
    {
      // Its connect powers the card that is in the slot now.
      Probe other({"connect", kToken});
      ASSERT_EQ(other.line(), "connecting");
      ASSERT_EQ(other.line(), "connected");
      ASSERT_EQ(other.wait(), 0);
    }
    ASSERT_NE(sim.ctl("state", "token").find("powered=1"), std::string::npos);
    const long apdusBefore = cardApdus(sim);
    if (pastCache) sleepMs(kPastTokenCacheMs);
    LONG rv = 0;
    transmit(h, kSelectMf, &rv);
    EXPECT_EQ(rv, SCARD_W_REMOVED_CARD);
    EXPECT_EQ(statusOf(h), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(cardApdus(sim), apdusBefore) << "the old handle's APDU reached the new card";
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }
}

TEST(CardSwap, ACardResetOrPoweredOffByAnotherHandleIsToldOnceAndKeepsItsHandle) {
  struct Case {
    const char* name;
    bool otherProcess;
    const char* verb;  // the probe's command, or which call this process makes
    DWORD how;
  };
  const Case cases[] = {
      {"disconnect unpower, same process", false, "dispose", SCARD_UNPOWER_CARD},
      {"disconnect reset, same process", false, "dispose", SCARD_RESET_CARD},
      {"reconnect unpower, same process", false, "reconnect", SCARD_UNPOWER_CARD},
      {"disconnect unpower, other process", true, "dispose", SCARD_UNPOWER_CARD},
      {"disconnect reset, other process", true, "dispose", SCARD_RESET_CARD},
      {"reconnect reset, other process", true, "reconnect", SCARD_RESET_CARD},
  };
  mvxsim::SimDaemon sim;
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCARDHANDLE h = connectOk(ctx.get(), kToken);
    ASSERT_EQ(sw(transmit(h, kSelectMf)), "90 00");
    Bytes atrBefore;
    ASSERT_EQ(statusOf(h, &atrBefore), SCARD_S_SUCCESS);
    if (c.otherProcess) {
      Probe other({c.verb, kToken, std::to_string(c.how)});
      ASSERT_EQ(other.line(), "done");
      ASSERT_EQ(other.wait(), 0);
    } else {
      SCARDHANDLE second = connectOk(ctx.get(), kToken);
      DWORD proto = 0;
      if (std::string(c.verb) == "dispose") {
        ASSERT_EQ(SCardDisconnect(second, c.how), SCARD_S_SUCCESS);
      } else {
        ASSERT_EQ(SCardReconnect(second, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, c.how, &proto), SCARD_S_SUCCESS);
        EXPECT_EQ(SCardDisconnect(second, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
      }
    }
    // The next call says that the card was reset; the calls after it work.
    EXPECT_EQ(statusOf(h), SCARD_W_RESET_CARD);
    for (int past : {0, kPastTokenCacheMs}) {
      sleepMs(past);
      Bytes atr;
      EXPECT_EQ(statusOf(h, &atr), SCARD_S_SUCCESS);
      EXPECT_EQ(atr, atrBefore);
      EXPECT_EQ(sw(transmit(h, kSelectMf)), "90 00");
    }
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }
}

TEST(CardSwap, TheContactlessHandleNoticesATagOutAndIn) {
  struct Case {
    const char* name;
    const char* insertOptions;  // "" for the same kind of tag again
    bool otherProcessPollsFirst;
    bool statusFirst;
    LONG firstResult;
  };
  const Case cases[] = {
      {"same tag back, status", "", false, true, SCARD_W_REMOVED_CARD},
      {"same tag back, transmit", "", false, false, SCARD_W_REMOVED_CARD},
      {"another tag, status", "uid=11223344", false, true, SCARD_W_REMOVED_CARD},
      // Each tag differs from the one before it.
      {"another tag polled by another process first, transmit", "uid=22334455", true, false,
       SCARD_W_REMOVED_CARD},
      {"another tag polled by another process first, status", "uid=33445566", true, true, SCARD_W_REMOVED_CARD},
  };
  mvxsim::SimDaemon sim;
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCARDHANDLE h = connectOk(ctx.get(), kNfc);
    ASSERT_EQ(sw(transmit(h, kSelectMf)), "90 00");
    ASSERT_EQ(sim.ctl("remove", "nfc", "typeA").rfind("ok", 0), 0u);
    const std::string inserted = std::string(c.insertOptions).empty()
                                     ? sim.ctl("insert", "nfc", "typeA")
                                     : sim.ctl("insert", "nfc", "typeA", c.insertOptions);
    ASSERT_EQ(inserted.rfind("ok", 0), 0u) << inserted;
    if (c.otherProcessPollsFirst) {
      Probe other({"connect", kNfc});
      ASSERT_EQ(other.line(), "connecting");
      ASSERT_EQ(other.line(), "connected");
      ASSERT_EQ(other.wait(), 0);
    }
    sleepMs(kPastPresenceCacheMs);

    LONG first = 0;
    if (c.statusFirst) {
      first = statusOf(h);
    } else {
      transmit(h, kSelectMf, &first);
    }
    EXPECT_EQ(first, c.firstResult);
    expectRemovedUntilDisconnected(h);

    SCARDHANDLE fresh = connectOk(ctx.get(), kNfc);
    EXPECT_EQ(sw(transmit(fresh, kSelectMf)), "90 00");
    EXPECT_EQ(SCardDisconnect(fresh, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }
}

// A fresh process finds the tag active in the controller and takes it as it
// is (a poll would activate it anew and end this handle's session); a
// process that powers it anew (a reconnect with power-off) is a reset,
// told once, and the handle keeps working.
TEST(CardSwap, AContactlessTagActiveElsewhereIsTakenAsItIsAndItsReactivationIsAReset) {
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE h = connectOk(ctx.get(), kNfc);
  ASSERT_EQ(sw(transmit(h, kSelectMf)), "90 00");
  Bytes atrBefore;
  ASSERT_EQ(statusOf(h, &atrBefore), SCARD_S_SUCCESS);
  const std::string before = sim.ctl("model", "nfc", "card", "stats");
  {
    Probe other({"connect", kNfc});
    ASSERT_EQ(other.line(), "connecting");
    ASSERT_EQ(other.line(), "connected");
    ASSERT_EQ(other.wait(), 0);
  }
  const std::string after = sim.ctl("model", "nfc", "card", "stats");
  EXPECT_EQ(before.substr(before.find("powerons=")), after.substr(after.find("powerons=")));
  sleepMs(kPastPresenceCacheMs);
  LONG rv = 0;
  EXPECT_EQ(sw(transmit(h, kSelectMf, &rv)), "90 00");
  EXPECT_EQ(rv, SCARD_S_SUCCESS);

  {
    Probe other({"reconnect", kNfc, std::to_string(SCARD_UNPOWER_CARD)});
    ASSERT_EQ(other.line(), "done");
    ASSERT_EQ(other.wait(), 0);
  }
  sleepMs(kPastPresenceCacheMs);
  // Activated anew, the card lost its session: told once.
  transmit(h, kSelectMf, &rv);
  EXPECT_EQ(rv, SCARD_W_RESET_CARD);
  Bytes atr;
  EXPECT_EQ(statusOf(h, &atr), SCARD_S_SUCCESS);
  EXPECT_EQ(atr, atrBefore);
  EXPECT_EQ(sw(transmit(h, kSelectMf)), "90 00");
}

TEST(CardSwap, ACardRecordThatDoesNotCheckOutCountsAsAFreshOne) {
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE token = connectOk(ctx.get(), kToken);
  SCARDHANDLE nfc = connectOk(ctx.get(), kNfc);
  // The records beside the per-user locks: overwritten with junk, cut short,
  // emptied.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  const std::string folder = std::string(runtime) + "/morvex";
  std::vector<std::string> records;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // The card records ("<lock>.lock.rec"), not the exchange records
      // beside the HID locks ("<lock>_hid.rec").
      const std::string suffix = ".lock.rec";
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        records.push_back(folder + "/" + name);
      }
    }
    closedir(dir);
  }
  ASSERT_EQ(records.size(), 2u) << "one record per reader";
  for (const char* junk : {"\x43\x58\x56\x4d junk junk junk junk junk", "MVXC", ""}) {
    SCOPED_TRACE(junk);
    for (const std::string& path : records) {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr) << path;
      std::fputs(junk, f);
      std::fclose(f);
    }
    sleepMs(kPastTokenCacheMs);
    EXPECT_EQ(statusOf(token), SCARD_S_SUCCESS);
    EXPECT_EQ(sw(transmit(token, kSelectMf)), "90 00");
    EXPECT_EQ(statusOf(nfc), SCARD_S_SUCCESS);
    EXPECT_EQ(sw(transmit(nfc, kSelectMf)), "90 00");
  }
  // And the records work on: a swap is still seen.
  ASSERT_EQ(sim.ctl("remove", "token"), "ok");
  ASSERT_EQ(sim.ctl("insert", "token"), "ok");
  EXPECT_EQ(statusOf(token), SCARD_W_REMOVED_CARD);
}

// ---------------------------------------------------------------------------
// A card pulled during an APDU, a token unplugged during the card's start-up

TEST(CardSwap, ATokenCardPulledDuringAnApduIsReportedRemoved) {
  struct Case {
    const char* name;
    bool putBack;
  };
  const Case cases[] = {{"pulled", false}, {"pulled and put back", true}};
  mvxsim::SimDaemon sim;
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCARDHANDLE h = connectOk(ctx.get(), kToken);
    // WORK for 600 ms; the card leaves in the middle.
    auto done = inThread([h]() {
      LONG rv = 0;
      transmit(h, hex("80 E0 02 58"), &rv);
      return rv;
    });
    sleepMs(200);
    ASSERT_EQ(sim.ctl("remove", "token"), "ok");
    if (c.putBack) {
      ASSERT_EQ(sim.ctl("insert", "token"), "ok");
    }
    ASSERT_TRUE(readyWithin(done, 10000));
    EXPECT_EQ(done.get(), SCARD_W_REMOVED_CARD);
    expectRemovedUntilDisconnected(h);
    if (!c.putBack) {
      ASSERT_EQ(sim.ctl("insert", "token"), "ok");
    }
    sleepMs(kPastTokenCacheMs);  // the empty slot the last look saw is cached
  }
}

TEST(CardSwap, ATokenUnpluggedDuringTheCardsStartUpIsUnavailable) {
  // The status answer, power off, the two start-up steps, power on: the
  // device goes after each of them in turn.
  for (int answers = 1; answers <= 5; ++answers) {
    SCOPED_TRACE("unplugged after " + std::to_string(answers) + " answers");
    mvxsim::SimDaemon sim;
    Context ctx;
    ASSERT_EQ(sim.ctl("fault", "token", "unplug-after", std::to_string(answers)), "ok");
    SCARDHANDLE h = kHandleSentinel;
    DWORD proto = kSentinel;
    EXPECT_EQ(SCardConnectA(ctx.get(), kToken, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto),
              SCARD_E_READER_UNAVAILABLE);
    EXPECT_EQ(h, kHandleSentinel);
    EXPECT_EQ(proto, kSentinel);
  }
}
