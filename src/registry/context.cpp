#include "registry/context.h"

#include <algorithm>
#include <chrono>

#include "readers/reader.h"
#include "registry/globals.h"

namespace morvex {

CScardMemory::CScardMemory(std::uint64_t size)
    : m_size(size), m_data(new unsigned char[std::max<std::uint64_t>(size, 1)]()) {}

CScardMemory::~CScardMemory() {
  m_data.reset();
  m_size = 0;
}

CSCardContext::CSCardContext() : m_handle(s_nextContextHandle.fetch_add(1)) {}

CSCardContext::~CSCardContext() = default;

void CSCardContext::lock() { m_lock.enter(); }
void CSCardContext::unlock() { m_lock.leave(); }

void CSCardContext::setCancelled() {
  ContextLock guard(*this);
  m_bCancelled = true;
  {
    std::lock_guard<Mutex> wake(m_wakeMutex);
    m_bWake = true;
  }
  m_wakeSignal.notify_all();
}

bool CSCardContext::isCancelled() {
  ContextLock guard(*this);
  return m_bCancelled;
}

void CSCardContext::clearCancelled() {
  ContextLock guard(*this);
  m_bCancelled = false;
  std::lock_guard<Mutex> wake(m_wakeMutex);
  m_bWake = false;
}

void CSCardContext::pauseUnlessCancelled(std::uint32_t ms) {
  std::unique_lock<Mutex> wake(m_wakeMutex);
  m_wakeSignal.wait_for(wake, std::chrono::milliseconds(ms), [this] { return m_bWake; });
}

void* CSCardContext::addMemoryBlock(std::unique_ptr<CScardMemory> block) {
  ContextLock guard(*this);
  void* data = block->data();
  m_memoryBlocks.push_back(std::move(block));
  return data;
}

bool CSCardContext::freeMemoryBlock(const void* p) {
  ContextLock guard(*this);
  // The record goes with its block, so the list holds only the blocks still
  // out and a long-lived context does not pay for the ones given back.
  auto it = std::find_if(m_memoryBlocks.begin(), m_memoryBlocks.end(),
                         [p](const std::unique_ptr<CScardMemory>& block) { return block->data() == p; });
  if (it == m_memoryBlocks.end()) return false;
  m_memoryBlocks.erase(it);
  return true;
}

CSCardReader* CSCardContext::firstReader() {
  ContextLock self(*this);  // the cursor is the context's; its lock comes before s_lock
  CriticalSectionGuard guard(s_lock());
  m_readerCursor = 0;
  const ReaderList& readers = s_readers();
  return readers.empty() ? nullptr : readers.front().get();
}

CSCardReader* CSCardContext::nextReader() {
  ContextLock self(*this);  // the cursor is the context's; its lock comes before s_lock
  CriticalSectionGuard guard(s_lock());
  const ReaderList& readers = s_readers();
  if (m_readerCursor < readers.size()) ++m_readerCursor;
  return m_readerCursor < readers.size() ? readers[m_readerCursor].get() : nullptr;
}

}  // namespace morvex
