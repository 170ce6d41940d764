// Card events as programs meet them: another process killed at any moment
// of its connects, resets, power-offs and transactions, the Mifare commands
// beside the ISO/IEC 14443-4 card, a reconnect after the card was pulled and
// put back (the same card or another).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "cards_util.h"
#include "testing/sim_harness.h"

using namespace cardstest;

namespace {

const Bytes kSelectMf = hex("00 A4 04 00");

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

LONG statusOf(SCARDHANDLE h, Bytes* atr = nullptr) {
  BYTE buffer[36];
  DWORD atrLen = sizeof buffer;
  DWORD state = 0, proto = 0;
  const LONG rv = SCardStatusA(h, nullptr, nullptr, &state, &proto, buffer, &atrLen);
  if (atr != nullptr && rv == SCARD_S_SUCCESS) atr->assign(buffer, buffer + atrLen);
  return rv;
}

}  // namespace

// A process killed at every moment of its work on the card (the delays step
// through its whole cycle of connect, resets, power-offs, transaction and
// disconnect, round after round) never makes the card look removed, and
// never leaves an exchange that fails: this process's handle is told at
// most one reset per call, and works at the call after it.
TEST(CardEvents, AProcessKilledAtAnyStepLeavesTheOtherHandlesWorking) {
  constexpr int kRounds = 40;
  mvxsim::SimDaemon sim;
  Context ctx;
  for (const char* reader : {kToken, kNfc}) {
    SCOPED_TRACE(reader);
    SCARDHANDLE h = connectOk(ctx.get(), reader);
    std::map<LONG, int> results;
    int resetsInARow = 0;
    for (int round = 0; round < kRounds; ++round) {
      {
        Probe other({"cycle", reader});
        ASSERT_EQ(other.line(), "cycling");
        sleepMs((round * 37) % 400);  // a different step each round
        other.killNow();
      }
      for (int call = 0; call < 3; ++call) {
        LONG rv = 0;
        const Bytes r = transmit(h, kSelectMf, &rv);
        ++results[rv];
        if (rv == SCARD_W_RESET_CARD) {
          ++resetsInARow;
          ASSERT_LE(resetsInARow, 1) << "a reset told twice in round " << round;
          continue;
        }
        resetsInARow = 0;
        ASSERT_EQ(rv, SCARD_S_SUCCESS) << std::hex << rv << " in round " << std::dec << round;
        EXPECT_EQ(sw(r), "90 00");
      }
      const LONG st = statusOf(h);
      ++results[st];
      EXPECT_TRUE(st == SCARD_S_SUCCESS || st == SCARD_W_RESET_CARD) << std::hex << st;
    }
    EXPECT_EQ(results[SCARD_W_REMOVED_CARD], 0);
    EXPECT_EQ(results[SCARD_E_UNEXPECTED], 0);
    RecordProperty(std::string(reader == kToken ? "token" : "nfc") + "_resets_told", results[SCARD_W_RESET_CARD]);
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }
}

