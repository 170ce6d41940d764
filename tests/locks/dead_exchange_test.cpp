// A holder killed while the card works on a long command (the native card's
// WORK) leaves that command's answer on its way. Neither a process that
// waited for the device meanwhile nor a process that starts afterwards may
// take it for its own: both readers, through the production library.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "../support/line_child.h"
#include "morvex/winscard.h"
#include "testing/sim_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kHomeSet = setenv("SystemDrive", MVX_TEST_HOME, 1);

struct ReaderCase {
  const char* name;    // the PC/SC reader
  const char* device;  // the simulator's device
};
constexpr ReaderCase kReaders[] = {{"Morvex Token 00", "token"}, {"Morvex NFC Reader 01", "nfc"}};

// How long the dead command works, and when into it the holder dies.
constexpr int kWorkMs = 3000;
constexpr int kKillAfterMs = 400;

class Probe : public mvxtest::LineChild {
 public:
  explicit Probe(std::vector<std::string> args) : LineChild(withProgram(std::move(args))) {}
  std::string next(int timeoutMs = 30000) { return line(timeoutMs); }

 private:
  static std::vector<std::string> withProgram(std::vector<std::string> args) {
    args.insert(args.begin(), LOCKS_PROBE);
    return args;
  }
};

struct Challenge {
  LONG rv = -1;
  DWORD length = 0;
  unsigned sw = 0;
};

Challenge getChallenge(SCARDHANDLE h) {
  const unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  unsigned char buf[300];
  Challenge c;
  c.length = sizeof buf;
  c.rv = SCardTransmit(h, SCARD_PCI_T1, apdu, sizeof apdu, nullptr, buf, &c.length);
  if (c.rv == SCARD_S_SUCCESS && c.length >= 2) c.sw = (buf[c.length - 2] << 8) | buf[c.length - 1];
  return c;
}

// Starts a peer on the WORK and kills it while the card works; returns the
// time of the kill. beforeItWorks runs once the peer is connected.
Clock::time_point killDuringWork(const ReaderCase& reader, const std::function<void()>& whileItWorks = {},
                                 const std::function<void()>& beforeItWorks = {}) {
  Probe holder({"work", reader.name, std::to_string(kWorkMs)});
  EXPECT_EQ(holder.next(), "connected 0x00000000");
  if (beforeItWorks) beforeItWorks();
  holder.send("go");
  EXPECT_EQ(holder.next(), "sending");
  std::this_thread::sleep_for(std::chrono::milliseconds(kKillAfterMs / 2));
  if (whileItWorks) whileItWorks();
  std::this_thread::sleep_for(std::chrono::milliseconds(kKillAfterMs / 2));
  // Still inside its WORK.
  EXPECT_EQ(holder.next(0), "(timeout)");
  const auto killed = Clock::now();
  holder.killNow();
  return killed;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The process that waited for the device while the holder worked gets the
// device as soon as the holder dies, and must wait for the dead command's
// answer, drop it, and then get its own.
TEST(DeadExchange, AWaitingProcessGetsItsOwnAnswerAfterTheHolderDied) {
  for (const ReaderCase& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    mvxsim::SimDaemon sim;
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    ASSERT_EQ(SCardConnectA(ctx, reader.name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto),
              SCARD_S_SUCCESS);
    std::future<Challenge> mine;
    const auto killed = killDuringWork(
        reader,
        [&] {
          mine = std::async(std::launch::async, [h] { return getChallenge(h); });
        },
        [&] {
          // The peer's start-up powered the card anew: this handle is brought
          // back to it, so that the card's state here is fresh and the
          // challenge is this process's first exchange after the kill.
          if (getChallenge(h).rv != SCARD_S_SUCCESS) {
            ASSERT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD,
                                     &proto),
                      SCARD_S_SUCCESS);
          }
          ASSERT_EQ(getChallenge(h).length, 10u);
        });
    ASSERT_EQ(mine.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const double waited = secondsSince(killed);
    const Challenge c = mine.get();
    EXPECT_EQ(c.rv, SCARD_S_SUCCESS);
    EXPECT_EQ(c.length, 10u) << "the dead command's 90 00 was taken for the challenge";
    EXPECT_EQ(c.sw, 0x9000u);
    // It waited for the rest of the dead command, not for the first-report
    // time-out.
    EXPECT_LT(waited, 30.0);
    std::printf("[ figure ] %s: answer %.2f s after the kill (the dead command had %.2f s left)\n", reader.device,
                waited, (kWorkMs - kKillAfterMs) / 1000.0);
    RecordProperty(std::string(reader.device) + "_waited_ms", static_cast<int>(waited * 1000));

    // Nothing of the dead exchange is left for the next one either.
    const Challenge again = getChallenge(h);
    EXPECT_EQ(again.rv, SCARD_S_SUCCESS);
    EXPECT_EQ(again.length, 10u);
    SCardDisconnect(h, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
  }
}

// A process that starts after the kill, while the card still works for the
// dead holder, connects and gets its own answers (before, its connect took
// the dead answer for a status block and failed).
TEST(DeadExchange, AProcessStartedAfterTheKillConnectsAndGetsItsOwnAnswer) {
  for (const ReaderCase& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    mvxsim::SimDaemon sim;
    const auto killed = killDuringWork(reader);
    Probe late({"challenge", reader.name});
    EXPECT_EQ(late.next(60000), "connected 0x00000000");
    EXPECT_EQ(late.next(60000), "challenge 0x00000000 10 9000");
    const double waited = secondsSince(killed);
    EXPECT_LT(waited, 30.0);
    std::printf("[ figure ] %s: a new process's answer %.2f s after the kill\n", reader.device, waited);
    EXPECT_EQ(late.wait(), 0);
  }
}

// A process that starts after the holder died, once the card is idle again,
// is not held up: nothing to wait for beyond the probes.
TEST(DeadExchange, AProcessStartedLongAfterTheKillIsNotHeldUp) {
  const ReaderCase& reader = kReaders[0];
  mvxsim::SimDaemon sim;
  killDuringWork(reader);
  std::this_thread::sleep_for(std::chrono::milliseconds(kWorkMs));
  const auto started = Clock::now();
  Probe late({"challenge", reader.name});
  EXPECT_EQ(late.next(), "connected 0x00000000");
  EXPECT_EQ(late.next(), "challenge 0x00000000 10 9000");
  EXPECT_LT(secondsSince(started), 10.0);
}

}  // namespace

namespace {

// A process whose handle was open all along and that comes to the device
// only after the dead command's answer arrived (it lies in its input queue
// among other stale reports): it drops it and is not held up waiting for an
// answer that already came.
TEST(DeadExchange, AProcessComingAfterTheDeadAnswerArrivedIsNotHeldUp) {
  for (const ReaderCase& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    mvxsim::SimDaemon sim;
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    ASSERT_EQ(SCardConnectA(ctx, reader.name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto),
              SCARD_S_SUCCESS);
    killDuringWork(reader, {}, [&] {
      if (getChallenge(h).rv != SCARD_S_SUCCESS) {
        ASSERT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD,
                                 &proto),
                  SCARD_S_SUCCESS);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(kWorkMs));
    const auto started = Clock::now();
    const Challenge c = getChallenge(h);
    EXPECT_EQ(c.rv, SCARD_S_SUCCESS);
    EXPECT_EQ(c.length, 10u);
    EXPECT_LT(secondsSince(started), 10.0);
    SCardDisconnect(h, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
  }
}

}  // namespace
