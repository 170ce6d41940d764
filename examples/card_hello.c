/*
 * card_hello: the smallest useful PC/SC session.
 *
 *   card_hello [-r READER] [-t SECONDS] [AID]
 *
 * Lists the readers, waits (SCardGetStatusChange) until a card is in the
 * chosen reader (the first one by default), connects to it, sends
 * SELECT by AID (00 A4 04 00 Lc AID; the AID of morvex's test card when none
 * is given), prints the answer, then the connection's status with the ATR.
 *
 * A card can be present before its ATR is known: a card nobody has powered
 * yet, or one another program holds in a transaction, is left alone by the
 * status query. The reader state then has no ATR; the connection's status
 * always has it (connecting powers the card).
 *
 * Build against an installed morvex:
 *   cc card_hello.c $(pkg-config --cflags --libs morvex) -o card_hello
 * The same source builds against pcsc-lite when <morvex/winscard.h> is
 * replaced by <winscard.h> (pkg-config libpcsclite).
 *
 * Exit status: 0 the card answered 90 00, 1 it answered something else,
 * 2 a PC/SC call failed or no card came in time, 3 bad arguments.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <morvex/winscard.h>

static int fail(const char* call, LONG rv) {
  fprintf(stderr, "%s: %s (0x%08lX)\n", call, pcsc_stringify_error(rv), (unsigned long)rv);
  return 2;
}

static void printHex(const char* label, const BYTE* data, DWORD length) {
  printf("%s", label);
  for (DWORD i = 0; i < length; ++i) printf(" %02X", data[i]);
  printf("\n");
}

/* Reads an even number of hex digits; returns the byte count or -1. */
static int parseHex(const char* text, BYTE* out, int room) {
  int n = 0;
  size_t len = strlen(text);
  if (len % 2 != 0 || len == 0) return -1;
  for (size_t i = 0; i < len; i += 2) {
    unsigned int byte;
    char pair[3] = {text[i], text[i + 1], 0};
    char* end;
    if (n == room) return -1;
    byte = (unsigned int)strtoul(pair, &end, 16);
    if (*end != 0) return -1;
    out[n++] = (BYTE)byte;
  }
  return n;
}

/* Waits until the reader holds a card, up to `seconds`. */
static LONG waitForCard(SCARDCONTEXT ctx, const char* reader, DWORD seconds) {
  SCARD_READERSTATE state;
  LONG rv;
  memset(&state, 0, sizeof state);
  state.szReader = reader;
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  /* With UNAWARE the call returns the reader's present state at once. */
  rv = SCardGetStatusChange(ctx, 0, &state, 1);
  while (rv == SCARD_S_SUCCESS && !(state.dwEventState & SCARD_STATE_PRESENT)) {
    printf("waiting for a card in \"%s\"...\n", reader);
    fflush(stdout);
    state.dwCurrentState = state.dwEventState;
    rv = SCardGetStatusChange(ctx, seconds * 1000, &state, 1);
  }
  if (rv == SCARD_S_SUCCESS) {
    if (state.cbAtr != 0) {
      printHex("card present, ATR:", state.rgbAtr, state.cbAtr);
    } else {
      printf("card present, ATR not known yet\n");
    }
    fflush(stdout);
  }
  return rv;
}

int main(int argc, char** argv) {
  /* F0 "MVXTEST": the test application of morvex's simulated token card. */
  BYTE aid[16] = {0xF0, 0x4D, 0x56, 0x58, 0x54, 0x45, 0x53, 0x54};
  int aidLength = 8;
  const char* wanted = NULL;
  DWORD seconds = 30;
  int status = 2;

  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
      wanted = argv[++i];
    } else if (strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
      seconds = strtoul(argv[++i], NULL, 10);
    } else if (argv[i][0] != '-' && (aidLength = parseHex(argv[i], aid, (int)sizeof aid)) > 0) {
      /* the AID */
    } else {
      fprintf(stderr, "usage: %s [-r READER] [-t SECONDS] [AID in hex, 1 to 16 bytes]\n", argv[0]);
      return 3;
    }
  }

  SCARDCONTEXT ctx;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &ctx);
  if (rv != SCARD_S_SUCCESS) return fail("SCardEstablishContext", rv);

  /* The reader names: a size query, then the list (a multi-string). */
  char* readers = NULL;
  DWORD length = 0;
  rv = SCardListReaders(ctx, NULL, NULL, &length);
  if (rv == SCARD_S_SUCCESS) {
    readers = malloc(length);
    if (readers == NULL) {
      SCardReleaseContext(ctx);
      return fail("malloc", SCARD_E_NO_MEMORY);
    }
    rv = SCardListReaders(ctx, NULL, readers, &length);
  }
  if (rv != SCARD_S_SUCCESS) {
    status = fail("SCardListReaders", rv);
    goto release;
  }
  const char* reader = NULL;
  for (const char* r = readers; *r != 0; r += strlen(r) + 1) {
    printf("reader: %s\n", r);
    if (reader == NULL && (wanted == NULL || strcmp(r, wanted) == 0)) reader = r;
  }
  if (reader == NULL) {
    fprintf(stderr, "no reader named \"%s\"\n", wanted);
    goto release;
  }

  rv = waitForCard(ctx, reader, seconds);
  if (rv != SCARD_S_SUCCESS) {
    status = fail("SCardGetStatusChange", rv);
    goto release;
  }

  SCARDHANDLE card;
  DWORD protocol;
  rv = SCardConnect(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                    &protocol);
  if (rv != SCARD_S_SUCCESS) {
    status = fail("SCardConnect", rv);
    goto release;
  }
  printf("connected, protocol T=%d\n", protocol == SCARD_PROTOCOL_T0 ? 0 : 1);

  BYTE apdu[5 + sizeof aid] = {0x00, 0xA4, 0x04, 0x00, (BYTE)aidLength};
  memcpy(apdu + 5, aid, (size_t)aidLength);
  BYTE answer[258];
  DWORD answerLength = sizeof answer;
  printHex("> SELECT:", apdu, 5 + (DWORD)aidLength);
  rv = SCardTransmit(card, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, apdu,
                     5 + (DWORD)aidLength, NULL, answer, &answerLength);
  if (rv != SCARD_S_SUCCESS) {
    status = fail("SCardTransmit", rv);
  } else {
    printHex("<", answer, answerLength);
    status = answerLength >= 2 && answer[answerLength - 2] == 0x90 && answer[answerLength - 1] == 0x00
                 ? 0
                 : 1;
  }

  char name[256];
  DWORD nameLength = sizeof name;
  DWORD state;
  BYTE atr[MAX_ATR_SIZE];
  DWORD atrLength = sizeof atr;
  rv = SCardStatus(card, name, &nameLength, &state, &protocol, atr, &atrLength);
  if (rv != SCARD_S_SUCCESS) {
    status = fail("SCardStatus", rv);
  } else {
    printf("status: reader \"%s\", state 0x%04lX, protocol %lu\n", name, (unsigned long)state,
           (unsigned long)protocol);
    printHex("status: ATR", atr, atrLength);
  }
  SCardDisconnect(card, SCARD_LEAVE_CARD);

release:
  free(readers);
  SCardReleaseContext(ctx);
  return status;
}
