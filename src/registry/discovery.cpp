// The discovery pass and the reader lookups of CSCardContext.
//
// A pass enumerates every HID device, walks the device lists ("tokndriver",
// then "nfctokndriver") entry by entry and, for each device that matches an
// entry, keeps the reader already made for its path or builds a new one.
// Readers whose devices were not matched are dropped. Readers being built
// are invisible to other threads until the new list replaces s_readers.
//
// The index in a reader's name (0..63, one space for all readers) is the
// device's while it stays plugged: a new reader takes the index that the
// device's other users give it, else (first come) the lowest index none of
// the pass's other devices is named by elsewhere and none of this
// process's readers has (platform/device_index.h). The choice is made
// under the naming locks of the pass's devices. A reader whose device holds
// no index (a HID path without a node) gets the lowest index free in this
// process, in registry order. A reader keeps its index for life.
#include "registry/discovery.h"

#include <hidapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "card/card_list.h"
#include "diag/log.h"
#include "platform/clock.h"
#include "platform/device_index.h"
#include "platform/named_mutex.h"
#include "readers/reader.h"
#include "registry/configuration.h"
#include "registry/context.h"
#include "registry/globals.h"
#include "registry/reader_factory.h"

namespace morvex {

namespace {

constexpr int kMaxReaderIndex = kSharedIndexCount;
// A pass waits at most this long for the naming locks of its devices (a
// holder keeps one for a few system calls). Past it the new readers of a
// device whose lock was not free are left out and looked at again at the
// next pass: named without the lock they could take a name another process
// gives another device.
constexpr std::uint32_t kNamingWaitMs = 1000;
// For this long after a pass gave up on a naming lock, passes only try them.
constexpr std::uint64_t kNamingTryOnlyMs = 5000;

// A hidapi wide string as 16-bit units for the log's "%S".
std::u16string toUtf16(const wchar_t* text) {
  std::u16string out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) {
    auto c = static_cast<std::uint32_t>(*text);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

const char* pathOf(const hid_device_info* device) { return device->path ? device->path : ""; }

// Kernel hidraw paths: a number freed by an unplugged device is given to
// the next device, so a path alone does not tell that a reader's device is
// still the one found.
bool isReusedPath(const char* path) { return std::strncmp(path, "/dev/hidraw", 11) == 0; }

struct Enumeration {
  hid_device_info* devices = hid_enumerate(0, 0);
  ~Enumeration() { hid_free_enumeration(devices); }
  Enumeration() = default;
  Enumeration(const Enumeration&) = delete;
  Enumeration& operator=(const Enumeration&) = delete;
};

void logGeneralFailure(const DeviceListEntry& entry, const hid_device_info* device,
                       const ReaderList& newReaders) {
  logMessage(kLogError,
             "CSCardContext::updateListReaders(): Unable to create object. We had a general exception.");
  logMessage(kLogError, "    while selecting vid_%04x&pid_%04x", entry.vid, entry.pid);
  logMessage(kLogError, "    on curDev->path = %s", pathOf(device));
  logMessage(kLogError, "    with following s_readers:");
  {
    CriticalSectionGuard guard(s_lock());
    for (const auto& reader : s_readers()) logMessage(kLogError, "        %s", reader->getPath().c_str());
  }
  logMessage(kLogError, "    with following newReaders:");
  for (const auto& reader : newReaders) logMessage(kLogError, "        %s", reader->getPath().c_str());
  logMessage(kLogError, "Continue to next device");
}

// Deletes readers under s_lock, their cards first.
void dropReaders(ReaderList& readers) {
  CriticalSectionGuard guard(s_lock());
  for (auto& reader : readers) {
    removeCardsOfReader(reader.get());
    reader.reset();
  }
  readers.clear();
}

// The naming locks of a pass's devices, all taken (in the order of the
// devices' order keys, as every process takes them, so two passes never
// wait for each other in a ring) by the deadline, or none: then failedKey()
// names the device whose lock was not free.
class NamingLocks {
 public:
  NamingLocks(const std::vector<CSCardReader*>& readers, std::chrono::steady_clock::time_point deadline,
              bool logFailure) {
    std::vector<CSCardReader*> ordered = readers;
    std::sort(ordered.begin(), ordered.end(), [](const CSCardReader* a, const CSCardReader* b) {
      return a->sharedIndex()->orderKey() < b->sharedIndex()->orderKey();
    });
    // One lock per device, also for a device that two list entries make two
    // readers of.
    ordered.erase(std::unique(ordered.begin(), ordered.end(),
                              [](const CSCardReader* a, const CSCardReader* b) {
                                return a->sharedIndex()->orderKey() == b->sharedIndex()->orderKey();
                              }),
                  ordered.end());
    for (CSCardReader* reader : ordered) {
      auto lock = std::make_unique<NamedMutex>(readerLockName(reader->getPath()) + "_name", NamedMutexScope::kUser);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!lock->Wait(static_cast<std::uint32_t>(std::max<long long>(0, left.count())))) {
        if (logFailure) {
          logMessage(kLogError,
                     "CSCardContext::updateListReaders(): the naming lock of %s was not free within %u ms; its "
                     "new readers wait for the next pass",
                     reader->getPath().c_str(), kNamingWaitMs);
        }
        m_failedKey = reader->sharedIndex()->orderKey();
        release();
        return;
      }
      m_held.push_back(std::move(lock));
    }
    m_ok = true;
  }
  ~NamingLocks() { release(); }
  NamingLocks(const NamingLocks&) = delete;
  NamingLocks& operator=(const NamingLocks&) = delete;

  bool held() const { return m_ok; }
  const std::string& failedKey() const { return m_failedKey; }

 private:
  void release() {
    while (!m_held.empty()) {
      m_held.back()->Signal();
      m_held.pop_back();
    }
  }
  std::vector<std::unique_ptr<NamedMutex>> m_held;
  bool m_ok = false;
  std::string m_failedKey;
};

std::uint64_t bitOf(int index) { return std::uint64_t{1} << index; }

// The lowest index of mask (not zero).
int lowestOf(std::uint64_t mask) {
  int k = 0;
  while ((mask & 1) == 0) {
    mask >>= 1;
    ++k;
  }
  return k;
}

// Gives the new readers whose devices hold an index theirs (see the top of
// the file); used holds the indexes of this process's readers and gains
// those given. Returns the new readers of devices whose naming lock was not
// free within the bound (the others are named all the same: a process that
// holds one device's lock does not keep the other devices from their names).
std::vector<CSCardReader*> nameSharedReaders(const ReaderList& readers, std::uint64_t& used) {
  std::vector<CSCardReader*> shared;
  std::vector<CSCardReader*> unnamed;
  for (const auto& reader : readers) {
    SharedIndex* index = reader->sharedIndex();
    if (index == nullptr || !index->isOpen()) continue;
    shared.push_back(reader.get());
    if (reader->getIndex() < 0) unnamed.push_back(reader.get());
  }
  std::vector<CSCardReader*> leftOut;
  if (unnamed.empty()) return leftOut;
  // A naming lock that cannot be used is this pass's affair, not the call's.
  const UnusableLocksIgnored quiet;
  // Right after a pass that gave up on a lock, the locks are only tried: a
  // lock held for good costs the calls one bound, not one per pass.
  static std::atomic<std::uint64_t> s_gaveUpAt{0};
  const std::uint64_t gaveUpAt = s_gaveUpAt.load();
  const bool justGaveUp = gaveUpAt != 0 && tickMs() - gaveUpAt < kNamingTryOnlyMs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(justGaveUp ? 0 : kNamingWaitMs);
  std::unique_ptr<NamingLocks> naming;
  for (;;) {
    naming = std::make_unique<NamingLocks>(shared, deadline, !justGaveUp);
    if (naming->held()) break;
    s_gaveUpAt.store(tickMs());
    // Without the device whose lock was not free (past the deadline the
    // others' locks are only tried).
    const std::string failed = naming->failedKey();
    naming.reset();
    auto onFailed = [&failed](const CSCardReader* reader) { return reader->sharedIndex()->orderKey() == failed; };
    for (CSCardReader* reader : unnamed) {
      if (onFailed(reader)) leftOut.push_back(reader);
    }
    unnamed.erase(std::remove_if(unnamed.begin(), unnamed.end(), onFailed), unnamed.end());
    shared.erase(std::remove_if(shared.begin(), shared.end(), onFailed), shared.end());
    if (unnamed.empty()) return leftOut;
  }
  if (leftOut.empty()) s_gaveUpAt.store(0);
  // The names others give these devices first, so that first-come choices
  // below keep clear of them.
  for (CSCardReader* reader : unnamed) {
    std::uint64_t named = reader->sharedIndex()->namedByOthers() & ~used;
    while (named != 0) {
      const int k = lowestOf(named);
      named &= ~bitOf(k);
      if (reader->sharedIndex()->hold(k)) {
        reader->setIndex(k);
        used |= bitOf(k);
        break;
      }
    }
  }
  std::uint64_t taken = used;
  for (CSCardReader* reader : shared) taken |= reader->sharedIndex()->takenByOthers();
  for (CSCardReader* reader : unnamed) {
    if (reader->getIndex() >= 0) continue;
    for (int k = 0; k < kMaxReaderIndex; ++k) {
      if ((taken & bitOf(k)) != 0) continue;
      taken |= bitOf(k);
      if (reader->sharedIndex()->hold(k)) {
        reader->setIndex(k);
        used |= bitOf(k);
        break;
      }
    }
    if (reader->getIndex() < 0) {
      logMessage(kLogError, "CSCardContext::updateListReaders(): no index could be held for %s; its name is this "
                 "process's own", reader->getPath().c_str());
    }
  }
  return leftOut;
}

}  // namespace

int CSCardContext::updateListReaders(DeviceLists deviceLists) {
  logMessage(kLogEntry, "CSCardContext::updateListReaders()");
  // m_deviceLists is used by passes only, and passes never overlap (they
  // run under s_apiLock), so it needs no lock of its own.
  if (!deviceLists.empty()) {
    m_deviceLists = deviceLists;
  } else {
    // A context that was never given lists uses the configured ones: a
    // pass with no lists at all would drop every reader of the process.
    if (m_deviceLists.empty()) m_deviceLists = getEnabledDevices();
    deviceLists = m_deviceLists;
  }

  std::set<int> freeIndexes;
  for (int i = 0; i < kMaxReaderIndex; ++i) freeIndexes.insert(i);
  ReaderList newReaders;
  ReaderList staleReaders;  // kept by path, but their devices are gone
  std::size_t builtReaders = 0;
  std::uint64_t used = 0;

  try {
    Enumeration enumeration;
    if (enumeration.devices == nullptr) {
      logMessage(kLogEntry, "CSCardContext::updateListReaders(): hidDevs==NULL");
    } else {
      const std::string prefix = namePrefix();
      for (const DeviceListKey& listKey : kDeviceListKeys) {
        auto found = deviceLists.find(listKey.key);
        const std::string list = found == deviceLists.end() ? std::string() : found->second;
        logMessage(kLogEntry, "CSCardContext::updateListReaders(): enabled_devices='%s'", list.c_str());
        for (const DeviceListEntry& entry : parseDeviceList(list)) {
          if (!entry.wellFormed) {
            logMessage(kLogEntry,
                       "CSCardContext::updateListReaders(): WARNING: config file may be corrupt: %s='%s'",
                       listKey.key, list.c_str());
          }
          logMessage(kLogEntry,
                     "CSCardContext::updateListReaders(): Selecting all hid devices with vid=%04X, "
                     "pid=%04X, with driver %s",
                     entry.vid, entry.pid, listKey.key);
          for (hid_device_info* device = enumeration.devices; device != nullptr; device = device->next) {
            const std::u16string product = toUtf16(device->product_string);
            if (device->vendor_id != entry.vid || device->product_id != entry.pid) {
              logMessage(kLogEntry, "CSCardContext::updateListReaders(): discarding (%S) -> (%s)",
                         product.c_str(), pathOf(device));
              continue;
            }
            logMessage(kLogEntry, "CSCardContext::updateListReaders(): Selecting device: (%S) -> (%s)",
                       product.c_str(), pathOf(device));
            std::unique_ptr<CSCardReader> reader = popReader(pathOf(device));
            if (reader && isReusedPath(pathOf(device)) && !reader->isHandleValid()) {
              // The kernel gave the number of a device that went away to a
              // new one: the old reader goes with the readers not matched.
              logMessage(kLogEntry, "CSCardContext::updateListReaders(): %s is a new device",
                         pathOf(device));
              staleReaders.push_back(std::move(reader));
            }
            if (reader) {
              freeIndexes.erase(reader->getIndex());
            } else {
              try {
                reader = makeReader(listKey.kind, this, *device, prefix, entry.displayName);
                if (reader) ++builtReaders;
              } catch (int code) {
                if (code == 1) {
                  logMessage(kLogError,
                             "CSCardContext::updateListReaders(): Unable to create object. Maybe the "
                             "resource is busy");
                } else {
                  logMessage(kLogError,
                             "CSCardContext::updateListReaders(): Unable to create object. Exception %d",
                             code);
                }
              } catch (...) {
                logGeneralFailure(entry, device, newReaders);
              }
            }
            if (reader) {
              logMessage(kLogEntry, "Adding reader %s", reader->getPath().c_str());
              newReaders.push_back(std::move(reader));
            }
          }
        }
      }
    }
    for (int k = 0; k < kMaxReaderIndex; ++k) {
      if (freeIndexes.count(k) == 0) used |= bitOf(k);
    }
    const std::vector<CSCardReader*> leftOut = nameSharedReaders(newReaders, used);
    if (!leftOut.empty()) {
      // Left out until the next pass, which the flag asks for.
      ReaderList unnamed;
      for (auto it = newReaders.begin(); it != newReaders.end();) {
        if (std::find(leftOut.begin(), leftOut.end(), it->get()) != leftOut.end()) {
          unnamed.push_back(std::move(*it));
          it = newReaders.erase(it);
          --builtReaders;
        } else {
          ++it;
        }
      }
      dropReaders(unnamed);
      g_deviceChanged.store(1);
    }
  } catch (...) {
    // Out of memory half-way: the readers taken out of the registry go back
    // so that nothing is deleted without its cards.
    CriticalSectionGuard guard(s_lock());
    ReaderList& readers = s_readers();
    for (auto& reader : newReaders) readers.push_back(std::move(reader));
    for (auto& reader : staleReaders) readers.push_back(std::move(reader));
    throw;
  }

  for (int k = 0; k < kMaxReaderIndex; ++k) {
    if ((used & bitOf(k)) != 0) freeIndexes.erase(k);
  }
  for (auto& reader : newReaders) {
    if (reader->getIndex() < 0 && !freeIndexes.empty()) {
      reader->setIndex(*freeIndexes.begin());
      freeIndexes.erase(freeIndexes.begin());
    }
  }

  int iRes = 0;
  {
    CriticalSectionGuard guard(s_lock());
    ReaderList vanished;
    vanished.swap(s_readers());
    for (auto& reader : staleReaders) vanished.push_back(std::move(reader));
    if (builtReaders != 0 || !vanished.empty()) raiseReaderSetEvents();
    dropReaders(vanished);
    s_readers().swap(newReaders);
    iRes = static_cast<int>(s_readers().size());
  }
  logMessage(kLogEntry, "CSCardContext::updateListReaders(): iRes=%d", iRes);
  return iRes;
}

std::unique_ptr<CSCardReader> CSCardContext::popReader(const std::string& path) {
  CriticalSectionGuard guard(s_lock());
  logMessage(kLogEntry, "CSCardContext::popReader(): %s", path.c_str());
  std::unique_ptr<CSCardReader> reader;
  ReaderList& readers = s_readers();
  for (auto it = readers.begin(); it != readers.end(); ++it) {
    if ((*it)->getPath() == path) {
      reader = std::move(*it);
      readers.erase(it);
      break;
    }
  }
  logMessage(kLogEntry, "CSCardContext::popReader(): reader=0x%08X",
             static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(reader.get())));
  return reader;
}

