/*
 * A PC/SC client built against pcsc-lite's own headers and linked against
 * -lpcsclite, run with LD_LIBRARY_PATH pointing at morvex's libpcsclite.so.1
 * link: it proves that a pcsc-lite program binds to morvex and works with
 * pcsc-lite's types, constants and calling conventions.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <openssl/des.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <winscard.h>

/* Runs its checks from top to bottom in main. CHECK counts each one and prints a failure without
   stopping, so one run reports all the failures it meets. The order matters: the library's
   identity and the handshake come first, then contexts a and b are opened, and the listing and
   release sections depend on those two handles. oracle_mac computes the expected handshake answer
   with OpenSSL alone, so the library is never compared with itself. The exit status is 0 only when
   no check failed. */
static int failures;
static int checks;

/* The do/while wrapper makes the macro a single statement, so it stays correct under an unbraced
   if or else. The condition is evaluated once, and the message arguments only when it fails. */
#define CHECK(cond, ...)                          \
  do {                                            \
    ++checks;                                     \
    if (!(cond)) {                                \
      ++failures;                                 \
      fprintf(stderr, "FAILED line %d: ", __LINE__); \
      fprintf(stderr, __VA_ARGS__);               \
      fputc('\n', stderr);                        \
    }                                             \
  } while (0)

/* Gives 0 to 15 for a digit of either case, so 'a' and 'A' both give 10, and -1 for any other
   character. */
static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* E_K3(D_K2(E_K1(block))): the retail MAC of one block, by OpenSSL. */
static void oracle_mac(const unsigned char key[24], const unsigned char in[8],
                       unsigned char out[8]) {
  /* The 24 key bytes are three DES keys of 8 bytes each: K1 at offset 0, K2 at 8 and K3 at 16. */
  DES_key_schedule k1, k2, k3;
  DES_cblock kb, a, b;
  memcpy(kb, key, 8);
  /* The unchecked variant skips OpenSSL's parity and weak-key tests, so the oracle accepts
     whatever key bytes it is given. */
  DES_set_key_unchecked(&kb, &k1);
  memcpy(kb, key + 8, 8);
  DES_set_key_unchecked(&kb, &k2);
  memcpy(kb, key + 16, 8);
  DES_set_key_unchecked(&kb, &k3);
  memcpy(a, in, 8);
  /* a and b take turns as input and output, so after three steps the result is in b. */
  DES_ecb_encrypt(&a, &b, &k1, DES_ENCRYPT);
  DES_ecb_encrypt(&b, &a, &k2, DES_DECRYPT);
  DES_ecb_encrypt(&a, &b, &k3, DES_ENCRYPT);
  memcpy(out, b, 8);
}

