// CardRecord: what the processes that use one reader know together about the
// card in its slot.
//
// A reader object only sees its own process's calls. A card taken out and
// put back (or another card put in) between two looks of this process
// leaves no empty slot for it to see; another process may have seen the
// slot empty, or may have powered the new card meanwhile. So every process
// keeps, per reader, one small record beside the reader's locks:
//
//   generation  counts the times any process learnt that the card left the
//               reader (an empty slot, a card that lost its power with no
//               host powering it off, a tag of another identity)
//   slot        the slot as the hosts last left it: empty, unpowered (a
//               host powered it off or has not powered it yet) or powered
//               (a host powered it on)
//   identity    the contactless reader: a digest of the tag the last poll
//               found (0: none, or gone)
//   powerEvents counts the power changes any host made to the card (power
//               on, power off, reset, a contactless activation); noted
//               before the command goes out, so that a host that dies in
//               the middle leaves the change counted
//   atr         the token: the ATR the card gave at its last power-on
//   look        the contactless reader: what the last look at the device (a
//               poll or a presence probe) found, when (tick, ms; 0 never),
//               and the tag's ATR, so that a status query within the
//               presence cache answers from it without an exchange
//
// A reader that finds the generation moved since it last looked treats its
// card as gone, as if it had seen the empty slot itself.
//
// The record lives in the device's own record (SharedRecord's device form:
// a page in /run/morvex/dev that root's set-up made for the device, shared
// by every user who can open it) when there is one; otherwise it is a
// small file in the per-user lock folder. Either is read and written
// under a lock of its own (the reader's transaction lock name with "_card",
// a byte of the device node);
// the file name is the lock's file name with ".rec", which no lock name can
// give. A process killed while it holds the lock leaves the record whole or
// as it was; a record that does not check out counts as a fresh one. When
// the folder or the lock cannot be used the record is kept in this process
// only (the other processes' power-offs then look like a card taken out,
// which drops connections rather than keeping a wrong one). A child of
// fork() never uses its parent's readers (it drops them at its first
// context), so the file position it shares with its parent stays unused.
//
// Lock order: after the reader-use lock and s_lock, before the HID locks
// of sendRawCommand (the token holds the record across a power command, so
// that nobody reads the slot between the command and its note). Holds
// nest within one thread: an inner hold shares the outer one.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sync.h"

namespace morvex {

class NamedMutex;
class SharedRecord;

class CardRecord {
 public:
  enum class Slot : std::uint32_t { kUnknown = 0, kEmpty = 1, kUnpowered = 2, kPowered = 3 };
  static constexpr std::size_t kAtrSize = 33;
  struct Data {
    std::uint32_t generation = 0;
    Slot slot = Slot::kUnknown;
    std::uint64_t identity = 0;
    std::uint32_t powerEvents = 0;
    // The ATR the card gave at its last power-on (0 bytes: unknown), so that
    // a process that meets the powered card need not reset it to learn it.
    std::uint8_t atrLen = 0;
    std::uint8_t atr[36] = {};
    std::uint64_t lookTick = 0;
    bool lookPresent = false;
    std::uint8_t lookAtrLength = 0;
    std::uint8_t lookAtr[kAtrSize] = {};
  };

  // lockName: the reader's transaction lock name (readerLockName).
  explicit CardRecord(const std::string& lockName);
  ~CardRecord();
  CardRecord(const CardRecord&) = delete;
  CardRecord& operator=(const CardRecord&) = delete;

  // The generation as the record holds it now, read without the record's
  // lock (a look that needs no note: a torn read gives the last value this
  // process knew). Not within a hold of this thread.
  std::uint32_t peekGeneration();
  // The whole record, read the same way.
  Data peek();

  // Whether the record is shared with the other processes (diagnostics).
  bool shared() const { return m_file != nullptr || m_slot != nullptr; }

  // The record read under its lock; written back when the holder changed it.
  class Hold {
   public:
    explicit Hold(CardRecord& record);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Data& data() { return m_record.m_data; }
    // Whether what the holder writes reaches the other processes: the
    // record's lock is held (by this hold or the outer one), or there is no
    // shared record. False when the lock could not be taken (unusable, or a
    // wait cut short by the caller's deadline): a holder then changes
    // nothing on the device that the others must learn of.
    bool shared() const { return m_record.m_holdShared; }
    // Writes what the holder changed now, before the hold ends: a holder
    // killed after this leaves the record as flushed (a device command that
    // follows may or may not have gone out).
    void flush();

   private:
    CardRecord& m_record;
    bool m_outer = false;
    bool m_locked = false;  // the cross-process lock was taken
    Data m_before;
  };

 private:
  void open();
  // The record's lock within its bound (see card_record.cpp).
  bool waitBounded();
  void load();
  void store();

  std::string m_lockName;
  std::unique_ptr<NamedMutex> m_lock;
  std::FILE* m_file = nullptr;
  std::unique_ptr<SharedRecord> m_device;  // the device's own record, when there is one
  void* m_slot = nullptr;                  // the card record's bytes in it
  bool m_opened = false;
  Mutex m_local;                    // the threads of this process
  std::atomic<ThreadId> m_owner{};  // the thread holding it
  bool m_holdShared = false;         // the outer hold's Hold::shared()
  std::atomic<std::uint64_t> m_gaveUpAt{0};  // tick of the last wait that gave up (0: none since)
  Data m_data;                      // valid while held
};

}  // namespace morvex
