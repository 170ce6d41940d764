// A Windows PC/SC program for the wine tests: built against mingw-w64's own
// winscard.h and linked with its libwinscard.a, so it binds winscard.dll as
// any Windows program does. Each command does one thing and prints
// "key=value" lines that the Linux side (wine_test.cpp) checks; the exit
// status is 0 when the command ran to its end.
//
//   client handshake HEX16        the MAC of an 8-byte challenge
//   client contexts               establish, validate, release
//   client list                   the readers in the A and the W form
//   client card WORD              connect, status (A and W), transmit, control
//   client transaction WORD N T   N transactions of mark pairs with tag T (a
//                                 lower-case T: no transactions); "go" on stdin first
//   client unplugged WORD         a connected card whose device is unplugged
//   client wait WORD              waits for the card to leave and come back
//   client nfc WORD               the contactless card and a Mifare session
//   client devchange              the device_detect window and a new listing
//   client pnp                    waits on the plug-and-play entry for a reader
//                                 plugged (ANSI form), then for one unplugged
//                                 (wide form); the listing after each
//   client exit-live WORD         returns from main with live contexts and a card
//   client exit-thread WORD       the same, ended by ExitProcess from a second thread
//   client bench WORD N           N APDUs, the median time
//   client global WORD            the machine-wide lock's name, and exchanges waiting for it
//   client hold WORD              holds a transaction until killed
//   client hold-exchange WORD     on "go" one APDU, then sleeps until killed
//   client waiter WORD tx|apdu    on "go": connects, and a transaction of mark
//                                 pairs or one APDU; how long it waited
//   client sleeper                prints its process id and sleeps until killed
//   client shared LOCK WORD       connects; whether the reader's locks named LOCK
//                                 are global objects, their access lists, and
//                                 whether its records are the machine's
//   client forge PID right|wrong  takes the machine-wide lock and records
//                                 process PID as its holder (with PID's
//                                 creation time, or another), then exits
//
// WORD picks the first reader whose name contains it.
#include <windows.h>
#include <dbt.h>
#include <aclapi.h>
#include <winscard.h>

#include "platform/lock_record_win32.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string hex(const BYTE* p, DWORD n) {
  std::string s;
  char b[4];
  for (DWORD i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

int fail(const char* what, LONG rv) {
  std::printf("error=%s 0x%08lX\n", what, static_cast<unsigned long>(rv));
  std::fflush(stdout);
  return 1;
}

void flush() { std::fflush(stdout); }

// Reader names in the A form, in list order.
std::vector<std::string> readersA(SCARDCONTEXT ctx) {
  std::vector<std::string> names;
  DWORD n = 0;
  if (SCardListReadersA(ctx, nullptr, nullptr, &n) != SCARD_S_SUCCESS) return names;
  std::vector<char> buf(n);
  if (SCardListReadersA(ctx, nullptr, buf.data(), &n) != SCARD_S_SUCCESS) return names;
  for (const char* p = buf.data(); *p != '\0'; p += std::strlen(p) + 1) names.emplace_back(p);
  return names;
}

std::string pick(SCARDCONTEXT ctx, const char* word) {
  for (const auto& name : readersA(ctx)) {
    if (name.find(word) != std::string::npos) return name;
  }
  return {};
}

// A context and a shared T=1 connection to the reader whose name holds word;
// 0, or 1 with the failure printed.
int connectTo(const char* word, SCARDCONTEXT& ctx, SCARDHANDLE& card) {
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return fail("establish", rv);
  const std::string reader = pick(ctx, word);
  DWORD protocol = 0;
  rv = SCardConnectA(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv != SCARD_S_SUCCESS) return fail("connect", rv);
  return 0;
}

LONG transmit(SCARDHANDLE card, const std::vector<BYTE>& apdu, std::vector<BYTE>& answer, DWORD room = 300) {
  answer.assign(room, 0);
  DWORD got = room;
  const LONG rv = SCardTransmit(card, SCARD_PCI_T1, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                                answer.data(), &got);
  answer.resize(rv == SCARD_S_SUCCESS ? got : 0);
  return rv;
}

unsigned sw(const std::vector<BYTE>& a) { return a.size() >= 2 ? (a[a.size() - 2] << 8) | a[a.size() - 1] : 0; }

int handshake(const char* challengeHex) {
  BYTE block[8] = {};
  for (int i = 0; i < 8; ++i) {
    unsigned v = 0;
    std::sscanf(challengeHex + 2 * i, "%2x", &v);
    block[i] = static_cast<BYTE>(v);
  }
  SCARDCONTEXT untouched = 0;
  const LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, reinterpret_cast<LPCVOID>(0x80000001), block, &untouched);
  if (rv != SCARD_S_SUCCESS) return fail("handshake", rv);
  std::printf("mac=%s\ncontext=%llu\n", hex(block, 8).c_str(), static_cast<unsigned long long>(untouched));
  return 0;
}

