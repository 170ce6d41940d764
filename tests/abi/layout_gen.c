/* Prints pcsc-lite's layout facts as a header for abi_layout_test.cpp. */
#include <stddef.h>
#include <stdio.h>
#include <winscard.h>

/* Prints a C header to standard output, one #define per fact, which abi_layout_test.cpp then
   includes. Because it is compiled against pcsc-lite's winscard.h, the compiler itself supplies
   pcsc-lite's sizes, offsets and constants. Each value is widened to unsigned long to suit %lu and
   printed with a UL suffix: FACT("PROTOCOL_T1", 2) gives "#define PCSC_PROTOCOL_T1 2UL". */
#define FACT(name, value) printf("#define PCSC_%s %luUL\n", name, (unsigned long)(value))

int main(void) {
  printf("/* Generated from pcsc-lite's headers. */\n#pragma once\n");
  FACT("SIZEOF_DWORD", sizeof(DWORD));
  FACT("SIZEOF_LONG", sizeof(LONG));
  FACT("SIZEOF_SCARDCONTEXT", sizeof(SCARDCONTEXT));
  FACT("SIZEOF_SCARDHANDLE", sizeof(SCARDHANDLE));
  FACT("SIZEOF_READERSTATE", sizeof(SCARD_READERSTATE));
  FACT("OFFSET_szReader", offsetof(SCARD_READERSTATE, szReader));
  FACT("OFFSET_pvUserData", offsetof(SCARD_READERSTATE, pvUserData));
  FACT("OFFSET_dwCurrentState", offsetof(SCARD_READERSTATE, dwCurrentState));
  FACT("OFFSET_dwEventState", offsetof(SCARD_READERSTATE, dwEventState));
  FACT("OFFSET_cbAtr", offsetof(SCARD_READERSTATE, cbAtr));
  FACT("OFFSET_rgbAtr", offsetof(SCARD_READERSTATE, rgbAtr));
  /* sizeof doesn't evaluate its operand, so the null pointer is never followed; it only names the
     member's type. */
  FACT("SIZEOF_rgbAtr", sizeof(((SCARD_READERSTATE*)0)->rgbAtr));
  FACT("SIZEOF_IO_REQUEST", sizeof(SCARD_IO_REQUEST));
  FACT("OFFSET_dwProtocol", offsetof(SCARD_IO_REQUEST, dwProtocol));
  FACT("OFFSET_cbPciLength", offsetof(SCARD_IO_REQUEST, cbPciLength));
  FACT("AUTOALLOCATE", SCARD_AUTOALLOCATE);
  FACT("INFINITE", INFINITE);
  FACT("SHARE_EXCLUSIVE", SCARD_SHARE_EXCLUSIVE);
  FACT("SHARE_SHARED", SCARD_SHARE_SHARED);
  FACT("SHARE_DIRECT", SCARD_SHARE_DIRECT);
  FACT("LEAVE_CARD", SCARD_LEAVE_CARD);
  FACT("RESET_CARD", SCARD_RESET_CARD);
  FACT("UNPOWER_CARD", SCARD_UNPOWER_CARD);
  FACT("EJECT_CARD", SCARD_EJECT_CARD);
  FACT("PROTOCOL_T0", SCARD_PROTOCOL_T0);
  FACT("PROTOCOL_T1", SCARD_PROTOCOL_T1);
  FACT("STATE_CHANGED", SCARD_STATE_CHANGED);
  FACT("STATE_EMPTY", SCARD_STATE_EMPTY);
  FACT("STATE_PRESENT", SCARD_STATE_PRESENT);
  FACT("STATE_INUSE", SCARD_STATE_INUSE);
  FACT("STATE_MUTE", SCARD_STATE_MUTE);
  FACT("STATE_UNPOWERED", SCARD_STATE_UNPOWERED);
  /* The inner cast keeps the low 32 bits, so a sign-extended code prints as 0x80100003 would and
     not as a 64-bit value. The static_asserts apply the same cast to morvex's codes. */
  FACT("E_INVALID_HANDLE", (unsigned long)(unsigned int)SCARD_E_INVALID_HANDLE);
  FACT("E_INSUFFICIENT_BUFFER", (unsigned long)(unsigned int)SCARD_E_INSUFFICIENT_BUFFER);
  FACT("E_NO_READERS_AVAILABLE", (unsigned long)(unsigned int)SCARD_E_NO_READERS_AVAILABLE);
  return 0;
}
