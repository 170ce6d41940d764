// APDU exchange and control codes: SCardTransmit, SCardControl.
//
// The library carries lengths in 16 bits. A command longer than 65535 bytes
// is refused (it cannot be carried whole); a caller's buffer larger than
// 65535 bytes counts as one of 65535 bytes, which every response fits.
#include <algorithm>
#include <vector>

#include "api/card_call.h"
#include "api/frame.h"
#include "diag/log.h"
#include "card/card_list.h"
#include "platform/control_codes.h"
#include "readers/reader.h"
#include "readers/reader_commands.h"

using namespace morvex;

namespace {

// The command APDU in the log, its secret (a key or PIN: every byte of it,
// however short) written as 0x2A bytes.
void logApdu(const BYTE* apdu, DWORD length, std::size_t secretAt, std::size_t secretLength) {
  if (secretLength == 0) {
    logHexDump("CMD APDU (hex dump follows...)", apdu, length);
    return;
  }
  std::vector<BYTE> shown;
  try {
    shown.assign(apdu, apdu + length);
  } catch (...) {
    return;  // no memory: no dump rather than the secret
  }
  std::fill(shown.begin() + static_cast<std::ptrdiff_t>(secretAt),
            shown.begin() + static_cast<std::ptrdiff_t>(secretAt + secretLength), static_cast<BYTE>(0x2A));
  logHexDump("CMD APDU (hex dump follows...)", shown.data(), shown.size());
}

}  // namespace

extern "C" {

MORVEX_API LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer,
                              DWORD cbSendLength, SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer,
                              LPDWORD pcbRecvLength) {
  // The protocol is the one chosen at connect time; the structures are
  // neither read nor written.
  (void)pioSendPci;
  (void)pioRecvPci;
  return apiCall({"SCardTransmit():"}, ApiLock::kTake, [&]() -> LONG {
    // SCardTransmit has no allocating form: SCARD_AUTOALLOCATE would be
    // read as a buffer size while pbRecvBuffer points to a pointer variable.
    if (pcbRecvLength == nullptr || *pcbRecvLength == SCARD_AUTOALLOCATE ||
        (pbSendBuffer == nullptr && cbSendLength != 0) || (pbRecvBuffer == nullptr && *pcbRecvLength != 0) ||
        cbSendLength > kMaxApiLength) {
      return SCARD_E_INVALID_PARAMETER;
    }
    logMessage(kLogEvent, "Transmitting %ld bytes to hCard 0x%08X", static_cast<long>(cbSendLength),
               handleBits(hCard));
    // A key or PIN the APDU carries is masked in every dump of this call.
    std::size_t keyAt = 0;
    const std::size_t keyLength = readercmd::secretInApdu(pbSendBuffer, cbSendLength, &keyAt);
    const LogSecret secret(keyLength != 0 ? pbSendBuffer + keyAt : nullptr, keyLength);
    logApdu(pbSendBuffer, cbSendLength, keyAt, keyLength);

    ConnectionCard* card = nullptr;
    std::uint32_t state = 0;
    const LONG looked = lookupCard(hCard, false, &card, &state);
    if (looked != SCARD_S_SUCCESS) return looked;
    CSCardReader* reader = card->getReader();
    if (reader == nullptr) return SCARD_E_READER_UNAVAILABLE;
    ReaderUseLock use(*reader);
    if (card->isDirectMode()) return SCARD_W_REMOVED_CARD;  // a connection to the reader, not a card
    if (!powerUpIfNeeded(*reader, *card, state)) {
      // Powering it up may find that the card has gone.
      return card->check(true) == ConnectionCard::Check::kRemoved ? SCARD_W_REMOVED_CARD : SCARD_W_UNRESPONSIVE_CARD;
    }

    std::uint16_t responseLength = cappedLength(*pcbRecvLength);
    const LONG result = reader->transmitCard(card->m_activeProtocol, pbSendBuffer,
                                             static_cast<std::uint16_t>(cbSendLength), pbRecvBuffer,
                                             &responseLength, static_cast<std::uint16_t>(kMaxApiLength));
    logMessage(kLogEvent, "Transmission result: 0x%08X", static_cast<unsigned>(result));
    // A power change this exchange made (a contactless card activated for
    // it, a presence poll after a failed Mifare command) is the
    // connection's own.
    card->notePower();
    if (result == SCARD_W_REMOVED_CARD) card->markRemoved();
    if (result == SCARD_E_INSUFFICIENT_BUFFER) {
      // The length the response needs, so that the caller can size a retry.
      *pcbRecvLength = responseLength;
      return result;
    }
    if (result != SCARD_S_SUCCESS) return result;

    logMessage(kLogEvent, "Received %ld bytes of response", static_cast<long>(responseLength));
    logHexDump("RESP APDU (hex dump follows...)", pbRecvBuffer, responseLength);
    *pcbRecvLength = responseLength;
    return SCARD_S_SUCCESS;
  });
}

MORVEX_API LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID pbSendBuffer, DWORD cbSendLength,
                             LPVOID pbRecvBuffer, DWORD cbRecvLength, LPDWORD lpBytesReturned) {
  const LONG result = apiCall({"SCardControl():"}, ApiLock::kTake, [&]() -> LONG {
    // There is no allocating form: SCARD_AUTOALLOCATE is no buffer size.
    if (cbRecvLength == SCARD_AUTOALLOCATE) return SCARD_E_INVALID_PARAMETER;
    if ((pbSendBuffer == nullptr && cbSendLength != 0) || (pbRecvBuffer == nullptr && cbRecvLength != 0) ||
        cbSendLength > kMaxApiLength) {
      return SCARD_E_INVALID_PARAMETER;
    }
    ConnectionCard* card = nullptr;
    const LONG looked = lookupCard(hCard, true, &card);
    if (looked != SCARD_S_SUCCESS) return looked;
    CSCardReader* reader = card->getReader();
    if (reader == nullptr) return SCARD_E_READER_UNAVAILABLE;
    ReaderUseLock use(*reader);

    // The readers know their codes by the WinSCard value; the platform's
    // programs may build another form of the same code.
    std::uint16_t outputLength = cappedLength(cbRecvLength);
    const LONG controlResult = reader->control(winscardFormOf(static_cast<std::uint32_t>(dwControlCode)),
                                               static_cast<const std::uint8_t*>(pbSendBuffer),
                                               static_cast<std::uint16_t>(cbSendLength),
                                               static_cast<std::uint8_t*>(pbRecvBuffer), &outputLength);
    if (controlResult != SCARD_S_SUCCESS) return controlResult;
    if (lpBytesReturned != nullptr) *lpBytesReturned = outputLength;
    return SCARD_S_SUCCESS;
  });
  // A failed control returned no data.
  if (result != SCARD_S_SUCCESS && lpBytesReturned != nullptr) *lpBytesReturned = 0;
  return result;
}

}  // extern "C"
