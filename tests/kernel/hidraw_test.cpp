// Debian's hidapi (hidraw backend) over a real kernel HID device made by
// uhid_probe through /dev/uhid. These tests pin down what the library meets
// on a real machine where the simulator's hidapi substitute answers for the
// kernel: paths, enumeration fields, report sizes, short input and output reports,
// draining the input queue and what an unplugged device does.
//
// They need /dev/uhid (the guest of scripts/test-kernel) and skip without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../support/command_output.h"

extern char** environ;

namespace {

constexpr unsigned short kVendor = 0x1209;
constexpr unsigned short kProduct = 0x4d01;
constexpr int kReadMs = 2000;

std::string narrow(const wchar_t* w) {
  std::string s;
  if (!w) return "(null)";
  for (; *w; ++w) s.push_back(static_cast<char>(*w));
  return s;
}

// One uhid_probe process and the device it made.
class ProbeDevice {
 public:
  ProbeDevice() = default;
  ProbeDevice(const ProbeDevice&) = delete;
  ProbeDevice& operator=(const ProbeDevice&) = delete;
  ~ProbeDevice() { stop(); }

  // Starts the probe (as the device vendor:product) and waits until hidapi
  // enumerates its device. Returns an empty text on success, else why not.
  std::string start(unsigned short vendor = kVendor, unsigned short product = kProduct) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string bin = UHID_PROBE_BIN;
    std::string vendorArg = std::to_string(vendor);
    std::string productArg = std::to_string(product);
    char vendorOpt[] = "--vendor";
    char productOpt[] = "--product";
    char* argv[] = {bin.data(), vendorOpt, vendorArg.data(), productOpt, productArg.data(), nullptr};
    const int rc = posix_spawn(&m_pid, bin.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    if (rc != 0) {
      close(out[0]);
      m_pid = -1;
      return "cannot start " + bin + ": " + std::strerror(rc);
    }
    char line[16] = {};
    const ssize_t n = read(out[0], line, sizeof line - 1);
    close(out[0]);
    if (n <= 0 || std::strncmp(line, "ready", 5) != 0) return "uhid_probe did not create its device (see its stderr)";

    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
      hid_device_info* list = hid_enumerate(vendor, product);
      for (hid_device_info* d = list; d; d = d->next) {
        if (narrow(d->product_string) == "Morvex Probe") {
          m_path = d->path;
          m_release = d->release_number;
          m_manufacturer = narrow(d->manufacturer_string);
          m_product = narrow(d->product_string);
          m_serial = narrow(d->serial_number);
          m_usagePage = d->usage_page;
          m_usage = d->usage;
          m_interface = d->interface_number;
          m_bus = d->bus_type;
        }
      }
      hid_free_enumeration(list);
      if (!m_path.empty()) {
        m_appearMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "the probe's device did not show up in hid_enumerate within 10 s";
  }

  // Ends the probe; its uhid descriptor closes and the device goes away.
  void stop() {
    if (m_stdin >= 0) close(m_stdin);
    m_stdin = -1;
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status = 0;
      waitpid(m_pid, &status, 0);
      m_pid = -1;
    }
  }

  std::string m_path, m_manufacturer, m_product, m_serial;
  unsigned short m_release = 0, m_usagePage = 0, m_usage = 0;
  int m_interface = 0;
  int m_bus = 0;
  long m_appearMs = 0;

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
};

class Hidraw : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/uhid", R_OK | W_OK) != 0)
      GTEST_SKIP() << "/dev/uhid is not usable here: run through scripts/test-kernel";
    ASSERT_EQ(hid_init(), 0);
    const std::string why = m_probe.start();
    ASSERT_EQ(why, "");
    RecordProperty("appear_ms", static_cast<int>(m_probe.m_appearMs));
  }
  void TearDown() override {
    if (m_dev) hid_close(m_dev);
    m_probe.stop();
  }

  hid_device* open() {
    m_dev = hid_open_path(m_probe.m_path.c_str());
    return m_dev;
  }

  // Writes `data` as given (report number first) and returns hid_write's count.
  int write(const std::vector<unsigned char>& data) { return hid_write(m_dev, data.data(), data.size()); }

  ProbeDevice m_probe;
  hid_device* m_dev = nullptr;
};

