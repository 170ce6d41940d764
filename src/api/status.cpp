// Card status: SCardStatusA/W (and the unsuffixed ANSI SCardStatus) and
// SCardState.
//
// Only the presence test asks the reader; state, protocol and ATR are those
// of the handle's own card object, as copied at connect time.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "api/caller_memory.h"
#include "api/card_call.h"
#include "api/frame.h"
#include "card/card_list.h"
#include "platform/named_mutex.h"
#include "readers/reader.h"
#include "registry/context.h"

using namespace morvex;

namespace {

// How long SCardStatus waits for a token that another process keeps.
constexpr std::uint32_t kStatusLookBoundMs = 1000;

// The least an SCARD_AUTOALLOCATE ATR block holds.
constexpr std::size_t kAtrBlockSize = 32;

enum class StatusForm {
  kAnsi,  // SCardStatusA: logs its steps; a pulled card marks this handle
  kWide,  // SCardStatusW: no step lines; a pulled card marks every handle of the reader
  kState  // SCardState: as the ANSI form, without the name
};

// Each byte widened with sign extension, as every wide name of the library.
std::u16string widenName(const std::string& name) {
  std::u16string wide;
  wide.reserve(name.size());
  for (char c : name) wide.push_back(static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(c))));
  return wide;
}

template <typename CharT>
std::basic_string<CharT> nameFor(const std::string& name);
template <>
std::string nameFor<char>(const std::string& name) {
  return name;
}
template <>
std::u16string nameFor<char16_t>(const std::string& name) {
  return widenName(name);
}

// The state value: powered, plus present or absent.
DWORD cardState(const CSCardCard& card) {
  return (card.m_bPowered ? SCARD_POWERED : 0) | (card.m_bPresent ? SCARD_PRESENT : SCARD_ABSENT);
}

