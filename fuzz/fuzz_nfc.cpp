// The contactless reader's use of the PN53x answers: controller set-up, the
// InAutoPoll target walk, the presence probe (Diagnose), APDUs through
// InDataExchange, raw PN53x pass-through and the Mifare Classic
// pseudo-APDUs (InListPassiveTarget, InSelect, reads, writes, values), over
// a fake reader that plays the fuzz input (common/reader_ops.h).
//
// Operation byte: low 4 bits select, the high bits are parameters:
//   0 do_sam_cfg          1 getStatus            2 getCurrentStatus
//   3 verifyTagPresent    4 forceVerifyTagPresent
//   5 powerCard           6 unpowerCard          7 resetCard
//   8 transmitCard with the APDU (bit 4: the buffer size given, else 258;
//     bit 5: no buffer)
//   9 raw pass-through: FF FF 00 00 Lc D4 <APDU bytes>
//   10 Mifare pseudo-APDU: FF FF 10 cmd 00 Tg block data, cmd by bits 4-7
//      from the command table (11 and up: an unknown command), data from
//      the APDU bytes; the pseudo-APDU is cut to the APDU's first byte
//      when bit 0 of that byte is set
//   11 control            12 a second passes     13.. nothing
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "card/nfc_card.h"
#include "common/fuzz_check.h"
#include "common/reader_ops.h"
#include "common/reader_setup.h"
#include "platform/clock.h"
#include "readers/mifare.h"
#include "readers/nfc_reader.h"

namespace {

using namespace morvex;

constexpr std::uint8_t kMifareCommands[] = {
    mifare::kListTags, mifare::kDisableMifareMode, mifare::kSelect,    mifare::kRead,
    mifare::kAuthenticateA, mifare::kAuthenticateB, mifare::kWrite,  mifare::kTransfer,
    mifare::kDecrement, mifare::kIncrement, 0x55};

void checkCard(const NFCReader& reader) {
  if (CSCardNfcCard* card = reader.nfcCard()) {
    FUZZ_CHECK(card->getAtrLen() >= 0 && card->getAtrLen() <= kMaxCardAtrLen);
    FUZZ_CHECK(card->atsLength() <= kAtsStoreSize);
  }
}

LONG transmit(NFCReader& reader, const std::vector<std::uint8_t>& apdu, mvxfuzz::ResponseBuffer& buffer) {
  // The command in a block of exactly its size that ends at an inaccessible
  // page: a read past it faults (a vector's spare capacity would hide it).
  mvxfuzz::GuardedBlock send(apdu);
  std::uint16_t length = buffer.size();
  const LONG rc = reader.transmitCard(SCARD_PROTOCOL_T1, send.data(), static_cast<std::uint16_t>(apdu.size()),
                                      buffer.data(), &length, buffer.size());
  buffer.checkResult(rc, length);
  return rc;
}

std::vector<std::uint8_t> mifarePseudo(std::uint8_t op, const std::vector<std::uint8_t>& apdu) {
  const std::size_t which = std::min<std::size_t>(op >> 4, sizeof kMifareCommands - 1);
  std::vector<std::uint8_t> p = {0xFF, 0xFF, 0x10, kMifareCommands[which], 0x00, 0x01, 0x04};
  p.insert(p.end(), apdu.begin(), apdu.end());
  p.resize(std::max<std::size_t>(p.size(), 23), 0x00);
  if (!apdu.empty() && (apdu[0] & 1)) p.resize(std::min<std::size_t>(p.size(), apdu[0] >> 1));
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mvxfuzz::setUpReaderProcess();
  mvxfuzz::nextInput();
  const mvxfuzz::ReaderScript script = mvxfuzz::loadReaderScript(data, size);
  NFCReader reader(nullptr, mvxfuzz::fakeHidDeviceInfo(0x1209, 0x4e01), -1, "", "Fuzz NFC");

  for (const std::uint8_t op : script.ops) {
    switch (op & 0x0F) {
      case 0: reader.do_sam_cfg(); break;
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
      case 3: reader.verifyTagPresent(); break;
      case 4: reader.forceVerifyTagPresent(); break;
      case 5: reader.powerCard(); break;
      case 6: reader.unpowerCard(); break;
      case 7: reader.resetCard(); break;
      case 8: {
        mvxfuzz::ResponseBuffer buffer((op & 0x20) ? 0 : (op & 0x10) ? script.bufferSize : 258);
        transmit(reader, script.apdu, buffer);
        break;
      }
      case 9: {
        std::vector<std::uint8_t> raw = {0xFF, 0xFF, 0x00, 0x00, static_cast<std::uint8_t>(script.apdu.size() + 1),
                                         0xD4};
        raw.insert(raw.end(), script.apdu.begin(), script.apdu.end());
        mvxfuzz::ResponseBuffer buffer((op & 0x10) ? script.bufferSize : 258);
        transmit(reader, raw, buffer);
        break;
      }
      case 10: {
        mvxfuzz::ResponseBuffer buffer(script.bufferSize);
        transmit(reader, mifarePseudo(op, script.apdu), buffer);
        break;
      }
      case 11: {
        std::uint8_t out[8];
        std::uint16_t outLength = sizeof out;
        FUZZ_CHECK(reader.control(op, nullptr, 0, out, &outLength) == SCARD_E_INVALID_PARAMETER);
        break;
      }
      case 12: advanceTickForTesting(1001); break;
      default: break;
    }
    checkCard(reader);
  }
  return 0;
}
