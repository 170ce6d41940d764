// The diagnostic log: logDump's format walker, logMessage and the bounded
// printf formatter behind it, with a log folder (in a temporary directory)
// and without one.
//
// Input: mode, message level, two bytes of buffer size, the configured level,
// then a NUL-terminated format and the argument material. Mode bit 0: the
// log folder exists; bit 1: the log files are removed first (a new file with
// its header); bit 4: logDump gets a null format; (mode >> 2) % 4:
//   0  logDump with the format; the arguments are built from the input by
//      walking the format in the dump language (exactly what it consumes)
//   1  logMessage(level, format, ...)
//   2  formatLogText into a buffer of the given size
//   3  logHexDump of a label and a buffer, either possibly null
// (Lines cut at 1 MiB are left to the log's own tests: encrypting a
// megabyte per input would slow the fuzzer down a hundredfold.)
// For printf formats every argument is the same pointer to a text from the
// input followed by zeros, plus eight doubles: whatever a conversion takes
// (an integer, a narrow, wide or 16-bit string, a pointer, a double), it
// reads a valid value. "L" (long double) is turned into "l", and a format is
// cut before its 13th "%", so the arguments always suffice.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <cstring>
#include <string>
#include <vector>

#include "common/fuzz_check.h"
#include "common/fuzz_input.h"
#include "diag/log.h"
#include "diag/log_format.h"

namespace {

using namespace morvex;
using mvxfuzz::FuzzInput;

std::string g_withLog;     // a SystemDrive with an sc-log folder
std::string g_withoutLog;  // one without

std::string makeDir(const std::string& path) {
  ::mkdir(path.c_str(), 0700);
  return path;
}

void setUp() {
  if (!g_withLog.empty()) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/mvx-fuzz-log-" +
                     std::to_string(::getpid());
  makeDir(base);
  // The folders and the log files in them go when the process ends.
  static std::string s_base;
  s_base = base;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(s_base, ec);
  });
  g_withLog = makeDir(base + "/with");
  makeDir(g_withLog + "/sc-log");
  g_withoutLog = makeDir(base + "/without");
}

// Removes the log files; also when they grow past a few MiB.
void tidyLogFolder(bool always) {
  const std::string dir = g_withLog + "/sc-log";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> files;
  off_t total = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) total += st.st_size;
    files.push_back(path);
  }
  ::closedir(d);
  if (always || total > (8 << 20)) {
    for (const std::string& f : files) ::unlink(f.c_str());
  }
}

// ---- printf formats -------------------------------------------------------

constexpr int kMaxConversions = 12;

std::string safeFormat(std::string format) {
  int percents = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == 'L') format[i] = 'l';
    if (format[i] == '%' && ++percents > kMaxConversions) {
      format.resize(i);
      break;
    }
  }
  return format;
}

#define MVX_P4(p) p, p, p, p
#define MVX_P16(p) MVX_P4(p), MVX_P4(p), MVX_P4(p), MVX_P4(p)
#define MVX_ARGS(p) MVX_P16(p), MVX_P16(p), MVX_P16(p), MVX_P4(p), MVX_P4(p), \
                    0.5, 1e300, -2.25, 0.0, 3.0, 1e-300, 7.5, -0.0

std::size_t formatVia(char* out, std::size_t cap, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::size_t n = formatLogText(out, cap, format, ap);
  va_end(ap);
  return n;
}

// A text from the input, then zeros; aligned so that it also reads as a
// wchar_t or char16_t string.
struct ArgText {
  alignas(16) char bytes[256 + 64];
};

