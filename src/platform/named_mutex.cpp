// The parts of the cross-process lock that are the same on every platform:
// the loans a thread makes to its own tryWait() calls, and the count of
// waits on locks that cannot be used.
#include "platform/named_mutex.h"

#include "diag/log.h"

namespace morvex {

namespace {

// The lock files this thread lends to its own tryWait() calls: a list
// threaded through the loans themselves, which live on the lending thread's
// stack. A plain pointer, because a thread-local with a destructor would
// keep the library from ever being unloaded.
thread_local NamedMutexLoan* t_loans = nullptr;

// Waits of the calling thread on locks that could not be used.
thread_local std::uint32_t t_lockFailures = 0;

}  // namespace

NamedMutexLoan::NamedMutexLoan(const NamedMutex& held) : m_path(held.path()) {
  if (m_path.empty()) return;
  m_next = t_loans;
  t_loans = this;
}

NamedMutexLoan::~NamedMutexLoan() {
  if (m_path.empty()) return;
  for (NamedMutexLoan** link = &t_loans; *link != nullptr; link = &(*link)->m_next) {
    if (*link == this) {
      *link = m_next;
      break;
    }
  }
}

bool NamedMutexLoan::lentToThisThread(const std::string& path) {
  for (const NamedMutexLoan* loan = t_loans; loan != nullptr; loan = loan->next()) {
    if (loan->path() == path) return true;
  }
  return false;
}

void NamedMutex::noteUnusable() const {
  ++t_lockFailures;
  logMessage(kLogError, "NamedMutex: the lock %s cannot be used; the call that needs it fails",
             m_path.empty() ? "(not created)" : m_path.c_str());
}

std::uint32_t unusableLockWaits() { return t_lockFailures; }

UnusableLocksIgnored::UnusableLocksIgnored() : m_saved(t_lockFailures) {}
UnusableLocksIgnored::~UnusableLocksIgnored() { t_lockFailures = m_saved; }

}  // namespace morvex
