// One stress client process: THREADS threads drive the production library
// over the simulated devices at random, check every answer, and write what
// they saw to LOG (see stress_common.h). The client ends at EOF on its
// standard input.
//
//   stress_client SLOT THREADS LOG SEED
//
// Reader roles, by name: "Morvex Token Mini" is the free token (transmits
// outside transactions too), "Morvex Token" and "Morvex NFC Reader" are
// strict: every APDU on them is sent inside a transaction, so any APDU of
// another client in the middle of one is a doubled transaction.
//
// On a line "L<dev> <ms>" on its standard input (dev: A, B or N for the
// supervisor's devices ta, tb, nfc) a client starts one long command: its
// own context and connection, a transaction on a strict reader, and the
// native card's WORK of <ms> ms, logged "long ..." before it goes out; the
// supervisor kills the client while the card works on it.
//
// A transaction on a strict reader: COUNT, one or two data APDUs, BEGIN
// MARK k, one to three CHECK MARK k with pauses, COUNT. The two counts tell
// a foreign APDU (the card counted more than this transaction sent) from a
// reset of the card (the count went back).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "morvex/winscard.h"
#include "stress_common.h"

using stress::nowMs;

namespace {

using Bytes = std::vector<std::uint8_t>;

int g_log = -1;
int g_slot = 0;
std::atomic<bool> g_stop{false};

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...) {
  char line[1024];
  int n = std::snprintf(line, sizeof line, "%lld ", static_cast<long long>(nowMs()));
  va_list ap;
  va_start(ap, format);
  n += std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n) - 1, format, ap);
  va_end(ap);
  if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
  line[n++] = '\n';
  if (write(g_log, line, static_cast<std::size_t>(n)) < 0) {
    // Nothing else to tell it to.
  }
}

std::string hexOf(const std::uint8_t* p, std::size_t n, std::size_t cap = 16) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n && i < cap; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  if (n > cap) s += "..";
  return s;
}

// ---- counters ---------------------------------------------------------

struct Counters {
  std::atomic<long> apdus{0}, tx{0}, txok{0}, conn{0}, waits{0}, cancels{0}, ctx{0};
  std::atomic<long> mism{0}, dbl{0}, rst{0}, rstnfc{0}, fails{0}, bad{0}, stuck{0}, garbled{0}, mark{0};
  std::atomic<std::int64_t> lastOk{0};
};
Counters g_count;

// Details of the first anomalies of each kind only, so a broken run does
// not flood the log.
bool detailWanted(std::atomic<long>& counter) { return counter.load() <= 20; }

enum Call : int {
  kNone = 0,
  kEstablish,
  kRelease,
  kCancel,
  kList,
  kWait,
  kConnect,
  kReconnect,
  kDisconnect,
  kBegin,
  kEnd,
  kStatus,
  kTransmit,
  kCallCount
};
const char* const kCallName[kCallCount] = {"none",       "Establish",  "Release",    "Cancel", "ListReaders",
                                           "GetStatusChange", "Connect", "Reconnect", "Disconnect",
                                           "BeginTransaction", "EndTransaction", "Status", "Transmit"};

