// Handing variable-length results to callers: SCARD_AUTOALLOCATE blocks and
// the multi-string rules, written once over the character type (char for
// the ANSI forms, char16_t for the wide forms).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "morvex/winscard.h"
#include "registry/context.h"

namespace morvex {

// A block of count characters, recorded in context (its CScardMemory size
// is in bytes) and freed by SCardFreeMemory or with the context.
template <typename CharT>
CharT* allocateForCaller(CSCardContext& context, std::size_t count) {
  auto block = std::make_unique<CScardMemory>(std::uint64_t{count} * sizeof(CharT));
  return static_cast<CharT*>(context.addMemoryBlock(std::move(block)));
}

// What handing a multi-string to the caller gave.
enum class MultiStringResult {
  kCopied,        // copied to the caller's buffer or to a new block
  kSizeOnly,      // size query: only *pcch was written
  kInsufficient,  // buffer too small: only *pcch was written
};

// Hands text (a complete multi-string: every NUL included, the final one
// too) to a caller that passed out and *pcch:
//   *pcch == SCARD_AUTOALLOCATE  out is the address of a CharT* that
//                                receives a new block of exactly the text
//   out == nullptr               size query
//   *pcch >= length              copied
//   otherwise                    SCARD_E_INSUFFICIENT_BUFFER, nothing copied
// In every case *pcch ends as the text's length in characters. The caller
// has checked that pcch is not null, and that out is not null with
// SCARD_AUTOALLOCATE.
template <typename CharT>
MultiStringResult putMultiString(CSCardContext& context, const std::basic_string<CharT>& text,
                                 CharT* out, DWORD* pcch) {
  const std::size_t length = text.size();
  CharT* destination = out;
  if (*pcch == SCARD_AUTOALLOCATE) {
    destination = allocateForCaller<CharT>(context, length);
    std::memcpy(out, &destination, sizeof destination);  // out points to a CharT*
  } else if (*pcch < length) {
    *pcch = length;
    return out == nullptr ? MultiStringResult::kSizeOnly : MultiStringResult::kInsufficient;
  }
  *pcch = length;
  if (destination == nullptr) return MultiStringResult::kSizeOnly;
  std::copy(text.begin(), text.end(), destination);
  return MultiStringResult::kCopied;
}

}  // namespace morvex
