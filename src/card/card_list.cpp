#include "card/card_list.h"

#include <algorithm>
#include <utility>

#include "diag/log.h"
#include "platform/library_hooks.h"
#include "platform/named_mutex.h"
#include "readers/reader.h"
#include "registry/globals.h"

namespace morvex {

namespace {

std::string txLockNameOf(const CSCardReader* reader) {
  return reader != nullptr ? readerLockName(reader->getPath()) : std::string();
}

// A handle value as the caller holds it: zero-extended, so a value with
// any upper bit set names no card.
bool handleMatches(const CSCardCard& card, SCARDHANDLE hCard) {
  return static_cast<SCARDHANDLE>(std::uint64_t{card.getHandle()}) == hCard;
}

template <typename Predicate>
void removeCardsIf(Predicate matches) {
  // The doomed objects leave the list first and are deleted afterwards, so
  // a destructor never runs while the list is half rewritten.
  CardList doomed;
  CriticalSectionGuard guard(s_lock());
  CardList& cards = s_cards();
  // erase returns the element after the removed one, so the iterator moves on by itself only when
  // nothing was taken out. The emptied pointer is erased at once, so the predicate never meets a
  // null entry.
  for (auto it = cards.begin(); it != cards.end();) {
    if (matches(**it)) {
      doomed.push_back(std::move(*it));
      it = cards.erase(it);
    } else {
      ++it;
    }
  }
  // Deletes while s_lock is still held. Left to the end of the scope, the objects would go after
  // guard had released the lock, because doomed is declared first.
  doomed.clear();
}

}  // namespace

CardList& s_cards() {
  static NeverDestroyed<CardList> list;  // never destroyed: see globals.h
  return list.get();
}

// ---------------------------------------------------------------------------
// ConnectionCard

ConnectionCard::ConnectionCard(const CSCardCard& source, CSCardContext* context)
    : CSCardCard(source.getReader(), source.getAtr(), source.getAtrLen()),
      m_txLockName(txLockNameOf(source.getReader())) {
  m_activeProtocol = source.m_activeProtocol;
  m_bPowered = source.m_bPowered;
  m_bPresent = source.m_bPresent;
  m_context = context;
  if (const CSCardReader* reader = source.getReader()) {
    m_readerEvents = reader->eventCount();
    m_powerSeen = reader->powerEvents();
  }
}

// The empty ATR makes the base a direct card. m_readerEvents stays 0 here, which does no harm
// because validate skips the count comparison in direct mode.
ConnectionCard::ConnectionCard(CSCardReader* reader, CSCardContext* context)
    : CSCardCard(reader, nullptr, 0), m_txLockName(txLockNameOf(reader)), m_bDirectMode(true) {
  m_context = context;
}

// The base destructor cannot reach this override, so the lock in m_txHeld has to be given back
// here.
ConnectionCard::~ConnectionCard() { ConnectionCard::endTransaction(); }

bool ConnectionCard::beginTransaction(bool* pbAlreadyHeld) {
  if (m_txHeld) {
    if (pbAlreadyHeld != nullptr) *pbAlreadyHeld = true;
    return true;
  }
  auto held = std::make_unique<NamedMutex>(m_txLockName, NamedMutexScope::kUser);
  held->Wait();
  // Stored only after the wait has returned, so a non-null m_txHeld means the lock was waited for,
  // and isInTransaction stays false for a thread still waiting.
  m_txHeld = std::move(held);
  if (pbAlreadyHeld != nullptr) *pbAlreadyHeld = false;
  return true;
}

bool ConnectionCard::endTransaction() {
  if (m_txHeld) {
    std::unique_ptr<NamedMutex> held = std::move(m_txHeld);
    held->Signal();
  }
  return true;
}

bool ConnectionCard::isInTransaction() const { return m_txHeld != nullptr; }

// The reader is asked first (the look may learn that the card left); then
// the count tells whether the card is still the one connected to.
bool ConnectionCard::validate(bool* pbReset, bool bForce) {
  const bool valid = CSCardCard::validate(pbReset, bForce);
  // The count overrules a good base result. With count 4 at connect and 5 now, the connection
  // fails even if a card is present again, since it may be another one.
  if (m_bDirectMode || m_reader == nullptr || m_reader->eventCount() == m_readerEvents) return valid;
  logMessage(kLogEvent, "isValidCard(): hCard:0x%08X: its card left the reader", getHandle());
  m_bValid = false;
  // Clears a reset the base check may have reported: isValidCard deletes the card only when the
  // forced check fails with reset false.
  if (pbReset != nullptr) *pbReset = false;
  return false;
}

ConnectionCard::Check ConnectionCard::check(bool bForce, std::uint32_t* state) {
  if (state != nullptr) *state = 0;
  if (m_bDirectMode || m_reader == nullptr) return Check::kLive;
  if (m_bRemoved) return Check::kRemoved;
  std::uint32_t bits = 0;
  // A cached look that finds no card is asked again afresh.
  bool answered = m_reader->getCurrentStatus(&bits, bForce);
  if (answered && !bForce && (bits & SCARD_STATE_PRESENT) == 0) answered = m_reader->getCurrentStatus(&bits, true);
  if (!answered) return Check::kUnavailable;
  if (state != nullptr) *state = bits;
  if ((bits & SCARD_STATE_PRESENT) == 0 || m_reader->eventCount() != m_readerEvents) {
    logMessage(kLogEvent, "isValidCard(): hCard:0x%08X: its card left the reader", getHandle());
    markRemoved();
    return Check::kRemoved;
  }
  if (m_reader->powerEvents() != m_powerSeen) {
    logMessage(kLogEvent, "isValidCard(): hCard:0x%08X: the card was reset or powered off meanwhile", getHandle());
    m_powerSeen = m_reader->powerEvents();
    return Check::kReset;
  }
  return Check::kLive;
}

void ConnectionCard::markRemoved() {
  if (m_bDirectMode) return;
  m_bRemoved = true;
  m_bValid = false;
  m_bPresent = false;
  m_bPowered = false;
  endTransaction();
}

void ConnectionCard::notePower() {
  if (m_reader != nullptr) m_powerSeen = m_reader->powerEvents();
}

void ConnectionCard::attach(const CSCardCard& source) {
  setAtr(source.getAtr(), source.getAtrLen());
  m_bDirect = source.getAtrLen() == 0;
  m_activeProtocol = source.m_activeProtocol;
  m_bPowered = source.m_bPowered;
  m_bPresent = source.m_bPresent;
  m_bRemoved = false;
  m_bValid = true;
  if (m_reader != nullptr) {
    m_readerEvents = m_reader->eventCount();
    m_powerSeen = m_reader->powerEvents();
  }
}

void ConnectionCard::adoptTransaction(std::unique_ptr<NamedMutex> held) {
  if (!held) return;
  // endTransaction signals one lock object, so a second one is given back at once instead of
  // replacing the one held.
  if (m_txHeld) {
    held->Signal();
    return;
  }
  m_txHeld = std::move(held);
}

// ---------------------------------------------------------------------------
// The list

LONG lookupCard(SCARDHANDLE hCard, bool bForce, ConnectionCard** card, std::uint32_t* state) {
  *card = nullptr;
  if (state != nullptr) *state = 0;
  CriticalSectionGuard guard(s_lock());
  ConnectionCard* found = findCard(hCard);
  if (found == nullptr) {
    logMessage(kLogError, "INVALID hCard:0x%08X", static_cast<std::uint32_t>(static_cast<unsigned long>(hCard)));
    return SCARD_E_INVALID_HANDLE;
  }
  *card = found;
  switch (found->check(bForce, state)) {
    case ConnectionCard::Check::kLive:
      return SCARD_S_SUCCESS;
    case ConnectionCard::Check::kRemoved:
      return SCARD_W_REMOVED_CARD;
    case ConnectionCard::Check::kReset:
      return SCARD_W_RESET_CARD;
    case ConnectionCard::Check::kUnavailable:
      break;
  }
  return SCARD_E_READER_UNAVAILABLE;
}

std::uint32_t addCard(std::unique_ptr<ConnectionCard> card) {
  // Read before the move below, which leaves card null.
  const std::uint32_t handle = card->getHandle();
  CriticalSectionGuard guard(s_lock());
  s_cards().push_back(std::move(card));
  return handle;
}

ConnectionCard* findCard(SCARDHANDLE hCard) {
  CriticalSectionGuard guard(s_lock());
  for (const auto& card : s_cards()) {
    // The downcast is unchecked and relies on addCard accepting nothing but ConnectionCard
    // objects.
    if (handleMatches(*card, hCard)) return static_cast<ConnectionCard*>(card.get());
  }
  return nullptr;
}

bool isValidCard(SCARDHANDLE hCard, CSCardCard** card, bool* pbReset, bool bForce, bool* pbCardGone) {
  if (pbCardGone != nullptr) *pbCardGone = false;
  bool reset = false;
  bool* resetOut = pbReset != nullptr ? pbReset : &reset;
  *card = nullptr;
  // For the log lines only; the lookup compares the full value. On a 64-bit system 0x100000007 is
  // logged as 0x00000007 but does not match card 7.
  const auto hCard32 = static_cast<std::uint32_t>(static_cast<unsigned long>(hCard));
  bool found = false;
  {
    CriticalSectionGuard guard(s_lock());
    CardList& cards = s_cards();
    auto it = std::find_if(cards.begin(), cards.end(),
                           [hCard](const std::unique_ptr<CSCardCard>& c) { return handleMatches(*c, hCard); });
    if (it != cards.end()) {
      CSCardCard* object = it->get();
      found = true;
      *card = object;
      logMessage(kLogDetail, "isValidCard(): FOUND hCard:0x%08X -> %p, ", hCard32, static_cast<void*>(object));
      bool valid = object->validate(resetOut, bForce);
      logMessage(kLogDetail, "1: hCard:0x%08X (%p), bForce=%d, bValid=%d", hCard32, static_cast<void*>(object),
                 bForce ? 1 : 0, valid ? 1 : 0);
      if (!valid) {
        valid = object->validate(resetOut, true);
        logMessage(kLogError, "2: hCard:0x%08X (%p), bForce=%d, bValid=%d", hCard32, static_cast<void*>(object),
                   bForce ? 1 : 0, valid ? 1 : 0);
        // A failed forced check with reset true keeps the card: the function then returns true and
        // the caller learns of the reset through pbReset.
        if (!valid && !*resetOut) {
          logMessage(kLogError, "FOUND INVALID hCard:0x%08X (%p), bForce=%d, bValid=%d", hCard32,
                     static_cast<void*>(object), bForce ? 1 : 0, 0);
          // Taken out of the vector before the erase, so the destructor runs on return, after the
          // list is whole again and before guard lets go of s_lock.
          std::unique_ptr<CSCardCard> doomed = std::move(*it);
          cards.erase(it);
          *card = nullptr;
          if (pbCardGone != nullptr) *pbCardGone = true;
          return false;
        }
      }
    }
  }
  if (found) return true;
  logMessage(kLogError, "INVALID hCard:0x%08X", hCard32);
  return false;
}

bool removeCard(CSCardCard* card) {
  std::unique_ptr<CSCardCard> doomed;
  CriticalSectionGuard guard(s_lock());
  CardList& cards = s_cards();
  // Compares addresses without reading through card, so a pointer that is not in the list just
  // gives false.
  auto it = std::find_if(cards.begin(), cards.end(),
                         [card](const std::unique_ptr<CSCardCard>& c) { return c.get() == card; });
  if (it == cards.end()) return false;
  doomed = std::move(*it);
  cards.erase(it);
  return true;
}

void invalidateCardsInReader(const std::string& readerName) {
  logMessage(kLogEntry, "Invalidating card in reader %s", readerName.c_str());
  CriticalSectionGuard guard(s_lock());
  for (const auto& card : s_cards()) {
    const CSCardReader* reader = card->getReader();
    if (reader != nullptr && reader->getName() == readerName) static_cast<ConnectionCard*>(card.get())->markRemoved();
  }
}

void removeCardsOfReader(const CSCardReader* reader) {
  removeCardsIf([reader](const CSCardCard& card) { return card.getReader() == reader; });
}

void removeCardsOfContext(const CSCardContext* context) {
  removeCardsIf([context](const CSCardCard& card) { return card.m_context == context; });
}

bool readerInTransactionHere(const CSCardReader* reader) {
  CriticalSectionGuard guard(s_lock());
  for (const auto& card : s_cards()) {
    // Sees only holds of this process; a transaction held by another process on the same lock name
    // does not show here.
    if (card->getReader() == reader && card->isInTransaction()) return true;
  }
  return false;
}

std::uint32_t countCardsInTransaction() {
  CriticalSectionGuard guard(s_lock());
  std::uint32_t count = 0;
  for (const auto& card : s_cards()) {
    if (card->isInTransaction()) ++count;
  }
  return count;
}

}  // namespace morvex
