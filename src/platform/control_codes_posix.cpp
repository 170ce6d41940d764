#include "platform/control_codes.h"

namespace morvex {

namespace {
// pcsc-lite's SCARD_CTL_CODE(n), which programs that include its reader.h
// build (scdaemon, OpenSC, pcsc-tools).
constexpr std::uint32_t kPcscLiteCtlBase = 0x42000000u;
constexpr std::uint32_t kMaxFunction = 0xFFFu;
}  // namespace

std::uint32_t winscardFormOf(std::uint32_t code) {
  if (code >= kPcscLiteCtlBase && code - kPcscLiteCtlBase <= kMaxFunction) {
    return winscardControlCode(code - kPcscLiteCtlBase);
  }
  return code;
}

}  // namespace morvex
