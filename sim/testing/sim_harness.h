// A simulator daemon for one test: starts `morvex-sim serve` on a fresh
// socket, points this process at it and stops it again.
//
// Usage (GoogleTest):
//
//   #include "testing/sim_harness.h"
//
//   TEST(Listing, SeesTheDefaultDevices) {
//     mvxsim::SimDaemon sim;                 // token "token" and reader "nfc"
//     ... call the library (libmorvex.so.1 loaded normally) ...
//     EXPECT_EQ(sim.ctl("remove", "token"), "ok");
//     EXPECT_FALSE(sim.overlap("token"));
//   }
//
//   mvxsim::SimDaemon sim(
//       "token name=t count=64\n"            // scenario text (docs/simulator.md)
//       "nfc name=r\n");
//
// CMake: `mvx_add_sim_test(my_tests)` (cmake/MorvexSim.cmake) after
// add_executable links mvxsim_harness and GTest::gtest_main, and runs every
// test of the executable with LD_LIBRARY_PATH=<build>/lib/hidsim (the hidapi
// substitute) and MORVEX_SIM_BIN=<build>/bin/morvex-sim.
//
// It also points XDG_RUNTIME_DIR at the daemon's own temporary folder, so
// the library's per-user lock files are private to the test. (The device
// paths, which the lock files are named after, carry the daemon's pid, so
// two daemons' devices never share the machine-wide ones either.)
//
// The constructor sets MORVEX_SIM_SOCKET in this process's environment (the
// substitute reads it at hid_init/hid_enumerate/hid_open time) and restores
// the previous value in the destructor. Only one SimDaemon should be alive at
// a time in a process (the variable is process-wide); construct it while no
// other thread reads the environment. A daemon that fails to start throws
// std::runtime_error with the reason (GoogleTest reports it as a failure).
//
// Device names: DEV in every call is a device name from the scenario
// ("token" and "nfc" in the default set), its path ("sim-<daemon pid>:3")
// or its id ("3").
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace mvxsim {

class SimDaemon {
 public:
  // The default devices: "token" (1209:4d01 "Morvex"/"Sim Token", release
  // 0x0100, native test card inserted) and "nfc" (1209:4e01 "Morvex"/"Sim
  // NFC", a type A card and a Mifare Classic 1K tag in the field).
  SimDaemon();
  // Exactly the devices of `scenario` (no devices when it is empty).
  // `extraArgs` go to `morvex-sim serve` (e.g. "--uhid").
  explicit SimDaemon(const std::string& scenario, const std::vector<std::string>& extraArgs = {});
  ~SimDaemon();
  SimDaemon(const SimDaemon&) = delete;
  SimDaemon& operator=(const SimDaemon&) = delete;

  // The default scenario text.
  static std::string defaultScenario();

  const std::string& socketPath() const { return m_socket; }
  pid_t pid() const { return m_pid; }

  // One control command, e.g. ctl("insert", "token") or
  // ctl("fault", "nfc", "drop-followup"). Returns the daemon's reply: "ok",
  // "ok <data>", a multi-line text, or "error: ...".
  template <typename... A>
  std::string ctl(const A&... args) {
    return ctlArgs(std::vector<std::string>{std::string(args)...});
  }
  std::string ctlArgs(const std::vector<std::string>& args);

  // Plugs a device from one scenario line; returns its path
  // ("sim-<pid>:N"; several, blank-separated, for a count), or
  // throws std::runtime_error when the daemon refuses the line.
  std::string plug(const std::string& scenarioLine);
  void unplug(const std::string& dev);

  // The output reports the device received since the start or the last
  // recordClear(), oldest first, each as lower-case hex of the bytes written
  // (report number first).
  std::vector<std::string> record(const std::string& dev);
  void recordClear(const std::string& dev);

  // True when output-report sequences from two client connections
  // interleaved on the device before an answer was complete (see
  // docs/simulator.md); overlapClear() resets the flag.
  bool overlap(const std::string& dev);
  void overlapClear(const std::string& dev);

  // Stops the daemon now (SIGTERM, then SIGKILL after 5 s); the destructor
  // does it too. Returns the daemon's exit status as waitpid() gives it.
  int stop();

 private:
  void start(const std::string& scenario, const std::vector<std::string>& extraArgs);

  std::string m_dir;
  std::string m_socket;
  pid_t m_pid = -1;
  bool m_hadEnv = false;
  std::string m_oldEnv;
  bool m_hadXdg = false;
  std::string m_oldXdg;
};

// Path of the morvex-sim binary: MORVEX_SIM_BIN, else the one of this build.
std::string simBinary();

}  // namespace mvxsim