void fuzzPrintf(FuzzInput& in, int mode, int level, std::size_t cap) {
  const std::string format = safeFormat(in.text(2048));
  static ArgText arg;
  std::memset(arg.bytes, 0, sizeof arg.bytes);
  const std::vector<std::uint8_t> text = in.bytes(256);
  if (!text.empty()) std::memcpy(arg.bytes, text.data(), text.size());
  void* p = arg.bytes;
  if (mode == 1) {
    logMessage(level, format.c_str(), MVX_ARGS(p));
    return;
  }
  std::vector<char> out(cap + 1, '\x7F');
  const std::size_t n = formatVia(out.data(), cap, format.c_str(), MVX_ARGS(p));
  FUZZ_CHECK(n + 1 <= cap);
  FUZZ_CHECK(out[n] == '\0');
  FUZZ_CHECK(std::strlen(out.data()) <= n);  // a %c of 0 writes a NUL inside
  FUZZ_CHECK(out[cap] == '\x7F');  // nothing written past the buffer
}

// ---- the dump language -----------------------------------------------------

constexpr std::size_t kMaxSlots = 24;

struct DumpArgs {
  std::vector<std::uint64_t> slots;
  std::vector<std::string> strings;          // storage for %s
  std::vector<std::vector<std::uint8_t>> buffers;  // storage for %b
};

// The format cut where its arguments would run out, and the arguments it
// consumes, conversion by conversion: d D x X one integer; s S one string;
// p P b B a pointer and a 64-bit count; anything else none.
std::string buildDump(FuzzInput& in, std::string format, DumpArgs& a) {
  a.strings.reserve(kMaxSlots);
  a.buffers.reserve(kMaxSlots);
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 >= format.size()) break;
    const char c = format[++i];
    const std::size_t need = std::strchr("dDxXsS", c) != nullptr ? 1 : std::strchr("pPbB", c) != nullptr ? 2 : 0;
    if (a.slots.size() + need > kMaxSlots) {
      format.resize(i - 1);
      break;
    }
    if (need == 1 && (c == 's' || c == 'S')) {
      if (in.byte() == 0) {
        a.slots.push_back(0);
      } else {
        a.strings.push_back(in.text(200));
        a.slots.push_back(reinterpret_cast<std::uintptr_t>(a.strings.back().c_str()));
      }
    } else if (need == 1) {
      a.slots.push_back(in.u32());
    } else if (need == 2) {
      const std::uint8_t how = in.byte();
      if (how == 0) {
        a.slots.push_back(0);
        a.slots.push_back(in.u32());  // null data with any count
      } else {
        a.buffers.push_back(in.shortRun());
        const std::vector<std::uint8_t>& b = a.buffers.back();
        a.slots.push_back(reinterpret_cast<std::uintptr_t>(b.data()));
        a.slots.push_back(b.size() - how % (b.size() + 1));  // 0 .. size
      }
    }
  }
  a.slots.resize(kMaxSlots, 0);
  return format;
}

void fuzzDump(FuzzInput& in, bool nullFormat) {
  const std::string text = in.text(2048);
  DumpArgs a;
  const std::string format = buildDump(in, text, a);
  const std::uint64_t* s = a.slots.data();
  logDump(nullFormat ? nullptr : format.c_str(), s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9],
          s[10], s[11], s[12], s[13], s[14], s[15], s[16], s[17], s[18], s[19], s[20], s[21], s[22], s[23]);
}

void fuzzHexDump(FuzzInput& in) {
  const std::uint8_t how = in.byte();
  std::string label = in.text(200);
  std::vector<std::uint8_t> data = in.longRun();
  logHexDump((how & 4) ? nullptr : label.c_str(), (how & 8) ? nullptr : data.data(), data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  setUp();
  FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  const int level = static_cast<signed char>(in.byte());
  const std::size_t cap = 1 + in.u16() % 9000;
  const bool folder = (mode & 1) != 0;
  setenv("SystemDrive", folder ? g_withLog.c_str() : g_withoutLog.c_str(), 1);
  resetLogForTesting();
  if (folder) tidyLogFolder((mode & 2) != 0);
  setLogLevel(static_cast<signed char>(in.byte()) % 8);
  switch ((mode >> 2) % 4) {
    case 0: fuzzDump(in, (mode & 0x10) != 0); break;
    case 1: fuzzPrintf(in, 1, level, cap); break;
    case 2: fuzzPrintf(in, 2, level, cap); break;
    default: fuzzHexDump(in); break;
  }
  return 0;
}
