// The encrypted diagnostic log: one file per process in the folder "sc-log"
// under systemDrive(), a 16-byte header, then the text as one
// continuous triple-DES CFB-64 stream. Every call opens the file, rebuilds
// the stream state from the bytes already in it, appends and closes again.
//
// Most processes have no log folder: then a line costs a look-up of the
// folder (one stat) a few times a second at most, since the answer is kept
// for the process for a moment and for an API call's whole scope.
#include "diag/log.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "crypto/des.h"
#include "diag/log_format.h"
#include "morvex_settings.h"
#include "platform/clock.h"
#include "platform/library_hooks.h"
#include "platform/plain_file.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"

namespace morvex {

namespace {

constexpr std::size_t kMessageBuffer = 8192;     // logMessage text, terminator included
constexpr std::size_t kMaxDumpText = 1u << 20;   // logDump text per line
constexpr char kDumpCutMark[] = " ...(cut)";
constexpr std::size_t kHeaderSize = 16;

std::atomic<int> g_debugLevel{1};

// The debug switch's level: not read yet, off, or the level.
constexpr int kSwitchUnread = INT_MIN;
constexpr int kSwitchOff = INT_MAX;
std::atomic<int> g_switchLevel{kSwitchUnread};
// Start of the switch's millisecond count (its first line).
std::atomic<std::uint64_t> g_switchStartMs{0};
// The size at which the file rotates (0: kLogRotateBytes).
std::atomic<std::uint64_t> g_rotateBytes{0};
// A rotation failed: the file is not written any more in this process, so
// it stays within its bound.
std::atomic<bool> g_fileStopped{false};
// Whether the notes below were given already.
std::atomic<bool> g_unwritableSaid{false};
std::atomic<bool> g_stoppedSaid{false};

struct LogState {
  Mutex lock;  // innermost lock of the library: nothing is taken under it
  bool initialised = false;
  std::uint32_t pid = 0;
  std::string path;
  std::atomic<std::uint64_t> startMs{0};
  TripleDesSchedule ks{};
};

void lockForFork();
void unlockInParent();
void renewInChild();

// Never destroyed, so threads that log during process exit stay safe; kept
// in the library image's storage, so an unloaded image leaves nothing
// behind (releaseLogAtUnload gives back what it holds on the heap).
//
// fork(): the forking thread holds the lock across the fork, so the child
// gets the state whole (never in the middle of another thread's write) and
// a lock it can take; the child then starts a log file of its own.
LogState& state() {
  static NeverDestroyed<LogState> s;
  static const bool forkSafe = registerForkHandlers(lockForFork, unlockInParent, renewInChild);
  (void)forkSafe;
  return s.get();
}

void lockForFork() { state().lock.lock(); }
void unlockInParent() { state().lock.unlock(); }
// The state is whole (the lock was held across the fork). The child's only
// thread is the one that took the lock before the fork, so it leaves it as
// the parent does (a lock made anew over a held one would still count as held
// for ThreadSanitizer, and a lock-order check would misreport every later
// lock taken in the child).
void renewInChild() { state().lock.unlock(); }

std::string moduleName() {
  const std::string lib = libraryPath();
  const std::size_t slash = lib.find_last_of("/\\");
  std::string name = slash == std::string::npos ? lib : lib.substr(slash + 1);
  return name.empty() ? std::string("morvex") : name;
}

void initialise(LogState& st) {
  const UtcTime now = utcNow();
  st.pid = processId();
  char tail[96];
  std::snprintf(tail, sizeof tail, ".%02d_%02d-%02d_%02d_%02d.pid%08X.log.bin", now.month, now.day,
                now.hour, now.minute, now.second, st.pid);
  const char sep = pathSeparator();
  st.path = systemDrive() + sep + "sc-log" + sep + moduleName() + tail;
  std::uint8_t key[24];
  std::memcpy(key, settings::kLogK1, 8);
  std::memcpy(key + 8, settings::kLogK2, 8);
  std::memcpy(key + 16, settings::kLogK3, 8);
  tripleDesSetKey(key, DesDirection::kEncrypt, st.ks);
  secureZero(key, sizeof key);
  st.startMs.store(tickMs(), std::memory_order_relaxed);
  st.initialised = true;
}

void appendVersionLine(std::string& out, const FileVersion& v) {
  char line[64];
  std::snprintf(line, sizeof line, "Version: %04d.%04d.%04d.%04d\n", v.major, v.minor, v.build,
                v.revision);
  out += line;
}

std::string processHeader() {
  std::string out;
  char line[160];
  std::string exe = executablePath();
  const std::uint32_t pid = processId();
  out += "Process: '" + exe + "'";
  std::snprintf(line, sizeof line, " id=%u(%08X)\n", pid, pid);
  out += line;
  if (exe.compare(0, 4, "\\??\\") == 0) exe.erase(0, 4);
  appendVersionLine(out, fileVersion(exe));
  const std::string lib = libraryPath();
  out += "Module: '" + lib + "'\n";
  appendVersionLine(out, fileVersion(lib));
  out += "Current Folder: '" + currentDirectory() + "'\n";
  const UtcTime now = utcNow();
  std::snprintf(line, sizeof line, "Date: %02d-%02d %02d.%02d.%02d\n", now.month, now.day,
                now.hour, now.minute, now.second);
  out += line;
  OsVersionInfo os;
  if (osVersionInfo(os)) {
    std::snprintf(line, sizeof line, "OS Version: ver:%u.%02u, build:0x%08X platform-id:%d, CSDVersion:'",
                  os.major, os.minor, os.build, os.platformId);
    out += line;
    out += os.servicePack + "'\n";
  }
  return out;
}

// An open log file with the cipher stream positioned at its end. Output is
// encrypted into a small buffer and appended in blocks.
class LogFile {
 public:
  explicit LogFile(LogState& st) : m_cfb(st.ks) {}
  ~LogFile() {
    flush();
    m_file.close();
    secureZero(m_buf, sizeof m_buf);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens (creating if needed) and positions the stream; false when the log
  // cannot be written.
  bool open(const std::string& path);

  void put(const char* s, std::size_t n) {
    while (n > 0) {
      const std::size_t take = n < sizeof m_buf - m_len ? n : sizeof m_buf - m_len;
      m_cfb.encrypt(reinterpret_cast<const std::uint8_t*>(s), m_buf + m_len, take);
      m_len += take;
      s += take;
      n -= take;
      if (m_len == sizeof m_buf) flush();
    }
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void put(const std::string& s) { put(s.data(), s.size()); }

  void flush() {
    writeAll(m_buf, m_len);
    m_len = 0;
  }

 private:
  // A failed write is not reported: the next opening rebuilds the stream
  // from what the file then holds.
  void writeAll(const std::uint8_t* p, std::size_t n) {
    if (n > 0) m_file.append(p, n);
  }

  PlainFile m_file;
  TripleDesCfb64 m_cfb;
  std::uint8_t m_buf[1024];
  std::size_t m_len = 0;
};

// "<name>.N.log.bin" for "<name>.log.bin" (any other name: "<name>.N").
std::string rotatedName(const std::string& path, int n) {
  static const char kExt[] = ".log.bin";
  const std::size_t extLen = sizeof kExt - 1;
  const std::string number = "." + std::to_string(n);
  if (path.size() > extLen && path.compare(path.size() - extLen, extLen, kExt) == 0) {
    return path.substr(0, path.size() - extLen) + number + kExt;
  }
  return path + number;
}

// Moves the full file aside: .1 becomes .2 and so on, the oldest goes. Only
// the last rename decides: an older file that cannot be moved is replaced
// by the next one (or stays), so the count stays within kLogFilesKept.
bool rotateFiles(const std::string& path) {
  std::remove(rotatedName(path, kLogFilesKept - 1).c_str());
  for (int n = kLogFilesKept - 2; n >= 1; --n) {
    std::rename(rotatedName(path, n).c_str(), rotatedName(path, n + 1).c_str());
  }
  return std::rename(path.c_str(), rotatedName(path, 1).c_str()) == 0;
}

std::uint64_t rotateBytes() {
  const std::uint64_t b = g_rotateBytes.load(std::memory_order_relaxed);
  return b != 0 ? b : kLogRotateBytes;
}

bool LogFile::open(const std::string& path) {
  if (g_fileStopped.load(std::memory_order_relaxed)) return false;
  // Only a plain file of its own: nothing planted in the folder (a link, a
  // reparse point, a FIFO) can redirect or hold up the writes.
  if (!m_file.open(path)) return false;
  std::uint64_t size = 0;
  if (!m_file.size(size)) {
    m_file.close();
    return false;
  }
  if (size >= rotateBytes()) {
    m_file.close();
    if (!rotateFiles(path)) {
      const int error = errno;
      g_fileStopped.store(true, std::memory_order_relaxed);
      if (!g_stoppedSaid.exchange(true)) {
        debugNote("the log file %s is full and cannot be moved aside (%s); the log ends here",
                  path.c_str(), std::strerror(error));
      }
      return false;
    }
    if (!m_file.open(path) || !m_file.size(size)) {
      m_file.close();
      return false;
    }
  }
  if (size > 0 && size < kHeaderSize) {
    // A header cut short (a full disk, say): start the file again.
    if (!m_file.truncate()) {
      m_file.close();
      return false;
    }
    size = 0;
  }
  if (size == 0) {
    m_cfb.resume(settings::kLogIv, nullptr, 0);
    std::uint8_t header[kHeaderSize];
    std::memcpy(header, "Salted__", 8);
    std::memcpy(header + 8, settings::kLogSalt, 8);
    writeAll(header, sizeof header);
    put("Log file initialized...");
    flush();
    put(processHeader());
    flush();
    return true;
  }
  const std::size_t r = static_cast<std::size_t>(size % 8);
  std::uint8_t tailBytes[16];
  const std::size_t want = 8 + r;
  if (m_file.readAt(size - want, tailBytes, want) != want) {
    m_file.close();
    return false;
  }
  const std::uint8_t* prev = size < kHeaderSize + 8 ? settings::kLogIv : tailBytes;
  m_cfb.resume(prev, tailBytes + 8, r);
  secureZero(tailBytes, sizeof tailBytes);
  return true;
}

// Takes the log state for one file operation, initialising it on first use
// (and again in a child after fork(), which needs a file of its own).
LogState& readyState() {
  LogState& st = state();
  if (!st.initialised || st.pid != processId()) initialise(st);
  return st;
}

void putPrefix(LogFile& f, std::uint32_t tid, long long elapsed) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "*[%04u,%08lld] ", tid, elapsed);
  f.put(prefix);
}

long long elapsedMs() {
  return static_cast<long long>(tickMs() - state().startMs.load(std::memory_order_relaxed));
}

// The dump language; output cut after kMaxDumpText characters.
class DumpWriter {
 public:
  // Into the file, the plain text, or both (either may be null).
  DumpWriter(LogFile* f, std::string* plain) : m_file(f), m_plain(plain) {}

