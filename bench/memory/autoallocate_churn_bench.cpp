// What one SCARD_AUTOALLOCATE round costs on a context that has already
// handed out and taken back many blocks: SCardListReadersA with
// SCARD_AUTOALLOCATE, then SCardFreeMemory of the block, on one context.
// The argument is the number of rounds run on the context before the timed
// ones (untimed); a round should cost the same after 400,000 rounds as on a
// fresh context.
//
// Each benchmark runs a fixed number of rounds, so the churn before them is
// run once:
//   build/bin/bench_autoallocate_churn
//   build/bin/bench_autoallocate_churn --benchmark_filter='/0/'
#include <benchmark/benchmark.h>

#include <cstdint>

#include "morvex/winscard.h"
#include "testing/sim_harness.h"

namespace {

constexpr int kTimedRounds = 20000;

bool round(SCARDCONTEXT h) {
  char* block = nullptr;
  DWORD len = SCARD_AUTOALLOCATE;
  if (SCardListReadersA(h, nullptr, reinterpret_cast<char*>(&block), &len) != SCARD_S_SUCCESS) return false;
  return SCardFreeMemory(h, block) == SCARD_S_SUCCESS;
}

void BM_AutoAllocateRound(benchmark::State& state) {
  mvxsim::SimDaemon sim("token name=t\n");
  SCARDCONTEXT h = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h) != SCARD_S_SUCCESS) {
    state.SkipWithError("no context");
    return;
  }
  const std::int64_t churn = state.range(0);
  for (std::int64_t i = 0; i < churn; ++i) {
    if (!round(h)) {
      state.SkipWithError("a churn round failed");
      break;
    }
  }
  for (auto _ : state) {
    if (!round(h)) state.SkipWithError("a round failed");
  }
  state.counters["rounds_before"] = static_cast<double>(churn);
  SCardReleaseContext(h);
}

BENCHMARK(BM_AutoAllocateRound)
    ->Arg(0)
    ->Arg(100000)
    ->Arg(400000)
    ->Iterations(kTimedRounds)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
