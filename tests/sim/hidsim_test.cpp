// The hidapi substitute seen through hidapi's public interface: this program
// links Debian's libhidapi-hidraw and runs with the substitute in its place.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "sim_test_util.h"
#include "testing/sim_harness.h"

using namespace simtest;

namespace {

// The length field in the third and fourth bytes is 0, so the frame ends after four bytes. The
// fifth byte equals the padding report() adds and changes nothing on the wire.
const Bytes kTokenStatus = {0x01, 0x01, 0x00, 0x00, 0x00};
const Bytes kSamConfiguration = {0x01, 0x01, 0x00, 0x1B, 0x6F, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
                                 0x00, 0xFF, 0xFF, 0xA0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x04, 0xFC, 0xD4,
                                 0x14, 0x01, 0xFF, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST(HidSimEnumeration, ListsTheDefaultDevicesWithTheirIdentity) {
  mvxsim::SimDaemon sim;
  ASSERT_EQ(hid_init(), 0);
  hid_device_info* devs = hid_enumerate(0, 0);
  ASSERT_NE(devs, nullptr);
  int count = 0;
  bool token = false, nfc = false;
  for (hid_device_info* d = devs; d; d = d->next) {
    ++count;
    // rfind with start 0 can match only at the front, so a result of 0 means the path begins with
    // the prefix; the digits after "hidraw" are left open.
    EXPECT_EQ(std::string(d->path).rfind(sim.socketPath() + ".nodes/hidraw", 0), 0u) << d->path;
    EXPECT_EQ(d->vendor_id, 0x1209);
    EXPECT_STREQ(d->manufacturer_string, L"Morvex");
    EXPECT_EQ(d->usage_page, 0xFF00);
    EXPECT_EQ(d->usage, 0x0001);
    EXPECT_EQ(d->interface_number, 0);
    EXPECT_EQ(d->bus_type, HID_API_BUS_USB);
    if (d->product_id == 0x4d01) {
      token = true;
      EXPECT_STREQ(d->product_string, L"Sim Token");
      EXPECT_EQ(d->release_number, 0x0100);
    } else if (d->product_id == 0x4e01) {
      nfc = true;
      EXPECT_STREQ(d->product_string, L"Sim NFC");
    }
  }
  hid_free_enumeration(devs);
  // Two devices with both flags set means each product appeared exactly once; a device with
  // another product id would raise the count.
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(token);
  EXPECT_TRUE(nfc);

  // A zero id matches any device, while non-zero ids filter. A search without a match gives a null
  // list, not an empty one, so the last call leaves nothing to free.
  devs = hid_enumerate(0x1209, 0x4e01);
  ASSERT_NE(devs, nullptr);
  EXPECT_EQ(devs->product_id, 0x4e01);
  EXPECT_EQ(devs->next, nullptr);
  hid_free_enumeration(devs);
  EXPECT_EQ(hid_enumerate(0x1234, 0), nullptr);
}

TEST(HidSimEnumeration, ManyDevicesAndWideStringsFromAScenario) {
  // The names are UTF-8 bytes: C3 BC must arrive as U+00FC and E2 82 AC as U+20AC. A \x escape
  // takes every hex digit that follows it, so these work only because 'l' and a space come next.
  mvxsim::SimDaemon sim("token name=t count=64 pid=4d02 serial=SN\n"
                        "loopback manufacturer=\"M\xC3\xBCller AG\" product=\"\xE2\x82\xAC 1\" interface=-1\n");
  hid_device_info* devs = hid_enumerate(0, 0);
  int tokens = 0;
  bool loop = false;
  for (hid_device_info* d = devs; d; d = d->next) {
    if (d->product_id == 0x4d02) {
      ++tokens;
      EXPECT_EQ(std::wstring(d->serial_number).rfind(L"SN-", 0), 0u);
    } else {
      loop = true;
      EXPECT_STREQ(d->manufacturer_string, L"M\u00fcller AG");
      EXPECT_STREQ(d->product_string, L"\u20ac 1");
      EXPECT_EQ(d->interface_number, -1);
    }
  }
  hid_free_enumeration(devs);
  EXPECT_EQ(tokens, 64);
  EXPECT_TRUE(loop);
}

TEST(HidSimEnumeration, NoDaemonMeansNoDevicesAndNoCrash) {
  const char* old = std::getenv("MORVEX_SIM_SOCKET");
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards old is
  // only tested for null, to choose between restoring the variable and removing it.
  const std::string saved = old ? old : "";
  setenv("MORVEX_SIM_SOCKET", "/tmp/no-such-mvxsim.sock", 1);
  EXPECT_EQ(hid_init(), 0);
  EXPECT_EQ(hid_enumerate(0, 0), nullptr);
  EXPECT_EQ(hid_open_path("sim-1:1"), nullptr);
  EXPECT_EQ(hid_open(0x1209, 0x4d01, nullptr), nullptr);
  // With no handle to ask, hid_error(nullptr) gives the library-wide error, here the one left by
  // the failed opens.
  ASSERT_NE(hid_error(nullptr), nullptr);
  EXPECT_GT(std::wcslen(hid_error(nullptr)), 0u);
  if (old) setenv("MORVEX_SIM_SOCKET", saved.c_str(), 1);
  else unsetenv("MORVEX_SIM_SOCKET");
}

TEST(HidSimExchange, TokenStatusAndPn53xSamConfiguration) {
  mvxsim::SimDaemon sim;
  {
    Device tok(pathOf(0x4d01));
    ASSERT_NE(tok.h, nullptr);
    ASSERT_EQ(tok.write(report(kTokenStatus)), 65);
    const Bytes r = tok.read(2000);
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(r[1], 0x00) << hex(r);
    // The length is big-endian and counts the bytes after the four-byte header: 00 10 is 16, so
    // the data fills r[4] to r[19] and the card flag is bit 0 of its last byte.
    EXPECT_EQ((r[2] << 8) | r[3], 16) << hex(r);
    EXPECT_EQ(r[4 + 15] & 1, 1) << "card present: " << hex(r);
    wchar_t buf[64];
    ASSERT_EQ(hid_get_product_string(tok.h, buf, 64), 0);
    EXPECT_STREQ(buf, L"Sim Token");
    ASSERT_EQ(hid_get_manufacturer_string(tok.h, buf, 64), 0);
    EXPECT_STREQ(buf, L"Morvex");
    // The size counts wide characters including the terminator, so 4 leaves room for "Sim" and the
    // closing null.
    ASSERT_EQ(hid_get_product_string(tok.h, buf, 4), 0);
    EXPECT_STREQ(buf, L"Sim");
  }
  {
    Device nfc(pathOf(0x4e01));
    ASSERT_NE(nfc.h, nullptr);
    // The library sends the fixed frame as a 39-byte write (report number
    // and 38 bytes); the substitute passes it unchanged.
    Bytes w{0x00};
    w.insert(w.end(), kSamConfiguration.begin(), kSamConfiguration.end());
    ASSERT_EQ(nfc.write(w), 39);
    const Bytes r = nfc.read(2000);
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(r[1], 0x00) << hex(r);
    // A PN53x answer carries D5 and the command code plus one, so D4 14 in the request comes back
    // as D5 15.
    EXPECT_EQ(r[19], 0xD5) << hex(r);
    EXPECT_EQ(r[20], 0x15) << hex(r);
    EXPECT_EQ(sim.record("nfc").back(), hex(w));
  }
}

TEST(HidSimExchange, ShortWriteReachesTheModelUnchanged) {
  mvxsim::SimDaemon sim("loopback name=lb\n");
  Device d(pathOf(0x4dff));
  ASSERT_NE(d.h, nullptr);
  ASSERT_EQ(d.write({0x00, 0xAA, 0xBB}), 3);
  const Bytes r = d.read(2000);
  ASSERT_EQ(r.size(), 64u);
  // The answer starts with the first data byte, as the report number 0 is not echoed, and is
  // zero-filled to 64 bytes, while the record below keeps the three bytes as written.
  EXPECT_EQ(r[0], 0xAA);
  EXPECT_EQ(r[1], 0xBB);
  EXPECT_EQ(r[2], 0x00);
  EXPECT_EQ(sim.record("lb"), std::vector<std::string>{"00aabb"});
  // hidraw refuses writes of fewer than two bytes.
  EXPECT_EQ(d.write({0x00}), -1);
}

TEST(HidSimRead, TimeOutsOfZeroPositiveAndInfinite) {
  mvxsim::SimDaemon sim("loopback name=lb\n");
  const std::string path = pathOf(0x4dff);
  Device a(path), b(path);
  ASSERT_NE(a.h, nullptr);
  ASSERT_NE(b.h, nullptr);

  // No read returns -5, so a later 0 proves that the call set n.
  int n = -5;
  auto t0 = nowMs();
  EXPECT_TRUE(a.read(0, &n).empty());
  EXPECT_EQ(n, 0);
  EXPECT_LT(nowMs() - t0, 100);

  t0 = nowMs();
  EXPECT_TRUE(a.read(150, &n).empty());
  EXPECT_EQ(n, 0);
  // nowMs() cuts to whole milliseconds, so the bound sits slightly below the 150 ms asked for.
  EXPECT_GE(nowMs() - t0, 145);

  // hid_read in non-blocking mode polls.
  ASSERT_EQ(hid_set_nonblocking(a.h, 1), 0);
  std::uint8_t buf[64];
  EXPECT_EQ(hid_read(a.h, buf, sizeof buf), 0);
  ASSERT_EQ(hid_set_nonblocking(a.h, 0), 0);

  // -1 waits until a report comes; here the answer to b's write, which a
  // receives as its own copy.
  std::thread writer([&] {
    // The delay lets the main thread enter its read first, so that the read really has to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    b.write(report({0x42}));
  });
  t0 = nowMs();
  const Bytes r = a.read(-1, &n);
  // The join comes before the next ASSERT, which would return from the test and destroy a running
  // thread, ending the program. It also leaves b to one thread at a time.
  writer.join();
  EXPECT_EQ(n, 64);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0], 0x42);
  EXPECT_GE(nowMs() - t0, 90);
  EXPECT_EQ(b.read(1000)[0], 0x42);

