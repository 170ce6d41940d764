// The contactless reader through the production library, the simulated
// controller taking its polling time (autopoll-delay=on: an empty field
// costs 3 x 150 ms a poll).
//
//   ZeroTimeout/<field>/<waiter>   SCardGetStatusChangeA(dwTimeout 0) on an
//        unchanged entry; field 0 empty, 1 an ISO-DEP card, 2 a Mifare
//        Classic tag. waiter 1: another process waits on the reader
//        meanwhile (SCardGetStatusChange, 1000 ms at a time), so the
//        reader's knowledge stays fresh; waiter 0: this process alone, so
//        every call past the presence cache polls (the average carries
//        those polls). Counter "polls": InAutoPoll commands per call.
//   TokenApdu/<waiter>   one SELECT on the token (its exchange takes the
//        machine-wide HID lock) while another process waits on the
//        contactless reader with an empty field (waiter 1) or not (0).
//        Counter "max_us": the longest exchange.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>

#include "morvex/winscard.h"
#include "testing/sim_harness.h"

namespace {

// The name of the first listed reader that starts with prefix ("" when none).
std::string readerNamed(SCARDCONTEXT h, const std::string& prefix) {
  char names[1024];
  DWORD length = sizeof names;
  if (SCardListReadersA(h, nullptr, names, &length) != SCARD_S_SUCCESS) return "";
  for (const char* p = names; *p != '\0'; p += std::string(p).size() + 1)
    if (std::string(p).rfind(prefix, 0) == 0) return p;
  return "";
}
std::string nfcReader(SCARDCONTEXT h) { return readerNamed(h, "Morvex NFC Reader"); }
const char* const kFields[] = {"none", "typeA", "mifare1k"};

int autoPolls(mvxsim::SimDaemon& sim) {
  std::istringstream words(sim.ctl("commands", "nfc", "pn53x"));
  std::string word;
  words >> word;  // "ok"
  int polls = 0;
  while (words >> word)
    if (word.rfind("D460", 0) == 0 || word.rfind("d460", 0) == 0) ++polls;
  return polls;
}

// Another process that waits on the contactless reader until it is ended.
class Waiter {
 public:
  explicit Waiter(bool start) {
    if (!start) return;
    m_pid = fork();
    if (m_pid != 0) return;
    SCARDCONTEXT h = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h) != SCARD_S_SUCCESS) _exit(1);
    const std::string name = nfcReader(h);
    if (name.empty()) _exit(1);
    SCARD_READERSTATEA e{};
    e.szReader = name.c_str();
    SCardGetStatusChangeA(h, 0, &e, 1);
    for (;;) {
      e.dwCurrentState = e.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
      SCardGetStatusChangeA(h, 1000, &e, 1);
    }
  }
  ~Waiter() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

 private:
  pid_t m_pid = -1;
};

void ZeroTimeout(benchmark::State& state) {
  const std::string field = kFields[state.range(0)];
  mvxsim::SimDaemon sim("token name=token\nnfc name=nfc field=" + field + " autopoll-delay=on\n");
  const Waiter waiter(state.range(1) != 0);
  SCARDCONTEXT h = 0;
  SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h);
  const std::string name = nfcReader(h);
  SCARD_READERSTATEA e{};
  e.szReader = name.c_str();
  SCardGetStatusChangeA(h, 0, &e, 1);
  e.dwCurrentState = e.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  usleep(600 * 1000);  // the waiter's first looks
  sim.ctl("commands", "nfc", "clear");
  for (auto _ : state) {
    const LONG rv = SCardGetStatusChangeA(h, 0, &e, 1);
    if (rv != SCARD_E_TIMEOUT && rv != SCARD_S_SUCCESS) state.SkipWithError("the call failed");
    e.dwCurrentState = e.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  }
  state.counters["polls"] =
      benchmark::Counter(static_cast<double>(autoPolls(sim)), benchmark::Counter::kAvgIterations);
  SCardReleaseContext(h);
}

void TokenApdu(benchmark::State& state) {
  mvxsim::SimDaemon sim("token name=token\nnfc name=nfc field=none autopoll-delay=on\n");
  const Waiter waiter(state.range(0) != 0);
  SCARDCONTEXT h = 0;
  SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h);
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  const std::string token = readerNamed(h, "Morvex Token");
  if (SCardConnectA(h, token.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) !=
      SCARD_S_SUCCESS) {
    state.SkipWithError("no token card");
    SCardReleaseContext(h);
    return;
  }
  const BYTE select[] = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x4D, 0x56, 0x58, 0x54, 0x45, 0x53, 0x54};
  BYTE answer[258];
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
  double longest = 0;
  for (auto _ : state) {
    DWORD length = sizeof answer;
    const auto t0 = std::chrono::steady_clock::now();
    if (SCardTransmit(card, pci, select, sizeof select, nullptr, answer, &length) != SCARD_S_SUCCESS)
      state.SkipWithError("exchange failed");
    longest = std::max(longest, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["max_us"] = longest;
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(h);
}

BENCHMARK(ZeroTimeout)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"field", "waiter"})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);
BENCHMARK(TokenApdu)->Arg(0)->Arg(1)->ArgName("waiter")->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace
