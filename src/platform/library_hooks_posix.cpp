// Load and unload hooks of the shared object.
//
// The constructor runs when the loader maps the image (at program start for
// a linked library, inside dlopen() otherwise), the destructor when the
// image goes (dlclose() of the last reference, or exit()). At exit the
// destructor runs while other threads may still be running.
//
// Nothing refers to this file's symbols, so a program linking the static
// archive of the library's pieces (unit tests) does not pull it in and runs
// without the hooks; the shared library contains every object and has them.
#include "platform/library_hooks.h"

namespace morvex {

namespace {

__attribute__((constructor)) void libraryLoaded() { onLibraryLoad(); }

__attribute__((destructor)) void libraryUnloaded() { onLibraryUnload(); }

}  // namespace

}  // namespace morvex
