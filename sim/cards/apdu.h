// Command APDU decoding (ISO/IEC 7816-4 cases 1 to 4, short and extended
// length) and small byte helpers shared by the simulated cards.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mvxsim {

struct CommandApdu {
  std::uint8_t cla = 0;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  std::vector<std::uint8_t> data;  // Nc bytes
  bool hasLe = false;
  std::size_t ne = 0;              // 1..256 short, 1..65536 extended
  bool extended = false;

  std::uint16_t p1p2() const { return static_cast<std::uint16_t>((p1 << 8) | p2); }
};

// Decodes a command APDU; nothing when its length fields do not match the
// bytes given.
std::optional<CommandApdu> parseCommandApdu(const std::vector<std::uint8_t>& raw);

// What the token needs to know of an answer-to-reset (ISO/IEC 7816-3): the
// protocols its TDi bytes offer and TA1. An ATR without TD1 offers T=0 only.
struct AtrInfo {
  bool valid = false;  // interface bytes fit into the ATR
  bool t0 = false;
  bool t1 = false;
  bool hasTa1 = false;
  std::uint8_t ta1 = 0;
};
AtrInfo parseAtrInfo(const std::vector<std::uint8_t>& atr);

// "3B 95 .." / "3b95.." → bytes; nothing on odd digit counts or non-hex text.
std::optional<std::vector<std::uint8_t>> parseHex(const std::string& text);
// Upper-case hex without separators.
std::string toHex(const std::uint8_t* data, std::size_t len);
inline std::string toHex(const std::vector<std::uint8_t>& v) { return toHex(v.data(), v.size()); }

}  // namespace mvxsim
