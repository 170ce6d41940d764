// Contexts, the authentication handshake, caller memory and the fixed
// results, driven through the production library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morvex/winscard.h"
#include "morvex_settings.h"
#include "oracle.h"

namespace {

// Calls the exported functions directly and checks what they return and what they leave untouched.
// Most tests prefill an output with a marker value and look for it afterwards, which tells a call
// that wrote nothing from one that wrote a plausible result. Several tests also open one context
// before and one after the step under test: handles are numbered consecutively, so a difference of
// exactly 1 proves that the step used no handle. That makes them depend on no other thread opening
// contexts meanwhile.
constexpr SCARDCONTEXT kSentinelContext = static_cast<SCARDCONTEXT>(0x5A5A5A5A5A5A5A5AL);

// Returns a new live context that the caller must release. Starting from the sentinel catches a
// call that reports success without writing the handle.
SCARDCONTEXT establish(DWORD scope = SCARD_SCOPE_USER) {
  SCARDCONTEXT h = kSentinelContext;
  EXPECT_EQ(SCardEstablishContext(scope, nullptr, nullptr, &h), SCARD_S_SUCCESS);
  EXPECT_NE(h, kSentinelContext);
  return h;
}

// ---- the authentication handshake ------------------------------------------

TEST(Handshake, AnswersTheRetailMacOfTheChallengeAndCreatesNoContext) {
  // Fixed inputs that include the all-zero and all-ones blocks and bytes with the top bit set.
  const std::uint8_t challenges[][8] = {
      {0, 0, 0, 0, 0, 0, 0, 0},
      {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x80, 0x00, 0x00, 0x01, 0x7F, 0xFE, 0x10, 0x42},
  };
  // Stays open through the loop, as the starting point for the handle count below.
  SCARDCONTEXT before = establish();
  for (const auto& challenge : challenges) {
    // Twice the size of a challenge: the 0xEE bytes in the second half show any write past the
    // eighth byte.
    std::uint8_t buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    std::memcpy(buffer, challenge, 8);
    SCARDCONTEXT h = kSentinelContext;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, MORVEX_HANDSHAKE_MAGIC, buffer, &h),
              SCARD_S_SUCCESS);
    EXPECT_EQ(h, kSentinelContext) << "the handshake must not write phContext";
    // Computed from the constant table, since buffer already holds the library's answer by now.
    auto expected = apitest::oracleRetailMac(morvex::settings::kHandshakeKey, challenge);
    EXPECT_EQ(0, std::memcmp(buffer, expected.data(), 8));
    for (int i = 8; i < 16; ++i) EXPECT_EQ(buffer[i], 0xEE) << "wrote past the challenge";
    EXPECT_EQ(SCardIsValidContext(h), SCARD_E_INVALID_HANDLE);
  }
  // No handle was used up by the handshakes.
  SCARDCONTEXT after = establish();
  // If before is 7, after must be 8, although four handshakes ran in between.
  EXPECT_EQ(after, before + 1);
  SCardReleaseContext(before);
  SCardReleaseContext(after);
}

TEST(Handshake, WithoutChallengeBufferIsRefusedAndWritesNothing) {
  // The same counting as above, here showing that a refused handshake takes no handle either.
  SCARDCONTEXT before = establish();
  SCARDCONTEXT h = kSentinelContext;
  EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, MORVEX_HANDSHAKE_MAGIC, nullptr, &h),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(h, kSentinelContext);
  SCARDCONTEXT after = establish();
  EXPECT_EQ(after, before + 1);
  SCardReleaseContext(before);
  SCardReleaseContext(after);
}

TEST(Handshake, OtherReservedValuesMakeOrdinaryContexts) {
  std::uint8_t challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint8_t copy[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Only the whole pointer-sized value 0x80000001 selects the handshake.
  LPCVOID almost = reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(0x180000001ULL));
  // The low 32 bits of almost are 0x80000001, so a comparison cut to 32 bits would take it for the
  // handshake. Then h would keep the sentinel and challenge would be overwritten; the checks below
  // rule out both.
  SCARDCONTEXT h = kSentinelContext;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, almost, challenge, &h), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardIsValidContext(h), SCARD_S_SUCCESS);
  EXPECT_EQ(0, std::memcmp(challenge, copy, 8));
  SCardReleaseContext(h);
}

// ---- establish, check, release ----------------------------------------------

