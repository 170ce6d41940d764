// The device-change monitor: one thread of the library's own that waits on
// a DeviceEventSource (platform/device_monitor.h) and raises
// g_deviceChanged on every HID arrival and removal (and whenever the source
// lost track). It touches nothing but the flag, its counter and the log; the
// discovery pass itself runs later, in the next SCardEstablishContext or
// SCardListReadersA/W that sees the flag.
//
// The thread starts at library load (on Windows with the first context) and
// is stopped (through its source) and joined at unload, before any context or reader is torn down. In the
// child of fork() the thread does not exist: the child handler forgets it
// and the child's first SCardEstablishContext starts a new one.
#pragma once
#include <cstdint>
#include <memory>

namespace morvex {

class DeviceEventSource;

// Starts the monitor over the system's HID event source. False, logged,
// when the source cannot be set up or the thread cannot start: device
// changes are then simply not noticed. True at once when a monitor runs.
bool startDeviceMonitor();
// The same over a given source (tests feed events through their own).
bool startDeviceMonitor(std::unique_ptr<DeviceEventSource> source);
// Starts a monitor whose thread had to wait for the library's load to end
// (platform/device_monitor.h); no effect otherwise.
void startDeferredDeviceMonitor();
// Stops the running monitor through its source and joins the thread; no
// effect when none runs. Must not be called from the monitor thread.
void stopDeviceMonitor();
bool deviceMonitorRunning();
// Before the process's first look at the devices: has the monitor's source
// connect what it can now (DeviceEventSource::connectNow).
void connectDeviceMonitorNow();
// The number of device changes the monitor has seen since the library was
// loaded (each one raised g_deviceChanged).
std::uint64_t deviceChangesSeen();

// Child of fork() only, from the fork handler: forgets the parent's
// monitor without joining (its thread is not in this process) and closes
// the child's copies of the source's descriptors. No locks, no logging.
void forgetDeviceMonitorInChild() noexcept;

}  // namespace morvex