// The results each call may give under faults, from the public header.
bool documented(Call call, LONG r) {
  if (r == SCARD_S_SUCCESS) return true;
  switch (call) {
    case kEstablish:
      return r == SCARD_E_NO_MEMORY;
    case kRelease:
      return false;
    case kCancel:
      return r == SCARD_E_INVALID_HANDLE;
    case kList:
      return r == SCARD_E_INVALID_HANDLE || r == SCARD_E_NO_READERS_AVAILABLE || r == SCARD_E_INSUFFICIENT_BUFFER;
    case kWait:
      return r == SCARD_E_TIMEOUT || r == SCARD_E_CANCELLED || r == SCARD_E_INVALID_HANDLE ||
             r == SCARD_E_UNKNOWN_READER;
    case kConnect:
      return r == SCARD_E_INVALID_HANDLE || r == SCARD_E_UNKNOWN_READER || r == SCARD_E_READER_UNAVAILABLE ||
             r == SCARD_E_NO_SMARTCARD || r == SCARD_E_PROTO_MISMATCH || r == SCARD_E_UNEXPECTED;
    // A reset or power-off while another handle holds the transaction is
    // refused; a transaction ends with its card's removal, so a handle whose
    // card left in the middle of one meets another's.
    case kReconnect:
      return r == SCARD_E_INVALID_HANDLE || r == SCARD_E_READER_UNAVAILABLE || r == SCARD_W_UNRESPONSIVE_CARD ||
             r == SCARD_E_NO_SMARTCARD || r == SCARD_E_PROTO_MISMATCH || r == SCARD_E_UNEXPECTED ||
             r == SCARD_E_SHARING_VIOLATION;
    case kDisconnect:
      return r == SCARD_E_INVALID_HANDLE || r == SCARD_E_READER_UNAVAILABLE || r == SCARD_E_UNEXPECTED;
    // A card reset or powered off by another worker is told once to each
    // other handle; a card that left is told until the handle goes.
    case kBegin:
      return r == SCARD_E_INVALID_HANDLE || r == SCARD_W_RESET_CARD || r == SCARD_W_REMOVED_CARD ||
             r == SCARD_E_READER_UNAVAILABLE;
    case kEnd:
      return r == SCARD_E_INVALID_HANDLE || r == SCARD_E_READER_UNAVAILABLE || r == SCARD_W_RESET_CARD ||
             r == SCARD_W_REMOVED_CARD;
    case kStatus:
      return r == SCARD_E_INVALID_HANDLE || r == SCARD_E_READER_UNAVAILABLE || r == SCARD_W_REMOVED_CARD ||
             r == SCARD_W_RESET_CARD;
    case kTransmit:
      return r == SCARD_E_INVALID_HANDLE || r == SCARD_E_READER_UNAVAILABLE || r == SCARD_W_REMOVED_CARD ||
             r == SCARD_W_RESET_CARD || r == SCARD_W_UNRESPONSIVE_CARD || r == SCARD_E_UNEXPECTED;
    default:
      return false;
  }
}

// Result codes other than success, by call, and the slowest call of each
// kind: written at every stat line.
std::mutex g_codesLock;
std::map<std::pair<int, LONG>, long> g_codes;
std::array<std::atomic<std::int64_t>, kCallCount> g_maxCall{};

// ---- workers ------------------------------------------------------------

enum class Role { kStrict, kFree };

struct ReaderInfo {
  std::string name;
  Role role = Role::kStrict;
  bool nfc = false;
};

struct Worker {
  int index = 0;
  std::mt19937 rng;
  std::atomic<int> call{kNone};
  std::atomic<std::int64_t> since{0};
  std::atomic<bool> reported{false};
  std::atomic<SCARDCONTEXT> ctxShared{0};  // for the other threads' SCardCancel
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card = 0;
  ReaderInfo reader;
  std::vector<ReaderInfo> readers;
  std::uint32_t seq = 0;
  SCARD_READERSTATE states[4] = {};
  std::string stateNames[4];
  int stateCount = 0;
};

std::vector<std::unique_ptr<Worker>> g_workers;

// Connects to a strict reader wait for this process's own transactions on
// it: a connect of this process does not wait for them in the library, and
// the power-on it may do would reset the card inside one.
std::shared_mutex g_strictLock;

template <typename F>
LONG run(Worker& w, Call call, F f) {
  w.reported = false;
  const std::int64_t start = nowMs();
  w.since = start;
  w.call = call;
  const LONG r = f();
  w.call = kNone;
  const std::int64_t took = nowMs() - start;
  std::int64_t prev = g_maxCall[call].load();
  while (took > prev && !g_maxCall[call].compare_exchange_weak(prev, took)) {
  }
  if (r != SCARD_S_SUCCESS) {
    std::lock_guard<std::mutex> g(g_codesLock);
    ++g_codes[{call, r}];
  }
  if (!documented(call, r)) {
    ++g_count.bad;
    if (detailWanted(g_count.bad))
      logLine("bad call=%s rv=0x%08lX reader=\"%s\"", kCallName[call], static_cast<unsigned long>(r),
              w.reader.name.c_str());
  }
  return r;
}

int pick(Worker& w, int n) { return std::uniform_int_distribution<int>(0, n - 1)(w.rng); }

