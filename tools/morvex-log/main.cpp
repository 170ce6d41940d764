// morvex-log: prints the text of the library's encrypted log files.
//
//   morvex-log decrypt FILE       the whole text of FILE
//   morvex-log follow FILE        the text of FILE, then more as it grows
//   morvex-log follow --latest    the same for the newest file in the log folder
//
// Exit codes: 0 done, 1 usage error, 2 I/O or format error.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "crypto/des.h"
#include "morvex_settings.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"

namespace {

// Command-line handling leads to one of two paths, a single pass over a file or an endless polling
// loop, and both run through pump(), which moves raw bytes from the stream into a LogReader. The
// reader takes off and checks the header, decrypts the rest and writes it to stdout, while
// messages go to stderr. Its header count and cipher state carry over from one call to the next,
// so the bytes must arrive in file order, without gaps. Only restart() allows a second pass from
// the first byte. The function that detects a failure generally prints the message, and callers
// just turn it into an exit code.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitError = 2;
// Eight bytes of "Salted__" followed by eight bytes of salt; encrypted text starts at offset 16.
constexpr std::size_t kHeaderSize = 16;
constexpr std::uint32_t kPollMs = 200;

const char kUsage[] =
    "Usage: morvex-log decrypt FILE\n"
    "  or:  morvex-log follow FILE\n"
    "  or:  morvex-log follow --latest\n"
    "  or:  morvex-log --help | --version\n"
    "Print the text of morvex's encrypted diagnostic log files.\n"
    "\n"
    "The library writes one log file per process, named after the library\n"
    "file, the time and the process id (....pidPID.log.bin), and only when\n"
    "the folder sc-log exists under $SystemDrive (/sc-log when the variable\n"
    "is not set). The files are encrypted with the key built into the\n"
    "library; morvex-log holds the same key.\n"
    "\n"
    "Exit status: 0 success, 1 usage error, 2 I/O or format error.\n"
    "\n"
    "Options:\n"
    "  decrypt FILE     print the whole text of FILE and exit\n"
    "  follow FILE      print the text of FILE, then keep printing as the file\n"
    "                   grows (Ctrl-C to stop); a file that shrinks is read\n"
    "                   again from its start\n"
    "  follow --latest  the same for the newest *.log.bin file in the log\n"
    "                   folder when the command starts\n"
    "  --help           print this help and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Environment:\n"
    "  SystemDrive      the log folder is $SystemDrive/sc-log\n"
    "\n"
    "Examples:\n"
    "  $ mkdir -p /tmp/d/sc-log\n"
    "  $ SystemDrive=/tmp/d morvex-run --sim pcsc_scan -r\n"
    "  $ morvex-log decrypt /tmp/d/sc-log/libmorvex.so.1.0.0.*.log.bin\n"
    "  $ SystemDrive=/tmp/d morvex-log follow --latest\n";

// Returns the exit code so that callers can report and leave in one statement.
int usageError(const char* what) {
  std::fprintf(stderr, "morvex-log: %s\n%s", what, kUsage);
  return kExitUsage;
}

std::string logFolder() { return morvex::systemDrive() + morvex::pathSeparator() + "sc-log"; }

// Decrypts a log file piece by piece: header first, then the stream.
class LogReader {
 public:
  explicit LogReader(std::string name) : m_name(std::move(name)), m_cfb(schedule()) {
    m_cfb.resume(morvex::settings::kLogIv, nullptr, 0);
  }

  // Feeds new file bytes; writes the text to stdout. False on a format error
  // (message printed).
  bool feed(const std::uint8_t* p, std::size_t n) {
    // The header may arrive split over several calls. With 10 bytes in the first call and 20 in
    // the second, the second call gives 6 to the header, checks it, and leaves 14 for decryption.
    while (m_headerLen < kHeaderSize && n > 0) {
      m_header[m_headerLen++] = *p++;
      --n;
      if (m_headerLen == kHeaderSize && !checkHeader()) return false;
    }
    std::uint8_t out[4096];
    while (n > 0) {
      // Input can be larger than the output buffer: a full 65536-byte read from pump() takes 16
      // rounds here. The cipher object keeps its position between rounds, so the cuts need not
      // fall on cipher block boundaries.
      const std::size_t take = n < sizeof out ? n : sizeof out;
      m_cfb.decrypt(p, out, take);
      if (std::fwrite(out, 1, take, stdout) != take) {
        std::fprintf(stderr, "morvex-log: cannot write the output: %s\n", std::strerror(errno));
        return false;
      }
      p += take;
      n -= take;
    }
    return true;
  }

