// SCARD_AUTOALLOCATE over the simulated devices, through the production
// library: every length argument that can carry the value either gets a
// block of the library's or is refused without a byte written, and blocks
// given back leave nothing behind on a long-lived context.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "morvex/winscard.h"
#include "testing/sim_harness.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's own count (its allocator replaces malloc's).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

constexpr char kToken[] = "Morvex Token 00";
constexpr char kNfc[] = "Morvex NFC Reader 01";  // sorts before the token
constexpr std::uintptr_t kSlotSentinel = 0x5A5A5A5A5A5A5A5AULL;
constexpr std::uint64_t kCanary = 0xC0FFEEC0FFEEC0FFULL;

// Where a caller's out pointer points: the pointer variable an allocating
// call fills, and the bytes after it, which no call may touch.
struct PointerSlot {
  std::uintptr_t value = kSlotSentinel;
  std::uint64_t after[4] = {kCanary, kCanary, kCanary, kCanary};
  bool afterIntact() const {
    for (std::uint64_t a : after) {
      if (a != kCanary) return false;
    }
    return true;
  }
};

// What a length argument set to SCARD_AUTOALLOCATE must give.
enum class Expect {
  kBlock,    // SCARD_S_SUCCESS, a new block in the slot, the length written
  kRefused,  // SCARD_E_INVALID_PARAMETER, nothing written, no device access
  kFixed,    // the function's fixed result; it reads and writes nothing
};

enum class Content { kNone, kNarrowText, kWideText, kAtr };

struct LengthCase {
  const char* name;  // function and argument
  // Calls the function with `out` as the buffer argument (the address of
  // the pointer variable) and `length` as the length argument.
  std::function<LONG(SCARDCONTEXT, SCARDHANDLE, void* out, DWORD* length)> call;
  Expect expect;
  LONG fixedResult;  // kFixed only
  Content content;
  const char* firstText;  // kNarrowText/kWideText: the first string in the block
};

LPSTR narrow(void* p) { return static_cast<LPSTR>(p); }
LPWSTR wide(void* p) { return static_cast<LPWSTR>(p); }
LPBYTE bytes(void* p) { return static_cast<LPBYTE>(p); }

