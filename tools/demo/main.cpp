// morvex-demo: shows the library at work through its public PC/SC interface:
// a context, the authentication handshake checked against the built-in key,
// the configuration the library runs with, where its log goes, the readers
// it finds, and a session with the first token's card: wait for the card,
// connect, SELECT and GET CHALLENGE, status, a transaction and, with
// --wait-removal SECONDS, the card's removal noticed (on the simulator:
// `morvex-sim ctl remove token`).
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

void printApdu(const char* label, const BYTE* p, DWORD n) {
  std::printf("  %-10s %s\n", label, hex(p, n).c_str());
}

// Sends one APDU and prints command and response; false on failure.
bool exchange(SCARDHANDLE card, const char* what, const BYTE* apdu, DWORD length) {
  BYTE response[300];
  DWORD got = sizeof response;
  std::printf("%s\n", what);
  printApdu("command", apdu, length);
  LONG rv = SCardTransmit(card, SCARD_PCI_T1, apdu, length, nullptr, response, &got);
  if (rv != SCARD_S_SUCCESS) {
    std::printf("  failed     %s (0x%08lX)\n", pcsc_stringify_error(rv), static_cast<unsigned long>(rv));
    return false;
  }
  printApdu("response", response, got);
  return true;
}

// Waits until the reader's state leaves `from` (at most timeoutMs); the new
// state bits, or 0 on failure or time-out.
DWORD waitForChange(SCARDCONTEXT context, const std::string& reader, DWORD from, DWORD timeoutMs) {
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  state.dwCurrentState = from;
  LONG rv = SCardGetStatusChangeA(context, timeoutMs, &state, 1);
  return rv == SCARD_S_SUCCESS ? state.dwEventState : 0;
}

// A whole session with the card in reader.
void cardSession(SCARDCONTEXT context, const std::string& reader, int removalWaitSeconds) {
  std::printf("Session on %s\n", reader.c_str());
  DWORD state = waitForChange(context, reader, SCARD_STATE_UNAWARE, 0);
  if ((state & SCARD_STATE_PRESENT) == 0) {
    std::printf("  waiting for a card (10 s)...\n");
    state = waitForChange(context, reader, state & 0xFFFF, 10000);
    if ((state & SCARD_STATE_PRESENT) == 0) {
      std::printf("  no card came\n");
      return;
    }
  }
  std::printf("  card       present (state 0x%08lX)\n", static_cast<unsigned long>(state));

  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  LONG rv = SCardConnectA(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                          &card, &protocol);
  if (rv != SCARD_S_SUCCESS) {
    std::printf("  connect    failed: %s (0x%08lX)\n", pcsc_stringify_error(rv), static_cast<unsigned long>(rv));
    return;
  }
  std::printf("  connected  handle 0x%08lX, T=%d\n\n", static_cast<unsigned long>(card),
              protocol == SCARD_PROTOCOL_T0 ? 0 : 1);

  const BYTE select[] = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x4D, 0x56, 0x58, 0x54, 0x45, 0x53, 0x54};
  const BYTE challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  exchange(card, "SELECT the test application", select, sizeof select);
  exchange(card, "GET CHALLENGE", challenge, sizeof challenge);

  char name[128];
  DWORD nameLen = sizeof name, cardState = 0;
  BYTE atr[36];
  DWORD atrLen = sizeof atr;
  rv = SCardStatusA(card, name, &nameLen, &cardState, &protocol, atr, &atrLen);
  if (rv == SCARD_S_SUCCESS) {
    std::printf("Status\n  reader     %s\n  state      %s%s\n", name,
                (cardState & SCARD_PRESENT) ? "present" : "absent", (cardState & SCARD_POWERED) ? ", powered" : "");
    printApdu("ATR", atr, atrLen);
  }

  std::printf("Transaction\n");
  rv = SCardBeginTransaction(card);
  std::printf("  begin      %s; %u transaction(s) open in this process\n", pcsc_stringify_error(rv),
              GlobalActiveTransactionCount());
  if (rv == SCARD_S_SUCCESS) {
    exchange(card, "  GET CHALLENGE inside it", challenge, sizeof challenge);
    rv = SCardEndTransaction(card, SCARD_LEAVE_CARD);
    std::printf("  end        %s\n", pcsc_stringify_error(rv));
  }

  if (removalWaitSeconds > 0) {
    std::printf("Removal\n  waiting up to %d s for the card to go...\n", removalWaitSeconds);
    DWORD now = waitForChange(context, reader, SCARD_STATE_UNAWARE, 0);
    const auto deadline = removalWaitSeconds * 1000L;
    for (long waited = 0; (now & SCARD_STATE_PRESENT) != 0 && waited < deadline; waited += 1000) {
      const DWORD next = waitForChange(context, reader, now & 0xFFFF, 1000);  // 0: nothing within the second
      if (next != 0) now = next;
    }
    if (now & SCARD_STATE_EMPTY) {
      std::printf("  noticed    the card was removed\n");
      rv = SCardStatusA(card, nullptr, nullptr, &cardState, nullptr, nullptr, nullptr);
      std::printf("  handle     %s\n", pcsc_stringify_error(rv));
    } else {
      std::printf("  the card stayed\n");
    }
  }
  SCardDisconnect(card, SCARD_LEAVE_CARD);
}

// The first reader whose name holds "Token", or "".
std::string firstToken(SCARDCONTEXT context) {
  char* readers = nullptr;
  DWORD length = SCARD_AUTOALLOCATE;
  if (SCardListReadersA(context, nullptr, reinterpret_cast<char*>(&readers), &length) != SCARD_S_SUCCESS) return {};
  std::string found;
  for (const char* name = readers; *name != '\0'; name += std::strlen(name) + 1) {
    if (std::strstr(name, "Token") != nullptr) {
      found = name;
      break;
    }
  }
  SCardFreeMemory(context, readers);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  int removalWaitSeconds = 0;
  if (argc == 3 && std::strcmp(argv[1], "--wait-removal") == 0) removalWaitSeconds = std::atoi(argv[2]);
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

  const std::string token = firstToken(context);
  if (!token.empty()) {
    std::printf("\n");
    cardSession(context, token, removalWaitSeconds);
  }

  SCardReleaseContext(context);
  return genuine ? 0 : 2;
}
