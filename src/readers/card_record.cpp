#include "readers/card_record.h"

#include <cstring>

#include "diag/log.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "platform/shared_record.h"

namespace morvex {

namespace {

constexpr const char* kRecordLockSuffix = "_card";
constexpr const char* kRecordFileSuffix = ".rec";
constexpr std::uint32_t kMagic = 0x4D565843;  // "MVXC"
constexpr std::uint32_t kCheckSalt = 0x5A5A5A5A;
// The longest a legitimate holder keeps the record: one device command,
// whose answer's first report is awaited for 120 s, and a margin.
constexpr std::uint32_t kHoldBoundMs = 130000;
// After a wait that gave up, holds only try the lock for this long.
constexpr std::uint64_t kAfterGiveUpMs = 5000;

// On-disk layout, native byte order (the record never leaves the machine).
struct Stored {
  std::uint32_t magic;
  std::uint32_t generation;
  std::uint32_t slot;
  std::uint32_t check;
  std::uint64_t identity;
  std::uint64_t lookTick;
  std::uint32_t powerEvents;
  std::uint32_t atrLen;
  std::uint8_t atr[36];
  std::uint8_t lookPresent;
  std::uint8_t lookAtrLength;
  std::uint8_t lookAtr[CardRecord::kAtrSize];
  std::uint8_t pad[1];
};
static_assert(sizeof(Stored) == 112, "record layout");
static_assert(kDeviceRecordCard + sizeof(Stored) <= kDeviceRecordSize, "the card record fits the device's page");

std::uint32_t atrSum(const Stored& s) {
  std::uint32_t sum = 0;
  for (std::uint8_t b : s.atr) sum = sum * 31u + b;
  return sum;
}

std::uint32_t checkOf(const Stored& s) {
  std::uint32_t look = static_cast<std::uint32_t>(s.lookTick) ^ static_cast<std::uint32_t>(s.lookTick >> 32) ^
                       (static_cast<std::uint32_t>(s.lookPresent) << 8) ^ s.lookAtrLength;
  for (std::size_t i = 0; i < CardRecord::kAtrSize; ++i) look = (look << 5 | look >> 27) ^ s.lookAtr[i];
  return s.magic ^ s.generation ^ s.slot ^ static_cast<std::uint32_t>(s.identity) ^
         static_cast<std::uint32_t>(s.identity >> 32) ^ (s.powerEvents * 0x9E3779B1u) ^ (s.atrLen * 0x85EBCA6Bu) ^
         atrSum(s) ^ look ^ kCheckSalt;
}

bool sameData(const CardRecord::Data& a, const CardRecord::Data& b) {
  return a.generation == b.generation && a.slot == b.slot && a.identity == b.identity &&
         a.powerEvents == b.powerEvents && a.atrLen == b.atrLen && std::memcmp(a.atr, b.atr, sizeof a.atr) == 0 &&
         a.lookTick == b.lookTick && a.lookPresent == b.lookPresent && a.lookAtrLength == b.lookAtrLength &&
         std::memcmp(a.lookAtr, b.lookAtr, sizeof a.lookAtr) == 0;
}

}  // namespace

CardRecord::CardRecord(const std::string& lockName) : m_lockName(lockName + kRecordLockSuffix) {}

CardRecord::~CardRecord() {
  if (m_file != nullptr) std::fclose(m_file);
}

// Opened at the first hold, under the lock, so that two processes never
// both create the file.
void CardRecord::open() {
  m_opened = true;
  m_lock = std::make_unique<NamedMutex>(m_lockName, NamedMutexScope::kUser);
  if (!m_lock->isOpen()) {
    logMessage(kLogError, "CardRecord: lock %s unusable, the card record stays in this process", m_lockName.c_str());
    m_lock.reset();
    return;
  }
  // The device's own record, when its set-up made one: the card's state is
  // then the device's, shared by every user of the device.
  const std::string node = boundDeviceNode(m_lockName.substr(0, m_lockName.size() - std::strlen(kRecordLockSuffix)));
  if (!node.empty()) {
    m_device = std::make_unique<SharedRecord>(node);
    if (m_device->isOpen()) {
      m_slot = static_cast<std::uint8_t*>(m_device->data()) + kDeviceRecordCard;
      return;
    }
    m_device.reset();
  }
  const std::string folder = NamedMutex::directoryFor(NamedMutexScope::kUser);
  if (folder.empty()) return;
  const std::string path = folder + "/" + NamedMutex::fileNameFor(m_lockName) + kRecordFileSuffix;
  // A lock that cannot be taken fails the call through the API frame;
  // the record is then not opened without it, and the next hold tries again.
  if (!waitBounded()) {
    m_opened = false;
    return;
  }
  m_file = std::fopen(path.c_str(), "r+b");
  if (m_file == nullptr) m_file = std::fopen(path.c_str(), "w+b");
  m_lock->Signal();
  if (m_file == nullptr) {
    logMessage(kLogError, "CardRecord: %s cannot be opened, the card record stays in this process", path.c_str());
    return;
  }
  // Every read must see the other processes' last write.
  std::setvbuf(m_file, nullptr, _IONBF, 0);
}

void CardRecord::load() {
  if (m_file == nullptr && m_slot == nullptr) return;  // m_data is this process's own record
  Stored s{};
  bool read = true;
  if (m_slot != nullptr) {
    std::memcpy(&s, m_slot, sizeof s);
  } else {
    std::rewind(m_file);
    read = std::fread(&s, sizeof s, 1, m_file) == 1;
  }
  if (!read || s.magic != kMagic || s.check != checkOf(s) ||
      s.slot > static_cast<std::uint32_t>(Slot::kPowered) || s.lookAtrLength > kAtrSize || s.atrLen > sizeof s.atr) {
    // Missing or torn: a fresh record. The generation is kept from what
    // this process last knew, so a reader does not take the reset for news.
    m_data.slot = Slot::kUnknown;
    m_data.identity = 0;
    m_data.atrLen = 0;
    m_data.lookTick = 0;
    m_data.lookPresent = false;
    m_data.lookAtrLength = 0;
    return;
  }
  m_data.generation = s.generation;
  m_data.slot = static_cast<Slot>(s.slot);
  m_data.identity = s.identity;
  m_data.powerEvents = s.powerEvents;
  m_data.atrLen = static_cast<std::uint8_t>(s.atrLen);
  std::memcpy(m_data.atr, s.atr, sizeof m_data.atr);
  m_data.lookTick = s.lookTick;
  m_data.lookPresent = s.lookPresent != 0;
  m_data.lookAtrLength = s.lookAtrLength;
  std::memcpy(m_data.lookAtr, s.lookAtr, kAtrSize);
}

void CardRecord::store() {
  if (m_file == nullptr && m_slot == nullptr) return;
  Stored s{};
  s.magic = kMagic;
  s.generation = m_data.generation;
  s.slot = static_cast<std::uint32_t>(m_data.slot);
  s.identity = m_data.identity;
  s.powerEvents = m_data.powerEvents;
  s.atrLen = m_data.atrLen;
  std::memcpy(s.atr, m_data.atr, sizeof s.atr);
  s.lookTick = m_data.lookTick;
  s.lookPresent = m_data.lookPresent ? 1 : 0;
  s.lookAtrLength = m_data.lookAtrLength;
  std::memcpy(s.lookAtr, m_data.lookAtr, kAtrSize);
  s.check = checkOf(s);
  if (m_slot != nullptr) {
    std::memcpy(m_slot, &s, sizeof s);
    return;
  }
  std::rewind(m_file);
  if (std::fwrite(&s, sizeof s, 1, m_file) != 1 || std::fflush(m_file) != 0) {
    logMessage(kLogError, "CardRecord: %s not written", m_lockName.c_str());
  }
}

// A holder keeps the record across one device command at most; past that
// bound the call fails as with an unusable lock. Right after a wait that
// gave up, the waits of the same call (and the next ones) only try, so a call
// pays the bound once.
bool CardRecord::waitBounded() {
  const std::uint32_t unusableBefore = unusableLockWaits();
  const std::uint64_t gaveUpAt = m_gaveUpAt.load();
  const bool justGaveUp = gaveUpAt != 0 && tickMs() - gaveUpAt < kAfterGiveUpMs;
  if (justGaveUp ? m_lock->tryWait() : m_lock->Wait(kHoldBoundMs)) {
    m_gaveUpAt.store(0);
    return true;
  }
  if (LockWaitDeadline::lastWaitCutShort()) return false;  // the caller's deadline
  if (unusableLockWaits() == unusableBefore) {
    if (!justGaveUp) {
      logMessage(kLogError, "CardRecord: %s held by another process for more than %u ms; the call fails",
                 m_lockName.c_str(), static_cast<unsigned>(kHoldBoundMs));
      m_gaveUpAt.store(tickMs());
    }
    countLockWaitPastBound();
  }
  return false;
}

std::uint32_t CardRecord::peekGeneration() {
  std::lock_guard<Mutex> guard(m_local);
  if (!m_opened) open();
  load();
  return m_data.generation;
}

CardRecord::Data CardRecord::peek() {
  std::lock_guard<Mutex> guard(m_local);
  if (!m_opened) open();
  load();
  return m_data;
}

CardRecord::Hold::Hold(CardRecord& record) : m_record(record) {
  if (m_record.m_owner.load() == currentThreadId()) return;  // nested: shares the outer hold
  m_record.m_local.lock();
  m_record.m_owner.store(currentThreadId());
  m_outer = true;
  if (!m_record.m_opened) m_record.open();
  if (m_record.m_lock) {
    m_locked = m_record.waitBounded();
  }
  m_record.m_holdShared = m_locked || !m_record.m_lock;
  if (m_record.m_lock && !m_locked) {
    // Unusable lock (the call fails in the API frame): this process's own
    // record serves until then, and nothing is written to the shared one.
    m_before = m_record.m_data;
    return;
  }
  m_record.load();
  m_before = m_record.m_data;
}

void CardRecord::Hold::flush() {
  if (!m_outer || (!m_locked && m_record.m_lock)) return;
  if (!sameData(m_before, m_record.m_data)) m_record.store();
  m_before = m_record.m_data;
}

CardRecord::Hold::~Hold() {
  if (!m_outer) return;
  if (m_locked || !m_record.m_lock) {
    if (!sameData(m_before, m_record.m_data)) m_record.store();
  }
  if (m_locked) m_record.m_lock->Signal();
  m_record.m_owner.store(ThreadId());
  m_record.m_local.unlock();
}

}  // namespace morvex
