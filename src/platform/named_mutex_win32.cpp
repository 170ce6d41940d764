// NamedMutex over a named Windows semaphore (initial and maximum count 1).
//
// Every name is made in the global namespace, so the processes of every
// session that uses a device share its locks (a reader's locks are the
// device's, not a user's or a session's). Windows creates a name with a
// backslash only under a namespace it knows ("Local\", "Global\"), so the
// part before the last backslash becomes "Global". The objects carry an
// access list of their own (sharedObjectAccess): SYSTEM and the
// administrators have full control, everybody else may wait on them and
// change their state, and nobody else may change their access list or
// delete them. A name that cannot be created leaves the lock empty
// (handle() == 0): its waits fail, never run unlocked.
//
// A semaphore has no owner, so beside each one a holder record
// (lock_record_win32.h) names the process that holds its count by id and
// creation time. Every change of the count by a morvex process happens under
// the record's guard, a named mutex held only for a few calls and never
// while waiting: take the count and write the record, or give the count back
// and clear the record. A waiter watches the holder's process handle
// besides the "free" event; when the holder has died (its process gone, or
// the id now names a process with another creation time) the first waiter
// to get the guard takes the count over as it stands, so exactly one
// process holds it at every moment:
//   - a live holder is never taken over: its id and creation time match;
//   - the count and the record change together under the guard, and only
//     its holder thread changes them; a process that dies holding the guard
//     abandons it, and the next guard holder mends what it left (a count it
//     gave back is taken anew, a count it took is taken over);
//   - a takeover happens under the guard, after which the record names the
//     new holder, so a second waiter finds a live holder and waits.
// A holder outside the record (a program that takes the semaphore alone) is
// waited for, in slices, and never taken over. Where the record cannot be
// made the lock works as a plain semaphore (logged).
//
// The semaphore handle is kept in its 32-bit form (Windows handles carry
// 32 significant bits and are sign-extended back), which is also the value
// the log lines show.
#include <windows.h>
// windows.h first: sddl.h needs its types.
#include <sddl.h>

#include <cstdint>
#include <memory>

#include "diag/log.h"
#include "platform/lock_record_win32.h"
#include "platform/named_mutex.h"
#include "platform/shared_access_win32.h"
#include "platform/sysinfo.h"

namespace morvex {

// The record, its guard and the "free" event of one semaphore.
struct LockFile {
  HANDLE guard = nullptr;
  HANDLE mapping = nullptr;
  LockHolderRecord* record = nullptr;
  HANDLE freeEvent = nullptr;

  LockFile() = default;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() {
    if (record != nullptr) UnmapViewOfFile(const_cast<LockHolderRecord*>(record));
    for (HANDLE h : {guard, mapping, freeEvent}) {
      if (h != nullptr) CloseHandle(h);
    }
  }
};

namespace {

// A waiter looks again at least this often (a holder outside the record, a
// new holder since the wait began).
constexpr DWORD kWaitSliceMs = 100;
// How long a guard, held only for a few calls, may take before a try or a
// release gives up.
constexpr DWORD kGuardPatienceMs = 5000;

// The access lists of the shared objects and of the records' folder, made
// once and given back at unload. Generic read, write and execute map to
// each object kind's use rights (wait, release, set, map), never to
// WRITE_DAC, WRITE_OWNER or DELETE; OWNER RIGHTS keeps the creator of a
// file in the folder from taking more than everybody has.
constexpr const char kObjectAccess[] = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGWGX;;;WD)";
constexpr const char kFolderAccess[] =
    "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GRGWGX;;;WD)(A;OICI;GRGWGX;;;OW)";
// Systems that know no OWNER RIGHTS (before Vista, some emulations) get the
// list without it.
constexpr const char kFolderAccessPlain[] = "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GRGWGX;;;WD)";

struct SharedAccess {
  SRWLOCK lock = SRWLOCK_INIT;
  PSECURITY_DESCRIPTOR object = nullptr;
  PSECURITY_DESCRIPTOR folder = nullptr;
  bool made = false;
};
SharedAccess g_access;

PSECURITY_DESCRIPTOR descriptorOf(const char* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    logMessage(kLogError, "NamedMutex: access list %s cannot be built (error %lu)", sddl,
               static_cast<unsigned long>(GetLastError()));
    return nullptr;
  }
  return sd;
}

