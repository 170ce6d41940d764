// morvex-conf: writes, checks and finds the library's configuration files.
//
//   morvex-conf sign IN [-o OUT]   IN's lines followed by their MAC line
//   morvex-conf verify FILE        would the library accept FILE, and why not
//   morvex-conf show FILE          the entries and settings the library reads
//   morvex-conf path [LIBRARY]     the file a library reads (by default the
//                                  one beside this tool)
//   morvex-conf udev-rules FILE|--builtin [-o OUT]
//                                  udev rules that give the logged-in user
//                                  access to the devices of FILE's lists
//
// It reads files with the library's own code and key (registry/), so what it
// signs the library accepts and what it shows is what the library uses.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvex_settings.h"
#include "platform/sysinfo.h"
#include "registry/config_file.h"
#include "registry/configuration.h"

namespace {

using morvex::ConfigEntry;
using morvex::ConfigStatus;

// A command-line tool that applies the library's own configuration code to a file: it signs the
// file, judges it, shows its settings, finds it or turns its device lists into udev rules. main()
// hands the arguments to dispatch(), which checks them and calls one command function, and that
// function's return value becomes the exit status. sign() and verify() work on bytes in memory
// through analyseConfig() and lint(), while show() and writeUdevRules() ask a loaded
// Configuration. Results go to standard output or OUT, and messages about problems mostly to
// standard error, so output can be piped.
constexpr int kExitOk = 0;
// Status 1 is about content: the file was read but turned down. udev-rules returns it even after
// writing its output, so a script cannot take 1 to mean that nothing was written.
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

// Longest line (before its line end) the library reads as one entry.
constexpr std::size_t kMaxWholeLine = morvex::kConfEntryPiece - 1;

// Printed to standard output with status 0 for --help, and to standard error after the message
// when usageError() is called.
const char kUsage[] =
    "morvex-conf - sign, check and locate the morvex library's configuration file\n"
    "\n"
    "Usage:\n"
    "  morvex-conf sign IN [-o OUT]\n"
    "  morvex-conf verify FILE\n"
    "  morvex-conf show FILE\n"
    "  morvex-conf path [LIBRARY]\n"
    "  morvex-conf udev-rules FILE [-o OUT]\n"
    "  morvex-conf udev-rules --builtin [-o OUT]\n"
    "  morvex-conf --help | --version\n"
    "\n"
    "Commands:\n"
    "  sign IN         write IN's lines followed by their MAC line; an existing\n"
    "                  MAC line at the end of IN is replaced\n"
    "  verify FILE     tell whether the library accepts FILE, and why not\n"
    "  show FILE       print the entries and the settings the library reads from\n"
    "                  FILE\n"
    "  path [LIBRARY]  print the configuration file that LIBRARY (a morvex\n"
    "                  library file or a link to one) reads; by default the\n"
    "                  library installed beside this tool (../lib/libmorvex.so.1\n"
    "                  from the tool's folder; winscard.dll beside it on\n"
    "                  Windows)\n"
    "  udev-rules FILE write udev rules (70-morvex.rules) that let the logged-in\n"
    "                  user open the hidraw devices of FILE's device lists; a\n"
    "                  file the library refuses gives the rules of the built-in\n"
    "                  lists\n"
    "  udev-rules --builtin\n"
    "                  the same for the built-in device lists\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT  write to OUT instead of standard output (sign,\n"
    "                    udev-rules)\n"
    "  --builtin         use the built-in device lists (udev-rules)\n"
    "  -h, --help        print this help and exit\n"
    "  -V, --version     print the version and exit\n"
    "\n"
    "The configuration file:\n"
    "  The library reads libmorvex.so.1.conf (its soname with \".conf\") in the\n"
    "  folder of its real file, whichever link loaded it (libmorvex.so.1,\n"
    "  libmorvex.so, the libpcsclite.so.1 link), so the file stays in force\n"
    "  across upgrades within the soname. It reads it once per process, and\n"
    "  only when it is a regular file whose last line is the right MAC;\n"
    "  otherwise it ignores the file as a whole and uses its built-in\n"
    "  defaults. The other lines are key=value entries or comments (first\n"
    "  character ';', '_' or '#'). Keys: tokndriver, nfctokndriver (device\n"
    "  lists \"vid_XXXX&pid_XXXX[=Display name]\" joined by commas),\n"
    "  debug_level (one digit; messages below it are not logged), name_prefix\n"
    "  (put with one blank in front of every reader name), storage_atr (the\n"
    "  ATR of contactless storage tags: pcsc, the PC/SC storage-card layout,\n"
    "  the default; nohb, the ATR of a contactless card without historical\n"
    "  bytes).\n"
    "\n"
    "Examples:\n"
    "  printf 'name_prefix=Office\\ndebug_level=3\\n' > settings.txt\n"
    "  morvex-conf sign settings.txt -o \"$(morvex-conf path)\"\n"
    "  morvex-conf verify \"$(morvex-conf path)\"\n"
    "\n"
    "Exit status:\n"
    "  0 signed, accepted or found; 1 refused (udev-rules: the rules of the\n"
    "  built-in lists were written); 2 usage or I/O error, or (path) no library\n"
    "  there.\n";

// Spelled in lower case because lint() compares them with lower-cased keys. The list serves the
// warnings only; a key missing here is reported as unknown but does not make sign or verify refuse
// the file.
const char* const kKnownKeys[] = {"tokndriver", "nfctokndriver", "debug_level", "name_prefix", "storage_atr"};

// Changes just A to Z, whatever the locale, so bytes of UTF-8 text pass through unaltered.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimBlanks(std::string_view s) {
  // For "  ab " the first kept character is at 2 and the last at 3, so two characters are copied.
  // Text of blanks alone gives an empty string.
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Text fit for a terminal: controls and backslashes escaped.
std::string printable(std::string_view s) {
  std::string out;
  // Read as unsigned so that bytes from 0x80 up are not taken for negative values: they fall
  // through to the plain copy, which keeps UTF-8 names readable.
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Doubled so that a backslash followed by n in the text can be told from an escaped line
      // feed.
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // Room for the backslash, the x, two digits and the terminating NUL; 0x1B becomes \x1B.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Judges the shape alone: the right length and upper-case hex digits. It does not compute a MAC,
// so sign() also drops a line that holds an outdated or wrong one.
bool isMacLike(std::string_view line) {
  if (line.size() != morvex::kConfMacDigits) return false;
  for (char c : line) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The lines of normalised text, without their LFs.
std::vector<std::string_view> splitLines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final LF ends the last line
  // and does not start another: "a\n\nb\n" gives "a", "" and "b", and empty text gives no lines.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    // A last line without an LF runs to the end of the text; pos then lands past the end and stops
    // the loop.
    if (lf == std::string_view::npos) lf = text.size();
    lines.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return lines;
}

// Things that do not make the library refuse a file but probably do not do
// what its author meant.
std::vector<std::string> lint(const std::vector<ConfigEntry>& entries,
                              const std::vector<std::string_view>& lines) {
  std::vector<std::string> notes;
  auto note = [&notes](int line, const std::string& text) {
    notes.push_back("line " + std::to_string(line) + ": " + text);
  };
  // Lengths are checked on the raw lines because an overlong one reaches the library in pieces.
  // sign() refuses such lines before it gets here, so this note shows up in verify.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].size() > kMaxWholeLine) {
      note(static_cast<int>(i + 1),
           "longer than " + std::to_string(kMaxWholeLine) +
               " characters; the library reads the rest as a line of its own");
    }
  }
  // Lower-cased key to the line that first set it.
  std::map<std::string, int> firstSeen;
  for (const ConfigEntry& e : entries) {
    // lint() expects text that ends in its MAC line, so an entry on the last line is that MAC and
    // no setting. Both callers call it after the file has been accepted.
    if (e.line == static_cast<int>(lines.size())) continue;  // the MAC line
    std::string_view key = e.key;
    if (key.empty() || key == "\n") continue;                 // blank line
    // Without a '=' the whole line, LF included, ends up as the key. That is how such a line is
    // recognised here, and why the last character is cut off before printing.
    if (key.back() == '\n') {
      note(e.line, "no '=' in \"" + printable(key.substr(0, key.size() - 1)) +
                       "\"; the line sets nothing");
      continue;
    }
    // Case is ignored when keys are matched, so Debug_Level counts as debug_level.
    const std::string lower = lowerAscii(key);
    bool known = false;
    for (const char* k : kKnownKeys) known = known || lower == k;
    if (!known) {
      // Trimming serves to choose the better message: "name_prefix " with a trailing blank is
      // unknown as it stands but known once trimmed, so the note points at the blank.
      const std::string trimmed = lowerAscii(trimBlanks(key));
      bool nearly = false;
      for (const char* k : kKnownKeys) nearly = nearly || trimmed == k;
      note(e.line, nearly ? "key \"" + printable(key) +
                                "\" holds blanks; blanks are part of the key, so it sets nothing"
                          : "unknown key \"" + printable(key) + "\"");
      continue;
    }
    auto [it, fresh] = firstSeen.emplace(lower, e.line);
    if (!fresh) {
      note(e.line, "\"" + lower + "\" is already set on line " + std::to_string(it->second) +
                       "; the first one counts");
      continue;
    }
    if (lower == morvex::kTokenListKey || lower == morvex::kContactlessListKey) {
      for (const morvex::DeviceListEntry& d : morvex::parseDeviceList(e.value)) {
        if (!d.wellFormed) {
          note(e.line, "device entry \"" + printable(d.text) +
                           "\" is not of the form vid_XXXX&pid_XXXX[=name]");
        }
      }
    } else if (lower == "debug_level") {
      // The two bad cases have opposite effects, hence the two messages: an empty value logs
      // everything, a value such as "high" logs nothing.
      if (e.value.empty() || e.value[0] < '0' || e.value[0] > '9') {
        note(e.line, "debug_level \"" + printable(e.value) + "\" does not start with a digit (" +
                         (e.value.empty() ? "everything is logged" : "nothing is logged") + ")");
      } else if (e.value.size() > 1) {
        note(e.line, "only the first character of debug_level counts");
      }
    }
  }
  return notes;
}

