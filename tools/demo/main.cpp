// morvex-demo: shows the library at work through its public PC/SC interface:
// a context, the authentication handshake checked against the built-in key,
// the configuration the library runs with, where its log goes, the readers
// it finds, a session with the first token's card (wait for the card,
// connect, SELECT and GET CHALLENGE, status, a transaction), the contactless
// reader's ISO/IEC 14443-4 card (its synthesised ATR and an APDU), a Mifare
// Classic session through the FF FF 10 pseudo-APDUs, and at the end the
// token card's removal noticed through SCardGetStatusChangeA.
//
// The removal wait lasts at most 10 s (--wait-removal SECONDS changes it, 0
// skips it). Its line "... for the card to be taken out ..." is what
// scripts/demo waits for before it takes the card out on the simulator
// (`morvex-sim ctl remove token`); on a real token the user does it.
//
// Exit status: 0; 1 on bad arguments or without a context; 2 when the
// handshake does not verify; 3 when a step on a device that is there fails.
// A missing reader or card is not a failure.
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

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

// Bytes as text, with dots for what does not print.
std::string printable(const std::vector<BYTE>& b) {
  std::string s;
  for (BYTE c : b) s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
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
  std::error_code error;
  const bool missing = !confFile.empty() && std::filesystem::symlink_status(confFile, error).type() ==
                                                std::filesystem::file_type::not_found;
  if (missing) {
    // The usual case: no file, the built-in settings.
    std::printf("  check      no file there: the built-in settings apply\n");
  } else if (conf->status() == morvex::ConfigStatus::kAccepted) {
    std::printf("  check      %s\n", morvex::describeConfigStatus(conf->status()));
  } else {
    std::printf("  check      refused: %s; the built-in settings apply (morvex-conf verify says more)\n",
                morvex::describeConfigStatus(conf->status()));
  }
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

// Steps that failed on a device that is there; the exit status tells.
int g_failures = 0;

void printFailure(const char* what, LONG rv) {
  std::printf("  %-10s failed: %s (0x%08lX)\n", what, pcsc_stringify_error(rv), static_cast<unsigned long>(rv));
  ++g_failures;
}

void printApdu(const char* label, const BYTE* p, DWORD n) {
  std::printf("  %-10s %s\n", label, hex(p, n).c_str());
}

const SCARD_IO_REQUEST* pciFor(DWORD protocol) {
  return protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
}

// Sends one APDU and prints command and response; false on failure.
bool exchange(SCARDHANDLE card, DWORD protocol, const char* what, const BYTE* apdu, DWORD length) {
  BYTE response[300];
  DWORD got = sizeof response;
  std::printf("%s\n", what);
  printApdu("command", apdu, length);
  LONG rv = SCardTransmit(card, pciFor(protocol), apdu, length, nullptr, response, &got);
  if (rv != SCARD_S_SUCCESS) {
    printFailure("transmit", rv);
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

// Connects to the card in reader, waiting up to 10 s for one; 0 when there is
// none or the connection fails.
SCARDHANDLE connectCard(SCARDCONTEXT context, const std::string& reader, DWORD* protocol) {
  DWORD state = waitForChange(context, reader, SCARD_STATE_UNAWARE, 0);
  if ((state & SCARD_STATE_PRESENT) == 0) {
    std::printf("  waiting for a card (10 s)...\n");
    state = waitForChange(context, reader, state & 0xFFFF, 10000);
    if ((state & SCARD_STATE_PRESENT) == 0) {
      std::printf("  no card came\n");
      return 0;
    }
  }
  std::printf("  card       present (state 0x%08lX)\n", static_cast<unsigned long>(state));
  SCARDHANDLE card = 0;
  LONG rv = SCardConnectA(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                          &card, protocol);
  if (rv != SCARD_S_SUCCESS) {
    printFailure("connect", rv);
    return 0;
  }
  std::printf("  connected  handle 0x%08lX, T=%d\n", static_cast<unsigned long>(card),
              *protocol == SCARD_PROTOCOL_T0 ? 0 : 1);
  return card;
}

// Prints the card's ATR as SCardStatus reports it.
void showAtr(SCARDHANDLE card) {
  BYTE atr[36];
  DWORD atrLen = sizeof atr, cardState = 0;
  LONG rv = SCardStatusA(card, nullptr, nullptr, &cardState, nullptr, atr, &atrLen);
  if (rv != SCARD_S_SUCCESS) {
    printFailure("status", rv);
    return;
  }
  printApdu("ATR", atr, atrLen);
  // A contactless ATR: 3B 8K 80 01, K historical bytes (from the ATS), TCK.
  const DWORD k = atrLen >= 2 ? (atr[1] & 0x0F) : 0;
  if (atrLen >= 5 && atr[0] == 0x3B && (atr[1] & 0xF0) == 0x80 && atrLen == 5 + k && k > 0) {
    const std::vector<BYTE> historical(atr + 4, atr + 4 + k);
    std::printf("  historical %s  \"%s\" (the card's ATS)\n", hex(historical.data(), k).c_str(),
                printable(historical).c_str());
  }
}

const BYTE kSelectTestApp[] = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x4D, 0x56, 0x58, 0x54, 0x45, 0x53, 0x54};
const BYTE kGetChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};

// A session with the token's card; its handle stays open for the removal
// at the end (0 when there is no card).
SCARDHANDLE tokenSession(SCARDCONTEXT context, const std::string& reader) {
  std::printf("Session on %s\n", reader.c_str());
  DWORD protocol = 0;
  SCARDHANDLE card = connectCard(context, reader, &protocol);
  if (card == 0) return 0;
  std::printf("\n");
  exchange(card, protocol, "SELECT the test application", kSelectTestApp, sizeof kSelectTestApp);
  exchange(card, protocol, "GET CHALLENGE", kGetChallenge, sizeof kGetChallenge);

  char name[128];
  DWORD nameLen = sizeof name, cardState = 0;
  BYTE atr[36];
  DWORD atrLen = sizeof atr;
  LONG rv = SCardStatusA(card, name, &nameLen, &cardState, &protocol, atr, &atrLen);
  std::printf("Status\n");
  if (rv == SCARD_S_SUCCESS) {
    std::printf("  reader     %s\n  state      %s%s\n", name, (cardState & SCARD_PRESENT) ? "present" : "absent",
                (cardState & SCARD_POWERED) ? ", powered" : "");
    printApdu("ATR", atr, atrLen);
  } else {
    printFailure("status", rv);
  }

  std::printf("Transaction\n");
  rv = SCardBeginTransaction(card);
  std::printf("  begin      %s; %u transaction(s) open in this process\n", pcsc_stringify_error(rv),
              GlobalActiveTransactionCount());
  if (rv == SCARD_S_SUCCESS) {
    exchange(card, protocol, "  GET CHALLENGE inside it", kGetChallenge, sizeof kGetChallenge);
    rv = SCardEndTransaction(card, SCARD_LEAVE_CARD);
    std::printf("  end        %s\n", pcsc_stringify_error(rv));
    if (rv != SCARD_S_SUCCESS) ++g_failures;
  } else {
    ++g_failures;
  }
  return card;
}

// --- Mifare Classic through FF FF 10 pseudo-APDUs ---------------------------

// The 1K tag of the simulator: sector 1 (blocks 4-7) has its own keys; block
// 4 is a data block, block 5 a value block incremented only with key B.
const BYTE kKeyA1[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const BYTE kKeyB1[6] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
const BYTE kWrongKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr BYTE kDataBlock = 4;
constexpr BYTE kValueBlock = 5;

struct MifareAnswer {
  LONG rv = SCARD_S_SUCCESS;
  std::vector<BYTE> data;  // without the status word
  unsigned sw = 0;         // e.g. 0x9000; 0 when the answer had none
};

// FF FF 10 cmd 00 Tg block data: one Mifare Classic command.
MifareAnswer mifare(SCARDHANDLE card, BYTE cmd, BYTE tg, BYTE block, const BYTE* data = nullptr, DWORD n = 0) {
  std::vector<BYTE> apdu = {0xFF, 0xFF, 0x10, cmd, 0x00, tg, block};
  if (n > 0) apdu.insert(apdu.end(), data, data + n);
  BYTE response[64];
  DWORD got = sizeof response;
  MifareAnswer answer;
  answer.rv = SCardTransmit(card, SCARD_PCI_T1, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, response, &got);
  if (answer.rv == SCARD_S_SUCCESS && got >= 2) {
    answer.sw = static_cast<unsigned>(response[got - 2] << 8 | response[got - 1]);
    answer.data.assign(response, response + got - 2);
  }
  return answer;
}

const char* describeSw(unsigned sw) {
  switch (sw) {
    case 0x9000: return "done";
    case 0x6300: return "refused: authentication failed or access denied";
    case 0x6A80: return "tag error";
    case 0x6FFF: return "no usable answer";
    default: return "unexpected";
  }
}

// Prints one step's outcome; true when it ended 90 00 (or `expected`).
bool report(const char* what, const MifareAnswer& a, unsigned expected = 0x9000) {
  if (a.rv != SCARD_S_SUCCESS) {
    printFailure(what, a.rv);
    return false;
  }
  std::printf("  %-10s %02X %02X (%s)\n", what, a.sw >> 8, a.sw & 0xFF, describeSw(a.sw));
  if (a.sw != expected) ++g_failures;
  return a.sw == expected;
}

// Reads a block and prints it; the 16 bytes, or empty on failure.
std::vector<BYTE> readBlock(SCARDHANDLE card, BYTE tg, BYTE block, bool asText = true) {
  const MifareAnswer a = mifare(card, 0x30, tg, block);
  char what[16];
  std::snprintf(what, sizeof what, "read %u", block);
  if (!report(what, a) || a.data.size() != 16) return {};
  if (asText) {
    std::printf("  data       %s  \"%s\"\n", hex(a.data.data(), 16).c_str(), printable(a.data).c_str());
  } else {
    std::printf("  data       %s\n", hex(a.data.data(), 16).c_str());
  }
  return a.data;
}

bool authenticate(SCARDHANDLE card, BYTE tg, bool keyB, BYTE block, const BYTE* key, const BYTE* uid,
                  unsigned expected = 0x9000) {
  BYTE data[10];
  std::memcpy(data, key, 6);
  std::memcpy(data + 6, uid, 4);
  const MifareAnswer a = mifare(card, keyB ? 0x61 : 0x60, tg, block, data, sizeof data);
  std::printf("Authenticate block %u (sector %u) with key %c %s\n", block, block / 4, keyB ? 'B' : 'A',
              hex(key, 6).c_str());
  return report("answer", a, expected);
}

// A value block holds a 32-bit value, its inverse and the value again, then
// an address byte four times (plain, inverted, plain, inverted).
void showValue(const std::vector<BYTE>& b) {
  if (b.size() != 16) return;
  auto word = [&](int at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
  };
  const std::uint32_t v = word(0);
  const bool wellFormed = word(4) == ~v && word(8) == v && b[13] == static_cast<BYTE>(~b[12]) && b[14] == b[12] &&
                          b[15] == b[13];
  if (wellFormed) {
    std::printf("  value      %ld (address byte %u)\n", static_cast<long>(static_cast<std::int32_t>(v)), b[12]);
  } else {
    std::printf("  value      (not a well-formed value block)\n");
  }
}

void mifareSession(SCARDHANDLE card) {
  std::printf("Mifare Classic (FF FF 10 pseudo-APDUs on the same handle)\n");
  BYTE listApdu[] = {0xFF, 0xFF, 0x10, 0x00, 0x00};
  BYTE response[64];
  DWORD got = sizeof response;
  LONG rv = SCardTransmit(card, SCARD_PCI_T1, listApdu, sizeof listApdu, nullptr, response, &got);
  printApdu("list tags", listApdu, sizeof listApdu);
  if (rv != SCARD_S_SUCCESS) {
    printFailure("list", rv);
    return;
  }
  printApdu("answer", response, got);
  if (got < 3 || response[0] == 0 || got < 3u + 5u * response[0]) {
    std::printf("  no Mifare Classic tag in the field\n");
    return;
  }
  for (int i = 0; i < response[0]; ++i) {
    const BYTE* rec = response + 1 + 5 * i;
    std::printf("  tag        target %u, UID %s\n", rec[0], hex(rec + 1, 4).c_str());
  }
  std::printf("  (only Mifare Classic tags are listed, not the ISO/IEC 14443-4 card)\n");
  const BYTE tg = response[1];
  BYTE uid[4];
  std::memcpy(uid, response + 2, 4);
  std::printf("\n");

  // Data block: read, write, read back, put the old contents back.
  if (!authenticate(card, tg, false, kDataBlock, kKeyA1, uid)) return;
  const std::vector<BYTE> old = readBlock(card, tg, kDataBlock);
  if (old.empty()) return;
  const char text[] = "HELLO FROM DEMO!";  // 16 characters
  std::printf("Write block %u, read it back, write the old contents back\n", kDataBlock);
  if (!report("write", mifare(card, 0xA0, tg, kDataBlock, reinterpret_cast<const BYTE*>(text), 16))) return;
  const std::vector<BYTE> back = readBlock(card, tg, kDataBlock);
  if (back.empty()) return;
  const bool same = std::memcmp(back.data(), text, 16) == 0;
  std::printf("  check      %s\n", same ? "the block holds what was written" : "the block DIFFERS from what was written");
  if (!same) ++g_failures;
  if (!report("restore", mifare(card, 0xA0, tg, kDataBlock, old.data(), 16))) return;

  // Value block: increment (key B only on this sector), transfer, read.
  std::printf("\n");
  if (!authenticate(card, tg, true, kValueBlock, kKeyB1, uid)) return;
  std::vector<BYTE> value = readBlock(card, tg, kValueBlock, false);
  showValue(value);
  const BYTE plus25[4] = {25, 0, 0, 0};  // little-endian
  std::printf("Increment block %u by 25, transfer the result back to it\n", kValueBlock);
  if (!report("increment", mifare(card, 0xC1, tg, kValueBlock, plus25, sizeof plus25))) return;
  if (!report("transfer", mifare(card, 0xB0, tg, kValueBlock))) return;
  value = readBlock(card, tg, kValueBlock, false);
  showValue(value);

  // A wrong key is refused in the status word; the tag halts, as real tags
  // do, and a select wakes it again.
  std::printf("\n");
  authenticate(card, tg, false, kDataBlock, kWrongKey, uid, 0x6300);
  std::printf("Select the tag again (a refusal halts it)\n");
  report("select", mifare(card, 0x02, tg, 0));
  std::printf("Leave Mifare mode\n");
  report("leave", mifare(card, 0x01, tg, 0));
}

// The contactless reader: its ISO/IEC 14443-4 card answers APDUs like a
// contact card, behind an ATR the library builds from the card's ATS.
void contactlessSession(SCARDCONTEXT context, const std::string& reader) {
  std::printf("Contactless session on %s\n", reader.c_str());
  DWORD protocol = 0;
  SCARDHANDLE card = connectCard(context, reader, &protocol);
  if (card == 0) return;
  std::printf("  (the library synthesises this ATR from the type A card's answer to select)\n");
  showAtr(card);
  std::printf("\n");
  exchange(card, protocol, "SELECT the test application on the type A card", kSelectTestApp, sizeof kSelectTestApp);
  std::printf("\n");
  mifareSession(card);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
}

// Waits (at most `seconds`) until the token's card goes, then shows what the
// old handle says.
void waitForRemoval(SCARDCONTEXT context, const std::string& reader, SCARDHANDLE card, int seconds) {
  std::printf("Removal on %s\n", reader.c_str());
  DWORD now = waitForChange(context, reader, SCARD_STATE_UNAWARE, 0);
  // scripts/demo waits for this line before it takes the card out.
  std::printf("  waiting    up to %d s for the card to be taken out (of a real token: take it out now)\n",
              seconds);
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  while ((now & SCARD_STATE_PRESENT) != 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Never INFINITE: every wait ends by the deadline, in steps of a second.
    const DWORD step = static_cast<DWORD>(left.count() < 1000 ? left.count() : 1000);
    DWORD next = waitForChange(context, reader, now & 0xFFFF, step);
    if (next == 0) next = waitForChange(context, reader, SCARD_STATE_UNAWARE, 0);  // timed out: where are we?
    if (next == 0) {
      std::printf("  the reader's state cannot be read any more\n");
      ++g_failures;
      return;
    }
    now = next;
  }
  const long tookMs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if ((now & SCARD_STATE_EMPTY) == 0) {
    std::printf("  the card stayed (%ld ms)\n", tookMs);
    return;
  }
  std::printf("  noticed    the card was removed (state 0x%08lX, %ld ms after the prompt)\n", static_cast<unsigned long>(now),
              tookMs);
  if (card != 0) {
    DWORD cardState = 0;
    LONG rv = SCardStatusA(card, nullptr, nullptr, &cardState, nullptr, nullptr, nullptr);
    std::printf("  old handle SCardStatus says %s\n", pcsc_stringify_error(rv));
  }
}

// The first reader whose name holds `part`, or "".
std::string findReader(SCARDCONTEXT context, const char* part) {
  char* readers = nullptr;
  DWORD length = SCARD_AUTOALLOCATE;
  if (SCardListReadersA(context, nullptr, reinterpret_cast<char*>(&readers), &length) != SCARD_S_SUCCESS) return {};
  std::string found;
  for (const char* name = readers; *name != '\0'; name += std::strlen(name) + 1) {
    if (std::strstr(name, part) != nullptr) {
      found = name;
      break;
    }
  }
  SCardFreeMemory(context, readers);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line even into a pipe, so that whoever reads the output sees each
  // section as it happens.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int removalWaitSeconds = 10;
  if (argc == 3 && std::strcmp(argv[1], "--wait-removal") == 0) {
    char* end = nullptr;
    const long n = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || n < 0 || n > 3600) {
      std::fprintf(stderr, "morvex-demo: --wait-removal takes 0 to 3600 seconds\n");
      return 1;
    }
    removalWaitSeconds = static_cast<int>(n);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: morvex-demo [--wait-removal SECONDS]   (default 10; 0 skips the removal)\n");
    return 1;
  }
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

  const std::string token = findReader(context, "Token");
  SCARDHANDLE tokenCard = 0;
  if (!token.empty()) {
    std::printf("\n");
    tokenCard = tokenSession(context, token);
  }

  const std::string nfc = findReader(context, "NFC");
  if (!nfc.empty()) {
    std::printf("\n");
    contactlessSession(context, nfc);
  }

  if (tokenCard != 0 && removalWaitSeconds > 0) {
    std::printf("\n");
    waitForRemoval(context, token, tokenCard, removalWaitSeconds);
  }
  if (tokenCard != 0) SCardDisconnect(tokenCard, SCARD_LEAVE_CARD);

  SCardReleaseContext(context);
  if (!genuine) return 2;
  return g_failures == 0 ? 0 : 3;
}
