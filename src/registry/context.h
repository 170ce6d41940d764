// CSCardContext: the object behind a PC/SC context handle, and the owner of
// the blocks handed to callers under SCARD_AUTOALLOCATE (CScardMemory).
//
// A context's own lock (lock()/unlock()) guards its cancel flag, its block
// list and its reader cursor. It comes after s_apiLock and before s_lock in
// the lock order (registry/globals.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/critical_section.h"
#include "platform/sync.h"

namespace morvex {

class CSCardReader;

// One block allocated by the library for a caller (SCARD_AUTOALLOCATE).
// The object owns the block; its destructor frees it.
class CScardMemory {
 public:
  // A zero-filled block of size bytes (at least one byte is allocated).
  // Throws std::bad_alloc.
  explicit CScardMemory(std::uint64_t size);
  virtual ~CScardMemory();
  CScardMemory(const CScardMemory&) = delete;
  CScardMemory& operator=(const CScardMemory&) = delete;

  void* data() const { return m_data.get(); }
  std::uint64_t size() const { return m_size; }

 private:
  std::uint64_t m_size;
  std::unique_ptr<unsigned char[]> m_data;
};

class CSCardContext {
 public:
  using DeviceLists = std::map<std::string, std::string>;

  // Takes the next handle value from s_nextContextHandle. Neither enters
  // the context in s_contexts nor runs a discovery pass.
  CSCardContext();
  // Frees every block still recorded; touches neither s_readers nor
  // s_contexts.
  virtual ~CSCardContext();
  CSCardContext(const CSCardContext&) = delete;
  CSCardContext& operator=(const CSCardContext&) = delete;

  virtual void lock();
  virtual void unlock();

  // ---- The reader registry (registry/discovery.cpp) -----------------------

  // The discovery pass: enumerates the HID devices, keeps the readers of
  // devices still present, builds readers for new matching devices, drops
  // the readers of vanished ones and gives out indexes. A non-empty
  // deviceLists becomes this context's lists; an empty one means "this
  // context's lists", or the configured ones when it has none yet. Returns
  // the number of readers afterwards. Callers may hold s_lock or not.
  int updateListReaders(DeviceLists deviceLists);
  // Removes from s_readers the first reader whose path is path (exact).
  std::unique_ptr<CSCardReader> popReader(const std::string& path);
  // The first reader whose name equals name exactly, or null. Runs a pass
  // when the registry is empty, and one retry pass when the reader found
  // no longer answers. Holds s_lock throughout.
  CSCardReader* getReader(std::string name);
  // The same for a wide name, narrowed unit by unit to the low 8 bits.
  CSCardReader* getReader(const std::u16string& name);
  // The listing cursor: the first reader, then each next one; null past
  // the end (also on every further call). Each step takes s_lock.
  CSCardReader* firstReader();
  CSCardReader* nextReader();

  std::uint32_t handle() const { return m_handle; }
  bool isValid() const { return m_bValid; }

  // The cancel flag (SCardCancel sets it, SCardGetStatusChange reads and
  // clears it). Each call takes the context's lock.
  void setCancelled();
  bool isCancelled();
  void clearCancelled();
  // Sleeps for ms milliseconds, or less when the context is marked
  // cancelled: a mark set before or during the sleep ends it at once (until
  // clearCancelled consumes the mark). The caller must not hold the
  // context's lock.
  void pauseUnlessCancelled(std::uint32_t ms);

  // Records a block handed to the caller and returns its address.
  void* addMemoryBlock(std::unique_ptr<CScardMemory> block);
  // Frees the recorded block at p, if this context holds one there, and
  // drops its record. Returns whether a block was freed.
  bool freeMemoryBlock(const void* p);

 private:
  CCriticalSection m_lock;
  DeviceLists m_deviceLists;
  std::size_t m_readerCursor = 0;
  bool m_bCancelled = false;
  bool m_bValid = true;
  std::uint32_t m_handle;
  std::vector<std::unique_ptr<CScardMemory>> m_memoryBlocks;
  // Wakes a pause of pauseUnlessCancelled; m_bWake mirrors the cancel flag
  // under m_wakeMutex (taken after m_lock, never around it).
  Mutex m_wakeMutex;
  ConditionVariable m_wakeSignal;
  bool m_bWake = false;
};

// Holds a context's own lock for a scope.
class ContextLock {
 public:
  explicit ContextLock(CSCardContext& context) : m_context(context) { m_context.lock(); }
  ~ContextLock() { m_context.unlock(); }
  ContextLock(const ContextLock&) = delete;
  ContextLock& operator=(const ContextLock&) = delete;

 private:
  CSCardContext& m_context;
};

}  // namespace morvex
