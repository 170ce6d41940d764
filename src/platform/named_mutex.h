// NamedMutex: a lock shared by every process that opens the same name.
//
// It behaves like a semaphore with count 1 and no owner: any thread may
// release what another thread took, and a thread that waits twice without
// releasing blocks itself. When the holder dies the lock is free at once.
//
// The per-reader locks of a device are bytes of the device node itself
// (bindDeviceLocks below); the other names, the machine-wide one among them,
// are lock files:
//
// On POSIX each name maps to a lock file, and a lock is an exclusive flock()
// on an open file description of it. A process keeps one description per lock
// file open across waits (a lock is taken for every device exchange, and
// opening and closing the file each time was most of an exchange's cost), and
// one gate per file lets one holder of the process at a time use it, so two
// threads or two objects of one process on one name exclude each other as
// two processes do. The kernel drops the lock when its holder dies, so a
// process killed while it holds a lock frees it; a child of fork() closes
// its copies of the descriptors at once and holds none of its parent's locks.
// A wait notices a lock file that was removed (or renamed over) and opens the
// name anew.
//
//   per-user names     $XDG_RUNTIME_DIR/morvex/  (else /tmp/morvex-<uid>/),
//                      a directory of mode 0700 that must be ours and not a
//                      symbolic link (one of ours that others may only look
//                      into is made 0700), and files of ours in it; else the
//                      lock cannot be created
//   machine-wide names /run/morvex/ when it exists: root's, closed to
//                      others, its lock file made at boot by the package
//                      (tmpfiles.d) and opened read-only, so nobody can
//                      plant or replace it; else /dev/shm/morvex/, a real
//                      directory, sticky and world-writable, files 0666 so
//                      that every user can take the lock
//
// A name becomes a file name with every byte outside [A-Za-z0-9_-] written
// as %XX, so no name can leave the directory; a name whose file name would
// be too long is shortened to a prefix and a 128-bit hash of the whole name
// (the same name always gives the same file).
//
// A lock that could not be created has an empty handle (handle() == 0);
// waits and signals on it fail at once and are logged, and every wait that
// fails so is counted for the calling thread (unusableLockWaits), so that
// the call that needed the lock ends with a clear result, never as though it
// had held it.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sync.h"

namespace morvex {

struct LockFile;

enum class NamedMutexScope {
  kUser,     // the processes of one user
  kMachine,  // every process of the machine
};

class NamedMutex {
 public:
  NamedMutex(const std::string& name, NamedMutexScope scope);
  // Closes a lock this object still holds.
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits without a time-out. False (logged, counted) when the lock cannot
  // be used: nothing is held then.
  bool Wait();
  // Waits at most timeoutMs milliseconds; true when the lock was taken.
  // Another process's hold is waited for by a blocking flock() in a helper
  // thread (a flock() cannot be given a deadline otherwise without a signal
  // handler in the process); when the time runs out the helper is left to
  // take the lock whenever it comes free and to hand it on at once, or until
  // the library is unloaded, which wakes it (a real-time signal aimed at its
  // thread) and joins it.
  // A failure that is not the time-out is counted as Wait() counts it.
  bool Wait(std::uint32_t timeoutMs);
  // Under a LockWaitDeadline both forms wait at most until the deadline.

  // Takes the lock only when it is free now; true when taken (false for a
  // lock that cannot be used, counted as Wait() counts it). Also true,
  // without taking anything, when the calling thread holds the same lock
  // under a NamedMutexLoan (Signal then gives nothing back).
  bool tryWait();
  // Releases the lock, whichever thread took it. False (logged) when this
  // object does not hold it.
  bool Signal();

  bool isOpen() const { return m_hSem != 0; }
  // The value the log shows for this lock (0 when it could not be created).
  std::uint32_t handle() const { return m_hSem; }
  // The lock file, "" when the lock could not be created.
  const std::string& path() const { return m_path; }

  // The file name a lock name maps to (no directory); other files kept
  // beside a lock use the same name with another extension.
  static std::string fileNameFor(const std::string& name, const char* extension = ".lock");
  // The directory of a scope, created and checked; "" when it is unusable.
  static std::string directoryFor(NamedMutexScope scope);

 private:
  // Logs and counts a wait on a lock that cannot be used.
  void noteUnusable() const;
  // Records that this object holds its lock (the gate passed, the flock taken).
  void setHeld();
  // Gives back the flock and the gate of a lock this object holds.
  bool releaseHeld();

