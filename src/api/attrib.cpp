// Reader and card attributes: SCardGetAttrib, SCardSetAttrib.
//
// The attributes programs ask for (card explorers, language bindings,
// pcsc-lite's own tests), with the ids and value formats of pcsc-lite's
// reader.h and WinSCard:
//
//   SCARD_ATTR_ATR_STRING               the connection's ATR (bytes)
//   SCARD_ATTR_VENDOR_NAME              the device's manufacturer string  (text, NUL)
//   SCARD_ATTR_VENDOR_IFD_TYPE          the device's product string       (text, NUL)
//   SCARD_ATTR_VENDOR_IFD_VERSION       bcdDevice as 0xMMmm0000          (4 bytes)
//   SCARD_ATTR_VENDOR_IFD_SERIAL_NO     the device's serial string        (text, NUL)
//   SCARD_ATTR_DEVICE_FRIENDLY_NAME_A   the reader name                   (text, NUL)
//   SCARD_ATTR_DEVICE_FRIENDLY_NAME_W   the reader name, 16-bit units     (wide text, NUL)
//   SCARD_ATTR_CHANNEL_ID               0x0020 (USB) << 16 | reader index (4 bytes)
//   SCARD_ATTR_MAXINPUT                 the longest command carried      (4 bytes)
//   SCARD_ATTR_CURRENT_PROTOCOL_TYPE    the connection's protocol         (4 bytes)
//   SCARD_ATTR_ICC_PRESENCE             0 no card, 2 a card               (1 byte)
//   SCARD_ATTR_ICC_INTERFACE_STATUS     1 the card is powered, else 0     (1 byte)
//
// 4-byte values are in the machine's byte order, as a DWORD of WinSCard and
// pcsc-lite's drivers. pbAttr NULL asks for the length; SCARD_AUTOALLOCATE
// in *pcbAttrLen makes a block of the connection's context (freed with
// SCardFreeMemory). Any other attribute, a serial number the device does not
// have, and every SCardSetAttrib answer SCARD_E_UNSUPPORTED_FEATURE in the
// platform's numbering. Looking attributes up tells no reset: a reset is
// left for the connection's next card call.
#include <cstring>
#include <string>
#include <vector>

#include "api/caller_memory.h"
#include "api/card_call.h"
#include "api/frame.h"
#include "card/card_list.h"
#include "platform/result_codes.h"
#include "readers/reader.h"
#include "registry/globals.h"

using namespace morvex;

