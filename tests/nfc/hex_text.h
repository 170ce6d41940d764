// Hex text and bytes for the contactless tests: "01 A4" and back.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace morvex {
namespace nfctest {

using Bytes = std::vector<std::uint8_t>;

// Every pair of hex digits in text, whatever stands between them.
inline Bytes hex(const std::string& text) {
  Bytes out;
  int pending = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending << 4 | v));
      pending = -1;
    }
  }
  return out;
}

inline std::string hexText(const Bytes& b) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
    s += buf;
  }
  return s;
}

}  // namespace nfctest
}  // namespace morvex
