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

}  // namespace morvex
