/*
 * Backs the call frame with the API lock, the log lines, the check for unusable locks and the
 * handle lookup. apiCall reads the thread's wait count before the body runs and hands it to
 * resultAfterLocks when the body is done. Both lookups share one search of s_contexts under
 * s_lock.
 */
#include "api/frame.h"

#include "platform/library_hooks.h"
#include "platform/named_mutex.h"
#include "registry/context.h"
#include "registry/globals.h"

namespace morvex {

CCriticalSection& s_apiLock() {
  static NeverDestroyed<CCriticalSection> lock;  // never destroyed: threads may use it during exit
  return lock.get();
}

std::uint32_t unusableLockWaitsNow() noexcept { return unusableLockWaits(); }

LONG resultAfterLocks(LONG result, std::uint32_t unusableAtStart) noexcept {
  // Any change counts: a start of 3 and an end of 4 replaces even SCARD_S_SUCCESS.
  if (unusableLockWaits() == unusableAtStart) return result;
  logMessage(kLogError, "\treturning 0x%08X (a lock it needs cannot be used) in place of 0x%08X",
             static_cast<unsigned>(kUnusableLockResult), static_cast<unsigned>(result));
  return kUnusableLockResult;
}

void writeEntryLine(const EntryLine& entry) noexcept {
  if (entry.hasValue) {
    logMessage(kLogEntry, entry.format, entry.value);
  } else {
    logMessage(kLogEntry, "%s", entry.format);
  }
}

void logEscapedException(const char* what) noexcept {
  logMessage(kLogError, "API call failed: %s", what);
}

LONG findContext(SCARDCONTEXT hContext, std::shared_ptr<CSCardContext>& context) {
  context.reset();
  bool valid = false;
  {
    CriticalSectionGuard guard(s_lock());
    for (const auto& candidate : s_contexts()) {
      if (handleToCaller(candidate->handle()) == hContext) {
        context = candidate;
        // A matching context that is not valid is still handed back, together with
        // SCARD_E_INVALID_HANDLE, so callers must go by the result and not by a non-null pointer.
        valid = candidate->isValid();
        break;
      }
    }
  }
  if (context && valid) return SCARD_S_SUCCESS;
  logMessage(kLogError, "INVALID hContext:0x%08X", handleBits(hContext));
  return SCARD_E_INVALID_HANDLE;
}

LONG findContext(SCARDCONTEXT hContext, CSCardContext** ppContext) {
  std::shared_ptr<CSCardContext> context;
  LONG result = findContext(hContext, context);
  *ppContext = context.get();
  return result;
}

}  // namespace morvex