bool refreshReaders(Worker& w) {
  char buf[4096];
  DWORD len = sizeof buf;
  LONG r = run(w, kList, [&] { return SCardListReadersA(w.ctx, nullptr, buf, &len); });
  if (r == SCARD_E_INVALID_HANDLE) w.ctx = 0;
  w.readers.clear();
  if (r != SCARD_S_SUCCESS) return false;
  for (const char* p = buf; *p != '\0' && p < buf + len; p += std::strlen(p) + 1) {
    ReaderInfo info;
    info.name = p;
    info.nfc = info.name.find("NFC") != std::string::npos;
    info.role = info.name.find("Mini") != std::string::npos ? Role::kFree : Role::kStrict;
    w.readers.push_back(info);
  }
  return !w.readers.empty();
}

void dropCard(Worker& w) {
  w.card = 0;
  w.reader = ReaderInfo{};
}

// A transmit; false when it failed (the handle is dropped when the library
// says it is gone).
bool transmit(Worker& w, const Bytes& apdu, Bytes* out) {
  out->assign(4096 + 16, 0);
  DWORD len = out->size();
  LONG r = run(w, kTransmit, [&] {
    return SCardTransmit(w.card, SCARD_PCI_T1, apdu.data(), apdu.size(), nullptr, out->data(), &len);
  });
  if (r == SCARD_E_INVALID_HANDLE) dropCard(w);
  if (r != SCARD_S_SUCCESS) {
    ++g_count.fails;
    if (detailWanted(g_count.fails))
      logLine("fail call=Transmit rv=0x%08lX reader=\"%s\" apdu=%s", static_cast<unsigned long>(r),
              w.reader.name.c_str(), hexOf(apdu.data(), apdu.size()).c_str());
    out->clear();
    return false;
  }
  out->resize(len);
  ++g_count.apdus;
  return true;
}

void lastOk() { g_count.lastOk = nowMs(); }

// The native card's GENERATE pattern.
std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>((i + (i >> 8)) & 0xFF); }

// Compares a response with the one expected; a difference that is the
// garble fault's mask over at most one report's bytes is counted apart.
bool judge(Worker& w, const char* what, const Bytes& expected, const Bytes& got) {
  if (got == expected) {
    lastOk();
    return true;
  }
  if (got.size() == expected.size()) {
    std::size_t first = got.size(), last = 0;
    bool mask = true;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i] == expected[i]) continue;
      if ((got[i] ^ expected[i]) != stress::kGarbleMask) mask = false;
      first = std::min(first, i);
      last = i;
    }
    if (mask && last - first < 64) {
      ++g_count.garbled;
      logLine("garbled what=%s reader=\"%s\" len=%zu at=%zu..%zu", what, w.reader.name.c_str(), got.size(), first,
              last);
      return false;
    }
  }
  ++g_count.mism;
  if (detailWanted(g_count.mism)) {
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    logLine("mism what=%s reader=\"%s\" want=%zu got=%zu firstdiff=%zu got=%s", what, w.reader.name.c_str(),
            expected.size(), got.size(), at, hexOf(got.data() + std::min(at, got.size()), got.size() - std::min(at, got.size())).c_str());
  }
  return false;
}

