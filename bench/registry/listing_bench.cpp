// The cost of one SCardListReadersA of the production library (no device
// change pending, so no pass runs) with 2 and 64 simulated readers, into a
// caller buffer and with SCARD_AUTOALLOCATE plus SCardFreeMemory.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "morvex/winscard.h"
#include "testing/sim_harness.h"

namespace {

std::string scenario(int count) {
  return count == 2 ? mvxsim::SimDaemon::defaultScenario()
                    : "token name=t count=" + std::to_string(count) + "\n";
}

void BM_ListReadersA(benchmark::State& state) {
  mvxsim::SimDaemon sim(scenario(static_cast<int>(state.range(0))));
  SCARDCONTEXT h = 0;
  SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h);
  std::vector<char> buf(8192);
  for (auto _ : state) {
    DWORD len = static_cast<DWORD>(buf.size());
    if (SCardListReadersA(h, nullptr, buf.data(), &len) != SCARD_S_SUCCESS) state.SkipWithError("listing failed");
  }
  SCardReleaseContext(h);
}

void BM_ListReadersAAutoAllocate(benchmark::State& state) {
  mvxsim::SimDaemon sim(scenario(static_cast<int>(state.range(0))));
  SCARDCONTEXT h = 0;
  SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h);
  for (auto _ : state) {
    char* block = nullptr;
    DWORD len = SCARD_AUTOALLOCATE;
    if (SCardListReadersA(h, nullptr, reinterpret_cast<char*>(&block), &len) != SCARD_S_SUCCESS) {
      state.SkipWithError("listing failed");
    }
    SCardFreeMemory(h, block);
  }
  SCardReleaseContext(h);
}

BENCHMARK(BM_ListReadersA)->Arg(2)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListReadersAAutoAllocate)->Arg(2)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
