// No other client gets in while a transaction is held: three processes
// over one simulated token, proven with the native card's mark pair.
//
// Runs on its own (RUN_SERIAL): under heavy parallel load another
// process's answer to a token status command can still be in transit to
// this process when its reader flushes the input queue before an exchange;
// it is then read as the answer to the next APDU and shows here as a
// failed CHECK.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cards_util.h"
#include "testing/sim_harness.h"

using namespace cardstest;

TEST(CardTransaction, NoOtherClientGetsInWhileATransactionIsHeld) {
  // Three processes (two probes and this one) each run transactions of a
  // BEGIN MARK and three CHECK MARKs with pauses between them. Any APDU of
  // another client inside a transaction would make a CHECK fail.
  mvxsim::SimDaemon sim;
  constexpr int kRounds = 300;  // 4 APDUs each: 3600 APDUs in all
  ASSERT_EQ(sim.ctl("overlap-clear", "token"), "ok");
  Probe a({"marks", kToken, std::to_string(kRounds), "1111"});
  Probe b({"marks", kToken, std::to_string(kRounds), "2222"});
  Context ctx;
  SCARDHANDLE h = connectOk(ctx.get(), kToken);
  const Bytes begin = hex("80 F0 00 00 04 00 00 0D 05");
  const Bytes check = hex("80 F2 00 00 04 00 00 0D 05");
  int fails = 0;
  for (int r = 0; r < kRounds; ++r) {
    ASSERT_EQ(SCardBeginTransaction(h), SCARD_S_SUCCESS);
    ASSERT_EQ(sw(transmit(h, begin)), "90 00");
    for (int c = 0; c < 3; ++c) {
      usleep(200);
      if (sw(transmit(h, check)) != "90 00") ++fails;
    }
    ASSERT_EQ(SCardEndTransaction(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }
  EXPECT_EQ(fails, 0);
  const std::string expected = "done apdus=" + std::to_string(kRounds * 4) + " fails=0";
  EXPECT_EQ(a.line(120000), expected);
  EXPECT_EQ(b.line(120000), expected);
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  EXPECT_FALSE(sim.overlap("token"));
}
