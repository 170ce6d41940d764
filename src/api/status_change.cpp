// Reader status tracking: SCardGetStatusChangeA/W (and the unsuffixed ANSI
// name).
//
// The library has no event source for card movements, so a wait is a poll:
// a pass asks the reader of every entry for its state, then the call pauses
// 100 ms, and this repeats until an entry reports a change, the time is
// used up or SCardCancel ends the wait.
//
//   pass:  s_apiLock, context lookup, the context's lock
//            cancelled?            -> SCARD_E_CANCELLED (mark consumed)
//            each entry in order:  null name -> SCARD_E_INVALID_PARAMETER
//                                  unknown reader -> SCARD_E_UNKNOWN_READER
//                                  the reader's state (under its use lock,
//                                  awaited 1 s at most: past that from
//                                  what the device's processes know);
//                                  once a change was seen in this pass, an
//                                  empty reader loses its connections
//            plug-and-play entries, after the readers: a discovery pass if
//            a device change is pending, then the reader-set counter
//  pause:  no lock held; 100 ms, ended early by SCardCancel
//  count:  remaining -= min(remaining, 100 + the pass's time beyond 50 ms);
//          changed -> success; remaining 0 -> SCARD_E_TIMEOUT
//
// A dwTimeout of 0 asks for the state as it is: the call makes its one pass
// and returns at once, without the pause (PC/SC programs ask that way before
// nearly every operation). Any other time-out pauses after every pass, also
// after one that found a change.
//
// The pauses and the passes count against dwTimeout (a pass's first 50 ms
// excepted): a reader that takes long to answer (a contactless poll of an
// empty field) makes fewer passes, and a wait ends at most one pass and one
// pause after its time-out; quick readers keep the grid of max(1,
// ceil(dwTimeout / 100)) passes. INFINITE is counted down like any other value.
// The one pass of a zero time-out is a look that waits neither for a
// reader's use lock nor for its device when the reader learnt its state
// recently (CSCardReader::lookWithoutDevice): a poll that another process
// runs meanwhile does not hold it up. The token answers every look so, and
// within a second (less when less of a wait is left): past that, from the
// card record and its last look, whatever another process holds. The API lock is left during each pause, so a long wait never
// holds up the other threads of the process; the context is looked up again
// before every pass, and a context released meanwhile ends the wait with
// SCARD_E_INVALID_HANDLE.
//
// The plug-and-play pseudo-reader "\\?PnP?\Notification" (any letter case)
// stands for the reader set itself. Its dwEventState carries the reader-set
// event counter in the upper 16 bits; it reports SCARD_STATE_CHANGED when
// the set changed since the call began, or at once when the caller's
// dwCurrentState carries a counter (not 0) other than the current one.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "api/frame.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "card/card_list.h"
#include "readers/reader.h"
#include "registry/context.h"
#include "registry/discovery.h"
#include "registry/globals.h"

using namespace morvex;

namespace {

constexpr std::uint32_t kPollIntervalMs = 100;
// The longest a reader that can answer from what the processes of its device
// know (CSCardReader::looksWithinBound) waits for a device another process
// keeps: a zero time-out's look, and each pass of a wait (less when less of
// the wait is left).
constexpr std::uint32_t kLookBoundMs = 1000;
// The part of a pass's time that is not counted against dwTimeout.
constexpr std::uint64_t kPassAllowanceMs = 50;
constexpr char kPnpReaderName[] = "\\\\?PnP?\\Notification";

char asciiLower(char16_t unit) {
  return (unit >= u'A' && unit <= u'Z') ? static_cast<char>(unit - u'A' + 'a')
                                        : static_cast<char>(unit);
}

// Whether name (NUL-terminated, narrow or wide) is the plug-and-play
// pseudo-reader's name, letter case disregarded (ASCII letters only).
template <typename CharT>
bool isPnpName(const CharT* name) {
  std::size_t i = 0;
  for (; kPnpReaderName[i] != '\0'; ++i) {
    const auto unit = static_cast<char16_t>(static_cast<std::make_unsigned_t<CharT>>(name[i]));
    if (unit == 0 || unit > 0x7F || asciiLower(unit) != asciiLower(kPnpReaderName[i])) return false;
  }
  return name[i] == CharT(0);
}

// The name as the log's %S wants it: each byte widened with sign extension,
// as the wide API forms see narrow names.
std::u16string logName(const char* name) {
  std::u16string wide;
  for (; *name != '\0'; ++name) {
    wide.push_back(static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(*name))));
  }
  return wide;
}
std::u16string logName(const char16_t* name) { return std::u16string(name); }

