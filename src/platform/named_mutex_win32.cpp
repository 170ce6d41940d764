// NamedMutex over a named Windows semaphore (initial and maximum count 1).
//
// Per-user names are used as they are, which puts them in the session's
// local object namespace. The machine-wide name is made in the global
// namespace: Windows creates a name with a backslash only under a namespace
// it knows ("Local\", "Global\"), so the part before the last backslash
// becomes "Global". A name that cannot be created leaves the lock empty
// (handle() == 0): its waits fail, never run unlocked.
//
// The semaphore handle is kept in its 32-bit form (Windows handles carry
// 32 significant bits and are sign-extended back), which is also the value
// the log lines show.
#include <windows.h>

#include <cstdint>

#include "diag/log.h"
#include "platform/named_mutex.h"
#include "platform/sysinfo.h"

namespace morvex {

namespace {

HANDLE toHandle(std::uint32_t value) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(static_cast<std::int32_t>(value)));
}

std::string objectNameFor(const std::string& name, NamedMutexScope scope) {
  if (scope != NamedMutexScope::kMachine) return name;
  const std::size_t slash = name.rfind('\\');
  return "Global\\" + (slash == std::string::npos ? name : name.substr(slash + 1));
}

int logTid() { return logWanted(kLogEntry) ? static_cast<int>(threadId()) : 0; }

// The locks this thread lends to its own tryWait() calls (see NamedMutexLoan).
thread_local NamedMutexLoan* t_loans = nullptr;

bool lentToThisThread(const std::string& path) {
  for (const NamedMutexLoan* loan = t_loans; loan != nullptr; loan = loan->next()) {
    if (loan->path() == path) return true;
  }
  return false;
}

}  // namespace

void releaseNamedMutexStorageAtUnload() noexcept {}

std::string NamedMutex::fileNameFor(const std::string& name) { return name; }

std::string NamedMutex::directoryFor(NamedMutexScope scope) {
  return scope == NamedMutexScope::kMachine ? "Global" : "Local";
}

NamedMutex::NamedMutex(const std::string& name, NamedMutexScope scope) {
  m_machine = scope == NamedMutexScope::kMachine;
  const std::string objectName = objectNameFor(name, scope);
  HANDLE h = CreateSemaphoreA(nullptr, 1, 1, objectName.c_str());
  if (h != nullptr) {
    m_hSem = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(h));
    m_path = objectName;
  } else {
    logMessage(kLogError, "NamedMutex: CreateSemaphoreA(%s) failed, error %lu", objectName.c_str(),
               static_cast<unsigned long>(GetLastError()));
  }
  logMessage(kLogEntry, "NamedMutex:NamedMutex(): CreateSemaphoreA()=0x%08X TID=%d", m_hSem, logTid());
}

NamedMutex::~NamedMutex() {
  releaseHeld();
  const BOOL ok = m_hSem != 0 && CloseHandle(toHandle(m_hSem));
  logMessage(kLogEntry, "NamedMutex:NamedMutex(): CloseHandle(0x%08X)=%d TID=%d", m_hSem, ok ? 1 : 0, logTid());
}

void NamedMutex::setHeld() {
  std::lock_guard<std::mutex> guard(m_heldLock);
  m_held = true;
}

bool NamedMutex::releaseHeld() {
  {
    std::lock_guard<std::mutex> guard(m_heldLock);
    if (!m_held) return false;
    m_held = false;
  }
  return m_hSem != 0 && ReleaseSemaphore(toHandle(m_hSem), 1, nullptr) != 0;
}

void NamedMutex::Wait() { Wait(INFINITE); }

bool NamedMutex::Wait(std::uint32_t timeoutMs) {
  const int tid = logTid();
  logMessage(kLogEntry, "NamedMutex:Wait(): ENTRY: m_hSem=0x%08X TID=%d", m_hSem, tid);
  DWORD result = WAIT_FAILED;
  if (m_hSem != 0) result = WaitForSingleObject(toHandle(m_hSem), timeoutMs);
  if (result == WAIT_OBJECT_0) setHeld();
  logMessage(kLogEntry, "NamedMutex:Wait(): WaitForSingleObject(0x%08X)=0x%08X TID=%d", m_hSem,
             static_cast<unsigned>(result), tid);
  return result == WAIT_OBJECT_0;
}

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

bool NamedMutex::tryWait() {
  if (m_hSem == 0) return false;
  if (lentToThisThread(m_path)) {
    std::lock_guard<std::mutex> guard(m_heldLock);
    if (!m_held) {
      m_borrowed = true;
      return true;
    }
  }
  if (WaitForSingleObject(toHandle(m_hSem), 0) != WAIT_OBJECT_0) return false;
  setHeld();
  return true;
}

bool NamedMutex::Signal() {
  bool borrowed = false;
  {
    std::lock_guard<std::mutex> guard(m_heldLock);
    borrowed = m_borrowed && !m_held;
    m_borrowed = false;
  }
  const bool ok = borrowed || releaseHeld();
  logMessage(kLogEntry, "NamedMutex:Signal(): ReleaseSemaphore(0x%08X)=%d, TID=%d", m_hSem, ok ? 1 : 0, logTid());
  return ok;
}

}  // namespace morvex
