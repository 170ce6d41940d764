// Device-change notification for HID devices.
//
// A DeviceEventSource tells a thread of the library's own when HID devices
// arrive or go. The thread calls wait() in a loop; wait() blocks until the
// platform reports something, hands every arrival and removal to its
// callback and returns, or returns kStopped once stop() was called (from
// any thread, before or during the wait).
//
// The system's source is made by createHidEventSource(): on Linux a libudev
// monitor of the "hidraw" subsystem (the "udev" event source when a udev
// daemon runs, the kernel's uevents otherwise) waited on with poll()
// together with an eventfd that stop() signals. The monitor logic
// (registry/monitor.h) takes any source, so tests can feed events of their
// own.
#pragma once
#include <functional>
#include <memory>

namespace morvex {

enum class DeviceChange {
  kArrival,
  kRemoval,
  // The platform lost track (events were dropped): anything may have changed.
  kUnknown,
};

class DeviceEventSource {
 public:
  enum class WaitResult {
    kEvents,   // onChange was called for what came (possibly not at all: a
               // notification of no interest); call wait() again
    kStopped,  // stop() was called
    kFailed,   // the source broke; it reports nothing any more
  };

  DeviceEventSource() = default;
  virtual ~DeviceEventSource() = default;
  DeviceEventSource(const DeviceEventSource&) = delete;
  DeviceEventSource& operator=(const DeviceEventSource&) = delete;

  virtual WaitResult wait(const std::function<void(DeviceChange)>& onChange) = 0;
  // Ends the wait in progress, and every later one, with kStopped. Safe
  // from any thread, more than once.
  virtual void stop() = 0;
  // In the child of fork(), where the thread that waited does not exist:
  // gives up the operating-system resources the source holds (its copies of
  // descriptors shared with the parent) without touching anything the
  // parent still uses. Only the destructor may be called afterwards.
  virtual void abandonAfterFork() noexcept = 0;
  // Called before the process first looks at the devices: connects now what
  // the source can connect (from the caller's thread), so that a change
  // between that look and the connection is not missed. Nothing by default.
  virtual void connectNow() {}
  // What the source listens to, for the log ("udev", "kernel", ...).
  virtual const char* description() const = 0;
};

// The system's source of HID arrivals and removals, or null when it cannot
// be set up (the reason is logged at level 5).
std::unique_ptr<DeviceEventSource> createHidEventSource();

// The thread the monitor runs on, as the platform starts and ends it.
class MonitorThread {
 public:
  MonitorThread() = default;
  virtual ~MonitorThread() = default;
  MonitorThread(const MonitorThread&) = delete;
  MonitorThread& operator=(const MonitorThread&) = delete;
  // After the source's stop(): returns once the thread runs no code of the
  // library any more (gone, or, inside an unload, on its way out through
  // the system's own code).
  virtual void join() = 0;
};

// Runs body on a new thread; null (logged) when it cannot start.
std::unique_ptr<MonitorThread> startMonitorThread(std::function<void()> body);

// Whether the monitor's thread may start now. On Windows not while the
// loader runs the load handler: the thread could not run before the load
// returns, and an unload right after it would leave the thread to start in
// an unmapped image; the monitor then starts with the first context.
bool monitorThreadMayStartNow();

}  // namespace morvex
