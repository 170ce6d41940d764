// The device-change monitor: its thread over a source the test feeds, the
// flag it raises and the discovery passes that consume it (the library's
// code from the internal archive, over the simulated devices), and the
// system's udev source on this machine.
#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "feed_source.h"
#include "morvex/winscard.h"
#include "platform/device_monitor.h"
#include "registry/globals.h"
#include "registry/monitor.h"
#include "testing/sim_harness.h"
#include "../support/proc_counts.h"

using morvex::DeviceChange;
using monitortest::FeedSource;

namespace {

using proccounts::entriesIn;
using proccounts::threadsAtRest;
using proccounts::threadsSettledAt;

// Polls cond for up to five seconds (the monitor thread works
// asynchronously); true when it held.
template <typename Cond>
bool eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Starts the monitor over a fed source and stops it again.
class FedMonitor {
 public:
  FedMonitor() {
    auto source = std::make_unique<FeedSource>();
    m_source = source.get();
    EXPECT_TRUE(morvex::startDeviceMonitor(std::move(source)));
  }
  ~FedMonitor() { morvex::stopDeviceMonitor(); }
  FedMonitor(const FedMonitor&) = delete;
  FedMonitor& operator=(const FedMonitor&) = delete;

  // Posts one change and waits until the monitor has handled it.
  void deliver(DeviceChange change) {
    const std::uint64_t before = morvex::deviceChangesSeen();
    m_source->post(change);
    ASSERT_TRUE(eventually([&] { return morvex::deviceChangesSeen() > before; }));
  }
  FeedSource& source() { return *m_source; }

 private:
  FeedSource* m_source;  // owned by the monitor while it runs
};

// ---- the monitor thread ------------------------------------------------------

TEST(MonitorThread, EveryKindOfChangeRaisesTheFlag) {
  FedMonitor monitor;
  for (DeviceChange change : {DeviceChange::kArrival, DeviceChange::kRemoval, DeviceChange::kUnknown}) {
    SCOPED_TRACE(static_cast<int>(change));
    morvex::g_deviceChanged.store(0);
    monitor.deliver(change);
    EXPECT_EQ(morvex::g_deviceChanged.load(), 1u);
  }
}

TEST(MonitorThread, RepeatedChangesLeaveTheFlagAtOne) {
  FedMonitor monitor;
  morvex::g_deviceChanged.store(0);
  const std::uint64_t before = morvex::deviceChangesSeen();
  for (int i = 0; i < 50; ++i) monitor.source().post(DeviceChange::kArrival);
  ASSERT_TRUE(eventually([&] { return morvex::deviceChangesSeen() == before + 50; }));
  EXPECT_EQ(morvex::g_deviceChanged.load(), 1u);
}

TEST(MonitorThread, StopJoinsTheThreadAndAStartAfterwardsWorks) {
  for (int round = 0; round < 3; ++round) {
    {
      FedMonitor monitor;
      EXPECT_TRUE(morvex::deviceMonitorRunning());
      // A second start while one runs keeps the running one.
      EXPECT_TRUE(morvex::startDeviceMonitor(std::make_unique<FeedSource>()));
    }
    EXPECT_FALSE(morvex::deviceMonitorRunning());
  }
  morvex::stopDeviceMonitor();  // nothing runs: no effect
  EXPECT_FALSE(morvex::startDeviceMonitor(nullptr));
}

TEST(MonitorThread, AFailedSourceEndsTheThreadAndNothingIsRaisedAfterwards) {
  FedMonitor monitor;
  monitor.source().failNow();
  const std::uint64_t before = morvex::deviceChangesSeen();
  morvex::g_deviceChanged.store(0);
  monitor.source().post(DeviceChange::kArrival);  // nobody listens any more
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(morvex::deviceChangesSeen(), before);
  EXPECT_EQ(morvex::g_deviceChanged.load(), 0u);
  // The destructor's stop still returns: the thread has ended, it is joined.
}

// ---- the system's source ------------------------------------------------------

TEST(UdevSource, IsCreatedOnThisMachineAndStopsAWaitInProgress) {
  const std::size_t fdsBefore = entriesIn("/proc/self/fd");
  const std::size_t threadsBefore = threadsAtRest();
  {
    std::unique_ptr<morvex::DeviceEventSource> source = morvex::createHidEventSource();
    ASSERT_NE(source, nullptr);
    const std::string kind = source->description();
    EXPECT_TRUE(kind == "udev" || kind == "kernel") << kind;
    // A monitor socket and the stop descriptor.
    EXPECT_EQ(entriesIn("/proc/self/fd"), fdsBefore + 2);

    std::atomic<int> result{-1};
    std::thread waiter([&] {
      morvex::DeviceEventSource::WaitResult r;
      do {
        r = source->wait([](DeviceChange) {});
      } while (r == morvex::DeviceEventSource::WaitResult::kEvents);
      result.store(static_cast<int>(r));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block in poll()
    EXPECT_EQ(result.load(), -1);
    source->stop();
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<int>(morvex::DeviceEventSource::WaitResult::kStopped));
    // Stopped for good: a later wait returns at once.
    EXPECT_EQ(source->wait([](DeviceChange) {}), morvex::DeviceEventSource::WaitResult::kStopped);
  }
  EXPECT_EQ(entriesIn("/proc/self/fd"), fdsBefore);
  EXPECT_EQ(threadsSettledAt(threadsBefore), threadsBefore);
}

TEST(UdevSource, TheMonitorThreadRunsOverItAndStops) {
  const std::size_t fdsBefore = entriesIn("/proc/self/fd");
  const std::size_t threadsBefore = threadsAtRest();
  ASSERT_TRUE(morvex::startDeviceMonitor());
  EXPECT_TRUE(morvex::deviceMonitorRunning());
  EXPECT_EQ(threadsSettledAt(threadsBefore + 1), threadsBefore + 1);
  morvex::stopDeviceMonitor();
  EXPECT_FALSE(morvex::deviceMonitorRunning());
  EXPECT_EQ(threadsSettledAt(threadsBefore), threadsBefore);
  EXPECT_EQ(entriesIn("/proc/self/fd"), fdsBefore);
}

// ---- the flag and the discovery passes ----------------------------------------

using Names = std::vector<std::string>;

SCARDCONTEXT establish() {
  SCARDCONTEXT h = 0;
  EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h), SCARD_S_SUCCESS);
  return h;
}

