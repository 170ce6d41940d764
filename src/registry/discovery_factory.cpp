#include "diag/log.h"
#include "platform/named_mutex.h"
#include "readers/hkey_reader.h"
#include "readers/nfc_reader.h"
#include "registry/reader_factory.h"

namespace morvex {

std::unique_ptr<CSCardReader> makeReader(DeviceKind kind, CSCardContext* context,
                                         const hid_device_info& device, const std::string& namePrefix,
                                         const std::string& displayName) {
  switch (kind) {
    case DeviceKind::kToken: {
      auto reader = std::make_unique<HKeyReader>(context, &device, -1, namePrefix.c_str(),
                                                 displayName.c_str());
      logMessage(kLogEntry, "HKeyReader(): '%s'", device.path);
      return reader;
    }
    case DeviceKind::kContactless: {
      auto reader = std::make_unique<NFCReader>(context, &device, -1, namePrefix.c_str(),
                                                displayName.c_str());
      logMessage(kLogEntry, "NFCReader->Starting up: '%s'", device.path);
      {
        // A reader whose controller set-up fails is still served; the calls
        // that use it fail on their own.
        // Nor does it wait for a reader another process keeps: its locks
        // are only tried (the poll before every look sets the controller up
        // again), so that a new context never waits for them.
        const UnusableLocksIgnored setUpOnly;
        const LockWaitDeadline triesOnly(0);
        reader->do_sam_cfg();
      }
      logMessage(kLogEntry, "NFCReader->Started up");
      return reader;
    }
  }
  return nullptr;
}

}  // namespace morvex
