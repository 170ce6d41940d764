// Scenario files: the devices a simulator starts with, one per line.
//
//   # comment
//   KIND [key=value ...]
//
// KIND is `token` (the USB token), `nfc` (the PN53x contactless reader;
// `pn53x` is the same) or `loopback` (a test device that answers every output
// report with one input report: its 64 data bytes, unchanged). Keys of the
// transport (hex numbers may carry 0x):
//
//   name=NAME         a name for ctl commands ([A-Za-z0-9_.-], not all digits)
//   vid=HEX pid=HEX   USB vendor and product id
//   release=HEX       release number (BCD), e.g. 0100
//   manufacturer=TEXT product=TEXT serial=TEXT
//   usage-page=HEX usage=HEX   HID usage page and usage (default ff00/0001)
//   interface=N       USB interface number (-1 for none; default 0)
//   count=N           N devices of this kind (1..1024); NAME and serial get
//                     "-1" .. "-N" appended
//
// Every other key goes to the device model unchanged (see the model's header
// for its keys). A value with blanks is written in double quotes; inside
// quotes \" and \\ stand for " and \.
#pragma once
#include <string>
#include <vector>

#include "model/factory.h"

namespace mvxsim {

struct DeviceSpec {
  std::string kind;  // "token", "nfc" or "loopback"
  std::string name;  // may be empty
  ModelOptions options;
};

// One line; blank and comment lines give no device. False with a reason in
// `error` for a bad line (nothing is added then).
bool parseScenarioLine(const std::string& line, std::vector<DeviceSpec>& out, std::string& error);

// A whole scenario; the error names the line ("line 3: ...").
bool parseScenario(const std::string& text, std::vector<DeviceSpec>& out, std::string& error);

// The devices a simulator starts with when it is given no scenario.
std::string defaultScenarioText();

}  // namespace mvxsim
