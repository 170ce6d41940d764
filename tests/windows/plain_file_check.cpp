// Opens each path given with the log's PlainFile and prints "path=1" when
// it was opened (created when missing), "path=0" when it was refused.
#include <cstdio>

#include "platform/plain_file.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    morvex::PlainFile file;
    std::printf("%s=%d\n", argv[i], file.open(argv[i]) ? 1 : 0);
  }
  return 0;
}