int contexts() {
  SCARDCONTEXT a = 0, b = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &a);
  if (rv != SCARD_S_SUCCESS) return fail("establish", rv);
  rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &b);
  if (rv != SCARD_S_SUCCESS) return fail("establish2", rv);
  std::printf("first=%llu\nsecond=%llu\n", static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  std::printf("valid=%d\n", SCardIsValidContext(a) == SCARD_S_SUCCESS);
  std::printf("high_bits_valid=%d\n", SCardIsValidContext(a | (SCARDCONTEXT{1} << 32)) == SCARD_S_SUCCESS);
  std::printf("release=0x%08lX\n", static_cast<unsigned long>(SCardReleaseContext(a)));
  std::printf("valid_after=0x%08lX\n", static_cast<unsigned long>(SCardIsValidContext(a)));
  std::printf("release_second=0x%08lX\n", static_cast<unsigned long>(SCardReleaseContext(b)));
  return 0;
}

int list() {
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return fail("establish", rv);
  for (const auto& name : readersA(ctx)) std::printf("A=%s\n", name.c_str());
  // The W form, allocated by the library.
  LPWSTR wide = nullptr;
  DWORD n = SCARD_AUTOALLOCATE;
  rv = SCardListReadersW(ctx, nullptr, reinterpret_cast<LPWSTR>(&wide), &n);
  if (rv != SCARD_S_SUCCESS) return fail("listW", rv);
  std::printf("w_units=%lu\n", static_cast<unsigned long>(n));
  for (const wchar_t* p = wide; *p != L'\0'; p += wcslen(p) + 1) {
    std::string narrow;
    bool ascii = true;
    for (const wchar_t* q = p; *q != L'\0'; ++q) {
      if (*q > 0x7F) ascii = false;
      narrow.push_back(static_cast<char>(*q & 0xFF));
    }
    std::printf("W=%s\nW_ascii=%d\n", narrow.c_str(), ascii);
  }
  SCardFreeMemory(ctx, wide);
  // A buffer one character short.
  DWORD need = 0;
  SCardListReadersA(ctx, nullptr, nullptr, &need);
  std::vector<char> small(need - 1);
  DWORD have = need - 1;
  std::printf("short=0x%08lX\n", static_cast<unsigned long>(SCardListReadersA(ctx, nullptr, small.data(), &have)));
  SCardReleaseContext(ctx);
  return 0;
}

int card(const char* word) {
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return fail("establish", rv);
  const std::string reader = pick(ctx, word);
  std::printf("reader=%s\n", reader.c_str());
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  rv = SCardConnectA(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv != SCARD_S_SUCCESS) return fail("connect", rv);
  std::printf("protocol=%lu\n", static_cast<unsigned long>(protocol));

  char name[256];
  DWORD nameLen = sizeof name, state = 0, proto = 0;
  BYTE atr[40];
  DWORD atrLen = sizeof atr;
  rv = SCardStatusA(card, name, &nameLen, &state, &proto, atr, &atrLen);
  if (rv != SCARD_S_SUCCESS) return fail("statusA", rv);
  std::printf("status_name=%s\nstate=%lu\natr=%s\n", name, static_cast<unsigned long>(state), hex(atr, atrLen).c_str());
  std::printf("state_is_present_powered=%d\n", state == (SCARD_PRESENT | SCARD_POWERED));

  WCHAR wname[256];
  DWORD wlen = 256;
  atrLen = sizeof atr;
  rv = SCardStatusW(card, wname, &wlen, &state, &proto, atr, &atrLen);
  if (rv != SCARD_S_SUCCESS) return fail("statusW", rv);
  std::string narrow;
  for (DWORD i = 0; i < wlen && wname[i] != 0; ++i) narrow.push_back(static_cast<char>(wname[i]));
  std::printf("statusW_name=%s\nstateW=%lu\n", narrow.c_str(), static_cast<unsigned long>(state));

  std::vector<BYTE> answer;
  rv = transmit(card, {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x4D, 0x56, 0x58, 0x54, 0x45, 0x53, 0x54}, answer);
  if (rv != SCARD_S_SUCCESS) return fail("transmit", rv);
  std::printf("select=%s\n", hex(answer.data(), static_cast<DWORD>(answer.size())).c_str());
  rv = transmit(card, {0x80, 0xD0, 0x00, 0x10}, answer);
  if (rv != SCARD_S_SUCCESS) return fail("transmit", rv);
  std::printf("generate=%s\n", hex(answer.data(), static_cast<DWORD>(answer.size())).c_str());

  DWORD returned = 0;
  BYTE out[8];
  rv = SCardControl(card, SCARD_CTL_CODE(2048), nullptr, 0, out, sizeof out, &returned);
  std::printf("control_code=0x%08lX\ncontrol=0x%08lX\n", static_cast<unsigned long>(SCARD_CTL_CODE(2048)),
              static_cast<unsigned long>(rv));
  rv = SCardControl(card, 0x42000000 + 2048, nullptr, 0, out, sizeof out, &returned);
  std::printf("control_pcsclite_form=0x%08lX\n", static_cast<unsigned long>(rv));

  std::printf("disconnect=0x%08lX\n", static_cast<unsigned long>(SCardDisconnect(card, SCARD_LEAVE_CARD)));
  SCardReleaseContext(ctx);
  return 0;
}