// Another handle's and another process's reset and power-off: told once,
// then the handle works (the card powered again where it was powered off);
// a reconnect with SCARD_LEAVE_CARD after the notice works as well. On the
// contactless reader only what activates the card anew is a reset.
TEST(CardEvents, ResetsAndPowerOffsOfOthersAreToldOnceOnBothReaders) {
  struct Case {
    const char* verb;
    DWORD how;
  };
  const Case cases[] = {{"dispose", SCARD_RESET_CARD},
                        {"dispose", SCARD_UNPOWER_CARD},
                        {"reconnect", SCARD_RESET_CARD},
                        {"reconnect", SCARD_UNPOWER_CARD}};
  mvxsim::SimDaemon sim;
  Context ctx;
  for (const char* reader : {kToken, kNfc}) {
    for (const Case& c : cases) {
      for (bool reconnectAfter : {false, true}) {
        SCOPED_TRACE(std::string(reader) + " " + c.verb + " " + std::to_string(c.how) +
                     (reconnectAfter ? " then reconnect" : ""));
        SCARDHANDLE h = connectOk(ctx.get(), reader);
        ASSERT_EQ(sw(transmit(h, kSelectMf)), "90 00");
        {
          Probe other({c.verb, reader, std::to_string(c.how)});
          ASSERT_EQ(other.line(), "done");
          ASSERT_EQ(other.wait(), 0);
        }
        // The contactless reader's reset of an active card is its look (the
        // card stays active); only a power-off followed by the reset's look
        // activates it anew.
        const bool resetHere =
            reader == kToken || (std::string(c.verb) == "reconnect" && c.how == SCARD_UNPOWER_CARD);
        LONG rv = 0;
        transmit(h, kSelectMf, &rv);
        EXPECT_EQ(rv, resetHere ? SCARD_W_RESET_CARD : SCARD_S_SUCCESS);
        if (reconnectAfter) {
          DWORD proto = 0;
          ASSERT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD,
                                   &proto),
                    SCARD_S_SUCCESS);
        }
        EXPECT_EQ(sw(transmit(h, kSelectMf)), "90 00");
        EXPECT_EQ(statusOf(h), SCARD_S_SUCCESS);
        EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
      }
    }
  }
}

// A handle whose card was pulled is reconnected, after the card is back, to
// the card in the reader now: the same card, or another one with another
// ATR.
TEST(CardEvents, AReconnectAfterAPullReachesTheCardInTheReaderNow) {
  struct Case {
    const char* name;
    const char* reader;
    const char* removeWhat;  // sim target of remove/insert
    const char* insertOptions;
    bool sameAtr;
  };
  const Case cases[] = {
      {"token, same card", kToken, nullptr, "", true},
      {"token, another card", kToken, nullptr, "protocols=t0t1", false},
      {"contactless, same tag", kNfc, "typeA", "", true},
  };
  mvxsim::SimDaemon sim;
  // The contactless field holds the ISO 14443-4 card alone: a storage tag
  // beside it would be the card in the reader once the card is out.
  ASSERT_EQ(sim.ctl("remove", "nfc", "mifare1k").rfind("ok", 0), 0u);
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool token = c.removeWhat == nullptr;
    SCARDHANDLE h = connectOk(ctx.get(), c.reader);
    Bytes atrBefore;
    ASSERT_EQ(statusOf(h, &atrBefore), SCARD_S_SUCCESS);
    ASSERT_EQ((token ? sim.ctl("remove", "token") : sim.ctl("remove", "nfc", c.removeWhat)).rfind("ok", 0), 0u);
    if (!token) sleepMs(600);  // past the contactless reader's 500 ms presence proof
    EXPECT_EQ(statusOf(h), SCARD_W_REMOVED_CARD);
    DWORD proto = kSentinel;
    EXPECT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &proto),
              SCARD_E_NO_SMARTCARD);
    const std::string inserted =
        token ? (std::string(c.insertOptions).empty() ? sim.ctl("insert", "token")
                                                      : sim.ctl("insert", "token", c.insertOptions))
              : sim.ctl("insert", "nfc", c.removeWhat);
    ASSERT_EQ(inserted.rfind("ok", 0), 0u) << inserted;
    // A program's loop: reconnect until a card is there.
    LONG rv = SCARD_E_NO_SMARTCARD;
    for (int i = 0; i < 50 && rv == SCARD_E_NO_SMARTCARD; ++i) {
      rv = SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &proto);
      if (rv == SCARD_E_NO_SMARTCARD) sleepMs(100);
    }
    ASSERT_EQ(rv, SCARD_S_SUCCESS);
    EXPECT_TRUE(proto == SCARD_PROTOCOL_T0 || proto == SCARD_PROTOCOL_T1) << proto;
    Bytes atrAfter;
    ASSERT_EQ(statusOf(h, &atrAfter), SCARD_S_SUCCESS);
    EXPECT_EQ(atrAfter == atrBefore, c.sameAtr);
    DWORD protoNow = 0;
    EXPECT_EQ(SCardStatusA(h, nullptr, nullptr, nullptr, &protoNow, nullptr, nullptr), SCARD_S_SUCCESS);
    EXPECT_EQ(protoNow, proto);
    EXPECT_EQ(sw(transmit(h, kSelectMf)), "90 00");
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }
}

