// Card status: SCardStatusA/W, SCardStatus, SCardState.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cards_util.h"
#include "testing/sim_harness.h"

using namespace cardstest;

namespace {

// The native test card's ATR (T=1, TA1 96).
const Bytes kNativeAtr = hex("3B 95 96 81 31 FE 45 80 53 4D 56 58 98");
// Kept as a std::string so its size and iterators can serve both the narrow and the UTF-16
// expectations. At 15 characters, a name buffer of 15 is refused and one of 16 is enough.
const std::string kTokenName = kToken;  // 15 characters

// The members are built in declaration order and destroyed in reverse, so the simulator runs
// before the context exists and outlives it. SetUp connects only after both are there.
class TokenStatus : public ::testing::Test {
 protected:
  void SetUp() override { h = connectOk(ctx.get(), kToken); }
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE h = 0;
};

}  // namespace

TEST_F(TokenStatus, ReportsNameStateProtocolAndAtr) {
  char name[64];
  // The fill makes a write past the name visible: after 15 characters and a terminator, index 16
  // must still hold 'x'.
  std::memset(name, 'x', sizeof name);
  DWORD nameLen = sizeof name, state = kSentinel, proto = kSentinel;
  BYTE atr[36];
  DWORD atrLen = sizeof atr;
  ASSERT_EQ(SCardStatusA(h, name, &nameLen, &state, &proto, atr, &atrLen), SCARD_S_SUCCESS);
  EXPECT_EQ(nameLen, kTokenName.size() + 1);  // one terminator, not two
  // Passing the length brings the terminator into the comparison; building the string from the
  // pointer alone would stop before it.
  EXPECT_EQ(std::string(name, nameLen), kTokenName + '\0');
  EXPECT_EQ(name[nameLen], 'x');
  EXPECT_EQ(state, static_cast<DWORD>(SCARD_POWERED | SCARD_PRESENT));
  EXPECT_EQ(proto, static_cast<DWORD>(SCARD_PROTOCOL_T1));
  EXPECT_EQ(Bytes(atr, atr + atrLen), kNativeAtr);

  // The unsuffixed name is the ANSI form; SCardState gives the same without the name.
  DWORD state2 = kSentinel, proto2 = kSentinel;
  BYTE atr2[36];
  DWORD atrLen2 = sizeof atr2;
  ASSERT_EQ(SCardStatus(h, nullptr, nullptr, &state2, &proto2, atr2, &atrLen2), SCARD_S_SUCCESS);
  EXPECT_EQ(state2, state);
  // Both values and the length are set again so that results left by SCardStatus can't satisfy the
  // checks on SCardState. The length needs it too, as it now holds the 13 bytes returned rather
  // than the room in the buffer.
  state2 = proto2 = kSentinel;
  atrLen2 = sizeof atr2;
  ASSERT_EQ(SCardState(h, &state2, &proto2, atr2, &atrLen2), SCARD_S_SUCCESS);
  EXPECT_EQ(state2, state);
  EXPECT_EQ(proto2, proto);
  EXPECT_EQ(Bytes(atr2, atr2 + atrLen2), kNativeAtr);
}

// The two lengths are what the call is given, the After fields what it must leave there. A false
// buffer flag passes a null pointer, still with its length.
struct BufferCase {
  const char* name;
  bool nameBuffer;
  DWORD nameLen;
  bool atrBuffer;
  DWORD atrLen;
  LONG expected;
  DWORD nameLenAfter;
  DWORD atrLenAfter;
};

TEST_F(TokenStatus, BufferSizesAndMissingBuffers) {
  const DWORD n = kTokenName.size();
  const DWORD a = kNativeAtr.size();
  // A refused length comes back as it went in, not as the size needed: 15 stays 15 for the name,
  // 12 stays 12 for the ATR. The name is settled first, so a short name leaves the ATR length at
  // 36, while a short ATR finds the name length already changed from 64 to 16.
  const BufferCase cases[] = {
      {"name of exactly its length", true, n, true, 36, SCARD_E_INSUFFICIENT_BUFFER, n, 36},
      {"name with its terminator", true, n + 1, true, 36, SCARD_S_SUCCESS, n + 1, a},
      {"no name buffer: length untouched", false, 3, true, 36, SCARD_S_SUCCESS, 3, a},
      {"ATR one byte short", true, 64, true, a - 1, SCARD_E_INSUFFICIENT_BUFFER, n + 1, a - 1},
      {"ATR exactly", true, 64, true, a, SCARD_S_SUCCESS, n + 1, a},
      {"no ATR buffer: length untouched", true, 64, false, 5, SCARD_S_SUCCESS, n + 1, 5},
  };
  for (const BufferCase& c : cases) {
    SCOPED_TRACE(c.name);
    char name[64];
    BYTE atr[36];
    DWORD nameLen = c.nameLen, atrLen = c.atrLen, state = kSentinel, proto = kSentinel;
    LONG rv = SCardStatusA(h, c.nameBuffer ? name : nullptr, &nameLen, &state, &proto, c.atrBuffer ? atr : nullptr,
                           &atrLen);
    EXPECT_EQ(rv, c.expected);
    EXPECT_EQ(nameLen, c.nameLenAfter);
    EXPECT_EQ(atrLen, c.atrLenAfter);
    // State and protocol stay unwritten on failure, even in the short ATR case where the name
    // length has already been updated.
    if (rv != SCARD_S_SUCCESS) {
      EXPECT_EQ(state, kSentinel);
      EXPECT_EQ(proto, kSentinel);
    }
  }
  // Every output may be left out.
  EXPECT_EQ(SCardStatusA(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), SCARD_S_SUCCESS);
}

