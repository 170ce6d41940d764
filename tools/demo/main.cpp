// morvex-demo: shows the library at work through its public PC/SC interface:
// a context, the authentication handshake checked against the built-in key,
// the configuration the library runs with, where its log goes, and the
// readers it finds.
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "crypto/des.h"
#include "morvex/winscard.h"
#include "morvex_settings.h"
#include "platform/sysinfo.h"
#include "registry/configuration.h"

namespace {

std::string hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

// The file the loaded PC/SC library came from.
std::string pcscLibraryFile() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&SCardEstablishContext), &info) == 0 || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  return realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
}

bool runHandshake() {
  std::uint8_t challenge[8];
  std::random_device rd;
  for (auto& b : challenge) b = static_cast<std::uint8_t>(rd());
  std::uint8_t answer[8];
  std::memcpy(answer, challenge, 8);
  SCARDCONTEXT untouched = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, MORVEX_HANDSHAKE_MAGIC, answer, &untouched);
  std::uint8_t expected[8];
  morvex::retailMac(morvex::settings::kHandshakeKey, challenge, 8, expected);
  bool ok = rv == SCARD_S_SUCCESS && std::memcmp(answer, expected, 8) == 0;
  std::printf("Handshake\n  challenge  %s\n  answer     %s\n  verdict    %s\n", hex(challenge, 8).c_str(),
              hex(answer, 8).c_str(),
              ok ? "genuine: the answer is the retail MAC under the built-in key"
                 : "NOT genuine: the answer does not verify");
  morvex::secureZero(expected, sizeof expected);
  return ok;
}

void showConfiguration(const std::string& library) {
  const std::string confFile = morvex::Configuration::fileNameFor(library);
  std::printf("Configuration\n  file       %s\n", confFile.empty() ? "(none: library path unknown)" : confFile.c_str());
  auto conf = morvex::Configuration::loadFrom(confFile);
  std::printf("  check      %s\n", morvex::describeConfigStatus(conf->status()));
  std::printf("  debug      level %d\n", conf->logLevel());
  const std::string prefix = conf->namePrefix();
  std::printf("  prefix     %s\n", prefix.empty() ? "(none)" : ("\"" + prefix + "\"").c_str());
  const auto lists = conf->enabledDevices();
  for (const auto& listKey : morvex::kDeviceListKeys) {
    auto found = lists.find(listKey.key);
    const std::string list = found == lists.end() ? std::string() : found->second;
    std::printf("  %-15s", listKey.key);
    std::size_t start = 0;
    bool first = true;
    do {
      std::size_t comma = list.find(',', start);
      std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      std::printf("%s%s\n", first ? "" : "                 ", entry.empty() ? "(empty)" : entry.c_str());
      first = false;
      start = comma == std::string::npos ? std::string::npos : comma + 1;
    } while (start != std::string::npos);
  }
}

void showLog() {
  const std::string folder = morvex::systemDrive() + "/sc-log";
  struct stat st {};
  bool exists = stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  std::printf("Log\n  folder     %s\n  state      %s\n", folder.c_str(),
              exists ? "exists: the library writes its encrypted log there (read it with morvex-log)"
                     : "absent: the library writes no log (create the folder to get one)");
}

void listReaders(SCARDCONTEXT context) {
  std::printf("Readers\n");
  char* readers = nullptr;
  DWORD length = SCARD_AUTOALLOCATE;
  LONG rv = SCardListReadersA(context, nullptr, reinterpret_cast<char*>(&readers), &length);
  if (rv == SCARD_E_NO_READERS_AVAILABLE) {
    std::printf("  (none found)\n");
    return;
  }
  if (rv != SCARD_S_SUCCESS) {
    std::printf("  listing failed: %s (0x%08lX)\n", pcsc_stringify_error(rv), static_cast<unsigned long>(rv));
    return;
  }
  for (const char* name = readers; *name != '\0'; name += std::strlen(name) + 1) {
    std::printf("  %s\n", name);
  }
  SCardFreeMemory(context, readers);
}

}  // namespace

int main() {
  const std::string library = pcscLibraryFile();
  std::printf("morvex-demo: PC/SC library %s\n\n", library.empty() ? "(unknown)" : library.c_str());

  bool genuine = runHandshake();
  std::printf("\n");

  SCARDCONTEXT context = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  if (rv != SCARD_S_SUCCESS) {
    std::printf("SCardEstablishContext failed: %s (0x%08lX)\n", pcsc_stringify_error(rv),
                static_cast<unsigned long>(rv));
    return 1;
  }
  std::printf("Context\n  handle     0x%08lX (%s)\n\n", static_cast<unsigned long>(context),
              SCardIsValidContext(context) == SCARD_S_SUCCESS ? "valid" : "INVALID");

  showConfiguration(library);
  std::printf("\n");
  showLog();
  std::printf("\n");
  listReaders(context);

  SCardReleaseContext(context);
  return genuine ? 0 : 2;
}
