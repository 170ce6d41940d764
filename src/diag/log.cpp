// The encrypted diagnostic log: one file per process in the folder "sc-log"
// under systemDrive(), a 16-byte header, then the text as one
// continuous triple-DES CFB-64 stream. Every call opens the file, rebuilds
// the stream state from the bytes already in it, appends and closes again.
//
// Most processes have no log folder: then a line costs a look-up of the
// folder (one stat), and inside a LogFolderScope (an API call) not even
// that, since the answer is kept for the scope.
#include "diag/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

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

bool LogFile::open(const std::string& path) {
  // Only a plain file of its own: nothing planted in the folder (a link, a
  // reparse point, a FIFO) can redirect or hold up the writes.
  if (!m_file.open(path)) return false;
  std::uint64_t size = 0;
  if (!m_file.size(size)) {
    m_file.close();
    return false;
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
  explicit DumpWriter(LogFile& f) : m_file(f) {}

  bool cut() const { return m_cut; }

  void put(const char* s, std::size_t n) {
    if (m_cut) return;
    if (n > kMaxDumpText - m_written) {
      n = kMaxDumpText - m_written;
      m_cut = true;
    }
    m_file.put(s, n);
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
  LogFile& m_file;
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

// False when no line can be written now because the folder is missing.
bool folderMayExist() {
  LogFolderScope::Cache* c = FolderCache::get();
  const std::uint32_t generation = g_folderGeneration.load(std::memory_order_relaxed);
  if (c != nullptr && c->checkedAt != 0 && c->generation == generation &&
      tickMs() - c->checkedAt < kLogFolderRecheckMs) {
    return c->present;
  }
  const bool present = lookUpFolder();
  if (c != nullptr) {
    c->present = present;
    c->checkedAt = tickMs();
    c->generation = generation;
  }
  return present;
}

}  // namespace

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
  if (level < g_debugLevel.load(std::memory_order_relaxed) || format == nullptr) return;
  try {
    if (!folderMayExist()) return;
    {
      LogState& st0 = state();
      std::lock_guard<Mutex> guard(st0.lock);
      LogState& st = readyState();
      LogFile probe(st);
      if (!probe.open(st.path)) return;
    }
    char text[kMessageBuffer];
    va_list ap;
    va_start(ap, format);
    const std::size_t len = formatLogText(text, sizeof text, format, ap);
    va_end(ap);
    const std::uint32_t tid = threadId();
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
    if (!folderMayExist()) return;
    LogState& st0 = state();
    std::lock_guard<Mutex> guard(st0.lock);
    LogState& st = readyState();
    LogFile f(st);
    if (!f.open(st.path)) return;
    putPrefix(f, threadId(), elapsedMs());
    DumpWriter out(f);
    va_list ap;
    va_start(ap, format);
    writeDump(out, format, ap);
    va_end(ap);
    if (out.cut()) f.put(kDumpCutMark);
    f.put("\n", 1);
  } catch (...) {
    // The log never fails visibly; the line is lost.
  }
}

void logHexDump(const char* label, const void* data, std::size_t len) {
  logDump("%s: %b", label, data, static_cast<std::uint64_t>(len));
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
  LogState& st = state();
  std::lock_guard<Mutex> guard(st.lock);
  st.initialised = false;
  st.path.clear();
}

}  // namespace morvex
