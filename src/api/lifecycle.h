// What the API layer needs of the library's load and unload (lifecycle.cpp).
//
// Load (in this order): the machine-wide HID lock is opened (and kept open,
// never waited on through this object), the lists s_contexts, s_cards and
// s_readers exist empty, s_lock exists, the device-change monitor starts,
// the fork handlers are registered.
//
// Unload, at dlclose() or at process exit: new API calls are refused from
// here on (SCARD_E_SERVICE_STOPPED); the monitor is stopped and joined;
// every live context is released through SCardReleaseContext (which deletes
// the readers with the last one); readers and connection cards still left
// are deleted and the lists' storage is freed; the machine-wide HID lock
// is closed. The locks and lists themselves are never destroyed, so a
// thread that was already inside the library when the process began to
// exit finishes with an error instead of touching freed memory. The
// configuration is freed only when no API call is in progress any more.
//
// fork(): the child starts with an empty library: the parent's contexts,
// readers and connections are not visible in it (their handles are
// unknown), it holds none of the parent's locks, and its first
// SCardEstablishContext closes what it inherited and starts its own device
// monitor.
#pragma once
#include <atomic>
#include <cstdint>

namespace morvex {

extern std::atomic<bool> g_libraryUnloading;
extern std::atomic<std::int64_t> g_apiCallsInFlight;

// True for the thread that runs the unload handler (its own calls into the
// API, such as SCardReleaseContext, are let through).
bool isUnloadingThread() noexcept;

// Held by every exported call for its whole run: counts the call and tells
// whether it may go on.
class ApiCallGate {
 public:
  ApiCallGate() noexcept {
    g_apiCallsInFlight.fetch_add(1);
    m_admitted = !g_libraryUnloading.load() || isUnloadingThread();
  }
  ~ApiCallGate() { g_apiCallsInFlight.fetch_sub(1); }
  ApiCallGate(const ApiCallGate&) = delete;
  ApiCallGate& operator=(const ApiCallGate&) = delete;

  bool admitted() const { return m_admitted; }

 private:
  bool m_admitted = false;
};

// Called by SCardEstablishContext under s_apiLock before it makes a
// context. False when the library is being unloaded (no context may be
// made any more). In a child of fork() the first call closes what the
// child inherited from its parent and starts the child's device monitor.
bool prepareForNewContext();

}  // namespace morvex
