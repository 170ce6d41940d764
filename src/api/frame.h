// The frame every exported function runs in, and the context lookup.
//
// An export is written as
//
//   LONG SCardSomething(SCARDCONTEXT hContext, ...) {
//     return apiCall({"SCardSomething():"}, ApiLock::kTake, [&]() -> LONG {
//       // 1. argument checks  2. handle lookup  3. the work
//     });
//   }
//
// apiCall writes the entry line at level 2, holds s_apiLock for the call
// when asked to, refuses the call once the library is being unloaded
// (api/lifecycle.h), and is the library's one error boundary: std::bad_alloc
// becomes SCARD_E_NO_MEMORY, any other exception SCARD_F_INTERNAL_ERROR.
// Nothing thrown inside ever leaves the library.
#pragma once
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "api/lifecycle.h"
#include "diag/log.h"
#include "morvex/winscard.h"
#include "platform/critical_section.h"

namespace morvex {

class CSCardContext;

// The process-wide API lock (recursive). Made on first use, never destroyed.
CCriticalSection& s_apiLock();

// Holds s_apiLock for a scope.
class RAIICriticalSection {
 public:
  RAIICriticalSection() { s_apiLock().enter(); }
  virtual ~RAIICriticalSection() { s_apiLock().leave(); }
  RAIICriticalSection(const RAIICriticalSection&) = delete;
  RAIICriticalSection& operator=(const RAIICriticalSection&) = delete;
};

enum class ApiLock { kTake, kSkip };

// An entry line: a plain text, or a format with one 32-bit value (a handle).
struct EntryLine {
  EntryLine(const char* text) : format(text), hasValue(false), value(0) {}  // NOLINT: implicit on purpose
  EntryLine(const char* fmt, std::uint32_t v) : format(fmt), hasValue(true), value(v) {}
  const char* format;
  bool hasValue;
  std::uint32_t value;
};

void writeEntryLine(const EntryLine& entry) noexcept;
// The calling thread's count of waits on locks that could not be used.
std::uint32_t unusableLockWaitsNow() noexcept;
void logEscapedException(const char* what) noexcept;

// Runs body (returning R) inside the frame; onNoMemory and onInternalError
// are returned when body throws.
// The same, with onRefused returned once the library is being unloaded.
template <typename R, typename Body>
R apiCallGated(const EntryLine& entry, ApiLock lock, R onNoMemory, R onInternalError, R onRefused,
               Body&& body) noexcept {
  ApiCallGate gate;
  LogFolderScope logScope;  // one look-up of the log folder for the whole call
  writeEntryLine(entry);
  if (!gate.admitted()) return onRefused;
  try {
    if (lock == ApiLock::kTake) {
      RAIICriticalSection guard;
      return body();
    }
    return body();
  } catch (const std::bad_alloc&) {
    logEscapedException("out of memory");
    return onNoMemory;
  } catch (...) {
    logEscapedException("unexpected exception");
    return onInternalError;
  }
}

template <typename R, typename Body>
R apiCallValue(const EntryLine& entry, ApiLock lock, R onNoMemory, R onInternalError,
               Body&& body) noexcept {
  return apiCallGated<R>(entry, lock, onNoMemory, onInternalError, onInternalError,
                         std::forward<Body>(body));
}

// A call that needed a cross-process lock it could not use (a lock folder or
// file that is missing, unsafe or not ours; the lock layer logs which) ends
// with this result, whatever its work returned: it never passes for one that
// held the lock.
constexpr LONG kUnusableLockResult = SCARD_E_NO_ACCESS;

// The result of a call whose work returned `result`, given the count of the
// thread's unusable lock waits when it began.
LONG resultAfterLocks(LONG result, std::uint32_t unusableAtStart) noexcept;

// Once the library is being unloaded (process exit) every call is refused
// with SCARD_E_SERVICE_STOPPED.
template <typename Body>
LONG apiCall(const EntryLine& entry, ApiLock lock, Body&& body) noexcept {
  const std::uint32_t unusableAtStart = unusableLockWaitsNow();
  const LONG result = apiCallGated<LONG>(entry, lock, SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR,
                                         SCARD_E_SERVICE_STOPPED, std::forward<Body>(body));
  return resultAfterLocks(result, unusableAtStart);
}

// The low 32 bits of a handle, for log lines ("0x%08X").
// (SCARDCONTEXT and SCARDHANDLE are one type: LONG on Linux, pointer-sized
// on Windows.)
inline std::uint32_t handleBits(SCARDCONTEXT handle) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(handle));
}

// A 32-bit handle value as the caller sees it: zero-extended.
inline SCARDCONTEXT handleToCaller(std::uint32_t value) { return static_cast<SCARDCONTEXT>(std::uint64_t{value}); }

// Finds the live context with handle hContext (the whole pointer-sized
// value must match the zero-extended handle). *ppContext is set to the
// context found, null otherwise. Returns SCARD_S_SUCCESS, or
// SCARD_E_INVALID_HANDLE after writing "INVALID hContext:0x%08X" at level 5.
// Takes s_lock for the search only. The pointer stays valid while the
// caller holds s_apiLock (contexts are released only under it).
LONG findContext(SCARDCONTEXT hContext, CSCardContext** ppContext);

// The same for callers that do not hold s_apiLock: the reference keeps the
// context alive until the caller drops it, even across a concurrent release.
LONG findContext(SCARDCONTEXT hContext, std::shared_ptr<CSCardContext>& context);

}  // namespace morvex
