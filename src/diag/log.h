// The library's one logging front end. Both calls are safe from any thread,
// never fail visibly and never throw; when no log folder exists they return
// at once.
#pragma once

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
// "%S" takes a 16-bit (char16_t) string.
void logMessage(int level, const char* format, ...);

// One line in the dump language, written whatever the level. Callers use
// it as logDump("%s: %b", label, buffer, length) for hex dumps.
void logDump(const char* format, ...);

// The level filter, set from the configuration (default 1).
void setLogLevel(int level);
int logLevel();

}  // namespace morvex
