#include "card/card.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "readers/reader.h"

namespace morvex {

namespace {

// Process-wide source of card handle values; never reused.
std::atomic<std::uint32_t> s_nextCardHandle{1};

constexpr std::uint8_t kTA = 0x10, kTB = 0x20, kTC = 0x40, kTD = 0x80;

std::int32_t clampAtrLen(const std::uint8_t* atr, std::int32_t atrLen) {
  if (atr == nullptr || atrLen <= 0) return 0;
  return std::min(atrLen, kMaxCardAtrLen);
}

}  // namespace

// ISO/IEC 7816-3: TS, T0, then the interface bytes. Each Y nibble (T0 and
// every TDi) announces TA, TB, TC, TD of the next group in this order; the
// low nibble of each TDi names a protocol. Every index is checked against
// length before it is read.
std::uint32_t atrProtocols(const std::uint8_t* atr, std::size_t length) {
  if (atr == nullptr || length < 2) return 0;
  std::uint32_t mask = 0;
  std::uint8_t y = atr[1];
  std::size_t pos = 2;
  while (y & kTD) {
    if (y & kTA) ++pos;
    if (y & kTB) ++pos;
    if (y & kTC) ++pos;
    if (pos >= length) break;  // TDi announced but not there
    const std::uint8_t td = atr[pos++];
    switch (td & 0x0F) {
      case 0: mask |= SCARD_PROTOCOL_T0; break;
      case 1: mask |= SCARD_PROTOCOL_T1; break;
      default: break;
    }
    y = td;
  }
  return mask;
}

std::uint8_t atrTA1(const std::uint8_t* atr, std::size_t length) {
  if (atr == nullptr || length < 3) return 0;
  return (atr[1] & kTA) ? atr[2] : 0;
}

CSCardCard::CSCardCard(CSCardReader* reader, const std::uint8_t* atr, std::int32_t atrLen)
    : m_reader(reader), m_hCard(s_nextCardHandle.fetch_add(1)) {
  m_atrLen = clampAtrLen(atr, atrLen);
  if (m_atrLen > 0) std::memcpy(m_atr, atr, static_cast<std::size_t>(m_atrLen));
  m_bDirect = m_atrLen == 0;
  // Not virtual dispatch: a derived object is not built yet.
  CSCardCard::parseAtr();
}

CSCardCard::~CSCardCard() { CSCardCard::endTransaction(); }

bool CSCardCard::parseAtr() {
  m_protocols = atrProtocols(m_atr, static_cast<std::size_t>(m_atrLen));
  return true;
}

std::unique_ptr<CSCardCard> CSCardCard::clone() const {
  auto copy = std::make_unique<CSCardCard>(m_reader, m_atr, m_atrLen);
  copy->m_activeProtocol = m_activeProtocol;
  copy->m_bPowered = m_bPowered;
  copy->m_bPresent = m_bPresent;
  copy->m_context = m_context;
  return copy;
}

bool CSCardCard::setAtr(const std::uint8_t* atr, std::int32_t atrLen) {
  m_atrLen = clampAtrLen(atr, atrLen);
  std::memset(m_atr, 0, sizeof m_atr);
  if (m_atrLen > 0) std::memcpy(m_atr, atr, static_cast<std::size_t>(m_atrLen));
  parseAtr();
  return true;
}

const std::uint8_t* CSCardCard::getAtr() const { return m_atr; }

std::uint8_t CSCardCard::getTA1() const { return atrTA1(m_atr, static_cast<std::size_t>(m_atrLen)); }

std::int32_t CSCardCard::getAtrLen() const { return m_atrLen; }

CSCardReader* CSCardCard::getReader() const { return m_reader; }

std::uint32_t CSCardCard::getProtocols() const { return m_protocols; }

bool CSCardCard::beginTransaction(bool* pbAlreadyHeld) {
  if (!m_bInTransaction) {
    if (m_reader != nullptr) m_reader->lockTransaction();
    m_bInTransaction = true;
    if (pbAlreadyHeld != nullptr) *pbAlreadyHeld = false;
  } else if (pbAlreadyHeld != nullptr) {
    *pbAlreadyHeld = true;
  }
  return true;
}

bool CSCardCard::endTransaction() {
  if (m_bInTransaction) {
    m_bInTransaction = false;
    if (m_reader != nullptr) m_reader->unlockTransaction();
  }
  return true;
}

bool CSCardCard::isInTransaction() const { return m_bInTransaction; }

std::uint32_t CSCardCard::getHandle() const { return m_hCard; }

// A direct card is always valid. Otherwise a card counts as valid while its
// reader sees a card present that is not unpowered; present but unpowered
// means the card was reset (*pbReset 1). After invalidate() an unforced
// validation fails at once.
bool CSCardCard::validate(bool* pbReset, bool bForce) {
  if (m_bDirect) return true;
  if (pbReset != nullptr) *pbReset = !m_bValid;
  if (!m_bValid && !bForce) return false;
  std::uint32_t state = 0;
  if (m_reader != nullptr && !m_reader->getCurrentStatus(&state, bForce)) state = 0;
  const bool present = (state & SCARD_STATE_PRESENT) != 0;
  const bool unpowered = (state & SCARD_STATE_UNPOWERED) != 0 && (state & SCARD_STATE_INUSE) == 0;
  m_bValid = present && !unpowered;
  if (pbReset != nullptr) *pbReset = present && unpowered;
  return m_bValid;
}

void CSCardCard::invalidate() { m_bValid = false; }

void CSCardCard::copyAtrTo(SCARD_READERSTATE* record) const {
  if (record == nullptr) return;
  const std::size_t n = std::min(static_cast<std::size_t>(m_atrLen), sizeof record->rgbAtr);
  std::memcpy(record->rgbAtr, m_atr, n);
  record->cbAtr = n;
}

}  // namespace morvex
