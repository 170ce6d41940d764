// The Windows DLL under wine: Windows programs built against mingw-w64's
// winscard.h (wintest/client.exe, layout.exe) run beside our winscard.dll
// over the simulator, which they reach through its TCP listener and the
// Windows build of the hidapi substitute.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/des.h"
#include "morvex_settings.h"
#include "readers/reader.h"
#include "testing/sim_harness.h"
#include "wine_runner.h"

namespace {

using mvxwin::WineProcess;

std::string g_lastPort;

// A free TCP port on 127.0.0.1 (the daemon binds it right after).
std::string freePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return std::to_string(ntohs(a.sin_port));
}

std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The simulator with its TCP listener, for one test.
class WineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_port = freePort();
    m_sim = std::make_unique<mvxsim::SimDaemon>(mvxsim::SimDaemon::defaultScenario(),
                                                std::vector<std::string>{"--tcp", "127.0.0.1:" + m_port});
  }

  std::vector<std::string> env() const { return {"MORVEX_SIM_TCP=127.0.0.1:" + m_port}; }

  std::unique_ptr<WineProcess> start(const std::vector<std::string>& args, const std::string& dir = mvxwin::wintest(),
                                     const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> all = env();
    all.insert(all.end(), extraEnv.begin(), extraEnv.end());
    return std::make_unique<WineProcess>(dir + "/client.exe", args, all);
  }

  // Runs the client to its end; its exit status must be 0.
  std::unique_ptr<WineProcess> run(const std::vector<std::string>& args, const std::string& dir = mvxwin::wintest()) {
    auto p = start(args, dir);
    const int rc = p->finish();
    EXPECT_EQ(rc, 0) << p->output();
    return p;
  }

  // Two clients running the same transaction rounds (tags A and B, or a and
  // b without transactions) from one moment on; each must end with status 0.
  std::array<std::unique_ptr<WineProcess>, 2> transactionsTogether(const std::string& rounds, const char* tagA,
                                                                   const char* tagB, int timeoutMs) {
    std::array<std::unique_ptr<WineProcess>, 2> p{start({"transaction", "Token", rounds, tagA}),
                                                  start({"transaction", "Token", rounds, tagB})};
    for (auto& q : p) EXPECT_TRUE(q->waitFor("ready")) << q->output();
    for (auto& q : p) q->writeLine("go");
    for (auto& q : p) EXPECT_EQ(q->finish(timeoutMs), 0) << q->output();
    return p;
  }

  mvxsim::SimDaemon& sim() { return *m_sim; }

  std::string m_port;
  std::unique_ptr<mvxsim::SimDaemon> m_sim;
};

TEST(WineBuild, LayoutOfTheLibraryHeaderIsThatOfMingwWinscardH) {
  WineProcess p(mvxwin::wintest() + "/layout.exe", {}, {});
  EXPECT_EQ(p.finish(), 0) << p.output();
  EXPECT_EQ(p.value("differ"), "0") << p.output();
  EXPECT_GE(std::atoi(p.value("facts").c_str()), 80);
  // The figures the Windows ABI is known by.
  for (const char* fact : {"same sizeof SCARD_READERSTATEA = 0x40", "same sizeof SCARD_READERSTATEA.rgbAtr = 0x24",
                           "same sizeof DWORD = 0x4", "same sizeof SCARDCONTEXT = 0x8", "same sizeof WCHAR = 0x2",
                           "same SCARD_PROTOCOL_RAW = 0x10000", "same SCARD_CTL_CODE(2048) = 0x312000",
                           "same SCARD_POWERED = 0x4"}) {
    EXPECT_NE(p.output().find(fact), std::string::npos) << fact;
  }
}

TEST(WineBuild, DllExportsExactlyTheWinscardSurfaceAndImportsOnlySystemDllsAndHidapi) {
  const std::string dump = runCommand("x86_64-w64-mingw32-objdump -p '" + mvxwin::winBuild() + "/bin/winscard.dll'");
  std::set<std::string> exports, imports;
  std::istringstream in(dump);
  std::string line;
  bool names = false;
  while (std::getline(in, line)) {
    if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
      names = true;
      continue;
    }
    if (line.find("DLL Name: ") != std::string::npos) imports.insert(line.substr(line.find("DLL Name: ") + 10));
    if (names) {
      const std::size_t close = line.find("] ");
      if (line.find('[') == std::string::npos || close == std::string::npos) {
        if (line.empty()) names = false;
        continue;
      }
      exports.insert(line.substr(close + 2));
    }
  }
  EXPECT_EQ(exports.size(), 65u) << dump;
  for (const char* must : {"SCardEstablishContext", "SCardConnectA", "SCardConnectW", "SCardListReadersW",
                           "SCardGetStatusChangeW", "SCardStatusA", "SCardTransmit", "SCardControl",
                           "GlobalActiveTransactionCount", "g_rgSCardT0Pci", "g_rgSCardT1Pci", "g_rgSCardRawPci"}) {
    EXPECT_EQ(exports.count(must), 1u) << must;
  }
  for (const std::string& e : exports) {
    EXPECT_TRUE(e.rfind("SCard", 0) == 0 || e == "GlobalActiveTransactionCount" || e.rfind("g_rgSCard", 0) == 0) << e;
  }
  // No unsuffixed names of A/W pairs, no Linux extras.
  for (const char* never : {"SCardConnect", "SCardListReaders", "SCardListReaderGroups", "SCardStatus",
                            "SCardGetStatusChange", "pcsc_stringify_error"}) {
    EXPECT_EQ(exports.count(never), 0u) << never;
  }
  const std::set<std::string> allowed = {"KERNEL32.dll", "msvcrt.dll", "USER32.dll", "VERSION.dll", "ADVAPI32.dll",
                                         "hidapi.dll"};
  for (const std::string& i : imports) EXPECT_EQ(allowed.count(i), 1u) << "imports " << i;
  EXPECT_EQ(imports.count("hidapi.dll"), 1u);
}

