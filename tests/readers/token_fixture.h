// A simulated token and an HKeyReader opened on it, for the tests of the
// token protocol and the HID transport. The reader talks to the hidapi
// substitute exactly as it talks to hidraw.
#pragma once
#include <gtest/gtest.h>
#include <hidapi.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "card/card.h"
#include "readers/hkey_reader.h"
#include "testing/sim_harness.h"

namespace mvxtest {

using Bytes = std::vector<std::uint8_t>;

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

inline Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The bytes GENERATE (80 D0) answers: byte i is (i + (i >> 8)) & 0xFF.
inline Bytes generated(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i + (i >> 8)) & 0xFF);
  return out;
}

// GENERATE of n bytes as a case 1 APDU (N from P1 P2).
inline Bytes generateApdu(std::uint16_t n) {
  return {0x80, 0xD0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
}

// Opens the first hidapi device with the token's ids.
inline std::unique_ptr<morvex::HKeyReader> openToken(const char* displayName = "") {
  hid_device_info* list = hid_enumerate(0x1209, 0x4d01);
  if (list == nullptr) return nullptr;
  std::unique_ptr<morvex::HKeyReader> reader;
  try {
    reader = std::make_unique<morvex::HKeyReader>(nullptr, list, -1, "", displayName);
  } catch (int) {
  }
  hid_free_enumeration(list);
  return reader;
}

class TokenReaderTest : public ::testing::Test {
 protected:
  explicit TokenReaderTest(const std::string& scenario = "token name=token\n") : sim(scenario) {}

  void SetUp() override {
    ASSERT_EQ(hid_init(), 0);
    // A stalled device must not hold the machine-wide lock for long here.
    morvex::setFirstReportTimeoutForTesting(2000);
    // The commands on the wire are this process's alone (no settling probes
    // where the device has no record).
    morvex::setSettleWithoutRecordForTesting(false);
    reader = openToken("Sim Token");
    ASSERT_NE(reader, nullptr);
  }
  void TearDown() override {
    reader.reset();
    morvex::setFirstReportTimeoutForTesting(0);
    morvex::setSettleWithoutRecordForTesting(true);
  }

  // The token's record of received commands ("81", "02 00", "0A FF119678"),
  // oldest first; clears it.
  std::vector<std::string> takeCommands() {
    auto out = lines(sim.ctl("commands", "token"));
    if (!out.empty() && out.front() == "ok") out.erase(out.begin());
    sim.ctl("commands", "token", "clear");
    return out;
  }

  // The output reports the device received since the last call.
  std::vector<Bytes> takeReports() {
    std::vector<Bytes> out;
    for (const auto& r : sim.record("token")) out.push_back(fromHex(r));
    sim.recordClear("token");
    return out;
  }

  void clearRecords() {
    takeCommands();
    sim.recordClear("token");
  }

  // Card found, powered, T=1 selected.
  void startCard() {
    SCARD_READERSTATE rs{};
    rs.dwCurrentState = SCARD_STATE_EMPTY;
    reader->getStatus(&rs);
    ASSERT_NE(reader->getCard(), nullptr);
    reader->getCard()->m_activeProtocol = SCARD_PROTOCOL_T1;
    ASSERT_TRUE(reader->selectProtocol());
    clearRecords();
  }

  // One T=1 APDU; the response APDU, or the result code on failure.
  LONG transmit(const Bytes& apdu, Bytes* response, std::uint16_t bufferSize = 0xFFFF) {
    response->assign(bufferSize, 0);
    std::uint16_t len = bufferSize;
    LONG rc = reader->transmitCard(SCARD_PROTOCOL_T1, apdu.data(), static_cast<std::uint16_t>(apdu.size()),
                                   response->data(), &len, bufferSize);
    response->resize(rc == SCARD_S_SUCCESS ? len : 0);
    m_lastLen = len;
    return rc;
  }

  mvxsim::SimDaemon sim;
  std::unique_ptr<morvex::HKeyReader> reader;
  std::uint16_t m_lastLen = 0;
};

}  // namespace mvxtest
