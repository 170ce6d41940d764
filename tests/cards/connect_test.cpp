// Connections: SCardConnectA/W, SCardReconnect, SCardDisconnect.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "cards_util.h"
#include "testing/sim_harness.h"

using namespace cardstest;

namespace {

constexpr DWORD kT0 = SCARD_PROTOCOL_T0;
constexpr DWORD kT1 = SCARD_PROTOCOL_T1;
constexpr DWORD kBoth = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
// The header's SCARD_PROTOCOL_RAW carries the WinSCard value, so pcsc-lite's own bit for raw is
// written out here. Combined with T=1 (4 | 2 = 6) it must not spoil the match; alone it must not
// produce one.
constexpr DWORD kPcscLiteRaw = 4;

// Four bytes that the simulated cards answer with 90 00, so the tests use it as proof that a
// handle reaches its card. Each one sent also advances the counter that apduCount() reads.
const Bytes kSelectMf = hex("00 A4 04 00");

// The answers a device sends for one exchange of the library: its own, and
// where the device has no record (no /run/morvex/dev), first those of the
// two probes that settle the device before every exchange.
std::string answersPerExchange() { return access("/run/morvex/dev", F_OK) == 0 ? "1" : "3"; }

// Builds a one-line scenario for SimDaemon. The device keeps the name "token", which is how
// sim.ctl() and sim.unplug() address it later.
std::string tokenScenario(const std::string& options) { return "token name=token " + options + "\n"; }

}  // namespace

// One SCardConnectA call and what it must give. The two null flags replace an output address by
// nullptr, and expectedProtocol is read on success, so failing rows carry 0 there.
struct ConnectCase {
  const char* name;
  // A function and not a value, because the live context exists only once the test runs; the bad
  // contexts are computed from it.
  std::function<SCARDCONTEXT(SCARDCONTEXT)> context;  // from the live one
  const char* reader;
  DWORD protocols;
  bool nullHandle;
  bool nullProtocol;
  LONG expected;
  DWORD expectedProtocol;
};

TEST(CardConnect, ResultCodesLeaveTheOutputsOfAFailedCall) {
  mvxsim::SimDaemon sim;
  Context ctx;
  auto same = [](SCARDCONTEXT c) { return c; };
  // The row with upper bits sets bit 40 of a live context: code that cut the value down to 32 bits
  // would find the live one and connect. The protocol rows rest on the default token offering T=1
  // alone, so T=0 fails and "both" ends as T=1.
  const ConnectCase cases[] = {
      {"unknown context", [](SCARDCONTEXT c) { return c + 1000; }, kToken, kBoth, false, false,
       SCARD_E_INVALID_HANDLE, 0},
      {"context with upper bits", [](SCARDCONTEXT c) { return c | (1L << 40); }, kToken, kBoth, false, false,
       SCARD_E_INVALID_HANDLE, 0},
      {"null reader name", same, nullptr, kBoth, false, false, SCARD_E_INVALID_PARAMETER, 0},
      {"null handle output", same, kToken, kBoth, true, false, SCARD_E_INVALID_PARAMETER, 0},
      {"null protocol output", same, kToken, kBoth, false, true, SCARD_E_INVALID_PARAMETER, 0},
      {"unknown reader", same, "Morvex Token 07", kBoth, false, false, SCARD_E_UNKNOWN_READER, 0},
      {"name without its index", same, "Morvex Token", kBoth, false, false, SCARD_E_UNKNOWN_READER, 0},
      {"no protocol", same, kToken, 0, false, false, SCARD_E_PROTO_MISMATCH, 0},
      {"raw, WinSCard value", same, kToken, SCARD_PROTOCOL_RAW, false, false, SCARD_E_PROTO_MISMATCH, 0},
      {"raw, pcsc-lite value", same, kToken, kPcscLiteRaw, false, false, SCARD_E_PROTO_MISMATCH, 0},
      {"T=0 on a T=1 card", same, kToken, kT0, false, false, SCARD_E_PROTO_MISMATCH, 0},
      {"T=1", same, kToken, kT1, false, false, SCARD_S_SUCCESS, kT1},
      {"T=0 or T=1 on a T=1 card", same, kToken, kBoth, false, false, SCARD_S_SUCCESS, kT1},
      {"raw (pcsc-lite) beside T=1", same, kToken, kPcscLiteRaw | kT1, false, false, SCARD_S_SUCCESS, kT1},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row, since a successful row overwrites both. Where a row passes nullptr
    // for one output, its sentinel check holds by itself and the check of the other output is the
    // one that tells something.
    SCARDHANDLE h = kHandleSentinel;
    DWORD proto = kSentinel;
    LONG rv = SCardConnectA(c.context(ctx.get()), c.reader, SCARD_SHARE_SHARED, c.protocols,
                            c.nullHandle ? nullptr : &h, c.nullProtocol ? nullptr : &proto);
    EXPECT_EQ(rv, c.expected);
    if (rv == SCARD_S_SUCCESS) {
      EXPECT_EQ(proto, c.expectedProtocol);
      EXPECT_EQ(sw(transmit(h, kSelectMf)), "90 00");
      EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    } else {
      EXPECT_EQ(h, kHandleSentinel);
      EXPECT_EQ(proto, kSentinel);
    }
  }
  // A connect, whether it fails or succeeds, takes no transaction, so after all the rows the
  // process-wide count must still be zero.
  EXPECT_EQ(GlobalActiveTransactionCount(), 0u);
}

