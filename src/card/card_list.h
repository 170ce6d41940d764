// The card objects handed to callers (one per connection) and their lookup.
//
// s_cards owns the objects, in the order of their creation; every access is
// under s_lock (registry/globals.h). A card handle names the first object
// in the list whose getHandle() equals it.
//
// Lifetime rule: card objects and readers are deleted only by code that
// holds s_apiLock (and s_lock). A card or reader pointer obtained under
// s_apiLock therefore stays valid until the caller leaves s_apiLock. Code
// that runs without s_apiLock (a wait for a transaction) keeps only handle
// values and lock names, and looks the card up again afterwards.
//
// Every removal deletes the object, which gives back a transaction it holds.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "card/card.h"
#include "morvex/winscard.h"

namespace morvex {

class CSCardContext;
class CSCardReader;
class NamedMutex;

using CardList = std::vector<std::unique_ptr<CSCardCard>>;

// The process-wide card list. Made on first use and never destroyed (like
// s_readers). Guarded by s_lock.
CardList& s_cards();

// The card object of one connection. It is made from the reader's card as
// clone() would make it (same ATR, protocols, power and presence flags,
// active protocol; a new handle value), or with an empty ATR for a
// connection in direct mode.
//
// It remembers its reader's card event count at connect time: a card that
// left the reader since (and may be back, or replaced, by now) has moved the
// count. The connection is then one whose card is gone: it stays in the
// list, and every card call on it answers SCARD_W_REMOVED_CARD until it is
// disconnected or reconnected to the card in the reader now (attach). It
// never reaches another card by itself. A transaction it held ends when the
// card is found gone.
//
// It also remembers the reader's count of power changes (powerEvents) as
// it last knew it: a card reset, powered off or activated anew by another
// handle or process moves the count, and the connection's next call answers
// SCARD_W_RESET_CARD once; its own power changes it notes itself
// (notePower). A card that was merely reset or powered off keeps the card
// event count (see the readers' card records).
//
// It holds its reader's transaction through a lock of its own, opened on
// the reader's transaction lock name: the lock is the same across every
// process, but a thread can wait for it without keeping the card or the
// reader alive (the wait then hands the lock over with adoptTransaction).
class ConnectionCard final : public CSCardCard {
 public:
  ConnectionCard(const CSCardCard& source, CSCardContext* context);
  // Direct mode: an empty ATR on reader, not present, not powered.
  ConnectionCard(CSCardReader* reader, CSCardContext* context);
  // Gives back a transaction this object holds.
  ~ConnectionCard() override;

  // Waits (without a time-out) for the transaction lock unless this object
  // holds it (*pbAlreadyHeld then true). Returns true. The caller must not
  // hold s_apiLock or s_lock when it can wait.
  bool beginTransaction(bool* pbAlreadyHeld = nullptr) override;
  bool endTransaction() override;
  bool isInTransaction() const override;
  // The card's validation, failed (not as a reset) once the reader's card
  // event count moved since the connect.
  bool validate(bool* pbReset, bool bForce) override;

  enum class Check {
    kLive,         // the card is there (state bits in *state)
    kRemoved,      // the card left since the connect (kept until attached)
    kReset,        // reset or powered off by somebody else since the last call (told once)
    kUnavailable,  // the reader's device did not answer
  };
  // Checks the connection against its reader; bForce asks the device
  // afresh. *state (may be null) receives the reader's state bits.
  Check check(bool bForce, std::uint32_t* state = nullptr);
  // Whether the card was found gone (the connection waits for a reconnect).
  bool cardRemoved() const { return m_bRemoved; }
  // Marks the card gone: ends a transaction this object holds.
  void markRemoved();
  // Takes the reader's power count as its own (after a power change this
  // connection made, or asked for).
  void notePower();
  // Connects the object to the card in the reader now (source: the reader's
  // card object): its ATR, protocols, flags and counts.
  void attach(const CSCardCard& source);

  // Made in direct mode: a connection to the reader rather than to a card.
  bool isDirectMode() const { return m_bDirectMode; }

  // The name of the reader's transaction lock (readerLockName of its path).
  const std::string& transactionLockName() const { return m_txLockName; }
  // Takes over a lock the caller took on transactionLockName(). When this
  // object holds the transaction already, the lock given is released.
  void adoptTransaction(std::unique_ptr<NamedMutex> held);

 private:
  std::string m_txLockName;
  bool m_bDirectMode = false;
  std::uint16_t m_readerEvents = 0;  // the reader's card event count at connect time
  std::uint32_t m_powerSeen = 0;     // the reader's power count as this connection knows it
  bool m_bRemoved = false;           // the card left; no card call reaches the reader
  std::unique_ptr<NamedMutex> m_txHeld;  // non-null while in a transaction
};

// Appends card to s_cards (under s_lock) and returns its handle value.
// Every object in s_cards is a ConnectionCard.
std::uint32_t addCard(std::unique_ptr<ConnectionCard> card);

// The object in s_cards whose handle is hCard (the whole pointer-sized
// value must match the zero-extended handle), or null. No validation. The
// caller holds s_lock or s_apiLock.
ConnectionCard* findCard(SCARDHANDLE hCard);

// Looks hCard up for a card call and checks it (ConnectionCard::check).
// Returns SCARD_S_SUCCESS (a live connection; *state the reader's state
// bits), SCARD_E_INVALID_HANDLE (no such handle, *card null),
// SCARD_W_REMOVED_CARD (its card left: the handle stays until disconnected
// or reconnected), SCARD_W_RESET_CARD (the card was reset or powered off by
// somebody else since the handle's last call; told once) or
// SCARD_E_READER_UNAVAILABLE (the device did not answer). *card is the
// object found. The caller holds s_apiLock.
LONG lookupCard(SCARDHANDLE hCard, bool bForce, ConnectionCard** card, std::uint32_t* state = nullptr);

// Looks hCard up and validates it against its reader (under s_lock, so the
// reader's status query runs under it): an unforced validation first, then
// a forced one if that failed. A card whose reader no longer sees it (the
// forced validation fails and *pbReset is false) is removed and deleted.
// Returns true when the handle names a card that stays in the list; *card
// is that object (null when not found). pbReset may be null; it tells a
// present but unpowered card. pbCardGone, when given, tells a handle that
// was found and removed because its card left the reader.
bool isValidCard(SCARDHANDLE hCard, CSCardCard** card, bool* pbReset, bool bForce, bool* pbCardGone = nullptr);

// Removes card from s_cards and deletes it; false when it is not there.
bool removeCard(CSCardCard* card);

// Marks the card gone for every connection (direct ones excepted) whose
// reader's getName() equals readerName (exact bytes): their handles stay
// and answer SCARD_W_REMOVED_CARD. Logs "Invalidating card in reader %s" at
// level 2. Called under s_apiLock (the status tracking, SCardStatusW).
void invalidateCardsInReader(const std::string& readerName);

// Removes and deletes every card whose reader is reader (the registry calls
// it for each reader it deletes, before deleting it).
void removeCardsOfReader(const CSCardReader* reader);

// Removes and deletes every card made in context (on its release).
void removeCardsOfContext(const CSCardContext* context);

// Whether a card object of this process holds reader's transaction.
bool readerInTransactionHere(const CSCardReader* reader);

// The number of cards in s_cards that hold a transaction.
std::uint32_t countCardsInTransaction();

}  // namespace morvex
