/*
 * Turns a configuration file into a status plus a list of key/value entries. analyseConfigFile
 * fetches the bytes through readConfigBytes and passes them to analyseConfig, which normalises
 * line ends and cuts the same text twice: first into the pieces the MAC check works on, then, once
 * the MAC matches, into the shorter pieces scanEntry reads. The first failed test ends the work
 * and sets the status. Nothing is kept between calls; pieces are views into the text, while
 * entries own copies.
 */
#include "registry/config_file.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "crypto/des.h"
#include "morvex_settings.h"
#include "platform/files.h"

namespace morvex {

namespace {

bool isCommentStart(char c) { return c == ';' || c == '_' || c == '#'; }

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

const char* describeConfigStatus(ConfigStatus status) {
  switch (status) {
    case ConfigStatus::kAccepted:
      return "accepted";
    case ConfigStatus::kNoFile:
      return "no configuration file name (library path unknown or too long)";
    case ConfigStatus::kUnreadable:
      return "the file cannot be opened or read";
    case ConfigStatus::kNotRegularFile:
      return "not a regular file (a FIFO, device or folder is never read)";
    case ConfigStatus::kTooManyLines:
      return "more than 256 lines";
    case ConfigStatus::kNulByte:
      return "the file holds a NUL byte";
    case ConfigStatus::kTooFewLines:
      return "fewer than two lines (content and MAC line)";
    case ConfigStatus::kEmptyMacInput:
      return "nothing to authenticate: every line before the MAC line is empty";
    case ConfigStatus::kMalformedMac:
      return "the last line is not exactly 16 upper-case hex digits";
    case ConfigStatus::kWrongMac:
      return "the MAC line does not match the content";
    case ConfigStatus::kTooManyEntries:
      return "more than 50 entries (blank lines and the MAC line count)";
    case ConfigStatus::kNoMemory:
      return "out of memory while checking the file";
  }
  return "unknown";
}

std::string normaliseLineEnds(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Only a CR directly before an LF goes; a lone CR or one at the very end stays. The pass is
    // not repeated, so CR CR LF becomes CR LF.
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out.push_back(bytes[i]);
  }
  return out;
}

std::vector<std::string_view> splitPieces(std::string_view text, std::size_t maxPiece,
                                          std::size_t maxCount) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  // The <= lets one piece beyond maxCount through, so that a caller can tell a full count from an
  // excess: with a limit of 256, a result of 257 means too many.
  while (pos < text.size() && pieces.size() <= maxCount) {
    std::size_t limit = std::min(text.size() - pos, maxPiece);
    std::size_t lf = text.substr(pos, limit).find('\n');
    // The LF counts towards the piece. With maxPiece 258, a line of 300 characters and its LF
    // gives pieces of 258 and 43.
    std::size_t len = lf == std::string_view::npos ? limit : lf + 1;
    pieces.push_back(text.substr(pos, len));
    pos += len;
  }
  return pieces;
}

std::string_view stripLineEnd(std::string_view piece) {
  if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
  return piece;
}

bool scanEntry(std::string_view piece, std::string& key, std::string& value) {
  key.clear();
  value.clear();
  // "%[^=]=%[^\n]": the key is the run before the first '=' and must not be
  // empty; the value runs from after the '=' to the LF.
  std::size_t eq = piece.find('=');
  // Without an '=' eq is npos and the whole piece becomes the key, its LF included, with an empty
  // value. A blank line therefore gives the key "\n" and takes up one of the 50 entries.
  std::string_view k = piece.substr(0, eq);
  if (k.empty() || isCommentStart(k.front())) return false;
  key.assign(k);
  if (eq != std::string_view::npos) {
    std::string_view rest = piece.substr(eq + 1);
    value.assign(rest.substr(0, rest.find('\n')));
  }
  return true;
}