  // A buffer shorter than the report gets its first bytes.
  b.write(report({0x01, 0x02, 0x03}));
  EXPECT_EQ(hid_read_timeout(b.h, buf, 2, 1000), 2);
  EXPECT_EQ(buf[1], 0x02);
}

TEST(HidSimRead, UnreadReportsAreBoundedAndTheOldestDropped) {
  mvxsim::SimDaemon sim("loopback name=lb\n");
  const std::string path = pathOf(0x4dff);
  Device writer(path), idle(path);
  ASSERT_NE(idle.h, nullptr);
  // The count must exceed what a handle queues, or nothing is dropped. It also exceeds 255, hence
  // the two-byte index: 399 is sent as 01 8F.
  constexpr int kReports = 400;
  for (int i = 0; i < kReports; ++i) {
    ASSERT_EQ(writer.write(report({static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)})), 65);
    // Keep the writer's own queue short; the idle handle reads nothing.
    writer.read(1000);
  }
  std::vector<int> seen;
  for (;;) {
    const Bytes r = idle.read(200);
    if (r.empty()) break;
    seen.push_back((r[0] << 8) | r[1]);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_LT(seen.size(), static_cast<std::size_t>(kReports));
  // A first index above 0 shows that the oldest reports went, and the last one shows that the
  // newest stayed. A queue of 64, for example, would leave 336 to 399.
  EXPECT_GT(seen.front(), 0);
  EXPECT_EQ(seen.back(), kReports - 1);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
}