// N transactions, each holding the card for a run of BEGIN MARK k / CHECK
// MARK k pairs: another process's APDU between a pair breaks the chain.
int transaction(const char* word, int rounds, const char* tag) {
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card = 0;
  if (connectTo(word, ctx, card) != 0) return 1;
  std::printf("ready\n");
  flush();
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return fail("stdin", 0);
  // A tag in lower case runs the same rounds without transactions.
  const bool useTransactions = !(tag[0] >= 'a' && tag[0] <= 'z');
  const BYTE k = static_cast<BYTE>(tag[0]);
  int broken = 0, txFailed = 0;
  for (int r = 0; r < rounds; ++r) {
    if (useTransactions && SCardBeginTransaction(card) != SCARD_S_SUCCESS) {
      ++txFailed;
      continue;
    }
    std::vector<BYTE> answer;
    for (int i = 0; i < 4; ++i) {
      const BYTE mark = static_cast<BYTE>(r * 4 + i);
      transmit(card, {0x80, 0xF0, 0x00, 0x00, 0x04, k, k, 0x00, mark}, answer);
      if (sw(answer) != 0x9000) ++broken;
      Sleep(2);  // leaves room for the other process to step in, if it could
      transmit(card, {0x80, 0xF2, 0x00, 0x00, 0x04, k, k, 0x00, mark}, answer);
      if (sw(answer) != 0x9000) ++broken;
    }
    if (useTransactions) SCardEndTransaction(card, SCARD_LEAVE_CARD);
  }
  std::printf("rounds=%d\nbroken=%d\ntx_failed=%d\n", rounds, broken, txFailed);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  return 0;
}

// Prints the state after each wait: first the current one, then the card's
// removal, then its insertion (the Linux side removes and inserts it).
int wait(const char* word) {
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return fail("establish", rv);
  const std::string reader = pick(ctx, word);
  SCARD_READERSTATEA st{};
  st.szReader = reader.c_str();
  st.dwCurrentState = SCARD_STATE_UNAWARE;
  rv = SCardGetStatusChangeA(ctx, 0, &st, 1);
  if (rv != SCARD_S_SUCCESS) return fail("first", rv);
  std::printf("initial=0x%lX\natr_len=%lu\n", static_cast<unsigned long>(st.dwEventState & 0xFFFF),
              static_cast<unsigned long>(st.cbAtr));
  std::printf("ready\n");
  flush();
  for (const char* step : {"removed", "inserted"}) {
    st.dwCurrentState = st.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    rv = SCardGetStatusChangeA(ctx, 20000, &st, 1);
    if (rv != SCARD_S_SUCCESS) return fail(step, rv);
    std::printf("%s=0x%lX\n", step, static_cast<unsigned long>(st.dwEventState & 0xFFFF));
    flush();
  }
  // The W form sees the same state.
  SCARD_READERSTATEW wst{};
  std::wstring wreader(reader.begin(), reader.end());
  wst.szReader = wreader.c_str();
  rv = SCardGetStatusChangeW(ctx, 0, &wst, 1);
  std::printf("wide=0x%lX rv=0x%08lX\n", static_cast<unsigned long>(wst.dwEventState & 0xFFFF),
              static_cast<unsigned long>(rv));
  SCardReleaseContext(ctx);
  return 0;
}

