// fork(): a child uses the library on its own, holds none of its parent's
// locks, and does not disturb its parent's connections.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "morvex/winscard.h"
#include "testing/sim_harness.h"
#include "../support/proc_counts.h"

#if defined(__SANITIZE_THREAD__)
// The children start the library's monitor thread after a fork of a process
// that has threads; ThreadSanitizer ends such a child unless told to go on.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace {

constexpr char kToken[] = "Morvex Token 00";
const std::vector<unsigned char> kSelect = {0x00, 0xA4, 0x04, 0x00};

SCARDHANDLE connectToken(SCARDCONTEXT context) {
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  EXPECT_EQ(SCardConnectA(context, kToken, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                          &protocol),
            SCARD_S_SUCCESS);
  return card;
}

// True when SELECT answers 90 00.
bool selectWorks(SCARDHANDLE card) {
  unsigned char response[258];
  DWORD length = sizeof response;
  if (SCardTransmit(card, nullptr, kSelect.data(), kSelect.size(), nullptr, response, &length) != SCARD_S_SUCCESS) {
    return false;
  }
  return length >= 2 && response[length - 2] == 0x90 && response[length - 1] == 0x00;
}

// The child's part: its own context and an exchange. Returns the exit
// code: 0 success, else the number of the step that failed.
int childUsesTheLibrary(SCARDCONTEXT parentContext, SCARDHANDLE parentCard) {
  alarm(20);  // a hang ends the child with SIGALRM
  // The parent's handles mean nothing here.
  if (parentContext != 0 && SCardIsValidContext(parentContext) != SCARD_E_INVALID_HANDLE) return 1;
  if (parentCard != 0) {
    unsigned char response[16];
    DWORD length = sizeof response;
    if (SCardTransmit(parentCard, nullptr, kSelect.data(), kSelect.size(), nullptr, response, &length) !=
        SCARD_E_INVALID_HANDLE) {
      return 2;
    }
  }
  if (proccounts::entriesIn("/proc/self/task") != 1) return 3;
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 4;
  // The child's own device monitor. A lock the pass waited for while the
  // parent's other thread held it was waited for by a helper thread, which
  // may still be on its way out when the call returns: the count settles.
  if (proccounts::threadsSettledAt(2) != 2) return 5;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  if (SCardConnectA(context, kToken, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) !=
      SCARD_S_SUCCESS) {
    return 6;
  }
  if (SCardBeginTransaction(card) != SCARD_S_SUCCESS) return 7;
  if (!selectWorks(card)) return 8;
  if (SCardEndTransaction(card, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS) return 9;
  if (SCardDisconnect(card, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS) return 10;
  if (SCardReleaseContext(context) != SCARD_S_SUCCESS) return 11;
  return 0;
}

int runChild(SCARDCONTEXT parentContext, SCARDHANDLE parentCard) {
  const pid_t pid = fork();
  if (pid == 0) _exit(childUsesTheLibrary(parentContext, parentCard));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(Fork, AChildUsesTheDevicesWithItsOwnContext) {
  mvxsim::SimDaemon sim;
  EXPECT_EQ(runChild(0, 0), 0);  // the parent has nothing at all
}

TEST(Fork, AChildStartsEmptyAndLeavesTheParentsConnectionWorking) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT context = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
  SCARDHANDLE card = connectToken(context);
  ASSERT_TRUE(selectWorks(card));
  EXPECT_EQ(runChild(context, card), 0);
  // The child closed its copies of the parent's device handles, nothing more.
  EXPECT_TRUE(selectWorks(card));
  EXPECT_EQ(SCardIsValidContext(context), SCARD_S_SUCCESS);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(context);
}

TEST(Fork, ALockTheParentReleasedIsNotHeldByTheChild) {
  mvxsim::SimDaemon sim;
  SCARDCONTEXT context = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
  SCARDHANDLE first = connectToken(context);
  SCARDHANDLE second = connectToken(context);
  ASSERT_EQ(SCardBeginTransaction(first), SCARD_S_SUCCESS);

  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child stays alive (without calling the library) until told.
    alarm(20);
    char c = 'r';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(SCardEndTransaction(first, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

  // With the child still alive, the transaction is free: a second
  // connection takes it without waiting for the child.
  auto begun = std::async(std::launch::async, [second] { return SCardBeginTransaction(second); });
  const bool inTime = begun.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(inTime) << "the child keeps the transaction its parent gave back";
  (void)!write(done[1], &c, 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(begun.get(), SCARD_S_SUCCESS);
  SCardEndTransaction(second, SCARD_LEAVE_CARD);
  SCardReleaseContext(context);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(Fork, ChildrenForkedWhileAnotherThreadIsInsideTheLibraryDoNotHang) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime ends these children with "dup thread with used
  // id" when a child's first thread gets the stack of a thread that ran in
  // the parent at the fork; the plain and AddressSanitizer builds run it.
  GTEST_SKIP() << "children that make threads after a multi-threaded fork, under ThreadSanitizer";
#endif
  mvxsim::SimDaemon sim;
  SCARDCONTEXT context = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
  SCARDHANDLE card = connectToken(context);
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) {
      DWORD length = 0;
      SCardListReadersA(context, nullptr, nullptr, &length);
      selectWorks(card);
    }
  });
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runChild(context, card), 0);
  }
  stop.store(true);
  busy.join();
  EXPECT_TRUE(selectWorks(card));
  SCardReleaseContext(context);
}

}  // namespace
