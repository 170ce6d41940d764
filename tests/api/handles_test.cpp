// Context handles come from a process-wide counter that starts at 1 and is
// never reused: this runs in a fresh process of its own.
#include <gtest/gtest.h>

#include "morvex/winscard.h"

TEST(ContextHandles, CountFromOneAndAreNotReusedAfterRelease) {
  SCARDCONTEXT first = 0, second = 0, third = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &first), SCARD_S_SUCCESS);
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &second), SCARD_S_SUCCESS);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(SCardReleaseContext(first), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardReleaseContext(second), SCARD_S_SUCCESS);
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &third), SCARD_S_SUCCESS);
  EXPECT_EQ(third, 3);
  EXPECT_EQ(SCardIsValidContext(first), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(SCardIsValidContext(third), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardReleaseContext(third), SCARD_S_SUCCESS);
}
