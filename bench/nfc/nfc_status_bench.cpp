// Status passes of the contactless reader over the simulated PN53x. Each
// benchmark reports the device exchanges per pass ("exchanges") beside the
// time:
//   ActiveTagProbe    an active ISO-DEP card, presence cache expired: one
//                     Diagnose probe
//   ActiveTagCached   the same within 500 ms of a proof: no exchange
//   PollFindsTag      the card not active: SAMConfiguration, SetParameters,
//                     InAutoPoll
//   PollEmptyField    nothing in the field, the simulator answering InAutoPoll
//                     at once
//   PollEmptyFieldTimed  the same with the controller taking its polling time
//                     (one round of three types: 3 x 150 ms)
//   Apdu              one SELECT through InDataExchange
#include <benchmark/benchmark.h>
#include <hidapi.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/clock.h"
#include "readers/nfc_reader.h"
#include "testing/sim_harness.h"

namespace {

using morvex::NFCReader;

struct Rig {
  explicit Rig(const std::string& options) {
    if (std::getenv("MORVEX_SIM_BIN") == nullptr) setenv("MORVEX_SIM_BIN", SIM_BIN, 1);
    sim = std::make_unique<mvxsim::SimDaemon>("nfc name=nfc vid=1209 pid=4e01 " + options + "\n");
    hid_init();
    hid_device_info* list = hid_enumerate(0x1209, 0x4e01);
    if (list == nullptr) throw std::runtime_error("no simulated reader (is the hidapi substitute loaded?)");
    reader = std::make_unique<NFCReader>(nullptr, list, -1, "", "Morvex NFC Reader");
    hid_free_enumeration(list);
    reader->do_sam_cfg();
  }
  ~Rig() {
    reader.reset();
    hid_exit();
  }
  bool pass() {
    SCARD_READERSTATE rs{};
    return reader->getStatus(&rs);
  }
  std::unique_ptr<mvxsim::SimDaemon> sim;
  std::unique_ptr<NFCReader> reader;
};

void report(benchmark::State& state, Rig& rig, std::uint64_t before) {
  state.counters["exchanges"] =
      benchmark::Counter(static_cast<double>(rig.reader->exchangeCount() - before), benchmark::Counter::kAvgIterations);
}

void ActiveTagProbe(benchmark::State& state) {
  Rig rig("");
  rig.pass();
  const std::uint64_t before = rig.reader->exchangeCount();
  for (auto _ : state) {
    state.PauseTiming();
    morvex::advanceTickForTesting(600);
    state.ResumeTiming();
    benchmark::DoNotOptimize(rig.pass());
  }
  report(state, rig, before);
}

void ActiveTagCached(benchmark::State& state) {
  Rig rig("");
  rig.pass();
  std::uint64_t spent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    morvex::advanceTickForTesting(600);
    rig.pass();  // a probe: a fresh proof
    const std::uint64_t mark = rig.reader->exchangeCount();
    state.ResumeTiming();
    benchmark::DoNotOptimize(rig.pass());
    spent += rig.reader->exchangeCount() - mark;
  }
  state.counters["exchanges"] = benchmark::Counter(static_cast<double>(spent), benchmark::Counter::kAvgIterations);
}

void PollFindsTag(benchmark::State& state) {
  Rig rig("");
  rig.pass();
  std::uint64_t spent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.reader->unpowerCard();
    const std::uint64_t mark = rig.reader->exchangeCount();
    state.ResumeTiming();
    benchmark::DoNotOptimize(rig.pass());
    spent += rig.reader->exchangeCount() - mark;
  }
  state.counters["exchanges"] = benchmark::Counter(static_cast<double>(spent), benchmark::Counter::kAvgIterations);
}

void pollEmpty(benchmark::State& state, const std::string& options) {
  Rig rig(options);
  const std::uint64_t before = rig.reader->exchangeCount();
  for (auto _ : state) benchmark::DoNotOptimize(rig.pass());
  report(state, rig, before);
}
void PollEmptyField(benchmark::State& state) { pollEmpty(state, "field=none"); }
void PollEmptyFieldTimed(benchmark::State& state) { pollEmpty(state, "field=none autopoll-delay=on"); }

void Apdu(benchmark::State& state) {
  Rig rig("");
  rig.pass();
  const std::uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x4D, 0x56, 0x58, 0x54, 0x45, 0x53, 0x54};
  std::uint8_t answer[258];
  const std::uint64_t before = rig.reader->exchangeCount();
  for (auto _ : state) {
    std::uint16_t len = sizeof answer;
    if (rig.reader->transmitCard(SCARD_PROTOCOL_T1, select, sizeof select, answer, &len, 0xFFFF) != SCARD_S_SUCCESS)
      state.SkipWithError("exchange failed");
  }
  report(state, rig, before);
}

BENCHMARK(ActiveTagProbe)->Unit(benchmark::kMicrosecond);
BENCHMARK(ActiveTagCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(Apdu)->Unit(benchmark::kMicrosecond);
BENCHMARK(PollFindsTag)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(PollEmptyField)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(PollEmptyFieldTimed)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
