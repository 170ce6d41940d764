// Opens each path given with the log's PlainFile and prints "path=1" when
// it was opened (created when missing), "path=0" when it was refused.
// With --read first, reads each path as the configuration is read
// (readRegularFile, at most 16 bytes) and prints "path=RESULT:BYTES".
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/plain_file.h"

namespace {

const char* name(morvex::FileRead r) {
  switch (r) {
    case morvex::FileRead::kOk:
      return "ok";
    case morvex::FileRead::kCannotOpen:
      return "cannot-open";
    case morvex::FileRead::kNotRegular:
      return "not-regular";
    case morvex::FileRead::kFailed:
      return "failed";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--read") == 0) {
    for (int i = 2; i < argc; ++i) {
      std::string bytes;
      const morvex::FileRead r = morvex::readRegularFile(argv[i], 16, bytes);
      std::printf("%s=%s:%zu\n", argv[i], name(r), bytes.size());
      std::fflush(stdout);
    }
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    morvex::PlainFile file;
    std::printf("%s=%d\n", argv[i], file.open(argv[i]) ? 1 : 0);
  }
  return 0;
}
