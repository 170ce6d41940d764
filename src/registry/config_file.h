// Reading a configuration file: the integrity check and the entry reader,
// over the file's bytes. The library and morvex-conf both use exactly this
// code, so the tool can never accept a file the library refuses.
//
// Reading works on the text with every CR LF turned into LF (so CR LF and LF
// files read alike), cut into pieces the way a line reader with a fixed
// buffer cuts it: a piece ends after an LF or when it holds its maximum
// length, and the rest of a longer line is a piece of its own.
//   - the check uses pieces of at most 1022 characters and at most 256 of
//     them; the last piece is the MAC line;
//   - the entry reader uses pieces of at most 258 characters, so a line of at
//     most 257 characters (before its line end) is read whole.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvex {

inline constexpr std::size_t kConfCheckPiece = 1022;
inline constexpr std::size_t kConfEntryPiece = 258;
inline constexpr std::size_t kConfMaxLines = 256;
inline constexpr std::size_t kConfMaxEntries = 50;
inline constexpr std::size_t kConfMacDigits = 16;
// No accepted file is larger: 256 pieces of 1022 characters, each LF
// possibly written as CR LF.
inline constexpr std::size_t kConfMaxFileBytes = kConfMaxLines * (kConfCheckPiece + 1);

enum class ConfigStatus {
  kAccepted,
  kNoFile,          // no file name (library path unknown or too long)
  kUnreadable,      // cannot be opened or read
  kNotRegularFile,  // a FIFO, device, folder or socket: never read
  kTooManyLines,    // more than 256 lines
  kNulByte,         // holds a NUL byte
  kTooFewLines,     // fewer than two lines
  kEmptyMacInput,   // all lines before the MAC line are empty
  kMalformedMac,    // the last line is not 16 upper-case hex digits
  kWrongMac,        // well-formed, but not the MAC of the other lines
  kTooManyEntries,  // would give more than 50 entries
  kNoMemory,        // memory ran out during the check
};

// A short English description of a status, for tools.
const char* describeConfigStatus(ConfigStatus status);

struct ConfigEntry {
  std::string key;    // everything before the first '=' (may hold an LF when
                      // the line has no '=')
  std::string value;  // after the '=' up to the line end
  int line;           // 1-based number of the line it came from
};

struct ConfigAnalysis {
  ConfigStatus status = ConfigStatus::kUnreadable;
  std::size_t lineCount = 0;            // check pieces read (0 when refused early)
  std::vector<ConfigEntry> entries;     // as the reader would store them
  std::string expectedMac;              // the MAC line the content calls for
};

// Every CR LF becomes LF; nothing else changes.
std::string normaliseLineEnds(std::string_view bytes);

// Cuts normalised text into pieces of at most maxPiece characters (each
// including its LF if it has one). Stops after maxCount + 1 pieces.
std::vector<std::string_view> splitPieces(std::string_view text, std::size_t maxPiece,
                                          std::size_t maxCount);

// The piece without its final LF.
std::string_view stripLineEnd(std::string_view piece);

// The entry one piece of at most 258 characters gives, if any. A piece that
// begins with '=' or is a comment gives none.
bool scanEntry(std::string_view piece, std::string& key, std::string& value);

// The 16 upper-case hex digits of the MAC over the given lines (without line
// ends), or "" when their concatenation is empty.
std::string configMacLine(const std::vector<std::string_view>& lines);

// The whole check and the entries of a file's bytes.
ConfigAnalysis analyseConfig(std::string_view bytes);

// Reads at most kConfMaxFileBytes + 1 bytes of a regular file, without ever
// waiting (a FIFO or a device is not read). Gives kAccepted when the bytes
// were read, else kNoFile (empty path), kUnreadable or kNotRegularFile.
ConfigStatus readConfigBytes(const std::string& path, std::string& bytes);

// readConfigBytes + analyseConfig.
ConfigAnalysis analyseConfigFile(const std::string& path);

}  // namespace morvex