// The name as the card list compares it: narrow names as they are, wide
// ones narrowed to the low 8 bits of each unit.
std::string cardListName(const char* name) { return name; }
std::string cardListName(const char16_t* name) {
  std::string narrow;
  for (; *name != 0; ++name) narrow.push_back(static_cast<char>(*name & 0xFF));
  return narrow;
}

CSCardReader* findReader(CSCardContext& context, const char* name) {
  return context.getReader(std::string(name));
}
CSCardReader* findReader(CSCardContext& context, const char16_t* name) {
  return context.getReader(std::u16string(name));
}

void clearChangedBit(SCARD_READERSTATEA& entry) {
  entry.dwCurrentState &= ~static_cast<DWORD>(SCARD_STATE_CHANGED);
}
void clearChangedBit(SCARD_READERSTATEW&) {}  // the wide form never writes dwCurrentState

// The ANSI form asks the reader's getStatus, the wide form its
// getReaderState.
bool askReader(CSCardReader& reader, const SCARD_READERSTATEA&, SCARD_READERSTATE* record) {
  return reader.getStatus(record);
}
bool askReader(CSCardReader& reader, const SCARD_READERSTATEW&, SCARD_READERSTATE* record) {
  return reader.getReaderState(record);
}

// A card event the caller has not seen (a card out and in again between two
// looks leaves the same state bits) is a change too, when the caller passes
// the counter it knows: marks the record and says so.
bool unseenCardEvent(DWORD currentState, SCARD_READERSTATE& record) {
  const DWORD known = (currentState >> 16) & 0xFFFF;
  if (known == 0 || known == ((record.dwEventState >> 16) & 0xFFFF)) return false;
  record.dwEventState |= SCARD_STATE_CHANGED;
  return true;
}

// The reader's state into the entry; true when the reader reported a change.
// The reader fills a record of its own that starts without an ATR, so an
// entry whose reader has no ATR to tell (an empty slot, a mute card) gets
// cbAtr 0 rather than the ATR the caller's record still held. A reader
// whose device did not answer writes no state bits: the entry is then left
// as it was.
template <typename Entry>
bool readState(CSCardReader& reader, Entry& entry) {
  SCARD_READERSTATE record{};
  record.dwCurrentState = entry.dwCurrentState;
  bool changed = askReader(reader, entry, &record);
  if (record.dwEventState == 0) return false;
  if (unseenCardEvent(entry.dwCurrentState, record)) changed = true;
  clearChangedBit(entry);
  entry.dwEventState = record.dwEventState;
  entry.cbAtr = std::min<DWORD>(record.cbAtr, sizeof entry.rgbAtr);
  std::memcpy(entry.rgbAtr, record.rgbAtr, entry.cbAtr);
  return changed;
}

// The same from what the reader knows, by one of its looks that need no
// device exchange: lookWithoutDevice (what it learnt recently, without its
// use lock) or lookKeptElsewhere (when another process keeps the reader past
// the look's bound); false when the reader cannot answer so.
template <typename Entry>
bool readStateFromKnown(CSCardReader& reader, bool (CSCardReader::*look)(SCARD_READERSTATE*, bool*), Entry& entry,
                        bool* changed) {
  SCARD_READERSTATE record{};
  record.dwCurrentState = entry.dwCurrentState;
  bool recordChanged = false;
  if (!(reader.*look)(&record, &recordChanged)) return false;
  if (unseenCardEvent(entry.dwCurrentState, record)) recordChanged = true;
  clearChangedBit(entry);
  entry.dwEventState = record.dwEventState;
  entry.cbAtr = std::min<DWORD>(record.cbAtr, sizeof entry.rgbAtr);
  std::memcpy(entry.rgbAtr, record.rgbAtr, entry.cbAtr);
  if (recordChanged) *changed = true;
  return true;
}

