#include "registry/discovery.h"

#include "readers/reader.h"
#include "registry/globals.h"

namespace morvex {

// No reader kind exists in the library yet, so no pass can build a reader:
// the flag stays set for the first pass that can, and the registry stays
// empty.
void refreshReadersIfChanged(CSCardContext&) {}

void deleteAllReaders() {
  CriticalSectionGuard guard(s_lock());
  s_readers().clear();
}

}  // namespace morvex
