// HID class services used beside hidapi's report calls: emptying a device's
// input queue and reading its product string.
#pragma once
#include <hidapi.h>

#include <cstddef>
#include <string>

namespace morvex {

// Discards every input report the device has queued. Returns the number of
// reports dropped; stops after maxReports (a device that keeps sending
// cannot hold the caller) or at the first read error.
std::size_t hidFlushInput(hid_device* device, std::size_t maxReports = 1024);

// Asks the device for its product string (into a buffer of bufferBytes
// bytes). True when the device answered; a failure is logged with the HID
// layer's error text.
bool hidQueryProductString(hid_device* device, std::size_t bufferBytes = 2048);

// The platform's own check behind a successful query: false, with the
// reason, when the device the handle was opened on is known to be gone
// though hidapi still answers.
bool hidDeviceStillThere(hid_device* device, std::string& why);

}  // namespace morvex