std::string configMacLine(const std::vector<std::string_view>& lines) {
  std::size_t total = 0;
  for (std::string_view l : lines) total += l.size();
  if (total == 0) return {};
  std::string input;
  // Reserved in full so that append never moves the buffer and secureZero reaches the only one
  // that held the joined text.
  input.reserve(total);
  for (std::string_view l : lines) input.append(l);
  std::uint8_t mac[8] = {};
  retailMac(settings::kConfKey, reinterpret_cast<const std::uint8_t*>(input.data()), input.size(),
            mac);
  secureZero(input.data(), input.size());
  char hex[2 * sizeof mac + 1];
  for (std::size_t i = 0; i < sizeof mac; ++i) {
    std::snprintf(hex + 2 * i, 3, "%02X", mac[i]);
  }
  return std::string(hex, 2 * sizeof mac);
}

ConfigAnalysis analyseConfig(std::string_view bytes) {
  ConfigAnalysis result;
  if (bytes.size() > kConfMaxFileBytes) {
    result.status = ConfigStatus::kTooManyLines;
    return result;
  }
  if (bytes.find('\0') != std::string_view::npos) {
    result.status = ConfigStatus::kNulByte;
    return result;
  }
  // Must outlive every piece below, since they all point into it.
  const std::string text = normaliseLineEnds(bytes);

  // The check.
  std::vector<std::string_view> pieces = splitPieces(text, kConfCheckPiece, kConfMaxLines);
  result.lineCount = pieces.size();
  if (pieces.size() > kConfMaxLines) {
    result.status = ConfigStatus::kTooManyLines;
    return result;
  }
  if (pieces.size() < 2) {
    result.status = ConfigStatus::kTooFewLines;
    return result;
  }
  std::vector<std::string_view> content;
  content.reserve(pieces.size() - 1);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) content.push_back(stripLineEnd(pieces[i]));
  // Filled before the MAC line is looked at, so results with kMalformedMac or kWrongMac carry it
  // too.
  result.expectedMac = configMacLine(content);
  if (result.expectedMac.empty()) {
    result.status = ConfigStatus::kEmptyMacInput;
    return result;
  }
  // A single LF after the MAC adds no piece, but a further blank line becomes the last piece and
  // fails as malformed.
  const std::string_view macLine = stripLineEnd(pieces.back());
  bool wellFormed = macLine.size() == kConfMacDigits;
  for (char c : macLine) wellFormed = wellFormed && isUpperHex(c);
  if (!wellFormed) {
    result.status = ConfigStatus::kMalformedMac;
    return result;
  }
  if (macLine != result.expectedMac) {
    result.status = ConfigStatus::kWrongMac;
    return result;
  }

  // The entries, as the reader stores them. Line numbers follow the LFs, so
  // the pieces of a long line carry the same number.
  int line = 1;
  std::string key;
  std::string value;
  // Every piece holds at least one character, so text.size() as the count never cuts the list
  // short. The MAC line is in this text too and becomes an entry.
  for (std::string_view piece : splitPieces(text, kConfEntryPiece, text.size())) {
    if (scanEntry(piece, key, value)) {
      // Tested before the push: the 50th entry is stored, the 51st drops them all.
      if (result.entries.size() == kConfMaxEntries) {
        result.entries.clear();
        result.status = ConfigStatus::kTooManyEntries;
        return result;
      }
      result.entries.push_back(ConfigEntry{key, value, line});
    }
    if (!piece.empty() && piece.back() == '\n') ++line;
  }
  result.status = ConfigStatus::kAccepted;
  return result;
}

ConfigStatus readConfigBytes(const std::string& path, std::string& bytes) {
  if (path.empty()) {
    bytes.clear();
    return ConfigStatus::kNoFile;
  }
  switch (readRegularFile(path, kConfMaxFileBytes, bytes)) {
    case FileRead::kOk:
      return ConfigStatus::kAccepted;
    case FileRead::kNotRegular:
      return ConfigStatus::kNotRegularFile;
    case FileRead::kCannotOpen:
    case FileRead::kFailed:
      break;
  }
  return ConfigStatus::kUnreadable;
}

ConfigAnalysis analyseConfigFile(const std::string& path) {
  std::string bytes;
  const ConfigStatus read = readConfigBytes(path, bytes);
  // kAccepted here says only that the bytes were read; the verdict on the content comes from
  // analyseConfig.
  if (read != ConfigStatus::kAccepted) {
    ConfigAnalysis result;
    result.status = read;
    return result;
  }
  return analyseConfig(bytes);
}

}  // namespace morvex