// A file to sign: any file that can be read (a pipe too, as `sign <(...)`
// gives), at most one byte more than a configuration file may hold.
bool readInput(const char* path, std::string& bytes) {
  bytes.clear();
  std::FILE* f = std::fopen(path, "rb");
  if (f != nullptr) {
    char buf[4096];
    std::size_t n = 0;
    // The size is tested before each read, so reading ends soon after the limit is passed, even on
    // an endless pipe. What has been read by then is enough for sign() to see that the input is
    // too large.
    while (bytes.size() <= morvex::kConfMaxFileBytes && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      bytes.append(buf, n);
    }
    // Asked before fclose(), after which the stream may no longer be used. A short read alone does
    // not tell an error from the end of the file.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (!failed) return true;
  }
  std::fprintf(stderr, "morvex-conf: cannot read %s: %s\n", path, std::strerror(errno));
  return false;
}

// A configuration file as the library reads it: false (after a message)
// when it cannot be read at all. A file that is not a regular one is read
// as empty with status kNotRegularFile: the library ignores it, as it
// ignores a file that fails the check.
bool readConfFile(const char* path, std::string& bytes, ConfigStatus& status) {
  status = morvex::readConfigBytes(path, bytes);
  // Returning true for a file that is not regular lets the commands report it as refused, with
  // status 1, and keeps status 2 for files that could not be read.
  if (status == ConfigStatus::kAccepted || status == ConfigStatus::kNotRegularFile) return true;
  std::fprintf(stderr, "morvex-conf: cannot read %s: %s\n", path, std::strerror(errno));
  return false;
}

