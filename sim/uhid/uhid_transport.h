// Serves a device as a kernel HID device through /dev/uhid: UHID_CREATE2 at
// start, UHID_OUTPUT events into the model (from the device's worker
// thread), the model's input reports out as UHID_INPUT2, UHID_DESTROY at
// unplug. Report requests of the kernel (GET/SET_REPORT) are refused with
// EIO: the devices have no feature reports.
#pragma once
#include <memory>
#include <string>

#include "daemon/device.h"

namespace mvxsim {

// Opens `devPath` (normally /dev/uhid) at start.
std::unique_ptr<DeviceTransport> makeUhidTransport(const std::string& devPath);
// Uses an open descriptor that carries whole uhid events (a SOCK_SEQPACKET
// socket in tests); takes ownership.
std::unique_ptr<DeviceTransport> makeUhidTransportOnFd(int fd);

}  // namespace mvxsim
