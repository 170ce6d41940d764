/*
 * Echoes an output report as a configurable number of input reports after a configurable wait.
 * Options set both values in the constructor and control() changes them later, under the same
 * limits because both use parseSmall(). onOutputReport() reads the settings afresh for each
 * report, and waits and emits in the caller's thread.
 */
#include "testing/loopback_model.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace mvxsim {

namespace {

// Takes decimal digits only, so a sign or blank fails. At most six digits keep v below 1000000, so
// it cannot overflow; on failure out keeps its value.
bool parseSmall(const std::string& s, unsigned max, unsigned& out) {
  if (s.empty() || s.size() > 6) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

class LoopbackModel : public HidModel {
 public:
  explicit LoopbackModel(const ModelOptions& o) : m_info(o.info) {
    unsigned v = 0;
    auto it = o.opts.find("reports");
    // A malformed or too large value leaves the default in place, whereas control() answers it
    // with an error.
    if (it != o.opts.end() && parseSmall(it->second, 64, v)) m_reports = v;
    it = o.opts.find("delay");
    if (it != o.opts.end() && parseSmall(it->second, 600000, v)) m_delayMs = v;
  }

  const DeviceInfo& info() const override { return m_info; }

  void onOutputReport(const std::uint8_t* data, std::size_t len) override {
    // Counted before the wait, so a report still being delayed already shows in "received".
    ++m_received;
    std::uint8_t body[64] = {};
    if (len > 1) std::memcpy(body, data + 1, len - 1 < 64 ? len - 1 : 64);
    const unsigned delay = m_delayMs.load();
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const unsigned n = m_reports.load();
    for (unsigned k = 0; k < n; ++k) {
      std::uint8_t report[64];
      std::memcpy(report, body, sizeof report);
      // The sum wraps within the byte: FF with k = 1 gives 00.
      report[0] = static_cast<std::uint8_t>(report[0] + k);
      emit(report, sizeof report);
    }
  }

  std::string control(const std::vector<std::string>& args) override {
    if (args.empty()) return "error: no command";
    unsigned v = 0;
    if (args[0] == "reports" && args.size() == 2 && parseSmall(args[1], 64, v)) {
      m_reports = v;
      return "ok";
    }
    if (args[0] == "delay" && args.size() == 2 && parseSmall(args[1], 600000, v)) {
      m_delayMs = v;
      return "ok";
    }
    if (args[0] == "received" && args.size() == 1) return "ok " + std::to_string(m_received.load());
    return "error: loopback knows reports N, delay MS, received";
  }

 private:
  DeviceInfo m_info;
  std::atomic<unsigned> m_reports{1};
  std::atomic<unsigned> m_delayMs{0};
  std::atomic<unsigned long> m_received{0};
};

}  // namespace

std::unique_ptr<HidModel> makeLoopbackModel(const ModelOptions& options) {
  return std::make_unique<LoopbackModel>(options);
}

}  // namespace mvxsim
