// The holder record beside each named semaphore of NamedMutex on Windows
// (named_mutex_win32.cpp), shared here with the wine tests that plant
// records of their own.
//
// For the semaphore NAME the record is the named file mapping NAME
// "_holder" and the mutex NAME "_guard" serialises every change of the
// semaphore's count by a morvex process together with the record; the
// event NAME "_free" is set when the lock is given back.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

namespace morvex {

struct LockHolderRecord {
  // The process that holds the semaphore's count (0: none of ours) and its
  // creation time (FILETIME as 64 bits), which tells it from a later
  // process that got the same id.
  volatile LONG ownerPid;
  LONG reserved0;
  volatile LONGLONG ownerStart;
  // A process that was taking the count under the guard; left behind only
  // by one that died there (the guard is then abandoned).
  volatile LONG takingPid;
  LONG reserved1;
  volatile LONGLONG takingStart;
};

inline std::string lockRecordName(const std::string& semaphoreName) { return semaphoreName + "_holder"; }
inline std::string lockGuardName(const std::string& semaphoreName) { return semaphoreName + "_guard"; }
inline std::string lockFreeEventName(const std::string& semaphoreName) { return semaphoreName + "_free"; }

// The creation time of a process, as recorded; 0 when it cannot be read.
inline LONGLONG processStartTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}

}  // namespace morvex