// A null path stands for standard output.
bool writeFile(const char* path, const std::string& bytes) {
  // Opening truncates an existing file, so callers finish their checks before they call this.
  // Binary mode keeps the line ends as they were built.
  std::FILE* f = path != nullptr ? std::fopen(path, "wb") : stdout;
  if (f == nullptr) {
    std::fprintf(stderr, "morvex-conf: cannot write %s: %s\n", path, std::strerror(errno));
    return false;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The close or flush stands before "&& ok" so that it runs even after a short write. Buffered
  // data may reach the disk only here, so a full disk can first show as a failure of this call.
  // Standard output is flushed but left open.
  ok = (path != nullptr ? std::fclose(f) == 0 : std::fflush(f) == 0) && ok;
  if (!ok) std::fprintf(stderr, "morvex-conf: writing %s failed\n", path ? path : "output");
  return ok;
}

// Returns the status so that a check can report and leave in one statement.
int refuse(const char* in, const std::string& why) {
  std::fprintf(stderr, "morvex-conf: %s: refused: %s\n", in, why.c_str());
  return kExitRefused;
}

// Reads IN completely and closes it, checks everything, and opens OUT last. A refused input
// therefore leaves an existing OUT untouched, and IN and OUT may be the same file.
int sign(const char* in, const char* out) {
  std::string bytes;
  if (!readInput(in, bytes)) return kExitUsage;
  if (bytes.size() > morvex::kConfMaxFileBytes) {
    return refuse(in, "too large; a configuration file has at most " +
                          std::to_string(morvex::kConfMaxLines) + " lines");
  }
  // The lines below are views into this string, so it has to stay alive and unchanged until the
  // signed text is built.
  const std::string text = morvex::normaliseLineEnds(bytes);
  std::vector<std::string_view> lines = splitLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string where = "line " + std::to_string(i + 1) + " ";
    // The checks in this loop come before the signing so that the user gets a line number and a
    // reason, where the final analysis gives a status for the file as a whole.
    if (lines[i].find('\0') != std::string_view::npos) {
      return refuse(in, where + "holds a NUL byte; the library refuses such files");
    }
    if (lines[i].size() > kMaxWholeLine) {
      return refuse(in, where + "has " + std::to_string(lines[i].size()) +
                            " characters; the library reads at most " +
                            std::to_string(kMaxWholeLine) + " characters of a line as one entry");
    }
    // Written back with an LF after it, a CR left here would look like a CRLF line end, and the
    // line read back would differ from the one that was signed.
    if (!lines[i].empty() && lines[i].back() == '\r') {
      return refuse(in, where + "ends in a stray CR");
    }
  }
  // Has to come before the counts and the MAC computation: the old MAC line would otherwise be
  // signed as content and take up a place. Signing a signed file again therefore does not pile up
  // MAC lines.
  if (!lines.empty() && isMacLike(lines.back())) {
    std::fprintf(stderr, "morvex-conf: %s: replacing the MAC line at line %zu\n", in,
                 lines.size());
    lines.pop_back();
  }
  // The added one is the MAC line still to come, so the input itself may have at most
  // kConfMaxLines - 1 lines.
  if (lines.size() + 1 > morvex::kConfMaxLines) {
    return refuse(in, std::to_string(lines.size()) + " lines and the MAC line are more than " +
                          std::to_string(morvex::kConfMaxLines));
  }
  std::size_t entries = 1;  // the MAC line takes a place in the table too
  std::string key;
  std::string value;
  for (std::string_view l : lines) {
    // scanEntry() gets the line with its LF, the form in which lint() sees keys without a '='.
    // Lines for which it returns false take no place in the table.
    std::string piece(l);
    piece += '\n';
    if (morvex::scanEntry(piece, key, value)) ++entries;
  }
  if (entries > morvex::kConfMaxEntries) {
    return refuse(in, std::to_string(entries) + " entries (blank lines and the MAC line count) "
                      "are more than " + std::to_string(morvex::kConfMaxEntries));
  }
  // Computed from lines without their ends, so the choice of line end below does not enter into
  // it.
  const std::string mac = morvex::configMacLine(lines);
  if (mac.empty()) return refuse(in, "nothing to sign: no line has any content");

  // One CRLF anywhere in the input makes every line of the output end in CRLF, the MAC line
  // included; "a=1\r\nb=2\n" comes out with CRLF twice.
  const char* eol = bytes.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string signedText;
  for (std::string_view l : lines) {
    signedText.append(l);
    signedText += eol;
  }
  // Nothing may follow the MAC line except its line end, because the MAC is looked for on the last
  // line.
  signedText += mac;
  signedText += eol;

  // The library's own check has the last word.
  morvex::ConfigAnalysis check = morvex::analyseConfig(signedText);
  // Run on the exact bytes about to be written, so a rule that the checks above do not cover still
  // stops the file before OUT is opened.
  if (check.status != ConfigStatus::kAccepted) {
    return refuse(in, std::string("the signed file would not pass: ") +
                          morvex::describeConfigStatus(check.status));
  }
  // Warnings do not change the status. lint() returns strings of its own, so the temporary text
  // its views pointed into is no longer needed once the loop runs.
  for (const std::string& n : lint(check.entries, splitLines(morvex::normaliseLineEnds(signedText)))) {
    std::fprintf(stderr, "morvex-conf: %s: warning: %s\n", in, n.c_str());
  }
  // By now the file has passed, so a failure here is an I/O error and gives 2, not 1.
  return writeFile(out, signedText) ? kExitOk : kExitUsage;
}