// The plug-and-play entry: the counter's low 16 bits in the upper half of
// dwEventState, SCARD_STATE_CHANGED when the set changed during the call
// or the caller's known counter is stale. No ATR.
template <typename Entry>
bool readReaderSetState(Entry& entry, std::uint32_t eventsAtStart) {
  const std::uint32_t events = g_readerSetEvents.load();
  const DWORD counter = events & 0xFFFF;
  const DWORD known = (entry.dwCurrentState >> 16) & 0xFFFF;
  const bool changed = events != eventsAtStart || (known != 0 && known != counter);
  clearChangedBit(entry);
  entry.dwEventState = (counter << 16) | (changed ? SCARD_STATE_CHANGED : 0);
  entry.cbAtr = 0;
  return changed;
}

// Whether the caller's dwCurrentState describes a reader it saw in an
// earlier call (a state of a slot, not UNAWARE, IGNORE or UNKNOWN).
bool callerKnewReader(DWORD currentState) {
  return (currentState & SCARD_STATE_UNKNOWN) == 0 &&
         (currentState & (SCARD_STATE_EMPTY | SCARD_STATE_PRESENT | SCARD_STATE_UNAVAILABLE)) != 0;
}

// The entry of a reader that left: UNKNOWN and CHANGED, no ATR.
template <typename Entry>
void markReaderGone(Entry& entry) {
  clearChangedBit(entry);
  entry.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED;
  entry.cbAtr = 0;
}

// Holds a reader's use lock for a scope: taken, or already taken.
class ReaderUse {
 public:
  enum class Taken { kAlready };
  explicit ReaderUse(CSCardReader& reader) : m_reader(reader) { m_reader.lockReader(); }
  ReaderUse(CSCardReader& reader, Taken) : m_reader(reader) {}
  ~ReaderUse() { m_reader.unlockReader(); }
  ReaderUse(const ReaderUse&) = delete;
  ReaderUse& operator=(const ReaderUse&) = delete;

 private:
  CSCardReader& m_reader;
};

