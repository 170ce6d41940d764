// Two processes on one token: their exchanges never interleave on the
// device, and a process killed in the middle of an exchange leaves the
// locks free for the others.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "peer_process.h"
#include "platform/named_mutex.h"
#include "token_fixture.h"

namespace {

using mvxtest::Bytes;
using mvxtest::PeerProcess;
using mvxtest::TokenReaderTest;

// n x (GENERATE 200, GET CHALLENGE 8); the number of wrong answers.
int loopHere(morvex::HKeyReader& reader, int n) {
  Bytes r(0xFFFF);
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    std::uint16_t len = 0xFFFF;
    const Bytes gen = mvxtest::generateApdu(200);
    if (reader.transmitCard(SCARD_PROTOCOL_T1, gen.data(), 4, r.data(), &len, 0xFFFF) != SCARD_S_SUCCESS ||
        len != 202 || Bytes(r.begin(), r.begin() + 200) != mvxtest::generated(200)) {
      ++failed;
    }
    len = 0xFFFF;
    const Bytes challenge = {0x00, 0x84, 0x00, 0x00, 0x08};
    if (reader.transmitCard(SCARD_PROTOCOL_T1, challenge.data(), 5, r.data(), &len, 0xFFFF) != SCARD_S_SUCCESS ||
        len != 10) {
      ++failed;
    }
  }
  return failed;
}

// The property under test is the device's view: no output report of one
// process comes between another process's command and the end of its
// answer. The answers each process reads are counted but not required to
// be all right: every simulator connection gets its own copy of each input
// report, one after the other, so under load a copy can reach the next
// lock holder after its flush and pass for its answer (hidraw fills every
// reader's queue before it wakes any, so real devices do not show this).
TEST_F(TokenReaderTest, TwoProcessesExchangesWithOneTokenAreSerialised) {
  PeerProcess other({TOKEN_PEER_BIN});
  ASSERT_EQ(other.readLine(), "open");
  ASSERT_EQ(other.ask("start"), "ok");
  startCard();
  sim.overlapClear("token");

  other.send("loop 150");
  const int wrongHere = loopHere(*reader, 150);
  const std::string peerResult = other.readLine(60000);
  ASSERT_EQ(peerResult.rfind("done ", 0), 0u) << peerResult;
  EXPECT_FALSE(sim.overlap("token")) << "two exchanges interleaved on the device";
  const int wrongThere = std::stoi(peerResult.substr(5));
  RecordProperty("stale_answers", wrongHere + wrongThere);
  // Most answers must be right, or the exchanges were not exchanges at all.
  EXPECT_LT(wrongHere + wrongThere, 60);
}

TEST_F(TokenReaderTest, ProcessKilledMidExchangeLeavesTheOthersWorking) {
  PeerProcess other({TOKEN_PEER_BIN});
  ASSERT_EQ(other.readLine(), "open");
  ASSERT_EQ(other.ask("start"), "ok");
  startCard();

  ASSERT_EQ(other.ask("work 1500"), "sending");
  // Wait until the peer is inside its exchange: it holds the per-reader HID
  // lock. (It takes the machine-wide lock first, which other test processes
  // on the machine may keep for up to its 2 s bound.)
  morvex::NamedMutex hidLock(morvex::readerLockName(reader->getPath()) + "_hid", morvex::NamedMutexScope::kUser);
  morvex::NamedMutex machineLock(morvex::kMachineHidLockName, morvex::NamedMutexScope::kMachine);
  bool peerHolds = false;
  for (int i = 0; i < 1000 && !peerHolds; ++i) {
    if (hidLock.tryWait()) {
      hidLock.Signal();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      peerHolds = true;
    }
  }
  ASSERT_TRUE(peerHolds);
  other.killNow();

  // Both locks are free: nobody holds them for the dead process (a lock it
  // left behind would be held for good). The machine-wide lock is shared
  // with every other test process on the machine, whose exchanges may hold
  // it a while.
  EXPECT_TRUE(hidLock.Wait(5000u));
  hidLock.Signal();
  EXPECT_TRUE(machineLock.Wait(30000u));
  machineLock.Signal();

  // The card finishes the dead process's work; its late answer is flushed
  // and this process's exchanges go on.
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  EXPECT_EQ(loopHere(*reader, 5), 0);
}

}  // namespace