int verify(const char* file) {
  std::string bytes;
  ConfigStatus read = ConfigStatus::kUnreadable;
  if (!readConfFile(file, bytes, read)) return kExitUsage;
  morvex::ConfigAnalysis a = morvex::analyseConfig(bytes);
  // A file that is not regular comes back as empty bytes, and analysing those would blame the
  // content. The status from reading replaces that verdict so that the real reason is printed.
  if (read != ConfigStatus::kAccepted) a.status = read;
  if (a.status != ConfigStatus::kAccepted) {
    std::printf("%s: refused: %s; the library uses its built-in defaults\n", file,
                morvex::describeConfigStatus(a.status));
    return kExitRefused;
  }
  // The number includes the MAC line and blank lines, which take places in the table as well, so
  // it can exceed the number of settings.
  std::printf("%s: accepted, %zu entries\n", file, a.entries.size());
  // lint() runs for accepted files only, as it takes the last line to be the MAC. Its notes leave
  // the status at 0.
  for (const std::string& n : lint(a.entries, splitLines(morvex::normaliseLineEnds(bytes)))) {
    std::printf("  warning: %s\n", n.c_str());
  }
  return kExitOk;
}

int show(const char* file) {
  std::string bytes;
  ConfigStatus read = ConfigStatus::kUnreadable;
  // Only decides whether the file can be read at all, which gives status 2. The bytes are not used
  // further, as loadFrom() opens the file by its path.
  if (!readConfFile(file, bytes, read)) return kExitUsage;
  std::unique_ptr<morvex::Configuration> conf = morvex::Configuration::loadFrom(file);
  const bool accepted = conf->status() == ConfigStatus::kAccepted;
  if (accepted) {
    std::printf("%s: accepted, %d entries:\n", file, conf->count());
    for (const ConfigEntry& e : conf->entries()) {
      std::printf("  line %3d: key \"%s\" value \"%s\"\n", e.line, printable(e.key).c_str(),
                  printable(e.value).c_str());
    }
  } else {
    std::printf("%s: refused: %s; no entries are read\n", file,
                morvex::describeConfigStatus(conf->status()));
  }
  // Printed for a refused file too: the Configuration then answers with the built-in defaults,
  // which is what the library would run with.
  std::printf("settings the library uses:\n");
  // Looked up with at() below, so it must hold each key of kDeviceListKeys; a missing one would
  // throw and end in main()'s handler.
  const std::map<std::string, std::string> lists = conf->enabledDevices();
  for (const morvex::DeviceListKey& k : morvex::kDeviceListKeys) {
    // A null from get() means that the file does not set the key, which is how a configured value
    // is told from a default that happens to be equal.
    const bool set = conf->get(k.key) != nullptr;
    std::printf("  %-13s %s\n", k.key, set ? "(configured)" : "(built-in)");
    for (const morvex::DeviceListEntry& d : morvex::parseDeviceList(lists.at(k.key))) {
      if (d.wellFormed) {
        std::printf("    %04X:%04X  %s\n", d.vid, d.pid,
                    d.displayName.empty() ? "(name from the device)"
                                          : printable(d.displayName).c_str());
      } else {
        std::printf("    malformed: \"%s\"\n", printable(d.text).c_str());
      }
    }
  }
  std::printf("  debug_level   %d%s\n", conf->logLevel(),
              conf->get("debug_level") != nullptr ? "" : " (default)");
  const char* prefix = conf->get("name_prefix");
  if (prefix != nullptr) {
    // Shows the value as written in the file beside the prefix as namePrefix() hands it out, so
    // that the added blank can be seen.
    std::printf("  name_prefix   \"%s\" (reader names start \"%s\")\n", printable(prefix).c_str(),
                printable(conf->namePrefix()).c_str());
  } else {
    std::printf("  name_prefix   (none)\n");
  }
  const char* storage = conf->get(morvex::kStorageAtrKey);
  // The temporary string behind c_str() lives until the end of this full statement, so it is still
  // there when printf reads it.
  std::printf("  storage_atr   %s%s\n", morvex::storageAtrName(conf->storageAtr()),
              storage == nullptr               ? " (default)"
              : conf->storageAtrUnknown()      ? (" (\"" + printable(storage) + "\" names no layout: the default)").c_str()
                                               : "");
  return accepted ? kExitOk : kExitRefused;
}

