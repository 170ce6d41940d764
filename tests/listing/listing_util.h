// Helpers of the listing tests: multi-strings in and out of both forms.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvex/winscard.h"

namespace listingtest {

inline SCARDCONTEXT establish() {
  SCARDCONTEXT h = 0;
  EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h), SCARD_S_SUCCESS);
  return h;
}

// A multi-string of length units, split into its names; checks the final NUL.
template <typename CharT>
std::vector<std::basic_string<CharT>> splitMulti(const CharT* multi, std::size_t length) {
  std::vector<std::basic_string<CharT>> names;
  EXPECT_GE(length, 2u);
  if (length < 2) return names;
  EXPECT_EQ(multi[length - 1], CharT(0));
  EXPECT_EQ(multi[length - 2], CharT(0));
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < length; ++i) {
    if (multi[i] == CharT(0)) {
      EXPECT_GT(i, start) << "empty name inside the multi-string";
      names.emplace_back(multi + start, i - start);
      start = i + 1;
    }
  }
  return names;
}

inline LONG listInto(SCARDCONTEXT h, char* buf, DWORD* len) { return SCardListReadersA(h, nullptr, buf, len); }
inline LONG listInto(SCARDCONTEXT h, char16_t* buf, DWORD* len) {
  return SCardListReadersW(h, nullptr, buf, len);
}

// The whole listing in one form, through a size query and a second call.
template <typename CharT>
std::vector<std::basic_string<CharT>> listReaders(SCARDCONTEXT h) {
  DWORD length = 0;
  LONG rv = listInto(h, static_cast<CharT*>(nullptr), &length);
  if (rv != SCARD_S_SUCCESS) {
    ADD_FAILURE() << "size query: 0x" << std::hex << rv;
    return {};
  }
  std::vector<CharT> buf(length);
  DWORD got = length;
  EXPECT_EQ(listInto(h, buf.data(), &got), SCARD_S_SUCCESS);
  EXPECT_EQ(got, length);
  return splitMulti(buf.data(), got);
}

inline std::vector<std::string> listA(SCARDCONTEXT h) { return listReaders<char>(h); }

// The wide form of a narrow name: each byte sign-extended to 16 bits.
inline std::u16string widened(const std::string& s) {
  std::u16string w;
  for (char c : s) w.push_back(static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(c))));
  return w;
}

}  // namespace listingtest
