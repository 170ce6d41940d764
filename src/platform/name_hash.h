// A 128-bit digest of a name, as 32 hex digits, for names of files and
// kernel objects that must stay short: two 64-bit FNV-1a passes with
// different offset bases. Not for secrets; the same name always gives the
// same digest, on every platform.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace morvex {

inline std::uint64_t fnv1a64(const std::string& s, std::uint64_t basis) {
  std::uint64_t h = basis;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

inline std::string nameDigestHex(const std::string& name) {
  char hex[33];
  std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(fnv1a64(name, 0xcbf29ce484222325ULL)),
                static_cast<unsigned long long>(fnv1a64(name, 0x84222325cbf29ce4ULL)));
  return hex;
}

}  // namespace morvex
