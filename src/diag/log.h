// The library's one logging front end. Both calls are safe from any thread,
// never fail visibly and never throw; when no log folder exists (and the
// debug switch is off) they return at once.
//
// The log goes to systemDrive() + "/sc-log/<module>.MM_DD-hh_mm_ss.pidXXXXXXXX.log.bin"
// ("\" on Windows) when that folder exists (the library never creates it): a
// 16-byte header ("Salted__" and the salt) and then the text as one
// triple-DES CFB-64 stream. The file is only ever written while it is a plain
// file with one name (platform/plain_file.h): on POSIX created with mode 0600
// and owned by the calling user, on Windows never through a reparse point.
// morvex-log decrypts it.
//
// The file is bounded: once it holds kLogRotateBytes, it is renamed to
// "<name>.1.log.bin" (an older ".1" to ".2", and so on; the oldest of
// kLogFilesKept files goes) and a new file with its own header is started.
// A rotation that cannot be done ends the writing for the line, so the
// files of a process never hold more than kLogFilesKept * kLogRotateBytes.
//
// The debug switch: with MORVEX_DEBUG=LEVEL in the environment (a level
// below, 0 or 1 for everything), every logMessage line of that level and
// above goes to standard error as plain text, "morvex[PID]: *[TID,MS] text",
// whatever debug_level is and whether or not the log folder exists; at
// level 1 (or 0) the logDump lines go there too (they carry the APDUs). The
// encrypted log is written as without the switch.
#pragma once
#include <cstddef>
#include <cstdint>

namespace morvex {

// Levels of logMessage.
enum LogLevel : int {
  kLogDetail = 1,    // detailed results
  kLogEntry = 2,     // entry of each API function and reader operation
  kLogEvent = 3,     // notable events and sizes
  kLogError = 5,     // errors and unexpected states
  kLogHidInit = 6,   // failure to initialise the HID layer
};

// One line in printf's format language, written when level >= debug_level.
// "%S" takes a 16-bit (char16_t) string (written as UTF-8); "%ls" a
// wchar_t string; "%n" is ignored. Text beyond 8191 characters is cut.
void logMessage(int level, const char* format, ...);

// One line in the dump language, written whatever the level:
//   %d %D  int, decimal           %x %X  unsigned int, "0x" + lower-case hex
//   %s %S  const char*, quoted, bytes outside 0x20..0x7E as \xNN
//   %p %P  pointer + 64-bit count (size_t), quoted and escaped like %s
//   %b %B  pointer + 64-bit count (size_t), every byte as \xNN, quoted
//   %%     "%"                    %c (any other)  "%c"
// Counts must be passed as 64-bit values (size_t, unsigned long). A line is
// cut after 1 MiB of text and then ends in " ...(cut)".
// Callers use it as logDump("%s: %b", label, buffer, length) for hex dumps.
void logDump(const char* format, ...);

// logDump("%s: %b", label, data, len) with the count's type checked.
// Bytes that a LogSecret of the calling thread names are written masked.
void logHexDump(const char* label, const void* data, std::size_t len);

// For its lifetime, the calling thread's hex dumps (logHexDump) write every
// occurrence of the given bytes (a key that an APDU or a device command
// carries) as as many 0x2A bytes ("*"), so that no key reaches the log,
// whichever layer dumps the command. Guards nest; made and destroyed in the
// same thread. data must stay valid for the guard's life; fewer than four
// bytes are not masked (they would mask too much else).
class LogSecret {
 public:
  LogSecret(const void* data, std::size_t len);
  ~LogSecret();
  LogSecret(const LogSecret&) = delete;
  LogSecret& operator=(const LogSecret&) = delete;

  const std::uint8_t* data() const { return m_data; }
  std::size_t size() const { return m_len; }
  const LogSecret* next() const { return m_next; }

 private:
  const std::uint8_t* m_data;
  std::size_t m_len;
  LogSecret* m_next;
};

// A note for the user under the debug switch only: on standard error, never
// in the encrypted log (a refused configuration file and why, a log folder
// that cannot be written). printf's format language.
void debugNote(const char* format, ...);

// The level of the debug switch; a level above every message level when the
// switch is off. The variable is read once per process (a value that is not
// a level is said once on standard error and leaves the switch off).
int debugSwitchLevel();

constexpr std::uint64_t kLogRotateBytes = 16u << 20;
constexpr int kLogFilesKept = 4;

// The level filter, set from the configuration (default 1).
void setLogLevel(int level);
int logLevel();

// Whether a logMessage line at level can be written now: the level passes
// the filter and the log folder exists (looked up as logMessage does, so
// within a LogFolderScope this is cheap). For skipping work that only feeds
// a log line.
bool logWanted(int level);

// Within a scope of this class, the calling thread looks the log folder up
// once and keeps the answer for up to kLogFolderRecheckMs, instead of once
// per line (every API call runs inside one). A folder made while a scope is
// open is written to from the next scope on, or after that time. Scopes
// nest. Every look-up's answer is also kept for the whole process for
// kLogFolderShareMs, so a folder made or removed while the program runs
// counts from at most that much later.
constexpr unsigned kLogFolderRecheckMs = 1000;
constexpr unsigned kLogFolderShareMs = 100;
class LogFolderScope {
 public:
  LogFolderScope() noexcept;
  ~LogFolderScope();
  LogFolderScope(const LogFolderScope&) = delete;
  LogFolderScope& operator=(const LogFolderScope&) = delete;

  // The answer kept, in the outermost scope of the thread.
  struct Cache {
    std::uint64_t checkedAt = 0;  // tick of the answer, 0 for none
    std::uint32_t generation = 0;
    bool present = false;
  };

 private:
  Cache m_cache;
  bool m_outermost = false;
};

// The library's unload handler: forgets the file and wipes the key
// schedule. A later call (a thread still logging while the process exits)
// starts again.
void releaseLogAtUnload();

// Tests only: forgets the file and start time, so the next call starts a new
// log from the current SystemDrive, and reads the debug switch again.
void resetLogForTesting();

// Tests only: the size at which the file is rotated (0: kLogRotateBytes).
void setLogRotationForTesting(std::uint64_t bytes);

}  // namespace morvex
