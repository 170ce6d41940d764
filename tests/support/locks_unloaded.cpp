// Linked into the test programs that link the library's code in instead of
// loading the library: at the program's end they do what the library's
// unload does, so the helpers of timed waits that ran out (a lock another
// test process kept past the bound) are woken and joined, and none is left
// behind.
#include <gtest/gtest.h>

#include "platform/named_mutex.h"

namespace {

class LocksUnloaded : public ::testing::Environment {
 public:
  void TearDown() override { morvex::releaseNamedMutexStorageAtUnload(); }
};

::testing::Environment* const kLocksUnloaded = ::testing::AddGlobalTestEnvironment(new LocksUnloaded);

}  // namespace
