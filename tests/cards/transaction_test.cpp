// Transactions: within one process, across processes, after the holder dies;
// and the transaction count.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "cards_util.h"
#include "testing/sim_harness.h"

using namespace cardstest;

namespace {

// How long a call that should be blocked gets to show it is not.
constexpr int kStillBlockedMs = 300;
// How long a call that should return gets (generous: a loaded machine).
constexpr int kReturnsMs = 10000;

// The lock file of a reader's use lock, as every process that opens the
// device finds it: "ZOTRUM_<path>_MTX_rdr" with ':' written as '_', in the
// per-user lock folder. The device path comes from the simulator's list.
// The device node of a simulated device: the reader's locks are bytes of it.
std::string deviceNode(mvxsim::SimDaemon& sim, const std::string& deviceName) {
  std::istringstream list(sim.ctl("list"));
  std::string line, path;
  while (std::getline(list, line)) {
    if (line.find(" name=" + deviceName + " ") != std::string::npos) path = line.substr(0, line.find(' '));
  }
  return path;
}

// The byte of the node that carries the reader-use lock.
constexpr off_t kReaderUseByte = 0x4D565802;

int lockByte(int fd, off_t byte, short type, int command) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  return fcntl(fd, command, &range);
}

// Whether somebody waits for the lock on the byte of the file with inode
// ino (open-file-description locks show no pid in /proc/locks).
bool waitingForLock(ino_t ino, off_t byte) {
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(ino) + " " + std::to_string(static_cast<long long>(byte)) + " ";
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

struct Release {
  const char* name;
  std::function<void(SCARDHANDLE, Context&)> release;
};

TEST(CardTransaction, ASecondHandleWaitsUntilTheFirstLetsGo) {
  const Release cases[] = {
      {"end", [](SCARDHANDLE h, Context&) { EXPECT_EQ(SCardEndTransaction(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS); }},
      {"disconnect", [](SCARDHANDLE h, Context&) { EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS); }},
      {"release of its context", [](SCARDHANDLE, Context& c) { c.release(); }},
  };
  mvxsim::SimDaemon sim;
  Context keep;  // keeps the readers while the others come and go
  for (const Release& c : cases) {
    SCOPED_TRACE(c.name);
    Context holderContext;
    SCARDHANDLE first = connectOk(holderContext.get(), kToken);
    SCARDHANDLE second = connectOk(keep.get(), kToken);
    ASSERT_EQ(SCardBeginTransaction(first), SCARD_S_SUCCESS);
    auto waiter = inThread([second] { return SCardBeginTransaction(second); });
    EXPECT_FALSE(readyWithin(waiter, kStillBlockedMs));
    // Other calls on the reader go on meanwhile, also from the waiting handle's side.
    EXPECT_EQ(sw(transmit(first, hex("00 A4 04 00"))), "90 00");
    DWORD state = 0;
    EXPECT_EQ(SCardStatusA(second, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_S_SUCCESS);
    c.release(first, holderContext);
    ASSERT_TRUE(readyWithin(waiter, kReturnsMs));
    EXPECT_EQ(waiter.get(), SCARD_S_SUCCESS);
    EXPECT_EQ(GlobalActiveTransactionCount(), 1u);
    EXPECT_EQ(SCardEndTransaction(second, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(second, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }
}

TEST(CardTransaction, BeginTwiceWaitsOnceAndOneEndReleases) {
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE h = connectOk(ctx.get(), kToken);
  SCARDHANDLE other = connectOk(ctx.get(), kToken);
  EXPECT_EQ(SCardEndTransaction(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);  // none held: nothing happens
  ASSERT_EQ(SCardBeginTransaction(h), SCARD_S_SUCCESS);
  auto again = inThread([h] { return SCardBeginTransaction(h); });
  ASSERT_TRUE(readyWithin(again, kReturnsMs)) << "a second begin on the same handle waited";
  EXPECT_EQ(again.get(), SCARD_S_SUCCESS);
  EXPECT_EQ(GlobalActiveTransactionCount(), 1u);
  EXPECT_EQ(SCardEndTransaction(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(GlobalActiveTransactionCount(), 0u);
  auto otherBegins = inThread([other] { return SCardBeginTransaction(other); });
  ASSERT_TRUE(readyWithin(otherBegins, kReturnsMs));
  EXPECT_EQ(otherBegins.get(), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardEndTransaction(other, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST(CardTransaction, ResultCodes) {
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE h = connectOk(ctx.get(), kToken);
  EXPECT_EQ(SCardBeginTransaction(h + 1000), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(SCardEndTransaction(h + 1000, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(SCardBeginTransaction(h | (1L << 40)), SCARD_E_INVALID_HANDLE);
  // The disposition of an end is done; its outcome does not change the result.
  ASSERT_EQ(SCardBeginTransaction(h), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardEndTransaction(h, SCARD_RESET_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(apduCount(h), 1u);
  ASSERT_EQ(SCardBeginTransaction(h), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardEndTransaction(h, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
  EXPECT_NE(sim.ctl("state", "token").find("powered=0"), std::string::npos);
  ASSERT_EQ(sim.ctl("remove", "token"), "ok");
  EXPECT_EQ(SCardBeginTransaction(h), SCARD_W_REMOVED_CARD);
  EXPECT_EQ(SCardEndTransaction(h, SCARD_LEAVE_CARD), SCARD_W_REMOVED_CARD);
}

TEST(CardTransaction, TheCountCoversEveryContextOfTheProcess) {
  mvxsim::SimDaemon sim;
  EXPECT_EQ(GlobalActiveTransactionCount(), 0u);
  Context a;
  Context b;
  SCARDHANDLE token = connectOk(a.get(), kToken);
  SCARDHANDLE nfc = connectOk(b.get(), kNfc);
  SCARDHANDLE idle = connectOk(b.get(), kToken);
  EXPECT_EQ(GlobalActiveTransactionCount(), 0u);
  ASSERT_EQ(SCardBeginTransaction(token), SCARD_S_SUCCESS);
  EXPECT_EQ(GlobalActiveTransactionCount(), 1u);
  ASSERT_EQ(SCardBeginTransaction(nfc), SCARD_S_SUCCESS);
  EXPECT_EQ(GlobalActiveTransactionCount(), 2u);
  ASSERT_EQ(SCardBeginTransaction(nfc), SCARD_S_SUCCESS);  // held already: not counted twice
  EXPECT_EQ(GlobalActiveTransactionCount(), 2u);
  a.release();
  EXPECT_EQ(GlobalActiveTransactionCount(), 1u);
  EXPECT_EQ(SCardDisconnect(nfc, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(GlobalActiveTransactionCount(), 0u);
  EXPECT_EQ(SCardDisconnect(idle, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST(CardTransaction, AConnectDoesNotWaitForATransactionOfItsOwnProcess) {
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE h = connectOk(ctx.get(), kToken);
  ASSERT_EQ(SCardBeginTransaction(h), SCARD_S_SUCCESS);
  auto connected = inThread([&ctx] {
    SCARDHANDLE other = 0;
    DWORD proto = 0;
    LONG rv = SCardConnectA(ctx.get(), kToken, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &other, &proto);
    if (rv == SCARD_S_SUCCESS) SCardDisconnect(other, SCARD_LEAVE_CARD);
    return rv;
  });
  ASSERT_TRUE(readyWithin(connected, kReturnsMs)) << "connect waited for this process's own transaction";
  EXPECT_EQ(connected.get(), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardEndTransaction(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

// ---------------------------------------------------------------------------
// Across processes

TEST(CardTransaction, AnotherProcessWaitsInBeginAndInConnectUntilTheHolderEnds) {
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE h = connectOk(ctx.get(), kToken);
  Probe beginner({"begin", kToken});
  ASSERT_EQ(beginner.line(), "connected");
  ASSERT_EQ(SCardBeginTransaction(h), SCARD_S_SUCCESS);
  beginner.send("go");
  Probe connector({"connect", kToken});
  ASSERT_EQ(connector.line(), "connecting");
  EXPECT_EQ(beginner.line(kStillBlockedMs), "(timeout)");
  EXPECT_EQ(connector.line(kStillBlockedMs), "(timeout)");
  // This process goes on using the reader meanwhile.
  EXPECT_EQ(sw(transmit(h, hex("00 A4 04 00"))), "90 00");

  EXPECT_EQ(SCardEndTransaction(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(beginner.line(), "began");
  EXPECT_EQ(connector.line(), "connected");
  EXPECT_EQ(beginner.wait(), 0);
  EXPECT_EQ(connector.wait(), 0);
}

TEST(CardTransaction, DisconnectingTheHolderLetsAWaitingConnectOfAnotherProcessIn) {
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE h = connectOk(ctx.get(), kToken);
  ASSERT_EQ(SCardBeginTransaction(h), SCARD_S_SUCCESS);
  Probe connector({"connect", kToken});
  ASSERT_EQ(connector.line(), "connecting");
  EXPECT_EQ(connector.line(kStillBlockedMs), "(timeout)");
  EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(connector.line(), "connected");
  EXPECT_EQ(connector.wait(), 0);
}

TEST(CardTransaction, NoTransactionOfAnotherProcessBeginsWhileAConnectIsAtWork) {
  // A connect that found the transaction free keeps it until it is done
  // with the reader: bringing the card up powers and resets it, which would
  // wipe the state of a transaction that another process began in between
  // (and the reader, finding the card in another process's transaction,
  // would leave it alone and the connect would find no card). Here the
  // connect is held at the reader-use lock (this test takes that lock, as
  // another client in the middle of an exchange would) and another process
  // tries to begin a transaction meanwhile.
  mvxsim::SimDaemon sim;
  Probe holder({"begin-hold", kToken});
  ASSERT_EQ(holder.line(), "connected");

  const std::string node = deviceNode(sim, "token");
  ASSERT_FALSE(node.empty()) << sim.ctl("list");
  const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << node;
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  ASSERT_EQ(lockByte(fd, kReaderUseByte, F_WRLCK, F_OFD_SETLK), 0);

  Context ctx;  // a fresh reader: the connect brings the card up
  auto connected = inThread([&ctx] {
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    LONG rv = SCardConnectA(ctx.get(), kToken, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
    if (rv == SCARD_S_SUCCESS) SCardDisconnect(h, SCARD_LEAVE_CARD);
    return rv;
  });
  bool waiting = false;
  for (int i = 0; i < kReturnsMs / 10 && !(waiting = waitingForLock(st.st_ino, kReaderUseByte)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(waiting) << "the connect never reached the reader-use lock";

  holder.send("go");
  EXPECT_EQ(holder.line(kStillBlockedMs * 3), "(timeout)") << "a transaction began during a connect";
  EXPECT_FALSE(readyWithin(connected, 0));

  close(fd);  // the reader is free: the connect ends, then the transaction begins
  ASSERT_TRUE(readyWithin(connected, kReturnsMs));
  EXPECT_EQ(connected.get(), SCARD_S_SUCCESS);
  EXPECT_EQ(holder.line(), "began");
  holder.send("go");
  EXPECT_EQ(holder.line(), "ended");
  EXPECT_EQ(holder.wait(), 0);
}

TEST(CardTransaction, WaitingForAnotherProcessDoesNotStopThisOne) {
  mvxsim::SimDaemon sim;
  Probe holder({"hold", kToken, "-1"});
  ASSERT_EQ(holder.line(), "held");
  Context ctx;
  SCARDHANDLE mine = connectOk(ctx.get(), kNfc);  // another reader: no wait
  auto connecting = inThread([&ctx] {
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    LONG rv = SCardConnectA(ctx.get(), kToken, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &proto);
    if (rv == SCARD_S_SUCCESS) SCardDisconnect(h, SCARD_LEAVE_CARD);
    return rv;
  });
  EXPECT_FALSE(readyWithin(connecting, kStillBlockedMs));
  // Meanwhile the API lock and the context are free for everything else.
  DWORD len = 0;
  EXPECT_EQ(SCardListReadersA(ctx.get(), nullptr, nullptr, &len), SCARD_S_SUCCESS);
  DWORD state = 0;
  EXPECT_EQ(SCardStatusA(mine, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_S_SUCCESS);
  EXPECT_EQ(GlobalActiveTransactionCount(), 0u);

  const auto killed = std::chrono::steady_clock::now();
  holder.killNow();  // its transaction is free at once
  ASSERT_TRUE(readyWithin(connecting, kReturnsMs));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_EQ(connecting.get(), SCARD_S_SUCCESS);
  RecordProperty("release_after_kill_ms", static_cast<int>(waited.count()));
}

TEST(CardTransaction, AHolderKilledWithSigkillReleasesAWaitingBegin) {
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE h = connectOk(ctx.get(), kToken);  // before the holder: a connect would wait
  Probe holder({"hold", kToken, "-1"});
  ASSERT_EQ(holder.line(), "held");
  auto began = inThread([h] { return SCardBeginTransaction(h); });
  EXPECT_FALSE(readyWithin(began, kStillBlockedMs));
  const auto killed = std::chrono::steady_clock::now();
  holder.killNow();
  ASSERT_TRUE(readyWithin(began, kReturnsMs));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_EQ(began.get(), SCARD_S_SUCCESS);
  RecordProperty("release_after_kill_ms", static_cast<int>(waited.count()));
  // The next holder finds the card as the dead one left it: still powered
  // and answering.
  EXPECT_EQ(sw(transmit(h, hex("00 A4 04 00"))), "90 00");
  EXPECT_EQ(SCardEndTransaction(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

// A reset or power-off that another process asks for (its disconnect's or
// reconnect's) does not break this process's transaction: the disconnect
// waits until the transaction ends and then resets the card, the reconnect
// answers SCARD_E_SHARING_VIOLATION at once. Inside the transaction the
// card works on; on the token the reset is told once after it (the
// contactless tag, activated a moment before, may be left as it is).
TEST(CardTransaction, AnotherProcessesResetWaitsForTheTransactionOrIsRefused) {
  mvxsim::SimDaemon sim;
  Context ctx;
  for (const char* reader : {kToken, kNfc}) {
    for (DWORD how : {DWORD{SCARD_RESET_CARD}, DWORD{SCARD_UNPOWER_CARD}}) {
      SCOPED_TRACE(std::string(reader) + " disposition " + std::to_string(how));
      // The others connect before the transaction begins (a connect waits
      // for it), and before this handle (on the contactless reader a new
      // process's first poll is a reset for the handles made before).
      Probe reconnector({"reconnect-go", reader, std::to_string(how)});
      Probe disposer({"dispose-go", reader, std::to_string(how)});
      ASSERT_EQ(reconnector.line(), "connected");
      ASSERT_EQ(disposer.line(), "connected");
      SCARDHANDLE h = connectOk(ctx.get(), reader);
      ASSERT_EQ(SCardBeginTransaction(h), SCARD_S_SUCCESS);
      reconnector.send("go");
      EXPECT_EQ(reconnector.line(), "failed reconnect 0x8010000B");
      EXPECT_EQ(reconnector.wait(), 1);
      disposer.send("go");
      EXPECT_EQ(disposer.line(kStillBlockedMs), "(timeout)");
      EXPECT_EQ(sw(transmit(h, hex("00 A4 04 00"))), "90 00") << "the card was reset inside the transaction";
      EXPECT_EQ(SCardEndTransaction(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
      EXPECT_EQ(disposer.line(kReturnsMs), "done");
      EXPECT_EQ(disposer.wait(), 0);
      if (std::string(reader) == kToken) {
        // The token's card was powered off and on after the transaction.
        LONG rv = 0;
        transmit(h, hex("00 A4 04 00"), &rv);
        EXPECT_EQ(rv, SCARD_W_RESET_CARD);
      }
      // Then the handle works (told of a reset first, where there was one).
      LONG rv = 0;
      Bytes answer = transmit(h, hex("00 A4 04 00"), &rv);
      if (rv == SCARD_W_RESET_CARD) answer = transmit(h, hex("00 A4 04 00"), &rv);
      EXPECT_EQ(rv, SCARD_S_SUCCESS);
      EXPECT_EQ(sw(answer), "90 00");
      EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    }
  }
}