// Every attribute the library answers, in a buffer, as a length query and
// allocated; one it does not; SCardSetAttrib.
int attrib(const char* word) {
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return fail("establish", rv);
  const std::string reader = pick(ctx, word);
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  rv = SCardConnectA(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv != SCARD_S_SUCCESS) return fail("connect", rv);
  std::printf("reader=%s\nprotocol=%lu\n", reader.c_str(), static_cast<unsigned long>(protocol));
  const DWORD ids[] = {0x00090303, 0x00010100, 0x00010101, 0x00010102, 0x7FFF0003, 0x7FFF0005,
                       0x00020110, 0x0007A007, 0x00080201, 0x00090300, 0x00090301};
  for (DWORD id : ids) {
    DWORD len = 0;
    LONG sized = SCardGetAttrib(card, id, nullptr, &len);
    BYTE value[512];
    DWORD got = sizeof value;
    LONG read = SCardGetAttrib(card, id, value, &got);
    BYTE* block = nullptr;
    DWORD blockLen = SCARD_AUTOALLOCATE;
    LONG alloc = SCardGetAttrib(card, id, reinterpret_cast<BYTE*>(&block), &blockLen);
    const bool same = alloc == SCARD_S_SUCCESS && block != nullptr && blockLen == got &&
                      std::memcmp(block, value, got) == 0;
    if (block != nullptr) SCardFreeMemory(ctx, block);
    std::printf("attr_%08lX=0x%08lX:%lu:0x%08lX:%s:%d\n", static_cast<unsigned long>(id),
                static_cast<unsigned long>(sized), static_cast<unsigned long>(len), static_cast<unsigned long>(read),
                hex(value, read == SCARD_S_SUCCESS ? got : 0).c_str(), same ? 1 : 0);
  }
  BYTE value[8];
  DWORD got = sizeof value;
  std::printf("unsupported=0x%08lX\n", static_cast<unsigned long>(SCardGetAttrib(card, 0x7FFF0001, value, &got)));
  std::printf("set=0x%08lX\n", static_cast<unsigned long>(SCardSetAttrib(card, 0x00010100, value, 4)));
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  return 0;
}

// Waits on readers the test unplugs: the ANSI form on the token and the
// contactless reader (the test unplugs the contactless one), then the wide
// form on the token (the test unplugs it).
int goneWait() {
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return fail("establish", rv);
  const std::string token = pick(ctx, "Token");
  const std::string nfc = pick(ctx, "NFC");
  SCARD_READERSTATEA a[2] = {};
  a[0].szReader = token.c_str();
  a[1].szReader = nfc.c_str();
  rv = SCardGetStatusChangeA(ctx, 0, a, 2);
  if (rv != SCARD_S_SUCCESS) return fail("first", rv);
  for (auto& e : a) e.dwCurrentState = e.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  std::printf("ready\n");
  flush();
  rv = SCardGetStatusChangeA(ctx, INFINITE, a, 2);
  std::printf("a_rv=0x%08lX\na_token=0x%lX\na_nfc=0x%lX\n", static_cast<unsigned long>(rv),
              static_cast<unsigned long>(a[0].dwEventState & 0xFFFF), static_cast<unsigned long>(a[1].dwEventState));
  SCARD_READERSTATEW w = {};
  std::wstring wtoken(token.begin(), token.end());
  w.szReader = wtoken.c_str();
  w.dwCurrentState = a[0].dwCurrentState;
  std::printf("next\n");
  flush();
  rv = SCardGetStatusChangeW(ctx, INFINITE, &w, 1);
  std::printf("w_rv=0x%08lX\nw_token=0x%lX\n", static_cast<unsigned long>(rv),
              static_cast<unsigned long>(w.dwEventState));
  SCardReleaseContext(ctx);
  return 0;
}

struct Mifare {
  LONG rv;
  std::vector<BYTE> data;
  unsigned sw;
};

Mifare mifare(SCARDHANDLE card, BYTE cmd, BYTE tg, BYTE block, const std::vector<BYTE>& extra = {}) {
  std::vector<BYTE> apdu = {0xFF, 0xFF, 0x10, cmd, 0x00, tg, block};
  apdu.insert(apdu.end(), extra.begin(), extra.end());
  std::vector<BYTE> answer;
  Mifare m{transmit(card, apdu, answer, 64), {}, 0};
  m.sw = sw(answer);
  if (answer.size() >= 2) m.data.assign(answer.begin(), answer.end() - 2);
  return m;
}

