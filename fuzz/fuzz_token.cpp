// The token reader's use of what the token answers: the status block, the
// ATR, APDU responses and the PPS exchange, over a fake token that plays
// the fuzz input (common/reader_ops.h for the layout).
//
// Operation byte: low 4 bits select, the high bits are parameters:
//   0 startup             1 getStatus            2 getCurrentStatus (bit 4: force)
//   3 powerCard           4 unpowerCard          5 resetCard
//   6 selectProtocol (bit 4: T=1)                7 transmitCard (bit 4: T=1;
//   bit 5: response buffer of the given size, else 258 bytes; bit 6: no buffer)
//   8 control (bits 4-5: one of the three codes or an unknown one)
//   9 verifyTagPresent    10 getReaderState      11 isHandleValid (bit 4: fails)
//   12 a second passes    13.. nothing
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "card/card.h"
#include "common/fuzz_check.h"
#include "common/reader_ops.h"
#include "common/reader_setup.h"
#include "platform/clock.h"
#include "readers/hkey_reader.h"

namespace {

using namespace morvex;

constexpr std::uint32_t kControlCodes[] = {kTokenCtlSignal, kTokenCtlAuxFE, kTokenCtlAuxFF, 0x00313520};

void checkCard(const HKeyReader& reader) {
  if (CSCardCard* card = reader.getCard()) {
    FUZZ_CHECK(card->getAtrLen() >= 0 && card->getAtrLen() <= kMaxCardAtrLen);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mvxfuzz::setUpReaderProcess();
  mvxfuzz::nextInput();
  const mvxfuzz::ReaderScript script = mvxfuzz::loadReaderScript(data, size);
  HKeyReader reader(nullptr, mvxfuzz::fakeHidDeviceInfo(0x1209, 0x4d01), -1, "", "Fuzz Token");

  for (const std::uint8_t op : script.ops) {
    switch (op & 0x0F) {
      case 0: reader.startup(); break;
      case 1: {
        SCARD_READERSTATE r{};
        r.dwCurrentState = op >> 4;
        reader.getStatus(&r);
        mvxfuzz::checkReaderState(r);
        break;
      }
      case 2: {
        std::uint32_t state = 0;
        reader.getCurrentStatus(&state, (op & 0x10) != 0);
        break;
      }
      case 3: reader.powerCard(); break;
      case 4: reader.unpowerCard(); break;
      case 5: reader.resetCard(); break;
      case 6:
        if (CSCardCard* card = reader.getCard()) {
          card->m_activeProtocol = (op & 0x10) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
        }
        reader.selectProtocol();
        break;
      case 7: {
        mvxfuzz::ResponseBuffer buffer((op & 0x40) ? 0 : (op & 0x20) ? script.bufferSize : 258);
        // The APDU in a block that ends at an inaccessible page.
        mvxfuzz::GuardedBlock apdu(script.apdu);
        std::uint16_t length = buffer.size();
        const LONG rc = reader.transmitCard((op & 0x10) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0, apdu.data(),
                                            static_cast<std::uint16_t>(script.apdu.size()), buffer.data(),
                                            &length, buffer.size());
        buffer.checkResult(rc, length);
        break;
      }
      case 8: {
        std::uint8_t out[8];
        std::uint16_t outLength = sizeof out;
        reader.control(kControlCodes[(op >> 4) & 3], script.apdu.data(),
                       static_cast<std::uint16_t>(script.apdu.size()), out, &outLength);
        break;
      }
      case 9: reader.verifyTagPresent(); break;
      case 10: {
        SCARD_READERSTATE r{};
        r.dwCurrentState = SCARD_STATE_EMPTY;
        reader.getReaderState(&r);
        mvxfuzz::checkReaderState(r);
        break;
      }
      case 11:
        mvxfuzz::fakeHidSetProductStringWorks((op & 0x10) == 0);
        reader.isHandleValid();
        break;
      case 12: advanceTickForTesting(1001); break;
      default: break;
    }
    checkCard(reader);
  }
  return 0;
}