CSCardReader* CSCardContext::getReader(std::string name) {
  CriticalSectionGuard guard(s_lock());
  logMessage(kLogEntry, "CSCardContext::getReader() name=%s", name.c_str());
  bool retried = false;
  for (;;) {
    if (s_readers().empty()) updateListReaders({});
    CSCardReader* found = nullptr;
    for (const auto& reader : s_readers()) {
      if (reader->getName() == name) {
        found = reader.get();
        break;
      }
    }
    if (found == nullptr) return nullptr;
    logMessage(kLogEntry, "CSCardContext::getReader() name=%s", name.c_str());
    if (found->isHandleValid()) return found;
    logMessage(kLogEntry, "CSCardContext::getReader() name=%s, INVALID HANDLE DETECTED!", name.c_str());
    if (retried) return found;
    updateListReaders({});
    retried = true;
  }
}

CSCardReader* CSCardContext::getReader(const std::u16string& name) {
  std::string narrow;
  narrow.reserve(name.size());
  for (char16_t unit : name) narrow.push_back(static_cast<char>(unit & 0xFF));
  return getReader(std::move(narrow));
}

void refreshReadersIfChanged(CSCardContext& context) {
  if (g_deviceChanged.exchange(0) == 0) return;
  try {
    context.updateListReaders(getEnabledDevices());
  } catch (...) {
    g_deviceChanged.store(1);
    throw;
  }
}

void deleteAllReaders() {
  CriticalSectionGuard guard(s_lock());
  ReaderList readers;
  readers.swap(s_readers());
  dropReaders(readers);
}

}  // namespace morvex
