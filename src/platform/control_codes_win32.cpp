// Windows programs build control codes with the platform's own
// SCARD_CTL_CODE, which is the WinSCard value itself.
#include "platform/control_codes.h"

namespace morvex {

std::uint32_t winscardFormOf(std::uint32_t code) { return code; }

}  // namespace morvex
