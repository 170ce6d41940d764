// Process-local synchronisation for the library's own code: a mutex, a
// condition variable, the calling thread's id and small values kept per
// thread.
//
// On Linux these are the standard library's. On Windows they are the
// system's own (slim reader/writer locks, condition variables, thread-local
// storage slots, sync_win32.cpp): the standard ones of the mingw-w64
// runtime go through its statically linked POSIX thread layer, which gives
// every thread that touches it a record holding a copy of the thread's
// handle and an event, and guards its thread-local keys with a lock made of
// two semaphores. None of that is given back when the DLL is unloaded (the
// records of threads that outlive the image never are), so every
// LoadLibrary/FreeLibrary would leave handles behind. The system's
// primitives own neither a handle nor a heap block.
//
// Mutex and ConditionVariable are used with std::lock_guard and
// std::unique_lock like the standard types.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <type_traits>

#if defined(_WIN32)
#include <atomic>
#include <cstring>
#else
#include <condition_variable>
#include <thread>
#endif

namespace morvex {

#if defined(_WIN32)

class Mutex {
 public:
  constexpr Mutex() noexcept = default;
  ~Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() noexcept;
  bool try_lock() noexcept;
  void unlock() noexcept;

 private:
  friend class ConditionVariable;
  void* m_lock = nullptr;  // an SRWLOCK (its initial state is all zero)
};

class ConditionVariable {
 public:
  constexpr ConditionVariable() noexcept = default;
  ~ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void notify_one() noexcept;
  void notify_all() noexcept;

  // Waits until pred() holds or the time is up; pred()'s last value.
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate pred) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    const std::uint64_t deadline = monotonicMs() + static_cast<std::uint64_t>(ms > 0 ? ms : 0);
    while (!pred()) {
      const std::uint64_t now = monotonicMs();
      if (now >= deadline) return false;
      waitMs(*lock.mutex(), deadline - now);
    }
    return true;
  }

 private:
  static std::uint64_t monotonicMs() noexcept;
  // With m held: leaves it, waits for a notification or up to ms, takes it
  // again.
  void waitMs(Mutex& m, std::uint64_t ms) noexcept;

  void* m_cv = nullptr;  // a CONDITION_VARIABLE (its initial state is all zero)
};

// Never 0 for a thread, so ThreadId{} means "no thread".
using ThreadId = std::uint32_t;
ThreadId currentThreadId() noexcept;

namespace detail {
// The thread-local storage slot behind one ThreadValue, as its index + 1
// (kept in index, 0 before the first use); 0 when none can be had or the
// slots were given back already.
std::uint32_t threadSlot(std::atomic<std::uint32_t>& index) noexcept;
void* threadSlotValue(std::uint32_t slot) noexcept;
void setThreadSlotValue(std::uint32_t slot, void* value) noexcept;
}  // namespace detail

#else

using Mutex = std::mutex;
using ConditionVariable = std::condition_variable;
using ThreadId = std::thread::id;
inline ThreadId currentThreadId() noexcept { return std::this_thread::get_id(); }

#endif

// One value of T per thread, T{} in every thread at first; Tag makes each
// variable its own (ThreadValue<Loan*, struct LoansTag>). T is small and
// trivially copyable, and T{} is all zero bits. Nothing to destroy when a
// thread ends, so the library can be unloaded with threads that used it
// still running.
template <typename T, typename Tag>
class ThreadValue {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(void*),
                "a thread value fits in a pointer");

 public:
#if defined(_WIN32)
  static T get() noexcept {
    T value{};
    const std::uint32_t slot = detail::threadSlot(s_index);
    if (slot != 0) {
      void* raw = detail::threadSlotValue(slot);
      std::memcpy(&value, &raw, sizeof value);
    }
    return value;
  }
  static void set(T value) noexcept {
    const std::uint32_t slot = detail::threadSlot(s_index);
    if (slot == 0) return;
    void* raw = nullptr;
    std::memcpy(&raw, &value, sizeof value);
    detail::setThreadSlotValue(slot, raw);
  }

 private:
  static inline std::atomic<std::uint32_t> s_index{0};
#else
  static T get() noexcept { return slot(); }
  static void set(T value) noexcept { slot() = value; }

 private:
  static T& slot() noexcept {
    static thread_local T value{};
    return value;
  }
#endif
};

// The library's unload at FreeLibrary only, after everything else: gives the
// thread-local storage slots back (later uses see T{} and keep nothing).
// Nothing to do on Linux.
#if defined(_WIN32)
void releaseThreadValuesAtUnload() noexcept;
#else
inline void releaseThreadValuesAtUnload() noexcept {}
#endif

}  // namespace morvex
