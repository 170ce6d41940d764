// The services the same on every platform: the input-queue flush (hidapi's
// reads with a zero time-out until nothing is queued) and the product-string
// query, followed by the platform's check that the device is still there.
#include "platform/hid_services.h"

#include <vector>

#include "diag/log.h"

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

bool hidQueryProductString(hid_device* device, std::size_t bufferBytes) {
  if (device == nullptr) return false;
  std::size_t units = bufferBytes / sizeof(wchar_t);
  if (units == 0) units = 1;
  std::vector<wchar_t> buffer(units, L'\0');
  if (hid_get_product_string(device, buffer.data(), units) != 0) {
    const wchar_t* error = hid_error(device);
    logMessage(kLogError, "HidD_GetProductString: %ls", error != nullptr ? error : L"(no error text)");
    return false;
  }
  std::string why;
  if (!hidDeviceStillThere(device, why)) {
    logMessage(kLogError, "HidD_GetProductString: %s", why.c_str());
    return false;
  }
  return true;
}

}  // namespace morvex