  bool cut() const { return m_cut; }

  void put(const char* s, std::size_t n) {
    if (m_cut) return;
    if (n > kMaxDumpText - m_written) {
      n = kMaxDumpText - m_written;
      m_cut = true;
    }
    if (m_file != nullptr) m_file->put(s, n);
    if (m_plain != nullptr) m_plain->append(s, n);
    m_written += n;
  }
  void put(const char* s) { put(s, std::strlen(s)); }

  void escaped(std::uint8_t b, bool hexAll) {
    if (!hexAll && b >= 0x20 && b <= 0x7E) {
      const char c = static_cast<char>(b);
      put(&c, 1);
      return;
    }
    static const char kDigits[] = "0123456789abcdef";
    const char text[4] = {'\\', 'x', kDigits[b >> 4], kDigits[b & 15]};
    put(text, 4);
  }

  void bytes(const std::uint8_t* p, std::uint64_t count, bool hexAll) {
    if (count != 0 && p == nullptr) {
      put("(null)");
      return;
    }
    put("\"");
    for (std::uint64_t i = 0; i < count && !m_cut; ++i) escaped(p[i], hexAll);
    put("\"");
  }

  void string(const char* s) {
    if (s == nullptr) {
      put("(null)");
      return;
    }
    put("\"");
    for (; *s != '\0' && !m_cut; ++s) escaped(static_cast<std::uint8_t>(*s), false);
    put("\"");
  }