TEST_F(Hidraw, EnumerationRecordOfAUhidDevice) {
  std::printf("enumerated: path=%s bus=%d release=0x%04x manufacturer='%s' product='%s' serial='%s' "
              "usage_page=0x%04x usage=0x%04x interface=%d, after %ld ms\n",
              m_probe.m_path.c_str(), m_probe.m_bus, m_probe.m_release, m_probe.m_manufacturer.c_str(),
              m_probe.m_product.c_str(), m_probe.m_serial.c_str(), m_probe.m_usagePage, m_probe.m_usage,
              m_probe.m_interface, m_probe.m_appearMs);
  EXPECT_EQ(m_probe.m_path.rfind("/dev/hidraw", 0), 0u) << m_probe.m_path;
  // The uhid name is all hidapi has for the product; a USB-bus device made
  // through uhid has no USB parent, so no manufacturer string.
  EXPECT_EQ(m_probe.m_product, "Morvex Probe");
  EXPECT_EQ(m_probe.m_manufacturer, "");
  EXPECT_EQ(m_probe.m_serial, "PROBE-0001");
  EXPECT_EQ(m_probe.m_usagePage, 0xFF00);
  EXPECT_EQ(m_probe.m_usage, 0x0001);
  // Release number and interface number come from the USB parent only: the
  // version given to UHID_CREATE2 (0x0100 here) does not reach hidapi.
  EXPECT_EQ(m_probe.m_release, 0);
  EXPECT_EQ(m_probe.m_interface, -1);
}

TEST_F(Hidraw, FullReportIsEchoedAsOneInputReport) {
  ASSERT_NE(open(), nullptr) << narrow(hid_error(nullptr));
  std::vector<unsigned char> report(65, 0);
  for (int i = 1; i < 65; ++i) report[i] = static_cast<unsigned char>(i * 3);
  EXPECT_EQ(write(report), 65);
  unsigned char in[65] = {};
  const int n = hid_read_timeout(m_dev, in, sizeof in, kReadMs);
  ASSERT_EQ(n, 64) << "an unnumbered input report comes without a report number";
  EXPECT_EQ(in[0], 65) << "the kernel hands the report number 0 to the device with the 64 data bytes";
  for (int i = 1; i < 64; ++i) ASSERT_EQ(in[i], static_cast<unsigned char>(report[i] + 1)) << "byte " << i;
}

TEST_F(Hidraw, ShortWriteReachesTheDeviceUnpadded) {
  ASSERT_NE(open(), nullptr);
  std::vector<unsigned char> report = {0x00, 0x01, 0xA0, 0x00, 0x05, 0x11, 0x22};
  const int written = write(report);
  unsigned char in[64] = {};
  const int n = hid_read_timeout(m_dev, in, sizeof in, kReadMs);
  std::printf("hid_write of %zu bytes returned %d; the device received %d bytes\n", report.size(), written,
              n > 0 ? in[0] : -1);
  EXPECT_EQ(written, static_cast<int>(report.size())) << "hidraw reports the bytes given, not the report size";
  ASSERT_EQ(n, 64);
  EXPECT_EQ(in[0], report.size()) << "hidraw does not pad a short output report to the report size";
}

TEST_F(Hidraw, ShortInputReportIsDroppedByTheKernel) {
  ASSERT_NE(open(), nullptr);
  std::vector<unsigned char> report(65, 0);
  report[1] = 0xEE;
  report[2] = 10;
  ASSERT_EQ(write(report), 65);
  unsigned char in[64] = {};
  // The HID core refuses an input report shorter than the descriptor's
  // ("Event data for report 0 was too short"): nothing reaches hidraw.
  EXPECT_EQ(hid_read_timeout(m_dev, in, sizeof in, 500), 0);
  // The device still answers a full report afterwards.
  report[1] = 0x01;
  ASSERT_EQ(write(report), 65);
  ASSERT_EQ(hid_read_timeout(m_dev, in, sizeof in, kReadMs), 64);
  EXPECT_EQ(in[0], 65);
  EXPECT_EQ(in[1], 0x02);
}