int nfc(const char* word) {
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return fail("establish", rv);
  const std::string reader = pick(ctx, word);
  std::printf("reader=%s\n", reader.c_str());
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  rv = SCardConnectA(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv != SCARD_S_SUCCESS) return fail("connect", rv);
  BYTE atr[40];
  DWORD atrLen = sizeof atr, state = 0, proto = 0;
  rv = SCardStatusA(card, nullptr, nullptr, &state, &proto, atr, &atrLen);
  std::printf("status=0x%08lX\natr=%s\n", static_cast<unsigned long>(rv), hex(atr, atrLen).c_str());
  std::vector<BYTE> answer;
  rv = transmit(card, {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x4D, 0x56, 0x58, 0x54, 0x45, 0x53, 0x54}, answer);
  std::printf("apdu=0x%08lX %s\n", static_cast<unsigned long>(rv), hex(answer.data(), static_cast<DWORD>(answer.size())).c_str());

  rv = transmit(card, {0xFF, 0xFF, 0x10, 0x00, 0x00}, answer, 64);
  std::printf("mifare_list=0x%08lX %s\n", static_cast<unsigned long>(rv),
              hex(answer.data(), static_cast<DWORD>(answer.size())).c_str());
  if (rv != SCARD_S_SUCCESS || answer.size() < 8 || answer[0] == 0) return fail("no mifare tag", rv);
  const BYTE tg = answer[1];
  const std::vector<BYTE> uid(answer.begin() + 2, answer.begin() + 6);
  std::vector<BYTE> auth = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  auth.insert(auth.end(), uid.begin(), uid.end());
  Mifare m = mifare(card, 0x60, tg, 4, auth);
  std::printf("auth=%04X\n", m.sw);
  const std::vector<BYTE> text = {'W', 'I', 'N', 'E', ' ', 'M', 'I', 'F', 'A', 'R', 'E', ' ', 'T', 'E', 'S', 'T'};
  m = mifare(card, 0xA0, tg, 4, text);
  std::printf("write=%04X\n", m.sw);
  m = mifare(card, 0x30, tg, 4);
  std::printf("read=%04X %s\n", m.sw, hex(m.data.data(), static_cast<DWORD>(m.data.size())).c_str());
  std::vector<BYTE> wrong = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  wrong.insert(wrong.end(), uid.begin(), uid.end());
  m = mifare(card, 0x60, tg, 4, wrong);
  std::printf("wrong_key=%04X\n", m.sw);
  m = mifare(card, 0x01, tg, 0);
  std::printf("leave=%04X\n", m.sw);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  return 0;
}

int devchange() {
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return fail("establish", rv);
  std::printf("before=%u\n", static_cast<unsigned>(readersA(ctx).size()));
  HWND window = nullptr;
  for (int i = 0; i < 100 && window == nullptr; ++i) {
    window = FindWindowW(L"device_detect", nullptr);
    if (window == nullptr) Sleep(20);
  }
  wchar_t title[64] = {};
  if (window != nullptr) GetWindowTextW(window, title, 64);
  std::string narrow;
  for (const wchar_t* p = title; *p != 0; ++p) narrow.push_back(static_cast<char>(*p));
  std::printf("window=%d\ntitle=%s\nvisible=%d\n", window != nullptr, narrow.c_str(),
              window != nullptr && IsWindowVisible(window));
  std::printf("ready\n");
  flush();
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return fail("stdin", 0);
  // Plugged meanwhile, but no notification came: the listing stays.
  std::printf("unnotified=%u\n", static_cast<unsigned>(readersA(ctx).size()));
  const LRESULT other = SendMessageW(window, WM_DEVICECHANGE, DBT_CONFIGCHANGECANCELED, 0);
  std::printf("other_result=%ld\nafter_other=%u\n", static_cast<long>(other), static_cast<unsigned>(readersA(ctx).size()));
  const LRESULT arrival = SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
  std::printf("arrival_result=%ld\n", static_cast<long>(arrival));
  std::printf("after=%u\n", static_cast<unsigned>(readersA(ctx).size()));
  SCardReleaseContext(ctx);
  return 0;
}

// Prints the listing's size and names under `tag`.
void printListing(SCARDCONTEXT ctx, const char* tag) {
  const auto names = readersA(ctx);
  std::printf("%s=%u\n", tag, static_cast<unsigned>(names.size()));
  for (const auto& name : names) std::printf("%s_name=%s\n", tag, name.c_str());
}