TEST_F(WineTest, HandshakeAnswersTheRetailMacOfTheChallenge) {
  std::uint8_t challenge[8];
  std::mt19937 rng(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (auto& b : challenge) b = static_cast<std::uint8_t>(rng());
  char hexText[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hexText + 2 * i, 3, "%02X", challenge[i]);
  std::uint8_t mac[8];
  morvex::retailMac(morvex::settings::kHandshakeKey, challenge, 8, mac);
  char macText[17];
  for (int i = 0; i < 8; ++i) std::snprintf(macText + 2 * i, 3, "%02X", mac[i]);
  auto p = run({"handshake", hexText});
  EXPECT_EQ(p->value("mac"), macText);
  EXPECT_EQ(p->value("context"), "0");  // not written by the handshake
}

TEST_F(WineTest, ContextsAreCountedHandlesThatReleaseOnce) {
  auto p = run({"contexts"});
  EXPECT_EQ(p->value("first"), "1");
  EXPECT_EQ(p->value("second"), "2");
  EXPECT_EQ(p->value("valid"), "1");
  EXPECT_EQ(p->value("high_bits_valid"), "0");  // the whole pointer-sized value counts
  EXPECT_EQ(p->value("release"), "0x00000000");
  EXPECT_EQ(p->value("valid_after"), "0x80100003");
}

TEST_F(WineTest, ListingInBothFormsGivesTheSameNames) {
  auto p = run({"list"});
  const auto a = p->all("A");
  const auto w = p->all("W");
  ASSERT_EQ(a.size(), 2u) << p->output();
  EXPECT_EQ(a, w);
  for (const auto& ascii : p->all("W_ascii")) EXPECT_EQ(ascii, "1");
  std::size_t units = 1;
  for (const auto& name : a) units += name.size() + 1;
  EXPECT_EQ(p->value("w_units"), std::to_string(units));
  EXPECT_EQ(p->value("short"), "0x80100008");
}

TEST_F(WineTest, TokenCardConnectsReportsPoweredStateSixTransmitsAndTakesTheControlCode) {
  auto p = run({"card", "Token"});
  EXPECT_EQ(p->value("protocol"), "2");
  EXPECT_EQ(p->value("state"), "6");
  EXPECT_EQ(p->value("state_is_present_powered"), "1");
  EXPECT_EQ(p->value("stateW"), "6");
  EXPECT_EQ(p->value("status_name"), p->value("reader"));
  EXPECT_EQ(p->value("statusW_name"), p->value("reader"));
  EXPECT_EQ(p->value("atr"), "3B95968131FE4580534D565898");
  EXPECT_EQ(p->value("select"), "9000");
  EXPECT_EQ(p->value("generate"), "000102030405060708090A0B0C0D0E0F9000");
  EXPECT_EQ(p->value("control_code"), "0x00312000");
  EXPECT_EQ(p->value("control"), "0x00000000");
  EXPECT_EQ(p->value("disconnect"), "0x00000000");
}

TEST_F(WineTest, TransactionsOfTwoWindowsProcessesNeverOverlap) {
  sim().overlapClear("token");
  const auto both = transactionsTogether("15", "A", "B", 120000);
  for (const auto& p : both) {
    EXPECT_EQ(p->value("rounds"), "15");
    EXPECT_EQ(p->value("broken"), "0") << p->output();
    EXPECT_EQ(p->value("tx_failed"), "0");
  }
  EXPECT_FALSE(sim().overlap("token"));
}

// The control for the test above: the same rounds without transactions do
// interleave, and the mark pairs show it.
TEST_F(WineTest, WithoutTransactionsTheMarkPairsOfTwoProcessesInterleave) {
  const auto both = transactionsTogether("30", "a", "b", 120000);
  const auto& a = both[0];
  const auto& b = both[1];
  EXPECT_GT(std::atoi(a->value("broken").c_str()) + std::atoi(b->value("broken").c_str()), 0)
      << a->output() << b->output();
  // Each exchange still runs alone on the device (the machine-wide lock).
  EXPECT_FALSE(sim().overlap("token"));
}

TEST_F(WineTest, AnUnpluggedDeviceFailsTheNextExchangeWithoutHanging) {
  auto p = start({"unplugged", "Token"});
  ASSERT_TRUE(p->waitFor("ready")) << p->output();
  EXPECT_EQ(p->value("before"), "0x00000000");
  sim().unplug("token");
  p->writeLine("go");
  EXPECT_EQ(p->finish(), 0) << p->output();
  EXPECT_NE(p->value("after"), "0x00000000") << p->output();
  EXPECT_LT(std::atof(p->value("after_ms").c_str()), 3000.0) << p->output();
}

TEST_F(WineTest, StatusChangeWaitsSeeTheCardRemovedAndInserted) {
  auto p = start({"wait", "Token"});
  ASSERT_TRUE(p->waitFor("ready")) << p->output();
  EXPECT_NE(std::strtoul(p->value("initial").c_str(), nullptr, 16) & 0x20, 0u) << p->output();
  EXPECT_NE(p->value("atr_len"), "0");
  usleep(300000);
  EXPECT_EQ(sim().ctl("remove", "token"), "ok");
  std::string line;
  ASSERT_TRUE(p->readLine(line, 20000));
  ASSERT_EQ(line.rfind("removed=0x", 0), 0u) << line;
  const unsigned long removed = std::strtoul(line.c_str() + 8, nullptr, 16);
  EXPECT_EQ(removed & 0x30, 0x10u) << line;  // EMPTY, not PRESENT
  EXPECT_NE(removed & 0x2, 0u) << line;      // CHANGED
  usleep(300000);
  EXPECT_EQ(sim().ctl("insert", "token"), "ok");
  ASSERT_TRUE(p->readLine(line, 20000));
  EXPECT_EQ(line.rfind("inserted=0x", 0), 0u) << line;
  EXPECT_NE(std::strtoul(line.c_str() + 9, nullptr, 16) & 0x20, 0u) << line;
  EXPECT_EQ(p->finish(), 0) << p->output();
  EXPECT_EQ(p->value("wide").substr(0, 4), line.substr(9, 4)) << p->output();
}

// Every attribute in a buffer, as a length query and allocated, on both
// readers; the rest and SCardSetAttrib in WinSCard's numbering.
TEST_F(WineTest, AttributesAnswerInEveryFormAndTheRestIsUnsupportedInWinscardNumbering) {
  for (const char* word : {"Token", "NFC"}) {
    SCOPED_TRACE(word);
    auto p = start({"attrib", word});
    ASSERT_EQ(p->finish(), 0) << p->output();
    const std::string reader = p->value("reader");
    for (const char* id : {"00090303", "00010100", "00010101", "00010102", "7FFF0003", "7FFF0005", "00020110",
                           "0007A007", "00080201", "00090300", "00090301"}) {
      const std::string v = p->value(std::string("attr_") + id);
      SCOPED_TRACE(std::string(id) + " " + v);
      // sized rv : length : read rv : value : allocated copy equal
      ASSERT_EQ(v.rfind("0x00000000:", 0), 0u);
      const auto c1 = v.find(':'), c2 = v.find(':', c1 + 1), c3 = v.find(':', c2 + 1), c4 = v.rfind(':');
      EXPECT_EQ(v.substr(c2 + 1, c3 - c2 - 1), "0x00000000");
      const std::string value = v.substr(c3 + 1, c4 - c3 - 1);
      EXPECT_EQ(std::to_string(value.size() / 2), v.substr(c1 + 1, c2 - c1 - 1)) << "length query";
      EXPECT_EQ(v.substr(c4 + 1), "1") << "the allocated block holds the same value";
    }
    std::string friendly;
    for (char c : reader) {
      char h[3];
      std::snprintf(h, sizeof h, "%02X", static_cast<unsigned char>(c));
      friendly += h;
    }
    EXPECT_NE(p->value("attr_7FFF0003").find(friendly + "00:"), std::string::npos);
    EXPECT_EQ(p->value("unsupported"), "0x80100022");
    EXPECT_EQ(p->value("set"), "0x80100022");
  }
}

// A reader unplugged during a wait: its entry says UNKNOWN | CHANGED and
// the wait succeeds, in the ANSI and the wide form.
TEST_F(WineTest, AReaderUnpluggedDuringAWaitIsReportedUnknownInBothForms) {
  auto p = start({"gone-wait"});
  ASSERT_TRUE(p->waitFor("ready")) << p->output();
  usleep(300000);
  sim().unplug("nfc");
  ASSERT_TRUE(p->waitFor("next")) << p->output();
  usleep(300000);
  sim().unplug("token");
  ASSERT_EQ(p->finish(), 0) << p->output();
  EXPECT_EQ(p->value("a_rv"), "0x00000000") << p->output();
  EXPECT_EQ(p->value("a_nfc"), "0x6") << p->output();  // SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED
  EXPECT_EQ(p->value("w_rv"), "0x00000000") << p->output();
  EXPECT_EQ(p->value("w_token"), "0x6") << p->output();
}

TEST_F(WineTest, ContactlessCardHasItsSynthesisedAtrAndAMifareSessionWorks) {
  auto p = run({"nfc", "NFC"});
  EXPECT_EQ(p->value("status"), "0x00000000");
  const std::string atr = p->value("atr");
  // TS 3B, T0 8x (TD1 and the historical bytes), TD1 80, TD2 01, and a TCK.
  EXPECT_EQ(atr.substr(0, 3), "3B8") << atr;
  EXPECT_EQ(atr.substr(4, 4), "8001") << atr;
  EXPECT_EQ(p->value("apdu").substr(0, 10), "0x00000000");
  EXPECT_EQ(p->value("auth"), "9000");
  EXPECT_EQ(p->value("write"), "9000");
  EXPECT_EQ(p->value("read"), "9000 57494E45204D49464152452054455354");  // "WINE MIFARE TEST"
  EXPECT_EQ(p->value("wrong_key"), "6300");
}

// The window's own path, with the substitute's device watch turned off so
// that only the messages sent to the window tell of the plug.
TEST_F(WineTest, DeviceChangeWindowRaisesTheFlagForTheNextListing) {
  auto p = start({"devchange"}, mvxwin::wintest(), {"MORVEX_SIM_NO_WATCH=1"});
  ASSERT_TRUE(p->waitFor("ready")) << p->output();
  EXPECT_EQ(p->value("window"), "1");
  EXPECT_EQ(p->value("title"), "device_detection_wnd");
  EXPECT_EQ(p->value("visible"), "0");
  sim().plug("token name=second");
  p->writeLine("go");
  EXPECT_EQ(p->finish(), 0) << p->output();
  const std::string before = p->value("before");
  EXPECT_EQ(before, "2");
  EXPECT_EQ(p->value("unnotified"), before);   // no notification: no pass
  EXPECT_EQ(p->value("after_other"), before);  // a device change of no interest
  EXPECT_EQ(p->value("other_result"), "0");
  EXPECT_EQ(p->value("arrival_result"), "0");
  EXPECT_EQ(p->value("after"), "3");
}

// A reader's name is the device's: after the token is unplugged, a new
// process gives the contactless reader the name the running one gives it;
// once nobody keeps it, its index is free for the next process.
TEST_F(WineTest, EveryProcessGivesADeviceTheSameNameUntilNobodyKeepsIt) {
  using Names = std::vector<std::string>;
  auto sorted = [](Names names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  auto first = start({"names"});
  ASSERT_TRUE(first->waitFor("ready")) << first->output();
  EXPECT_EQ(sorted(first->all("A")), (Names{"Morvex NFC Reader 01", "Morvex Token 00"}));
  sim().unplug("token");
  auto second = start({"names"});
  ASSERT_TRUE(second->waitFor("ready")) << second->output();
  EXPECT_EQ(second->all("A"), Names{"Morvex NFC Reader 01"}) << "the new process names the reader its own way";
  for (auto* p : {first.get(), second.get()}) {
    p->writeLine("go");
    EXPECT_EQ(p->finish(), 0) << p->output();
  }
  auto third = start({"names"});
  ASSERT_TRUE(third->waitFor("ready")) << third->output();
  EXPECT_EQ(third->all("A"), Names{"Morvex NFC Reader 00"}) << "an index nobody keeps stays taken";
  third->writeLine("go");
  EXPECT_EQ(third->finish(), 0) << third->output();
}

// A program waiting on the plug-and-play entry hears of a reader the
// simulator plugs, and of one it unplugs, through the substitute's device
// watch; the listing taken after each shows the change.
TEST_F(WineTest, PlugAndPlayWaitSeesTheSimulatorsPlugAndUnplug) {
  auto p = start({"pnp"});
  ASSERT_TRUE(p->waitFor("ready")) << p->output();
  usleep(300000);  // the wait is under way
  sim().plug("token name=second");
  ASSERT_TRUE(p->waitFor("next")) << p->output();
  usleep(300000);
  sim().unplug("second");
  ASSERT_EQ(p->finish(), 0) << p->output();
  std::printf("plug seen after %s ms of the wait, unplug after %s ms\n", p->value("plugged_ms").c_str(),
              p->value("unplugged_ms").c_str());
  const auto names = [&](const char* key) {
    const auto all = p->all(key);
    return std::set<std::string>(all.begin(), all.end());
  };
  const std::set<std::string> before = names("before_name");
  const std::set<std::string> plugged = names("after_plug_name");
  std::vector<std::string> added;
  std::set_difference(plugged.begin(), plugged.end(), before.begin(), before.end(), std::back_inserter(added));
  EXPECT_EQ(p->value("plugged_rv"), "0x00000000") << p->output();  // not SCARD_E_TIMEOUT
  EXPECT_EQ(p->value("plugged_changed"), "1");
  EXPECT_EQ(p->value("after_plug"), std::to_string(before.size() + 1)) << p->output();
  EXPECT_EQ(added.size(), 1u) << p->output();
  EXPECT_TRUE(std::includes(plugged.begin(), plugged.end(), before.begin(), before.end())) << p->output();
  EXPECT_EQ(p->value("unplugged_rv"), "0x00000000") << p->output();
  EXPECT_EQ(p->value("unplugged_changed"), "1");
  EXPECT_EQ(p->value("counter_moved"), "1");
  EXPECT_EQ(names("after_unplug_name"), before) << p->output();
  EXPECT_EQ(p->value("after_unplug"), std::to_string(before.size()));
}

// Both ways a process ends with live contexts, a card and its transaction:
// returning from main, and ExitProcess from a second thread. Each ends at
// once and the transaction is free for the next process.
TEST_F(WineTest, ExitWithLiveContextsEndsAtOnceAndFreesTheTransaction) {
  for (const char* how : {"exit-live", "exit-thread"}) {
    SCOPED_TRACE(how);
    auto p = start({how, "Token"});
    ASSERT_TRUE(p->waitFor("leaving")) << p->output();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p->finish(20000), 0) << p->output();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s: the process ended %.0f ms after its last line\n", how, ms);
    EXPECT_LT(ms, 3000.0);
    auto q = start({"transaction", "Token", "1", "C"});
    ASSERT_TRUE(q->waitFor("ready")) << q->output();
    q->writeLine("go");
    EXPECT_EQ(q->finish(20000), 0) << q->output();
    EXPECT_EQ(q->value("tx_failed"), "0");
  }
}

// unload.exe's 200 loads and unloads under wine while the simulator runs.
// Beside it a thread of the test asks the daemon how many device watches are
// open (the most at once is kept) and, with `churn`, plugs and unplugs a
// device between the questions, so that the watch has events coming while
// images go.
struct UnloadRun {
  int rc = -1;
  int mostWatchers = 0;
  int churns = 0;
  std::string sideError;
};

UnloadRun runUnloads(mvxsim::SimDaemon& sim, const std::vector<std::string>& env, bool churn,
                     std::unique_ptr<WineProcess>& p) {
  UnloadRun run;
  std::atomic<bool> done{false};
  std::thread side([&] {
    try {
      while (!done.load()) {
        if (churn) {
          sim.plug("token name=churn");
          sim.unplug("churn");
          ++run.churns;
        }
        const std::string w = sim.ctl("watchers");
        if (w.rfind("ok ", 0) == 0) run.mostWatchers = std::max(run.mostWatchers, std::atoi(w.c_str() + 3));
        usleep(20000);
      }
    } catch (const std::exception& e) {
      run.sideError = e.what();
    }
  });
  p = std::make_unique<WineProcess>(mvxwin::wintest() + "/unload.exe", std::vector<std::string>{"200"}, env);
  run.rc = p->finish(120000);
  done.store(true);
  side.join();
  std::printf("200 FreeLibrary calls: median %s ms, max %s ms; threads %s -> %s, handles %s -> %s after the first "
              "-> %s after the last, first free TLS slot %s -> %s -> %s; %d plugs and unplugs meanwhile, at most %d "
              "watch connections at once\n",
              p->value("median_ms").c_str(), p->value("max_ms").c_str(), p->value("threads_before").c_str(),
              p->value("threads_after").c_str(), p->value("handles_before").c_str(),
              p->value("handles_after_first").c_str(), p->value("handles_after").c_str(),
              p->value("tls_slot_before").c_str(), p->value("tls_slot_after_first").c_str(),
              p->value("tls_slot_after").c_str(), run.churns, run.mostWatchers);
  return run;
}

// What every unload run must show: no crash, each FreeLibrary prompt, no
// thread, window, window class, handle or thread-local storage slot left,
// the monitor's watch of the simulator connected in the images (one at a
// time; the daemon may not have seen the last one's close yet).
void expectCleanUnloads(const UnloadRun& run, const WineProcess& p) {
  EXPECT_EQ(run.sideError, "");
  EXPECT_EQ(run.rc, 0) << p.output();
  EXPECT_EQ(p.value("cycles"), "200");
  EXPECT_EQ(p.value("failures"), "0");
  EXPECT_LT(std::atof(p.value("max_ms").c_str()), 500.0);
  EXPECT_EQ(p.value("threads_after"), p.value("threads_before"));
  EXPECT_GE(run.mostWatchers, 1);
  EXPECT_LE(run.mostWatchers, 2);
  EXPECT_EQ(p.value("window_left"), "0");
  EXPECT_EQ(p.value("class_left"), "0");
  // Not one handle more after 200 loads and unloads than after the first.
  // The first leaves the system's one-time set-up (wine's device-notification
  // pipe, the session's object folder, Winsock's) and the simulator's
  // substitute, which stays loaded once used: it pins itself with a
  // thread-local that has a destructor.
  ASSERT_FALSE(p.value("handles_after_first").empty()) << p.output();
  EXPECT_EQ(p.value("handles_after"), p.value("handles_after_first")) << p.output();
  // No thread-local storage slot stays with the unloaded images either.
  ASSERT_FALSE(p.value("tls_slot_after_first").empty()) << p.output();
  EXPECT_EQ(p.value("tls_slot_after"), p.value("tls_slot_after_first"));
}

// 200 loads and unloads, each with a live context (and readers listed, by
// the main thread and by a thread that outlives every image) and the
// monitor running, its watch of the simulator connected: no crash, every
// FreeLibrary returns promptly, and no thread, window, window class, handle
// or thread-local storage slot is left.
TEST_F(WineTest, FreeLibraryWithLiveContextsAndTheMonitorLeavesNothingBehind) {
  std::unique_ptr<WineProcess> p;
  const UnloadRun run = runUnloads(sim(), env(), false, p);
  expectCleanUnloads(run, *p);
}

// The same while a device is plugged and unplugged over and over: the
// watch reports into images that are about to go, and the listings of both
// threads run discovery passes over a device that comes and goes.
TEST_F(WineTest, FreeLibraryWhileTheSimulatorPlugsAndUnplugsStaysClean) {
  std::unique_ptr<WineProcess> p;
  const UnloadRun run = runUnloads(sim(), env(), true, p);
  expectCleanUnloads(run, *p);
  EXPECT_GT(run.churns, 0);
}

TEST_F(WineTest, MachineWideLockIsTheGlobalSemaphoreAndExchangesWaitForIt) {
  auto p = run({"global", "Token"});
  EXPECT_EQ(p->value("global_open"), "1");
  // The name as written: Windows knows no namespace "Yewmoq".
  EXPECT_EQ(p->value("raw_name_created"), "0");
  EXPECT_EQ(p->value("raw_name_error"), "3");
  EXPECT_EQ(p->value("took"), "0");
  EXPECT_EQ(p->value("done_while_held"), "0");
  EXPECT_EQ(p->value("transmit"), "0x00000000");
  EXPECT_GE(std::atof(p->value("waited_ms").c_str()), 390.0);
}

// A reader's locks are objects of the global namespace, so every session
// that uses the device shares them, with an access list that lets everybody
// wait on them and release them but change nothing else; the records live
// in the machine's one folder (%ProgramData%\morvex). Its access list
// (everybody may add and write records, only SYSTEM and the administrators
// may delete them or change the list) is not kept by wine, which shows a
// folder's access from its Unix mode; docs/windows.md gives the reasoning.
TEST_F(WineTest, AReadersLocksAreGlobalObjectsEveryUserMayUseAndItsRecordsTheMachines) {
  std::string token;
  std::istringstream devices(sim().ctl("list"));
  for (std::string line; std::getline(devices, line);) {
    if (line.find(" kind=token") != std::string::npos) token = line.substr(0, line.find(' '));
  }
  ASSERT_FALSE(token.empty()) << sim().ctl("list");
  auto p = run({"shared", morvex::readerLockName(token), "Token"});
  // A semaphore's generic rights, as the system maps them at the check
  // (an access list may keep them unmapped).
  auto mapped = [](unsigned long mask) {
    constexpr unsigned long kSemaphoreAll = 0x001F0003UL;
    if (mask & 0x10000000UL) mask |= kSemaphoreAll;                   // GENERIC_ALL
    if (mask & 0x80000000UL) mask |= 0x00020000UL | 0x0001UL;        // GENERIC_READ: READ_CONTROL, QUERY_STATE
    if (mask & 0x40000000UL) mask |= 0x00020000UL | 0x0002UL;        // GENERIC_WRITE: MODIFY_STATE
    if (mask & 0x20000000UL) mask |= 0x00020000UL | 0x00100000UL;    // GENERIC_EXECUTE: SYNCHRONIZE
    return mask & 0x0FFFFFFFUL;
  };
  for (const char* suffix : {"", "_hid", "_rdr"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(p->value(std::string("global") + suffix), "1");
    EXPECT_EQ(p->value(std::string("local") + suffix), "0");
    const std::string everyone = p->value(std::string("everyone") + suffix);
    ASSERT_FALSE(everyone.empty()) << p->output();
    const unsigned long rights = mapped(std::strtoul(everyone.c_str(), nullptr, 16));
    constexpr unsigned long kUse = 0x00100000UL | 0x0002UL;  // SYNCHRONIZE | SEMAPHORE_MODIFY_STATE
    constexpr unsigned long kOwn = 0x00010000UL | 0x00040000UL | 0x00080000UL;  // DELETE | WRITE_DAC | WRITE_OWNER
    EXPECT_EQ(rights & kUse, kUse) << p->output();
    EXPECT_EQ(rights & kOwn, 0UL) << p->output();
  }
  EXPECT_EQ(p->value("record"), "1") << p->output();
}

// Kills the Windows process with SIGKILL from Linux, as a crash would end
// it; the milliseconds from then until `waiter` prints how long it waited.
double killAndTimeWaiter(WineProcess& holder, WineProcess& waiter) {
  const auto t0 = std::chrono::steady_clock::now();
  kill(holder.pid(), SIGKILL);
  std::string line;
  while (waiter.readLine(line, 5000)) {
    if (line.rfind("through_ms=", 0) == 0) break;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A process killed while it holds a transaction on the token: the waiting
// process gets the card within a second, and its mark pairs run alone.
TEST_F(WineTest, AHolderKilledInATransactionFreesTheCardForTheWaiterWithinASecond) {
  sim().overlapClear("token");
  auto holder = start({"hold", "Token"});
  ASSERT_TRUE(holder->waitFor("holding")) << holder->output();
  auto waiter = start({"waiter", "Token", "tx"});
  ASSERT_TRUE(waiter->waitFor("ready")) << waiter->output();
  waiter->writeLine("go");
  // It waits while the holder lives.
  std::string line;
  EXPECT_FALSE(waiter->readLine(line, 600)) << line;
  const double ms = killAndTimeWaiter(*holder, *waiter);
  std::printf("transaction holder killed: the waiter was through %.0f ms after the kill\n", ms);
  EXPECT_LT(ms, 1000.0);
  EXPECT_EQ(waiter->finish(20000), 0) << waiter->output();
  EXPECT_EQ(waiter->value("result"), "0x00000000") << waiter->output();
  EXPECT_EQ(waiter->value("broken"), "0") << waiter->output();
  EXPECT_FALSE(sim().overlap("token"));
  holder->finish(5000);
}

// A process killed in the middle of an exchange, holding the machine-wide
// lock (the token answers after 1.5 s): the next process gets the lock
// within a second of the kill, settles the device and is answered rightly,
// and the exchanges of the processes after it never overlap.
TEST_F(WineTest, AHolderOfTheMachineWideLockKilledMidExchangeFreesItWithinASecond) {
  auto holder = start({"hold-exchange", "Token"});
  ASSERT_TRUE(holder->waitFor("ready")) << holder->output();
  auto waiter = start({"waiter", "Token", "apdu"});
  ASSERT_TRUE(waiter->waitFor("ready")) << waiter->output();
  EXPECT_EQ(sim().ctl("fault", "token", "delay", "1500"), "ok");
  sim().overlapClear("token");
  holder->writeLine("go");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  waiter->writeLine("go");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the holder is inside its exchange
  EXPECT_EQ(holder->output().find("exchanged"), std::string::npos);
  const double ms = killAndTimeWaiter(*holder, *waiter);
  std::printf("machine-wide lock holder killed mid-exchange: the waiter was through %.0f ms after the kill\n", ms);
  EXPECT_LT(ms, 1000.0 + 1500.0) << "(besides the token's 1.5 s for the waiter's own answer)";
  // The next holder settles the device (its probes go out behind the dead
  // command, which the overlap watch counts as an overlap with the dead
  // process) and drops the dead answer: its own exchange is answered rightly.
  EXPECT_EQ(waiter->finish(20000), 0) << waiter->output();
  EXPECT_EQ(waiter->value("result"), "0x00000000") << waiter->output();
  EXPECT_EQ(waiter->value("broken"), "0") << waiter->output();
  holder->finish(5000);
  // From then on the processes' exchanges run one at a time again.
  EXPECT_EQ(sim().ctl("fault", "token", "clear"), "ok");
  sim().overlapClear("token");
  for (const auto& p : transactionsTogether("3", "A", "B", 60000)) {
    EXPECT_EQ(p->value("broken"), "0") << p->output();
  }
  EXPECT_FALSE(sim().overlap("token"));
}

// The machine-wide lock left by a holder whose record names another process:
// with that process's creation time it is a live holder and is waited for
// (until it is killed); with another creation time the id was reused by a
// new process, the holder is gone, and the lock is taken over at once.
TEST_F(WineTest, AReusedProcessIdIsNotTakenForTheHolderNorALiveHolderForADeadOne) {
  for (const char* mode : {"right", "wrong"}) {
    SCOPED_TRACE(mode);
    auto other = start({"sleeper"});
    std::string line;
    ASSERT_TRUE(other->readLine(line) && line.rfind("pid=", 0) == 0) << other->output();
    run({"forge", line.substr(4), mode});
    auto waiter = start({"waiter", "Token", "apdu"});
    ASSERT_TRUE(waiter->waitFor("ready")) << waiter->output();
    waiter->writeLine("go");
    if (std::string(mode) == "right") {
      EXPECT_FALSE(waiter->readLine(line, 1500)) << "a live holder's lock was taken: " << line;
      const double ms = killAndTimeWaiter(*other, *waiter);
      std::printf("recorded holder killed: the waiter was through %.0f ms after the kill\n", ms);
      EXPECT_LT(ms, 1000.0);
    } else {
      const auto t0 = std::chrono::steady_clock::now();
      ASSERT_TRUE(waiter->waitFor("result=0x00000000", 5000)) << waiter->output();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      std::printf("holder's id reused by a live process: the waiter was through in %.0f ms\n", ms);
      EXPECT_LT(ms, 1000.0);
      kill(other->pid(), SIGKILL);
    }
    EXPECT_EQ(waiter->finish(20000), 0) << waiter->output();
    other->finish(5000);
  }
}

// A copy of the test folder, for a test that lays files beside the DLL.
std::string copyOfWintest(const std::string& name) {
  const std::string dir = mvxwin::winBuild() + "/" + name;
  runCommand("rm -rf '" + dir + "' && mkdir -p '" + dir + "' && cp '" + mvxwin::wintest() + "'/client.exe '" +
             mvxwin::wintest() + "'/winscard.dll '" + mvxwin::wintest() + "'/hidapi.dll '" + dir + "'/");
  return dir;
}

TEST_F(WineTest, ConfigurationBesideTheDllIsHonouredOnlyWhenSigned) {
  const std::string dir = copyOfWintest("wintest-conf");
  {
    std::ofstream plain(dir + "/plain.conf");
    plain << "name_prefix=WINE\n";
  }
  const std::string signer = std::string(MVX_TOOLS_DIR) + "/morvex-conf";
  runCommand("'" + signer + "' sign '" + dir + "/plain.conf' -o '" + dir + "/winscard.dll.conf'");
  auto p = run({"list"}, dir);
  const auto names = p->all("A");
  ASSERT_EQ(names.size(), 2u) << p->output();
  for (const auto& n : names) EXPECT_EQ(n.rfind("WINE ", 0), 0u) << n;
  for (const auto& n : p->all("W")) EXPECT_EQ(n.rfind("WINE ", 0), 0u) << n;
  // The same lines without their MAC line: ignored as a whole.
  runCommand("cp '" + dir + "/plain.conf' '" + dir + "/winscard.dll.conf'");
  auto q = run({"list"}, dir);
  for (const auto& n : q->all("A")) EXPECT_NE(n.rfind("WINE", 0), 0u) << n;
  runCommand("rm -rf '" + dir + "'");
}

std::vector<std::string> logFiles(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 8 && n.compare(n.size() - 8, 8, ".log.bin") == 0) names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

TEST_F(WineTest, LogUnderSystemDriveScLogDecryptsOnLinuxToTheSameFormat) {
  const std::string folder = mvxwin::driveC() + "/sc-log";
  runCommand("rm -rf '" + folder + "' && mkdir -p '" + folder + "'");
  auto p = run({"card", "Token"});
  const auto files = logFiles(folder);
  ASSERT_EQ(files.size(), 1u);
  const std::string& name = files[0];
  // winscard.dll.MM_DD-hh_mm_ss.pidXXXXXXXX.log.bin, the module's name as
  // the loader has it (mingw's import library asks for "WinSCard.dll").
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(lower.rfind("winscard.dll.", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("winscard.dll.12_25-17_00_00.pid00000000.log.bin").size()) << name;
  std::string text =
      runCommand("'" + std::string(MVX_TOOLS_DIR) + "/morvex-log' decrypt '" + folder + "/" + name + "'");
  const std::size_t module = text.find("\\WinSCard.dll'");
  if (module != std::string::npos) text.replace(module, 14, "\\winscard.dll'");
  EXPECT_EQ(text.rfind("Log file initialized...Process: '", 0), 0u) << text.substr(0, 200);
  for (const char* piece : {"client.exe' id=", "\nVersion: 0000.0000.0000.0000\nModule: '",
                            "winscard.dll'\nVersion: 0001.0000.0000.0000\nCurrent Folder: '",
                            "\nOS Version: ver:6.01, build:0x00001DB1 platform-id:2, CSDVersion:'Service Pack 1'\n",
                            "SCardTransmit", "NamedMutex:NamedMutex(): CreateSemaphoreA()=0x",
                            "\"\\x00\\xa4\\x04\\x00\\x08\\xf0"}) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text.substr(0, 600);
  }
  EXPECT_EQ(text.find("CreateSemaphoreA()=0x00000000"), std::string::npos);  // every lock was made
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Every line after the header has the prefix "*[tttt,mmmmmmmm] ".
  std::istringstream lines(text);
  std::string line;
  int prefixed = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("*[", 0) != 0) continue;
    ++prefixed;
    EXPECT_TRUE(line.size() > 17 && line[6] == ',' && line[15] == ']' && line[16] == ' ') << line;
  }
  EXPECT_GT(prefixed, 20);
  runCommand("rm -rf '" + folder + "'");
}

// The log's file is used only when it is the plain file its name gives:
// never through a link (wine shows POSIX links as plain files, so the final
// path is compared too), never a FIFO or a file with a second name, and a
// dangling link creates nothing at its target.
TEST(WineBuild, LogFileIsOpenedOnlyAsAPlainFileOfItsOwn) {
  const std::string dir = mvxwin::winBuild() + "/plainfile-check";
  runCommand("rm -rf '" + dir + "' && mkdir -p '" + dir + "/real' && cd '" + dir + "' && echo x > target && " +
             "ln -s \"$PWD/target\" link && ln -s \"$PWD/nowhere\" dangling && echo y > one && ln one two && " +
             "mkfifo fifo && ln -s \"$PWD/real\" folderlink");
  const std::string win = "Z:" + dir;
  std::vector<std::string> args;
  for (const char* name : {"/new", "/new", "/target", "/link", "/dangling", "/one", "/fifo", "/folderlink/inside"}) {
    std::string p = win + name;
    std::replace(p.begin(), p.end(), '/', '\\');
    args.push_back(p);
  }
  WineProcess p(mvxwin::wintest() + "/plainfile.exe", args, {});
  EXPECT_EQ(p.finish(), 0) << p.output();
  // new (made), new (opened again), target (a plain file; a link to it is
  // no second name), link, dangling, one (a second name), fifo, a file in a
  // linked folder (as on Linux, only the last step must not be a link).
  const std::vector<int> expected = {1, 1, 1, 0, 0, 0, 0, 1};
  for (std::size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(p.value(args[i]), std::to_string(expected[i])) << args[i] << "\n" << p.output();
  }
  struct stat st {};
  EXPECT_NE(stat((dir + "/nowhere").c_str(), &st), 0) << "the dangling link's target was created";
  runCommand("rm -rf '" + dir + "'");
}

// The configuration is read only from a file on disk: a FIFO with no writer
// (wine fails its open) and a folder are refused at once, a file longer than the limit gives one
// byte more, a missing one cannot be opened.
TEST(WineBuild, ConfigurationIsReadOnlyFromARegularFileAndNeverWaitsOnAFifo) {
  const std::string dir = mvxwin::winBuild() + "/readfile-check";
  runCommand("rm -rf '" + dir + "' && mkdir -p '" + dir + "/folder' && cd '" + dir + "' && printf abc > short && " +
             "head -c 100 /dev/zero > long && mkfifo fifo && ln -s \"$PWD/short\" link");
  const std::string win = "Z:" + dir;
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/short", "ok:3"},  {"/long", "ok:17"},          {"/link", "ok:3"},
      {"/fifo", "cannot-open:0"}, {"/folder", "not-regular:0"}, {"/missing", "cannot-open:0"}};
  std::vector<std::string> args{"--read"};
  for (const auto& c : cases) {
    std::string p = win + c.first;
    std::replace(p.begin(), p.end(), '/', '\\');
    args.push_back(p);
  }
  WineProcess p(mvxwin::wintest() + "/plainfile.exe", args, {});
  EXPECT_EQ(p.finish(20000), 0) << p.output();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(p.value(args[i + 1]), cases[i].second) << args[i + 1] << "\n" << p.output();
  }
  runCommand("rm -rf '" + dir + "'");
}