// One udev rule per distinct vid:pid of the lists, in list order. The rules
// tag the hidraw node for uaccess, so systemd-logind's 73-seat-late.rules
// gives the user of the local seat access; the file must sort before it.
// They also mark the node's event with MORVEX_DEVICE=1, which the
// package's 75-morvex-records.rules matches to have the device's record
// made once the uaccess builtin has set the node's ACL.
//
// A rule matches the HID device above the node by its kernel name,
// "BUS:VVVV:PPPP.NNNN" (upper-case hex, bus 0003 for USB), so it holds for a
// device on a USB port as for one made through /dev/uhid. udev takes no
// comment after a rule on the same line (it drops the whole line as an
// invalid key), so a display name goes on a line of its own above the rule.
std::string udevRules(const std::map<std::string, std::string>& lists, const std::string& source) {
  // The two rules that close this header jump to the label at the end, so the device rules are
  // applied only to hidraw events other than a removal.
  std::string out =
      "# udev rules for morvex: the logged-in user of the local seat may open the\n"
      "# hidraw nodes of the devices morvex serves as PC/SC readers.\n"
      "# Written by morvex-conf udev-rules from " + printable(source) + ".\n"
      "# Install as 70-morvex.rules (before 73-seat-late.rules, which applies the\n"
      "# uaccess tag) in /etc/udev/rules.d or /usr/lib/udev/rules.d, then run\n"
      "# udevadm control --reload && udevadm trigger --subsystem-match=hidraw\n"
      "\n"
      "ACTION==\"remove\", GOTO=\"morvex_end\"\n"
      "SUBSYSTEM!=\"hidraw\", GOTO=\"morvex_end\"\n";
  // Shared by both lists, so a device named in each gets one rule, under the list that comes first
  // in kDeviceListKeys.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> seen;
  for (const morvex::DeviceListKey& k : morvex::kDeviceListKeys) {
    const char* what = k.kind == morvex::DeviceKind::kToken ? "token" : "contactless reader";
    out += "\n# " + std::string(k.key) + " (" + what + "s)\n";
    bool any = false;
    for (const morvex::DeviceListEntry& d : morvex::parseDeviceList(lists.at(k.key))) {
      if (!d.wellFormed) continue;  // the caller has warned about it
      // Set before the duplicate test, so a list whose devices all had their rules earlier is not
      // described as having no devices.
      any = true;
      const std::pair<std::uint16_t, std::uint16_t> id{d.vid, d.pid};
      bool dup = false;
      for (const auto& s : seen) dup = dup || s == id;
      if (dup) continue;  // one rule per device kind is enough
      seen.push_back(id);
      // Escaping matters here beyond looks: a line break in a display name would end the comment
      // and let the rest be read as a rule.
      if (!d.displayName.empty()) out += "# " + printable(d.displayName) + "\n";
      char line[200];
      // The ids are padded to four digits to match the kernel's form: 0x1234 and 0xAB give
      // "*:1234:00AB.*". With ids of that width the line is a little over 100 characters, which
      // fits the buffer.
      std::snprintf(line, sizeof line,
                    "KERNEL==\"hidraw*\", SUBSYSTEMS==\"hid\", KERNELS==\"*:%04X:%04X.*\", "
                    "TAG+=\"uaccess\", ENV{MORVEX_DEVICE}=\"1\"\n",
                    d.vid, d.pid);
      out += line;
    }
    if (!any) out += "# (no devices)\n";
  }
  // Must stay after the last rule, since GOTO jumps forward to it.
  out += "\nLABEL=\"morvex_end\"\n";
  return out;
}