// One data APDU with a known answer: GENERATE of 0..4096 bytes, or GET
// CHALLENGE, whose length only is known.
bool dataApdu(Worker& w) {
  Bytes resp;
  if (pick(w, 4) == 0) {
    const int le = 1 + pick(w, 256);
    const Bytes apdu = {0x00, 0x84, 0x00, 0x00, static_cast<std::uint8_t>(le & 0xFF)};
    if (!transmit(w, apdu, &resp)) return false;
    if (resp.size() == static_cast<std::size_t>(le) + 2 && resp[le] == 0x90 && resp[le + 1] == 0x00) {
      lastOk();
      return true;
    }
    // The status word under the garble fault's mask (either byte, or both:
    // the last report may begin between them); the random data cannot tell.
    if (resp.size() == static_cast<std::size_t>(le) + 2) {
      const bool sw1 = resp[le] == 0x90 || resp[le] == (0x90 ^ stress::kGarbleMask);
      const bool sw2 = resp[le + 1] == 0x00 || resp[le + 1] == stress::kGarbleMask;
      if (sw1 && sw2) {
        ++g_count.garbled;
        logLine("garbled what=challenge reader=\"%s\" len=%zu at=%d..%d", w.reader.name.c_str(), resp.size(), le,
                le + 1);
        return false;
      }
    }
    ++g_count.mism;
    if (detailWanted(g_count.mism))
      logLine("mism what=challenge reader=\"%s\" want=%d got=%zu tail=%s", w.reader.name.c_str(), le + 2,
              resp.size(), resp.size() >= 2 ? hexOf(resp.data() + resp.size() - 2, 2).c_str() : "-");
    return false;
  }
  const int band = pick(w, 10);
  const int n = band < 5 ? pick(w, 256) : band < 8 ? 256 + pick(w, 769) : 1025 + pick(w, 3072);
  const Bytes apdu = {0x80, 0xD0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
  if (!transmit(w, apdu, &resp)) return false;
  Bytes expected(static_cast<std::size_t>(n) + 2);
  for (int i = 0; i < n; ++i) expected[static_cast<std::size_t>(i)] = pattern(static_cast<std::size_t>(i));
  expected[static_cast<std::size_t>(n)] = 0x90;
  expected[static_cast<std::size_t>(n) + 1] = 0x00;
  return judge(w, "generate", expected, resp);
}

// COUNT: the card's APDUs since power-on, this one included.
bool count(Worker& w, std::uint32_t* value) {
  Bytes resp;
  if (!transmit(w, {0x80, 0xF4, 0x00, 0x00, 0x04}, &resp)) return false;
  if (resp.size() != 6 || resp[4] != 0x90 || resp[5] != 0x00) {
    ++g_count.mism;
    if (detailWanted(g_count.mism))
      logLine("mism what=count reader=\"%s\" got=%zu %s", w.reader.name.c_str(), resp.size(),
              hexOf(resp.data(), resp.size()).c_str());
    return false;
  }
  *value = std::uint32_t{resp[0]} << 24 | std::uint32_t{resp[1]} << 16 | std::uint32_t{resp[2]} << 8 | resp[3];
  lastOk();
  return true;
}

DWORD randomDisposition(Worker& w) {
  const int d = pick(w, 20);
  if (d < 14) return SCARD_LEAVE_CARD;
  if (d < 17) return SCARD_RESET_CARD;
  if (d < 19) return SCARD_UNPOWER_CARD;
  return SCARD_EJECT_CARD;
}

void endTransaction(Worker& w, DWORD disposition) {
  LONG r = run(w, kEnd, [&] { return SCardEndTransaction(w.card, disposition); });
  if (r == SCARD_E_INVALID_HANDLE) dropCard(w);
}

void transaction(Worker& w) {
  std::shared_lock<std::shared_mutex> local(g_strictLock, std::defer_lock);
  if (w.reader.role == Role::kStrict) local.lock();
  LONG r = run(w, kBegin, [&] { return SCardBeginTransaction(w.card); });
  if (r == SCARD_E_INVALID_HANDLE) dropCard(w);
  if (r != SCARD_S_SUCCESS) return;
  ++g_count.tx;

  std::uint32_t c0 = 0, c1 = 0;
  int sent = 0;
  bool ok = count(w, &c0);
  const int data = 1 + pick(w, 2);
  for (int i = 0; ok && i < data; ++i) {
    ok = dataApdu(w);
    ++sent;
  }
  // The key names this process, thread and transaction.
  const std::uint32_t key = static_cast<std::uint32_t>(g_slot & 0xFF) << 24 |
                            static_cast<std::uint32_t>(w.index & 0xFF) << 16 | (++w.seq & 0xFFFF);
  const std::uint8_t k[4] = {static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                             static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
  int markFails = 0;
  int checks = 0;
  if (ok) {
    Bytes resp;
    ok = transmit(w, {0x80, 0xF0, 0x00, 0x00, 0x04, k[0], k[1], k[2], k[3]}, &resp);
    ++sent;
    if (ok && (resp.size() != 2 || resp[0] != 0x90 || resp[1] != 0x00)) {
      ok = judge(w, "begin-mark", {0x90, 0x00}, resp);
    }
    const int n = 1 + pick(w, 3);
    for (int i = 0; ok && i < n; ++i) {
      usleep(static_cast<useconds_t>(pick(w, 1500)));
      ok = transmit(w, {0x80, 0xF2, 0x00, 0x00, 0x04, k[0], k[1], k[2], k[3]}, &resp);
      ++sent;
      ++checks;
      if (!ok) break;
      if (resp.size() != 2 || (resp[0] != 0x90 && resp[0] != 0x6F) || resp[1] != 0x00) {
        ok = judge(w, "check-mark", {0x90, 0x00}, resp);
      } else if (resp[0] != 0x90) {
        ++markFails;
      } else {
        lastOk();
      }
    }
  }
  if (ok) {
    ok = count(w, &c1);
    ++sent;
  }
  if (ok) {
    ++g_count.txok;
    const long delta = static_cast<long>(c1) - static_cast<long>(c0);
    if (w.reader.role == Role::kStrict) {
      if (delta > sent) {
        ++g_count.dbl;
        if (detailWanted(g_count.dbl))
          logLine("dbl reader=\"%s\" key=%08X sent=%d counted=%ld markfails=%d", w.reader.name.c_str(), key, sent,
                  delta, markFails);
      } else if (delta < sent) {
        std::atomic<long>& n = w.reader.nfc ? g_count.rstnfc : g_count.rst;
        ++n;
        if (detailWanted(n))
          logLine("rst reader=\"%s\" key=%08X sent=%d c0=%u c1=%u markfails=%d", w.reader.name.c_str(), key, sent,
                  c0, c1, markFails);
      } else if (markFails > 0) {
        ++g_count.mark;
        if (detailWanted(g_count.mark))
          logLine("mark reader=\"%s\" key=%08X fails=%d of %d", w.reader.name.c_str(), key, markFails, checks);
      }
    }
  }
  if (w.card == 0) return;
  const int end = pick(w, 12);
  if (end == 0) {
    // Leave through a disconnect with a disposition while the transaction
    // is still held; the handle goes with it.
    const DWORD d = randomDisposition(w);
    run(w, kDisconnect, [&] { return SCardDisconnect(w.card, d); });
    dropCard(w);
    return;
  }
  if (end == 1) {
    DWORD proto = 0;
    const DWORD init = pick(w, 2) ? SCARD_RESET_CARD : SCARD_UNPOWER_CARD;
    LONG rr = run(w, kReconnect, [&] {
      return SCardReconnect(w.card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, init, &proto);
    });
    if (rr == SCARD_E_INVALID_HANDLE) dropCard(w);
    if (w.card == 0) return;
  }
  endTransaction(w, randomDisposition(w));
}

void connect(Worker& w) {
  if (w.readers.empty() && !refreshReaders(w)) return;
  if (w.ctx == 0) return;
  ReaderInfo target = w.readers[static_cast<std::size_t>(pick(w, static_cast<int>(w.readers.size())))];
  std::unique_lock<std::shared_mutex> local(g_strictLock, std::defer_lock);
  if (target.role == Role::kStrict) local.lock();
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  LONG r = run(w, kConnect, [&] {
    return SCardConnectA(w.ctx, target.name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h,
                         &proto);
  });
  ++g_count.conn;
  if (r == SCARD_S_SUCCESS) {
    w.card = h;
    w.reader = target;
  } else if (r == SCARD_E_INVALID_HANDLE) {
    w.ctx = 0;
  } else if (r == SCARD_E_UNKNOWN_READER) {
    w.readers.clear();
  }
}

void status(Worker& w) {
  char name[256];
  DWORD nameLen = sizeof name, state = 0, proto = 0, atrLen = 36;
  BYTE atr[36];
  LONG r = run(w, kStatus, [&] { return SCardStatusA(w.card, name, &nameLen, &state, &proto, atr, &atrLen); });
  if (r == SCARD_E_INVALID_HANDLE || r == SCARD_W_REMOVED_CARD) dropCard(w);
  if (r == SCARD_S_SUCCESS && w.reader.name != name) {
    ++g_count.mism;
    if (detailWanted(g_count.mism))
      logLine("mism what=status reader=\"%s\" name=\"%s\"", w.reader.name.c_str(), name);
  }
}

void statusWait(Worker& w) {
  if (w.readers.empty() && !refreshReaders(w)) return;
  // A fresh set of entries whenever the readers changed.
  if (w.stateCount != static_cast<int>(w.readers.size()) + 1) {
    w.stateCount = 0;
    for (const auto& r : w.readers) {
      if (w.stateCount == 3) break;
      w.stateNames[w.stateCount] = r.name;
      w.states[w.stateCount] = SCARD_READERSTATE{};
      ++w.stateCount;
    }
    w.stateNames[w.stateCount] = "\\\\?PnP?\\Notification";
    w.states[w.stateCount] = SCARD_READERSTATE{};
    ++w.stateCount;
  }
  for (int i = 0; i < w.stateCount; ++i) w.states[i].szReader = w.stateNames[i].c_str();
  const DWORD timeout = static_cast<DWORD>(pick(w, 300));
  LONG r = run(w, kWait, [&] {
    return SCardGetStatusChangeA(w.ctx, timeout, w.states, static_cast<DWORD>(w.stateCount));
  });
  ++g_count.waits;
  for (int i = 0; i < w.stateCount; ++i) w.states[i].dwCurrentState = w.states[i].dwEventState;
  if (r == SCARD_E_INVALID_HANDLE) w.ctx = 0;
  if (r == SCARD_E_UNKNOWN_READER) {  // a reader went away: list them again
    w.readers.clear();
    w.stateCount = 0;
  }
}

void cancelOther(Worker& w) {
  Worker& other = *g_workers[static_cast<std::size_t>(pick(w, static_cast<int>(g_workers.size())))];
  const SCARDCONTEXT c = other.ctxShared.load();
  if (c == 0) return;
  run(w, kCancel, [&] { return SCardCancel(c); });
  ++g_count.cancels;
}

void releaseContext(Worker& w) {
  w.ctxShared = 0;
  run(w, kRelease, [&] { return SCardReleaseContext(w.ctx); });
  w.ctx = 0;
  dropCard(w);
  w.readers.clear();
  w.stateCount = 0;
}

void workerLoop(Worker& w) {
  while (!g_stop) {
    if (w.ctx == 0) {
      SCARDCONTEXT c = 0;
      LONG r = run(w, kEstablish, [&] { return SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c); });
      ++g_count.ctx;
      if (r != SCARD_S_SUCCESS) {
        usleep(20000);
        continue;
      }
      w.ctx = c;
      w.ctxShared = c;
      dropCard(w);
      w.readers.clear();
      w.stateCount = 0;
    }
    const int op = pick(w, 100);
    if (w.card == 0) {
      if (op < 70) connect(w);
      else if (op < 85) statusWait(w);
      else if (op < 92) cancelOther(w);
      else if (op < 97) refreshReaders(w);
      else releaseContext(w);
      if (w.card == 0) usleep(2000);
      continue;
    }
    if (op < 50) {
      transaction(w);
    } else if (op < 62) {
      if (w.reader.role == Role::kFree) dataApdu(w);
      else transaction(w);
    } else if (op < 72) {
      status(w);
    } else if (op < 82) {
      statusWait(w);
    } else if (op < 87) {
      cancelOther(w);
    } else if (op < 96) {
      const DWORD d = w.reader.role == Role::kFree ? randomDisposition(w) : SCARD_LEAVE_CARD;
      run(w, kDisconnect, [&] { return SCardDisconnect(w.card, d); });
      dropCard(w);
    } else if (op < 98) {
      refreshReaders(w);
    } else {
      releaseContext(w);
    }
  }
}

// One long command (see the top of the file); the answer, when the client
// lives to get it, must be the WORK's 90 00.
void longCommand(char dev, int ms) {
  Worker w;
  w.index = 99;
  w.rng.seed(static_cast<std::mt19937::result_type>(nowMs()));
  SCARDCONTEXT c = 0;
  if (run(w, kEstablish, [&] { return SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c); }) !=
      SCARD_S_SUCCESS) {
    return;
  }
  w.ctx = c;
  if (refreshReaders(w)) {
    for (const ReaderInfo& r : w.readers) {
      const bool mini = r.name.find("Mini") != std::string::npos;
      if ((dev == 'N' && r.nfc) || (dev == 'B' && mini) || (dev == 'A' && !r.nfc && !mini)) w.reader = r;
    }
  }
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  if (!w.reader.name.empty() &&
      run(w, kConnect, [&] {
        return SCardConnectA(w.ctx, w.reader.name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                             &h, &proto);
      }) == SCARD_S_SUCCESS) {
    w.card = h;
    const bool strict = w.reader.role == Role::kStrict;
    if (!strict || run(w, kBegin, [&] { return SCardBeginTransaction(w.card); }) == SCARD_S_SUCCESS) {
      logLine("long reader=\"%s\" ms=%d", w.reader.name.c_str(), ms);
      Bytes resp;
      const Bytes apdu = {0x80, 0xE0, static_cast<std::uint8_t>(ms >> 8), static_cast<std::uint8_t>(ms & 0xFF)};
      if (transmit(w, apdu, &resp)) judge(w, "work", {0x90, 0x00}, resp);
      if (strict && w.card != 0) endTransaction(w, SCARD_LEAVE_CARD);
    }
    if (w.card != 0) run(w, kDisconnect, [&] { return SCardDisconnect(w.card, SCARD_LEAVE_CARD); });
  }
  run(w, kRelease, [&] { return SCardReleaseContext(w.ctx); });
}

