// Drives a token model the way the library's HID transport does: command
// frames cut into 65-byte output reports, response frames read back from the
// 64-byte input reports the model emits.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cards/apdu.h"
#include "model/factory.h"
#include "model/token_model.h"

namespace tokentest {

using mvxsim::Bytes;

inline Bytes hex(const std::string& s) {
  auto b = mvxsim::parseHex(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b ? *b : Bytes{};
}

struct Response {
  std::size_t reports = 0;  // input reports emitted for the command
  std::uint8_t code = 0;
  std::uint8_t status = 0xEE;
  std::size_t length = 0;   // M from the header
  Bytes data;               // the M data bytes (as far as they arrived)
};

class TokenWire {
 public:
  explicit TokenWire(std::map<std::string, std::string> opts = {}) {
    mvxsim::ModelOptions o;
    o.info.vendorId = 0x1209;
    o.info.productId = 0x4d01;
    o.opts = std::move(opts);
    model = mvxsim::makeTokenModel(o);
    model->setEmitter([this](const std::uint8_t* r, std::size_t n) {
      std::lock_guard<std::mutex> g(lock);
      reports.emplace_back(r, r + n);
      cv.notify_all();
    });
  }

  // The frame 01 code N data, as output reports (report number 0 first).
  static std::vector<Bytes> outputReports(std::uint8_t code, const Bytes& data) {
    Bytes frame = {0x01, code, static_cast<std::uint8_t>(data.size() >> 8),
                   static_cast<std::uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    std::vector<Bytes> out;
    for (std::size_t pos = 0; pos < frame.size(); pos += 64) {
      Bytes r(65, 0);
      std::size_t n = std::min<std::size_t>(64, frame.size() - pos);
      std::memcpy(r.data() + 1, frame.data() + pos, n);
      out.push_back(std::move(r));
    }
    return out;
  }

  void writeReport(const Bytes& r) { model->onOutputReport(r.data(), r.size()); }

  // Sends one command and decodes what the model emitted for it.
  Response send(std::uint8_t code, const Bytes& data = {}) {
    takeReports();
    for (const auto& r : outputReports(code, data)) writeReport(r);
    return decode(takeReports());
  }

  Response apdu(const std::string& hexApdu, std::uint8_t code = mvxsim::kTokenApduT1) {
    return send(code, hex(hexApdu));
  }

  // The host driver's start-up: power off, the two set-up steps, power on.
  Bytes powerUp() {
    EXPECT_EQ(send(mvxsim::kTokenPowerOff).status, 0);
    EXPECT_EQ(send(mvxsim::kTokenSetup2, {0}).status, 0);
    EXPECT_EQ(send(mvxsim::kTokenSetup7, {0}).status, 0);
    Response r = send(mvxsim::kTokenPowerOn, {0});
    EXPECT_EQ(r.status, 0);
    return r.data;
  }

  std::uint8_t statusByte15() {
    Response r = send(mvxsim::kTokenStatus);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.length, 16u);
    return r.data.size() >= 16 ? r.data[15] : 0xEE;
  }

  std::vector<std::string> commands() {
    std::string text = model->control({"commands"});
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      auto nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    EXPECT_EQ(lines.front(), "ok");
    lines.erase(lines.begin());
    return lines;
  }

  std::vector<Bytes> takeReports() {
    std::lock_guard<std::mutex> g(lock);
    return std::exchange(reports, {});
  }

  static Response decode(const std::vector<Bytes>& reps) {
    Response r;
    r.reports = reps.size();
    if (reps.empty()) return r;
    for (const auto& rep : reps) EXPECT_EQ(rep.size(), 64u);
    r.code = reps[0][0];
    r.status = reps[0][1];
    r.length = (static_cast<std::size_t>(reps[0][2]) << 8) | reps[0][3];
    Bytes all;
    for (const auto& rep : reps) all.insert(all.end(), rep.begin(), rep.end());
    const std::size_t have = std::min(r.length, all.size() - 4);
    r.data.assign(all.begin() + 4, all.begin() + 4 + static_cast<std::ptrdiff_t>(have));
    return r;
  }

  std::unique_ptr<mvxsim::HidModel> model;
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Bytes> reports;
};

}  // namespace tokentest
