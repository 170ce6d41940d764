// The PC/SC surface: a sequence of SCard* calls with fuzzed arguments
// (buffer sizes, SCARD_AUTOALLOCATE, reader names, share modes, protocols,
// dispositions, APDUs, control codes) over a fake token (1209:4d01) and a
// fake contactless reader (1209:4e01) that answer from the fuzz input.
//
// Input: n (1..24 operations), n operation bytes, a parameter block (1-byte
// length, bytes; read in order by the operations, zeros once used up), then
// the device script (common/fake_hid.h). Every input ends with its cards
// disconnected and its contexts released, so the next one starts afresh.
//
// Operation byte, low 4 bits:
//   0 SCardEstablishContext (bit 7: the handshake form)
//   1 SCardListReaders A (bit 4: wide; bit 5: SCARD_AUTOALLOCATE, bit 6: size
//     query, else a buffer of the size given)
//   2 SCardConnect (bit 4: wide; bit 5: a fuzzed name, else a listed one)
//   3 SCardTransmit (bits 4-5: T=0, T=1, raw or no PCI; buffer size given)
//   4 SCardControl      5 SCardStatus (bits as for 1)
//   6 SCardBeginTransaction                 7 SCardEndTransaction
//   8 SCardDisconnect   9 SCardReconnect    10 SCardGetStatusChange (time-out 0)
//   11 SCardReleaseContext                  12 SCardCancel / SCardIsValidContext
//   13 SCardFreeMemory of the last allocation
//   14 SCardState, GlobalActiveTransactionCount, pcsc_stringify_error
//   15 a second passes
// Bits 4 upward pick a context or card by index where a call needs one;
// a stale or made-up handle is tried too (bit 7).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/fake_hid.h"
#include "common/fuzz_check.h"
#include "common/fuzz_input.h"
#include "common/guarded.h"
#include "common/reader_setup.h"
#include "morvex/winscard.h"
#include "platform/clock.h"

namespace {

using mvxfuzz::FuzzInput;

struct Session {
  std::vector<SCARDCONTEXT> contexts;
  std::vector<SCARDHANDLE> cards;
  std::vector<std::string> readers;  // from the last listing
  std::vector<std::pair<SCARDCONTEXT, void*>> allocations;
};

constexpr DWORD kControlCodes[] = {0x00312000, 0x00312004, 0x00312008, SCARD_CTL_CODE(3400), 0};
constexpr DWORD kDispositions[] = {SCARD_LEAVE_CARD, SCARD_RESET_CARD, SCARD_UNPOWER_CARD, SCARD_EJECT_CARD, 7};

template <typename T>
T pick(const std::vector<T>& v, std::uint8_t op, T made) {
  if ((op & 0x80) || v.empty()) return made;
  return v[(op >> 4) % v.size()];
}

std::u16string widen(const std::string& s) {
  std::u16string w;
  for (char c : s) w.push_back(static_cast<char16_t>(static_cast<signed char>(c)));
  return w;
}

// A multi-string: names, each NUL-terminated, and a final NUL.
template <typename C>
void readMulti(const C* multi, DWORD count, std::vector<std::string>& out) {
  out.clear();
  if (multi == nullptr) return;
  std::string cur;
  for (DWORD i = 0; i < count; ++i) {
    if (multi[i] == 0) {
      if (cur.empty()) break;
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(multi[i] & 0xFF));
    }
  }
}

template <typename C, typename F>
void listOrStatus(Session& s, FuzzInput& p, std::uint8_t op, F call, bool listing) {
  const SCARDCONTEXT ctx = pick<SCARDCONTEXT>(s.contexts, op, 0x7777);
  if (op & 0x20) {
    C* allocated = nullptr;
    DWORD n = SCARD_AUTOALLOCATE;
    const LONG rc = call(reinterpret_cast<C*>(&allocated), &n);
    if (rc == SCARD_S_SUCCESS) {
      FUZZ_CHECK(allocated != nullptr);
      FUZZ_CHECK(allocated[n - 1] == 0);
      if (listing) readMulti(allocated, n, s.readers);
      s.allocations.emplace_back(ctx, allocated);
    }
  } else if (op & 0x40) {
    DWORD n = 0;
    call(nullptr, &n);
  } else {
    const DWORD size = p.byte();
    std::unique_ptr<C[]> buffer(new C[size + 1]);
    DWORD n = size;
    const LONG rc = call(size ? buffer.get() : nullptr, &n);
    if (rc == SCARD_S_SUCCESS && size) {
      FUZZ_CHECK(n <= size);
      if (listing) readMulti(buffer.get(), n, s.readers);
    }
  }
}

