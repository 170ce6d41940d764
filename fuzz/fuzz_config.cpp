// The configuration file: the integrity check and the entry reader over one
// input, then the device lists in the values.
//
// Input: one mode byte, then the file's bytes. With bit 0 of the mode set the
// target appends the MAC line the content calls for, so the entry reader and
// the device-list reader see arbitrary accepted files (a fuzzer cannot forge
// a MAC); otherwise the bytes are taken as the whole file. Bit 1 also reads
// an accepted file back from disk through Configuration::loadFrom.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/fuzz_check.h"
#include "registry/config_file.h"
#include "registry/configuration.h"

namespace {

using namespace morvex;

// The file the check would accept for this content: the content, an LF if
// it lacks one, and the MAC line.
std::string signedFile(std::string content) {
  if (content.empty() || content.back() != '\n') content.push_back('\n');
  const std::string text = normaliseLineEnds(content);
  const std::vector<std::string_view> pieces = splitPieces(text, kConfCheckPiece, kConfMaxLines);
  if (pieces.size() > kConfMaxLines) return content;  // refused for its size anyway
  std::vector<std::string_view> lines;
  for (std::string_view p : pieces) lines.push_back(stripLineEnd(p));
  const std::string mac = configMacLine(lines);
  // Nothing to authenticate: any MAC line, the check refuses the file.
  return content + (mac.empty() ? std::string(kConfMacDigits, '0') : mac);
}

void checkEntries(const ConfigAnalysis& a) {
  FUZZ_CHECK(a.entries.size() <= kConfMaxEntries);
  FUZZ_CHECK(a.lineCount >= 2 && a.lineCount <= kConfMaxLines);
  int lastLine = 0;
  for (const ConfigEntry& e : a.entries) {
    FUZZ_CHECK(!e.key.empty());
    FUZZ_CHECK(e.key[0] != ';' && e.key[0] != '_' && e.key[0] != '#');
    FUZZ_CHECK(e.key.find('=') == std::string::npos);
    FUZZ_CHECK(e.key.size() <= kConfEntryPiece);
    FUZZ_CHECK(e.value.size() < kConfEntryPiece);
    FUZZ_CHECK(e.value.find('\n') == std::string::npos);
    FUZZ_CHECK(e.line >= lastLine);
    lastLine = e.line;
  }
}

void checkDeviceList(const std::string& list) {
  const std::vector<DeviceListEntry> entries = parseDeviceList(list);
  std::size_t commas = 0;
  for (char c : list) commas += c == ',' ? 1 : 0;
  FUZZ_CHECK(entries.size() == commas + 1);
  for (const DeviceListEntry& e : entries) {
    FUZZ_CHECK(e.text.find(',') == std::string::npos);
    if (e.wellFormed) FUZZ_CHECK(e.text.compare(0, 4, "vid_") == 0);
    if (!e.displayName.empty()) FUZZ_CHECK(e.text.size() > 17 && e.text[17] == '=');
  }
}

std::string tempFile() {
  static std::string path;
  if (path.empty()) {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/mvx-fuzz-config-" +
           std::to_string(::getpid()) + ".conf";
  }
  return path;
}

void readBack(const std::string& bytes, const ConfigAnalysis& expected) {
  const std::string path = tempFile();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  std::fclose(f);
  if (!written) return;
  std::unique_ptr<Configuration> conf = Configuration::loadFrom(path);
  ::unlink(path.c_str());
  FUZZ_CHECK(conf->status() == expected.status);
  FUZZ_CHECK(conf->entries().size() == expected.entries.size());
  for (std::size_t i = 0; i < expected.entries.size(); ++i) {
    FUZZ_CHECK(conf->entries()[i].key == expected.entries[i].key);
    FUZZ_CHECK(conf->entries()[i].value == expected.entries[i].value);
  }
  // The settings read from it.
  for (const auto& kv : conf->enabledDevices()) checkDeviceList(kv.second);
  const std::string prefix = conf->namePrefix();
  FUZZ_CHECK(prefix.empty() || prefix.back() == ' ');
  (void)conf->logLevel();
  for (const ConfigEntry& e : expected.entries) FUZZ_CHECK(conf->get(e.key.c_str()) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode & 1) bytes = signedFile(bytes);

  const ConfigAnalysis a = analyseConfig(bytes);
  if (mode & 1) {
    // A signed file is refused only for its size, a NUL, too many entries
    // or nothing to authenticate.
    FUZZ_CHECK(a.status == ConfigStatus::kAccepted || a.status == ConfigStatus::kTooManyLines ||
               a.status == ConfigStatus::kNulByte || a.status == ConfigStatus::kTooManyEntries ||
               a.status == ConfigStatus::kEmptyMacInput);
  }
  if (a.status != ConfigStatus::kAccepted) {
    FUZZ_CHECK(a.entries.empty());
    return 0;
  }
  checkEntries(a);
  for (const ConfigEntry& e : a.entries) checkDeviceList(e.value);
  if (mode & 2) readBack(bytes, a);
  return 0;
}