// The attributes for a new object or folder; null descriptor (the
// creator's default) when the list could not be built.
SECURITY_ATTRIBUTES sharedAttributes(bool folder) {
  AcquireSRWLockExclusive(&g_access.lock);
  if (!g_access.made) {
    g_access.made = true;
    g_access.object = descriptorOf(kObjectAccess);
    g_access.folder = descriptorOf(kFolderAccess);
    if (g_access.folder == nullptr) g_access.folder = descriptorOf(kFolderAccessPlain);
  }
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = folder ? g_access.folder : g_access.object;
  sa.bInheritHandle = FALSE;
  ReleaseSRWLockExclusive(&g_access.lock);
  return sa;
}

struct Self {
  LONG pid;
  LONGLONG start;
};

const Self& self() {
  static const Self me{static_cast<LONG>(GetCurrentProcessId()), processStartTime(GetCurrentProcess())};
  return me;
}

enum class HolderState { kNone, kAlive, kDead };

// Whether the process named by pid and start still runs. A live holder of
// another process comes with a handle to wait on (closed by the caller),
// when one can be opened.
HolderState examineHolder(LONG pid, LONGLONG start, HANDLE* watch) {
  *watch = nullptr;
  if (pid == 0) return HolderState::kNone;
  if (pid == self().pid) return start == self().start ? HolderState::kAlive : HolderState::kDead;
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) {
    // No such process: gone. Any other failure (no access to another
    // user's process) is taken for a live holder.
    return GetLastError() == ERROR_INVALID_PARAMETER ? HolderState::kDead : HolderState::kAlive;
  }
  if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0 || processStartTime(process) != start) {
    CloseHandle(process);  // ended, or the id belongs to a later process
    return HolderState::kDead;
  }
  *watch = process;
  return HolderState::kAlive;
}

void recordOwner(LockHolderRecord& r, LONG pid, LONGLONG start) {
  r.ownerStart = start;
  r.ownerPid = pid;
}

void clearTaking(LockHolderRecord& r) {
  r.takingPid = 0;
  r.takingStart = 0;
}

// Enters the guard; false when it does not come in time. A guard abandoned
// by a thread that died in it is entered all the same (abandoned is set).
bool enterGuard(const LockFile& f, DWORD timeoutMs, bool& abandoned) {
  const DWORD r = WaitForSingleObject(f.guard, timeoutMs);
  abandoned = r == WAIT_ABANDONED;
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

// Under the guard: takes the semaphore's count for this process when it is
// free or its holder died. False when a live holder keeps it (watch: its
// process, when known).
bool takeUnderGuard(HANDLE sem, const LockFile& f, bool abandoned, const char* name, HANDLE* watch) {
  LockHolderRecord& r = *f.record;
  *watch = nullptr;
  if (abandoned && r.takingPid != 0) {
    // A thread died between taking the count and recording it, or just
    // before: whether it took the count is told by the count itself, which
    // no morvex process changes outside the guard.
    const LONG dead = r.takingPid;
    clearTaking(r);
    if (r.ownerPid == 0) {
      if (WaitForSingleObject(sem, 0) != WAIT_OBJECT_0) {
        logMessage(kLogError, "NamedMutex: %s: process %ld died taking the lock; taken over", name,
                   static_cast<long>(dead));
      }
      recordOwner(r, self().pid, self().start);
      ResetEvent(f.freeEvent);
      return true;
    }
  }
  if (r.ownerPid != 0) {
    const LONG holder = r.ownerPid;
    if (examineHolder(holder, r.ownerStart, watch) != HolderState::kDead) return false;
    // The holder died. A count it gave back just before is taken anew,
    // else its count is taken over as it stands.
    const bool given = WaitForSingleObject(sem, 0) == WAIT_OBJECT_0;
    recordOwner(r, self().pid, self().start);
    ResetEvent(f.freeEvent);
    logMessage(kLogError, "NamedMutex: %s: the holder, process %ld, died; %s", name, static_cast<long>(holder),
               given ? "the lock was free" : "the lock is taken over");
    return true;
  }
  r.takingStart = self().start;
  r.takingPid = self().pid;
  const bool took = WaitForSingleObject(sem, 0) == WAIT_OBJECT_0;
  if (took) recordOwner(r, self().pid, self().start);
  clearTaking(r);
  // Taken, or held outside the record: either way not free.
  ResetEvent(f.freeEvent);
  return took;
}

HANDLE toHandle(std::uint32_t value) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(static_cast<std::int32_t>(value)));
}