// One card, one preference and the outcome. The protocol field is compared on success; a mismatch
// must leave the output alone.
struct ProtocolCase {
  const char* card;  // token options
  DWORD preferred;
  LONG expected;
  DWORD protocol;
};

// The result is the overlap of what the card offers and what the caller allows, and T=0 wins when
// both are left: a t0t1 card gives T=0 for kBoth but T=1 for kT1, and a t1 card gives T=1 for
// kBoth.
TEST(CardConnect, ProtocolIsTheOneBothSidesAllowWithT0First) {
  const ProtocolCase cases[] = {
      {"protocols=t1", kT1, SCARD_S_SUCCESS, kT1},
      {"protocols=t1", kBoth, SCARD_S_SUCCESS, kT1},
      {"protocols=t1", kT0, SCARD_E_PROTO_MISMATCH, 0},
      {"protocols=t0", kT0, SCARD_S_SUCCESS, kT0},
      {"protocols=t0", kBoth, SCARD_S_SUCCESS, kT0},
      {"protocols=t0", kT1, SCARD_E_PROTO_MISMATCH, 0},
      {"protocols=t0t1", kT1, SCARD_S_SUCCESS, kT1},
      {"protocols=t0t1", kT0, SCARD_S_SUCCESS, kT0},
      {"protocols=t0t1", kBoth, SCARD_S_SUCCESS, kT0},
      {"protocols=t0 ta1=none", kBoth, SCARD_S_SUCCESS, kT0},
      {"atr=3B02534D", kBoth, SCARD_E_PROTO_MISMATCH, 0},  // no TD1: no protocol at all
  };
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(std::string(c.card) + ", preferred " + std::to_string(c.preferred));
    // The card's protocols are fixed by the scenario, so each row starts its own simulator. It is
    // declared before the context, so that the context is released before the simulator object is
    // destroyed.
    mvxsim::SimDaemon sim(tokenScenario(c.card));
    Context ctx;
    SCARDHANDLE h = kHandleSentinel;
    DWORD proto = kSentinel;
    EXPECT_EQ(SCardConnectA(ctx.get(), kToken, SCARD_SHARE_SHARED, c.preferred, &h, &proto), c.expected);
    if (c.expected != SCARD_S_SUCCESS) {
      EXPECT_EQ(proto, kSentinel);
      continue;
    }
    // transmit() passes SCARD_PCI_T1 for each APDU, also on the T=0 rows. A good answer there
    // means that the library follows the protocol of the handle and not the header it is given.
    EXPECT_EQ(proto, c.protocol);
    // The exchange runs over the chosen protocol (the token refuses an APDU
    // over a protocol other than the one negotiated).
    EXPECT_EQ(sw(transmit(h, kSelectMf)), "90 00");
    DWORD state = 0, reported = 0;
    EXPECT_EQ(SCardStatusA(h, nullptr, nullptr, &state, &reported, nullptr, nullptr), SCARD_S_SUCCESS);
    EXPECT_EQ(reported, c.protocol);
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }
}