// The Mifare commands list and select the tags in the field; the
// ISO/IEC 14443-4 card's handle goes on working after them.
TEST(CardEvents, MifareCommandsLeaveTheIsoCardsHandleWorking) {
  struct Case {
    const char* name;
    const char* pseudo;
  };
  const Case cases[] = {
      {"list", "FF FF 10 00 00"},
      {"list and select", "FF FF 10 00 00|FF FF 10 02 00 01"},
      // The read without authentication fails on the tag (not a removal).
      {"list, select and read", "FF FF 10 00 00|FF FF 10 02 00 01|FF FF 10 30 00 01 04"},
  };
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE h = connectOk(ctx.get(), kNfc);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sw(transmit(h, kSelectMf)), "90 00");
    std::string rest = c.pseudo;
    while (!rest.empty()) {
      const auto bar = rest.find('|');
      const std::string one = rest.substr(0, bar);
      rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
      LONG rv = 0;
      transmit(h, hex(one), &rv);
      if (one.rfind("FF FF 10 30", 0) == 0) {
        EXPECT_NE(rv, SCARD_W_REMOVED_CARD) << one;
      } else {
        EXPECT_EQ(rv, SCARD_S_SUCCESS) << one;
      }
    }
    for (int i = 0; i < 3; ++i) {
      LONG rv = 0;
      const Bytes r = transmit(h, kSelectMf, &rv);
      EXPECT_EQ(rv, SCARD_S_SUCCESS) << "APDU " << i << " after the Mifare commands";
      EXPECT_EQ(sw(r), "90 00");
    }
    EXPECT_EQ(statusOf(h), SCARD_S_SUCCESS);
  }
  EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

// A device unplugged at any answer of a connect: the connect says the
// reader is unavailable (never SCARD_E_UNEXPECTED), until the answers a
// connect needs are all there and it succeeds.
TEST(CardEvents, AReaderUnpluggedAtAnyAnswerOfAConnectIsUnavailable) {
  for (const char* reader : {kToken, kNfc}) {
    const char* device = reader == kToken ? "token" : "nfc";
    bool connected = false;
    int unavailable = 0;
    for (int answers = 1; answers <= 30 && !connected; ++answers) {
      SCOPED_TRACE(std::string(reader) + ": unplugged after " + std::to_string(answers) + " answers");
      mvxsim::SimDaemon sim;
      Context ctx;
      ASSERT_EQ(sim.ctl("fault", device, "unplug-after", std::to_string(answers)), "ok");
      SCARDHANDLE h = kHandleSentinel;
      DWORD proto = kSentinel;
      const LONG rv =
          SCardConnectA(ctx.get(), reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
      if (rv == SCARD_S_SUCCESS) {
        connected = true;
        SCardDisconnect(h, SCARD_LEAVE_CARD);
        break;
      }
      ++unavailable;
      EXPECT_EQ(rv, SCARD_E_READER_UNAVAILABLE) << std::hex << rv;
      EXPECT_EQ(h, kHandleSentinel);
      EXPECT_EQ(proto, kSentinel);
    }
    EXPECT_TRUE(connected) << reader;
    // The token's status, start-up and protocol selection (answers 6 and 7
    // are the PPS); the contactless reader's presence check.
    EXPECT_GE(unavailable, reader == kToken ? 7 : 1) << reader;
    RecordProperty(std::string(device) + "_connect_answers", unavailable);
  }
}
