#include "registry/monitor.h"

#include <atomic>
#include <mutex>

#include "diag/log.h"
#include "platform/device_monitor.h"
#include "platform/library_hooks.h"
#include "platform/sync.h"
#include "registry/globals.h"

namespace morvex {

namespace {

struct MonitorState {
  Mutex lock;  // start and stop; never held while the thread waits
  std::unique_ptr<DeviceEventSource> source;
  std::unique_ptr<MonitorThread> thread;
  // A source whose thread could not start yet (monitorThreadMayStartNow).
  std::unique_ptr<DeviceEventSource> deferred;
};

// Made on first use (the load handler may run before this file's static
// initialisers), never destroyed.
NeverDestroyed<MonitorState>& monitorHolder() {
  static NeverDestroyed<MonitorState> holder;
  return holder;
}
MonitorState& monitorState() { return monitorHolder().get(); }
std::atomic<std::uint64_t> g_changesSeen{0};

const char* changeText(DeviceChange change) {
  switch (change) {
    case DeviceChange::kArrival:
      return "a HID device arrived";
    case DeviceChange::kRemoval:
      return "a HID device was removed";
    case DeviceChange::kUnknown:
      break;
  }
  return "HID devices may have changed";
}

void deviceMonitorThread(DeviceEventSource* source) {
  logMessage(kLogEvent, "deviceMonitorThread(): watching %s events", source->description());
  const auto onChange = [](DeviceChange change) {
    g_deviceChanged.store(1);
    g_changesSeen.fetch_add(1);
    logMessage(kLogEvent, "deviceMonitorThread(): %s", changeText(change));
  };
  DeviceEventSource::WaitResult result;
  do {
    result = source->wait(onChange);
  } while (result == DeviceEventSource::WaitResult::kEvents);
  if (result == DeviceEventSource::WaitResult::kFailed) {
    logMessage(kLogError, "deviceMonitorThread(): the event source failed; device changes are no longer noticed");
  }
}

}  // namespace

namespace {

// With state.lock held.
bool startLocked(MonitorState& state, std::unique_ptr<DeviceEventSource> source) {
  if (!monitorThreadMayStartNow()) {
    state.deferred = std::move(source);
    return true;
  }
  DeviceEventSource* raw = source.get();
  state.thread = startMonitorThread([raw] { deviceMonitorThread(raw); });
  if (!state.thread) return false;
  state.source = std::move(source);
  return true;
}

}  // namespace

bool startDeviceMonitor(std::unique_ptr<DeviceEventSource> source) {
  if (!source) return false;
  MonitorState& state = monitorState();
  std::lock_guard<Mutex> guard(state.lock);
  if (state.thread) return true;
  return startLocked(state, std::move(source));
}

bool startDeviceMonitor() {
  if (deviceMonitorRunning()) return true;
  return startDeviceMonitor(createHidEventSource());
}

void startDeferredDeviceMonitor() {
  MonitorState& state = monitorState();
  std::lock_guard<Mutex> guard(state.lock);
  if (!state.deferred || state.thread || !monitorThreadMayStartNow()) return;
  startLocked(state, std::move(state.deferred));
}

void stopDeviceMonitor() {
  MonitorState& state = monitorState();
  std::lock_guard<Mutex> guard(state.lock);
  state.deferred.reset();
  if (!state.thread) return;
  state.source->stop();
  state.thread->join();
  state.thread.reset();
  state.source.reset();
}

bool deviceMonitorRunning() {
  MonitorState& state = monitorState();
  std::lock_guard<Mutex> guard(state.lock);
  return state.thread != nullptr || state.deferred != nullptr;
}

void connectDeviceMonitorNow() {
  MonitorState& state = monitorState();
  std::lock_guard<Mutex> guard(state.lock);
  if (state.source) state.source->connectNow();
  if (state.deferred) state.deferred->connectNow();
}

std::uint64_t deviceChangesSeen() { return g_changesSeen.load(); }

void forgetDeviceMonitorInChild() noexcept {
  MonitorState& old = monitorState();
  if (old.source) old.source->abandonAfterFork();
  // The parent's thread object and source are left as they are (its thread
  // is not in this process, and the source's shared objects are the
  // parent's); a fresh state takes their place.
  (void)old.thread.release();
  (void)old.source.release();
  (void)old.deferred.release();
  monitorHolder().rebuildInChild();
}

}  // namespace morvex
