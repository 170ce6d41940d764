// The device models the simulator can host, made from a scenario entry.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "model/hid_model.h"

namespace mvxsim {

struct ModelOptions {
  DeviceInfo info;                           // ids and strings of the device
  std::map<std::string, std::string> opts;   // model-specific keys of the scenario
};

// The USB token with its contact slot.
std::unique_ptr<HidModel> makeTokenModel(const ModelOptions& options);

// The PN53x contactless reader behind its HID wrapper.
std::unique_ptr<HidModel> makePn53xModel(const ModelOptions& options);

// `morvex-sim vicc-card ...`: offers the native test card to pcscd's vpcd
// driver. Returns the process exit code.
int viccCardMain(int argc, char** argv);

}  // namespace mvxsim
