// SCardGetStatusChangeA over the simulated devices.
//
//   BM_Pass/<kind>     one call with dwTimeout 0 on an unchanged entry: one
//                      pass and its 100 ms pause. Counters: the device
//                      commands and output reports of one pass.
//   BM_CancelLatency   from SCardCancel to the return of an INFINITE wait
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "morvex/winscard.h"
#include "testing/sim_harness.h"

namespace {

// The number of commands in the device's record ("commands DEV").
std::size_t commandCount(mvxsim::SimDaemon& sim, const std::string& dev) {
  std::istringstream words(sim.ctl("commands", dev));
  std::string word;
  words >> word;  // "ok"
  std::size_t n = 0;
  while (words >> word) ++n;
  return n;
}

struct Kind {
  const char* scenario;
  const char* reader;
  const char* dev;  // the device whose exchanges are counted
};
const Kind kKinds[] = {
    {"token name=token\n", "Morvex Token 00", "token"},
    {"nfc name=nfc\n", "Morvex NFC Reader 00", "nfc"},  // a type A card in the field
    {"nfc name=nfc field=none\n", "Morvex NFC Reader 00", "nfc"},
    {"token name=token\n", "\\\\?PnP?\\Notification", "token"},
};

void BM_Pass(benchmark::State& state) {
  const Kind& kind = kKinds[state.range(0)];
  mvxsim::SimDaemon sim(kind.scenario);
  SCARDCONTEXT h = 0;
  SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h);
  SCARD_READERSTATEA e{};
  e.szReader = kind.reader;
  SCardGetStatusChangeA(h, 0, &e, 1);
  e.dwCurrentState = e.dwEventState;
  sim.ctl("commands", kind.dev, "clear");
  sim.recordClear(kind.dev);
  for (auto _ : state) {
    const LONG rv = SCardGetStatusChangeA(h, 0, &e, 1);
    if (rv != SCARD_E_TIMEOUT) state.SkipWithError("the entry changed");
  }
  const double passes = static_cast<double>(state.iterations());
  state.counters["commands_per_pass"] = static_cast<double>(commandCount(sim, kind.dev)) / passes;
  state.counters["reports_per_pass"] = static_cast<double>(sim.record(kind.dev).size()) / passes;
  SCardReleaseContext(h);
}
BENCHMARK(BM_Pass)
    ->ArgName("token_nfcCard_nfcEmpty_pnp")
    ->DenseRange(0, 3)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CancelLatency(benchmark::State& state) {
  mvxsim::SimDaemon sim("token name=token\n");
  SCARDCONTEXT h = 0;
  SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h);
  SCARD_READERSTATEA e{};
  e.szReader = "Morvex Token 00";
  SCardGetStatusChangeA(h, 0, &e, 1);
  e.dwCurrentState = e.dwEventState;
  for (auto _ : state) {
    state.PauseTiming();
    auto wait = std::async(std::launch::async, [&] { return SCardGetStatusChangeA(h, INFINITE, &e, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // inside a pause
    state.ResumeTiming();
    SCardCancel(h);
    if (wait.get() != SCARD_E_CANCELLED) state.SkipWithError("not cancelled");
  }
  SCardReleaseContext(h);
}
BENCHMARK(BM_CancelLatency)->Iterations(20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
