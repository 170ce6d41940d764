// An NFC Forum Type 2 tag (Mifare Ultralight, NTAG21x) as the PN53x sees
// it: 4-byte pages, read four at a time, written one at a time.
//
// Memory (page: bytes 0..3):
//   0    UID0 UID1 UID2 BCC0 (BCC0 = 88 ^ UID0 ^ UID1 ^ UID2)
//   1    UID3 UID4 UID5 UID6
//   2    BCC1 (UID3 ^ .. ^ UID6), internal, lock byte 0, lock byte 1
//   3    capability container: E1 (NDEF), 10 (version 1.0), data area size
//        / 8, 00 (read and write access) -- one-time programmable: a write
//        ORs its bits in
//   4..  user memory (NTAG: an empty NDEF message TLV 03 00 FE at page 4)
//   NTAG: dynamic lock bytes and configuration pages after the user memory.
//
// Lock bytes (static): byte 0 bits 3..7 lock pages 3..7, byte 1 bits 0..7
// pages 8..15; byte 0 bits 0..2 freeze the lock bits of the CC, of pages
// 4..9 and of pages 10..15. Lock bits only ever go from 0 to 1 (a write of
// page 2 ORs bytes 2 and 3 in; bytes 0 and 1 are the UID's).
//
// Commands (the tag answers a refused one with a NAK and then stays silent
// until it is selected again):
//   30 page        READ: 16 bytes from the page on, rolling over to page 0
//   A2 page data4  WRITE: one page
//   60             GET_VERSION (NTAG only; a first-generation Ultralight
//                  does not know it)
#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace mvxsim {

class Type2Tag {
 public:
  enum class Model { kUltralight, kNtag213, kNtag215, kNtag216 };
  enum class Result { Ok, Nak, NoAnswer };
  using Page = std::array<std::uint8_t, 4>;

  // uid: 7 bytes.
  Type2Tag(Model model, const std::vector<std::uint8_t>& uid);

  Model model() const { return m_model; }
  int pageCount() const { return static_cast<int>(m_pages.size()); }

  Result read(int page, std::array<std::uint8_t, 16>& out);
  Result write(int page, const Page& data);
  Result getVersion(std::array<std::uint8_t, 8>& out);

  void halt() { m_halted = true; }
  void wake() { m_halted = false; }
  bool halted() const { return m_halted; }

  // Whether a page's static lock bit is set (pages 3 to 15).
  bool pageLocked(int page) const;

  // Direct access for set-up and inspection, no rules applied.
  const Page& rawPage(int page) const { return m_pages[static_cast<std::size_t>(page)]; }
  void setRawPage(int page, const Page& data) { m_pages[static_cast<std::size_t>(page)] = data; }

 private:
  Result refuse();
  bool lockBitsFrozen(int bit) const;

  Model m_model;
  std::vector<Page> m_pages;
  bool m_halted = false;
};

}  // namespace mvxsim
