// morvex-log: prints the text of the library's encrypted log files.
//
//   morvex-log decrypt FILE       the whole text of FILE
//   morvex-log follow FILE        the text of FILE, then more as it grows
//   morvex-log follow --latest    the same for the newest file in the log folder
//
// Exit codes: 0 done, 1 usage error, 2 I/O or format error.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/des.h"
#include "morvex_settings.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitError = 2;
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

int usageError(const char* what) {
  std::fprintf(stderr, "morvex-log: %s\n%s", what, kUsage);
  return kExitUsage;
}

std::string logFolder() { return morvex::systemDrive() + "/sc-log"; }

// Decrypts a log file piece by piece: header first, then the stream.
class LogReader {
 public:
  explicit LogReader(std::string name) : m_name(std::move(name)), m_cfb(schedule()) {
    m_cfb.resume(morvex::settings::kLogIv, nullptr, 0);
  }

  // Feeds new file bytes; writes the text to stdout. False on a format error
  // (message printed).
  bool feed(const std::uint8_t* p, std::size_t n) {
    while (m_headerLen < kHeaderSize && n > 0) {
      m_header[m_headerLen++] = *p++;
      --n;
      if (m_headerLen == kHeaderSize && !checkHeader()) return false;
    }
    std::uint8_t out[4096];
    while (n > 0) {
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

  void restart() {
    m_headerLen = 0;
    m_cfb.resume(morvex::settings::kLogIv, nullptr, 0);
  }

 private:
  static const morvex::TripleDesSchedule& schedule() {
    static const morvex::TripleDesSchedule ks = [] {
      morvex::TripleDesSchedule s{};
      std::uint8_t key[24];
      std::memcpy(key, morvex::settings::kLogK1, 8);
      std::memcpy(key + 8, morvex::settings::kLogK2, 8);
      std::memcpy(key + 16, morvex::settings::kLogK3, 8);
      morvex::tripleDesSetKey(key, morvex::DesDirection::kEncrypt, s);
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
  std::size_t m_headerLen = 0;
};

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

int openLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    std::fprintf(stderr, "morvex-log: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "morvex-log: %s is not a regular file\n", path.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what the file holds now; -1 on a read error, else bytes read.
long long pump(int fd, LogReader& reader, const std::string& path, bool& ok) {
  std::uint8_t buf[65536];
  long long total = 0;
  ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "morvex-log: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
      ok = false;
      return -1;
    }
    if (n == 0) break;
    total += n;
    if (!reader.feed(buf, static_cast<std::size_t>(n))) {
      ok = false;
      return -1;
    }
  }
  std::fflush(stdout);
  return total;
}

int decryptFile(const std::string& path) {
  Fd fd(openLog(path));
  if (fd.get() < 0) return kExitError;
  LogReader reader(path);
  bool ok = true;
  pump(fd.get(), reader, path, ok);
  if (!ok) return kExitError;
  if (!reader.headerComplete()) {
    std::fprintf(stderr, "morvex-log: %s: not a morvex log file (shorter than its header)\n",
                 path.c_str());
    return kExitError;
  }
  return kExitOk;
}

int followFile(const std::string& path) {
  Fd fd(openLog(path));
  if (fd.get() < 0) return kExitError;
  LogReader reader(path);
  off_t offset = 0;
  for (;;) {
    bool ok = true;
    const long long n = pump(fd.get(), reader, path, ok);
    if (!ok) return kExitError;
    offset += static_cast<off_t>(n);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      std::fprintf(stderr, "morvex-log: cannot stat %s: %s\n", path.c_str(), std::strerror(errno));
      return kExitError;
    }
    if (st.st_size < offset) {
      std::fprintf(stderr, "morvex-log: %s: file truncated, reading it again\n", path.c_str());
      if (::lseek(fd.get(), 0, SEEK_SET) != 0) return kExitError;
      offset = 0;
      reader.restart();
      continue;
    }
    if (n == 0) morvex::sleepMs(kPollMs);
  }
}

bool newestLog(const std::string& folder, std::string& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    std::fprintf(stderr, "morvex-log: cannot open the log folder %s: %s\n", folder.c_str(),
                 std::strerror(errno));
    return false;
  }
  const std::string suffix = ".log.bin";
  struct timespec best {};
  std::string bestName;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    struct stat st {};
    if (::lstat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool newer = bestName.empty() || st.st_mtim.tv_sec > best.tv_sec ||
                       (st.st_mtim.tv_sec == best.tv_sec &&
                        (st.st_mtim.tv_nsec > best.tv_nsec ||
                         (st.st_mtim.tv_nsec == best.tv_nsec && name > bestName)));
    if (newer) {
      best = st.st_mtim;
      bestName = name;
    }
  }
  ::closedir(dir);
  if (bestName.empty()) {
    std::fprintf(stderr, "morvex-log: no log files (*.log.bin) in %s\n", folder.c_str());
    return false;
  }
  out = folder + "/" + bestName;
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
      std::fprintf(stderr, "morvex-log: following %s\n", path.c_str());
      return followFile(path);
    }
    if (!arg.empty() && arg[0] == '-') return usageError(("unknown option " + arg).c_str());
    return followFile(arg);
  }
  return usageError(("unknown command " + cmd).c_str());
}
