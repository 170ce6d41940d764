// A simulated HID device, independent of the transport that carries its
// reports (the simulator daemon with its hidapi substitute, or /dev/uhid).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace mvxsim {

struct DeviceInfo {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t releaseNumber = 0x0100;
  std::string manufacturer;
  std::string product;
  std::string serial;
  std::uint16_t usagePage = 0xFF00;
  std::uint16_t usage = 0x0001;
  int interfaceNumber = 0;
};

using Bytes = std::vector<std::uint8_t>;

class HidModel {
 public:
  using Emitter = std::function<void(const std::uint8_t* report, std::size_t len)>;

  virtual ~HidModel() = default;

  virtual const DeviceInfo& info() const = 0;

  // One output report as the host wrote it, report number first (65 bytes
  // for our devices). The model answers through emit() with 64-byte input
  // reports. Each device's model is driven from one thread of its own, so a
  // model may block to model slow on-device work.
  virtual void onOutputReport(const std::uint8_t* data, std::size_t len) = 0;

  // Device-specific control ("insert", "remove", "fault ...", ...). Returns
  // "ok" or a text starting with "error:".
  virtual std::string control(const std::vector<std::string>& args) = 0;

  void setEmitter(Emitter e) {
    std::lock_guard<std::mutex> g(m_emitLock);
    m_emit = std::move(e);
  }

 protected:
  void emit(const std::uint8_t* report, std::size_t len) {
    std::lock_guard<std::mutex> g(m_emitLock);
    if (m_emit) m_emit(report, len);
  }
  void emit(const Bytes& report) { emit(report.data(), report.size()); }

 private:
  std::mutex m_emitLock;
  Emitter m_emit;
};

}  // namespace mvxsim
