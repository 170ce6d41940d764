/*
 * Turns raw bytes into the structures the cards work with and converts between bytes and hex text.
 * The command parser picks the case from the total length and the fifth byte, and accepts a
 * command only when its length fields account for every byte. The ATR parser walks the interface
 * bytes as a chain. The functions keep no state between calls.
 */
#include "cards/apdu.h"

#include <cctype>

namespace mvxsim {

std::optional<CommandApdu> parseCommandApdu(const std::vector<std::uint8_t>& raw) {
  const std::size_t n = raw.size();
  if (n < 4) return std::nullopt;
  CommandApdu a;
  a.cla = raw[0];
  a.ins = raw[1];
  a.p1 = raw[2];
  a.p2 = raw[3];
  if (n == 4) return a;  // case 1
  if (n == 5) {          // case 2S
    a.hasLe = true;
    a.ne = raw[4] == 0 ? 256 : raw[4];
    return a;
  }
  // Five-byte commands have returned already, so a non-zero raw[4] can only be Lc here. With Lc =
  // 2 the total must be 7, or 8 with a trailing Le.
  if (raw[4] != 0) {  // short Lc
    const std::size_t lc = raw[4];
    if (n != 5 + lc && n != 6 + lc) return std::nullopt;
    a.data.assign(raw.begin() + 5, raw.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    if (n == 6 + lc) {
      a.hasLe = true;
      a.ne = raw[5 + lc] == 0 ? 256 : raw[5 + lc];
    }
    return a;
  }
  // Extended length: a zero byte, then two bytes.
  if (n < 7) return std::nullopt;
  a.extended = true;
  const std::size_t first = (static_cast<std::size_t>(raw[5]) << 8) | raw[6];
  if (n == 7) {  // case 2E
    a.hasLe = true;
    a.ne = first == 0 ? 65536 : first;
    return a;
  }
  const std::size_t lc = first;
  if (lc == 0) return std::nullopt;
  // Le is two bytes here, with no zero byte of its own. Lc bytes 01 00 mean 256 data bytes, so the
  // total is 263 or 265.
  if (n != 7 + lc && n != 9 + lc) return std::nullopt;
  a.data.assign(raw.begin() + 7, raw.begin() + 7 + static_cast<std::ptrdiff_t>(lc));
  if (n == 9 + lc) {
    const std::size_t le = (static_cast<std::size_t>(raw[7 + lc]) << 8) | raw[8 + lc];
    a.hasLe = true;
    a.ne = le == 0 ? 65536 : le;
  }
  return a;
}

// On an early return valid stays false, though TA1 or protocol flags may already be set, so check
// valid first.
AtrInfo parseAtrInfo(const std::vector<std::uint8_t>& atr) {
  AtrInfo info;
  if (atr.size() < 2) return info;
  std::size_t pos = 1;  // T0, then each TDi in turn
  bool anyTd = false;
  // For 3B 95 96 81 31 FE 45, T0 = 95 announces TA1 and TD1. TD1 = 81 at index 3 becomes the next
  // pos, then TD2 = 31 at index 4, whose high bits announce TA3 and TB3 but no further TD, ending
  // the walk.
  for (int i = 1;; ++i) {
    const std::uint8_t y = atr[pos] & 0xF0;
    std::size_t next = pos + 1;
    if (y & 0x10) {
      if (next >= atr.size()) return info;
      if (i == 1) {
        info.hasTa1 = true;
        info.ta1 = atr[next];
      }
      ++next;
    }
    if (y & 0x20) ++next;
    if (y & 0x40) ++next;
    if (!(y & 0x80)) {
      if (next > atr.size()) return info;
      break;
    }
    if (next >= atr.size()) return info;
    const std::uint8_t td = atr[next];
    anyTd = true;
    if ((td & 0x0F) == 0) info.t0 = true;
    if ((td & 0x0F) == 1) info.t1 = true;
    pos = next;
  }
  if (!anyTd) info.t0 = true;
  info.valid = true;
  return info;
}

// Empty text gives an empty vector, not a failure, so callers that need bytes check the size too.
std::optional<std::vector<std::uint8_t>> parseHex(const std::string& text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>((high << 4) | v));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

std::string toHex(const std::uint8_t* data, std::size_t len) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 0x0F]);
  }
  return s;
}

}  // namespace mvxsim
