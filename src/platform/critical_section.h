// Process-local recursive lock: one thread may enter it again without
// blocking. Enter and leave pair up; RAII guards are preferred.
#pragma once
#include <mutex>

namespace morvex {

#if defined(_WIN32)
// A Windows critical section (critical_section_win32.cpp), kept in place in
// the object, so this header needs no <windows.h>.
class CCriticalSection {
 public:
  CCriticalSection();
  virtual ~CCriticalSection();
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void enter();
  void leave();
  bool tryEnter();

  void lock() { enter(); }
  void unlock() { leave(); }

 private:
  alignas(8) unsigned char m_section[48];  // a CRITICAL_SECTION
};
#else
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
#endif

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
