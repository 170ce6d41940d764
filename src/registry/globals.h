// The process-wide state that contexts, readers and the API share.
//
//   s_lock               recursive lock of the lists below (and of s_cards,
//                        which the card layer keeps)
//   s_contexts           the live contexts, in creation order
//   s_readers            the readers, in the order of the last discovery pass
//   g_deviceChanged      1 while the reader set may be out of date; set by the
//                        device-change monitor and by the release of the last
//                        context, tested and cleared around a discovery pass
//   s_nextContextHandle  the next context handle value (starts at 1)
//   g_readerSetEvents    the reader-set event counter: raised (under s_lock)
//                        by every discovery pass that added or dropped a
//                        reader; 0 until the first such pass
//
// The lock and the lists are made on first use and never destroyed, so the
// load and unload hooks and the monitor thread may use them whatever the
// order in which the process runs its static constructors and destructors,
// and threads still running during process exit find them intact. They live
// in the library image's own storage (NeverDestroyed), and the unload
// handler frees the lists' storage, so an unloaded image leaves no heap
// block behind. That is why they are reached through functions; the
// counters are constant-initialised atomics.
//
// Lock order, outermost first: s_apiLock, a context's own lock, a reader's
// use lock, s_lock, the HID semaphores, the log's lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/critical_section.h"

namespace morvex {

class CSCardContext;
class CSCardReader;

using ContextList = std::vector<std::shared_ptr<CSCardContext>>;
using ReaderList = std::vector<std::unique_ptr<CSCardReader>>;

CCriticalSection& s_lock();

// Contexts are shared so that a call which does not hold the API lock
// (SCardCancel) can keep the context it found alive while it uses it,
// even if another thread releases the context at the same moment. The list
// holds the reference that SCardReleaseContext drops.
ContextList& s_contexts();

// Owns the readers; guarded by s_lock.
ReaderList& s_readers();

extern std::atomic<std::uint32_t> g_deviceChanged;
extern std::atomic<std::uint32_t> s_nextContextHandle;
extern std::atomic<std::uint32_t> g_readerSetEvents;

// Raises g_readerSetEvents by one. Callers shown only its low 16 bits (the
// plug-and-play notification entry) take 0 to mean "no count known", so the
// counter steps over values whose low 16 bits are 0.
void raiseReaderSetEvents();

}  // namespace morvex
