// The bridges to vsmartcard: the token relaying to a real vicc process, the
// relay's listening mode against a stand-in vicc, and `vicc-card` against a
// stand-in vpcd.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "cards/native_card.h"
#include "cards/vicc_relay.h"
#include "cards/vpcd_link.h"
#include "model/factory.h"
#include "token_wire.h"

using namespace mvxsim;
using tokentest::hex;
using tokentest::TokenWire;
using Opts = std::map<std::string, std::string>;

namespace {

// start() tests for these three paths before it launches anything. A missing one becomes a skip
// reason in the test that needs the real vicc; the other tests here bring their own peer or none
// and run regardless.
const char* const kVicc = "/usr/bin/vicc";
const char* const kViccModules = "/usr/lib/python3/site-packages/virtualsmartcard";
const char* const kCryptodome = "/usr/lib/python3/dist-packages/Cryptodome";

// stat follows symbolic links, so a dangling link counts as missing, as does a path that cannot be
// reached.
bool exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

// Port 0 lets the kernel pick an unused port. The tests use the result both ways: as a port for
// vicc to take, and as one where a connection must fail.
std::uint16_t freePort() {
  VpcdListener l;
  std::string error;
  EXPECT_TRUE(l.listen("127.0.0.1", 0, error)) << error;
  return l.port();  // closed again when l goes; the port stays free for a moment
}

// vicc --type iso7816 --reversed on a port of its own, for the life of the
// object. Debian's package needs its modules on PYTHONPATH and finds
// pycryptodome only under the name "Crypto": a temporary folder holds that
// link.
class ViccProcess {
 public:
  // The pid must be above 0 here: kill with -1 would signal every process this user may signal.
  // waitpid then reaps the child, so none is left as a zombie and the port's user is gone before
  // the next test.
  ~ViccProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int st;
      ::waitpid(m_pid, &st, 0);
    }
    // rmdir removes only an empty folder, so the link has to go first.
    if (!m_dir.empty()) {
      ::unlink((m_dir + "/Crypto").c_str());
      ::rmdir(m_dir.c_str());
    }
  }

  // Empty when vicc runs and takes connections; otherwise why not.
  std::string start() {
    if (!exists(kVicc) || !exists(kViccModules)) return "vsmartcard's vicc is not installed";
    if (!exists(kCryptodome)) return "python3-pycryptodome is not installed";
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/mvx-vicc-XXXXXX";
    if (!::mkdtemp(tmpl)) return "no temporary folder";
    // Stored before the link is made, so the destructor removes the folder even when symlink
    // fails.
    m_dir = tmpl;
    if (::symlink(kCryptodome, (m_dir + "/Crypto").c_str()) != 0) return "cannot link Crypto";
    port = freePort();
    const std::string pythonPath = std::string(kViccModules) + ":" + m_dir;
    const std::string portText = std::to_string(port);
    m_pid = ::fork();
    if (m_pid == 0) {
      ::setenv("PYTHONPATH", pythonPath.c_str(), 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execl(kVicc, kVicc, "--type", "iso7816", "--reversed", "--port", portText.c_str(), "-v",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (m_pid < 0) return "fork failed";
    // Wait until it listens; vicc takes a new connection after a closed one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string error;
      // The probe's socket is a temporary that ends with this statement, so the relay under test
      // makes a fresh connection of its own.
      if (VpcdSocket::connectTo("127.0.0.1", port, error).valid()) return "";
      int st;
      // With WNOHANG the call gives 0 while vicc still runs and the pid once it has ended. That
      // also reaps it, so m_pid is reset to keep the destructor from signalling a pid that may be
      // reused. A failed execl shows up here as exit status 127.
      if (::waitpid(m_pid, &st, WNOHANG) == m_pid) {
        m_pid = -1;
        return "vicc exited at start (exit status " + std::to_string(WEXITSTATUS(st)) + ")";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // m_pid stays set, so the destructor still ends the silent process.
    return "vicc did not listen within 20 s";
  }

  std::uint16_t port = 0;

 private:
  pid_t m_pid = -1;
  std::string m_dir;
};

}  // namespace

TEST(ViccRelay, TokenCarriesApdusToVicc) {
  ViccProcess vicc;
  std::string why = vicc.start();
  if (!why.empty()) GTEST_SKIP() << why;

  TokenWire t(Opts{{"card", "vicc"}, {"port", std::to_string(vicc.port)}});
  EXPECT_EQ(t.powerUp(), hex("3B951381018073FF01000B"));
  EXPECT_EQ(t.statusByte15(), 0x03);
  // TA1 13, T=1: the PPS a host sends for this card.
  EXPECT_EQ(t.send(kTokenPpsRequest, hex("FF1113FD")).status, 0);
  // The confirmation equals the request, meaning the card took the proposal unchanged. Its last
  // byte is the XOR of the others: FF^11=EE, EE^13=FD.
  EXPECT_EQ(t.send(kTokenPpsConfirm, hex("FF1113FD")).status, 0);

  EXPECT_EQ(t.apdu("00A4000C023F00").data, hex("9000"));  // SELECT MF
  auto r = t.apdu("0084000008");                          // GET CHALLENGE
  // Eight challenge bytes plus two status bytes. The challenge differs from run to run, so only
  // length and status are checked, and the ASSERT guards the indexing below.
  ASSERT_EQ(r.data.size(), 10u);
  EXPECT_EQ(r.data[8], 0x90);
  EXPECT_EQ(r.data[9], 0x00);

  // A power cycle over the same link.
  EXPECT_EQ(t.send(kTokenPowerOff).status, 0);
  EXPECT_EQ(t.send(kTokenPowerOn, {0}).data, hex("3B951381018073FF01000B"));
  EXPECT_EQ(t.apdu("00A4000C023F00").data, hex("9000"));
  EXPECT_EQ(t.model->control({"card", "link"}), "ok connected=1 last_error=");
}

TEST(ViccRelay, UnreachableViccIsAMuteCard) {
  TokenWire t(Opts{{"card", "vicc"}, {"port", std::to_string(freePort())}});
  // Power-on itself succeeds; the missing card shows only as an ATR of length 0.
  auto r = t.send(kTokenPowerOn, {0});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(t.statusByte15(), 0x01);
  EXPECT_EQ(t.apdu("00A4000C023F00").status, kTokenNotPowered);
  EXPECT_NE(t.model->control({"card", "link"}).find("connected=0 last_error=cannot connect"),
            std::string::npos);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(t.model->control({"insert", "card=vicc", "mode=sideways"}).rfind("error:", 0), 0u);
}

TEST(ViccRelay, ListeningForViccToConnect) {
  ViccRelayCard relay(Opts{{"mode", "listen"}, {"port", "0"}, {"timeout_ms", "5000"}});
  ASSERT_TRUE(relay.ok()) << relay.error();
  ASSERT_NE(relay.listenPort(), 0);

  // A stand-in vicc: it connects, answers get-ATR and one APDU, records the
  // controls it saw.
  auto fake = std::async(std::launch::async, [port = relay.listenPort()] {
    std::string error, seen;
    VpcdSocket s = VpcdSocket::connectTo("127.0.0.1", port, error);
    Bytes msg;
    // The time-out also bounds the test: if the relay stops sending, the loop ends and fake.get()
    // returns.
    while (s.receiveMessage(msg, 5000)) {
      seen += toHex(msg) + " ";
      // Power and reset controls get no answer. Replying to them would leave an extra message in
      // the stream, and each later reply would be read for the wrong request.
      if (msg == Bytes{kVpcdGetAtr}) s.sendMessage(hex("3B00"));
      else if (msg.size() > 1) s.sendMessage(hex("6A82"));
      if (msg == Bytes{kVpcdPowerOff}) break;
    }
    return seen;
  });
  EXPECT_EQ(relay.powerOn(), hex("3B00"));
  EXPECT_EQ(relay.transmit(hex("00A4040000")), hex("6A82"));
  EXPECT_TRUE(relay.transmit(hex("00")).empty()) << "one byte would read as a control";
  EXPECT_EQ(relay.reset(), hex("3B00"));
  relay.powerOff();
  // powerOn gives 01 04, transmit the APDU, reset 02 04 and powerOff 00.
  EXPECT_EQ(fake.get(), "01 04 00A4040000 02 04 00 ");
}

TEST(ViccCard, AnswersVpcdWithTheNativeCard) {
  VpcdListener vpcd;
  std::string error;
  ASSERT_TRUE(vpcd.listen("127.0.0.1", 0, error)) << error;
  const std::string port = std::to_string(vpcd.port());
  auto card = std::async(std::launch::async, [port] {
    std::vector<std::string> args = {"vicc-card", "--port", port, "--once", "--card", "protocols=t0t1"};
    std::vector<char*> argv;
    // argv points into the strings of args, which must therefore outlive the call and not be
    // changed meanwhile.
    for (auto& a : args) argv.push_back(a.data());
    return viccCardMain(static_cast<int>(argv.size()), argv.data());
  });

  VpcdSocket link = vpcd.accept(10000);
  ASSERT_TRUE(link.valid());
  Bytes reply;
  ASSERT_TRUE(link.sendMessage({kVpcdPowerOn}));
  // Power-on is not answered, so the two messages sent bring a single reply, the ATR.
  ASSERT_TRUE(link.sendMessage({kVpcdGetAtr}));
  ASSERT_TRUE(link.receiveMessage(reply, 5000));
  EXPECT_EQ(reply, NativeTestCard::buildAtr("t0t1", true, 0x96));

  // The steps share one powered card, so their order counts. The second name differs from the
  // first only in its last byte and is refused, yet the commands after it still work. The fourth
  // step sets the mark that the fifth needs.
  struct Step {
    const char* apdu;
    const char* answer;
  } steps[] = {
      {"00A4040008F04D565854455354", "9000"},
      {"00A4040008F04D565854455300", "6A82"},
      {"80D00004", "000102039000"},
      {"80F000000400000001", "9000"},
      {"80F200000400000001", "9000"},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(link.sendMessage(hex(s.apdu)));
    ASSERT_TRUE(link.receiveMessage(reply, 5000));
    EXPECT_EQ(toHex(reply), s.answer) << s.apdu;
  }
  // The last two header bytes hold the length: 0200 is 512, plus two status bytes makes 514. In
  // the steps above, 0004 gave four bytes.
  ASSERT_TRUE(link.sendMessage(hex("80D00200")));  // 512 bytes back in one message
  ASSERT_TRUE(link.receiveMessage(reply, 5000));
  EXPECT_EQ(reply.size(), 514u);

  // Reset breaks the mark chain; an unpowered card answers with nothing.
  ASSERT_TRUE(link.sendMessage({kVpcdReset}));
  // The same APDU answered 9000 as the last step above; only the reset lies between.
  ASSERT_TRUE(link.sendMessage(hex("80F200000400000001")));
  ASSERT_TRUE(link.receiveMessage(reply, 5000));
  EXPECT_EQ(toHex(reply), "6F00");
  ASSERT_TRUE(link.sendMessage({kVpcdPowerOff}));
  ASSERT_TRUE(link.sendMessage(hex("00A4040000")));
  // An empty answer is still a message, so the receive must succeed and not time out.
  ASSERT_TRUE(link.receiveMessage(reply, 5000));
  EXPECT_TRUE(reply.empty());

  // With --once the card program returns when its link ends, so the close must come before the
  // wait for its exit code.
  link.close();
  ASSERT_EQ(card.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(card.get(), 0);
}

// Exit code 2 stands for arguments refused, 1 for valid arguments whose connection failed.
TEST(ViccCard, RefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"vicc-card", "--port", "0"}, 2},
      {{"vicc-card", "--port", "70000"}, 2},
      {{"vicc-card", "--bogus"}, 2},
      {{"vicc-card", "--card", "protocols=t9"}, 2},
      {{"vicc-card", "--card", "novalue"}, 2},
      {{"vicc-card", "--port", std::to_string(freePort()), "--once"}, 1},  // nobody listens
  };
  for (auto& c : cases) {
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    EXPECT_EQ(viccCardMain(static_cast<int>(argv.size()), argv.data()), c.code) << c.args.back();
  }
}
