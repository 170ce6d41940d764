// Process-local recursive lock: one thread may enter it again without
// blocking. Enter and leave pair up; RAII guards are preferred.
#pragma once
#include <mutex>

namespace morvex {

class CCriticalSection {
 public:
  CCriticalSection() = default;
  virtual ~CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void enter() { m_mutex.lock(); }
  void leave() { m_mutex.unlock(); }
  bool tryEnter() { return m_mutex.try_lock(); }

  // BasicLockable, so std::lock_guard / std::unique_lock work too.
  void lock() { enter(); }
  void unlock() { leave(); }

 private:
  std::recursive_mutex m_mutex;
};

// Scoped holder of any CCriticalSection.
class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CCriticalSection& cs) : m_cs(cs) { m_cs.enter(); }
  ~CriticalSectionGuard() { m_cs.leave(); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  CCriticalSection& m_cs;
};

}  // namespace morvex
