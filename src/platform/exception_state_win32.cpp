// The C++ runtime's per-thread exception state (__cxa_get_globals and
// __cxa_get_globals_fast), which the linker then takes from here instead of
// from the runtime: a zeroed block per thread, reached through a
// ThreadValue. The runtime's own keeps it in emulated thread-local storage,
// which goes through the statically linked POSIX thread layer: the first
// exception thrown on a thread would give it a record with a thread handle
// and an event that an unloaded image never gives back (see sync.h).
//
// A block goes back to the heap when its thread ends while the DLL is
// loaded (DllMain), and every block still out at FreeLibrary (no thread runs
// the library's code then, so none is in use). At process exit nothing is
// given back.
#include <windows.h>

#include "platform/loader_win32.h"
#include "platform/sync.h"

namespace morvex {

namespace {

struct ExceptionState {
  // The runtime's record (the exceptions caught and not finished yet, the
  // count of those thrown and not caught yet), with room to spare.
  alignas(16) unsigned char record[64];
  ExceptionState* prev;
  ExceptionState* next;
};

SRWLOCK g_statesLock = SRWLOCK_INIT;
ExceptionState* g_states = nullptr;  // every block out, linked both ways
// For a thread that can get no block of its own (no memory, no storage
// slot); shared, as nothing better is left.
ExceptionState g_spare{};

using CurrentState = ThreadValue<ExceptionState*, struct ExceptionStateTag>;

ExceptionState* threadState() noexcept {
  ExceptionState* state = CurrentState::get();
  if (state != nullptr) return state;
  void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ExceptionState));
  if (block == nullptr) return &g_spare;
  state = static_cast<ExceptionState*>(block);
  CurrentState::set(state);
  if (CurrentState::get() != state) {
    HeapFree(GetProcessHeap(), 0, block);
    return &g_spare;
  }
  AcquireSRWLockExclusive(&g_statesLock);
  state->next = g_states;
  if (g_states != nullptr) g_states->prev = state;
  g_states = state;
  ReleaseSRWLockExclusive(&g_statesLock);
  return state;
}

}  // namespace

void releaseThreadExceptionState() noexcept {
  ExceptionState* state = CurrentState::get();
  if (state == nullptr) return;
  CurrentState::set(nullptr);
  AcquireSRWLockExclusive(&g_statesLock);
  if (state->prev != nullptr) state->prev->next = state->next;
  if (state->next != nullptr) state->next->prev = state->prev;
  if (g_states == state) g_states = state->next;
  ReleaseSRWLockExclusive(&g_statesLock);
  HeapFree(GetProcessHeap(), 0, state);
}

void releaseExceptionStatesAtUnload() noexcept {
  AcquireSRWLockExclusive(&g_statesLock);
  ExceptionState* state = g_states;
  g_states = nullptr;
  ReleaseSRWLockExclusive(&g_statesLock);
  while (state != nullptr) {
    ExceptionState* next = state->next;
    HeapFree(GetProcessHeap(), 0, state);
    state = next;
  }
}

}  // namespace morvex

extern "C" {

void* __cxa_get_globals() noexcept;
void* __cxa_get_globals_fast() noexcept;

void* __cxa_get_globals() noexcept { return morvex::threadState()->record; }

// The runtime calls this one only once the thread has its record.
void* __cxa_get_globals_fast() noexcept { return morvex::threadState()->record; }

}  // extern "C"