namespace {

constexpr DWORD attrValue(DWORD cls, DWORD tag) { return (cls << 16) | tag; }
constexpr DWORD kAttrVendorName = attrValue(1, 0x0100);
constexpr DWORD kAttrVendorIfdType = attrValue(1, 0x0101);
constexpr DWORD kAttrVendorIfdVersion = attrValue(1, 0x0102);
constexpr DWORD kAttrVendorIfdSerialNo = attrValue(1, 0x0103);
constexpr DWORD kAttrChannelId = attrValue(2, 0x0110);
constexpr DWORD kAttrMaxInput = attrValue(7, 0xA007);
constexpr DWORD kAttrCurrentProtocolType = attrValue(8, 0x0201);
constexpr DWORD kAttrIccPresence = attrValue(9, 0x0300);
constexpr DWORD kAttrIccInterfaceStatus = attrValue(9, 0x0301);
constexpr DWORD kAttrAtrString = attrValue(9, 0x0303);
constexpr DWORD kAttrFriendlyNameA = attrValue(0x7FFF, 0x0003);
constexpr DWORD kAttrFriendlyNameW = attrValue(0x7FFF, 0x0005);

// The data channel type of a USB device in SCARD_ATTR_CHANNEL_ID.
constexpr std::uint32_t kChannelUsb = 0x0020;
// ICC_PRESENCE: WinSCard's "present" (1 would be "present, not swallowed").
constexpr std::uint8_t kIccPresent = 2;

using Value = std::vector<std::uint8_t>;

Value dwordValue(std::uint32_t v) {
  Value out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

Value textValue(const std::string& text) {
  Value out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// Each byte widened with sign extension, as every wide name of the library.
Value wideTextValue(const std::string& text) {
  Value out;
  for (char c : text) {
    const auto unit = static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(c)));
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// The attribute's value, or the result that answers it instead.
LONG attributeValue(ConnectionCard& card, CSCardReader& reader, DWORD id, Value* value) {
  switch (id) {
    case kAttrVendorName:
      *value = textValue(reader.manufacturer());
      return SCARD_S_SUCCESS;
    case kAttrVendorIfdType:
      *value = textValue(reader.product());
      return SCARD_S_SUCCESS;
    case kAttrVendorIfdVersion:
      *value = dwordValue(std::uint32_t{reader.releaseNumber()} << 16);
      return SCARD_S_SUCCESS;
    case kAttrVendorIfdSerialNo:
      if (reader.serialNumber().empty()) return kUnsupportedFeature;
      *value = textValue(reader.serialNumber());
      return SCARD_S_SUCCESS;
    case kAttrFriendlyNameA:
      *value = textValue(reader.getName());
      return SCARD_S_SUCCESS;
    case kAttrFriendlyNameW:
      *value = wideTextValue(reader.getName());
      return SCARD_S_SUCCESS;
    case kAttrChannelId:
      *value = dwordValue(kChannelUsb << 16 | (static_cast<std::uint32_t>(reader.getIndex()) & 0xFFFF));
      return SCARD_S_SUCCESS;
    case kAttrMaxInput:
      *value = dwordValue(static_cast<std::uint32_t>(kMaxApiLength));
      return SCARD_S_SUCCESS;
    case kAttrCurrentProtocolType:
      if (card.cardRemoved()) return SCARD_W_REMOVED_CARD;
      *value = dwordValue(card.m_activeProtocol);
      return SCARD_S_SUCCESS;
    case kAttrAtrString: {
      if (card.cardRemoved()) return SCARD_W_REMOVED_CARD;
      const CSCardCard* source = &card;
      // A connection to the reader has no ATR of its own: the card's, if any.
      if (card.isDirectMode()) source = reader.getCard();
      const std::int32_t n = source != nullptr && source->m_bPresent ? source->getAtrLen() : 0;
      const std::uint8_t* atr = source != nullptr ? source->getAtr() : nullptr;
      value->assign(atr, atr + (n > 0 ? n : 0));
      return SCARD_S_SUCCESS;
    }
    case kAttrIccPresence:
    case kAttrIccInterfaceStatus: {
      ReaderUseLock use(reader);
      if (!use.held()) return kUnusableLockResult;
      std::uint32_t state = 0;
      if (!reader.getCurrentStatus(&state, true)) return SCARD_E_READER_UNAVAILABLE;
      const bool present = (state & SCARD_STATE_PRESENT) != 0;
      const CSCardCard* readerCard = reader.getCard();
      const bool powered = present && ((state & SCARD_STATE_INUSE) != 0 ||
                                       (readerCard != nullptr && readerCard->m_bPowered &&
                                        (state & SCARD_STATE_UNPOWERED) == 0));
      const std::uint8_t byte = id == kAttrIccPresence ? (present ? kIccPresent : 0) : (powered ? 1 : 0);
      value->assign(1, byte);
      return SCARD_S_SUCCESS;
    }
    default:
      return kUnsupportedFeature;
  }
}

}  // namespace

extern "C" {

MORVEX_API LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) {
  return apiCall({"SCardGetAttrib():"}, ApiLock::kTake, [&]() -> LONG {
    if (pcbAttrLen == nullptr) return SCARD_E_INVALID_PARAMETER;
    const bool allocate = *pcbAttrLen == SCARD_AUTOALLOCATE;
    if (allocate && pbAttr == nullptr) return SCARD_E_INVALID_PARAMETER;
    ConnectionCard* card = findCard(hCard);
    if (card == nullptr) {
      logMessage(kLogError, "INVALID hCard:0x%08X", handleBits(hCard));
      return SCARD_E_INVALID_HANDLE;
    }
    CSCardReader* reader = card->getReader();
    if (reader == nullptr) return SCARD_E_READER_UNAVAILABLE;
    Value value;
    const LONG result = attributeValue(*card, *reader, dwAttrId, &value);
    logMessage(kLogDetail, "SCardGetAttrib(): attribute 0x%08X: 0x%08X, %u bytes", static_cast<unsigned>(dwAttrId),
               static_cast<unsigned>(result), static_cast<unsigned>(value.size()));
    if (result != SCARD_S_SUCCESS) return result;

    const DWORD needed = static_cast<DWORD>(value.size());
    BYTE* destination = pbAttr;
    if (allocate) {
      CSCardContext* context = card->m_context;
      if (context == nullptr) return SCARD_E_INVALID_HANDLE;
      destination = allocateForCaller<BYTE>(*context, needed > 0 ? needed : 1);
      std::memcpy(pbAttr, &destination, sizeof destination);  // pbAttr points to a BYTE*
    } else if (pbAttr == nullptr) {
      *pcbAttrLen = needed;  // the length only
      return SCARD_S_SUCCESS;
    } else if (*pcbAttrLen < needed) {
      *pcbAttrLen = needed;
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (needed > 0) std::memcpy(destination, value.data(), needed);
    *pcbAttrLen = needed;
    return SCARD_S_SUCCESS;
  });
}

MORVEX_API LONG SCardSetAttrib(SCARDHANDLE, DWORD, LPCBYTE, DWORD) {
  writeEntryLine({"SCardSetAttrib():"});
  return kUnsupportedFeature;
}

}  // extern "C"