TEST(Contexts, NullContextPointerIsRefusedAndUsesNoHandle) {
  SCARDCONTEXT before = establish();
  // The refusal has to come before a handle is assigned; otherwise the next context would be
  // before + 2.
  EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, nullptr),
            SCARD_E_INVALID_PARAMETER);
  SCARDCONTEXT after = establish();
  EXPECT_EQ(after, before + 1);
  SCardReleaseContext(before);
  SCardReleaseContext(after);
}

TEST(Contexts, EveryScopeGivesTheSameKindOfContext) {
  // The last two values are not defined scopes. They must work as well, since the scope is not
  // checked.
  const DWORD scopes[] = {SCARD_SCOPE_USER, SCARD_SCOPE_TERMINAL, SCARD_SCOPE_SYSTEM, 0x1234,
                          static_cast<DWORD>(-2)};
  std::vector<SCARDCONTEXT> handles;
  // All the contexts stay open together, so each handle must be new and one above the last.
  for (DWORD scope : scopes) handles.push_back(establish(scope));
  for (std::size_t i = 0; i < handles.size(); ++i) {
    EXPECT_EQ(SCardIsValidContext(handles[i]), SCARD_S_SUCCESS);
    // SCARDCONTEXT is signed, so this rules out zero and also a 32-bit value that was
    // sign-extended to a negative one.
    EXPECT_GT(handles[i], 0);
    EXPECT_LE(handles[i], 0xFFFFFFFFL) << "handles are zero-extended 32-bit values";
    if (i > 0) {
      EXPECT_EQ(handles[i], handles[i - 1] + 1);
    }
  }
  for (SCARDCONTEXT h : handles) EXPECT_EQ(SCardReleaseContext(h), SCARD_S_SUCCESS);
}

TEST(Contexts, InvalidHandlesAreRejectedByEveryContextFunction) {
  SCARDCONTEXT live = establish();
  SCARDCONTEXT released = establish();
  ASSERT_EQ(SCardReleaseContext(released), SCARD_S_SUCCESS);
  // In order: the null handle, one that was valid until just now, one far above any issued here,
  // the live handle with bit 32 or bit 63 added, and all ones. The two altered handles have the
  // right low 32 bits, so they are rejected only if the full 64-bit value is compared.
  const SCARDCONTEXT invalid[] = {
      0,
      released,
      live + 1000,
      static_cast<SCARDCONTEXT>(static_cast<unsigned long>(live) | (1UL << 32)),
      static_cast<SCARDCONTEXT>(static_cast<unsigned long>(live) | (1UL << 63)),
      -1,
  };
  for (SCARDCONTEXT h : invalid) {
    SCOPED_TRACE(testing::Message() << "handle 0x" << std::hex << h);
    EXPECT_EQ(SCardIsValidContext(h), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardCancel(h), SCARD_E_INVALID_HANDLE);
    // Zero is left out because SCardFreeMemory accepts it and returns success, which the
    // FreeMemory test checks.
    if (h != 0) {
      // A stack variable, so the call must reject the handle without trying to free the address.
      int block = 0;
      EXPECT_EQ(SCardFreeMemory(h, &block), SCARD_E_INVALID_HANDLE);
    }
    // Release always succeeds and changes nothing.
    EXPECT_EQ(SCardReleaseContext(h), SCARD_S_SUCCESS);
    // Checked after every release: with live plus bit 32, a release that looked only at the low 32
    // bits would have closed live.
    EXPECT_EQ(SCardIsValidContext(live), SCARD_S_SUCCESS);
  }
  EXPECT_EQ(SCardReleaseContext(live), SCARD_S_SUCCESS);
}

