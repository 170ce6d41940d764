#include "registry/configuration.h"

#include <new>

#include "platform/sysinfo.h"

namespace morvex {

const char* const kDefaultTokenList =
    "vid_1209&pid_4d01=Morvex Token,"
    "vid_1209&pid_4d02=Morvex Token Mini,"
    "vid_1209&pid_4d03=Morvex Token Nano,"
    "vid_1209&pid_4d04=Morvex Token Bio,"
    "vid_1209&pid_4d05,"
    "vid_1209&pid_4d06,"
    "vid_1209&pid_4d07,"
    "vid_1209&pid_4d08";

const char* const kDefaultContactlessList = "vid_1209&pid_4e01=Morvex NFC Reader";

namespace {

constexpr std::size_t kVidPidLength = 17;  // "vid_XXXX&pid_XXXX"

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Matches `literal` at pos, then reads 1 to 4 hex digits. Advances pos past
// what matched; false when the literal or the first digit is missing.
bool readTagged(const std::string& s, std::size_t& pos, const char* literal, std::uint16_t& out) {
  for (const char* p = literal; *p != '\0'; ++p, ++pos) {
    if (pos >= s.size() || s[pos] != *p) return false;
  }
  unsigned value = 0;
  std::size_t digits = 0;
  // Four digits at most, so the value fits 16 bits: "4d01" runs through 4, 77, 1232 and 19713. A
  // fifth digit stays unread.
  while (digits < 4 && pos < s.size() && hexDigit(s[pos]) >= 0) {
    value = value * 16 + static_cast<unsigned>(hexDigit(s[pos]));
    ++pos;
    ++digits;
  }
  if (digits == 0) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

DeviceListEntry parseEntry(const std::string& text) {
  DeviceListEntry e;
  e.text = text;
  std::size_t pos = 0;
  // The second call starts where the first left pos and is skipped when that one fails, so a bad
  // vid also leaves pid at 0.
  e.wellFormed = readTagged(text, pos, "vid_", e.vid) && readTagged(text, pos, "&pid_", e.pid);
  // The name depends on position alone: "vid_1209&pid_4d=X" is well formed with pid 0x4d, but its
  // '=' stands at 15, so it gets no name.
  if (text.size() > kVidPidLength && text[kVidPidLength] == '=') {
    e.displayName = text.substr(kVidPidLength + 1);
  }
  return e;
}

bool equalsIgnoringAsciiCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  // Both must end together, or a key would match its own prefix.
  return i == a.size() && b[i] == '\0';
}

}  // namespace

// A plain pointer, so that code running after static destruction still reads
// it (as null) safely.
Configuration* Configuration::s_instance = nullptr;

std::vector<DeviceListEntry> parseDeviceList(const std::string& list) {
  std::vector<DeviceListEntry> entries;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = list.find(',', start);
    entries.push_back(parseEntry(list.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return entries;
}

std::map<std::string, std::string> getEnabledDevices() {
  if (const Configuration* conf = Configuration::instance()) return conf->enabledDevices();
  return {{kTokenListKey, kDefaultTokenList}, {kContactlessListKey, kDefaultContactlessList}};
}

std::string namePrefix() {
  const Configuration* conf = Configuration::instance();
  return conf != nullptr ? conf->namePrefix() : std::string();
}

const char* storageAtrName(StorageAtr layout) {
  return layout == StorageAtr::kPcsc ? "pcsc" : "nohb";
}

StorageAtr storageAtrLayout() {
  const Configuration* conf = Configuration::instance();
  return conf != nullptr ? conf->storageAtr() : StorageAtr::kPcsc;
}

// ---------------------------------------------------------------------------

Configuration::Configuration(const std::string& libraryFile) : m_fileName(fileNameFor(libraryFile)) {
  load();
}

Configuration::Configuration(FromConfFile, const std::string& confFile) : m_fileName(confFile) {
  load();
}

Configuration::~Configuration() {
  // Objects from loadFrom() are not s_instance, and destroying one must leave the process's
  // configuration in place.
  if (s_instance == this) s_instance = nullptr;
}

std::unique_ptr<Configuration> Configuration::loadFrom(const std::string& confFile) {
  // The tag picks the constructor that takes the name as it is; it is private, so std::make_unique
  // could not call it.
  return std::unique_ptr<Configuration>(new Configuration(FromConfFile{}, confFile));
}

std::string Configuration::fileNameFor(const std::string& libraryFile) { return configFileFor(libraryFile); }

int Configuration::verifyFile(const std::string& confFile) {
  return analyseConfigFile(confFile).status == ConfigStatus::kAccepted ? 1 : 0;
}

void Configuration::load() {
  m_entries.clear();
  if (m_fileName.empty()) {
    m_status = ConfigStatus::kNoFile;
    return;
  }
  // One read serves the check and the entries, so the entries are exactly
  // the bytes the MAC covered.
  try {
    ConfigAnalysis analysis = analyseConfigFile(m_fileName);
    m_status = analysis.status;
    if (m_status == ConfigStatus::kAccepted) m_entries = std::move(analysis.entries);
  } catch (const std::bad_alloc&) {
    // A check that cannot be completed refuses the file.
    m_entries.clear();
    m_status = ConfigStatus::kNoMemory;
  }
}

const char* Configuration::get(const char* key) const {
  if (key == nullptr) return nullptr;
  // The first match wins among duplicates. A line "debug_level" without '=' was stored with its LF
  // in the key, so it does not match here.
  for (const ConfigEntry& e : m_entries) {
    if (equalsIgnoringAsciiCase(e.key, key)) return e.value.c_str();
  }
  return nullptr;
}

std::map<std::string, std::string> Configuration::enabledDevices() const {
  const char* tokens = get(kTokenListKey);
  const char* contactless = get(kContactlessListKey);
  // A key set to nothing still counts as set: "tokndriver=" gives an empty list, not the built-in
  // one.
  return {
      {kTokenListKey, tokens != nullptr ? tokens : kDefaultTokenList},
      {kContactlessListKey, contactless != nullptr ? contactless : kDefaultContactlessList},
  };
}

std::string Configuration::namePrefix() const {
  const char* prefix = get("name_prefix");
  return prefix != nullptr ? std::string(prefix) + " " : std::string();
}

int Configuration::logLevel() const {
  // Only the first character counts, as a signed character code; an empty
  // value reads as its terminating NUL.
  const char* level = get("debug_level");
  // The value "3" gives 51 - 48 = 3. The cast makes bytes from 0x80 up negative even where plain
  // char is unsigned: 0xE9 gives -23 - 48 = -71.
  return level != nullptr ? static_cast<signed char>(level[0]) - '0' : 1;
}

StorageAtr Configuration::storageAtr() const {
  const char* value = get(kStorageAtrKey);
  if (value != nullptr && equalsIgnoringAsciiCase(value, storageAtrName(StorageAtr::kNoHistoricalBytes)))
    return StorageAtr::kNoHistoricalBytes;
  return StorageAtr::kPcsc;
}

bool Configuration::storageAtrUnknown() const {
  const char* value = get(kStorageAtrKey);
  return value != nullptr && !equalsIgnoringAsciiCase(value, storageAtrName(StorageAtr::kPcsc)) &&
         !equalsIgnoringAsciiCase(value, storageAtrName(StorageAtr::kNoHistoricalBytes));
}


}  // namespace morvex
