// SharedIndex over named events in the global namespace; see
// device_index.h.
//
// Index k is held by two events: "Global\morvex-index-<k>" (somebody names a
// device k) and "Global\morvex-index-<k>-<device>" (the device it names:
// a 128-bit hash of the device's path in hex). Every process that names a
// device k keeps both open, so they live exactly as long as somebody names
// a device k, in any session. Events, not file mappings: making a file
// mapping in the global namespace takes SeCreateGlobalPrivilege, which a
// user outside session 0 lacks, while anybody may make an event there. They
// carry the access list of the reader's other objects. Which device an
// index belongs to is decided by creating the first event: a process that
// finds it made already (ERROR_ALREADY_EXISTS) takes k only when the second
// names the same device. The creator makes the second right after the
// first, under the device's naming lock, which every process that could
// want k for the same device waits for.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "diag/log.h"
#include "platform/device_index.h"
#include "platform/name_hash.h"
#include "platform/shared_access_win32.h"

namespace morvex {

namespace {

std::string takenName(int k) { return "Global\\morvex-index-" + std::to_string(k); }

std::string deviceName(int k, const std::string& path) {
  return takenName(k) + "-" + nameDigestHex(path);
}

// Whether an event of that name exists (one we may not open exists too).
bool exists(const std::string& name) {
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
  if (event != nullptr) {
    CloseHandle(event);
    return true;
  }
  return GetLastError() == ERROR_ACCESS_DENIED;
}

HANDLE createEvent(const std::string& name, bool& existed) {
  SECURITY_ATTRIBUTES sa = sharedObjectAttributes();
  HANDLE event = CreateEventA(&sa, TRUE, FALSE, name.c_str());
  existed = event != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
  if (event == nullptr) {
    logMessage(kLogError, "SharedIndex: CreateEventA(%s) failed, error %lu", name.c_str(),
               static_cast<unsigned long>(GetLastError()));
  }
  return event;
}

}  // namespace

// The two events of a held index.
struct SharedIndexHandles {
  HANDLE taken = nullptr;
  HANDLE device = nullptr;
};

std::unique_ptr<SharedIndex> SharedIndex::forDevice(const std::string& devicePath) {
  if (devicePath.empty()) return nullptr;
  return std::unique_ptr<SharedIndex>(new SharedIndex(devicePath));
}

SharedIndex::SharedIndex(std::string devicePath) : m_path(std::move(devicePath)), m_orderKey(m_path) {}

SharedIndex::~SharedIndex() {
  if (m_handle == -1) return;
  std::unique_ptr<SharedIndexHandles> handles(reinterpret_cast<SharedIndexHandles*>(m_handle));
  CloseHandle(handles->device);
  CloseHandle(handles->taken);
}

bool SharedIndex::isOpen() const { return true; }

std::uint64_t SharedIndex::namedByOthers() {
  std::uint64_t named = 0;
  for (int k = 0; k < kSharedIndexCount; ++k) {
    if (k != m_held && exists(deviceName(k, m_path))) named |= std::uint64_t{1} << k;
  }
  return named;
}

std::uint64_t SharedIndex::takenByOthers() {
  std::uint64_t taken = 0;
  for (int k = 0; k < kSharedIndexCount; ++k) {
    if (k != m_held && exists(takenName(k))) taken |= std::uint64_t{1} << k;
  }
  return taken;
}

bool SharedIndex::hold(int k) {
  if (m_held >= 0 || k < 0 || k >= kSharedIndexCount) return false;
  auto handles = std::make_unique<SharedIndexHandles>();
  bool existed = false;
  handles->taken = createEvent(takenName(k), existed);
  if (handles->taken == nullptr) return false;
  const std::string mine = deviceName(k, m_path);
  // Somebody names a device k: ours too only when it is this one.
  if (existed && !exists(mine)) {
    CloseHandle(handles->taken);
    return false;
  }
  handles->device = createEvent(mine, existed);
  if (handles->device == nullptr) {
    CloseHandle(handles->taken);
    return false;
  }
  m_handle = reinterpret_cast<std::intptr_t>(handles.release());
  m_held = k;
  return true;
}

}  // namespace morvex
