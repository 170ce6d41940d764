// Costs of the reader layer: one cross-process lock wait and release, and
// token exchanges over the simulator (run with
// LD_LIBRARY_PATH=<build>/lib/hidsim so the hidapi substitute is used).
#include <benchmark/benchmark.h>
#include <hidapi.h>

#include <memory>
#include <string>
#include <unistd.h>

#include "card/card.h"
#include "platform/named_mutex.h"
#include "readers/hkey_reader.h"
#include "testing/sim_harness.h"

namespace {

// One thread takes and releases the lock, so this is the cost without contention. The process id
// in the name keeps two runs at the same time from sharing a lock.
void BM_NamedMutexWaitSignal(benchmark::State& state) {
  const auto scope = state.range(0) ? morvex::NamedMutexScope::kMachine : morvex::NamedMutexScope::kUser;
  morvex::NamedMutex lock("mvx-bench-" + std::to_string(getpid()), scope);
  for (auto _ : state) {
    lock.Wait();
    lock.Signal();
  }
  state.SetLabel(state.range(0) ? "machine-wide" : "per-user");
}
BENCHMARK(BM_NamedMutexWaitSignal)->Arg(0)->Arg(1);

struct Token {
  // Declared before reader, so the simulator is running when the constructor body looks for
  // devices and stops only after the reader is destroyed.
  mvxsim::SimDaemon sim{"token name=token\n"};
  std::unique_ptr<morvex::HKeyReader> reader;
  Token() {
    hid_init();
    hid_device_info* list = hid_enumerate(0x1209, 0x4d01);
    if (list != nullptr) {
      try {
        // If the constructor throws an int, reader stays null and the benchmarks skip with an
        // error. The list is freed below in either case.
        reader = std::make_unique<morvex::HKeyReader>(nullptr, list, -1, "", "");
      } catch (int) {
      }
      hid_free_enumeration(list);
    }
    if (reader) {
      SCARD_READERSTATE rs{};
      // Asked first, because the card object is checked right after it. The protocol is then
      // stored in the card before selectProtocol runs.
      reader->getStatus(&rs);
      if (reader->getCard() != nullptr) {
        reader->getCard()->m_activeProtocol = SCARD_PROTOCOL_T1;
        reader->selectProtocol();
      }
    }
  }
};

Token& token() {
  // Built on first use and shared by the token benchmarks, so a run filtered to the mutex
  // benchmark starts no simulator.
  static Token t;
  return t;
}

void BM_TokenStatusQuery(benchmark::State& state) {
  auto& reader = token().reader;
  if (!reader) {
    state.SkipWithError("no simulated token (is LD_LIBRARY_PATH set to the hidapi substitute?)");
    return;
  }
  std::uint32_t bits = 0;
  for (auto _ : state) {
    if (!reader->getCurrentStatus(&bits, true)) state.SkipWithError("status query failed");
  }
}
// Much of an exchange is spent waiting for the simulator, which CPU time would not show.
BENCHMARK(BM_TokenStatusQuery)->UseRealTime();

// A GENERATE APDU answered with n bytes (n + 2 with the status word).
void BM_TokenTransmit(benchmark::State& state) {
  auto& reader = token().reader;
  if (!reader) {
    state.SkipWithError("no simulated token (is LD_LIBRARY_PATH set to the hidapi substitute?)");
    return;
  }
  const auto n = static_cast<std::uint16_t>(state.range(0));
  // The wanted size goes in the last two bytes, high byte first: 1000 is 0x03E8, so 03 E8.
  const std::uint8_t apdu[4] = {0x80, 0xD0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  std::vector<std::uint8_t> response(0xFFFF);
  for (auto _ : state) {
    // Holds the capacity going in and the answer's length coming out, so it is set anew each
    // round.
    std::uint16_t len = 0xFFFF;
    if (reader->transmitCard(SCARD_PROTOCOL_T1, apdu, 4, response.data(), &len, 0xFFFF) != SCARD_S_SUCCESS) {
      state.SkipWithError("transmit failed");
    }
  }
  // Counts the status word too: 252 bytes per round for n = 250.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (n + 2));
}
BENCHMARK(BM_TokenTransmit)->Arg(8)->Arg(58)->Arg(250)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
