// Round trip of one report through the hidapi substitute and the simulator
// daemon: hid_write of a 65-byte report, hid_read_timeout of its answer.
// Prints median, p90 and p99 in microseconds for the loopback device and for
// the token's status command; the "+flush" lines first empty the input queue
// with zero-time-out reads, as the library does before every command, and
// "idle" lines pause 2 ms between rounds, so that every thread involved has
// gone to sleep (the library's exchanges are often that far apart).
//
//   sim_roundtrip_bench [ROUNDS]
//
// Built with its run path on build/lib/hidsim, so it loads the substitute.
#include <hidapi/hidapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testing/sim_harness.h"

namespace {

std::string pathOf(unsigned short pid) {
  std::string path;
  hid_device_info* devs = hid_enumerate(0, pid);
  if (devs) path = devs->path;
  hid_free_enumeration(devs);
  return path;
}

bool measure(const char* label, unsigned short pid, const std::vector<unsigned char>& frame, int rounds, bool flush,
             bool idle) {
  const std::string path = pathOf(pid);
  hid_device* dev = path.empty() ? nullptr : hid_open_path(path.c_str());
  if (!dev) {
    std::fprintf(stderr, "%s: no device %04x (is the substitute loaded?)\n", label, pid);
    return false;
  }
  unsigned char out[65] = {};
  std::copy(frame.begin(), frame.end(), out + 1);
  unsigned char in[64];
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(rounds));
  for (int i = -rounds / 10; i < rounds; ++i) {  // the first tenth warms up
    if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto t0 = std::chrono::steady_clock::now();
    if (flush) {
      int n = 0;
      while ((n = hid_read_timeout(dev, in, sizeof in, 0)) > 0) {
      }
      if (n < 0) {
        std::fprintf(stderr, "%s: flush failed: %ls\n", label, hid_error(dev));
        hid_close(dev);
        return false;
      }
    }
    if (hid_write(dev, out, sizeof out) != 65 || hid_read_timeout(dev, in, sizeof in, 1000) != 64) {
      std::fprintf(stderr, "%s: exchange failed: %ls\n", label, hid_error(dev));
      hid_close(dev);
      return false;
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (i >= 0) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  hid_close(dev);
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us[static_cast<std::size_t>(p * static_cast<double>(us.size() - 1))]; };
  std::printf("%-24s rounds=%d median=%.1f us p90=%.1f us p99=%.1f us min=%.1f us\n", label, rounds, pct(0.5),
              pct(0.9), pct(0.99), us.front());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  try {
    mvxsim::SimDaemon sim("loopback name=lb\ntoken name=token\n");
    hid_init();
    const std::vector<unsigned char> loop = {0x01, 0x02, 0x03};
    const std::vector<unsigned char> status = {0x01, 0x01, 0x00, 0x00, 0x00};
    bool ok = measure("loopback", 0x4dff, loop, rounds, false, false);
    ok = measure("token-status", 0x4d01, status, rounds, false, false) && ok;
    ok = measure("token-status+flush", 0x4d01, status, rounds, true, false) && ok;
    const int idleRounds = std::max(100, rounds / 20);
    ok = measure("token-status idle", 0x4d01, status, idleRounds, false, true) && ok;
    ok = measure("token-status+flush idle", 0x4d01, status, idleRounds, true, true) && ok;
    hid_exit();
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sim_roundtrip_bench: %s\n", e.what());
    return 1;
  }
}