TEST(Contexts, ReleasingTwiceSucceedsBothTimesAndInvalidatesTheHandle) {
  // A second context shows that neither release of h reaches beyond its own handle.
  SCARDCONTEXT other = establish();
  SCARDCONTEXT h = establish();
  EXPECT_EQ(SCardReleaseContext(h), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardIsValidContext(h), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(SCardReleaseContext(h), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardIsValidContext(other), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardReleaseContext(other), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardIsValidContext(other), SCARD_E_INVALID_HANDLE);
}

TEST(Contexts, CancelSucceedsOnALiveContextOnly) {
  SCARDCONTEXT h = establish();
  EXPECT_EQ(SCardCancel(h), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardCancel(h), SCARD_S_SUCCESS);  // the flag stays set; cancelling again is fine
  EXPECT_EQ(SCardIsValidContext(h), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardReleaseContext(h), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardCancel(h), SCARD_E_INVALID_HANDLE);
}

TEST(Contexts, StartedEventIsNullAndItsReleaseDoesNothing) {
  // A null event means there is nothing to wait on, and the release in between must not change
  // that.
  EXPECT_EQ(SCardAccessStartedEvent(), nullptr);
  SCardReleaseStartedEvent();
  EXPECT_EQ(SCardAccessStartedEvent(), nullptr);
}

// Cancels race against the release of the same context from other threads;
// every call must give one of its documented results (and the run must stay
// clean under ThreadSanitizer and AddressSanitizer).
TEST(Contexts, ConcurrentCancelAndReleaseOfTheSameContextIsSafe) {
  constexpr int kRounds = 300;
  constexpr int kCancellers = 4;
  SCARDCONTEXT keeper = establish();  // keeps the reader set alive between rounds
  // The handle the cancelling threads aim at; 0 means that none has been published yet. It is not
  // reset after a release, so the threads also go on calling with a handle that has just become
  // invalid.
  std::atomic<SCARDCONTEXT> current{0};
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::atomic<long> cancelsOk{0};
  std::vector<std::thread> cancellers;
  for (int t = 0; t < kCancellers; ++t) {
    cancellers.emplace_back([&] {
      while (!done.load()) {
        SCARDCONTEXT h = current.load();
        if (h == 0) continue;
        LONG r = SCardCancel(h);
        // Either result is right, depending on whether the cancel ran before or after the release.
        // Only a third result counts as an error.
        if (r == SCARD_S_SUCCESS) {
          cancelsOk++;
        } else if (r != SCARD_E_INVALID_HANDLE) {
          unexpected++;
        }
        // Asked separately, because the context may be released between the two calls; a
        // successful cancel says nothing about this answer.
        LONG v = SCardIsValidContext(h);
        if (v != SCARD_S_SUCCESS && v != SCARD_E_INVALID_HANDLE) unexpected++;
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    SCARDCONTEXT h = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h), SCARD_S_SUCCESS);
    current.store(h);
    // Gives the cancelling threads a chance to run while the context is still live.
    std::this_thread::yield();
    EXPECT_EQ(SCardReleaseContext(h), SCARD_S_SUCCESS);
  }
  // Must come before the joins, since the threads loop until they see it.
  done.store(true);
  for (auto& t : cancellers) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Without this the test could pass with every cancel arriving too late, and the race would never
  // have been tried.
  EXPECT_GT(cancelsOk.load(), 0) << "no cancel ever met a live context";
  EXPECT_EQ(SCardReleaseContext(keeper), SCARD_S_SUCCESS);
}

// ---- caller memory ------------------------------------------------------------

TEST(FreeMemory, IgnoresAddressesTheContextDoesNotHold) {
  SCARDCONTEXT h = establish();
  int notOurs = 42;
  // A stack address: handing it to the allocator would be an error, so the context must look it up
  // among its own blocks first and ignore it when it isn't there.
  EXPECT_EQ(SCardFreeMemory(h, &notOurs), SCARD_S_SUCCESS);
  EXPECT_EQ(notOurs, 42);
  EXPECT_EQ(SCardFreeMemory(h, nullptr), SCARD_S_SUCCESS);
  // Only handle 0 is excused like this. Other invalid handles get SCARD_E_INVALID_HANDLE, as the
  // context tests check.
  EXPECT_EQ(SCardFreeMemory(0, &notOurs), SCARD_S_SUCCESS);  // no context: nothing freed
  EXPECT_EQ(SCardReleaseContext(h), SCARD_S_SUCCESS);
}

// ---- fixed results --------------------------------------------------------------

struct FixedCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing. The
  // second argument is the sentinel buffer, which each lambda passes for the pointer parameters of
  // its export.
  LONG (*call)(SCARDCONTEXT, void*);
  LONG expected;
};

// Every argument is garbage or a sentinel buffer: none may be read or written.
constexpr std::size_t kSentinelSize = 64;

// C++ doesn't convert void* to a typed pointer by itself. T appears only in the return type, so
// each call has to name it; parameters that are void pointers take p directly.
template <typename T>
T* junk(void* p) {
  return static_cast<T*>(p);
}

const FixedCase kFixedCases[] = {
    {"SCardListCardsA", [](SCARDCONTEXT h, void* p) {
       return SCardListCardsA(h, junk<BYTE>(p), p, 7, junk<char>(p), junk<DWORD>(p)); },
     SCARD_E_UNEXPECTED},
    {"SCardListCardsW", [](SCARDCONTEXT h, void* p) {
       return SCardListCardsW(h, junk<BYTE>(p), p, 7, junk<MVX_WCHAR>(p), junk<DWORD>(p)); },
     SCARD_E_UNEXPECTED},
    {"SCardListInterfacesA", [](SCARDCONTEXT h, void* p) {
       return SCardListInterfacesA(h, junk<char>(p), p, junk<DWORD>(p)); }, SCARD_E_UNEXPECTED},
    {"SCardListInterfacesW", [](SCARDCONTEXT h, void* p) {
       return SCardListInterfacesW(h, junk<MVX_WCHAR>(p), p, junk<DWORD>(p)); },
     SCARD_E_UNEXPECTED},
    {"SCardGetProviderIdA", [](SCARDCONTEXT h, void* p) {
       return SCardGetProviderIdA(h, junk<char>(p), p); }, SCARD_E_UNEXPECTED},
    {"SCardGetProviderIdW", [](SCARDCONTEXT h, void* p) {
       return SCardGetProviderIdW(h, junk<MVX_WCHAR>(p), p); }, SCARD_E_UNEXPECTED},
    {"SCardGetCardTypeProviderNameA", [](SCARDCONTEXT h, void* p) {
       return SCardGetCardTypeProviderNameA(h, junk<char>(p), 1, junk<char>(p), junk<DWORD>(p)); },
     SCARD_E_UNEXPECTED},
    {"SCardGetCardTypeProviderNameW", [](SCARDCONTEXT h, void* p) {
       return SCardGetCardTypeProviderNameW(h, junk<MVX_WCHAR>(p), 1, junk<MVX_WCHAR>(p),
                                            junk<DWORD>(p)); },
     SCARD_E_UNEXPECTED},
    {"SCardLocateCardsA", [](SCARDCONTEXT h, void* p) {
       return SCardLocateCardsA(h, junk<char>(p), junk<SCARD_READERSTATEA>(p), 0); },
     SCARD_E_UNEXPECTED},
    {"SCardLocateCardsW", [](SCARDCONTEXT h, void* p) {
       return SCardLocateCardsW(h, junk<MVX_WCHAR>(p), junk<SCARD_READERSTATEW>(p), 0); },
     SCARD_E_UNEXPECTED},
    {"SCardLocateCardsByATRA", [](SCARDCONTEXT h, void* p) {
       return SCardLocateCardsByATRA(h, p, 1, junk<SCARD_READERSTATEA>(p), 0); },
     SCARD_E_UNEXPECTED},
    {"SCardLocateCardsByATRW", [](SCARDCONTEXT h, void* p) {
       return SCardLocateCardsByATRW(h, p, 1, junk<SCARD_READERSTATEW>(p), 0); },
     SCARD_E_UNEXPECTED},
    {"SCardGetTransmitCount", [](SCARDCONTEXT h, void* p) {
       return SCardGetTransmitCount(h, junk<DWORD>(p)); }, SCARD_E_UNEXPECTED},
    {"SCardSetAttrib", [](SCARDCONTEXT h, void* p) {
       return SCardSetAttrib(h, 0x10100, junk<BYTE>(p), 4); }, SCARD_E_UNSUPPORTED_FEATURE},
    {"SCardReadCacheA", [](SCARDCONTEXT h, void* p) {
       return SCardReadCacheA(h, p, 1, junk<char>(p), junk<BYTE>(p), junk<DWORD>(p)); },
     SCARD_W_CACHE_ITEM_NOT_FOUND},
    {"SCardReadCacheW", [](SCARDCONTEXT h, void* p) {
       return SCardReadCacheW(h, p, 1, junk<MVX_WCHAR>(p), junk<BYTE>(p), junk<DWORD>(p)); },
     SCARD_W_CACHE_ITEM_NOT_FOUND},
    {"SCardWriteCacheA", [](SCARDCONTEXT h, void* p) {
       return SCardWriteCacheA(h, p, 1, junk<char>(p), junk<BYTE>(p), 8); }, SCARD_S_SUCCESS},
    {"SCardWriteCacheW", [](SCARDCONTEXT h, void* p) {
       return SCardWriteCacheW(h, p, 1, junk<MVX_WCHAR>(p), junk<BYTE>(p), 8); },
     SCARD_S_SUCCESS},
    {"SCardIntroduceReaderGroupA", [](SCARDCONTEXT h, void* p) {
       return SCardIntroduceReaderGroupA(h, junk<char>(p)); }, SCARD_S_SUCCESS},
    {"SCardIntroduceReaderGroupW", [](SCARDCONTEXT h, void* p) {
       return SCardIntroduceReaderGroupW(h, junk<MVX_WCHAR>(p)); }, SCARD_S_SUCCESS},
    {"SCardForgetReaderGroupA", [](SCARDCONTEXT h, void* p) {
       return SCardForgetReaderGroupA(h, junk<char>(p)); }, SCARD_S_SUCCESS},
    {"SCardForgetReaderGroupW", [](SCARDCONTEXT h, void* p) {
       return SCardForgetReaderGroupW(h, junk<MVX_WCHAR>(p)); }, SCARD_S_SUCCESS},
    {"SCardIntroduceReaderA", [](SCARDCONTEXT h, void* p) {
       return SCardIntroduceReaderA(h, junk<char>(p), junk<char>(p)); }, SCARD_S_SUCCESS},
    {"SCardIntroduceReaderW", [](SCARDCONTEXT h, void* p) {
       return SCardIntroduceReaderW(h, junk<MVX_WCHAR>(p), junk<MVX_WCHAR>(p)); },
     SCARD_S_SUCCESS},
    {"SCardForgetReaderA", [](SCARDCONTEXT h, void* p) {
       return SCardForgetReaderA(h, junk<char>(p)); }, SCARD_S_SUCCESS},
    {"SCardForgetReaderW", [](SCARDCONTEXT h, void* p) {
       return SCardForgetReaderW(h, junk<MVX_WCHAR>(p)); }, SCARD_S_SUCCESS},
    {"SCardAddReaderToGroupA", [](SCARDCONTEXT h, void* p) {
       return SCardAddReaderToGroupA(h, junk<char>(p), junk<char>(p)); }, SCARD_S_SUCCESS},
    {"SCardAddReaderToGroupW", [](SCARDCONTEXT h, void* p) {
       return SCardAddReaderToGroupW(h, junk<MVX_WCHAR>(p), junk<MVX_WCHAR>(p)); },
     SCARD_S_SUCCESS},
    {"SCardRemoveReaderFromGroupA", [](SCARDCONTEXT h, void* p) {
       return SCardRemoveReaderFromGroupA(h, junk<char>(p), junk<char>(p)); }, SCARD_S_SUCCESS},
    {"SCardRemoveReaderFromGroupW", [](SCARDCONTEXT h, void* p) {
       return SCardRemoveReaderFromGroupW(h, junk<MVX_WCHAR>(p), junk<MVX_WCHAR>(p)); },
     SCARD_S_SUCCESS},
    {"SCardIntroduceCardTypeA", [](SCARDCONTEXT h, void* p) {
       return SCardIntroduceCardTypeA(h, junk<char>(p), p, p, 3, junk<BYTE>(p), junk<BYTE>(p), 9); },
     SCARD_S_SUCCESS},
    {"SCardIntroduceCardTypeW", [](SCARDCONTEXT h, void* p) {
       return SCardIntroduceCardTypeW(h, junk<MVX_WCHAR>(p), p, p, 3, junk<BYTE>(p), junk<BYTE>(p),
                                      9); },
     SCARD_S_SUCCESS},
    {"SCardSetCardTypeProviderNameA", [](SCARDCONTEXT h, void* p) {
       return SCardSetCardTypeProviderNameA(h, junk<char>(p), 2, junk<char>(p)); },
     SCARD_S_SUCCESS},
    {"SCardSetCardTypeProviderNameW", [](SCARDCONTEXT h, void* p) {
       return SCardSetCardTypeProviderNameW(h, junk<MVX_WCHAR>(p), 2, junk<MVX_WCHAR>(p)); },
     SCARD_S_SUCCESS},
    {"SCardForgetCardTypeA", [](SCARDCONTEXT h, void* p) {
       return SCardForgetCardTypeA(h, junk<char>(p)); }, SCARD_S_SUCCESS},
    {"SCardForgetCardTypeW", [](SCARDCONTEXT h, void* p) {
       return SCardForgetCardTypeW(h, junk<MVX_WCHAR>(p)); }, SCARD_S_SUCCESS},
};

TEST(FixedResults, EachExportReturnsItsResultWhateverTheHandleAndTouchesNoArgument) {
  SCARDCONTEXT live = establish();
  // A live context, the null handle, a number not issued here and all ones. Equal results for all
  // four show that these exports don't depend on the handle.
  const SCARDCONTEXT handles[] = {live, 0, 0x7777777, static_cast<SCARDCONTEXT>(-1)};
  for (const FixedCase& c : kFixedCases) {
    for (SCARDCONTEXT h : handles) {
      SCOPED_TRACE(testing::Message() << c.name << " on handle 0x" << std::hex << h);
      // Aligned because the buffer is also passed as DWORD and reader-state pointers, which need
      // more than byte alignment.
      alignas(16) unsigned char sentinel[kSentinelSize];
      // Refilled for every call, so a write is blamed on the export and handle named in the trace.
      std::memset(sentinel, 0xA5, sizeof sentinel);
      EXPECT_EQ(c.call(h, sentinel), c.expected);
      for (unsigned char b : sentinel) ASSERT_EQ(b, 0xA5) << "an argument was written";
    }
  }
  // None of the exports may have released the context whose handle they were given.
  EXPECT_EQ(SCardIsValidContext(live), SCARD_S_SUCCESS);
  SCardReleaseContext(live);
}

TEST(FixedResults, ProtocolControlStructuresCarryTheirProtocolAndLengthZero) {
  // Each protocol is a single bit, so the values can be combined in a preferred-protocols mask: T0
  // | T1 is 3.
  EXPECT_EQ(g_rgSCardT0Pci.dwProtocol, 0x1UL);
  EXPECT_EQ(g_rgSCardT1Pci.dwProtocol, 0x2UL);
  EXPECT_EQ(g_rgSCardRawPci.dwProtocol, 0x10000UL);
  EXPECT_EQ(g_rgSCardT0Pci.cbPciLength, 0UL);
  EXPECT_EQ(g_rgSCardT1Pci.cbPciLength, 0UL);
  EXPECT_EQ(g_rgSCardRawPci.cbPciLength, 0UL);
  // Compares addresses: the macro must name the exported object itself and not a copy.
  EXPECT_EQ(SCARD_PCI_T1, &g_rgSCardT1Pci);
}

// ---- error texts ------------------------------------------------------------

TEST(ErrorTexts, EveryResultCodeHasItsOwnStaticText) {
  const LONG codes[] = {
      SCARD_S_SUCCESS,           SCARD_F_INTERNAL_ERROR,      SCARD_E_CANCELLED,
      SCARD_E_INVALID_HANDLE,    SCARD_E_INVALID_PARAMETER,   SCARD_E_NO_MEMORY,
      SCARD_E_INSUFFICIENT_BUFFER, SCARD_E_UNKNOWN_READER,    SCARD_E_TIMEOUT,
      SCARD_E_SHARING_VIOLATION, SCARD_E_NO_SMARTCARD,        SCARD_E_PROTO_MISMATCH,
      SCARD_E_NOT_TRANSACTED,    SCARD_E_READER_UNAVAILABLE,  SCARD_E_UNEXPECTED,
      SCARD_E_NO_READERS_AVAILABLE, SCARD_W_UNRESPONSIVE_CARD, SCARD_W_RESET_CARD,
      SCARD_W_REMOVED_CARD,      SCARD_W_CACHE_ITEM_NOT_FOUND, SCARD_E_NO_SERVICE,
  };
  // Copied into a string before the loop, so the comparisons don't rely on the returned pointer.
  const std::string unknown = pcsc_stringify_error(static_cast<LONG>(0x12345678));
  EXPECT_FALSE(unknown.empty());
  std::set<std::string> seen;
  for (LONG code : codes) {
    const char* text = pcsc_stringify_error(code);
    ASSERT_NE(text, nullptr);
    EXPECT_FALSE(std::string(text).empty());
    // unknown is a std::string, so this compares the characters; a code missing from the library's
    // table would show up here.
    EXPECT_NE(text, unknown) << std::hex << code;
    // insert reports false in second when the text is already in the set, which catches two codes
    // with the same wording.
    EXPECT_TRUE(seen.insert(text).second) << "two codes share a text: " << text;
    // Both sides are plain pointers, so this compares addresses: asking twice must give the same
    // storage, not merely equal text.
    EXPECT_EQ(text, pcsc_stringify_error(code)) << "texts are static";
  }
  // A second unlisted code, this time negative, must get the same fallback wording as 0x12345678.
  EXPECT_STREQ(pcsc_stringify_error(static_cast<LONG>(-7)), unknown.c_str());
}

}  // namespace