TEST_F(TokenStatus, AutoallocateGivesBlocksOfTheContext) {
  char* name = nullptr;
  BYTE* atr = nullptr;
  // With this value as the length, the buffer argument is the address of a pointer that receives
  // the block, hence the casts below.
  DWORD nameLen = SCARD_AUTOALLOCATE, atrLen = SCARD_AUTOALLOCATE;
  ASSERT_EQ(SCardStatusA(h, reinterpret_cast<char*>(&name), &nameLen, nullptr, nullptr,
                         reinterpret_cast<BYTE*>(&atr), &atrLen),
            SCARD_S_SUCCESS);
  ASSERT_NE(name, nullptr);
  ASSERT_NE(atr, nullptr);
  EXPECT_EQ(nameLen, kTokenName.size() + 1);
  EXPECT_EQ(std::string(name), kTokenName);
  EXPECT_EQ(atrLen, kNativeAtr.size());
  EXPECT_EQ(Bytes(atr, atr + atrLen), kNativeAtr);
  for (DWORD i = atrLen; i < 32; ++i) EXPECT_EQ(atr[i], 0) << i;  // a 32-byte block, zero-filled
  // Each block is freed on its own, through the context it was allocated for, and only after its
  // last read.
  EXPECT_EQ(SCardFreeMemory(ctx.get(), name), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardFreeMemory(ctx.get(), atr), SCARD_S_SUCCESS);

  char16_t* wide = nullptr;
  nameLen = SCARD_AUTOALLOCATE;
  ASSERT_EQ(SCardStatusW(h, reinterpret_cast<LPWSTR>(&wide), &nameLen, nullptr, nullptr, nullptr, nullptr),
            SCARD_S_SUCCESS);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(nameLen, kTokenName.size() + 1);
  // The iterator pair widens each char to one 16-bit unit, which suits a plain ASCII name.
  EXPECT_EQ(std::u16string(wide), std::u16string(kTokenName.begin(), kTokenName.end()));
  EXPECT_EQ(SCardFreeMemory(ctx.get(), wide), SCARD_S_SUCCESS);
}

TEST_F(TokenStatus, WideFormCountsCharacters) {
  char16_t name[64];
  // 15 leaves no room for the terminator. The later success with 16 shows the unit is characters,
  // since the same name takes 32 bytes.
  DWORD nameLen = kTokenName.size();
  DWORD state = kSentinel;
  EXPECT_EQ(SCardStatusW(h, reinterpret_cast<LPWSTR>(name), &nameLen, &state, nullptr, nullptr, nullptr),
            SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(nameLen, kTokenName.size());
  EXPECT_EQ(state, kSentinel);
  nameLen = kTokenName.size() + 1;
  ASSERT_EQ(SCardStatusW(h, reinterpret_cast<LPWSTR>(name), &nameLen, &state, nullptr, nullptr, nullptr),
            SCARD_S_SUCCESS);
  EXPECT_EQ(nameLen, kTokenName.size() + 1);
  EXPECT_EQ(std::u16string(name), std::u16string(kTokenName.begin(), kTokenName.end()));
  EXPECT_EQ(state, static_cast<DWORD>(SCARD_POWERED | SCARD_PRESENT));
}

TEST_F(TokenStatus, UnknownHandle) {
  DWORD state = kSentinel;
  EXPECT_EQ(SCardStatusA(h + 1000, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(SCardStatusW(h + 1000, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(SCardState(h + 1000, &state, nullptr, nullptr, nullptr), SCARD_E_INVALID_HANDLE);
  // One check covers the three calls, because a write by an earlier one would still show here.
  EXPECT_EQ(state, kSentinel);
}

TEST(CardStatus, APulledCardIsReportedOnEveryCallOfEachHandleButNotOfADirectOne) {
  mvxsim::SimDaemon sim;
  Context a;
  Context b;
  SCARDHANDLE asked = connectOk(a.get(), kToken);
  SCARDHANDLE otherContext = connectOk(b.get(), kToken);
  SCARDHANDLE direct = connectOk(b.get(), kToken, 0, SCARD_SHARE_DIRECT);
  ASSERT_EQ(sim.ctl("remove", "token"), "ok");
  for (SCARDHANDLE h : {asked, otherContext}) {
    DWORD state = kSentinel;
    // The forced lookup finds the slot empty; the handle stays, and every
    // status form says so until it is disconnected.
    EXPECT_EQ(SCardStatusA(h, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(state, kSentinel);
    EXPECT_EQ(SCardStatusW(h, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(SCardState(h, &state, nullptr, nullptr, nullptr), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(state, kSentinel);
  }
  // A connection in direct mode does not need the card.
  for (bool wide : {false, true}) {
    DWORD state = kSentinel, proto = kSentinel;
    BYTE atr[36];
    DWORD atrLen = sizeof atr;
    const LONG rv = wide ? SCardStatusW(direct, nullptr, nullptr, &state, &proto, atr, &atrLen)
                         : SCardStatusA(direct, nullptr, nullptr, &state, &proto, atr, &atrLen);
    EXPECT_EQ(rv, SCARD_S_SUCCESS);
    EXPECT_EQ(state, static_cast<DWORD>(SCARD_ABSENT));
    EXPECT_EQ(proto, 0u);
    EXPECT_EQ(atrLen, 0u);
  }
  EXPECT_EQ(SCardControl(direct, 0x00312000, nullptr, 0, nullptr, 0, nullptr), SCARD_S_SUCCESS);
}
