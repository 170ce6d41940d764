// The uhid transport against a socket pair standing in for /dev/uhid: the
// events it writes, and what it does with the kernel's events.
#include <gtest/gtest.h>
#include <linux/uhid.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "daemon/device.h"
#include "testing/loopback_model.h"
#include "testing/sim_harness.h"
#include "uhid/uhid_codec.h"
#include "uhid/uhid_transport.h"

namespace {

using mvxsim::Bytes;

// Runs the device on one end of a socket pair while the test plays the kernel at the other end,
// m_fds[0]. SetUp gives a loopback model fixed ids and two reports per command, then starts the
// device, so a UHID_CREATE2 event is waiting when a fixture test begins. The test takes that event
// with next(), passes kernel events in through send() and reads the replies in order. The tests
// without the fixture check the codec on raw bytes and the serve command as a child process.
class UhidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SOCK_SEQPACKET keeps message boundaries, so one read() returns one event; a stream socket
    // could join or split them.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, m_fds), 0);
    mvxsim::ModelOptions o;
    o.info.vendorId = 0x1209;
    o.info.productId = 0x4d01;
    o.info.releaseNumber = 0x0123;
    o.info.product = "Sim Token";
    o.info.serial = "SER";
    o.opts["reports"] = "2";
    m_dev = std::make_unique<mvxsim::Device>(7, "t", "loopback", mvxsim::makeLoopbackModel(o),
                                             mvxsim::makeUhidTransportOnFd(m_fds[1]));
    std::string error;
    ASSERT_TRUE(m_dev->start(error)) << error;
  }
  void TearDown() override {
    // The device goes first: whatever it writes while shutting down still has an open peer.
    m_dev.reset();
    close(m_fds[0]);
  }
  // A timeout comes back as type 0xFFFF, which is no uhid event, so a missing event fails the
  // caller's type check instead of hanging the test.
  uhid_event next(int timeoutMs = 2000) {
    uhid_event ev;
    std::memset(&ev, 0, sizeof ev);
    pollfd p{m_fds[0], POLLIN, 0};
    if (poll(&p, 1, timeoutMs) == 1) {
      EXPECT_EQ(read(m_fds[0], &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    } else {
      ev.type = 0xFFFF;
    }
    return ev;
  }
  // A failed ASSERT here returns from send() only; the calling test carries on.
  void send(const uhid_event& ev) { ASSERT_EQ(write(m_fds[0], &ev, sizeof ev), static_cast<ssize_t>(sizeof ev)); }
  // The copy is not bounded, so data must fit the event's UHID_DATA_MAX bytes.
  uhid_event output(const Bytes& data) {
    uhid_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = UHID_OUTPUT;
    ev.u.output.rtype = UHID_OUTPUT_REPORT;
    ev.u.output.size = static_cast<__u16>(data.size());
    std::memcpy(ev.u.output.data, data.data(), data.size());
    return ev;
  }

  int m_fds[2] = {-1, -1};
  std::unique_ptr<mvxsim::Device> m_dev;
};

TEST_F(UhidTest, CreatesAUsbDeviceWithAVendorDescriptorOf64ByteReports) {
  const uhid_event ev = next();
  ASSERT_EQ(ev.type, UHID_CREATE2);
  EXPECT_STREQ(reinterpret_cast<const char*>(ev.u.create2.name), "Sim Token");
  EXPECT_STREQ(reinterpret_cast<const char*>(ev.u.create2.uniq), "SER");
  EXPECT_EQ(ev.u.create2.bus, 0x03);
  EXPECT_EQ(ev.u.create2.vendor, 0x1209u);
  EXPECT_EQ(ev.u.create2.product, 0x4d01u);
  EXPECT_EQ(ev.u.create2.version, 0x0123u);
  const Bytes rd(ev.u.create2.rd_data, ev.u.create2.rd_data + ev.u.create2.rd_size);
  const Bytes want = {0x06, 0x00, 0xFF, 0x0A, 0x01, 0x00, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00, 0x26,
                      0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x09, 0x21, 0x15, 0x00, 0x26,
                      0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};
  EXPECT_EQ(rd, want);
  // No report-id item (0x85) anywhere: the reports are unnumbered.
  for (std::size_t i = 0; i + 1 < rd.size(); ++i) EXPECT_NE(rd[i], 0x85);
}

TEST_F(UhidTest, OutputEventsReachTheModelAndInputReportsComeBack) {
  ASSERT_EQ(next().type, UHID_CREATE2);
  // Report number 0 followed by 64 data bytes, so w[1] is the first data byte.
  Bytes w(65, 0);
  w[1] = 0x31;
  send(output(w));
  for (std::uint8_t k = 0; k < 2; ++k) {
    const uhid_event in = next();
    ASSERT_EQ(in.type, UHID_INPUT2);
    ASSERT_EQ(in.u.input2.size, 64);
    // The two replies count up from that byte: 0x31, then 0x32.
    EXPECT_EQ(in.u.input2.data[0], 0x31 + k);
  }
  // A 64-byte output without its report-number byte gets it prepended.
  send(output(Bytes(64, 0x44)));
  // Both replies are taken before record() is read: their arrival shows that the output has been
  // handled.
  ASSERT_EQ(next().type, UHID_INPUT2);
  ASSERT_EQ(next().type, UHID_INPUT2);
  const std::string rec = m_dev->record();
  // 64 bytes of 0x44 print as 128 characters '4'; the 00 before them is the added report number,
  // and the newline ties the match to the start of a line.
  EXPECT_NE(rec.find("\n00" + std::string(128, '4')), std::string::npos) << rec;
  EXPECT_NE(rec.find("\n0031"), std::string::npos) << rec;
  // Faults work the same over uhid.
  EXPECT_EQ(m_dev->fault({"short", "5"}), "ok");
  send(output(w));
  const uhid_event s = next();
  ASSERT_EQ(s.type, UHID_INPUT2);
  // The fault cuts one report to 5 bytes; the second report of the pair still follows.
  EXPECT_EQ(s.u.input2.size, 5);
  ASSERT_EQ(next().type, UHID_INPUT2);
  EXPECT_EQ(m_dev->overlap().rfind("error:", 0), 0u);
}

TEST_F(UhidTest, ReportRequestsAreRefusedAndOtherEventsIgnored) {
  ASSERT_EQ(next().type, UHID_CREATE2);
  uhid_event ev;
  std::memset(&ev, 0, sizeof ev);
  // START and OPEN must produce nothing: an answer to either would be read below in place of the
  // GET_REPORT reply.
  ev.type = UHID_START;
  send(ev);
  ev.type = UHID_OPEN;
  send(ev);
  ev.type = UHID_GET_REPORT;
  ev.u.get_report.id = 77;
  ev.u.get_report.rnum = 0;
  ev.u.get_report.rtype = UHID_FEATURE_REPORT;
  send(ev);
  uhid_event reply = next();
  ASSERT_EQ(reply.type, UHID_GET_REPORT_REPLY);
  // The kernel pairs a reply with its request by id, and a non-zero err makes the request fail at
  // once instead of running into a timeout.
  EXPECT_EQ(reply.u.get_report_reply.id, 77u);
  EXPECT_NE(reply.u.get_report_reply.err, 0);
  // The request structs share one union, so the GET_REPORT fields are cleared before the next
  // request is filled in.
  std::memset(&ev, 0, sizeof ev);
  ev.type = UHID_SET_REPORT;
  ev.u.set_report.id = 78;
  send(ev);
  reply = next();
  ASSERT_EQ(reply.type, UHID_SET_REPORT_REPLY);
  EXPECT_EQ(reply.u.set_report_reply.id, 78u);
  EXPECT_NE(reply.u.set_report_reply.err, 0);
  // A passing run waits out this timeout in full, hence 200 ms rather than the default 2000.
  EXPECT_EQ(next(200).type, 0xFFFFu);  // nothing else came
}

TEST_F(UhidTest, UnplugDestroysTheDevice) {
  ASSERT_EQ(next().type, UHID_CREATE2);
  m_dev->unplug();
  // The event comes from unplug() itself, since the Device object lives on until TearDown.
  EXPECT_EQ(next().type, UHID_DESTROY);
}

TEST(UhidCodec, DecodingChecksSizes) {
  mvxsim::uhid::Event ev;
  // Two bytes cannot hold even the 32-bit type field.
  const std::uint8_t tiny[2] = {0, 0};
  EXPECT_FALSE(mvxsim::uhid::decodeEvent(tiny, sizeof tiny, ev));
  EXPECT_FALSE(mvxsim::uhid::decodeEvent(nullptr, 0, ev));
  uhid_event out;
  std::memset(&out, 0, sizeof out);
  out.type = UHID_OUTPUT;
  out.u.output.size = 5000;  // over UHID_DATA_MAX
  EXPECT_FALSE(mvxsim::uhid::decodeEvent(reinterpret_cast<std::uint8_t*>(&out), sizeof out, ev));
  // In the output request the size field lies behind the data array, so an event cut to 20 bytes
  // ends before its own size.
  out.u.output.size = 3;
  EXPECT_FALSE(mvxsim::uhid::decodeEvent(reinterpret_cast<std::uint8_t*>(&out), 20, ev));  // cut short
  ASSERT_TRUE(mvxsim::uhid::decodeEvent(reinterpret_cast<std::uint8_t*>(&out), sizeof out, ev));
  EXPECT_EQ(ev.data.size(), 3u);
  EXPECT_EQ(mvxsim::uhid::modelOutput(ev), ev.data);  // already has its report number
}

TEST(UhidServe, MissingDeviceNodeIsAClearError) {
  char tmpl[] = "/tmp/mvxsim-uhid-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string sock = std::string(tmpl) + "/s";
  const std::string bin = mvxsim::simBinary();
  std::vector<std::string> args = {bin, "serve", "--uhid", "--uhid-path", "/nonexistent/uhid", "--socket", sock};
  // posix_spawn wants a null-terminated array of char*; the pointers lead into args, which must
  // stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), nullptr), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed, or the read loop below would never see end of file.
  close(fds[1]);
  std::string err;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int st = 0;
  // The pipe is read to its end before this wait, so a child with much to say cannot block on a
  // full pipe.
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_NE(err.find("/nonexistent/uhid is not usable"), std::string::npos) << err;
  EXPECT_NE(err.find("uhid"), std::string::npos);
  rmdir(tmpl);
}

}  // namespace
