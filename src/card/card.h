// CSCardCard: the library's record of one card.
//
// Every reader keeps one card object of its own for the card in its slot;
// every connection gets a copy (clone) with its own handle value,
// transaction flag and validity flag. The object holds the ATR (at most 36
// bytes), the protocols the ATR offers, the protocol in use, the power and
// presence flags, and whether it holds its reader's transaction lock.
//
// Handle values come from a process-wide 32-bit counter starting at 1; every
// card object, the readers' own and the copies alike, takes the next one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "morvex/winscard.h"

namespace morvex {

class CSCardContext;
class CSCardReader;

// Size of the stored ATR; a longer ATR is cut to this.
constexpr std::int32_t kMaxCardAtrLen = 36;

// The protocol mask an ATR offers (SCARD_PROTOCOL_T0 / _T1 from the TDi
// bytes); 0 without TD1. Reads nothing at or past atr + length.
std::uint32_t atrProtocols(const std::uint8_t* atr, std::size_t length);
// TA1 when T0 announces it and the ATR holds it, else 0.
std::uint8_t atrTA1(const std::uint8_t* atr, std::size_t length);

class CSCardCard {
 public:
  // atrLen bytes of atr (cut to 36; a negative length counts as 0; atr may
  // be null when atrLen is 0). An empty ATR makes a direct card, which
  // always validates.
  CSCardCard(CSCardReader* reader, const std::uint8_t* atr, std::int32_t atrLen);
  // Ends a transaction this object holds.
  virtual ~CSCardCard();
  CSCardCard(const CSCardCard&) = delete;
  CSCardCard& operator=(const CSCardCard&) = delete;

  // ---- Virtual operations, in slot order ---------------------------------
  virtual bool parseAtr();
  // A plain CSCardCard on the same reader and ATR with a new handle; copies
  // m_activeProtocol, m_bPowered, m_bPresent, m_context; not in a
  // transaction.
  virtual std::unique_ptr<CSCardCard> clone() const;
  // Stores the ATR (cut to 36) and parses it; m_bDirect stays.
  virtual bool setAtr(const std::uint8_t* atr, std::int32_t atrLen);
  virtual const std::uint8_t* getAtr() const;
  virtual std::uint8_t getTA1() const;
  virtual std::int32_t getAtrLen() const;
  virtual CSCardReader* getReader() const;
  virtual std::uint32_t getProtocols() const;
  // Takes the reader's transaction lock unless this object holds it already
  // (*pbAlreadyHeld then 1, no wait). Returns true.
  virtual bool beginTransaction(bool* pbAlreadyHeld = nullptr);
  // Gives the lock back if this object holds it. Returns true.
  virtual bool endTransaction();
  virtual bool isInTransaction() const;
  virtual std::uint32_t getHandle() const;
  // Re-checks the card against its reader's state (see card.cpp).
  virtual bool validate(bool* pbReset, bool bForce);
  virtual void invalidate();

  // Copies the ATR into a reader-state record, capped at its rgbAtr; sets
  // cbAtr to the bytes copied.
  void copyAtrTo(SCARD_READERSTATE* record) const;

  // Kept up to date on the reader's own object; read and set by the
  // connection functions and the reader kinds.
  bool m_bPowered = false;
  bool m_bPresent = false;
  bool m_bPpsDone = false;
  std::uint32_t m_activeProtocol = 0;
  CSCardContext* m_context = nullptr;

 protected:
  std::int32_t m_atrLen = 0;
  std::uint8_t m_atr[kMaxCardAtrLen] = {};
  CSCardReader* m_reader = nullptr;
  std::uint32_t m_protocols = 0;
  bool m_bInTransaction = false;
  bool m_bValid = true;
  std::uint32_t m_hCard = 0;
  bool m_bDirect = false;
};

}  // namespace morvex