// Two waits on "\\?PnP?\Notification" with a 10 s time-out, each begun
// before the test changes the devices: one for a reader the test plugs,
// one for a reader it unplugs.
int pnp() {
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return fail("establish", rv);
  printListing(ctx, "before");
  SCARD_READERSTATEA a{};
  a.szReader = "\\\\?PnP?\\Notification";
  a.dwCurrentState = SCARD_STATE_UNAWARE;
  std::printf("ready\n");
  flush();
  auto t0 = std::chrono::steady_clock::now();
  rv = SCardGetStatusChangeA(ctx, 10000, &a, 1);
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("plugged_rv=0x%08lX\nplugged_changed=%d\nplugged_ms=%.0f\n", static_cast<unsigned long>(rv),
              (a.dwEventState & SCARD_STATE_CHANGED) != 0, ms);
  printListing(ctx, "after_plug");
  SCARD_READERSTATEW w{};
  w.szReader = L"\\\\?PnP?\\Notification";
  w.dwCurrentState = a.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  std::printf("next\n");
  flush();
  t0 = std::chrono::steady_clock::now();
  rv = SCardGetStatusChangeW(ctx, 10000, &w, 1);
  ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("unplugged_rv=0x%08lX\nunplugged_changed=%d\nunplugged_ms=%.0f\ncounter_moved=%d\n",
              static_cast<unsigned long>(rv), (w.dwEventState & SCARD_STATE_CHANGED) != 0, ms,
              (w.dwEventState >> 16) != (a.dwEventState >> 16));
  printListing(ctx, "after_unplug");
  SCardReleaseContext(ctx);
  return 0;
}

// Two contexts, a card of the second one and its transaction, all left
// live for the process's end; 0 when they are in place.
int leaveALiveSession(const char* word) {
  SCARDCONTEXT a = 0, b = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &a) != SCARD_S_SUCCESS ||
      SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &b) != SCARD_S_SUCCESS) {
    return fail("establish", 0);
  }
  const std::string reader = pick(a, word);
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  const LONG rv = SCardConnectA(b, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv != SCARD_S_SUCCESS) return fail("connect", rv);
  SCardBeginTransaction(card);
  std::printf("leaving\n");
  flush();
  return 0;
}

int exitLive(const char* word) {
  return leaveALiveSession(word);  // returning from main with everything live
}

DWORD WINAPI exitFromThread(LPVOID) {
  ExitProcess(0);
}

int exitThread(const char* word) {
  if (const int rc = leaveALiveSession(word)) return rc;
  HANDLE t = CreateThread(nullptr, 0, exitFromThread, nullptr, 0, nullptr);
  if (t == nullptr) return fail("thread", 0);
  Sleep(INFINITE);  // ended by the other thread
  return 0;
}

int bench(const char* word, int n) {
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card = 0;
  if (connectTo(word, ctx, card) != 0) return 1;
  std::vector<double> us;
  std::vector<BYTE> answer;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const LONG rv = transmit(card, {0x80, 0xF4, 0x00, 0x00, 0x04}, answer);
    const auto t1 = std::chrono::steady_clock::now();
    if (rv != SCARD_S_SUCCESS) return fail("transmit", rv);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("apdus=%d\nmedian_us=%.1f\n", n, us[us.size() / 2]);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  return 0;
}

// The Linux side unplugs the device between "ready" and "go".
int unplugged(const char* word) {
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card = 0;
  if (connectTo(word, ctx, card) != 0) return 1;
  std::vector<BYTE> answer;
  std::printf("before=0x%08lX\n", static_cast<unsigned long>(transmit(card, {0x80, 0xF4, 0x00, 0x00, 0x04}, answer)));
  std::printf("ready\n");
  flush();
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return fail("stdin", 0);
  const auto t0 = std::chrono::steady_clock::now();
  const LONG rv = transmit(card, {0x80, 0xF4, 0x00, 0x00, 0x04}, answer);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("after=0x%08lX\nafter_ms=%.0f\n", static_cast<unsigned long>(rv), ms);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  return 0;
}

// The machine-wide HID lock is the semaphore Global\_DXZFSGF_CLU_SRIXP_UDS_XKWE_:
// the DLL made it at load; the name as written without the Global prefix
// cannot be created; an exchange waits while another process holds it.
DWORD WINAPI transmitThread(LPVOID arg) {
  auto* card = static_cast<SCARDHANDLE*>(arg);
  std::vector<BYTE> answer;
  return static_cast<DWORD>(transmit(*card, {0x80, 0xF4, 0x00, 0x00, 0x04}, answer));
}

int global(const char* word) {
  const char* kGlobal = "Global\\_DXZFSGF_CLU_SRIXP_UDS_XKWE_";
  HANDLE opened = OpenSemaphoreA(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, kGlobal);
  std::printf("global_open=%d\n", opened != nullptr);
  HANDLE raw = CreateSemaphoreA(nullptr, 1, 1, "Yewmoq\\_DXZFSGF_CLU_SRIXP_UDS_XKWE_");
  std::printf("raw_name_created=%d\nraw_name_error=%lu\n", raw != nullptr, static_cast<unsigned long>(GetLastError()));
  if (raw != nullptr) CloseHandle(raw);
  if (opened == nullptr) return fail("open", 0);

  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card = 0;
  if (connectTo(word, ctx, card) != 0) return 1;
  // Hold the lock as another process's exchange would, then let go.
  const DWORD took = WaitForSingleObject(opened, 5000);
  std::printf("took=%lu\n", static_cast<unsigned long>(took));
  const auto t0 = std::chrono::steady_clock::now();
  HANDLE thread = CreateThread(nullptr, 0, transmitThread, &card, 0, nullptr);
  const DWORD early = WaitForSingleObject(thread, 400);
  std::printf("done_while_held=%d\n", early == WAIT_OBJECT_0);
  ReleaseSemaphore(opened, 1, nullptr);
  WaitForSingleObject(thread, 10000);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("transmit=0x%08lX\nwaited_ms=%.0f\n", static_cast<unsigned long>(code), ms);
  CloseHandle(thread);
  CloseHandle(opened);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  return 0;
}


