// The library hands out no card objects yet (the connection functions are
// not part of it), so a reader that goes away leaves no card behind. The
// card layer takes this definition over, beside s_cards, when it arrives.
#include "registry/discovery.h"

namespace morvex {

void invalidateCardsInReader(const std::string&) {}

}  // namespace morvex