const LengthCase kLengthCases[] = {
    {"SCardListReadersA pcchReaders",
     [](SCARDCONTEXT c, SCARDHANDLE, void* out, DWORD* n) { return SCardListReadersA(c, nullptr, narrow(out), n); },
     Expect::kBlock, 0, Content::kNarrowText, kNfc},
    {"SCardListReadersW pcchReaders",
     [](SCARDCONTEXT c, SCARDHANDLE, void* out, DWORD* n) { return SCardListReadersW(c, nullptr, wide(out), n); },
     Expect::kBlock, 0, Content::kWideText, kNfc},
    {"SCardStatusA pcchReaderLen",
     [](SCARDCONTEXT, SCARDHANDLE h, void* out, DWORD* n) {
       return SCardStatusA(h, narrow(out), n, nullptr, nullptr, nullptr, nullptr);
     },
     Expect::kBlock, 0, Content::kNarrowText, kToken},
    {"SCardStatusW pcchReaderLen",
     [](SCARDCONTEXT, SCARDHANDLE h, void* out, DWORD* n) {
       return SCardStatusW(h, wide(out), n, nullptr, nullptr, nullptr, nullptr);
     },
     Expect::kBlock, 0, Content::kWideText, kToken},
    {"SCardStatusA pcbAtrLen",
     [](SCARDCONTEXT, SCARDHANDLE h, void* out, DWORD* n) {
       return SCardStatusA(h, nullptr, nullptr, nullptr, nullptr, bytes(out), n);
     },
     Expect::kBlock, 0, Content::kAtr, nullptr},
    {"SCardStatusW pcbAtrLen",
     [](SCARDCONTEXT, SCARDHANDLE h, void* out, DWORD* n) {
       return SCardStatusW(h, nullptr, nullptr, nullptr, nullptr, bytes(out), n);
     },
     Expect::kBlock, 0, Content::kAtr, nullptr},
    {"SCardState pcbAtrLen",
     [](SCARDCONTEXT, SCARDHANDLE h, void* out, DWORD* n) { return SCardState(h, nullptr, nullptr, bytes(out), n); },
     Expect::kBlock, 0, Content::kAtr, nullptr},
    {"SCardTransmit pcbRecvLength",
     [](SCARDCONTEXT, SCARDHANDLE h, void* out, DWORD* n) {
       const BYTE getChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
       return SCardTransmit(h, SCARD_PCI_T1, getChallenge, sizeof getChallenge, nullptr, bytes(out), n);
     },
     Expect::kRefused, 0, Content::kNone, nullptr},
    {"SCardListReaderGroupsA pcchGroups",
     [](SCARDCONTEXT c, SCARDHANDLE, void* out, DWORD* n) { return SCardListReaderGroupsA(c, narrow(out), n); },
     Expect::kFixed, SCARD_E_UNEXPECTED, Content::kNone, nullptr},
    {"SCardListReaderGroupsW pcchGroups",
     [](SCARDCONTEXT c, SCARDHANDLE, void* out, DWORD* n) { return SCardListReaderGroupsW(c, wide(out), n); },
     Expect::kFixed, SCARD_E_UNEXPECTED, Content::kNone, nullptr},
    {"SCardGetAttrib pcbAttrLen (ATR)",
     [](SCARDCONTEXT, SCARDHANDLE h, void* out, DWORD* n) { return SCardGetAttrib(h, 0x00090303, bytes(out), n); },
     Expect::kBlock, 0, Content::kAtr, nullptr},
    {"SCardListCardsA pcchCards",
     [](SCARDCONTEXT c, SCARDHANDLE, void* out, DWORD* n) {
       return SCardListCardsA(c, nullptr, nullptr, 0, narrow(out), n);
     },
     Expect::kFixed, SCARD_E_UNEXPECTED, Content::kNone, nullptr},
    {"SCardListCardsW pcchCards",
     [](SCARDCONTEXT c, SCARDHANDLE, void* out, DWORD* n) {
       return SCardListCardsW(c, nullptr, nullptr, 0, wide(out), n);
     },
     Expect::kFixed, SCARD_E_UNEXPECTED, Content::kNone, nullptr},
    {"SCardListInterfacesA pcguidInterfaces",
     [](SCARDCONTEXT c, SCARDHANDLE, void* out, DWORD* n) { return SCardListInterfacesA(c, "card", out, n); },
     Expect::kFixed, SCARD_E_UNEXPECTED, Content::kNone, nullptr},
    {"SCardListInterfacesW pcguidInterfaces",
     [](SCARDCONTEXT c, SCARDHANDLE, void* out, DWORD* n) {
       const MVX_WCHAR card[] = {'c', 0};
       return SCardListInterfacesW(c, card, out, n);
     },
     Expect::kFixed, SCARD_E_UNEXPECTED, Content::kNone, nullptr},
    {"SCardGetCardTypeProviderNameA pcchProvider",
     [](SCARDCONTEXT c, SCARDHANDLE, void* out, DWORD* n) {
       return SCardGetCardTypeProviderNameA(c, "card", 1, narrow(out), n);
     },
     Expect::kFixed, SCARD_E_UNEXPECTED, Content::kNone, nullptr},
    {"SCardGetCardTypeProviderNameW pcchProvider",
     [](SCARDCONTEXT c, SCARDHANDLE, void* out, DWORD* n) {
       const MVX_WCHAR card[] = {'c', 0};
       return SCardGetCardTypeProviderNameW(c, card, 1, wide(out), n);
     },
     Expect::kFixed, SCARD_E_UNEXPECTED, Content::kNone, nullptr},
    {"SCardReadCacheA DataLen",
     [](SCARDCONTEXT c, SCARDHANDLE, void* out, DWORD* n) {
       char name[] = "name";
       return SCardReadCacheA(c, nullptr, 1, name, bytes(out), n);
     },
     Expect::kFixed, SCARD_W_CACHE_ITEM_NOT_FOUND, Content::kNone, nullptr},
    {"SCardReadCacheW DataLen",
     [](SCARDCONTEXT c, SCARDHANDLE, void* out, DWORD* n) {
       MVX_WCHAR name[] = {'n', 0};
       return SCardReadCacheW(c, nullptr, 1, name, bytes(out), n);
     },
     Expect::kFixed, SCARD_W_CACHE_ITEM_NOT_FOUND, Content::kNone, nullptr},
};

// The first string of a block, wide units narrowed (the names are ASCII).
std::string firstString(const void* block, Content content, DWORD length) {
  std::string s;
  if (content == Content::kNarrowText) {
    const char* p = static_cast<const char*>(block);
    for (DWORD i = 0; i < length && p[i] != 0; ++i) s.push_back(p[i]);
  } else {
    const MVX_WCHAR* p = static_cast<const MVX_WCHAR*>(block);
    for (DWORD i = 0; i < length && p[i] != 0; ++i) s.push_back(static_cast<char>(p[i]));
  }
  return s;
}

// The test card's commands the simulated token received since `clear`.
std::string tokenCommands(mvxsim::SimDaemon& sim) { return sim.ctl("commands", "token"); }

