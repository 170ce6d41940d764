// HID services on Windows, over hidapi's calls: the flush reads with a zero
// time-out until nothing is queued; the product string comes from hidapi
// (HidD_GetProductString underneath).
#include "platform/hid_services.h"

#include <vector>

#include "diag/log.h"

namespace morvex {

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
  return true;
}

}  // namespace morvex
