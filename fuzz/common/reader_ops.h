// The operation script of the reader targets: the front of the input is a
// list of operations with their parameters, the rest is the device script
// the fake HID device plays (common/fake_hid.h).
//
//   n (1 byte, 1..16 operations), n operation bytes, one APDU (1-byte
//   length, bytes), one response buffer size (2 bytes), then the device
//   script.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "common/fake_hid.h"
#include "common/guarded.h"
#include "common/fuzz_check.h"
#include "common/fuzz_input.h"
#include "morvex/winscard.h"

namespace mvxfuzz {

struct ReaderScript {
  std::vector<std::uint8_t> ops;
  std::vector<std::uint8_t> apdu;
  std::uint16_t bufferSize = 0;
};

inline ReaderScript loadReaderScript(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  ReaderScript s;
  const std::size_t n = 1 + in.byte() % 16;
  s.ops = in.bytes(n);
  s.apdu = in.shortRun();
  s.bufferSize = in.u16();
  const std::size_t used = size - in.remaining();
  fakeHidLoad(data + used, size - used);
  return s;
}

// A response buffer that ends at an inaccessible page (an overrun faults in
// any build), and the result checks every transmit shares.
class ResponseBuffer {
 public:
  explicit ResponseBuffer(std::uint16_t size) : m_size(size), m_data(size) {}
  std::uint8_t* data() { return m_data.data(); }
  std::uint16_t size() const { return m_size; }

  // A success never claims more bytes than the buffer holds. (A refusal
  // for too small a buffer may leave the length as it was: the Mifare
  // commands refuse before they know the answer.)
  void checkResult(LONG rc, std::uint16_t length) const {
    if (rc == SCARD_S_SUCCESS) FUZZ_CHECK(length <= m_size);
  }

 private:
  std::uint16_t m_size;
  GuardedBlock m_data;
};

inline void checkReaderState(const SCARD_READERSTATE& r) {
  FUZZ_CHECK(r.cbAtr <= sizeof r.rgbAtr);
  const DWORD bits = r.dwEventState & 0xFFFF;
  // Present and empty exclude each other.
  FUZZ_CHECK(!((bits & SCARD_STATE_PRESENT) && (bits & SCARD_STATE_EMPTY)));
}

}  // namespace mvxfuzz
