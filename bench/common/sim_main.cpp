// The main of the benchmarks over the simulated devices. The hidapi
// substitute must be the libhidapi-hidraw.so.0 the process loads: when it is
// not yet on LD_LIBRARY_PATH, the program starts itself again with it there
// (and with the simulator and a home folder of the build, unless given).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void ensureSimulatedHid(char** argv) {
  if (std::getenv("MVX_BENCH_SIM_ENV") != nullptr) return;
  std::string path = HIDSIM_DIR;
  if (const char* old = std::getenv("LD_LIBRARY_PATH"); old && *old) path += std::string(":") + old;
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  setenv("MVX_BENCH_SIM_ENV", "1", 1);
  if (std::getenv("MORVEX_SIM_BIN") == nullptr) setenv("MORVEX_SIM_BIN", SIM_BIN, 1);
  if (std::getenv("SystemDrive") == nullptr) setenv("SystemDrive", BENCH_HOME, 1);
  execv("/proc/self/exe", argv);
}

}  // namespace

int main(int argc, char** argv) {
  ensureSimulatedHid(argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