// Exactly one source is in use: dispatch() makes sure that in is null when builtin is set and
// names a file otherwise.
int writeUdevRules(const char* in, bool builtin, const char* out) {
  std::map<std::string, std::string> lists;
  std::string source;
  bool refused = false;
  if (builtin) {
    // Built in the same shape as enabledDevices() returns, so the code below need not know where
    // the lists came from.
    lists = {{morvex::kTokenListKey, morvex::kDefaultTokenList},
             {morvex::kContactlessListKey, morvex::kDefaultContactlessList}};
    source = "the built-in device lists";
  } else {
    std::string bytes;
    ConfigStatus read = ConfigStatus::kUnreadable;
    if (!readConfFile(in, bytes, read)) return kExitUsage;
    std::unique_ptr<morvex::Configuration> conf = morvex::Configuration::loadFrom(in);
    // Remembered for the exit status: the rules are still written, but the caller learns from a 1
    // that they are not those of the file.
    refused = conf->status() != ConfigStatus::kAccepted;
    if (conf->status() != ConfigStatus::kAccepted) {
      std::fprintf(stderr,
                   "morvex-conf: %s: refused: %s; writing the rules of the built-in device "
                   "lists, which the library uses then\n",
                   in, morvex::describeConfigStatus(conf->status()));
      source = "the built-in device lists (" + std::string(in) + " is refused by the library)";
    } else {
      source = std::string(in);
    }
    // Needs no branch for a refused file, as the Configuration then gives the built-in lists.
    lists = conf->enabledDevices();
  }
  // The warnings are given here because udevRules() skips malformed entries silently.
  for (const morvex::DeviceListKey& k : morvex::kDeviceListKeys) {
    for (const morvex::DeviceListEntry& d : morvex::parseDeviceList(lists.at(k.key))) {
      // An entry without text from an empty list means that no devices are wanted, which is no
      // mistake. An empty entry in a list that does hold text still gets the warning.
      if (!d.wellFormed && !(d.text.empty() && lists.at(k.key).empty())) {
        std::fprintf(stderr, "morvex-conf: %s: warning: skipping device entry \"%s\": not of the "
                     "form vid_XXXX&pid_XXXX[=name]\n", k.key, printable(d.text).c_str());
      }
    }
  }
  // A failed write outranks a refusal: it returns 2 even when the file was refused.
  if (!writeFile(out, udevRules(lists, source))) return kExitUsage;
  return refused ? kExitRefused : kExitOk;
}