Names listReaders(SCARDCONTEXT h) {
  DWORD length = 0;
  const LONG rv = SCardListReadersA(h, nullptr, nullptr, &length);
  if (rv == SCARD_E_NO_READERS_AVAILABLE) return {};
  EXPECT_EQ(rv, SCARD_S_SUCCESS);
  std::vector<char> buf(length);
  EXPECT_EQ(SCardListReadersA(h, nullptr, buf.data(), &length), SCARD_S_SUCCESS);
  Names names;
  for (const char* p = buf.data(); *p != '\0'; p += names.back().size() + 1) names.emplace_back(p);
  return names;
}

class MonitorFlag : public ::testing::Test {
 protected:
  MonitorFlag() : m_sim("token name=first\n") {}
  void SetUp() override {
    // As in a fresh process: earlier tests of this program cleared the flag.
    morvex::g_deviceChanged.store(1);
    m_context = establish();
  }
  void TearDown() override { SCardReleaseContext(m_context); }

  mvxsim::SimDaemon m_sim;
  FedMonitor m_monitor;
  SCARDCONTEXT m_context = 0;
};

const Names kFirst = {"Morvex Token 00"};
const Names kFirstAndMini = {"Morvex Token 00", "Morvex Token Mini 01"};

TEST_F(MonitorFlag, APlugWithItsEventIsListedNextAndTheFlagIsCleared) {
  EXPECT_EQ(listReaders(m_context), kFirst);
  EXPECT_EQ(morvex::g_deviceChanged.load(), 0u);

  m_sim.plug("token name=mini pid=4d02");
  m_monitor.deliver(DeviceChange::kArrival);
  EXPECT_EQ(morvex::g_deviceChanged.load(), 1u);
  EXPECT_EQ(listReaders(m_context), kFirstAndMini);
  EXPECT_EQ(morvex::g_deviceChanged.load(), 0u);

  m_sim.unplug("mini");
  m_monitor.deliver(DeviceChange::kRemoval);
  EXPECT_EQ(listReaders(m_context), kFirst);
}

TEST_F(MonitorFlag, ANewContextConsumesTheFlagToo) {
  m_sim.plug("token name=mini pid=4d02");
  m_monitor.deliver(DeviceChange::kArrival);
  SCARDCONTEXT second = establish();
  EXPECT_EQ(morvex::g_deviceChanged.load(), 0u);
  EXPECT_EQ(listReaders(second), kFirstAndMini);
  EXPECT_EQ(listReaders(m_context), kFirstAndMini);
  SCardReleaseContext(second);
}

TEST_F(MonitorFlag, WithoutAnEventNoPassRuns) {
  EXPECT_EQ(listReaders(m_context), kFirst);
  m_sim.plug("token name=mini pid=4d02");  // the simulator sends no device event
  EXPECT_EQ(listReaders(m_context), kFirst);
  SCARDCONTEXT second = establish();  // a further context: no pass either
  EXPECT_EQ(listReaders(second), kFirst);
  SCardReleaseContext(second);
}

TEST_F(MonitorFlag, SeveralEventsBeforeTheNextListingLeadToOnePass) {
  m_sim.plug("token name=mini pid=4d02");
  for (int i = 0; i < 4; ++i) m_monitor.deliver(i % 2 ? DeviceChange::kRemoval : DeviceChange::kArrival);
  EXPECT_EQ(listReaders(m_context), kFirstAndMini);
  // That one pass consumed all four: a device plugged now, without an
  // event of its own, is not seen by the next listing.
  m_sim.plug("token name=nano pid=4d03");
  EXPECT_EQ(listReaders(m_context), kFirstAndMini);
}

TEST_F(MonitorFlag, ReleasingTheLastContextMakesTheNextEstablishRunAPass) {
  EXPECT_EQ(listReaders(m_context), kFirst);
  m_sim.plug("token name=mini pid=4d02");  // no event
  SCARDCONTEXT second = establish();
  SCardReleaseContext(second);  // not the last one: the readers stay
  EXPECT_EQ(morvex::g_deviceChanged.load(), 0u);
  EXPECT_EQ(listReaders(m_context), kFirst);

  SCardReleaseContext(m_context);  // the last one
  EXPECT_EQ(morvex::g_deviceChanged.load(), 1u);
  m_context = establish();
  EXPECT_EQ(morvex::g_deviceChanged.load(), 0u);
  EXPECT_EQ(listReaders(m_context), kFirstAndMini);
}

}  // namespace