  bool headerComplete() const { return m_headerLen == kHeaderSize; }

  // For reading the same file again from offset 0. Both resets are needed: the 16 header bytes
  // must be collected again instead of being decrypted as text, and the first cipher block depends
  // on the initial IV, not on the last bytes read.
  void restart() {
    m_headerLen = 0;
    m_cfb.resume(morvex::settings::kLogIv, nullptr, 0);
  }

 private:
  static const morvex::TripleDesSchedule& schedule() {
    // Built once, on first use, and kept until the process ends, so it outlives any reader made
    // from it.
    static const morvex::TripleDesSchedule ks = [] {
      morvex::TripleDesSchedule s{};
      std::uint8_t key[24];
      std::memcpy(key, morvex::settings::kLogK1, 8);
      std::memcpy(key + 8, morvex::settings::kLogK2, 8);
      std::memcpy(key + 16, morvex::settings::kLogK3, 8);
      // CFB runs the block cipher forwards for decryption as well, hence kEncrypt here although
      // this tool only decrypts.
      morvex::tripleDesSetKey(key, morvex::DesDirection::kEncrypt, s);
      // The raw key bytes are wiped once the schedule exists; nothing needs them afterwards.
      morvex::secureZero(key, sizeof key);
      return s;
    }();
    return ks;
  }

  bool checkHeader() {
    if (std::memcmp(m_header, "Salted__", 8) != 0) {
      std::fprintf(stderr, "morvex-log: %s: not a morvex log file (no \"Salted__\" header)\n",
                   m_name.c_str());
      return false;
    }
    // A different salt only gives a warning and reading goes on. The salt plays no part in
    // deriving the key here, which comes from the settings alone.
    if (std::memcmp(m_header + 8, morvex::settings::kLogSalt, 8) != 0) {
      std::fprintf(stderr,
                   "morvex-log: warning: %s: the salt differs from this build's; the file was "
                   "probably written with other key settings\n",
                   m_name.c_str());
    }
    return true;
  }

  std::string m_name;
  morvex::TripleDesCfb64 m_cfb;
  std::uint8_t m_header[kHeaderSize] = {};
  // Number of valid bytes in m_header, from 0 to kHeaderSize; feed() decrypts nothing until it is
  // full.
  std::size_t m_headerLen = 0;
};

// The file is read through the C library's streams, the same on every
// platform.
class LogStream {
 public:
  // Takes ownership of the stream. A null pointer is accepted, so the result of openLog() can be
  // passed in directly and tested through get().
  explicit LogStream(std::FILE* f) : m_file(f) {}
  ~LogStream() {
    if (m_file != nullptr) std::fclose(m_file);
  }
  // A copy would close the same stream a second time.
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;
  std::FILE* get() const { return m_file; }

 private:
  std::FILE* m_file;
};

// Returns null after printing the reason, so callers add no message. The caller must close the
// stream. The status call follows symbolic links, so a link to a regular file is accepted.
std::FILE* openLog(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) {
    std::fprintf(stderr, "morvex-log: cannot open %s: %s\n", path.c_str(), ec.message().c_str());
    return nullptr;
  }
  // Checked before it is opened, so a FIFO or a device is never opened.
  if (!std::filesystem::is_regular_file(status)) {
    std::fprintf(stderr, "morvex-log: %s is not a regular file\n", path.c_str());
    return nullptr;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "morvex-log: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
  }
  return f;
}

// Reads what the file holds now; -1 on a read error, else bytes read.
long long pump(std::FILE* f, LogReader& reader, const std::string& path, bool& ok) {
  std::uint8_t buf[65536];
  long long total = 0;
  ok = true;
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) {
      if (std::ferror(f)) {
        std::fprintf(stderr, "morvex-log: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        ok = false;
        return -1;
      }
      // The end-of-file mark is sticky: unless it is cleared, later reads on this stream could
      // keep returning 0 even after the file has grown.
      std::clearerr(f);  // at the end for now; a follow reads on later
      break;
    }
    total += static_cast<long long>(n);
    if (!reader.feed(buf, n)) {
      ok = false;
      return -1;
    }
  }
  // Shows followed text at once, even when stdout is a pipe and therefore fully buffered.
  std::fflush(stdout);
  return total;
}

