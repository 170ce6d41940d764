// What the card exports (connect, transmit, transactions, status) share.
#pragma once
#include <cstdint>

#include "card/card.h"
#include "morvex/winscard.h"
#include "readers/reader.h"

namespace morvex {

// The library carries APDU, response and control lengths in 16 bits.
constexpr DWORD kMaxApiLength = 0xFFFF;

// A caller's buffer size as the library uses it: a larger buffer counts as
// one of 65535 bytes (every response fits in that), so a large buffer is
// never cut into a small one.
inline std::uint16_t cappedLength(DWORD length) {
  return static_cast<std::uint16_t>(length > kMaxApiLength ? kMaxApiLength : length);
}

// The protocol a connection gets once the caller's and the card's protocols
// are known to meet: T=0 when both allow it, else T=1.
inline std::uint32_t chooseProtocol(std::uint32_t cardProtocols, DWORD preferred) {
  return (cardProtocols & preferred & SCARD_PROTOCOL_T0) != 0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
}

// Only T=0 and T=1 can be negotiated with a card; any other bit a caller
// sets (pcsc-lite's SCARD_PROTOCOL_RAW 4, WinSCard's 0x10000, T=15) meets
// nothing.
inline bool protocolsMeet(std::uint32_t cardProtocols, DWORD preferred) {
  return (cardProtocols & preferred & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) != 0;
}

// Before an exchange on a live connection whose reader shows the card
// unpowered (somebody powered it off; the connection was told so once): the
// card is powered up again and set up for the connection's protocol. False
// when that failed.
inline bool powerUpIfNeeded(CSCardReader& reader, CSCardCard& connection, std::uint32_t state) {
  if ((state & SCARD_STATE_UNPOWERED) == 0) return true;
  if (!reader.getStatus(nullptr)) return false;
  CSCardCard* readerCard = reader.getCard();
  if (readerCard == nullptr || !readerCard->m_bPresent) return false;
  readerCard->m_activeProtocol = connection.m_activeProtocol;
  return reader.selectProtocol();
}

// Holds a reader's use lock for a scope.
class ReaderUseLock {
 public:
  explicit ReaderUseLock(CSCardReader& reader) : m_reader(reader), m_held(m_reader.lockReader()) {}
  // The lock that the caller has taken already.
  enum class Taken { kAlready };
  ReaderUseLock(CSCardReader& reader, Taken) : m_reader(reader), m_held(true) {}
  ~ReaderUseLock() {
    if (m_held) m_reader.unlockReader();
  }
  ReaderUseLock(const ReaderUseLock&) = delete;
  ReaderUseLock& operator=(const ReaderUseLock&) = delete;
  // False when the lock cannot be used (the call then fails; see
  // kUnusableLockResult).
  bool held() const { return m_held; }

 private:
  CSCardReader& m_reader;
  bool m_held;
};

}  // namespace morvex