  std::uint32_t m_hSem = 0;
  std::string m_path;
  bool m_machine = false;
  std::shared_ptr<LockFile> m_file;  // the process's use of the lock file
  Mutex m_heldLock;                  // guards m_held, m_heldGeneration, m_borrowed
  bool m_held = false;
  std::uint32_t m_heldGeneration = 0;  // the fork generation the hold belongs to
  bool m_borrowed = false;             // passed through a loan of this thread
};

// For its lifetime, lets the calling thread's own tryWait() on the lock that
// held holds pass: a thread that holds a lock for the work it is doing can
// call code that asks whether somebody else holds it (a try, given back at
// once) and get the answer "free". Only tryWait() and only in this thread:
// a blocking Wait() still blocks, and other threads and processes still
// find the lock taken. Made and destroyed in the same thread; held must
// hold its lock for the whole loan.
class NamedMutexLoan {
 public:
  explicit NamedMutexLoan(const NamedMutex& held);
  ~NamedMutexLoan();
  NamedMutexLoan(const NamedMutexLoan&) = delete;
  NamedMutexLoan& operator=(const NamedMutexLoan&) = delete;

  const std::string& path() const { return m_path; }
  const NamedMutexLoan* next() const { return m_next; }

  // Whether the calling thread lends the lock file at path to its own
  // tryWait() calls.
  static bool lentToThisThread(const std::string& path);

 private:
  std::string m_path;
  NamedMutexLoan* m_next = nullptr;  // the loan made before this one on this thread
};

// Binds the per-reader lock names of a device to its node. lockBase is the
// reader's transaction lock name (readerLockName of the device path); from
// then on a lock of scope kUser named lockBase, or lockBase with "_hid",
// "_rdr", "_card", "_pn" or "_name", is one byte of the device node at nodePath,
// locked with an open-file-description lock on a description this process
// opens on the node (read and write, as the device itself is opened). So
// every process that can open the device shares its locks, whatever its
// user and whatever folders its sandbox sees; a process that cannot open
// the device cannot take, plant, rename or remove them, and a holder's death
// frees them. A node that cannot be opened makes those locks unusable (the
// calls that need them fail). On Windows the names stay named semaphores
// and this does nothing.
void bindDeviceLocks(const std::string& lockBase, const std::string& nodePath);
// The node lockBase is bound to, "" when none.
std::string boundDeviceNode(const std::string& lockBase);

// How many waits of the calling thread failed because their lock could not
// be used (a folder or lock file that is missing, unsafe or not ours). The
// API frame compares it before and after a call.
std::uint32_t unusableLockWaits();
// Counts a wait of the calling thread that gave up on a lock somebody held
// past its bound as unusableLockWaits does: the call that needed it fails.
void countLockWaitPastBound();

// For its lifetime, every wait of the calling thread on a lock (bounded or
// not) ends by a deadline ms milliseconds from now, and so does the first
// report of a device exchange made meanwhile (CSCardReader): for a look that
// answers from what the process knows when the device is kept by somebody
// else. A wait that the deadline ends is cut short, not run out: it is
// neither logged nor counted as past its bound or unusable, and the code that
// waited gives up on what it was doing (cutShort tells). With ms 0 the waits
// are only tries (no helper thread is started). Nested deadlines keep the
// earlier one.
class LockWaitDeadline {
 public:
  explicit LockWaitDeadline(std::uint32_t ms);
  ~LockWaitDeadline();
  LockWaitDeadline(const LockWaitDeadline&) = delete;
  LockWaitDeadline& operator=(const LockWaitDeadline&) = delete;

  // Whether a wait of this thread was cut short since this deadline was set.
  bool cutShort() const;
  // Whether the calling thread's last wait that failed was cut short by a
  // deadline (false when it has none).
  static bool lastWaitCutShort();
  // ms, or less when the calling thread's deadline comes first (at least
  // floorMs then, so that a device that answers at once still can); sets
  // *shortened when it did.
  static std::uint32_t boundedWait(std::uint32_t ms, std::uint32_t floorMs, bool* shortened);
  // Records that a wait bounded by boundedWait ran out.
  static void noteCutShort();

 private:
  bool m_outer = false;
  std::uint32_t m_cutBefore = 0;
};

// For its lifetime, the calling thread's waits on unusable locks are not
// held against the call it serves: around work whose failure the caller
// ignores anyway (a set-up attempt during discovery), which then fails
// quietly instead of failing the call.
class UnusableLocksIgnored {
 public:
  UnusableLocksIgnored();
  ~UnusableLocksIgnored();
  UnusableLocksIgnored(const UnusableLocksIgnored&) = delete;
  UnusableLocksIgnored& operator=(const UnusableLocksIgnored&) = delete;

 private:
  std::uint32_t m_saved;
};

// Unload handler only, after the last lock object is gone: closes the lock
// files no lock object uses any more and gives back the heap blocks of the
// process-wide registry behind the locks (it stays usable, empty, for threads
// that run on during process exit).
void releaseNamedMutexStorageAtUnload() noexcept;

}  // namespace morvex
