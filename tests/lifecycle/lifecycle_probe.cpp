// A client process for the lifecycle tests, linked with the library.
//
//   lifecycle_probe exit-open exit|return
//       establishes two contexts, connects to both default readers, begins a
//       transaction on the token, starts a thread that waits in
//       SCardGetStatusChangeA without a time-out and one that keeps calling
//       into the library; prints "ready", and when a line comes on stdin
//       leaves through exit() or by returning from main, with all of it
//       still open.
//   lifecycle_probe wait-transaction
//       prints "waiting", connects to the token (which waits for another
//       process's transaction), takes its transaction, prints "got" and ends.
//   lifecycle_probe contexts N
//       establishes N contexts (listing the readers once), prints "ready" and
//       returns from main without releasing them.
// Exit status 0 when every call gave what was expected, 2 otherwise.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "morvex/winscard.h"

namespace {

constexpr char kToken[] = "Morvex Token 00";
constexpr char kNfc[] = "Morvex NFC Reader 01";

int fail(const char* what, LONG rv) {
  std::fprintf(stderr, "lifecycle_probe: %s: 0x%08lX\n", what, static_cast<unsigned long>(rv));
  return 2;
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void waitForLine() {
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') {
  }
}

int exitOpen(bool viaExit) {
  SCARDCONTEXT first = 0;
  SCARDCONTEXT second = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &first);
  if (rv != SCARD_S_SUCCESS) return fail("establish", rv);
  rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &second);
  if (rv != SCARD_S_SUCCESS) return fail("establish", rv);
  SCARDHANDLE token = 0;
  SCARDHANDLE nfc = 0;
  DWORD protocol = 0;
  rv = SCardConnectA(first, kToken, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &token, &protocol);
  if (rv != SCARD_S_SUCCESS) return fail("connect token", rv);
  rv = SCardConnectA(second, kNfc, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &nfc, &protocol);
  if (rv != SCARD_S_SUCCESS) return fail("connect nfc", rv);
  rv = SCardBeginTransaction(token);
  if (rv != SCARD_S_SUCCESS) return fail("begin transaction", rv);

  // A wait that never ends by itself: the current state is the reader's own.
  SCARD_READERSTATE state{};
  state.szReader = kToken;
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  rv = SCardGetStatusChangeA(second, 0, &state, 1);
  if (rv != SCARD_S_SUCCESS) return fail("status", rv);
  std::thread waiter([second, state]() mutable {
    state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    SCardGetStatusChangeA(second, INFINITE, &state, 1);
  });
  waiter.detach();
  // A thread that keeps coming back into the library while the process ends.
  std::thread caller([first] {
    for (;;) {
      DWORD length = 0;
      SCardListReadersA(first, nullptr, nullptr, &length);
      SCardIsValidContext(first);
      SCARDCONTEXT extra = 0;
      if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &extra) == SCARD_S_SUCCESS) {
        SCardReleaseContext(extra);
      }
    }
  });
  caller.detach();

  say("ready");
  waitForLine();
  if (viaExit) std::exit(0);
  return 0;
}

int waitTransaction() {
  SCARDCONTEXT context = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  if (rv != SCARD_S_SUCCESS) return fail("establish", rv);
  SCARDHANDLE token = 0;
  DWORD protocol = 0;
  say("waiting");
  // A connection waits for a transaction of another process to end.
  rv = SCardConnectA(context, kToken, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &token, &protocol);
  if (rv != SCARD_S_SUCCESS) return fail("connect token", rv);
  rv = SCardBeginTransaction(token);
  if (rv != SCARD_S_SUCCESS) return fail("begin transaction", rv);
  say("got");
  SCardEndTransaction(token, SCARD_LEAVE_CARD);
  SCardDisconnect(token, SCARD_LEAVE_CARD);
  SCardReleaseContext(context);
  return 0;
}

int contexts(int n) {
  for (int i = 0; i < n; ++i) {
    SCARDCONTEXT context = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS) return fail("establish", rv);
    if (i == 0) {
      DWORD length = 0;
      rv = SCardListReadersA(context, nullptr, nullptr, &length);
      if (rv != SCARD_S_SUCCESS) return fail("list", rv);
    }
  }
  say("ready");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit-open" && argc > 2) return exitOpen(std::strcmp(argv[2], "exit") == 0);
  if (mode == "wait-transaction") return waitTransaction();
  if (mode == "contexts" && argc > 2) return contexts(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: lifecycle_probe exit-open exit|return | wait-transaction | contexts N\n");
  return 1;
}
