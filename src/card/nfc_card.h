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

  // The stored ATS copy of the last type A target.
  const std::uint8_t* ats() const { return m_ats; }
  std::size_t atsLength() const { return m_atsLen; }

 private:
  std::uint8_t m_ats[kAtsStoreSize] = {};
  std::size_t m_atsLen = 0;
};

}  // namespace morvex