TEST_F(Hidraw, ZeroTimeoutReadsDrainTheQueue) {
  ASSERT_NE(open(), nullptr);
  std::vector<unsigned char> report(65, 0);
  report[1] = 0xEF;
  report[2] = 5;
  ASSERT_EQ(write(report), 65);
  unsigned char in[64] = {};
  // The first report shows the device's answers are queued.
  ASSERT_EQ(hid_read_timeout(m_dev, in, sizeof in, kReadMs), 64);
  EXPECT_EQ(in[0], 1);
  // Let the rest arrive, then drain the way the library flushes its input.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int drained = 0;
  while (hid_read_timeout(m_dev, in, sizeof in, 0) > 0) ++drained;
  EXPECT_EQ(drained, 4);
  EXPECT_EQ(hid_read_timeout(m_dev, in, sizeof in, 0), 0) << "an empty queue reads as 0 at once";
}

TEST_F(Hidraw, UnpluggedDeviceFailsReadAndWrite) {
  ASSERT_NE(open(), nullptr);
  wchar_t text[256] = {};
  ASSERT_EQ(hid_get_product_string(m_dev, text, 256), 0);
  EXPECT_EQ(narrow(text), "Morvex Probe");

  // A read that waits while the device goes away.
  int blockedRead = 1;
  std::thread reader([&] {
    unsigned char in[64];
    blockedRead = hid_read_timeout(m_dev, in, sizeof in, 5000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  m_probe.stop();
  reader.join();
  EXPECT_EQ(blockedRead, -1) << "a read waiting on a device that goes away fails";
  std::printf("read waiting during unplug: %d (%s)\n", blockedRead, narrow(hid_error(m_dev)).c_str());

  unsigned char in[64];
  EXPECT_EQ(hid_read_timeout(m_dev, in, sizeof in, 1000), -1);
  std::vector<unsigned char> report(65, 0);
  EXPECT_EQ(write(report), -1);
  std::printf("write after unplug: error '%s'\n", narrow(hid_error(m_dev)).c_str());

  // hidapi answers string queries from what it read at the first query, so
  // they may still succeed on a device that is gone: record what happens.
  std::memset(text, 0, sizeof text);
  const int productRc = hid_get_product_string(m_dev, text, 256);
  std::printf("hid_get_product_string after unplug: %d '%s'\n", productRc, narrow(text).c_str());
  RecordProperty("product_string_after_unplug", productRc);

  // The device is gone from the enumeration and its path cannot be opened.
  hid_device_info* list = hid_enumerate(kVendor, kProduct);
  bool listed = false;
  for (hid_device_info* d = list; d; d = d->next) listed = listed || m_probe.m_path == d->path;
  hid_free_enumeration(list);
  EXPECT_FALSE(listed);
  hid_device* again = hid_open_path(m_probe.m_path.c_str());
  EXPECT_EQ(again, nullptr);
  if (again) hid_close(again);
}

TEST_F(Hidraw, AnswerQueuedBeforeAnUnplugIsLost) {
  ASSERT_NE(open(), nullptr);
  std::vector<unsigned char> report(65, 0);
  report[1] = 0xED;  // answer, then the device goes away
  ASSERT_EQ(write(report), 65);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The answer sits in the handle's queue, but hidapi sees the hang-up of the
  // descriptor first and fails the read without reading the queue.
  unsigned char in[64] = {};
  const int n = hid_read_timeout(m_dev, in, sizeof in, 1000);
  std::printf("read of an answer queued before the unplug: %d (%s)\n", n, narrow(hid_error(m_dev)).c_str());
  EXPECT_EQ(n, -1);
}

TEST_F(Hidraw, UnpluggedDeviceWithoutEarlierStringQuery) {
  ASSERT_NE(open(), nullptr);
  m_probe.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  wchar_t text[256] = {};
  const int productRc = hid_get_product_string(m_dev, text, 256);
  std::printf("first hid_get_product_string after unplug: %d '%s'\n", productRc, narrow(text).c_str());
  EXPECT_EQ(productRc, -1) << "a device that is gone should fail its first string query";
}

using mvxtest::commandOutput;

// udevadm test of a hidraw node, from a clean udev database: the tags of an
// earlier run on the same node number would stay in TAGS and satisfy the
// uaccess match of 73-seat-late.rules. Returns the output and, in
// `currentTags`, the CURRENT_TAGS line (the tags of this event).
std::string udevTest(const std::string& hidrawPath, std::string* currentTags) {
  const std::string node = hidrawPath.substr(hidrawPath.rfind('/') + 1);
  const std::string out = commandOutput("rm -rf /run/udev/data && udevadm test --action=add /sys/class/hidraw/" + node);
  const std::size_t at = out.find("\nCURRENT_TAGS=");
  *currentTags = at == std::string::npos ? "" : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
  return out;
}

// The udev rules of the build, as the packages install them, applied by the
// real udev to the hidraw node of a kernel device of each built-in vid:pid:
// udevadm test puts the uaccess tag on the node, and so logind's builtin
// (73-seat-late.rules), which gives the seat's user the ACL, is to run for
// it. The guest runs no logind, so the ACL itself is not set here.
TEST(UdevRules, TagTheHidrawNodeOfEveryBuiltInDeviceKindForUaccess) {
  if (getenv("MVX_KERNEL_GUEST") == nullptr || access("/dev/uhid", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "needs the guest of scripts/test-kernel (its /run is its own)";
  }
  if (access("/usr/bin/udevadm", X_OK) != 0) GTEST_SKIP() << "udevadm is not installed (Debian package udev)";
  const std::string rules = MVX_UDEV_RULES;
  ASSERT_EQ(access(rules.c_str(), R_OK), 0) << rules << " is not built";
  ASSERT_EQ(commandOutput("mkdir -p /run/udev/rules.d && cp '" + rules + "' /run/udev/rules.d/70-morvex.rules"), "");
  ASSERT_EQ(hid_init(), 0);

  const struct {
    unsigned short product;
    const char* kind;
  } kinds[] = {{0x4d01, "token"},      {0x4d02, "token Mini"}, {0x4d03, "token Nano"},
               {0x4d04, "token Bio"},  {0x4d05, "token 4d05"}, {0x4d06, "token 4d06"},
               {0x4d07, "token 4d07"}, {0x4d08, "token 4d08"}, {0x4e01, "contactless reader"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    ProbeDevice probe;
    ASSERT_EQ(probe.start(0x1209, k.product), "");
    std::string tags;
    const std::string out = udevTest(probe.m_path, &tags);
    std::printf("1209:%04x %s on %s: %s\n", k.product, k.kind, probe.m_path.c_str(),
                tags.empty() ? "(no CURRENT_TAGS line)" : tags.c_str());
    EXPECT_NE(tags.find(":uaccess:"), std::string::npos) << out;
    EXPECT_NE(out.find("\nrun: 'uaccess'"), std::string::npos) << out;
    EXPECT_EQ(out.find("70-morvex.rules:"), std::string::npos) << "udev complains of the rules:\n" << out;
    probe.stop();
  }
  // The node of a device of no built-in kind gets no tag.
  ProbeDevice other;
  ASSERT_EQ(other.start(0x1209, 0x4dff), "");
  std::string tags;
  const std::string out = udevTest(other.m_path, &tags);
  std::printf("1209:4dff (no morvex device) on %s: %s\n", other.m_path.c_str(), tags.c_str());
  EXPECT_EQ(tags.find(":uaccess:"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nrun: 'uaccess'"), std::string::npos) << out;
}

}  // namespace