int main(void) {
  /* 1. The symbol really comes from libmorvex. */
  Dl_info info;
  /* Zeroed first because CHECK doesn't stop: if dladdr fails, dli_fname is still NULL and the
     block below is skipped. */
  memset(&info, 0, sizeof info);
  CHECK(dladdr((void*)&SCardEstablishContext, &info) != 0 && info.dli_fname != NULL,
        "dladdr found no library for SCardEstablishContext");
  if (info.dli_fname != NULL) {
    char resolved[PATH_MAX];
    /* The loader knows the library by the libpcsclite.so.1 link it opened. realpath follows the
       link to the real file name, which is what the strstr below must see; if it fails, the
       unresolved name is tested instead. */
    const char* path = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
    CHECK(strstr(path, "libmorvex.so") != NULL, "SCardEstablishContext comes from %s", path);
    printf("SCardEstablishContext is in %s\n", path);
  }

  /* 2. The handshake: only morvex answers it. */
  const char* hex = MVX_HANDSHAKE_KEY_HEX;
  unsigned char key[24];
  /* Two hex digits make one byte, high half first: "4D" gives 4 * 16 + 13 = 77. Filling the key
     takes 48 digits. */
  for (int i = 0; i < 24; ++i) key[i] = (unsigned char)(hexval(hex[2 * i]) * 16 + hexval(hex[2 * i + 1]));
  unsigned char challenge[8] = {0x4D, 0x6F, 0x72, 0x76, 0x65, 0x78, 0x21, 0x00};
  unsigned char expected[8];
  /* Must run before the handshake call, which overwrites challenge with the answer. */
  oracle_mac(key, challenge, expected);
  /* An arbitrary nonzero value, so that any write through phContext shows up. */
  SCARDCONTEXT untouched = (SCARDCONTEXT)0x1234;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, (LPCVOID)(uintptr_t)0x80000001u, challenge,
                                  &untouched);
  CHECK(rv == SCARD_S_SUCCESS, "handshake returned 0x%08lX", (unsigned long)rv);
  CHECK(memcmp(challenge, expected, 8) == 0, "handshake answer differs from the retail MAC");
  CHECK(untouched == (SCARDCONTEXT)0x1234, "handshake wrote phContext");

  /* 3. Contexts with pcsc-lite's types. */
  SCARDCONTEXT a = 0, b = 0;
  rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &a);
  CHECK(rv == SCARD_S_SUCCESS, "establish returned 0x%08lX", (unsigned long)rv);
  rv = SCardEstablishContext(SCARD_SCOPE_USER, NULL, NULL, &b);
  CHECK(rv == SCARD_S_SUCCESS, "second establish returned 0x%08lX", (unsigned long)rv);
  /* Holds only while nothing else in this process opens a context between the two calls. */
  CHECK(b == a + 1, "handles %ld and %ld are not consecutive", (long)a, (long)b);
  CHECK(SCardIsValidContext(a) == SCARD_S_SUCCESS, "context a not valid");
  CHECK(SCardCancel(a) == SCARD_S_SUCCESS, "cancel failed");
  /* Bit 40 lies above the 32 bits a handle uses. A lookup that cut the handle to 32 bits would
     find a and wrongly succeed. */
  CHECK(SCardIsValidContext(a | ((SCARDCONTEXT)1 << 40)) == SCARD_E_INVALID_HANDLE,
        "upper bits accepted");

  /* 4. Listing through the unsuffixed name, with pcsc-lite's DWORD. */
  DWORD len = 0;
  /* A null buffer asks only for the length. Both results are accepted because the machine running
     this may have no reader attached. */
  rv = SCardListReaders(a, NULL, NULL, &len);
  CHECK(rv == SCARD_S_SUCCESS || rv == SCARD_E_NO_READERS_AVAILABLE,
        "SCardListReaders returned 0x%08lX", (unsigned long)rv);
  if (rv == SCARD_S_SUCCESS) {
    char* readers = NULL;
    DWORD autoLen = SCARD_AUTOALLOCATE;
    /* With SCARD_AUTOALLOCATE the buffer argument is really the address of a pointer variable,
       hence the cast. The call replaces autoLen with the true length, which matches len as long as
       no reader came or went between the two calls. */
    rv = SCardListReaders(a, NULL, (LPSTR)&readers, &autoLen);
    CHECK(rv == SCARD_S_SUCCESS && readers != NULL && autoLen == len,
          "auto-allocated listing: 0x%08lX", (unsigned long)rv);
    if (readers) {
      printf("first reader: %s\n", readers);
      CHECK(SCardFreeMemory(a, readers) == SCARD_S_SUCCESS, "free failed");
    }
  } else {
    CHECK(len == 0, "pcchReaders changed with no readers");
  }
  /* 77 is a marker: the call must fail and leave it as it was. */
  DWORD groups = 77;
  CHECK(SCardListReaderGroups(a, NULL, &groups) == SCARD_E_UNEXPECTED && groups == 77,
        "reader groups");

  /* 5. Error texts and the protocol control structures. */
  const char* text = pcsc_stringify_error(SCARD_E_INVALID_HANDLE);
  CHECK(text != NULL && text[0] != '\0', "no text for SCARD_E_INVALID_HANDLE");
  CHECK(SCARD_PCI_T0->dwProtocol == 1 && SCARD_PCI_T1->dwProtocol == 2, "pci protocols");
  CHECK(SCARD_PCI_T1->cbPciLength == 0, "pci length");

  /* 6. Release. */
  CHECK(SCardReleaseContext(a) == SCARD_S_SUCCESS, "release a");
  CHECK(SCardIsValidContext(a) == SCARD_E_INVALID_HANDLE, "a still valid");
  /* Releasing an already released handle still reports success, and b must survive both releases
     of a. */
  CHECK(SCardReleaseContext(a) == SCARD_S_SUCCESS, "second release a");
  CHECK(SCardIsValidContext(b) == SCARD_S_SUCCESS, "b lost with a");
  CHECK(SCardReleaseContext(b) == SCARD_S_SUCCESS, "release b");

  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
