/*
 * Keeps the tag's memory as a vector of four-byte pages and applies the page rules to each read,
 * write and version request. The constructor lays out UID, check bytes, lock page and capability
 * container from the model's row in a constant table. The three commands first look at a shared
 * halted flag, which a refusal sets, so after one NAK they give NoAnswer until wake() clears it.
 * Lock state has no copy of its own: it is worked out from page 2 when needed.
 */
#include "model/type2_tag.h"

#include <algorithm>

namespace mvxsim {

namespace {

struct ModelFacts {
  Type2Tag::Model model;
  int pages;
  std::uint8_t ccSize;       // CC byte 2: data area in units of 8 bytes
  std::uint8_t storageSize;  // GET_VERSION byte 6; 0: no GET_VERSION
};
// For kNtag213 the size byte 0x12 is 18 units, so 144 bytes or 36 pages: pages 4 to 39 of the 45.
constexpr ModelFacts kModels[] = {
    {Type2Tag::Model::kUltralight, 16, 0x06, 0x00},
    {Type2Tag::Model::kNtag213, 45, 0x12, 0x0F},
    {Type2Tag::Model::kNtag215, 135, 0x3E, 0x11},
    {Type2Tag::Model::kNtag216, 231, 0x6D, 0x13},
};

const ModelFacts& factsOf(Type2Tag::Model model) {
  for (const ModelFacts& f : kModels)
    if (f.model == model) return f;
  return kModels[0];
}

constexpr int kLockPage = 2;
constexpr int kCcPage = 3;
constexpr int kFirstUserPage = 4;

}  // namespace

Type2Tag::Type2Tag(Model model, const std::vector<std::uint8_t>& uid)
    : m_model(model), m_pages(static_cast<std::size_t>(factsOf(model).pages)) {
  for (Page& p : m_pages) p.fill(0);
  std::array<std::uint8_t, 7> u{};
  // At most seven bytes are taken; a shorter UID leaves zeros in the rest, so the check bytes
  // still have defined input.
  std::copy(uid.begin(), uid.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(uid.size(), 7)), u.begin());
  // UID bytes 04 11 22 give 88 ^ 04 ^ 11 ^ 22 = BF as the check byte.
  m_pages[0] = {u[0], u[1], u[2], static_cast<std::uint8_t>(0x88 ^ u[0] ^ u[1] ^ u[2])};
  m_pages[1] = {u[3], u[4], u[5], u[6]};
  m_pages[2] = {static_cast<std::uint8_t>(u[3] ^ u[4] ^ u[5] ^ u[6]), 0x48, 0x00, 0x00};
  m_pages[3] = {0xE1, 0x10, factsOf(model).ccSize, 0x00};
  if (model != Model::kUltralight) {
    // An empty NDEF message, then the terminator TLV.
    m_pages[kFirstUserPage] = {0x03, 0x00, 0xFE, 0x00};
    // Configuration: CFG0 with AUTH0 = FF (no page protected by password).
    m_pages[m_pages.size() - 4] = {0x04, 0x00, 0x00, 0xFF};
  }
}

Type2Tag::Result Type2Tag::refuse() {
  m_halted = true;
  return Result::Nak;
}

// Lock byte 0 bit 0 freezes the CC's lock bit, bit 1 those of pages 4-9,
// bit 2 those of pages 10-15.
bool Type2Tag::lockBitsFrozen(int page) const {
  const std::uint8_t lock0 = m_pages[kLockPage][2];
  if (page == kCcPage) return (lock0 & 0x01) != 0;
  if (page >= 4 && page <= 9) return (lock0 & 0x02) != 0;
  if (page >= 10 && page <= 15) return (lock0 & 0x04) != 0;
  return false;
}

// Page 2 must count as unlocked here, or write() could not reach the lock bytes. Page 5 tests bit
// 5 of lock byte 0, page 10 bit 2 of lock byte 1.
bool Type2Tag::pageLocked(int page) const {
  if (page < kCcPage || page > 15) return false;
  const std::uint8_t lock0 = m_pages[kLockPage][2];
  const std::uint8_t lock1 = m_pages[kLockPage][3];
  return page < 8 ? (lock0 >> page) & 1 : (lock1 >> (page - 8)) & 1;
}

Type2Tag::Result Type2Tag::read(int page, std::array<std::uint8_t, 16>& out) {
  if (m_halted) return Result::NoAnswer;
  if (page < 0 || page >= pageCount()) return refuse();
  for (int i = 0; i < 4; ++i) {
    // With 45 pages, a read at page 43 returns pages 43, 44, 0 and 1.
    const Page& p = m_pages[static_cast<std::size_t>((page + i) % pageCount())];
    std::copy(p.begin(), p.end(), out.begin() + 4 * i);
  }
  return Result::Ok;
}

Type2Tag::Result Type2Tag::write(int page, const Page& data) {
  if (m_halted) return Result::NoAnswer;
  if (page < kLockPage || page >= pageCount() || pageLocked(page)) return refuse();
  Page& dst = m_pages[static_cast<std::size_t>(page)];
  if (page == kLockPage) {
    // Bits of a frozen group stay as they are.
    std::uint8_t lock0 = data[2];
    std::uint8_t lock1 = data[3];
    // The freeze bits are tested as stored before this write, so a single write can set lock bits
    // together with the bit that freezes them.
    if (lockBitsFrozen(kCcPage)) lock0 &= static_cast<std::uint8_t>(~0x08);
    if (lockBitsFrozen(4)) {
      lock0 &= static_cast<std::uint8_t>(~0xF0);
      lock1 &= static_cast<std::uint8_t>(~0x03);
    }
    if (lockBitsFrozen(10)) lock1 &= static_cast<std::uint8_t>(~0xFC);
    dst[2] |= lock0;
    dst[3] |= lock1;
    return Result::Ok;
  }
  if (page == kCcPage) {
    for (std::size_t i = 0; i < 4; ++i) dst[i] |= data[i];
    return Result::Ok;
  }
  dst = data;
  return Result::Ok;
}

Type2Tag::Result Type2Tag::getVersion(std::array<std::uint8_t, 8>& out) {
  if (m_halted) return Result::NoAnswer;
  const ModelFacts& f = factsOf(m_model);
  // The refusal also halts the tag, so a caller probing for the model must call wake() before its
  // next command.
  if (f.storageSize == 0) return refuse();
  // Header, vendor NXP, type NTAG, subtype, major, minor, storage size,
  // protocol ISO/IEC 14443-3.
  out = {0x00, 0x04, 0x04, 0x02, 0x01, 0x00, f.storageSize, 0x03};
  return Result::Ok;
}

}  // namespace mvxsim