// An empty slot refuses a shared connect but accepts a direct one, which asks for protocol 0 and
// is told 0. The rest checks which calls such a handle can make: status and control work, while an
// APDU and a transaction need a card.
TEST(CardConnect, DirectModeNeedsNoCard) {
  mvxsim::SimDaemon sim(tokenScenario("inserted=0"));
  Context ctx;
  SCARDHANDLE h = kHandleSentinel;
  DWORD proto = kSentinel;
  EXPECT_EQ(SCardConnectA(ctx.get(), kToken, SCARD_SHARE_SHARED, kBoth, &h, &proto), SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(h, kHandleSentinel);
  EXPECT_EQ(proto, kSentinel);

  ASSERT_EQ(SCardConnectA(ctx.get(), kToken, SCARD_SHARE_DIRECT, 0, &h, &proto), SCARD_S_SUCCESS);
  EXPECT_EQ(proto, 0u);
  BYTE atr[36];
  DWORD atrLen = sizeof atr;
  // The length starts at 36 and must come back as 0, so a status call without a card still writes
  // its outputs rather than leaving the buffer size standing as an ATR length.
  DWORD state = kSentinel;
  EXPECT_EQ(SCardStatusA(h, nullptr, nullptr, &state, nullptr, atr, &atrLen), SCARD_S_SUCCESS);
  EXPECT_EQ(atrLen, 0u);
  EXPECT_EQ(state, static_cast<DWORD>(SCARD_ABSENT));

  // No card to talk to, no card to lock, but the reader takes its controls.
  BYTE out[8];
  DWORD outLen = sizeof out;
  EXPECT_EQ(SCardTransmit(h, nullptr, kSelectMf.data(), kSelectMf.size(), nullptr, out, &outLen),
            SCARD_W_REMOVED_CARD);
  // The length went in as 8 and a failed transmit must not change it, or a caller would take part
  // of its buffer for a response.
  EXPECT_EQ(outLen, sizeof out);
  EXPECT_EQ(SCardBeginTransaction(h), SCARD_W_REMOVED_CARD);
  // The refused SCardBeginTransaction must not have been counted; a stray count would have no end
  // call to take it back.
  EXPECT_EQ(GlobalActiveTransactionCount(), 0u);
  DWORD returned = kSentinel;
  EXPECT_EQ(SCardControl(h, 0x00312000, nullptr, 0, out, sizeof out, &returned), SCARD_S_SUCCESS);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST(CardConnect, ReaderThatStopsAnsweringIsUnavailable) {
  mvxsim::SimDaemon sim;
  Context ctx;
  // With 0 the device gives no further answer, so the connect breaks off at its first exchange.
  // That is reported as an unavailable reader, unlike the reader unplugged outright in
  // AReaderThatVanishesTakesItsConnectionsWithIt, which ends as unknown.
  ASSERT_EQ(sim.ctl("fault", "token", "unplug-after", "0"), "ok");
  SCARDHANDLE h = kHandleSentinel;
  DWORD proto = kSentinel;
  EXPECT_EQ(SCardConnectA(ctx.get(), kToken, SCARD_SHARE_SHARED, kBoth, &h, &proto),
            SCARD_E_READER_UNAVAILABLE);
  EXPECT_EQ(h, kHandleSentinel);
  EXPECT_EQ(proto, kSentinel);
}

TEST(CardConnect, WideFormFindsTheReaderByItsWideName) {
  mvxsim::SimDaemon sim;
  Context ctx;
  std::u16string name;
  // Widening char by char is right because the reader name is plain ASCII; other characters would
  // need a real conversion.
  for (char c : std::string(kToken)) name.push_back(static_cast<char16_t>(c));
  SCARDHANDLE h = kHandleSentinel;
  DWORD proto = kSentinel;
  ASSERT_EQ(SCardConnectW(ctx.get(), name.c_str(), SCARD_SHARE_SHARED, kBoth, &h, &proto), SCARD_S_SUCCESS);
  EXPECT_EQ(proto, kT1);
  EXPECT_EQ(sw(transmit(h, kSelectMf)), "90 00");
  EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

  // The handle still holds the closed connection's value here. Putting the sentinel back lets one
  // check after the two failing calls cover both.
  h = kHandleSentinel;
  EXPECT_EQ(SCardConnectW(ctx.get(), u"Morvex Token 09", SCARD_SHARE_SHARED, kBoth, &h, &proto),
            SCARD_E_UNKNOWN_READER);
  EXPECT_EQ(SCardConnectW(ctx.get(), nullptr, SCARD_SHARE_SHARED, kBoth, &h, &proto), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(h, kHandleSentinel);
  // The unsuffixed name is the ANSI form.
  ASSERT_EQ(SCardConnect(ctx.get(), kToken, SCARD_SHARE_SHARED, kBoth, &h, &proto), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST(CardConnect, HandleValuesOnlyIncreaseAndAreNeverGivenTwice) {
  mvxsim::SimDaemon sim;
  Context ctx;
  // Starting from 0 also requires the first handle to be above zero. As a closed value is not
  // given out again, a stale handle is answered with SCARD_E_INVALID_HANDLE instead of acting on
  // somebody else's connection.
  SCARDHANDLE last = 0;
  for (int i = 0; i < 5; ++i) {
    SCARDHANDLE h = connectOk(ctx.get(), kToken);
    EXPECT_GT(h, last);
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
    last = h;
  }
  EXPECT_EQ(SCardDisconnect(last | (1L << 40), SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
}

TEST(CardConnect, AHandleWhoseCardWasPulledSaysSoUntilReconnectedOrDisconnected) {
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE h = connectOk(ctx.get(), kToken);
  // Two handles on one card, because they end differently: h is disconnected while the slot is
  // empty, and other is kept to be reconnected once a card is back.
  SCARDHANDLE other = connectOk(ctx.get(), kToken);
  ASSERT_EQ(sim.ctl("remove", "token"), "ok");
  DWORD returned = kSentinel;
  EXPECT_EQ(SCardControl(h, 0x00312000, nullptr, 0, nullptr, 0, &returned), SCARD_W_REMOVED_CARD);
  // Unlike the outputs of a failed connect or reconnect, the byte count of a failed control is
  // written, as 0.
  EXPECT_EQ(returned, 0u);
  // Asked again on purpose: a removal is not a notice given once, the handle repeats it until it
  // is reconnected or disconnected.
  EXPECT_EQ(SCardControl(h, 0x00312000, nullptr, 0, nullptr, 0, &returned), SCARD_W_REMOVED_CARD);
  LONG rv = 0;
  transmit(other, kSelectMf, &rv);
  EXPECT_EQ(rv, SCARD_W_REMOVED_CARD);
  // While the slot is empty a reconnect finds no card, and the handle stays.
  for (DWORD init : {DWORD{SCARD_LEAVE_CARD}, DWORD{SCARD_RESET_CARD}, DWORD{SCARD_UNPOWER_CARD}}) {
    // The sentinel is set in each pass, so each disposition is shown to leave the protocol output
    // alone when no card is found.
    returned = kSentinel;
    EXPECT_EQ(SCardReconnect(other, SCARD_SHARE_SHARED, kBoth, init, &returned), SCARD_E_NO_SMARTCARD) << init;
    EXPECT_EQ(returned, kSentinel);
  }
  transmit(other, kSelectMf, &rv);
  EXPECT_EQ(rv, SCARD_W_REMOVED_CARD);
  // Disconnecting succeeds even though there is no card to reset, so a program can always get rid
  // of a handle whose card was pulled.
  EXPECT_EQ(SCardDisconnect(h, SCARD_RESET_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
  // A card put back is a new card: a new connection works, and so does the
  // old handle once reconnected.
  ASSERT_EQ(sim.ctl("insert", "token"), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the token's status cache
  SCARDHANDLE again = connectOk(ctx.get(), kToken);
  EXPECT_EQ(sw(transmit(again, kSelectMf)), "90 00");
  transmit(other, kSelectMf, &rv);
  EXPECT_EQ(rv, SCARD_W_REMOVED_CARD) << "no call reaches the card before the reconnect";
  // SCARD_LEAVE_CARD is enough to bind the old handle to the card now in the slot; no reset has to
  // be asked for.
  ASSERT_EQ(SCardReconnect(other, SCARD_SHARE_SHARED, kBoth, SCARD_LEAVE_CARD, &returned), SCARD_S_SUCCESS);
  EXPECT_EQ(sw(transmit(other, kSelectMf)), "90 00");
}

// ---------------------------------------------------------------------------
// Reconnect

struct DispositionCase {
  const char* name;
  DWORD disposition;
  bool restarts;  // the card was powered anew (its APDU counter restarts)
};

// The card's APDU counter tells whether it was powered anew. The COUNT command counts itself, so a
// restarted card answers 1 and an untouched one answers before + 1: three selects and a COUNT make
// 4 on a fresh card, and the next COUNT gives 5. Eject and an unknown value must act like leave.
TEST(CardReconnect, EachDispositionDoesWhatItSays) {
  const DispositionCase cases[] = {
      {"leave", SCARD_LEAVE_CARD, false},
      {"reset", SCARD_RESET_CARD, true},
      {"unpower", SCARD_UNPOWER_CARD, true},
      {"eject", SCARD_EJECT_CARD, false},
      {"unknown value", 0x77, false},
  };
  mvxsim::SimDaemon sim(tokenScenario("protocols=t0t1"));
  Context ctx;
  for (const DispositionCase& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD connected = 0;
    // The card offers both protocols and would give T=0 for kBoth. Asking for T=1 alone shows that
    // the handle still has T=1 after a reset or power-off, when the protocol has to be settled
    // again.
    SCARDHANDLE h = connectOk(ctx.get(), kToken, kT1, SCARD_SHARE_SHARED, &connected);
    ASSERT_EQ(connected, kT1);
    for (int i = 0; i < 3; ++i) transmit(h, kSelectMf);
    const std::uint32_t before = apduCount(h);
    ASSERT_GE(before, 4u);
    DWORD proto = kSentinel;
    EXPECT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, kT1, c.disposition, &proto), SCARD_S_SUCCESS);
    EXPECT_EQ(proto, kT1);
    const std::uint32_t after = apduCount(h);
    if (c.restarts) {
      EXPECT_EQ(after, 1u);
    } else {
      EXPECT_EQ(after, before + 1);
    }
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }
}

// SCARD_LEAVE_CARD leaves the card alone, but the caller still learns the protocol its handle uses: whatever the connect chose (not the
// preference passed now), 0 for a direct connection.
TEST(CardReconnect, LeavingTheCardReportsTheHandlesProtocol) {
  mvxsim::SimDaemon sim(tokenScenario("protocols=t0t1"));
  Context ctx;
  struct Case {
    const char* name;
    DWORD connectWith;
    DWORD share;
    DWORD expected;
  };
  const Case cases[] = {
      {"T=0 connection", kBoth, SCARD_SHARE_SHARED, kT0},
      {"T=1 connection", kT1, SCARD_SHARE_SHARED, kT1},
      {"direct connection", 0, SCARD_SHARE_DIRECT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCARDHANDLE h = connectOk(ctx.get(), kToken, c.connectWith, c.share);
    DWORD proto = kSentinel;
    // Each row passes T=1, so a library that merely echoed the preference would be caught by the
    // rows expecting T=0 and 0. The direct handle keeps protocol 0 although SCARD_SHARE_SHARED is
    // passed here.
    EXPECT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, kT1, SCARD_LEAVE_CARD, &proto), SCARD_S_SUCCESS);
    EXPECT_EQ(proto, c.expected);
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }
}

TEST(CardReconnect, Failures) {
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE h = connectOk(ctx.get(), kToken);
  DWORD proto = kSentinel;
  EXPECT_EQ(SCardReconnect(h + 1000, SCARD_SHARE_SHARED, kBoth, SCARD_RESET_CARD, &proto), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, kBoth, SCARD_RESET_CARD, nullptr), SCARD_E_INVALID_PARAMETER);
  // The default token offers T=1 alone, so a reset that insists on T=0 cannot be met. The select
  // at the end expects plain success, so this refusal must not leave a reset notice pending on the
  // handle either.
  EXPECT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, kT0, SCARD_RESET_CARD, &proto), SCARD_E_PROTO_MISMATCH);
  EXPECT_EQ(proto, kSentinel);
  // The handle keeps working after all of these.
  EXPECT_EQ(sw(transmit(h, kSelectMf)), "90 00");
}

TEST(CardReconnect, AResetOnADeviceThatWentAwayFails) {
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE h = connectOk(ctx.get(), kToken);
  DWORD proto = kSentinel;
  // The device goes away after answering the handle's status query: the
  // reset cannot be done.
  ASSERT_EQ(sim.ctl("fault", "token", "unplug-after", answersPerExchange()), "ok");
  // One exchange is answered, so the call gets past its status query and fails in the reset
  // itself; the result therefore speaks of the card and not of the reader.
  EXPECT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, kBoth, SCARD_RESET_CARD, &proto), SCARD_W_UNRESPONSIVE_CARD);
  EXPECT_EQ(proto, kSentinel);
}

// ---------------------------------------------------------------------------
// Disconnect

TEST(CardDisconnect, EachDispositionDoesWhatItSaysAndTheHandleIsGone) {
  const DispositionCase cases[] = {
      {"leave", SCARD_LEAVE_CARD, false},
      {"reset", SCARD_RESET_CARD, true},
      {"unpower", SCARD_UNPOWER_CARD, true},
      {"eject", SCARD_EJECT_CARD, false},
      {"unknown value", 0x77, false},
  };
  // One simulator serves all the rows, so the counter runs on from row to row. That is why before
  // is measured each time instead of being assumed.
  mvxsim::SimDaemon sim;
  Context ctx;
  for (const DispositionCase& c : cases) {
    SCOPED_TRACE(c.name);
    SCARDHANDLE h = connectOk(ctx.get(), kToken);
    SCARDHANDLE keeper = connectOk(ctx.get(), kToken);  // sees what the disposition did
    const std::uint32_t before = apduCount(keeper);
    EXPECT_EQ(SCardDisconnect(h, c.disposition), SCARD_S_SUCCESS);
    // The power state has to be read here, before the next connect, because that connect powers
    // the card again and would hide what the disposition did.
    if (c.disposition == SCARD_UNPOWER_CARD) {
      EXPECT_NE(sim.ctl("state", "token").find("powered=0"), std::string::npos);
    }
    EXPECT_EQ(SCardDisconnect(h, c.disposition), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardDisconnect(keeper, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    // The count is taken on a new handle because keeper may still have a reset notice to deliver,
    // and that would make its next APDU fail. Connecting and disconnecting send no counted APDU,
    // so a card left alone answers exactly before + 1.
    SCARDHANDLE next = connectOk(ctx.get(), kToken);  // powers an unpowered card again
    const std::uint32_t after = apduCount(next);
    if (c.restarts) {
      EXPECT_EQ(after, 1u);
    } else {
      EXPECT_EQ(after, before + 1);
    }
    EXPECT_EQ(SCardDisconnect(next, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }
}

TEST(CardDisconnect, AFailedUnpowerIsReportedAndTheHandleIsGoneAllTheSame) {
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE h = connectOk(ctx.get(), kToken);
  ASSERT_EQ(sim.ctl("fault", "token", "unplug-after", answersPerExchange()), "ok");
  // The error tells the caller that the card was not powered off, but the handle is given up
  // regardless. Repeating the disconnect is no way to retry; it meets an invalid handle.
  EXPECT_EQ(SCardDisconnect(h, SCARD_UNPOWER_CARD), SCARD_E_UNEXPECTED);
  EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
}

TEST(CardConnect, AReaderThatVanishesTakesItsConnectionsWithIt) {
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE token = connectOk(ctx.get(), kToken);
  SCARDHANDLE direct = connectOk(ctx.get(), kToken, 0, SCARD_SHARE_DIRECT);
  SCARDHANDLE nfc = connectOk(ctx.get(), kNfc);
  // Held open so that the count below can show that dropping the reader also ends the transaction
  // on it.
  ASSERT_EQ(SCardBeginTransaction(token), SCARD_S_SUCCESS);
  sim.unplug("token");
  // The lookup by name finds the device gone, runs a discovery pass and the
  // pass drops the reader with its cards.
  SCARDHANDLE h = kHandleSentinel;
  DWORD proto = kSentinel;
  EXPECT_EQ(SCardConnectA(ctx.get(), kToken, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &proto),
            SCARD_E_UNKNOWN_READER);
  EXPECT_EQ(GlobalActiveTransactionCount(), 0u);
  DWORD state = 0;
  // The old handles answer as invalid and not as SCARD_W_REMOVED_CARD, since their reader itself
  // is gone. These checks come after the connect above because its discovery pass is what drops
  // them. The handle on the other reader must go on working.
  EXPECT_EQ(SCardStatusA(token, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(SCardControl(direct, 0x00312000, nullptr, 0, nullptr, 0, nullptr), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(sw(transmit(nfc, kSelectMf)), "90 00");
}

TEST(CardConnect, ReleasingAContextEndsItsConnectionsAndTheirTransactions) {
  mvxsim::SimDaemon sim;
  Context first;
  Context second;
  SCARDHANDLE h = connectOk(first.get(), kToken);
  ASSERT_EQ(SCardBeginTransaction(h), SCARD_S_SUCCESS);
  EXPECT_EQ(GlobalActiveTransactionCount(), 1u);
  first.release();
  EXPECT_EQ(GlobalActiveTransactionCount(), 0u);
  // The handle went with its context, so even ending its own transaction finds nothing.
  EXPECT_EQ(SCardEndTransaction(h, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
  SCARDHANDLE other = connectOk(second.get(), kToken);
  // If the lock were still held, this call could block for good, so it runs in a thread of its
  // own. The handle is captured by value because that thread is detached and may outlive the test
  // body.
  auto began = inThread([other] { return SCardBeginTransaction(other); });
  // This has to be an ASSERT: get() on a future that never becomes ready would hang the test.
  ASSERT_TRUE(readyWithin(began, 10000)) << "the released context's transaction still holds the reader";
  EXPECT_EQ(began.get(), SCARD_S_SUCCESS);
  // Begun in the helper thread and ended in this one: the transaction belongs to the handle, not
  // to the thread that opened it.
  EXPECT_EQ(SCardEndTransaction(other, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}
