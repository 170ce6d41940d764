// A test device for the transport: answers every output report with input
// reports made from its 64 data bytes (the bytes after the report number,
// zero-padded). The first answer report is the data unchanged; report k of
// a longer answer has k added to its first byte.
//
// Options (scenario keys) and controls (ctl CMD DEV ...):
//   reports=N   / `reports DEV N`   input reports per answer (0..64, default 1)
//   delay=MS    / `delay DEV MS`    wait MS ms before answering (default 0)
//   `received DEV`                  "ok N": output reports seen so far
#pragma once
#include <atomic>
#include <memory>

#include "model/factory.h"

namespace mvxsim {

std::unique_ptr<HidModel> makeLoopbackModel(const ModelOptions& options);

}  // namespace mvxsim