template <typename CharT>
LONG status(StatusForm form, SCARDHANDLE hCard, CharT* mszReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
            LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  const bool logSteps = form != StatusForm::kWide;
  // A reader that looks within a bound (the token) does so for the whole
  // call, the handle's own check included: past it, what the processes of
  // the device know answers.
  std::optional<LockWaitDeadline> bounded;
  if (ConnectionCard* known = findCard(hCard)) {
    if (known->getReader() != nullptr && known->getReader()->looksWithinBound()) bounded.emplace(kStatusLookBoundMs);
  }
  ConnectionCard* card = nullptr;
  // A handle whose card has left stays, and says so until it is
  // disconnected or reconnected.
  const LONG looked = lookupCard(hCard, true, &card);
  if (looked != SCARD_S_SUCCESS) return looked;
  CSCardReader* reader = card->getReader();
  if (reader == nullptr) return SCARD_E_READER_UNAVAILABLE;
  // A reader that answers within a bound looks by itself (the token: within
  // a second, else from what the processes of the device know); the others
  // are asked under their use lock. When another process keeps that past
  // the bound, a reader's last look that still tells this card's presence
  // answers (the contactless reader); otherwise the call waits for it.
  std::optional<ReaderUseLock> use;
  bool present = true;
  if (reader->looksWithinBound() && !card->isDirectMode()) {
    SCARD_READERSTATE look{};
    bool changed = false;
    reader->lookWithoutDevice(&look, &changed);
    present = (look.dwEventState & SCARD_STATE_EMPTY) == 0;
  } else {
    bool answered = false;
    {
      const LockWaitDeadline bounded(kStatusLookBoundMs);
      if (reader->lockReader()) {
        use.emplace(*reader, ReaderUseLock::Taken::kAlready);
      } else if (LockWaitDeadline::lastWaitCutShort()) {
        SCARD_READERSTATE look{};
        bool changed = false;
        answered = reader->lookKeptElsewhere(&look, &changed);
        if (answered && !card->isDirectMode()) present = (look.dwEventState & SCARD_STATE_EMPTY) == 0;
      }
    }
    if (!answered) {
      if (!use) use.emplace(*reader);
      if (!card->isDirectMode()) present = reader->verifyTagPresent();
    }
  }

  // A direct connection is to the reader, not to a card: that no card is
  // there is its normal state, not a reason to end it.
  if (!present) {
    if (form == StatusForm::kWide) {
      invalidateCardsInReader(reader->getName());
    } else {
      card->markRemoved();
    }
    return SCARD_W_REMOVED_CARD;
  }
  // The look may have powered up a card found unpowered: for this handle.
  card->notePower();
  CSCardContext& context = *card->m_context;  // cards go with their context

  if (form != StatusForm::kState) {
    const std::basic_string<CharT> name = nameFor<CharT>(reader->getName());
    const DWORD required = name.size() + 1;
    if (logSteps) {
      logMessage(kLogEntry, "SCardStatusA(): requiredLen=%d, pcchReaderLen: %x", static_cast<int>(required),
                 static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pcchReaderLen)));
    }
    if (mszReaderName != nullptr && pcchReaderLen != nullptr) {
      CharT* destination = mszReaderName;
      if (*pcchReaderLen == SCARD_AUTOALLOCATE) {
        destination = allocateForCaller<CharT>(context, required);
        std::memcpy(mszReaderName, &destination, sizeof destination);  // it points to a CharT*
      } else if (required > *pcchReaderLen) {
        if (logSteps) {
          logMessage(kLogEntry, "SCardStatusA(): requiredLen:%d, *pcchReaderLen%d", static_cast<int>(required),
                     static_cast<int>(*pcchReaderLen));
        }
        return SCARD_E_INSUFFICIENT_BUFFER;
      }
      *pcchReaderLen = required;
      std::copy(name.begin(), name.end(), destination);
      destination[name.size()] = 0;
      if (logSteps && form == StatusForm::kAnsi) {
        logMessage(kLogEntry, "SCardStatusA(): mszReaderName:%s, *pcchReaderLen%d",
                   reinterpret_cast<const char*>(destination), static_cast<int>(*pcchReaderLen));
      }
    }
  }

  if (pbAtr != nullptr && pcbAtrLen != nullptr) {
    const auto atrLen = static_cast<DWORD>(std::max(card->getAtrLen(), 0));
    BYTE* destination = pbAtr;
    if (*pcbAtrLen == SCARD_AUTOALLOCATE) {
      destination = allocateForCaller<BYTE>(context, std::max<std::size_t>(kAtrBlockSize, atrLen));
      std::memcpy(pbAtr, &destination, sizeof destination);  // it points to a BYTE*
    } else if (atrLen > *pcbAtrLen) {
      if (logSteps) {
        logMessage(kLogEntry, "SCardStatusA(): card->getAtrLen():%d, *pcbAtrLen:%d", static_cast<int>(atrLen),
                   static_cast<int>(*pcbAtrLen));
      }
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    *pcbAtrLen = atrLen;
    if (atrLen > 0) std::memcpy(destination, card->getAtr(), atrLen);
    if (logSteps) logMessage(kLogEntry, "SCardStatusA(): *pcbAtrLen=%d", static_cast<int>(atrLen));
  }

  if (pdwState != nullptr) *pdwState = cardState(*card);
  if (pdwProtocol != nullptr) *pdwProtocol = card->m_activeProtocol;
  return SCARD_S_SUCCESS;
}

}  // namespace

extern "C" {

MORVEX_API LONG SCardStatusA(SCARDHANDLE hCard, LPSTR mszReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                             LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  return apiCall({"SCardStatusA(): entry: hCard=%d", handleBits(hCard)}, ApiLock::kTake, [&]() -> LONG {
    return status<char>(StatusForm::kAnsi, hCard, mszReaderName, pcchReaderLen, pdwState, pdwProtocol, pbAtr,
                        pcbAtrLen);
  });
}

MORVEX_API LONG SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                             LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  return apiCall({"SCardStatusW():"}, ApiLock::kTake, [&]() -> LONG {
    return status<char16_t>(StatusForm::kWide, hCard, reinterpret_cast<char16_t*>(mszReaderName), pcchReaderLen,
                            pdwState, pdwProtocol, pbAtr, pcbAtrLen);
  });
}

MORVEX_API LONG SCardStatus(SCARDHANDLE hCard, LPSTR mszReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                            LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  return SCardStatusA(hCard, mszReaderName, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}

// The status without the name. Asking SCardStatusA for an allocated name
// and dropping it would leave one block per call in the context until its
// release (a block can only be freed through its own context), so the name
// is simply not made.
MORVEX_API LONG SCardState(SCARDHANDLE hCard, LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr,
                           LPDWORD pcbAtrLen) {
  return apiCall({"SCardState():"}, ApiLock::kSkip, [&]() -> LONG {
    return apiCall({"SCardStatusA(): entry: hCard=%d", handleBits(hCard)}, ApiLock::kTake, [&]() -> LONG {
      return status<char>(StatusForm::kState, hCard, nullptr, nullptr, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
    });
  });
}

}  // extern "C"
