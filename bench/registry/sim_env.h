// The benchmarks run over the simulated devices: the hidapi substitute must
// be the libhidapi-hidraw.so.0 the process loads. When it is not yet on
// LD_LIBRARY_PATH, the program starts itself again with it there.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace benchsim {

inline void ensureSimulatedHid(char** argv) {
  const char* marker = std::getenv("MVX_BENCH_SIM_ENV");
  if (marker != nullptr) return;
  std::string path = HIDSIM_DIR;
  if (const char* old = std::getenv("LD_LIBRARY_PATH"); old && *old) path += std::string(":") + old;
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  setenv("MVX_BENCH_SIM_ENV", "1", 1);
  if (std::getenv("MORVEX_SIM_BIN") == nullptr) setenv("MORVEX_SIM_BIN", SIM_BIN, 1);
  if (std::getenv("SystemDrive") == nullptr) setenv("SystemDrive", BENCH_HOME, 1);
  execv("/proc/self/exe", argv);
}

}  // namespace benchsim