TEST(HidSimUnplug, ReadsAndWritesFailWithAnErrorText) {
  mvxsim::SimDaemon sim("loopback name=lb\nloopback name=other pid=4dfe\n");
  Device d(pathOf(0x4dff));
  ASSERT_NE(d.h, nullptr);
  ASSERT_EQ(d.write(report({0x01})), 65);
  ASSERT_EQ(d.read(2000).size(), 64u);
  ASSERT_EQ(d.write(report({0x02})), 65);
  sim.unplug("lb");
  // The answer that came before the unplug (if it did) is still read; then
  // reads fail at once.
  int n = 0;
  const auto t0 = nowMs();
  // The answer to the second write races with the unplug, so this read may give either that report
  // or -1. In the first case the next read must fail, and the time limit below covers both.
  const Bytes before = d.read(-1, &n);
  if (n > 0) {
    EXPECT_EQ(before[0], 0x02);
    d.read(-1, &n);
  }
  EXPECT_EQ(n, -1);
  EXPECT_LT(nowMs() - t0, 1000);
  d.read(0, &n);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(d.write(report({0x02})), -1);
  wchar_t buf[32];
  EXPECT_EQ(hid_get_product_string(d.h, buf, 32), -1);
  const std::wstring err = hid_error(d.h);
  EXPECT_FALSE(err.empty());
  // "Success" is hidapi's text for a handle without an error.
  EXPECT_NE(err, L"Success");
  EXPECT_EQ(pathOf(0x4dff), "");
  EXPECT_NE(pathOf(0x4dfe), "");
  EXPECT_EQ(hid_open_path("sim-1:1"), nullptr);
}

