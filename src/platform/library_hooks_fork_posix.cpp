// Fork handlers over pthread_atfork.
#include <pthread.h>

#include "platform/library_hooks.h"

namespace morvex {

bool registerForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) {
  // Handlers registered by a shared object are dropped by the C library
  // when that object is unloaded.
  return pthread_atfork(prepare, parent, child) == 0;
}

}  // namespace morvex