void writeStats() {
  logLine("stat apdus=%ld tx=%ld txok=%ld conn=%ld waits=%ld cancels=%ld ctx=%ld lastok=%lld mism=%ld dbl=%ld rst=%ld "
          "bad=%ld stuck=%ld garbled=%ld mark=%ld rstnfc=%ld",
          g_count.apdus.load(), g_count.tx.load(), g_count.txok.load(), g_count.conn.load(), g_count.waits.load(),
          g_count.cancels.load(), g_count.ctx.load(), static_cast<long long>(g_count.lastOk.load()),
          g_count.mism.load(), g_count.dbl.load(), g_count.rst.load(), g_count.bad.load(), g_count.stuck.load(),
          g_count.garbled.load(), g_count.mark.load(), g_count.rstnfc.load());
}

// Watches the workers' calls; one that runs past the bound is reported
// once, with its name.
void watchdog() {
  std::int64_t lastStat = nowMs();
  while (!g_stop) {
    usleep(200000);
    const std::int64_t now = nowMs();
    for (auto& w : g_workers) {
      const int call = w->call.load();
      if (call != kNone && now - w->since.load() > stress::kStuckMs && !w->reported.exchange(true)) {
        ++g_count.stuck;
        logLine("stuck thread=%d call=%s ms=%lld reader=\"%s\"", w->index, kCallName[call],
                static_cast<long long>(now - w->since.load()), w->reader.name.c_str());
      }
    }
    if (now - lastStat >= 1000) {
      writeStats();
      lastStat = now;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: stress_client SLOT THREADS LOG SEED\n");
    return 2;
  }
  g_slot = std::atoi(argv[1]);
  const int threads = std::max(1, std::atoi(argv[2]));
  g_log = open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_log < 0) return 2;
  const unsigned long seed = std::strtoul(argv[4], nullptr, 10);
  logLine("start slot=%d pid=%d threads=%d", g_slot, static_cast<int>(getpid()), threads);

  for (int i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>();
    w->index = i;
    w->rng.seed(static_cast<std::mt19937::result_type>(seed * 131 + static_cast<unsigned long>(i)));
    g_workers.push_back(std::move(w));
  }
  std::vector<std::thread> pool;
  for (auto& w : g_workers) pool.emplace_back([&w] { workerLoop(*w); });
  std::thread dog(watchdog);

  // The supervisor closes our standard input to end the run; before that it
  // may ask for long commands.
  std::vector<std::thread> longs;
  std::string line;
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line.size() >= 4 && line[0] == 'L') {
      const int ms = std::atoi(line.c_str() + 3);
      if (ms > 0 && ms < 60000) longs.emplace_back(longCommand, line[1], ms);
    }
    line.clear();
  }
  g_stop = true;
  for (auto& t : pool) t.join();
  for (auto& t : longs) t.join();
  dog.join();
  for (auto& w : g_workers) {
    if (w->card != 0) SCardDisconnect(w->card, SCARD_LEAVE_CARD);
    if (w->ctx != 0) SCardReleaseContext(w->ctx);
  }
  writeStats();
  {
    std::lock_guard<std::mutex> g(g_codesLock);
    for (const auto& [key, n] : g_codes)
      logLine("code %s 0x%08lX %ld", kCallName[key.first], static_cast<unsigned long>(key.second), n);
  }
  for (int c2 = 1; c2 < kCallCount; ++c2) logLine("maxcall %s %lld", kCallName[c2], static_cast<long long>(g_maxCall[c2].load()));
  logLine("final");
  return 0;
}