TEST(AutoAllocate, EveryLengthArgumentGetsABlockOrIsRefusedWithoutAByteWritten) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT ctx = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  ASSERT_EQ(SCardConnectA(ctx, kToken, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
            SCARD_S_SUCCESS);

  for (const LengthCase& c : kLengthCases) {
    SCOPED_TRACE(c.name);
    PointerSlot slot;
    DWORD length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(sim.ctl("commands", "token", "clear"), "ok");
    const LONG rv = c.call(ctx, card, &slot.value, &length);
    EXPECT_TRUE(slot.afterIntact()) << "bytes after the pointer variable were written";
    switch (c.expect) {
      case Expect::kBlock: {
        ASSERT_EQ(rv, SCARD_S_SUCCESS);
        ASSERT_NE(slot.value, kSlotSentinel) << "no block was handed out";
        ASSERT_NE(slot.value, 0u);
        EXPECT_NE(length, SCARD_AUTOALLOCATE);
        EXPECT_GT(length, 0u);
        const void* block = reinterpret_cast<const void*>(slot.value);
        if (c.content == Content::kAtr) {
          const BYTE first = *static_cast<const BYTE*>(block);
          EXPECT_TRUE(first == 0x3B || first == 0x3F) << "not an ATR: " << int{first};
        } else {
          EXPECT_EQ(firstString(block, c.content, length), c.firstText);
        }
        EXPECT_EQ(SCardFreeMemory(ctx, block), SCARD_S_SUCCESS);
        break;
      }
      case Expect::kRefused:
        EXPECT_EQ(rv, SCARD_E_INVALID_PARAMETER);
        EXPECT_EQ(slot.value, kSlotSentinel) << "the pointer variable was written";
        EXPECT_EQ(length, SCARD_AUTOALLOCATE) << "the length was written";
        EXPECT_EQ(tokenCommands(sim), "ok") << "the call reached the device";
        break;
      case Expect::kFixed:
        EXPECT_EQ(rv, c.fixedResult);
        EXPECT_EQ(slot.value, kSlotSentinel) << "the pointer variable was written";
        EXPECT_EQ(length, SCARD_AUTOALLOCATE) << "the length was written";
        break;
    }
  }
  // The handle still works after the refusals.
  BYTE response[16];
  DWORD responseLength = sizeof response;
  const BYTE select[] = {0x00, 0xA4, 0x04, 0x00};
  EXPECT_EQ(SCardTransmit(card, SCARD_PCI_T1, select, sizeof select, nullptr, response, &responseLength),
            SCARD_S_SUCCESS);
  EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardReleaseContext(ctx), SCARD_S_SUCCESS);
}

// Bytes the process's allocator has handed out and not yet taken back.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;  // large blocks are mapped on their own
#endif
}

// One churn round: three listings held at once, given back out of order
// (the middle one first), and the middle one given back again.
bool churnRound(SCARDCONTEXT ctx) {
  char* blocks[3] = {};
  for (char*& b : blocks) {
    DWORD length = SCARD_AUTOALLOCATE;
    if (SCardListReadersA(ctx, nullptr, reinterpret_cast<char*>(&b), &length) != SCARD_S_SUCCESS) return false;
  }
  return SCardFreeMemory(ctx, blocks[1]) == SCARD_S_SUCCESS && SCardFreeMemory(ctx, blocks[0]) == SCARD_S_SUCCESS &&
         SCardFreeMemory(ctx, blocks[2]) == SCARD_S_SUCCESS && SCardFreeMemory(ctx, blocks[1]) == SCARD_S_SUCCESS;
}

// Every block given back takes its record with it: after tens of thousands
// of blocks handed out and given back, the context holds no more memory than
// after the first few. (A record left behind per block costs at least one
// pointer each, and the list grows by doubling: hundreds of kilobytes here.)
TEST(AutoAllocate, BlocksGivenBackLeaveNothingBehindOnALongLivedContext) {
  constexpr int kWarmUpRounds = 500;
  constexpr int kRounds = 15000;  // 45,000 blocks
  constexpr std::size_t kAllowedGrowth = 64 * 1024;
  mvxsim::SimDaemon sim;
  SCARDCONTEXT ctx = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
  for (int i = 0; i < kWarmUpRounds; ++i) ASSERT_TRUE(churnRound(ctx));
  const std::size_t before = heapInUse();
  ASSERT_GT(before, 0u) << "the allocator reports nothing; the check would prove nothing";
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(churnRound(ctx)) << "round " << i;
  const std::size_t after = heapInUse();
  EXPECT_LT(after, before + kAllowedGrowth) << "in use before: " << before << ", after: " << after;

  // A block still held is still the caller's after all that churn.
  char* kept = nullptr;
  DWORD length = SCARD_AUTOALLOCATE;
  ASSERT_EQ(SCardListReadersA(ctx, nullptr, reinterpret_cast<char*>(&kept), &length), SCARD_S_SUCCESS);
  ASSERT_TRUE(churnRound(ctx));
  EXPECT_EQ(std::string(kept), kNfc);
  EXPECT_EQ(SCardReleaseContext(ctx), SCARD_S_SUCCESS);  // frees the kept block
}

}  // namespace
