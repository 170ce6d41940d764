// The cost of one discovery pass over 1 and 64 matching simulated tokens:
//   Kept     every device is known already (the pass enumerates, matches
//            and keeps the reader objects)
//   Rebuilt  the registry starts empty (every reader is built: its device
//            opened, its three cross-process locks made)
#include <benchmark/benchmark.h>

#include <string>

#include "registry/configuration.h"
#include "registry/context.h"
#include "registry/discovery.h"
#include "testing/sim_harness.h"

namespace {

std::string scenario(int count) { return "token name=t count=" + std::to_string(count) + "\n"; }

void BM_DiscoveryPassKept(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  mvxsim::SimDaemon sim(scenario(count));
  morvex::CSCardContext context;
  const auto lists = morvex::getEnabledDevices();
  if (context.updateListReaders(lists) != count) state.SkipWithError("wrong reader count");
  for (auto _ : state) benchmark::DoNotOptimize(context.updateListReaders(lists));
  morvex::deleteAllReaders();
}

void BM_DiscoveryPassRebuilt(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  mvxsim::SimDaemon sim(scenario(count));
  morvex::CSCardContext context;
  const auto lists = morvex::getEnabledDevices();
  for (auto _ : state) {
    state.PauseTiming();
    morvex::deleteAllReaders();
    state.ResumeTiming();
    if (context.updateListReaders(lists) != count) state.SkipWithError("wrong reader count");
  }
  morvex::deleteAllReaders();
}

BENCHMARK(BM_DiscoveryPassKept)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiscoveryPassRebuilt)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