TEST(HidSimProcesses, TwoProcessesSeeEachOthersInputReports) {
  mvxsim::SimDaemon sim;
  const std::string path = pathOf(0x4d01);
  Probe other({"listen", path, "1", "5000"});
  // The probe prints "ready" only after opening the device, so waiting for it ensures that its
  // queue exists before the write below.
  ASSERT_EQ(other.line(), "ready");
  Device tok(path);
  ASSERT_NE(tok.h, nullptr);
  ASSERT_EQ(tok.write(report(kTokenStatus)), 65);
  const Bytes mine = tok.read(2000);
  ASSERT_EQ(mine.size(), 64u);
  EXPECT_EQ(other.line(), hex(mine));

  // And the other way round: the probe's exchange lands in this process too.
  Probe exch({"exchange", path, hex(report(kTokenStatus))});
  // The status answer is 4 + 16 = 20 bytes and fits one report, so the probe prints a single line
  // and reads no further.
  const std::string theirs = exch.line();
  EXPECT_EQ(exch.wait(), 0);
  // The first answer was already taken as mine, so the next report in this handle's queue is the
  // copy of the probe's.
  EXPECT_EQ(hex(tok.read(2000)), theirs);
}

TEST(HidSimProcesses, AForkedChildOpensTheDeviceAnew) {
  mvxsim::SimDaemon sim("loopback name=lb\n");
  const std::string path = pathOf(0x4dff);
  Device parent(path);
  ASSERT_NE(parent.h, nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    hid_device* h = hid_open_path(path.c_str());
    int ok = 0;
    if (h) {
      const Bytes w = report({0x77});
      std::uint8_t buf[64];
      ok = hid_write(h, w.data(), w.size()) == 65 && hid_read_timeout(h, buf, 64, 2000) == 64 && buf[0] == 0x77;
      hid_close(h);
    }
    // _exit runs no destructors, so the child does not tear down the daemon and handle objects it
    // inherited from the parent.
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(parent.read(2000)[0], 0x77);  // the child's answer, seen here too
}

TEST(HidSimThreads, OneHandleReadAndWrittenFromTwoThreads) {
  mvxsim::SimDaemon sim("loopback name=lb\n");
  Device d(pathOf(0x4dff));
  ASSERT_NE(d.h, nullptr);
  constexpr int kCount = 50;
  std::atomic<int> received{0};
  std::thread reader([&] {
    for (int i = 0; i < kCount; ++i) {
      std::uint8_t buf[64];
      // Each report must carry the next index, so a lost, repeated or reordered one ends the loop
      // and leaves the count short. The index fits one byte as long as kCount is at most 256.
      if (hid_read_timeout(d.h, buf, sizeof buf, 3000) != 64 || buf[0] != i) break;
      ++received;
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) {
      const Bytes w = report({static_cast<std::uint8_t>(i)});
      // The result is not checked here, since a failed write shows up as a missing report in the
      // reader.
      hid_write(d.h, w.data(), w.size());
      wchar_t buf[16];
      // The string query runs on the same handle while the other thread may be waiting in a read,
      // so it must neither take nor delay that thread's reports.
      hid_get_product_string(d.h, buf, 16);
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(received.load(), kCount);
}

}  // namespace
