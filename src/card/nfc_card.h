// The contactless reader's card object and the ATR it shows for a tag.
//
// A contactless card has no ATR of its own. What the poll delivered is
// turned into the layout PC/SC uses for contactless cards:
//
//   type A, ISO/IEC 14443-4:   3B 8k 80 01 <k historical bytes of the ATS> TCK
//   type A without usable ATS: 3B 8E 80 01 "No HB NFC Card" TCK
//   type B:                    3B 88 80 01 <ATQB application data (4)>
//                              <ATQB protocol info (3)> <ATTRIB byte 1 or 0> TCK
//
//   storage tag (no ISO/IEC 14443-4: Mifare Classic, Ultralight, NTAG), in
//   the PC/SC layout for storage cards (the configured default):
//                              3B 8F 80 01 80 4F 0C A0 00 00 03 06 SS NN NN
//                              00 00 00 00 TCK
//     SS = 03 (ISO/IEC 14443-A part 3), NN NN the card name from SAK and
//     ATQA: 00 01 Mifare Classic 1K, 00 02 4K, 00 26 Mini, 00 03
//     Ultralight/NTAG, 00 00 another tag; or, configured so, the type A ATR
//     without usable ATS.
//
// T0 = 8k announces TD1 = 80 (T=0, TD2 follows) and TD2 = 01 (T=1); TCK is
// the XOR of T0 through the last historical byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "card/card.h"

namespace morvex {

// Largest number of historical bytes T0 can announce.
constexpr std::size_t kMaxHistoricalBytes = 15;
// Size of the stored ATS copy.
constexpr std::size_t kAtsStoreSize = 24;

// The ATR for a type A target. ats points at the ATS as the target data
// held it (TL first); available is the number of ATS bytes actually there
// (0 for a tag that sent none). Nothing at or past ats + available is read.
std::vector<std::uint8_t> buildTypeAAtr(const std::uint8_t* ats, std::size_t available);

// The ATR for a type B target. data points at the target data after the
// target number: 12-byte ATQB, ATTRIB response length, ATTRIB response;
// available bytes of it are there. A target too short for its ATQB gets
// the default ATR; a missing ATTRIB byte counts as 0.
std::vector<std::uint8_t> buildTypeBAtr(const std::uint8_t* data, std::size_t available);

// What a type A tag without ISO/IEC 14443-4 is, by its SAK and ATQA.
enum class StorageKind {
  kNone,         // an ISO/IEC 14443-4 card or a type B card
  kClassic1K,    // SAK 08 (88: the same with another cascade level)
  kClassic4K,    // SAK 18 (98)
  kClassicMini,  // SAK 09
  kType2,        // SAK 00: NFC Forum Type 2 (Ultralight, NTAG)
  kOther,        // another tag without ISO/IEC 14443-4
};
StorageKind storageKindOf(std::uint8_t sak, std::uint16_t atqa);
bool isMifareClassic(StorageKind kind);
// The card name NN NN of the PC/SC storage layout.
std::uint16_t storageCardName(StorageKind kind);

// The PC/SC storage-card ATR for a tag of that kind (20 bytes).
std::vector<std::uint8_t> buildStorageAtr(StorageKind kind);
// The ATR of a type A card without usable ATS (19 bytes).
std::vector<std::uint8_t> buildNoHistoricalBytesAtr();

// The card object of the contactless reader. It is made with an empty ATR
// (so it is a direct card) and gets its ATR from the first updateAts right
// after; every poll that finds a target calls updateAts again.
class CSCardNfcCard : public CSCardCard {
 public:
  // What a poll delivered for a type B target, after the target number.
  struct TypeBData {
    const std::uint8_t* data;
    std::size_t length;
  };

  CSCardNfcCard(CSCardReader* reader, const std::uint8_t* atr, std::int32_t atrLen);

  // Type A: ats points at the ATS as the target data held it (TL first),
  // length is the number of ATS bytes there (0: none, ats may be null).
  // The ATS is kept (cut to 24 bytes) and the ATR rebuilt from it.
  virtual void updateAts(const std::uint8_t* ats, std::uint32_t length);
  // Type B: the ATR is rebuilt from ATQB and ATTRIB answer.
  virtual void updateAts(const TypeBData& typeB);
  // A storage tag: the ATR in the layout given (pcsc: the storage-card
  // layout; otherwise the ATR without historical bytes). The stored ATS is
  // cleared.
  void updateStorage(StorageKind kind, bool pcscLayout);

  // The stored ATS copy of the last type A target.
  const std::uint8_t* ats() const { return m_ats; }
  std::size_t atsLength() const { return m_atsLen; }

 private:
  std::uint8_t m_ats[kAtsStoreSize] = {};
  std::size_t m_atsLen = 0;
};

}  // namespace morvex
