// Control codes as the platform's PC/SC programs build them.
//
// The readers know their control codes by the WinSCard value of
// SCARD_CTL_CODE(n): the smart-card device type 0x31, function n, buffered,
// any access, that is 0x00310000 + 4n. Programs of other platforms build the
// same operation in their own form (pcsc-lite's SCARD_CTL_CODE(n) is
// 0x42000000 + n); SCardControl turns a code into the WinSCard value before
// a reader sees it.
#pragma once
#include <cstdint>

namespace morvex {

// The WinSCard value of control function n (0..4095).
constexpr std::uint32_t winscardControlCode(std::uint32_t function) { return 0x00310000u + (function << 2); }

// CM_IOCTL_GET_FEATURE_REQUEST: the reader's list of features (TLV entries).
constexpr std::uint32_t kCtlGetFeatureRequest = winscardControlCode(3400);

// The WinSCard value of a code in one of the forms the platform's programs
// use; the WinSCard value itself and codes in no known form come back
// unchanged.
std::uint32_t winscardFormOf(std::uint32_t code);

}  // namespace morvex
