// Building the reader object for one matched HID device, by the kind of
// device list that matched it. discovery_factory.cpp holds the one switch
// over the kinds; a new reader kind is added there.
#pragma once
#include <hidapi.h>

#include <memory>
#include <string>

#include "registry/configuration.h"

namespace morvex {

class CSCardContext;
class CSCardReader;

// A new reader for device, made by context, with the configured name prefix
// and the device list's display name (either may be empty). Throws what the
// reader constructor throws (the int 1 when the device cannot be opened);
// the discovery pass catches it, and a partly built reader is destroyed on
// the way out.
std::unique_ptr<CSCardReader> makeReader(DeviceKind kind, CSCardContext* context,
                                         const hid_device_info& device, const std::string& namePrefix,
                                         const std::string& displayName);

}  // namespace morvex
