// The parts of the cross-process lock that are the same on every platform:
// the loans a thread makes to its own tryWait() calls, and the count of
// waits on locks that cannot be used.
#include "platform/named_mutex.h"

#include <algorithm>
#include <chrono>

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

// The calling thread's lock-wait deadline (steady clock, ms; 0: none), the
// count of its waits cut short by one, and whether its last failed wait was.
using WaitDeadline = ThreadValue<std::uint64_t, struct WaitDeadlineTag>;
using WaitsCutShort = ThreadValue<std::uint32_t, struct WaitsCutShortTag>;
using LastWaitCutShort = ThreadValue<bool, struct LastWaitCutShortTag>;

std::uint64_t steadyMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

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

LockWaitDeadline::LockWaitDeadline(std::uint32_t ms) : m_cutBefore(WaitsCutShort::get()) {
  if (WaitDeadline::get() != 0) return;  // an outer deadline holds
  m_outer = true;
  WaitDeadline::set(steadyMs() + ms);
}

LockWaitDeadline::~LockWaitDeadline() {
  if (m_outer) WaitDeadline::set(0);
}

bool LockWaitDeadline::cutShort() const { return WaitsCutShort::get() != m_cutBefore; }

bool LockWaitDeadline::lastWaitCutShort() { return LastWaitCutShort::get(); }

std::uint32_t LockWaitDeadline::boundedWait(std::uint32_t ms, std::uint32_t floorMs, bool* shortened) {
  LastWaitCutShort::set(false);
  *shortened = false;
  const std::uint64_t deadline = WaitDeadline::get();
  if (deadline == 0) return ms;
  const std::uint64_t now = steadyMs();
  const std::uint64_t left = std::max<std::uint64_t>(deadline > now ? deadline - now : 0, floorMs);
  if (left >= ms) return ms;
  *shortened = true;
  return static_cast<std::uint32_t>(left);
}

void LockWaitDeadline::noteCutShort() {
  WaitsCutShort::set(WaitsCutShort::get() + 1);
  LastWaitCutShort::set(true);
}

UnusableLocksIgnored::UnusableLocksIgnored() : m_saved(LockFailures::get()) {}
UnusableLocksIgnored::~UnusableLocksIgnored() { LockFailures::set(m_saved); }

}  // namespace morvex