void run(Session& s, FuzzInput& p, std::uint8_t op) {
  const SCARDCONTEXT ctx = pick<SCARDCONTEXT>(s.contexts, op, 0x7777);
  const SCARDHANDLE card = pick<SCARDHANDLE>(s.cards, op, 0x6666);
  switch (op & 0x0F) {
    case 0: {
      if (op & 0x80) {
        std::uint8_t challenge[8];
        for (auto& b : challenge) b = p.byte();
        SCardEstablishContext(SCARD_SCOPE_USER, MORVEX_HANDSHAKE_MAGIC, challenge, nullptr);
        break;
      }
      SCARDCONTEXT h = 0;
      if (SCardEstablishContext(op >> 4, nullptr, nullptr, &h) == SCARD_S_SUCCESS) s.contexts.push_back(h);
      break;
    }
    case 1:
      if (op & 0x10) {
        listOrStatus<char16_t>(s, p, op, [&](char16_t* b, DWORD* n) {
          return SCardListReadersW(ctx, nullptr, reinterpret_cast<LPWSTR>(b), n); }, true);
      } else {
        listOrStatus<char>(s, p, op, [&](char* b, DWORD* n) { return SCardListReadersA(ctx, nullptr, b, n); }, true);
      }
      break;
    case 2: {
      std::string name = (op & 0x20) || s.readers.empty() ? p.text(80) : s.readers[p.byte() % s.readers.size()];
      const DWORD share = 1 + p.byte() % 4;
      const DWORD protocols = p.byte() % 4 | ((p.byte() & 1) ? SCARD_PROTOCOL_RAW : 0);
      SCARDHANDLE h = 0;
      DWORD active = 0;
      LONG rc;
      if (op & 0x10) {
        const std::u16string w = widen(name);
        rc = SCardConnectW(ctx, reinterpret_cast<LPCWSTR>(w.c_str()), share, protocols, &h, &active);
      } else {
        rc = SCardConnectA(ctx, name.c_str(), share, protocols, &h, &active);
      }
      if (rc == SCARD_S_SUCCESS) s.cards.push_back(h);
      break;
    }
    case 3: {
      const SCARD_IO_REQUEST* pci[] = {SCARD_PCI_T0, SCARD_PCI_T1, SCARD_PCI_RAW, nullptr};
      // Both buffers end at an inaccessible page: an overrun faults.
      mvxfuzz::GuardedBlock apdu(p.shortRun());
      const DWORD size = p.u16() % 600;
      mvxfuzz::GuardedBlock recv(size);
      DWORD n = size;
      const LONG rc = SCardTransmit(card, pci[(op >> 4) & 3], apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                                    recv.data(), &n);
      if (rc == SCARD_S_SUCCESS) FUZZ_CHECK(n <= size);
      break;
    }
    case 4: {
      const DWORD code = kControlCodes[p.byte() % 5];
      mvxfuzz::GuardedBlock in(p.shortRun());
      const DWORD size = p.byte();
      mvxfuzz::GuardedBlock out(size);
      DWORD n = 0;
      SCardControl(card, code, in.data(), static_cast<DWORD>(in.size()), out.data(), size, &n);
      break;
    }
    case 5: {
      DWORD state = 0, protocol = 0, atrLen = 36;
      BYTE atr[36];
      if (op & 0x10) {
        listOrStatus<char16_t>(s, p, op, [&](char16_t* b, DWORD* n) {
          return SCardStatusW(card, reinterpret_cast<LPWSTR>(b), n, &state, &protocol, atr, &atrLen); }, false);
      } else {
        listOrStatus<char>(s, p, op, [&](char* b, DWORD* n) {
          return SCardStatusA(card, b, n, &state, &protocol, atr, &atrLen); }, false);
      }
      break;
    }
    case 6: SCardBeginTransaction(card); break;
    case 7: SCardEndTransaction(card, kDispositions[p.byte() % 5]); break;
    case 8:
      if (SCardDisconnect(card, kDispositions[p.byte() % 5]) == SCARD_S_SUCCESS) {
        for (auto it = s.cards.begin(); it != s.cards.end(); ++it) {
          if (*it == card) {
            s.cards.erase(it);
            break;
          }
        }
      }
      break;
    case 9: {
      DWORD active = 0;
      SCardReconnect(card, 1 + p.byte() % 4, p.byte() % 4, kDispositions[p.byte() % 5], &active);
      break;
    }
    case 10: {
      std::vector<std::string> names = s.readers;
      names.push_back("\\\\?PnP?\\Notification");
      names.push_back(p.text(40));
      std::vector<SCARD_READERSTATE> states(names.size());
      for (std::size_t i = 0; i < names.size(); ++i) {
        states[i] = SCARD_READERSTATE{};
        states[i].szReader = names[i].c_str();
        states[i].dwCurrentState = p.u16();
      }
      const DWORD count = p.byte() % (states.size() + 1);
      SCardGetStatusChangeA(ctx, 0, count ? states.data() : nullptr, count);
      for (const SCARD_READERSTATE& r : states) FUZZ_CHECK(r.cbAtr <= sizeof r.rgbAtr);
      break;
    }
    case 11:
      if (SCardReleaseContext(ctx) == SCARD_S_SUCCESS) {
        for (auto it = s.contexts.begin(); it != s.contexts.end(); ++it) {
          if (*it == ctx) {
            s.contexts.erase(it);
            break;
          }
        }
        // Its blocks went with it.
        for (auto it = s.allocations.begin(); it != s.allocations.end();) {
          it = it->first == ctx ? s.allocations.erase(it) : it + 1;
        }
      }
      break;
    case 12:
      SCardCancel(ctx);
      SCardIsValidContext(ctx);
      break;
    case 13:
      if (!s.allocations.empty()) {
        SCardFreeMemory(s.allocations.back().first, s.allocations.back().second);
        s.allocations.pop_back();
      }
      break;
    case 14: {
      DWORD state = 0, protocol = 0, atrLen = p.byte() % 40;
      BYTE atr[40];
      SCardState(card, &state, &protocol, atr, &atrLen);
      (void)GlobalActiveTransactionCount();
      FUZZ_CHECK(pcsc_stringify_error(static_cast<LONG>(p.u32())) != nullptr);
      break;
    }
    default:
      morvex::advanceTickForTesting(1001);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    mvxfuzz::setUpReaderProcess();
    mvxfuzz::fakeHidSetDevices({{0x1209, 0x4d01, "/dev/hidraw-fuzz-token"}, {0x1209, 0x4e01, "/dev/hidraw-fuzz-nfc"},
                                {0x1209, 0x4d02, "/dev/hidraw-unopenable"}});
    return true;
  }();
  (void)ready;
  mvxfuzz::nextInput();
  FuzzInput in(data, size);
  const std::vector<std::uint8_t> ops = in.bytes(1 + in.byte() % 24);
  const std::vector<std::uint8_t> params = in.shortRun();
  const std::size_t used = size - in.remaining();
  mvxfuzz::fakeHidLoad(data + used, size - used);
  FuzzInput p(params.data(), params.size());

  Session s;
  for (std::uint8_t op : ops) run(s, p, op);

  for (SCARDHANDLE h : s.cards) SCardDisconnect(h, SCARD_LEAVE_CARD);
  for (auto& a : s.allocations) SCardFreeMemory(a.first, a.second);
  for (SCARDCONTEXT c : s.contexts) SCardReleaseContext(c);
  return 0;
}
