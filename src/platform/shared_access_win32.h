// The access list of the objects that every session's processes share
// (named_mutex_win32.cpp): SYSTEM and the administrators have full control,
// everybody else may use them, and nobody else may change their access list
// or delete them.
#pragma once
#include <windows.h>

namespace morvex {

// Attributes for a new shared object (the creator's default access when the
// list could not be built).
SECURITY_ATTRIBUTES sharedObjectAttributes();

}  // namespace morvex
