// SCardTransmit and SCardStatus over the simulated token through libmorvex.so.1.
//
// The program re-executes itself with LD_LIBRARY_PATH pointing at the hidapi
// substitute (unless it already does) and SystemDrive at an empty folder (no
// sc-log: logging off), starts a simulator daemon, connects once and then
// times single APDUs. Counters: p50_us and p99_us over every APDU timed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "morvex/winscard.h"
#include "testing/sim_harness.h"

namespace {

// Runs the program in one of two ways over a single shared card connection: as registered
// benchmarks that time each exchange, or, given --apdus N, as a plain loop of N commands without
// timing. main first makes sure the process runs with the simulator's library path, then starts
// the daemon, then connects, and each step relies on the one before. The context and card handle
// live in globals because the benchmark functions receive only their State. They are filled by
// connectToken and released at the end of main.
SCARDCONTEXT g_context = 0;
SCARDHANDLE g_card = 0;

const unsigned char kCase1[] = {0x00, 0xA4, 0x04, 0x00};              // SELECT MF: 90 00
const unsigned char kGenerate256[] = {0x80, 0xD0, 0x01, 0x00};        // 256 bytes + 90 00

void timeApdu(benchmark::State& state, const unsigned char* apdu, DWORD length, DWORD expected) {
  std::vector<double> us;
  // Room for 100000 samples up front keeps early iterations from reallocating the vector.
  us.reserve(100000);
  std::vector<unsigned char> buf(300);
  for (auto _ : state) {
    // In-out argument: it offers the buffer's 300 bytes and comes back as the response length, so
    // it is set again for each call.
    DWORD got = buf.size();
    const auto t0 = std::chrono::steady_clock::now();
    const LONG rv = SCardTransmit(g_card, SCARD_PCI_T1, apdu, length, nullptr, buf.data(), &got);
    const auto t1 = std::chrono::steady_clock::now();
    // The expected length counts the two status bytes, so 256 data bytes need 258; the status
    // value itself is not compared.
    if (rv != SCARD_S_SUCCESS || got != expected) {
      state.SkipWithError("SCardTransmit failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Without a sample, size() - 1 below would wrap around.
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  // With 1000 sorted samples these pick indexes 500 and 990.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_TransmitCase1(benchmark::State& state) { timeApdu(state, kCase1, sizeof kCase1, 2); }
void BM_Transmit256ByteResponse(benchmark::State& state) {
  timeApdu(state, kGenerate256, sizeof kGenerate256, 258);
}
BENCHMARK(BM_TransmitCase1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Transmit256ByteResponse)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// SCardStatus on the connected token: the reader name, state, protocol and
// ATR (its presence look is served from the token's one-second status cache).
void BM_Status(benchmark::State& state) {
  char name[128];
  unsigned char atr[40];
  for (auto _ : state) {
    DWORD nameLength = sizeof name;
    DWORD atrLength = sizeof atr;
    DWORD status = 0;
    DWORD protocol = 0;
    if (SCardStatusA(g_card, name, &nameLength, &status, &protocol, atr, &atrLength) != SCARD_S_SUCCESS) {
      state.SkipWithError("SCardStatus failed");
      break;
    }
  }
}
BENCHMARK(BM_Status)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void reexecWithSimulatorLibrary(char** argv) {
  const char* current = std::getenv("LD_LIBRARY_PATH");
  // This test ends the restart: the second start finds the folder in the path and goes on to
  // main's work.
  if (current != nullptr && std::strstr(current, MVX_HIDSIM_DIR) != nullptr) return;
  // Before the library is loaded: its log settles on its folder at load.
  setenv("SystemDrive", MVX_BENCH_HOME, 1);
  std::string path = MVX_HIDSIM_DIR;
  // The simulator folder goes first so that the loader searches it before the old entries.
  if (current != nullptr && *current != '\0') path += std::string(":") + current;
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  // Returns only on failure; argv is passed on, so --apdus survives the restart.
  execv("/proc/self/exe", argv);
  std::perror("execv");
  std::exit(1);
}

bool connectToken() {
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &g_context) != SCARD_S_SUCCESS) return false;
  DWORD proto = 0;
  return SCardConnectA(g_context, "Morvex Token 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &g_card, &proto) ==
         SCARD_S_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  reexecWithSimulatorLibrary(argv);
  setenv("SystemDrive", MVX_BENCH_HOME, 1);
  if (std::getenv("MORVEX_SIM_BIN") == nullptr) setenv("MORVEX_SIM_BIN", MVX_SIM_BIN, 1);

  long apdus = -1;
  if (argc == 3 && std::strcmp(argv[1], "--apdus") == 0) apdus = std::strtol(argv[2], nullptr, 10);

  auto sim = std::make_unique<mvxsim::SimDaemon>();
  if (!connectToken()) {
    std::fprintf(stderr, "cards_bench: no connection to the simulated token\n");
    return 1;
  }
  int status = 0;
  if (apdus >= 0) {
    // The output reports the token receives for them (the simulator keeps
    // the last 10000).
    sim->recordClear("token");
    unsigned char buf[16];
    for (long i = 0; i < apdus; ++i) {
      DWORD got = sizeof buf;
      if (SCardTransmit(g_card, SCARD_PCI_T1, kCase1, sizeof kCase1, nullptr, buf, &got) != SCARD_S_SUCCESS) {
        status = 1;
        break;
      }
    }
    const std::size_t reports = sim->record("token").size();
    std::printf("cards_bench: %ld APDUs sent, %zu output reports reached the token (%.2f per APDU)\n", apdus,
                reports, apdus > 0 ? static_cast<double>(reports) / static_cast<double>(apdus) : 0.0);
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  SCardDisconnect(g_card, SCARD_LEAVE_CARD);
  SCardReleaseContext(g_context);
  return status;
}
