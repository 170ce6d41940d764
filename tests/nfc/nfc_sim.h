// Helpers for tests of the contactless reader over the simulated PN53x:
// a fixture that starts the simulator with one `nfc` device and opens it as
// an NFCReader, and readers of the simulator's records (the output reports
// as written, the requests as the controller received them).
//
// Later tests through SCardConnect/SCardTransmit can reuse NfcSim for the
// device and the record helpers for the wire checks; only the reader object
// is then the library's own instead of the fixture's.
#pragma once
#include <gtest/gtest.h>
#include <hidapi.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hex_text.h"
#include "readers/nfc_reader.h"
#include "testing/sim_harness.h"

namespace morvex {
namespace nfctest {

inline std::vector<std::string> words(const std::string& reply) {
  std::istringstream in(reply);
  std::vector<std::string> w;
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

// The fixed frames of the reader, as the device gets them (38 bytes).
inline Bytes fixedFrame(const std::string& pn53xTail) {
  Bytes f = hex("01 01 00 00 6F 04 00 00 00 01 01 00 00 00 FF FF A0 00 00 FF FF FF 00 " + pn53xTail);
  f[3] = static_cast<std::uint8_t>(f.size() - 4 + 1);  // through the postamble
  f.push_back(0x00);
  f.resize(38, 0x00);
  return f;
}
inline const Bytes kSamFrame = fixedFrame("04 FC D4 14 01 FF 18");
inline const Bytes kEnableRatsFrame = fixedFrame("03 FD D4 12 34 E6");
// The status poll: one round, ISO-DEP type A, ISO-DEP type B, any type A.
inline const Bytes kAutoPollFrame = fixedFrame("07 F9 D4 60 01 01 20 23 10 77");
// The poll of Mifare "list tags": 14 rounds, ISO-DEP type A.
inline const Bytes kListAutoPollFrame = fixedFrame("05 FB D4 60 0E 01 20 9D");
inline const Bytes kRatsOffFrame = fixedFrame("03 FD D4 12 04 16");
inline const Bytes kListTargetsFrame = fixedFrame("04 FC D4 4A 02 00 E0");
inline const Bytes kProbeFrame = fixedFrame("03 FD D4 00 06 26");

class NfcSim : public ::testing::Test {
 protected:
  // Starts the simulator with the `nfc` line given (the device is named
  // "nfc") and opens the reader; the controller is configured as the
  // registry does, then the records are cleared. With settleEveryExchange
  // the reader settles the device before each exchange, as where the device
  // has no record.
  void start(const std::string& options = "", bool settleEveryExchange = false) {
    sim = std::make_unique<mvxsim::SimDaemon>("nfc name=nfc vid=1209 pid=4e01 manufacturer=Morvex product=\"Sim NFC\" " +
                                              options + "\n");
    ASSERT_EQ(hid_init(), 0);
    hid_device_info* list = hid_enumerate(0x1209, 0x4e01);
    ASSERT_NE(list, nullptr) << "the simulated reader is not enumerated";
    // The frames on the wire are this process's alone (no settling probes
    // where the device has no record), unless asked for.
    morvex::setSettleWithoutRecordForTesting(settleEveryExchange);
    reader = std::make_unique<NFCReader>(nullptr, list, -1, "", "Morvex NFC Reader");
    hid_free_enumeration(list);
    ASSERT_TRUE(reader->do_sam_cfg());
    clearRecords();
  }

  void TearDown() override {
    reader.reset();
    morvex::setSettleWithoutRecordForTesting(true);
    hid_exit();
    sim.reset();
  }

  // Model controls ("insert", "remove", "fault ...", ...).
  template <typename... A>
  std::string model(const A&... args) {
    return sim->ctl(args...);
  }
  std::string modelFault(const std::string& what, const std::string& value) {
    return sim->ctl("model", "nfc", "fault", what, value);
  }

  void clearRecords() {
    sim->recordClear("nfc");
    EXPECT_EQ(sim->ctl("commands", "nfc", "clear"), "ok");
  }

  // The PN53x bodies (D4 CMD ...) the controller received since the last
  // clear, oldest first.
  std::vector<Bytes> pn53xCommands() {
    std::vector<std::string> w = words(sim->ctl("commands", "nfc", "pn53x"));
    std::vector<Bytes> out;
    for (std::size_t i = 1; i < w.size(); ++i) out.push_back(hex(w[i]));
    return out;
  }
  // Just the command codes, for sequence checks.
  std::vector<int> commandCodes() {
    std::vector<int> codes;
    for (const Bytes& b : pn53xCommands()) codes.push_back(b.size() > 1 ? b[1] : -1);
    return codes;
  }

  // The output reports written since the last clear, report number first.
  std::vector<Bytes> outputReports() {
    std::vector<Bytes> out;
    for (const std::string& r : sim->record("nfc")) out.push_back(hex(r));
    return out;
  }

  // One APDU through transmitCard; rc and the answer.
  LONG transmit(const Bytes& apdu, Bytes& answer, std::uint16_t bufferSize = 512) {
    answer.assign(bufferSize, 0xEE);
    std::uint16_t len = bufferSize;
    const LONG rc = reader->transmitCard(SCARD_PROTOCOL_T1, apdu.data(), static_cast<std::uint16_t>(apdu.size()),
                                         answer.data(), &len, 0xFFFF);
    answer.resize(rc == SCARD_S_SUCCESS ? len : 0);
    lastLength = len;
    return rc;
  }

  // getStatus on a record with dwCurrentState 0: the event state.
  DWORD status() {
    SCARD_READERSTATE rs{};
    EXPECT_TRUE(reader->getStatus(&rs));
    lastAtr.assign(rs.rgbAtr, rs.rgbAtr + rs.cbAtr);
    return rs.dwEventState;
  }

  std::unique_ptr<mvxsim::SimDaemon> sim;
  std::unique_ptr<NFCReader> reader;
  Bytes lastAtr;
  std::uint16_t lastLength = 0;
};

}  // namespace nfctest
}  // namespace morvex