// The library beside this tool: ../lib/libmorvex.so.1 from the tool's
// folder, in the build tree as in an installed tree, or under the install
// tree's own library folder when that is not lib (lib/<multiarch>). On
// Windows: winscard.dll in the tool's own folder.
std::vector<std::string> defaultLibraries() {
  const std::string exe = morvex::executablePath();
  const char sep = morvex::pathSeparator();
  const std::size_t slash = exe.rfind(sep);
  // Without a separator, as when the path is empty, there is no folder to start from, so there are
  // no candidates.
  if (slash == std::string::npos) return {};
  const std::string toolFolder = exe.substr(0, slash);
  const std::string installLibDir = MORVEX_INSTALL_LIBDIR;
  // The order is the order of preference: printPath() takes the first candidate that exists, so a
  // library beside the tool wins over one in the configured folder.
  std::vector<std::string> candidates{toolFolder + sep + MORVEX_LIBRARY_FROM_TOOL};
  // An absolute folder is used as it is. A relative one is taken from the parent of the tool's
  // folder: with the tool in /opt/x/bin, "lib/abc" leads to /opt/x/bin/../lib/abc. Plain "lib"
  // adds nothing, as the first candidate covers it.
  if (!installLibDir.empty() && installLibDir[0] == '/') {
    candidates.push_back(installLibDir + "/" MORVEX_SONAME);
  } else if (!installLibDir.empty() && installLibDir != "lib") {
    candidates.push_back(toolFolder + "/../" + installLibDir + "/" MORVEX_SONAME);
  }
  return candidates;
}

bool isFile(const std::string& path) {
  std::error_code error;
  // The overload with an error code does not throw for a path that cannot be examined; it returns
  // false. Links are followed, so a link to a library counts as a file.
  return std::filesystem::is_regular_file(path, error);
}

