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
using Loans = ThreadValue<NamedMutexLoan*, struct LoansTag>;

// Waits of the calling thread on locks that could not be used.
using LockFailures = ThreadValue<std::uint32_t, struct LockFailuresTag>;

}  // namespace

NamedMutexLoan::NamedMutexLoan(const NamedMutex& held) : m_path(held.path()) {
  if (m_path.empty()) return;
  m_next = Loans::get();
  Loans::set(this);
}

NamedMutexLoan::~NamedMutexLoan() {
  if (m_path.empty()) return;
  if (Loans::get() == this) {
    Loans::set(m_next);
    return;
  }
  for (NamedMutexLoan* loan = Loans::get(); loan != nullptr; loan = loan->m_next) {
    if (loan->m_next == this) {
      loan->m_next = m_next;
      break;
    }
  }
}

bool NamedMutexLoan::lentToThisThread(const std::string& path) {
  for (const NamedMutexLoan* loan = Loans::get(); loan != nullptr; loan = loan->next()) {
    if (loan->path() == path) return true;
  }
  return false;
}

void NamedMutex::noteUnusable() const {
  LockFailures::set(LockFailures::get() + 1);
  logMessage(kLogError, "NamedMutex: the lock %s cannot be used; the call that needs it fails",
             m_path.empty() ? "(not created)" : m_path.c_str());
}

std::uint32_t unusableLockWaits() { return LockFailures::get(); }

void countLockWaitPastBound() { LockFailures::set(LockFailures::get() + 1); }

UnusableLocksIgnored::UnusableLocksIgnored() : m_saved(LockFailures::get()) {}
UnusableLocksIgnored::~UnusableLocksIgnored() { LockFailures::set(m_saved); }

}  // namespace morvex
