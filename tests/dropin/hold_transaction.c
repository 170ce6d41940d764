/*
 * hold_transaction READER FILE: connects to the card in READER, holds a
 * transaction on it, prints "held" once it has it, and keeps it until FILE
 * exists (30 seconds at most); then ends the transaction and exits 0 (2 when
 * a call fails or FILE did not come). For the tests that run a program while
 * another one holds the card.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <morvex/winscard.h>

int main(int argc, char** argv) {
  SCARDCONTEXT ctx;
  SCARDHANDLE card;
  DWORD protocol;
  if (argc != 3) {
    fprintf(stderr, "usage: %s READER FILE\n", argv[0]);
    return 2;
  }
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &ctx) != SCARD_S_SUCCESS) return 2;
  int status = 2;
  if (SCardConnect(ctx, argv[1], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) ==
      SCARD_S_SUCCESS) {
    if (SCardBeginTransaction(card) == SCARD_S_SUCCESS) {
      printf("held\n");
      fflush(stdout);
      int waited = 0;
      while (access(argv[2], F_OK) != 0 && waited < 3000) {
        const struct timespec pause = {0, 10000000};
        nanosleep(&pause, NULL);
        ++waited;
      }
      if (SCardEndTransaction(card, SCARD_LEAVE_CARD) == SCARD_S_SUCCESS && waited < 3000) status = 0;
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
  }
  SCardReleaseContext(ctx);
  return status;
}
