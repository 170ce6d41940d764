#include "platform/result_codes.h"

namespace morvex {

// WinSCard's SCARD_E_UNSUPPORTED_FEATURE.
const LONG kUnsupportedFeature = static_cast<LONG>(0x80100022);

}  // namespace morvex
