#include "card/nfc_card.h"

#include <algorithm>

namespace morvex {

namespace {

constexpr std::uint8_t kDefaultHistorical[] = {'N', 'o', ' ', 'H', 'B', ' ', 'N',
                                                'F', 'C', ' ', 'C', 'a', 'r', 'd'};

// 3B 8k 80 01 <historical> TCK.
std::vector<std::uint8_t> contactlessAtr(const std::uint8_t* historical, std::size_t k) {
  // T0 has four bits for the count; 16 would spill into the upper half and turn 0x80 into 0x90.
  k = std::min(k, kMaxHistoricalBytes);
  std::vector<std::uint8_t> atr;
  atr.reserve(k + 5);
  atr.push_back(0x3B);
  atr.push_back(static_cast<std::uint8_t>(0x80 | k));
  atr.push_back(0x80);
  atr.push_back(0x01);
  atr.insert(atr.end(), historical, historical + k);
  std::uint8_t tck = 0;
  for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

std::vector<std::uint8_t> defaultAtr() {
  return contactlessAtr(kDefaultHistorical, sizeof kDefaultHistorical);
}

}  // namespace

StorageKind storageKindOf(std::uint8_t sak, std::uint16_t atqa) {
  (void)atqa;
  if (sak & 0x20) return StorageKind::kNone;
  // Bit 7 (another UID level) and bit 5 (ISO/IEC 14443-4, off here) aside,
  // the SAK tells the family.
  switch (sak & 0x5F) {
    case 0x08: return StorageKind::kClassic1K;
    case 0x18: return StorageKind::kClassic4K;
    case 0x09: return StorageKind::kClassicMini;
    case 0x00: return StorageKind::kType2;
    default: return StorageKind::kOther;
  }
}

bool isMifareClassic(StorageKind kind) {
  return kind == StorageKind::kClassic1K || kind == StorageKind::kClassic4K || kind == StorageKind::kClassicMini;
}

std::uint16_t storageCardName(StorageKind kind) {
  switch (kind) {
    case StorageKind::kClassic1K: return 0x0001;
    case StorageKind::kClassic4K: return 0x0002;
    case StorageKind::kType2: return 0x0003;
    case StorageKind::kClassicMini: return 0x0026;
    case StorageKind::kNone:
    case StorageKind::kOther: break;
  }
  return 0x0000;
}

std::vector<std::uint8_t> buildStorageAtr(StorageKind kind) {
  constexpr std::uint8_t kStandardIso14443A3 = 0x03;
  const std::uint16_t name = storageCardName(kind);
  // T0 8F: 15 historical bytes; TD1 80, TD2 01; then the PC/SC
  // registered-application tag 4F, length 0C, RID A0 00 00 03 06, the
  // standard, the card name and four bytes for future use.
  const std::uint8_t historical[15] = {0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, kStandardIso14443A3,
                                       static_cast<std::uint8_t>(name >> 8), static_cast<std::uint8_t>(name),
                                       0x00, 0x00, 0x00, 0x00};
  return contactlessAtr(historical, sizeof historical);
}

std::vector<std::uint8_t> buildNoHistoricalBytesAtr() { return defaultAtr(); }

std::vector<std::uint8_t> buildTypeAAtr(const std::uint8_t* ats, std::size_t available) {
  if (ats == nullptr || available == 0) return defaultAtr();
  // TL counts itself; bytes it claims beyond what the target data held are
  // not there to be read.
  const std::size_t tl = std::min<std::size_t>(ats[0], available);
  if (tl <= 3) return defaultAtr();
  const std::uint8_t t0 = ats[1];
  // Counts the interface bytes T0 announces, which stand before the historical bytes. For the ATS
  // 06 75 77 81 02 80, n is 3, so one historical byte is left at offset 5 and the ATR is 3B 81 80
  // 01 80 80.
  const std::size_t n = ((t0 & 0x10) ? 1 : 0) + ((t0 & 0x20) ? 1 : 0) + ((t0 & 0x40) ? 1 : 0);
  if (tl < 2 + n) return defaultAtr();  // interface bytes cut off: no historical bytes
  return contactlessAtr(ats + 2 + n, tl - 2 - n);
}

std::vector<std::uint8_t> buildTypeBAtr(const std::uint8_t* data, std::size_t available) {
  constexpr std::size_t kAtqbSize = 12;
  if (data == nullptr || available < kAtqbSize) return defaultAtr();
  std::uint8_t historical[8];
  // Fills the first seven of the eight bytes; the last comes from the ATTRIB answer.
  std::copy(data + 5, data + 12, historical);  // application data, protocol info
  // data[12] is the answer's length and data[13] its first byte, so at least 14 bytes must be
  // there.
  const bool attrib = available > 13 && data[12] > 0;
  historical[7] = attrib ? data[13] : 0;
  return contactlessAtr(historical, sizeof historical);
}

CSCardNfcCard::CSCardNfcCard(CSCardReader* reader, const std::uint8_t* atr, std::int32_t atrLen)
    : CSCardCard(reader, atr, atrLen) {}

void CSCardNfcCard::updateAts(const std::uint8_t* ats, std::uint32_t length) {
  if (ats == nullptr) length = 0;
  if (length > 0) {
    // TL bytes, as far as the target data held them and the copy takes.
    const std::size_t n = std::min<std::size_t>({ats[0], length, kAtsStoreSize});
    std::copy(ats, ats + n, m_ats);
    // Clears what a longer ATS from an earlier poll left behind.
    std::fill(m_ats + n, m_ats + kAtsStoreSize, 0);
    m_atsLen = n;
  }
  const std::vector<std::uint8_t> atr = buildTypeAAtr(ats, length);
  setAtr(atr.data(), static_cast<std::int32_t>(atr.size()));
}

void CSCardNfcCard::updateStorage(StorageKind kind, bool pcscLayout) {
  std::fill(m_ats, m_ats + kAtsStoreSize, 0);
  m_atsLen = 0;
  const std::vector<std::uint8_t> atr = pcscLayout ? buildStorageAtr(kind) : defaultAtr();
  setAtr(atr.data(), static_cast<std::int32_t>(atr.size()));
}

void CSCardNfcCard::updateAts(const TypeBData& typeB) {
  const std::vector<std::uint8_t> atr = buildTypeBAtr(typeB.data, typeB.data ? typeB.length : 0);
  setAtr(atr.data(), static_cast<std::int32_t>(atr.size()));
}

}  // namespace morvex