int decryptFile(const std::string& path) {
  LogStream file(openLog(path));
  if (file.get() == nullptr) return kExitError;
  LogReader reader(path);
  bool ok = true;
  pump(file.get(), reader, path, ok);
  if (!ok) return kExitError;
  // feed() checks the header only when its 16th byte arrives, so a shorter file gets through
  // pump() without an error and has to be caught here. A file of exactly 16 bytes passes and
  // prints nothing.
  if (!reader.headerComplete()) {
    std::fprintf(stderr, "morvex-log: %s: not a morvex log file (shorter than its header)\n",
                 path.c_str());
    return kExitError;
  }
  return kExitOk;
}

// Returns only on an error. A file still shorter than its header is no error here, unlike in
// decryptFile(): the loop waits for the remaining bytes.
int followFile(const std::string& path) {
  LogStream file(openLog(path));
  if (file.get() == nullptr) return kExitError;
  LogReader reader(path);
  // Bytes consumed since the last start from the beginning, header included, so it compares
  // directly with the file size.
  std::uintmax_t offset = 0;
  for (;;) {
    bool ok = true;
    const long long n = pump(file.get(), reader, path, ok);
    if (!ok) return kExitError;
    offset += static_cast<std::uintmax_t>(n);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
      std::fprintf(stderr, "morvex-log: cannot stat %s: %s\n", path.c_str(), ec.message().c_str());
      return kExitError;
    }
    // For example, after 5000 bytes read, a size of 300 means the file was cut: the stream goes
    // back to 0, and offset and reader are reset with it. The three must change together, or the
    // header check and later comparisons would go wrong.
    if (size < offset) {
      std::fprintf(stderr, "morvex-log: %s: file truncated, reading it again\n", path.c_str());
      if (std::fseek(file.get(), 0, SEEK_SET) != 0) return kExitError;
      offset = 0;
      reader.restart();
      continue;
    }
    // Sleeps only when the last pass found nothing, so a file that is growing quickly is read
    // without delay.
    if (n == 0) morvex::sleepMs(kPollMs);
  }
}

bool newestLog(const std::string& folder, std::string& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    std::fprintf(stderr, "morvex-log: cannot open the log folder %s: %s\n", folder.c_str(),
                 ec.message().c_str());
    return false;
  }
  const std::string suffix = ".log.bin";
  fs::file_time_type best{};
  std::string bestName;
  fs::path bestPath;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The first test also keeps the subtraction below from wrapping around on short names; a file
    // called just ".log.bin" is skipped.
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    std::error_code entryError;
    // symlink_status does not follow links, so a symbolic link is never picked as the newest log.
    if (!fs::is_regular_file(fs::symlink_status(it->path(), entryError))) continue;
    const fs::file_time_type written = fs::last_write_time(it->path(), entryError);
    // An entry whose time cannot be read, perhaps because it has just been deleted, is passed over
    // without ending the search.
    if (entryError) continue;
    // An empty bestName means no candidate yet, so the initial value of best is never compared.
    // Equal times are settled by the greater name, which makes the choice independent of directory
    // order.
    if (bestName.empty() || written > best || (written == best && name > bestName)) {
      best = written;
      bestName = name;
      bestPath = it->path();
    }
  }
  if (bestName.empty()) {
    std::fprintf(stderr, "morvex-log: no log files (*.log.bin) in %s\n", folder.c_str());
    return false;
  }
  out = bestPath.string();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usageError("no command given");
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (cmd == "--version") {
    std::printf("morvex-log (morvex) %s\n", morvex::settings::kVersion);
    return kExitOk;
  }
  if (cmd == "decrypt") {
    if (argc != 3) return usageError("decrypt takes exactly one FILE");
    return decryptFile(argv[2]);
  }
  if (cmd == "follow") {
    if (argc != 3) return usageError("follow takes one FILE or --latest");
    const std::string arg = argv[2];
    if (arg == "--latest") {
      std::string path;
      if (!newestLog(logFolder(), path)) return kExitError;
      // Goes to stderr so that stdout carries nothing but log text.
      std::fprintf(stderr, "morvex-log: following %s\n", path.c_str());
      return followFile(path);
    }
    // A file whose name starts with a dash can still be followed as ./-name.
    if (!arg.empty() && arg[0] == '-') return usageError(("unknown option " + arg).c_str());
    return followFile(arg);
  }
  return usageError(("unknown command " + cmd).c_str());
}