// One pass over the entries, under s_apiLock. Sets *changed when an entry
// reported a change. Returns SCARD_S_SUCCESS to go on, or the call's result.
template <typename Entry>
LONG runPass(CSCardContext& context, Entry* states, DWORD cReaders, std::uint32_t eventsAtStart, bool firstPass,
             bool noWait, std::uint32_t lookBoundMs, bool* changed) {
  ContextLock contextLock(context);
  if (context.isCancelled()) {
    context.clearCancelled();
    return SCARD_E_CANCELLED;
  }

  bool readerSetEntries = false;
  for (DWORD i = 0; i < cReaders; ++i) {
    Entry& entry = states[i];
    if (entry.szReader == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (isPnpName(entry.szReader)) {
      readerSetEntries = true;
      continue;
    }
    CSCardReader* reader = findReader(context, entry.szReader);
    if (reader == nullptr) {
      // A reader that was there when the wait began (or in the caller's
      // last look) has left: its entry says so. A name that named no reader
      // is the caller's error.
      if (!firstPass || callerKnewReader(entry.dwCurrentState)) {
        logMessage(kLogEvent, "Reader gone: (%S)", logName(entry.szReader).c_str());
        markReaderGone(entry);
        *changed = true;
        continue;
      }
      logMessage(kLogError, "Unexpected reader found: (%S)", logName(entry.szReader).c_str());
      return SCARD_E_UNKNOWN_READER;
    }
    if (noWait || reader->looksWithinBound()) {
      const LockWaitDeadline bounded(lookBoundMs);
      if (readStateFromKnown(*reader, &CSCardReader::lookWithoutDevice, entry, changed)) {
        if (*changed && (entry.dwEventState & SCARD_STATE_EMPTY) != 0) {
          invalidateCardsInReader(cardListName(entry.szReader));
        }
        continue;
      }
    }
    // A wait keeps its time-out whoever keeps the reader: its use lock is
    // awaited for the look's bound at most, and past that the reader answers
    // from what the processes of its device know (the contactless reader:
    // its last look), or the entry stays as it was for this pass. A lock
    // that cannot be used fails the call after the pass.
    std::optional<ReaderUse> use;
    {
      const LockWaitDeadline bounded(lookBoundMs);
      if (reader->lockReader()) {
        use.emplace(*reader, ReaderUse::Taken::kAlready);
      } else {
        if (LockWaitDeadline::lastWaitCutShort() &&
            readStateFromKnown(*reader, &CSCardReader::lookKeptElsewhere, entry, changed) && *changed &&
            (entry.dwEventState & SCARD_STATE_EMPTY) != 0) {
          invalidateCardsInReader(cardListName(entry.szReader));
        }
        continue;
      }
    }
    if (readState(*reader, entry)) *changed = true;
    if (*changed && (entry.dwEventState & SCARD_STATE_EMPTY) != 0) {
      invalidateCardsInReader(cardListName(entry.szReader));
    }
  }

  // The reader set is looked at after the readers, so that a reader which
  // this discovery pass drops was still evaluated in this pass, and the
  // caller learns of the drop from the plug-and-play entry.
  if (readerSetEntries) {
    refreshReadersIfChanged(context);
    for (DWORD i = 0; i < cReaders; ++i) {
      if (isPnpName(states[i].szReader) && readReaderSetState(states[i], eventsAtStart)) {
        *changed = true;
      }
    }
  }
  return SCARD_S_SUCCESS;
}

template <typename Entry>
LONG getStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, Entry* rgReaderStates, DWORD cReaders) {
  if (cReaders == 0) return SCARD_S_SUCCESS;
  if (rgReaderStates == nullptr) return SCARD_E_INVALID_PARAMETER;

  const std::uint32_t eventsAtStart = g_readerSetEvents.load();
  const std::uint32_t unusableAtStart = unusableLockWaitsNow();
  DWORD remaining = dwTimeout;
  for (bool firstPass = true;; firstPass = false) {
    const std::uint64_t passStart = tickMs();
    bool changed = false;
    std::shared_ptr<CSCardContext> context;  // kept alive through the pause
    {
      RAIICriticalSection apiLock;
      LONG result = findContext(hContext, context);
      if (result != SCARD_S_SUCCESS) return result;
      const std::uint32_t lookBoundMs =
          dwTimeout == 0 ? kLookBoundMs : std::min<std::uint32_t>(kLookBoundMs, std::max<DWORD>(remaining, 1));
      result = runPass(*context, rgReaderStates, cReaders, eventsAtStart, firstPass, dwTimeout == 0, lookBoundMs,
                       &changed);
      if (result != SCARD_S_SUCCESS) return result;
      // The readers cannot be looked at without their locks: no waiting on.
      if (unusableLockWaitsNow() != unusableAtStart) return kUnusableLockResult;
    }
    if (dwTimeout == 0) {
      if (changed) break;
      return SCARD_E_TIMEOUT;
    }
    // The pass's own time counts too, beyond 50 ms (so that
    // the passes of quick readers keep to the 100 ms grid).
    const std::uint64_t passMs = tickMs() - passStart;
    const std::uint64_t charged = kPollIntervalMs + (passMs > kPassAllowanceMs ? passMs - kPassAllowanceMs : 0);
    context->pauseUnlessCancelled(kPollIntervalMs);
    remaining -= static_cast<DWORD>(std::min<std::uint64_t>(remaining, charged));
    if (changed) break;
    if (remaining == 0) return SCARD_E_TIMEOUT;
  }

  logMessage(kLogDetail, "\treturning SCARD_S_SUCCESS with rgReaderStates: (Hex dump follows...)\n");
  logDump("%s: %b", "", static_cast<const void*>(rgReaderStates),
          static_cast<std::size_t>(cReaders) * sizeof(Entry));
  return SCARD_S_SUCCESS;
}

}  // namespace

extern "C" {

MORVEX_API LONG SCardGetStatusChangeA(SCARDCONTEXT hContext, DWORD dwTimeout,
                                      LPSCARD_READERSTATEA rgReaderStates, DWORD cReaders) {
  return apiCall({"SCardGetStatusChangeA():"}, ApiLock::kSkip,
                 [&] { return getStatusChange(hContext, dwTimeout, rgReaderStates, cReaders); });
}

MORVEX_API LONG SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout,
                                      LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders) {
  return apiCall({"SCardGetStatusChangeW():"}, ApiLock::kSkip,
                 [&] { return getStatusChange(hContext, dwTimeout, rgReaderStates, cReaders); });
}

MORVEX_API LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout,
                                     LPSCARD_READERSTATEA rgReaderStates, DWORD cReaders) {
  return SCardGetStatusChangeA(hContext, dwTimeout, rgReaderStates, cReaders);
}

}  // extern "C"