int printPath(const char* library) {
  std::string chosen;
  if (library != nullptr) {
    if (!isFile(library)) {
      std::fprintf(stderr, "morvex-conf: %s: no such library file\n", library);
      return kExitUsage;
    }
    chosen = library;
  } else {
    const std::vector<std::string> candidates = defaultLibraries();
    for (const std::string& c : candidates) {
      if (isFile(c)) {
        chosen = c;
        break;
      }
    }
    // Still empty when no candidate exists or when there were none; the message then names the
    // first candidate or, failing that, the relative path.
    if (chosen.empty()) {
      std::fprintf(stderr, "morvex-conf: no library beside the tool (looked for %s); name one: morvex-conf path LIBRARY\n",
                   candidates.empty() ? MORVEX_LIBRARY_FROM_TOOL : candidates.front().c_str());
      return kExitUsage;
    }
  }
  const std::string conf = morvex::configFileFor(chosen);
  // An empty name is configFileFor()'s sign of failure and must not be printed as a path.
  if (conf.empty()) {
    std::fprintf(stderr, "morvex-conf: %s: the configuration file's name would be too long\n", chosen.c_str());
    return kExitUsage;
  }
  // The path alone goes to standard output, so it can be used in a command substitution. Whether
  // the file exists is not checked, since sign may be about to create it.
  std::printf("%s\n", conf.c_str());
  return kExitOk;
}

int usageError(const char* what) {
  std::fprintf(stderr, "morvex-conf: %s\n\n%s", what, kUsage);
  return kExitUsage;
}

}  // namespace

int dispatch(int argc, char** argv) {
  // Leaves out the program name, so args[n] is argv[n + 1]. Commands are compared through args,
  // but file names are passed on from argv because the functions need NUL-terminated strings.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usageError("no command given");
  const std::string_view cmd = args[0];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (cmd == "--version" || cmd == "-V") {
    std::printf("morvex-conf %s\n", morvex::settings::kVersion);
    return kExitOk;
  }
  if (cmd == "path") {
    if (args.size() > 2) return usageError("path takes at most one library file");
    // A lone "-" is not treated as an option here or in the loops below; it is taken as a file
    // name.
    if (args.size() == 2 && args[1].size() > 1 && args[1][0] == '-') {
      return usageError(("unknown option " + std::string(args[1])).c_str());
    }
    return printPath(args.size() == 2 ? argv[2] : nullptr);
  }
  if (cmd == "sign") {
    const char* in = nullptr;
    const char* out = nullptr;
    // Starts after the command word. Options and the input file may come in either order.
    for (int i = 2; i < argc; ++i) {
      std::string_view a = argv[i];
      if (a == "-o" || a == "--output") {
        if (i + 1 >= argc) return usageError("-o needs a file name");
        if (out != nullptr) return usageError("-o given twice");
        // Takes the next argument whatever it looks like, so an output name may begin with '-'.
        out = argv[++i];
      } else if (a.size() > 1 && a[0] == '-') {
        return usageError(("unknown option " + std::string(a)).c_str());
      } else if (in == nullptr) {
        in = argv[i];
      } else {
        return usageError("sign takes one input file");
      }
    }
    if (in == nullptr) return usageError("sign needs an input file");
    return sign(in, out);
  }
  if (cmd == "udev-rules") {
    const char* in = nullptr;
    const char* out = nullptr;
    bool builtin = false;
    for (int i = 2; i < argc; ++i) {
      std::string_view a = argv[i];
      if (a == "-o" || a == "--output") {
        if (i + 1 >= argc) return usageError("-o needs a file name");
        if (out != nullptr) return usageError("-o given twice");
        out = argv[++i];
      } else if (a == "--builtin") {
        // Repeating --builtin does no harm, unlike -o, where a second name would leave it open
        // which one is meant.
        builtin = true;
      } else if (a.size() > 1 && a[0] == '-') {
        return usageError(("unknown option " + std::string(a)).c_str());
      } else if (in == nullptr) {
        in = argv[i];
      } else {
        return usageError("udev-rules takes one configuration file");
      }
    }
    // True when both were given or neither was. This is what lets writeUdevRules() use in without
    // a null check when builtin is false.
    if (builtin == (in != nullptr)) {
      return usageError("udev-rules needs a configuration file or --builtin");
    }
    return writeUdevRules(in, builtin, out);
  }
  if (cmd == "verify" || cmd == "show") {
    // The count includes the command word. These two commands have no options, so an argument that
    // begins with '-' is taken as the file name.
    if (args.size() != 2) return usageError((std::string(cmd) + " takes one file").c_str());
    return cmd == "verify" ? verify(argv[2]) : show(argv[2]);
  }
  return usageError(("unknown command " + std::string(cmd)).c_str());
}

int main(int argc, char** argv) {
  // Last stop for exceptions such as a failed allocation or a missing key in at(): they end as a
  // message and status 2 instead of an abort.
  try {
    return dispatch(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morvex-conf: %s\n", e.what());
    return kExitUsage;
  }
}