int hold(const char* word) {
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card = 0;
  if (connectTo(word, ctx, card) != 0) return 1;
  const LONG rv = SCardBeginTransaction(card);
  if (rv != SCARD_S_SUCCESS) return fail("begin", rv);
  std::printf("holding\n");
  flush();
  Sleep(INFINITE);
  return 0;
}

int holdExchange(const char* word) {
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card = 0;
  if (connectTo(word, ctx, card) != 0) return 1;
  std::printf("ready\n");
  flush();
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return fail("stdin", 0);
  std::vector<BYTE> answer;
  transmit(card, {0x80, 0xF4, 0x00, 0x00, 0x04}, answer);
  std::printf("exchanged\n");
  flush();
  Sleep(INFINITE);
  return 0;
}

// After "go": a transaction holding the card for four mark pairs, or one
// APDU (which waits for the machine-wide lock); the time until it was
// through.
int waiter(const char* word, const char* mode) {
  std::printf("ready\n");
  flush();
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return fail("stdin", 0);
  const auto t0 = std::chrono::steady_clock::now();
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card = 0;
  if (connectTo(word, ctx, card) != 0) return 1;
  std::vector<BYTE> answer;
  int broken = 0;
  LONG rv = SCARD_S_SUCCESS;
  if (std::strcmp(mode, "tx") == 0) {
    rv = SCardBeginTransaction(card);
    std::printf("through_ms=%.0f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    flush();
    for (int i = 0; rv == SCARD_S_SUCCESS && i < 4; ++i) {
      const BYTE mark = static_cast<BYTE>(i);
      transmit(card, {0x80, 0xF0, 0x00, 0x00, 0x04, 'W', 'W', 0x00, mark}, answer);
      if (sw(answer) != 0x9000) ++broken;
      transmit(card, {0x80, 0xF2, 0x00, 0x00, 0x04, 'W', 'W', 0x00, mark}, answer);
      if (sw(answer) != 0x9000) ++broken;
    }
    if (rv == SCARD_S_SUCCESS) SCardEndTransaction(card, SCARD_LEAVE_CARD);
  } else {
    rv = transmit(card, {0x80, 0xF4, 0x00, 0x00, 0x04}, answer);
    if (sw(answer) != 0x9000) ++broken;
    std::printf("through_ms=%.0f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("result=0x%08lX\nbroken=%d\n", static_cast<unsigned long>(rv), broken);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  return 0;
}

int sleeper() {
  std::printf("pid=%lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
  flush();
  Sleep(INFINITE);
  return 0;
}

// Takes the machine-wide semaphore as a holder does (under the record's
// guard) but records process pid as the holder, then ends without giving it
// back: the lock as a holder that died leaves it, with its id now naming
// another process (wrong) or naming a live holder (right).
// The rights the access list dacl grants to the well-known SID kind (0
// when it names it nowhere).
DWORD rightsOf(PACL dacl, WELL_KNOWN_SID_TYPE kind) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (dacl == nullptr || !CreateWellKnownSid(kind, nullptr, sid, &size)) return 0;
  DWORD mask = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(&allowed->SidStart, sid)) {
      mask |= allowed->Mask;
    }
  }
  return mask;
}

int shared(const char* lock, const char* word) {
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card = 0;
  if (connectTo(word, ctx, card) != 0) return 1;
  for (const char* suffix : {"", "_hid", "_rdr"}) {
    const std::string name = std::string(lock) + suffix;
    HANDLE global =
        OpenSemaphoreA(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE | READ_CONTROL, FALSE, ("Global\\" + name).c_str());
    std::printf("global%s=%d\n", suffix, global != nullptr);
    // The session's own namespace holds none of them.
    HANDLE local = OpenSemaphoreA(SYNCHRONIZE, FALSE, ("Local\\" + name).c_str());
    std::printf("local%s=%d\n", suffix, local != nullptr);
    if (local != nullptr) CloseHandle(local);
    if (global == nullptr) continue;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(global, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) ==
        ERROR_SUCCESS) {
      std::printf("everyone%s=0x%08lX\n", suffix, static_cast<unsigned long>(rightsOf(dacl, WinWorldSid)));
      LocalFree(sd);
    }
    CloseHandle(global);
  }
  char folder[MAX_PATH + 1];
  const DWORD n = GetEnvironmentVariableA("ProgramData", folder, sizeof folder);
  if (n == 0 || n >= sizeof folder) return fail("ProgramData", 0);
  const std::string records = std::string(folder) + "\\morvex";
  // The exchange record of the reader, beside the other records.
  std::string file = std::string(lock) + "_hid";
  for (char& c : file) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
  }
  const DWORD attributes = GetFileAttributesA((records + "\\" + file + ".rec").c_str());
  std::printf("record=%d\n", attributes != INVALID_FILE_ATTRIBUTES);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  return 0;
}

