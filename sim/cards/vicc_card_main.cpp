#include <cstdio>

#include "model/factory.h"

namespace mvxsim {

int viccCardMain(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "vicc-card: not available yet\n");
  return 1;
}

}  // namespace mvxsim
