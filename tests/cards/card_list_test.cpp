// The card list's removal by reader name, which the status tracking and
// SCardStatusW use, over the simulator with the library's internals linked
// in (the exports of the same archive make the connections).
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "card/card_list.h"
#include "platform/named_mutex.h"
#include "cards_util.h"
#include "registry/globals.h"
#include "testing/sim_harness.h"

using namespace cardstest;

TEST(CardList, InvalidatingAReaderByNameMarksEveryCardHandleOfItInEveryContextRemoved) {
  mvxsim::SimDaemon sim;
  Context a;
  Context b;
  SCARDHANDLE first = connectOk(a.get(), kToken);
  SCARDHANDLE second = connectOk(b.get(), kToken);
  SCARDHANDLE direct = connectOk(b.get(), kToken, 0, SCARD_SHARE_DIRECT);
  SCARDHANDLE nfc = connectOk(a.get(), kNfc);
  ASSERT_EQ(SCardBeginTransaction(second), SCARD_S_SUCCESS);
  EXPECT_EQ(morvex::countCardsInTransaction(), 1u);

  morvex::invalidateCardsInReader("Morvex Token");  // a prefix matches nothing
  EXPECT_NE(morvex::findCard(first), nullptr);
  morvex::invalidateCardsInReader(kToken);
  // The handles stay until disconnected, and say that their card left.
  for (SCARDHANDLE h : {first, second}) {
    ASSERT_NE(morvex::findCard(h), nullptr);
    EXPECT_TRUE(morvex::findCard(h)->cardRemoved());
    EXPECT_EQ(SCardEndTransaction(h, SCARD_LEAVE_CARD), SCARD_W_REMOVED_CARD);
  }
  EXPECT_EQ(morvex::countCardsInTransaction(), 0u);  // the transaction ended with its card
  // A connection to the reader itself does not need a card.
  ASSERT_NE(morvex::findCard(direct), nullptr);
  EXPECT_FALSE(morvex::findCard(direct)->cardRemoved());
  ASSERT_NE(morvex::findCard(nfc), nullptr);
  EXPECT_FALSE(morvex::findCard(nfc)->cardRemoved());
  for (SCARDHANDLE h : {first, second, direct}) EXPECT_EQ(SCardDisconnect(h, SCARD_RESET_CARD), SCARD_S_SUCCESS);
  {
    morvex::CriticalSectionGuard guard(morvex::s_lock());
    EXPECT_EQ(morvex::s_cards().size(), 1u);
  }
  // The reader's transaction is free for a new connection.
  SCARDHANDLE again = connectOk(a.get(), kToken);
  auto began = inThread([again] { return SCardBeginTransaction(again); });
  ASSERT_TRUE(readyWithin(began, 10000));
  EXPECT_EQ(began.get(), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardEndTransaction(again, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST(CardList, HandleValuesWithUpperBitsNameNoCard) {
  mvxsim::SimDaemon sim;
  Context a;
  SCARDHANDLE h = connectOk(a.get(), kToken);
  ASSERT_NE(morvex::findCard(h), nullptr);
  EXPECT_EQ(morvex::findCard(h | (1L << 32)), nullptr);
  EXPECT_EQ(morvex::findCard(h + 1), nullptr);
}

// The loan a connect gives its own thread on the transaction lock it holds:
// that thread's tries pass (and give nothing back), everybody else still
// finds the lock taken, and the loan ends with its scope.
TEST(CardList, ALentLockPassesOnlyTheLendingThreadsTries) {
  const std::string name = "mvx-cards-loan-" + std::to_string(getpid());
  morvex::NamedMutex held(name, morvex::NamedMutexScope::kUser);
  ASSERT_TRUE(held.isOpen());
  ASSERT_TRUE(held.tryWait());
  auto otherThreadTries = [&name] {
    return std::async(std::launch::async, [&name] {
             morvex::NamedMutex probe(name, morvex::NamedMutexScope::kUser);
             const bool got = probe.tryWait();
             if (got) probe.Signal();
             return got;
           }).get();
  };
  {
    morvex::NamedMutexLoan loan(held);
    morvex::NamedMutex probe(name, morvex::NamedMutexScope::kUser);
    EXPECT_TRUE(probe.tryWait());
    EXPECT_TRUE(probe.Signal());  // nothing given back: the lock stays held
    EXPECT_FALSE(otherThreadTries());
  }
  morvex::NamedMutex after(name, morvex::NamedMutexScope::kUser);
  EXPECT_FALSE(after.tryWait());  // the loan is over
  EXPECT_TRUE(held.Signal());
  EXPECT_TRUE(otherThreadTries());
  EXPECT_TRUE(after.tryWait());
  after.Signal();
  unlink(held.path().c_str());
}
