/*
 * Gives storage to the lock, lists and counters that contexts, readers and the monitor share.
 */
#include "registry/globals.h"

#include "platform/library_hooks.h"

namespace morvex {

// Never destroyed: see the header.
CCriticalSection& s_lock() {
  static NeverDestroyed<CCriticalSection> lock;
  return lock.get();
}

ContextList& s_contexts() {
  static NeverDestroyed<ContextList> list;
  return list.get();
}

ReaderList& s_readers() {
  static NeverDestroyed<ReaderList> list;
  return list.get();
}

// Starting at 1 makes the first refreshReadersIfChanged run a pass without any device event.
std::atomic<std::uint32_t> g_deviceChanged{1};
std::atomic<std::uint32_t> s_nextContextHandle{1};
std::atomic<std::uint32_t> g_readerSetEvents{0};

void raiseReaderSetEvents() {
  std::uint32_t next = g_readerSetEvents.fetch_add(1) + 1;
  // From 0xFFFF the first add gives 0x10000, so a second moves on to 0x10001.
  if ((next & 0xFFFF) == 0) g_readerSetEvents.fetch_add(1);
}

}  // namespace morvex
