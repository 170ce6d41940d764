// The input-queue flush, the same on every platform: hidapi's reads with a
// zero time-out until nothing is queued.
#include "platform/hid_services.h"

namespace morvex {

std::size_t hidFlushInput(hid_device* device, std::size_t maxReports) {
  if (device == nullptr) return 0;
  unsigned char report[65];
  std::size_t dropped = 0;
  while (dropped < maxReports) {
    const int n = hid_read_timeout(device, report, sizeof report, 0);
    if (n <= 0) break;
    ++dropped;
  }
  return dropped;
}

}  // namespace morvex