std::string objectNameFor(const std::string& name) {
  const std::size_t slash = name.rfind('\\');
  return "Global\\" + (slash == std::string::npos ? name : name.substr(slash + 1));
}

// Enters the guard (at most timeoutMs) and takes the count when it can;
// else *watch is the live holder's process, when known.
bool takeOrWatch(HANDLE sem, const LockFile& f, const std::string& name, DWORD timeoutMs, HANDLE* watch) {
  *watch = nullptr;
  bool abandoned = false;
  if (!enterGuard(f, timeoutMs, abandoned)) return false;
  const bool took = takeUnderGuard(sem, f, abandoned, name.c_str(), watch);
  ReleaseMutex(f.guard);
  return took;
}

int logTid() { return logWanted(kLogEntry) ? static_cast<int>(threadId()) : 0; }

}  // namespace

void releaseNamedMutexStorageAtUnload() noexcept {
  AcquireSRWLockExclusive(&g_access.lock);
  for (PSECURITY_DESCRIPTOR* sd : {&g_access.object, &g_access.folder}) {
    if (*sd != nullptr) LocalFree(*sd);
    *sd = nullptr;
  }
  g_access.made = false;
  ReleaseSRWLockExclusive(&g_access.lock);
}

// The per-reader names stay named semaphores here.
void bindDeviceLocks(const std::string&, const std::string&) {}
std::string boundDeviceNode(const std::string&) { return ""; }

// Files kept beside the locks (records) live in one folder for every
// session and user, as the locks do: "morvex" under %ProgramData%, made
// with the shared folder access list (everybody may create, read and write
// the records in it; nobody but SYSTEM and the administrators may delete,
// rename or re-permit them). A name keeps its part after the last backslash
// with every byte outside [A-Za-z0-9_-] written as '_'.
std::string NamedMutex::fileNameFor(const std::string& name, const char* extension) {
  const std::size_t slash = name.rfind('\\');
  std::string out = slash == std::string::npos ? name : name.substr(slash + 1);
  for (char& c : out) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-';
    if (!plain) c = '_';
  }
  return out + (extension != nullptr ? extension : "");
}

std::string NamedMutex::directoryFor(NamedMutexScope) {
  char buf[MAX_PATH + 1];
  const DWORD n = GetEnvironmentVariableA("ProgramData", buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return {};
  std::string folder(buf, n);
  if (folder.back() != '\\') folder += '\\';
  folder += "morvex";
  SECURITY_ATTRIBUTES sa = sharedAttributes(true);
  if (!CreateDirectoryA(folder.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return {};
  }
  return folder;
}

NamedMutex::NamedMutex(const std::string& name, NamedMutexScope scope) {
  m_machine = scope == NamedMutexScope::kMachine;
  const std::string objectName = objectNameFor(name);
  SECURITY_ATTRIBUTES sa = sharedAttributes(false);
  HANDLE h = CreateSemaphoreA(&sa, 1, 1, objectName.c_str());
  if (h != nullptr) {
    m_hSem = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(h));
    m_path = objectName;
    auto file = std::make_shared<LockFile>();
    file->guard = CreateMutexA(&sa, FALSE, lockGuardName(objectName).c_str());
    file->freeEvent = CreateEventA(&sa, TRUE, FALSE, lockFreeEventName(objectName).c_str());
    // Making a mapping in the global namespace takes a privilege that a
    // user outside session 0 may lack; one made by somebody else (a
    // service, an administrator, a user who has it) is opened instead.
    file->mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, sizeof(LockHolderRecord),
                                       lockRecordName(objectName).c_str());
    if (file->mapping == nullptr) {
      file->mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, lockRecordName(objectName).c_str());
    }
    if (file->mapping != nullptr) {
      file->record = static_cast<LockHolderRecord*>(
          MapViewOfFile(file->mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(LockHolderRecord)));
    }
    if (file->guard != nullptr && file->freeEvent != nullptr && file->record != nullptr) {
      m_file = std::move(file);
    } else {
      logMessage(kLogError, "NamedMutex: %s: no holder record (error %lu); a holder that dies keeps the lock",
                 objectName.c_str(), static_cast<unsigned long>(GetLastError()));
    }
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
  std::lock_guard<Mutex> guard(m_heldLock);
  m_held = true;
}

