// APDU exchange and control codes over the simulated token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include "cards_util.h"
#include "testing/sim_harness.h"

using namespace cardstest;

namespace {

const Bytes kSelectMf = hex("00 A4 04 00");

// GENERATE n: n pattern bytes (byte i is (i + (i >> 8)) & 0xFF) and 90 00.
Bytes generate(std::uint16_t n) {
  return Bytes{0x80, 0xD0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

bool isPattern(const Bytes& r, std::size_t n) {
  if (r.size() != n + 2) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (r[i] != static_cast<std::uint8_t>((i + (i >> 8)) & 0xFF)) return false;
  }
  return r[n] == 0x90 && r[n + 1] == 0x00;
}

// The token commands the simulator recorded whose code is A0/A1 (APDUs).
std::vector<std::string> apduCommands(mvxsim::SimDaemon& sim) {
  std::vector<std::string> out;
  std::string text = sim.ctl("commands", "token");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.rfind("A0 ", 0) == 0 || line.rfind("A1 ", 0) == 0) out.push_back(line);
    start = end + 1;
  }
  return out;
}

class TokenTransmit : public ::testing::Test {
 protected:
  void SetUp() override { h = connectOk(ctx.get(), kToken); }
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE h = 0;
};

}  // namespace

TEST_F(TokenTransmit, ACaseOneApduGoesOutAsFourBytesAndTheStatusWordComesBack) {
  ASSERT_EQ(sim.ctl("commands", "token", "clear").rfind("ok", 0), 0u);
  BYTE buf[64];
  DWORD len = sizeof buf;
  ASSERT_EQ(SCardTransmit(h, SCARD_PCI_T1, kSelectMf.data(), 4, nullptr, buf, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(toHex(buf, len), "90 00");
  EXPECT_EQ(apduCommands(sim), std::vector<std::string>{"A1 00A40400"});
}

TEST_F(TokenTransmit, TheProtocolStructuresAreIgnored) {
  // A T=0 structure, none, or the raw one on a T=1 connection: all the same.
  const SCARD_IO_REQUEST* pcis[] = {nullptr, SCARD_PCI_T0, SCARD_PCI_T1, SCARD_PCI_RAW};
  for (const SCARD_IO_REQUEST* pci : pcis) {
    BYTE buf[16];
    DWORD len = sizeof buf;
    SCARD_IO_REQUEST recvPci = {kSentinel, kSentinel};
    EXPECT_EQ(SCardTransmit(h, pci, kSelectMf.data(), kSelectMf.size(), &recvPci, buf, &len), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(buf, len), "90 00");
    EXPECT_EQ(recvPci.dwProtocol, kSentinel);
    EXPECT_EQ(recvPci.cbPciLength, kSentinel);
  }
}

TEST_F(TokenTransmit, LongResponsesArriveWholeAndInOrder) {
  EXPECT_TRUE(isPattern(transmit(h, generate(256)), 256));
  Bytes challenge = transmit(h, hex("00 84 00 00 00"));  // Le 00: 256 bytes
  EXPECT_EQ(challenge.size(), 258u);
  EXPECT_EQ(sw(challenge), "90 00");
  // 63 input reports. A buffer of 64 KiB or more counts as one of 65535
  // bytes (not as one of 0, the low 16 bits of 0x10000).
  for (DWORD bufferSize : {DWORD{4002}, DWORD{65535}, DWORD{65536}, DWORD{1} << 20}) {
    SCOPED_TRACE(bufferSize);
    EXPECT_TRUE(isPattern(transmit(h, generate(4000), nullptr, bufferSize), 4000));
  }
}

// The longest response the token carries: 65533 bytes and the status word,
// 1025 input reports.
TEST_F(TokenTransmit, ResponseOf64KiBArrivesWhole) {
  for (DWORD bufferSize : {DWORD{65535}, DWORD{65536}}) {
    SCOPED_TRACE(bufferSize);
    EXPECT_TRUE(isPattern(transmit(h, generate(65533), nullptr, bufferSize), 65533));
  }
}

TEST_F(TokenTransmit, ResponseLongerThanTheBufferReportsTheLengthItNeeds) {
  Bytes buf(100, 0xEE);
  DWORD len = buf.size();
  const Bytes apdu = generate(300);
  EXPECT_EQ(SCardTransmit(h, nullptr, apdu.data(), apdu.size(), nullptr, buf.data(), &len),
            SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, 302u);
  EXPECT_EQ(buf, Bytes(100, 0xEE));
  // With a buffer of that size the same command succeeds.
  buf.assign(len, 0);
  EXPECT_EQ(SCardTransmit(h, nullptr, apdu.data(), apdu.size(), nullptr, buf.data(), &len), SCARD_S_SUCCESS);
  EXPECT_TRUE(isPattern(buf, 300));
  // A zero-length buffer (no buffer) gets the needed length too.
  len = 0;
  EXPECT_EQ(SCardTransmit(h, nullptr, kSelectMf.data(), kSelectMf.size(), nullptr, nullptr, &len),
            SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, 2u);
}

TEST_F(TokenTransmit, AResponseTheTokenCannotCarryFailsWithoutTouchingTheLength) {
  // Extended Le 00 00 00 asks 65536 bytes: more than a 16-bit frame holds.
  const Bytes apdu = hex("80 D0 00 00 00 00 00");
  Bytes buf(70000);
  DWORD len = kSentinel & 0xFFFFF;
  const DWORD asked = len;
  EXPECT_EQ(SCardTransmit(h, nullptr, apdu.data(), apdu.size(), nullptr, buf.data(), &len), SCARD_E_UNEXPECTED);
  EXPECT_EQ(len, asked);
  EXPECT_EQ(sw(transmit(h, kSelectMf)), "90 00");
}

struct BadTransmit {
  const char* name;
  bool validHandle;
  bool nullSend;
  DWORD sendLength;
  bool nullRecv;
  bool nullRecvLength;
  DWORD recvLength;
  LONG expected;
};

TEST_F(TokenTransmit, RefusalsWriteNothing) {
  const BadTransmit cases[] = {
      {"unknown handle", false, false, 4, false, false, 64, SCARD_E_INVALID_HANDLE},
      {"null length pointer", true, false, 4, false, true, 0, SCARD_E_INVALID_PARAMETER},
      {"null command with a length", true, true, 4, false, false, 64, SCARD_E_INVALID_PARAMETER},
      {"null buffer with a length", true, false, 4, true, false, 64, SCARD_E_INVALID_PARAMETER},
      {"command of 64 KiB", true, false, 0x10000, false, false, 64, SCARD_E_INVALID_PARAMETER},
      {"command of 65540 bytes (cut, it would be 4)", true, false, 0x10004, false, false, 64, SCARD_E_INVALID_PARAMETER},
  };
  Bytes command(0x10004, 0);
  std::copy(kSelectMf.begin(), kSelectMf.end(), command.begin());
  for (const BadTransmit& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buf(64, 0xEE);
    DWORD len = c.recvLength;
    EXPECT_EQ(SCardTransmit(c.validHandle ? h : h + 1000, nullptr, c.nullSend ? nullptr : command.data(),
                            c.sendLength, nullptr, c.nullRecv ? nullptr : buf.data(),
                            c.nullRecvLength ? nullptr : &len),
              c.expected);
    EXPECT_EQ(len, c.recvLength);
    EXPECT_EQ(buf, Bytes(64, 0xEE));
  }
  EXPECT_EQ(sw(transmit(h, kSelectMf)), "90 00");
}

// ---------------------------------------------------------------------------
// Control

// The token commands the simulator received since the last clear. The
// commands of the controls that read no answer may still be on their way to
// the device (over real hidraw they wait in the kernel's queue); `record`
// hands everything written so far to the device first.
// Only the codes of the control commands (B0, FE, FF) are kept, one per line:
// the handle's check before a control asks the token for its status.
std::string controlCommands(mvxsim::SimDaemon& sim) {
  EXPECT_EQ(sim.ctl("record", "token").rfind("ok", 0), 0u);
  std::istringstream lines(sim.ctl("commands", "token"));
  std::string line, out;
  while (std::getline(lines, line)) {
    const std::string code = line.substr(0, line.find(' '));
    if (code == "B0" || code == "FE" || code == "FF") out += code + "\n";
  }
  return out;
}

void clearCommands(mvxsim::SimDaemon& sim) {
  controlCommands(sim);
  ASSERT_EQ(sim.ctl("commands", "token", "clear").rfind("ok", 0), 0u);
}

TEST_F(TokenTransmit, ControlTakesTheTokenCodesInBothFormsAndRefusesOthers) {
  struct ControlCase {
    DWORD code;
    LONG expected;
    const char* command;  // the token command it sends, "" for none
  };
  const ControlCase cases[] = {
      {0x00312000, SCARD_S_SUCCESS, "B0"},  // the WinSCard form of SCARD_CTL_CODE(2048)
      {0x00312004, SCARD_S_SUCCESS, "FE"},
      {0x00312008, SCARD_S_SUCCESS, "FF"},
      {SCARD_CTL_CODE(2048), SCARD_S_SUCCESS, "B0"},  // pcsc-lite's form, 0x42000800
      {SCARD_CTL_CODE(2049), SCARD_S_SUCCESS, "FE"},
      {SCARD_CTL_CODE(2050), SCARD_S_SUCCESS, "FF"},
      {CM_IOCTL_GET_FEATURE_REQUEST, SCARD_S_SUCCESS, ""},  // no features, nothing asked
      {0x00313520, SCARD_S_SUCCESS, ""},                     // its WinSCard form
      {0x0031200C, SCARD_E_INVALID_PARAMETER, ""},
      {SCARD_CTL_CODE(2051), SCARD_E_INVALID_PARAMETER, ""},
      {SCARD_CTL_CODE(3500), SCARD_E_INVALID_PARAMETER, ""},  // a pcsc-lite feature code
      {0x42001800, SCARD_E_INVALID_PARAMETER, ""},            // beyond pcsc-lite's function range
      {0x00312001, SCARD_E_INVALID_PARAMETER, ""},            // another transfer method
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    clearCommands(sim);
    BYTE in[3] = {1, 2, 3};
    BYTE out[40];
    std::memset(out, 0xA5, sizeof out);
    DWORD returned = kSentinel;
    EXPECT_EQ(SCardControl(h, c.code, in, sizeof in, out, sizeof out, &returned), c.expected);
    // No control returns data: 0 bytes, also on failure, and the buffer is
    // not written.
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(std::count(out, out + sizeof out, 0xA5), static_cast<long>(sizeof out));
    EXPECT_EQ(controlCommands(sim), *c.command != '\0' ? std::string(c.command) + "\n" : "");
  }
  // lpBytesReturned may be null; a null output buffer needs a zero size.
  EXPECT_EQ(SCardControl(h, 0x00312004, nullptr, 0, nullptr, 0, nullptr), SCARD_S_SUCCESS);
  struct Refused {
    const char* what;
    SCARDHANDLE handle;
    const void* in;
    DWORD inLength;
    void* out;
    DWORD outLength;
    LONG expected;
  };
  BYTE out[8];
  std::memset(out, 0xA5, sizeof out);
  const Refused refused[] = {
      {"null output with a size", h, nullptr, 0, nullptr, 8, SCARD_E_INVALID_PARAMETER},
      {"null input with a size", h, nullptr, 4, nullptr, 0, SCARD_E_INVALID_PARAMETER},
      // There is no allocating form: the value is refused before any exchange.
      {"SCARD_AUTOALLOCATE", h, nullptr, 0, out, SCARD_AUTOALLOCATE, SCARD_E_INVALID_PARAMETER},
      {"SCARD_AUTOALLOCATE, null buffer", h, nullptr, 0, nullptr, SCARD_AUTOALLOCATE, SCARD_E_INVALID_PARAMETER},
      {"an input longer than 65535 bytes", h, out, 0x10000, out, sizeof out, SCARD_E_INVALID_PARAMETER},
      {"unknown handle", h + 1000, nullptr, 0, nullptr, 0, SCARD_E_INVALID_HANDLE},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    clearCommands(sim);
    DWORD returned = kSentinel;
    EXPECT_EQ(SCardControl(r.handle, 0x00312004, r.in, r.inLength, r.out, r.outLength, &returned), r.expected);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(controlCommands(sim), "") << "nothing reached the token";
    EXPECT_EQ(std::count(out, out + sizeof out, 0xA5), static_cast<long>(sizeof out));
  }
}
