#include "platform/result_codes.h"

namespace morvex {

// pcsc-lite's SCARD_E_UNSUPPORTED_FEATURE.
const LONG kUnsupportedFeature = static_cast<LONG>(0x8010001F);

}  // namespace morvex