int forge(DWORD pid, bool rightStart) {
  const std::string name = "Global\\_DXZFSGF_CLU_SRIXP_UDS_XKWE_";
  HANDLE sem = OpenSemaphoreA(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, name.c_str());
  HANDLE guard = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, morvex::lockGuardName(name).c_str());
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, morvex::lockRecordName(name).c_str());
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (sem == nullptr || guard == nullptr || mapping == nullptr || process == nullptr) return fail("open", 0);
  auto* record = static_cast<morvex::LockHolderRecord*>(
      MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(morvex::LockHolderRecord)));
  if (record == nullptr) return fail("map", 0);
  const LONGLONG start = morvex::processStartTime(process);
  if (WaitForSingleObject(guard, 5000) != WAIT_OBJECT_0) return fail("guard", 0);
  const DWORD took = WaitForSingleObject(sem, 5000);
  if (took == WAIT_OBJECT_0) {
    record->ownerStart = rightStart ? start : start + 1;
    record->ownerPid = static_cast<LONG>(pid);
  }
  ReleaseMutex(guard);
  std::printf("forged=%d\n", took == WAIT_OBJECT_0);
  return took == WAIT_OBJECT_0 ? 0 : 1;
}

}  // namespace

namespace {

// The reader names at the start ("A=..." each), "ready", then a line on the
// standard input before the process ends (its names live as long as it).
int names() {
  SCARDCONTEXT ctx = 0;
  const LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return fail("establish", rv);
  for (const auto& name : readersA(ctx)) std::printf("A=%s\n", name.c_str());
  std::printf("ready\n");
  flush();
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return fail("stdin", 0);
  SCardReleaseContext(ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  int rc = 2;
  if (cmd == "handshake" && argc == 3) rc = handshake(argv[2]);
  else if (cmd == "contexts") rc = contexts();
  else if (cmd == "list") rc = list();
  else if (cmd == "names") rc = names();
  else if (cmd == "card" && argc == 3) rc = card(argv[2]);
  else if (cmd == "transaction" && argc == 5) rc = transaction(argv[2], std::atoi(argv[3]), argv[4]);
  else if (cmd == "wait" && argc == 3) rc = wait(argv[2]);
  else if (cmd == "attrib" && argc == 3) rc = attrib(argv[2]);
  else if (cmd == "gone-wait") rc = goneWait();
  else if (cmd == "nfc" && argc == 3) rc = nfc(argv[2]);
  else if (cmd == "devchange") rc = devchange();
  else if (cmd == "pnp") rc = pnp();
  else if (cmd == "exit-live" && argc == 3) rc = exitLive(argv[2]);
  else if (cmd == "exit-thread" && argc == 3) rc = exitThread(argv[2]);
  else if (cmd == "bench" && argc == 4) rc = bench(argv[2], std::atoi(argv[3]));
  else if (cmd == "global" && argc == 3) rc = global(argv[2]);
  else if (cmd == "shared" && argc == 4) rc = shared(argv[2], argv[3]);
  else if (cmd == "unplugged" && argc == 3) rc = unplugged(argv[2]);
  else if (cmd == "hold" && argc == 3) rc = hold(argv[2]);
  else if (cmd == "hold-exchange" && argc == 3) rc = holdExchange(argv[2]);
  else if (cmd == "waiter" && argc == 4) rc = waiter(argv[2], argv[3]);
  else if (cmd == "sleeper") rc = sleeper();
  else if (cmd == "forge" && argc == 4) rc = forge(std::strtoul(argv[2], nullptr, 10), std::strcmp(argv[3], "right") == 0);
  std::printf("exit=%d\n", rc);
  flush();
  return rc;
}
