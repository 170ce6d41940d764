// Result codes whose value differs between the platforms' PC/SC libraries.
//
// "Not supported" is SCARD_E_UNSUPPORTED_FEATURE on both, but pcsc-lite
// numbers it 0x8010001F (WinSCard's SCARD_E_UNEXPECTED) and WinSCard
// 0x80100022. The library answers in the numbering of the platform's
// programs.
#pragma once
#include "morvex/winscard.h"

namespace morvex {

extern const LONG kUnsupportedFeature;

}  // namespace morvex
