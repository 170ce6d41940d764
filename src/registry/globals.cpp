#include "registry/globals.h"

namespace morvex {

// Deliberately leaked: see the header.
CCriticalSection& s_lock() {
  static CCriticalSection* const lock = new CCriticalSection;
  return *lock;
}

ContextList& s_contexts() {
  static ContextList* const list = new ContextList;
  return *list;
}

ReaderList& s_readers() {
  static ReaderList* const list = new ReaderList;
  return *list;
}

std::atomic<std::uint32_t> g_deviceChanged{1};
std::atomic<std::uint32_t> s_nextContextHandle{1};
std::atomic<std::uint32_t> g_readerSetEvents{0};

void raiseReaderSetEvents() {
  std::uint32_t next = g_readerSetEvents.fetch_add(1) + 1;
  if ((next & 0xFFFF) == 0) g_readerSetEvents.fetch_add(1);
}

}  // namespace morvex