 private:
  LogFile* m_file;
  std::string* m_plain;
  std::size_t m_written = 0;
  bool m_cut = false;
};

void writeDump(DumpWriter& out, const char* format, va_list ap) {
  for (const char* p = format; *p != '\0' && !out.cut(); ++p) {
    if (*p != '%') {
      const char* q = p;
      while (q[1] != '\0' && q[1] != '%') ++q;
      out.put(p, static_cast<std::size_t>(q - p + 1));
      p = q;
      continue;
    }
    const char c = *++p;
    char text[24];
    switch (c) {
      case 'd':
      case 'D':
        std::snprintf(text, sizeof text, "%d", va_arg(ap, int));
        out.put(text);
        break;
      case 'x':
      case 'X':
        std::snprintf(text, sizeof text, "0x%x", va_arg(ap, unsigned int));
        out.put(text);
        break;
      case 's':
      case 'S':
        out.string(va_arg(ap, const char*));
        break;
      case 'p':
      case 'P':
      case 'b':
      case 'B': {
        const auto* data = va_arg(ap, const std::uint8_t*);
        const std::uint64_t count = va_arg(ap, std::uint64_t);
        out.bytes(data, count, c == 'b' || c == 'B');
        break;
      }
      case '%':
        out.put("%", 1);
        break;
      case '\0':
        // A lone "%" at the end is written as it stands.
        out.put("%", 1);
        return;
      default: {
        const char pair[2] = {'%', c};
        out.put(pair, 2);
        break;
      }
    }
  }
}


// ---- the log folder's presence ---------------------------------------------

// Raised by resetLogForTesting, so that no thread keeps an answer from before.
std::atomic<std::uint32_t> g_folderGeneration{1};

// The answer the outermost open LogFolderScope of this thread keeps (it
// lives in that scope); null outside any scope.
using FolderCache = ThreadValue<LogFolderScope::Cache*, struct FolderCacheTag>;

// Looks the folder of the log file up (the file the next line goes to).
bool lookUpFolder() {
  std::string folder;
  {
    LogState& st0 = state();
    std::lock_guard<Mutex> guard(st0.lock);
    // A forked child writes a file of its own, but in the same folder: no
    // need to ask for the process id here.
    LogState& st = st0.initialised ? st0 : readyState();
    const std::size_t slash = st.path.find_last_of("/\\");
    folder = slash == std::string::npos ? std::string(".") : st.path.substr(0, slash == 0 ? 1 : slash);
  }
  return isDirectory(folder);
}

// The last answer of any thread, taken by the others for
// kLogFolderShareMs: a program that makes many short calls looks the folder
// up a few times a second, not once a call. One word, so that a reader
// never sees half of another thread's answer: the tick (bits 17 and up),
// the low 16 bits of the generation (bits 1 to 16) and the answer (bit 0).
// 0: no answer yet.
std::atomic<std::uint64_t> g_folderAnswer{0};

std::uint64_t packedAnswer(std::uint64_t tick, std::uint32_t generation, bool present) {
  return (tick << 17) | (static_cast<std::uint64_t>(generation & 0xFFFFu) << 1) | (present ? 1u : 0u);
}

// The shared answer when it is of this generation and fresh; false when
// there is none.
bool sharedAnswer(std::uint64_t now, std::uint32_t generation, bool* present) {
  const std::uint64_t word = g_folderAnswer.load(std::memory_order_acquire);
  if (word == 0 || ((word >> 1) & 0xFFFFu) != (generation & 0xFFFFu)) return false;
  // Unsigned difference: a tick that went backwards ends the answer too.
  if (now - (word >> 17) >= kLogFolderShareMs) return false;
  *present = (word & 1u) != 0;
  return true;
}

// False when no line can be written now because the folder is missing.
bool folderMayExist() {
  LogFolderScope::Cache* c = FolderCache::get();
  const std::uint32_t generation = g_folderGeneration.load(std::memory_order_relaxed);
  const std::uint64_t now = tickMs();
  if (c != nullptr && c->checkedAt != 0 && c->generation == generation && now - c->checkedAt < kLogFolderRecheckMs) {
    return c->present;
  }
  bool present = false;
  if (!sharedAnswer(now, generation, &present)) {
    present = lookUpFolder();
    g_folderAnswer.store(packedAnswer(now, generation, present), std::memory_order_release);
  }
  if (c != nullptr) {
    c->present = present;
    c->checkedAt = now;
    c->generation = generation;
  }
  return present;
}

// What a user may be shown of a text from the environment.
std::string shown(const std::string& v) {
  std::string out;
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

int readSwitch() {
  std::string v;
  if (!userSwitch("MORVEX_DEBUG", v)) return kSwitchOff;
  if (v.size() == 1 && v[0] >= '0' && v[0] <= '9') return v[0] - '0';
  return -1 - static_cast<int>(v.size() > 64 ? 64 : v.size());  // a refused value, said below
}

void writeStderr(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

// One line of the switch on standard error.
void switchLine(std::uint32_t tid, const char* text, std::size_t len) {
  std::uint64_t start = g_switchStartMs.load(std::memory_order_relaxed);
  const std::uint64_t now = tickMs();
  if (start == 0) {
    std::uint64_t expected = 0;
    g_switchStartMs.compare_exchange_strong(expected, now);
    start = g_switchStartMs.load(std::memory_order_relaxed);
  }
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "morvex[%u]: *[%04u,%08lld] ", processId(), tid,
                static_cast<long long>(now - start));
  std::string line(prefix);
  line.append(text, len);
  line += '\n';
  writeStderr(line);
}

// The log folder is there but the file cannot be opened: said once.
void noteUnwritable(const std::string& path, int error) {
  if (error == ENOENT) {
    // The folder went since it was looked up: nothing to say, and the
    // answer kept for the others is wrong now.
    g_folderAnswer.store(0, std::memory_order_release);
    return;
  }
  if (g_fileStopped.load(std::memory_order_relaxed)) return;  // said already
  if (g_unwritableSaid.exchange(true)) return;
  debugNote("the log folder exists, but the log file %s cannot be written (%s); nothing is logged there",
            path.c_str(), std::strerror(error));
}

// Whether the file can take a line now (initialising the log state).
bool fileWritable() {
  LogState& st0 = state();
  std::lock_guard<Mutex> guard(st0.lock);
  LogState& st = readyState();
  LogFile probe(st);
  errno = 0;
  if (probe.open(st.path)) return true;
  noteUnwritable(st.path, errno);
  return false;
}

}  // namespace

int debugSwitchLevel() {
  const int level = g_switchLevel.load(std::memory_order_relaxed);
  if (level != kSwitchUnread) return level;
  int read = readSwitch();
  const bool refused = read < 0;
  if (refused) read = kSwitchOff;
  int expected = kSwitchUnread;
  if (g_switchLevel.compare_exchange_strong(expected, read) && refused) {
    std::string v;
    userSwitch("MORVEX_DEBUG", v);
    writeStderr("morvex[" + std::to_string(processId()) + "]: MORVEX_DEBUG=\"" + shown(v) +
                "\" is not a level (one digit: 1 everything, 2 calls, 3 events, 5 errors); "
                "no debug output\n");
  }
  return g_switchLevel.load(std::memory_order_relaxed);
}

void debugNote(const char* format, ...) {
  if (format == nullptr || debugSwitchLevel() == kSwitchOff) return;
  try {
    char text[kMessageBuffer];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return;
    writeStderr("morvex[" + std::to_string(processId()) + "]: " + text + "\n");
  } catch (...) {
    // Like the log, a note never fails visibly.
  }
}

void setLogRotationForTesting(std::uint64_t bytes) { g_rotateBytes.store(bytes, std::memory_order_relaxed); }

void setLogLevel(int level) { g_debugLevel.store(level, std::memory_order_relaxed); }

int logLevel() { return g_debugLevel.load(std::memory_order_relaxed); }

bool logWanted(int level) {
  if (level < g_debugLevel.load(std::memory_order_relaxed)) return false;
  try {
    return folderMayExist();
  } catch (...) {
    return false;
  }
}

LogFolderScope::LogFolderScope() noexcept {
  if (FolderCache::get() != nullptr) return;  // an outer scope keeps the answer
  FolderCache::set(&m_cache);
  m_outermost = true;
}

LogFolderScope::~LogFolderScope() {
  if (m_outermost) FolderCache::set(nullptr);
}

void logMessage(int level, const char* format, ...) {
  if (format == nullptr) return;
  const bool forFile = level >= g_debugLevel.load(std::memory_order_relaxed);
  const bool forSwitch = level >= debugSwitchLevel();
  if (!forFile && !forSwitch) return;
  try {
    const bool toFile = forFile && folderMayExist() && fileWritable();
    if (!toFile && !forSwitch) return;
    char text[kMessageBuffer];
    va_list ap;
    va_start(ap, format);
    const std::size_t len = formatLogText(text, sizeof text, format, ap);
    va_end(ap);
    const std::uint32_t tid = threadId();
    if (forSwitch) switchLine(tid, text, len);
    if (!toFile) return;
    const long long elapsed = elapsedMs();

    LogState& st0 = state();
    std::lock_guard<Mutex> guard(st0.lock);
    LogState& st = readyState();
    LogFile f(st);
    if (!f.open(st.path)) return;
    putPrefix(f, tid, elapsed);
    f.put(text, len);
    f.put("\n", 1);
  } catch (...) {
    // The log never fails visibly; the message is lost.
  }
}

void logDump(const char* format, ...) {
  if (format == nullptr) return;
  try {
    const bool forSwitch = debugSwitchLevel() <= kLogDetail;
    const bool toFile = folderMayExist();
    if (!toFile && !forSwitch) return;
    const std::uint32_t tid = threadId();
    std::string plain;
    bool plainDone = false;
    bool cut = false;
    if (toFile) {
      LogState& st0 = state();
      std::lock_guard<Mutex> guard(st0.lock);
      LogState& st = readyState();
      LogFile f(st);
      errno = 0;
      if (f.open(st.path)) {
        putPrefix(f, tid, elapsedMs());
        DumpWriter out(&f, forSwitch ? &plain : nullptr);
        va_list ap;
        va_start(ap, format);
        writeDump(out, format, ap);
        va_end(ap);
        cut = out.cut();
        if (cut) f.put(kDumpCutMark);
        f.put("\n", 1);
        plainDone = true;
      } else {
        noteUnwritable(st.path, errno);
      }
    }
    if (!forSwitch) return;
    if (!plainDone) {
      DumpWriter out(nullptr, &plain);
      va_list ap;
      va_start(ap, format);
      writeDump(out, format, ap);
      va_end(ap);
      cut = out.cut();
    }
    if (cut) plain += kDumpCutMark;
    switchLine(tid, plain.data(), plain.size());
  } catch (...) {
    // The log never fails visibly; the line is lost.
  }
}

namespace {
using LogSecrets = ThreadValue<LogSecret*, struct LogSecretsTag>;
constexpr std::size_t kShortestSecret = 4;
}  // namespace

LogSecret::LogSecret(const void* data, std::size_t len)
    : m_data(static_cast<const std::uint8_t*>(data)), m_len(data != nullptr ? len : 0), m_next(LogSecrets::get()) {
  LogSecrets::set(this);
}

LogSecret::~LogSecret() { LogSecrets::set(m_next); }

void logHexDump(const char* label, const void* data, std::size_t len) {
  const LogSecret* secret = LogSecrets::get();
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  bool masked = false;
  std::vector<std::uint8_t> copy;
  for (; secret != nullptr && bytes != nullptr; secret = secret->next()) {
    const std::size_t n = secret->size();
    if (n < kShortestSecret || n > len) continue;
    for (std::size_t at = 0; at + n <= len; ++at) {
      const std::uint8_t* from = masked ? copy.data() : bytes;
      if (std::memcmp(from + at, secret->data(), n) != 0) continue;
      if (!masked) {
        try {
          copy.assign(bytes, bytes + len);
        } catch (...) {
          return;  // no memory: no dump rather than the key
        }
        masked = true;
      }
      std::memset(copy.data() + at, 0x2A, n);
      at += n - 1;
    }
  }
  logDump("%s: %b", label, masked ? static_cast<const void*>(copy.data()) : data, static_cast<std::uint64_t>(len));
  if (masked) secureZero(copy.data(), copy.size());
}

void releaseLogAtUnload() {
  LogState& st = state();
  std::lock_guard<Mutex> guard(st.lock);
  st.initialised = false;
  std::string().swap(st.path);
  secureZero(&st.ks, sizeof st.ks);
}

void resetLogForTesting() {
  g_folderGeneration.fetch_add(1, std::memory_order_relaxed);
  g_switchLevel.store(kSwitchUnread, std::memory_order_relaxed);
  g_switchStartMs.store(0, std::memory_order_relaxed);
  g_fileStopped.store(false, std::memory_order_relaxed);
  g_unwritableSaid.store(false, std::memory_order_relaxed);
  g_stoppedSaid.store(false, std::memory_order_relaxed);
  LogState& st = state();
  std::lock_guard<Mutex> guard(st.lock);
  st.initialised = false;
  st.path.clear();
}

}  // namespace morvex
