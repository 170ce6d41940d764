// Mutex, ConditionVariable, thread ids and thread values over the system's
// own primitives (see sync.h for why not the runtime's).
#include <windows.h>

#include "platform/sync.h"

namespace morvex {

static_assert(sizeof(SRWLOCK) == sizeof(void*), "a Mutex holds an SRWLOCK in place");
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*), "a ConditionVariable holds one in place");

namespace {
PSRWLOCK srw(void*& storage) { return reinterpret_cast<PSRWLOCK>(&storage); }
PCONDITION_VARIABLE cv(void*& storage) { return reinterpret_cast<PCONDITION_VARIABLE>(&storage); }
}  // namespace

void Mutex::lock() noexcept { AcquireSRWLockExclusive(srw(m_lock)); }

bool Mutex::try_lock() noexcept { return TryAcquireSRWLockExclusive(srw(m_lock)) != 0; }

void Mutex::unlock() noexcept { ReleaseSRWLockExclusive(srw(m_lock)); }

void ConditionVariable::notify_one() noexcept { WakeConditionVariable(cv(m_cv)); }

void ConditionVariable::notify_all() noexcept { WakeAllConditionVariable(cv(m_cv)); }

std::uint64_t ConditionVariable::monotonicMs() noexcept { return GetTickCount64(); }

void ConditionVariable::waitMs(Mutex& m, std::uint64_t ms) noexcept {
  // INFINITE is one more than the longest finite wait.
  const DWORD wait = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
  SleepConditionVariableSRW(cv(m_cv), srw(m.m_lock), wait, 0);
}

ThreadId currentThreadId() noexcept { return GetCurrentThreadId(); }

namespace detail {

namespace {

// The slots handed out, so that the unload can give them back. A handful of
// variables use them; a slot past the end of the table would simply stay
// with the process.
constexpr int kMaxSlots = 16;
SRWLOCK g_slotsLock = SRWLOCK_INIT;
std::atomic<std::uint32_t>* g_slots[kMaxSlots] = {};
int g_slotCount = 0;
bool g_slotsReleased = false;

}  // namespace

std::uint32_t threadSlot(std::atomic<std::uint32_t>& index) noexcept {
  const std::uint32_t known = index.load(std::memory_order_acquire);
  if (known != 0) return known;
  AcquireSRWLockExclusive(&g_slotsLock);
  std::uint32_t slot = index.load(std::memory_order_relaxed);
  if (slot == 0 && !g_slotsReleased) {
    const DWORD made = TlsAlloc();
    if (made != TLS_OUT_OF_INDEXES) {
      slot = made + 1;
      index.store(slot, std::memory_order_release);
      if (g_slotCount < kMaxSlots) g_slots[g_slotCount++] = &index;
    }
  }
  ReleaseSRWLockExclusive(&g_slotsLock);
  return slot;
}

void* threadSlotValue(std::uint32_t slot) noexcept {
  // TlsGetValue clears the last error on success; the caller's is kept.
  const DWORD error = GetLastError();
  void* value = TlsGetValue(slot - 1);
  SetLastError(error);
  return value;
}

void setThreadSlotValue(std::uint32_t slot, void* value) noexcept { TlsSetValue(slot - 1, value); }

}  // namespace detail

void releaseThreadValuesAtUnload() noexcept {
  using namespace detail;
  AcquireSRWLockExclusive(&g_slotsLock);
  g_slotsReleased = true;
  for (int i = 0; i < g_slotCount; ++i) {
    const std::uint32_t slot = g_slots[i]->exchange(0);
    if (slot != 0) TlsFree(slot - 1);
    g_slots[i] = nullptr;
  }
  g_slotCount = 0;
  ReleaseSRWLockExclusive(&g_slotsLock);
}

}  // namespace morvex
