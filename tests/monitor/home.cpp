// Points SystemDrive at an empty folder before any test runs, so the
// library under test writes no log.
#include <cstdlib>

namespace {
const int kHomeSet = setenv("SystemDrive", MVX_TEST_HOME, 1);
}  // namespace
