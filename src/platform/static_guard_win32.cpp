// The guards of function-local statics (the C++ ABI's __cxa_guard_acquire,
// __cxa_guard_release and __cxa_guard_abort), over the system's slim lock
// and condition variable. They take the place of the C++ runtime's, which
// the linker then leaves out: those go through the statically linked POSIX
// thread layer, whose first once-call in the image gives the calling thread
// a record with a thread handle and an event, and whose waits give one to
// every waiting thread; nothing of it is given back when the DLL is
// unloaded (see sync.h).
//
// The guard is 64 bits; its first byte is set once the object is made (the
// compiler tests it inline, with acquire order, before calling in here), the
// second while a thread is making it.
#include <windows.h>

#include <cstdint>

namespace {

SRWLOCK g_guardLock = SRWLOCK_INIT;
CONDITION_VARIABLE g_guardDone = CONDITION_VARIABLE_INIT;

unsigned char* doneByte(std::int64_t* guard) { return reinterpret_cast<unsigned char*>(guard); }
unsigned char* busyByte(std::int64_t* guard) { return reinterpret_cast<unsigned char*>(guard) + 1; }

}  // namespace

extern "C" {

// 1: the caller makes the object and then calls __cxa_guard_release (or
// __cxa_guard_abort when its constructor throws); 0: it is made already.
int __cxa_guard_acquire(std::int64_t* guard);
void __cxa_guard_release(std::int64_t* guard);
void __cxa_guard_abort(std::int64_t* guard);

int __cxa_guard_acquire(std::int64_t* guard) {
  if (__atomic_load_n(doneByte(guard), __ATOMIC_ACQUIRE) != 0) return 0;
  AcquireSRWLockExclusive(&g_guardLock);
  int mine = 0;
  for (;;) {
    if (__atomic_load_n(doneByte(guard), __ATOMIC_RELAXED) != 0) break;
    if (*busyByte(guard) == 0) {
      *busyByte(guard) = 1;
      mine = 1;
      break;
    }
    // Another thread makes it: until it is done or gave up.
    SleepConditionVariableSRW(&g_guardDone, &g_guardLock, INFINITE, 0);
  }
  ReleaseSRWLockExclusive(&g_guardLock);
  return mine;
}

void __cxa_guard_release(std::int64_t* guard) {
  AcquireSRWLockExclusive(&g_guardLock);
  *busyByte(guard) = 0;
  __atomic_store_n(doneByte(guard), 1, __ATOMIC_RELEASE);
  ReleaseSRWLockExclusive(&g_guardLock);
  WakeAllConditionVariable(&g_guardDone);
}

void __cxa_guard_abort(std::int64_t* guard) {
  AcquireSRWLockExclusive(&g_guardLock);
  *busyByte(guard) = 0;
  ReleaseSRWLockExclusive(&g_guardLock);
  WakeAllConditionVariable(&g_guardDone);
}

}  // extern "C"