bool NamedMutex::releaseHeld() {
  {
    std::lock_guard<Mutex> guard(m_heldLock);
    if (!m_held) return false;
    m_held = false;
  }
  if (m_hSem == 0) return false;
  if (!m_file) return ReleaseSemaphore(toHandle(m_hSem), 1, nullptr) != 0;
  bool abandoned = false;
  if (!enterGuard(*m_file, kGuardPatienceMs, abandoned)) {
    logMessage(kLogError, "NamedMutex: %s: the guard does not come; the lock is given back without it", m_path.c_str());
    return ReleaseSemaphore(toHandle(m_hSem), 1, nullptr) != 0;
  }
  LockHolderRecord& r = *m_file->record;
  // While this process holds the count nobody else can have taken it.
  if (abandoned) clearTaking(r);
  const bool ok = ReleaseSemaphore(toHandle(m_hSem), 1, nullptr) != 0;
  if (r.ownerPid == self().pid) recordOwner(r, 0, 0);
  SetEvent(m_file->freeEvent);
  ReleaseMutex(m_file->guard);
  return ok;
}


bool NamedMutex::Wait() { return Wait(INFINITE); }

bool NamedMutex::Wait(std::uint32_t timeoutMs) {
  bool shortened = false;
  timeoutMs = LockWaitDeadline::boundedWait(timeoutMs, 0, &shortened);
  const int tid = logTid();
  logMessage(kLogEntry, "NamedMutex:Wait(): ENTRY: m_hSem=0x%08X TID=%d", m_hSem, tid);
  DWORD result = WAIT_FAILED;
  if (m_hSem != 0 && !m_file) {
    result = WaitForSingleObject(toHandle(m_hSem), timeoutMs);
  } else if (m_hSem != 0) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
      const ULONGLONG spent = GetTickCount64() - start;
      const DWORD remaining =
          timeoutMs == INFINITE ? INFINITE : (spent >= timeoutMs ? 0 : static_cast<DWORD>(timeoutMs - spent));
      HANDLE watch = nullptr;
      if (takeOrWatch(toHandle(m_hSem), *m_file, m_path, remaining, &watch)) {
        result = WAIT_OBJECT_0;
        break;
      }
      if (remaining == 0) {
        if (watch != nullptr) CloseHandle(watch);
        result = WAIT_TIMEOUT;
        break;
      }
      // The holder gives the lock back (the event) or dies (its process).
      HANDLE objects[2] = {m_file->freeEvent, watch};
      WaitForMultipleObjects(watch != nullptr ? 2 : 1, objects, FALSE,
                             remaining < kWaitSliceMs ? remaining : kWaitSliceMs);
      if (watch != nullptr) CloseHandle(watch);
    }
  }
  if (result == WAIT_OBJECT_0) setHeld();
  logMessage(kLogEntry, "NamedMutex:Wait(): WaitForSingleObject(0x%08X)=0x%08X TID=%d", m_hSem,
             static_cast<unsigned>(result), tid);
  if (result == WAIT_TIMEOUT && shortened) LockWaitDeadline::noteCutShort();
  if (result != WAIT_OBJECT_0 && result != WAIT_TIMEOUT) noteUnusable();
  return result == WAIT_OBJECT_0;
}

bool NamedMutex::tryWait() {
  if (m_hSem == 0) {
    noteUnusable();
    return false;
  }
  if (NamedMutexLoan::lentToThisThread(m_path)) {
    std::lock_guard<Mutex> guard(m_heldLock);
    if (!m_held) {
      m_borrowed = true;
      return true;
    }
  }
  if (!m_file) {
    if (WaitForSingleObject(toHandle(m_hSem), 0) != WAIT_OBJECT_0) return false;
  } else {
    HANDLE watch = nullptr;
    const bool took = takeOrWatch(toHandle(m_hSem), *m_file, m_path, kGuardPatienceMs, &watch);
    if (watch != nullptr) CloseHandle(watch);
    if (!took) return false;
  }
  setHeld();
  return true;
}

bool NamedMutex::Signal() {
  bool borrowed = false;
  {
    std::lock_guard<Mutex> guard(m_heldLock);
    borrowed = m_borrowed && !m_held;
    m_borrowed = false;
  }
  const bool ok = borrowed || releaseHeld();
  logMessage(kLogEntry, "NamedMutex:Signal(): ReleaseSemaphore(0x%08X)=%d, TID=%d", m_hSem, ok ? 1 : 0, logTid());
  return ok;
}

// ---- The shared objects' access list, for the other shared objects ----------

SECURITY_ATTRIBUTES sharedObjectAttributes() { return sharedAttributes(false); }

}  // namespace morvex
