// Reader names, indexes and the listing multi-string, through the
// production library over the simulated devices.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "listing_util.h"
#include "morvex/winscard.h"
#include "testing/sim_harness.h"

using listingtest::establish;
using listingtest::listA;
using listingtest::listReaders;
using listingtest::widened;
using Names = std::vector<std::string>;

namespace {

std::string nameWithIndex(const std::string& base, int index) {
  char buf[16];
  std::snprintf(buf, sizeof buf, " %02d", index);
  return base + buf;
}

// ---- names and indexes ---------------------------------------------------------

TEST(ListingNames, DefaultDevicesAreListedSortedWithDisplayNamesAndIndexes) {
  mvxsim::SimDaemon sim;  // a token 1209:4d01 and a contactless reader 1209:4e01
  SCARDCONTEXT h = establish();
  // Token lists come first in the registry (index 0), the contactless
  // reader after it (index 1); the listing is sorted.
  DWORD length = 0;
  ASSERT_EQ(SCardListReadersA(h, nullptr, nullptr, &length), SCARD_S_SUCCESS);
  const char expected[] = "Morvex NFC Reader 01\0Morvex Token 00\0";  // + the final NUL
  ASSERT_EQ(length, sizeof expected);
  std::vector<char> buf(length, '#');
  ASSERT_EQ(SCardListReadersA(h, "ignored group", buf.data(), &length), SCARD_S_SUCCESS);
  EXPECT_EQ(0, std::memcmp(buf.data(), expected, sizeof expected));
  EXPECT_EQ(SCardReleaseContext(h), SCARD_S_SUCCESS);
}

TEST(ListingNames, WithoutDisplayNameTheDeviceStringsNameTheReader) {
  mvxsim::SimDaemon sim(
      "token name=a vid=1209 pid=4d05 manufacturer=Acme product=\"Key One\"\n"
      "token name=b vid=1209 pid=4d08 manufacturer=\"\" product=Bare\n");
  SCARDCONTEXT h = establish();
  // Entry order of the token list: 4d05 before 4d08.
  EXPECT_EQ(listA(h), (Names{" Bare 01", "Acme Key One 00"}));
  SCardReleaseContext(h);
}

TEST(ListingNames, TwoInterfacesOfOneDeviceBecomeTwoReadersInEnumerationOrder) {
  mvxsim::SimDaemon sim(
      "token name=i0 interface=0 product=Dual\n"
      "token name=i1 interface=1 product=Dual\n");
  SCARDCONTEXT h = establish();
  EXPECT_EQ(listA(h), (Names{"Morvex Token 00", "Morvex Token 01"}));
  SCardReleaseContext(h);
}

TEST(ListingNames, ReadersBeyondTheSixtyFourthHaveIndexMinusOne) {
  mvxsim::SimDaemon sim("token name=t count=67\n");
  SCARDCONTEXT h = establish();
  Names names = listA(h);
  ASSERT_EQ(names.size(), 67u);
  Names expected;
  // "-1" sorts before the digits.
  for (int i = 0; i < 3; ++i) expected.push_back("Morvex Token -1");
  for (int i = 0; i < 64; ++i) expected.push_back(nameWithIndex("Morvex Token", i));
  EXPECT_EQ(names, expected);
  SCardReleaseContext(h);
}

// A list far longer than 4096 characters comes back whole.
TEST(ListingNames, ALongReaderListIsReturnedWhole) {
  const std::string product(120, 'p');
  mvxsim::SimDaemon sim("token name=long vid=1209 pid=4d06 manufacturer=M product=" + product +
                        " count=40\n");
  SCARDCONTEXT h = establish();
  DWORD length = 0;
  ASSERT_EQ(SCardListReadersA(h, nullptr, nullptr, &length), SCARD_S_SUCCESS);
  const std::size_t nameLength = std::string("M ").size() + product.size() + 3;  // " 00"
  EXPECT_EQ(length, 40 * (nameLength + 1) + 1);
  EXPECT_GT(length, 4096u);
  Names names = listA(h);
  ASSERT_EQ(names.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(names[i], nameWithIndex("M " + product, i));
  SCardReleaseContext(h);
}

// ---- sorting in both forms ----------------------------------------------------------

TEST(ListingOrder, BothFormsSortUnitsAsUnsignedValuesWithHighBytesLast) {
  // Product strings decode to U+00E9 and U+00FF, narrowed to 0xE9 and 0xFF.
  mvxsim::SimDaemon sim(
      "token name=a vid=1209 pid=4d05 manufacturer=K product=\"\xC3\xA9t\xC3\xA9\"\n"
      "token name=b vid=1209 pid=4d06 manufacturer=K product=Zeta\n"
      "token name=c vid=1209 pid=4d07 manufacturer=K product=eta\n"
      "token name=d vid=1209 pid=4d08 manufacturer=K product=\"\xC3\xBF\"\n");
  SCARDCONTEXT h = establish();
  const Names expectedA = {"K Zeta 01", "K eta 02", "K \xE9t\xE9 00", "K \xFF 03"};
  EXPECT_EQ(listA(h), expectedA);
  std::vector<std::u16string> expectedW;
  for (const auto& n : expectedA) expectedW.push_back(widened(n));
  std::vector<std::u16string> wide = listReaders<char16_t>(h);
  EXPECT_EQ(wide, expectedW);
  ASSERT_EQ(wide.size(), 4u);
  EXPECT_EQ(wide[2][2], u'\xFFE9') << "bytes from 0x80 are widened with sign extension";
  SCardReleaseContext(h);
}

// ---- buffers: size query, exact, one short, auto-allocation ---------------------------------

template <typename CharT>
class ListingBuffers : public testing::Test {};
using CharTypes = testing::Types<char, char16_t>;
TYPED_TEST_SUITE(ListingBuffers, CharTypes);

TYPED_TEST(ListingBuffers, SizeQueryExactBufferAndOneShort) {
  using CharT = TypeParam;
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  DWORD length = 0;
  ASSERT_EQ(listingtest::listInto(h, static_cast<CharT*>(nullptr), &length), SCARD_S_SUCCESS);
  EXPECT_EQ(length, 38u);  // "Morvex NFC Reader 01" (20), "Morvex Token 00" (15), 3 NULs
  // A size query with a large *pcchReaders also just reports the length.
  DWORD large = 5000;
  ASSERT_EQ(listingtest::listInto(h, static_cast<CharT*>(nullptr), &large), SCARD_S_SUCCESS);
  EXPECT_EQ(large, length);

  const CharT sentinel = static_cast<CharT>(0x5A);
  std::vector<CharT> buf(length + 8, sentinel);
  DWORD exact = length;
  ASSERT_EQ(listingtest::listInto(h, buf.data(), &exact), SCARD_S_SUCCESS);
  EXPECT_EQ(exact, length);
  EXPECT_EQ(buf[length - 1], CharT(0));
  EXPECT_EQ(buf[length], sentinel) << "wrote past the multi-string";

  std::vector<CharT> small(length, sentinel);
  DWORD shortBy1 = length - 1;
  EXPECT_EQ(listingtest::listInto(h, small.data(), &shortBy1), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(shortBy1, length);
  for (CharT c : small) ASSERT_EQ(c, sentinel) << "a too small buffer was written";
  DWORD zero = 0;
  EXPECT_EQ(listingtest::listInto(h, small.data(), &zero), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(zero, length);
  SCardReleaseContext(h);
}

TYPED_TEST(ListingBuffers, AutoAllocatedBlocksAreGivenBackOrFreedWithTheirContext) {
  using CharT = TypeParam;
  mvxsim::SimDaemon sim;
  SCARDCONTEXT a = establish();
  SCARDCONTEXT b = establish();
  CharT* block = nullptr;
  DWORD length = SCARD_AUTOALLOCATE;
  ASSERT_EQ(listingtest::listInto(a, reinterpret_cast<CharT*>(&block), &length), SCARD_S_SUCCESS);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(length, 38u);
  auto names = listingtest::splitMulti(block, length);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(SCardFreeMemory(a, block), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardFreeMemory(a, block), SCARD_S_SUCCESS);  // already given back: nothing happens

  // A block given back on another context, or with no context, stays with
  // its own context and is freed when that context is released (the
  // sanitizer builds catch a leak or a double free here).
  CharT* kept = nullptr;
  CharT* kept2 = nullptr;
  DWORD l1 = SCARD_AUTOALLOCATE, l2 = SCARD_AUTOALLOCATE;
  ASSERT_EQ(listingtest::listInto(a, reinterpret_cast<CharT*>(&kept), &l1), SCARD_S_SUCCESS);
  ASSERT_EQ(listingtest::listInto(a, reinterpret_cast<CharT*>(&kept2), &l2), SCARD_S_SUCCESS);
  EXPECT_NE(kept, kept2);
  EXPECT_EQ(SCardFreeMemory(b, kept), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardFreeMemory(0, kept2), SCARD_S_SUCCESS);
  EXPECT_EQ(listingtest::splitMulti(kept, l1).size(), 2u) << "freed through the wrong context";
  EXPECT_EQ(SCardReleaseContext(a), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardFreeMemory(a, kept), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(SCardReleaseContext(b), SCARD_S_SUCCESS);
}

TYPED_TEST(ListingBuffers, BadArgumentsAndUnknownHandlesTouchNothing) {
  using CharT = TypeParam;
  mvxsim::SimDaemon sim;
  SCARDCONTEXT h = establish();
  CharT buf[64];
  EXPECT_EQ(listingtest::listInto(h, buf, nullptr), SCARD_E_INVALID_PARAMETER);
  DWORD autoLen = SCARD_AUTOALLOCATE;
  EXPECT_EQ(listingtest::listInto(h, static_cast<CharT*>(nullptr), &autoLen), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(autoLen, SCARD_AUTOALLOCATE);

  const SCARDCONTEXT unknown[] = {0, h + 1, static_cast<SCARDCONTEXT>(static_cast<unsigned long>(h) | (1UL << 32))};
  for (SCARDCONTEXT bad : unknown) {
    DWORD len = 64;
    std::fill(std::begin(buf), std::end(buf), CharT(7));
    EXPECT_EQ(listingtest::listInto(bad, buf, &len), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(len, 64u);
    for (CharT c : buf) ASSERT_EQ(c, CharT(7));
  }
  SCardReleaseContext(h);
}

TYPED_TEST(ListingBuffers, NoReadersLeavesTheArgumentsAlone) {
  using CharT = TypeParam;
  mvxsim::SimDaemon sim("");
  SCARDCONTEXT h = establish();
  DWORD len = 123;
  EXPECT_EQ(listingtest::listInto(h, static_cast<CharT*>(nullptr), &len), SCARD_E_NO_READERS_AVAILABLE);
  EXPECT_EQ(len, 123u);
  CharT* block = reinterpret_cast<CharT*>(0x1);
  DWORD autoLen = SCARD_AUTOALLOCATE;
  EXPECT_EQ(listingtest::listInto(h, reinterpret_cast<CharT*>(&block), &autoLen), SCARD_E_NO_READERS_AVAILABLE);
  EXPECT_EQ(autoLen, SCARD_AUTOALLOCATE);
  EXPECT_EQ(block, reinterpret_cast<CharT*>(0x1));
  SCardReleaseContext(h);
}

// ---- reader groups --------------------------------------------------------------------

TEST(ListingGroups, NoGroupsAreEverListed) {
  mvxsim::SimDaemon sim("");
  SCARDCONTEXT h = establish();
  char groups[8] = "ABCDEFG";
  DWORD len = 8;
  EXPECT_EQ(SCardListReaderGroupsA(h, groups, &len), SCARD_E_UNEXPECTED);
  EXPECT_EQ(SCardListReaderGroupsA(h + 50, groups, &len), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(SCardListReaderGroups(h + 50, groups, &len), SCARD_E_INVALID_HANDLE);
  char16_t wgroups[4] = {1, 2, 3, 4};
  EXPECT_EQ(SCardListReaderGroupsW(h, wgroups, &len), SCARD_E_UNEXPECTED);
  EXPECT_EQ(SCardListReaderGroupsW(h + 50, wgroups, &len), SCARD_E_UNEXPECTED);
  EXPECT_EQ(len, 8u);
  EXPECT_STREQ(groups, "ABCDEFG");
  EXPECT_EQ(wgroups[3], 4);
  SCardReleaseContext(h);
}

// ---- the reader set over time ------------------------------------------------------------

TEST(ListingLifecycle, UnplugAndPlugShowAfterTheReaderSetIsRebuilt) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT a = establish();
  SCARDCONTEXT b = establish();
  ASSERT_EQ(listA(a), (Names{"Morvex NFC Reader 01", "Morvex Token 00"}));

  // An unplug whose device event is lost (the process's device watch, in
  // place since its first look, is not told): a further context and the
  // listings keep the reader set as it was.
  ASSERT_EQ(sim.ctl("unplug", "token", "quiet"), "ok");
  SCARDCONTEXT extra = establish();
  EXPECT_EQ(listA(extra), (Names{"Morvex NFC Reader 01", "Morvex Token 00"}));
  EXPECT_EQ(SCardReleaseContext(extra), SCARD_S_SUCCESS);
  // Releasing one of two contexts leaves the reader set as it was.
  EXPECT_EQ(SCardReleaseContext(a), SCARD_S_SUCCESS);
  EXPECT_EQ(listA(b), (Names{"Morvex NFC Reader 01", "Morvex Token 00"}));
  // Releasing the last context drops the readers and raises the change
  // flag: the next context starts from a fresh pass.
  EXPECT_EQ(SCardReleaseContext(b), SCARD_S_SUCCESS);
  SCARDCONTEXT c = establish();
  EXPECT_EQ(listA(c), (Names{"Morvex NFC Reader 00"}));

  sim.plug("token name=t2 vid=1209 pid=4d02");
  EXPECT_EQ(SCardReleaseContext(c), SCARD_S_SUCCESS);
  SCARDCONTEXT d = establish();
  EXPECT_EQ(listA(d), (Names{"Morvex NFC Reader 01", "Morvex Token Mini 00"}));
  SCardReleaseContext(d);
}

// A second process sees the same readers as this one while both hold them.
TEST(ListingLifecycle, TwoProcessesSeeTheSameReaders) {
  mvxsim::SimDaemon sim(
      "token name=t vid=1209 pid=4d01\n"
      "token name=u vid=1209 pid=4d03\n"
      "nfc name=r\n");
  SCARDCONTEXT h = establish();
  Names mine = listA(h);
  ASSERT_EQ(mine, (Names{"Morvex NFC Reader 02", "Morvex Token 00", "Morvex Token Nano 01"}));

  std::string command = std::string(LISTING_PROBE) + " 2>&1";
  FILE* probe = popen(command.c_str(), "r");  // inherits MORVEX_SIM_SOCKET
  ASSERT_NE(probe, nullptr);
  Names theirs;
  char line[512];
  while (std::fgets(line, sizeof line, probe)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    theirs.push_back(s);
  }
  int status = pclose(probe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;
  EXPECT_EQ(theirs, mine);
  EXPECT_EQ(listA(h), mine);
  SCardReleaseContext(h);
}

}  // namespace
