/*
 * Turns scenario text into DeviceSpec entries. A line is cut into words; the first one picks a set
 * of preset USB identity values, and each key=value word after it sets a known field or the device
 * count, or lands in the options for the device model. The work is done on local data and appended
 * to the caller's list only at the end, so a rejected line or text leaves that list as it was. A
 * count is expanded here, so later code sees one entry per device.
 */
#include "daemon/scenario.h"

#include <cctype>
#include <sstream>

namespace mvxsim {

namespace {

constexpr int kMaxCount = 1024;

// Splits a line into words; double quotes group blanks, \" and \\ escape
// inside them. A '#' at the start of a word ends the line.
bool splitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    while (i < n && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // A '#' inside a word is kept, so a#b stays whole, and "#1" in quotes gives the word #1
    // because its first character is the quote.
    if (i >= n || line[i] == '#') break;
    std::string word;
    bool quoted = false;
    while (i < n && (quoted || !std::isspace(static_cast<unsigned char>(line[i])))) {
      const char c = line[i++];
      // A quote toggles grouping anywhere in a word and is dropped itself: product="Sim NFC"
      // becomes the one word product=Sim NFC, and a lone "" still gives an empty word.
      if (c == '"') {
        quoted = !quoted;
      } else if (quoted && c == '\\' && i < n && (line[i] == '"' || line[i] == '\\')) {
        word += line[i++];
      } else {
        word += c;
      }
    }
    if (quoted) {
      error = "unterminated quote";
      return false;
    }
    words.push_back(word);
  }
  return true;
}

// Takes one to four hex digits in either case, after an optional 0x. "0x" alone fails, because the
// prefix is only cut off when something follows it. On failure `out` keeps its value.
bool parseHex16(const std::string& text, std::uint16_t& out) {
  std::string s = text;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
  if (s.empty() || s.size() > 4) return false;
  unsigned v = 0;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                   : std::tolower(c) - 'a' + 10);
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool parseInt(const std::string& s, long min, long max, long& out) {
  // Six characters at most keep v at 999999 or below, so it cannot overflow before the range
  // check.
  if (s.empty() || s.size() > 6) return false;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    i = 1;
  }
  if (i >= s.size()) return false;
  long v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  if (neg) v = -v;
  if (v < min || v > max) return false;
  out = v;
  return true;
}

bool validName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  bool allDigits = true;
  for (char c : s) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
    if (!std::isdigit(static_cast<unsigned char>(c))) allDigits = false;
  }
  // Digits alone are refused because Server::find() reads a short run of digits as a device id and
  // would not look for the name.
  return !allDigits;
}

}  // namespace

bool parseScenarioLine(const std::string& line, std::vector<DeviceSpec>& out, std::string& error) {
  std::vector<std::string> words;
  if (!splitWords(line, words, error)) return false;
  if (words.empty()) return true;

  DeviceSpec item;
  DeviceInfo& info = item.options.info;
  const std::string& kind = words[0];
  if (kind == "token") {
    item.kind = "token";
    info.vendorId = 0x1209;
    info.productId = 0x4d01;
    info.manufacturer = "Morvex";
    info.product = "Sim Token";
  } else if (kind == "nfc" || kind == "pn53x") {
    item.kind = "nfc";
    info.vendorId = 0x1209;
    info.productId = 0x4e01;
    info.manufacturer = "Morvex";
    info.product = "Sim NFC";
  } else if (kind == "loopback") {
    item.kind = "loopback";
    info.vendorId = 0x1209;
    info.productId = 0x4dff;
    info.manufacturer = "Morvex";
    info.product = "Sim Loopback";
  } else {
    error = "unknown device kind '" + kind + "' (token, nfc, loopback)";
    return false;
  }
  info.releaseNumber = 0x0100;

  long count = 1;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The first '=' splits the word, so a value may contain further ones. `serial=` passes with an
    // empty value, `=x` does not.
    const auto eq = w.find('=');
    if (eq == std::string::npos || eq == 0) {
      error = "expected key=value, got '" + w + "'";
      return false;
    }
    const std::string key = w.substr(0, eq);
    const std::string value = w.substr(eq + 1);
    bool ok = true;
    if (key == "name") {
      ok = validName(value);
      item.name = value;
    } else if (key == "vid") {
      ok = parseHex16(value, info.vendorId);
    } else if (key == "pid") {
      ok = parseHex16(value, info.productId);
    } else if (key == "release") {
      ok = parseHex16(value, info.releaseNumber);
    } else if (key == "usage-page") {
      ok = parseHex16(value, info.usagePage);
    } else if (key == "usage") {
      ok = parseHex16(value, info.usage);
    } else if (key == "manufacturer") {
      info.manufacturer = value;
    } else if (key == "product") {
      info.product = value;
    } else if (key == "serial") {
      info.serial = value;
    } else if (key == "interface") {
      long v = 0;
      ok = parseInt(value, -1, 255, v);
      info.interfaceNumber = static_cast<int>(v);
    } else if (key == "count") {
      ok = parseInt(value, 1, kMaxCount, count);
    } else {
      // An unknown key is no error here; a misspelt one also goes into the model's options.
      item.options.opts[key] = value;
    }
    if (!ok) {
      error = "bad value for " + key + ": '" + value + "'";
      return false;
    }
  }

  // A single device keeps its name and serial as written. With count=3, name=t becomes t-1, t-2
  // and t-3, while an empty name or serial stays empty.
  if (count == 1) {
    out.push_back(item);
    return true;
  }
  for (long i = 1; i <= count; ++i) {
    DeviceSpec one = item;
    const std::string suffix = "-" + std::to_string(i);
    if (!one.name.empty()) one.name += suffix;
    if (!one.options.info.serial.empty()) one.options.info.serial += suffix;
    out.push_back(std::move(one));
  }
  return true;
}

bool parseScenario(const std::string& text, std::vector<DeviceSpec>& out, std::string& error) {
  std::vector<DeviceSpec> all;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines count as well, so the number in an error matches the line in the
    // text.
    ++number;
    std::string why;
    if (!parseScenarioLine(line, all, why)) {
      error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
  }
  out.insert(out.end(), all.begin(), all.end());
  return true;
}

std::string defaultScenarioText() {
  // This text goes through the same parser as a user's, so it must keep to the same rules; `card`
  // and `field` are not transport keys and pass to the models.
  return "token name=token vid=1209 pid=4d01 manufacturer=Morvex product=\"Sim Token\" release=0100 card=native\n"
         "nfc name=nfc vid=1209 pid=4e01 manufacturer=Morvex product=\"Sim NFC\" release=0100 field=typeA;mifare1k\n";
}

}  // namespace mvxsim