// morvex-conf.exe names the file the DLL beside it reads: the module's full
// path with ".conf"; a library named on the command line gives its own.
TEST(WineBuild, ConfPathNamesTheFileBesideTheDll) {
  std::string bin = "Z:" + mvxwin::winBuild() + "/bin";
  std::replace(bin.begin(), bin.end(), '/', '\\');
  WineProcess beside(mvxwin::winBuild() + "/bin/morvex-conf.exe", {"path"}, {});
  EXPECT_EQ(beside.finish(20000), 0) << beside.output();
  std::string out = beside.output();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  EXPECT_EQ(out, bin + "\\winscard.dll.conf");
  WineProcess named(mvxwin::winBuild() + "/bin/morvex-conf.exe", {"path", bin + "\\morvex.dll"}, {});
  EXPECT_EQ(named.finish(20000), 0) << named.output();
  EXPECT_NE(named.output().find(bin + "\\morvex.dll.conf"), std::string::npos) << named.output();
}

// The same APDU loop on Linux, through libmorvex.so.1 over the same daemon.
double linuxMedianUs(int n) {
  void* lib = dlopen(MVX_LIB_DIR "/libmorvex.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return -1;
  using Establish = long (*)(unsigned long, const void*, const void*, long*);
  using ListA = long (*)(long, const char*, char*, unsigned long*);
  using Connect = long (*)(long, const char*, unsigned long, unsigned long, long*, unsigned long*);
  using Transmit = long (*)(long, const void*, const unsigned char*, unsigned long, void*, unsigned char*,
                            unsigned long*);
  using Disconnect = long (*)(long, unsigned long);
  using Release = long (*)(long);
  auto establish = reinterpret_cast<Establish>(dlsym(lib, "SCardEstablishContext"));
  auto list = reinterpret_cast<ListA>(dlsym(lib, "SCardListReadersA"));
  auto connect = reinterpret_cast<Connect>(dlsym(lib, "SCardConnectA"));
  auto transmit = reinterpret_cast<Transmit>(dlsym(lib, "SCardTransmit"));
  auto disconnect = reinterpret_cast<Disconnect>(dlsym(lib, "SCardDisconnect"));
  auto release = reinterpret_cast<Release>(dlsym(lib, "SCardReleaseContext"));
  double median = -1;
  long ctx = 0;
  if (establish(2, nullptr, nullptr, &ctx) == 0) {
    char names[1024];
    unsigned long len = sizeof names;
    std::string reader;
    if (list(ctx, nullptr, names, &len) == 0) {
      for (const char* q = names; *q != 0; q += std::strlen(q) + 1) {
        if (std::strstr(q, "Token") != nullptr && reader.empty()) reader = q;
      }
    }
    long card = 0;
    unsigned long protocol = 0;
    if (!reader.empty() && connect(ctx, reader.c_str(), 2, 2, &card, &protocol) == 0) {
      std::vector<double> us;
      const unsigned char apdu[] = {0x80, 0xF4, 0x00, 0x00, 0x04};
      for (int i = 0; i < n; ++i) {
        unsigned char answer[64];
        unsigned long got = sizeof answer;
        const auto t0 = std::chrono::steady_clock::now();
        const long rv = transmit(card, nullptr, apdu, sizeof apdu, nullptr, answer, &got);
        const auto t1 = std::chrono::steady_clock::now();
        if (rv != 0) break;
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      if (static_cast<int>(us.size()) == n) {
        std::sort(us.begin(), us.end());
        median = us[us.size() / 2];
      }
      disconnect(card, 0);
    }
    release(ctx);
  }
  dlclose(lib);
  return median;
}

TEST_F(WineTest, OneApduMedianTimeUnderWineAndOnLinux) {
  constexpr int kApdus = 300;
  auto p = run({"bench", "Token", std::to_string(kApdus)});
  EXPECT_EQ(p->value("apdus"), std::to_string(kApdus));
  const double wine = std::atof(p->value("median_us").c_str());
  EXPECT_GT(wine, 0.0);
  const double linux = linuxMedianUs(kApdus);
  std::printf("one APDU (80 F4 COUNT on the token), median of %d: wine %.1f us, Linux %.1f us\n", kApdus, wine,
              linux);
  EXPECT_GT(linux, 0.0) << "the Linux client found no token (LD_LIBRARY_PATH must lead to the hidapi substitute)";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const bool ci = std::getenv("CI") != nullptr && std::getenv("CI")[0] != '\0';
  const std::string missing = mvxwin::missingPrerequisite();
  if (!missing.empty()) {
    std::printf("windows tests skipped: %s\n", missing.c_str());
    return ci ? 1 : 77;
  }
  std::string log;
  double buildSeconds = 0;
  const int built = mvxwin::buildWindows(log, buildSeconds);
  if (built != 0) {
    std::printf("%s\nthe Windows build failed (exit %d)\n", log.c_str(), built);
    return built == 77 && !ci ? 77 : 1;
  }
  std::printf("Windows build: %.1f s\n", buildSeconds);
  std::string why;
  double prefixSeconds = 0;
  if (!mvxwin::startWine(why, prefixSeconds)) {
    std::printf("windows tests skipped: wine cannot run here: %s\n", why.c_str());
    mvxwin::stopWine();
    return ci ? 1 : 77;
  }
  if (prefixSeconds > 0) std::printf("wine prefix made: %.1f s\n", prefixSeconds);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = RUN_ALL_TESTS();
  std::printf("wine run: %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  mvxwin::stopWine();
  return rc;
}
