// The library's load and unload handlers and its fork handlers; see
// api/lifecycle.h for what each one guarantees.
#include "api/lifecycle.h"

#include <new>
#include <optional>
#include <utility>

#include "api/frame.h"
#include "card/card_list.h"
#include "diag/log.h"
#include "platform/library_hooks.h"
#include "platform/named_mutex.h"
#include "platform/sysinfo.h"
#include "readers/reader.h"
#include "registry/configuration.h"
#include "registry/context.h"
#include "registry/discovery.h"
#include "registry/globals.h"
#include "registry/monitor.h"

namespace morvex {

std::atomic<bool> g_libraryUnloading{false};
std::atomic<std::int64_t> g_apiCallsInFlight{0};

namespace {

std::atomic<std::uint32_t> g_unloadingThread{0};

// Kept open from load to unload so that the machine-wide lock exists for as
// long as the library is loaded; exchanges take it through objects of their
// own.
// It lives in the image's own storage, not on the heap: at process exit the
// leak check runs before the unload handler gives it back.
// (The holders below are made on first use: the load handler may run before
// this file's static initialisers.)
std::optional<NamedMutex>& machineHidLock() {
  static NeverDestroyed<std::optional<NamedMutex>> holder;
  return holder.get();
}

// What a child of fork() inherited from its parent, set aside by the child
// handler until the child's first SCardEstablishContext.
struct Inherited {
  ContextList contexts;
  ReaderList readers;
  CardList cards;
  // Whether no thread of the parent was using any of it at the fork (then
  // the objects are whole and can be deleted; otherwise they are left
  // alone).
  bool whole = false;
};
Inherited& inheritedState() {
  static NeverDestroyed<Inherited> holder;
  return holder.get();
}
std::atomic<bool> g_childSettlePending{false};

// Which locks the forking thread took in the prepare handler. Fork handlers
// of a process do not run concurrently.
bool g_forkHeldApiLock = false;
bool g_forkHeldListLock = false;

template <typename T>
void rebuildInPlace(T& object) {
  new (&object) T();
}

// Deletes the connection cards still in s_cards.
void deleteAllCards() {
  CardList doomed;
  {
    CriticalSectionGuard guard(s_lock());
    doomed.swap(s_cards());
  }
  doomed.clear();
}

// Gives the lists' storage back (the lists are empty by now).
void freeListStorage() {
  CriticalSectionGuard guard(s_lock());
  ReaderList().swap(s_readers());
  CardList().swap(s_cards());
  ContextList().swap(s_contexts());
}

// Prepare: the locks are taken only when they are free at once, never
// waited for: a thread holding them may be waiting for a lock that another
// fork handler holds already. When both are taken, no other thread is
// inside the library's objects at the fork, and the child may delete what
// it inherits.
void forkPrepare() {
  g_forkHeldApiLock = s_apiLock().tryEnter();
  g_forkHeldListLock = s_lock().tryEnter();
}

void forkParent() {
  if (g_forkHeldListLock) s_lock().leave();
  if (g_forkHeldApiLock) s_apiLock().leave();
}

// Child: only this thread exists. The process-wide locks are made anew:
// those the parent's other threads held would never be left, and those
// taken in forkPrepare cannot be left either (a recursive lock knows its
// owner by thread id, and this thread has a new one in the child). The
// parent's objects leave the lists, the monitor is forgotten, and the
// child's copies of lock-file descriptors are closed. No logging and no
// waiting here.
void forkChild() {
  closeInheritedLockDescriptors();
  rebuildInPlace(s_lock());
  rebuildInPlace(s_apiLock());
  forgetInitLockInChild();
  Inherited& inherited = inheritedState();
  inherited.contexts.swap(s_contexts());
  inherited.readers.swap(s_readers());
  inherited.cards.swap(s_cards());
  inherited.whole = g_forkHeldApiLock && g_forkHeldListLock;
  g_childSettlePending.store(true);
  g_deviceChanged.store(1);
  g_apiCallsInFlight.store(0);
  forgetDeviceMonitorInChild();
}

// The child's first SCardEstablishContext: deletes what the child inherited
// (closing its copies of the parent's HID handles; locks the parent holds
// are not given back, the child never held them) and starts its monitor.
void settleInheritedState() {
  Inherited& inherited = inheritedState();
  if (inherited.whole) {
    CardList cards;
    ReaderList readers;
    ContextList contexts;
    cards.swap(inherited.cards);
    readers.swap(inherited.readers);
    contexts.swap(inherited.contexts);
    if (!contexts.empty() || !readers.empty() || !cards.empty()) {
      logMessage(kLogEvent,
                 "Child process: dropping %u contexts, %u readers and %u connections of the parent",
                 static_cast<unsigned>(contexts.size()), static_cast<unsigned>(readers.size()),
                 static_cast<unsigned>(cards.size()));
    }
    cards.clear();
    readers.clear();
    contexts.clear();
  } else if (!inherited.contexts.empty() || !inherited.readers.empty() || !inherited.cards.empty()) {
    logMessage(kLogError,
               "Child process: the parent was using the library when it forked; its %u readers are "
               "left open",
               static_cast<unsigned>(inherited.readers.size()));
  }
  startDeviceMonitor();
}

}  // namespace

bool isUnloadingThread() noexcept { return g_unloadingThread.load() == threadId(); }

bool prepareForNewContext() {
  if (g_libraryUnloading.load() && !isUnloadingThread()) return false;
  if (g_childSettlePending.exchange(false)) settleInheritedState();
  startDeferredDeviceMonitor();
  return true;
}

void onLibraryLoad() noexcept {
  try {
    machineHidLock().emplace(kMachineHidLockName, NamedMutexScope::kMachine);
    s_contexts();
    s_cards();
    s_readers();
    s_lock();
    s_apiLock();
    inheritedState();  // made now, not first in a fork handler
    startDeviceMonitor();
    if (!registerForkHandlers(forkPrepare, forkParent, forkChild)) {
      logMessage(kLogError, "Library load: the fork handlers cannot be registered");
    }
  } catch (...) {
    // Out of memory while loading: the library starts without what failed.
  }
}

void onLibraryUnload() noexcept {
  // From here on other threads' calls are refused; this thread's own calls
  // below are let through.
  g_unloadingThread.store(threadId());
  g_libraryUnloading.store(true);
  stopDeviceMonitor();
  try {
    RAIICriticalSection api;  // waits for a call in progress to finish
    ContextList live;
    {
      CriticalSectionGuard guard(s_lock());
      live = s_contexts();
    }
    for (const auto& context : live) SCardReleaseContext(handleToCaller(context->handle()));
    live.clear();
    deleteAllReaders();  // readers made while no context was live
    deleteAllCards();
    freeListStorage();
  } catch (...) {
    // Out of memory copying the list: what is left goes with the process.
  }
  machineHidLock().reset();
  releaseNamedMutexStorageAtUnload();
  // Nobody is inside an exported function and nobody can enter one any
  // more: the configuration is no longer read.
  if (g_apiCallsInFlight.load() == 0) releaseConfigurationAtUnload();
  releaseLogAtUnload();
}

}  // namespace morvex
