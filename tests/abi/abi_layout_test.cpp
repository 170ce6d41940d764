// morvex's public header against pcsc-lite's layout (taken from pcsc-lite's
// own headers at build time by layout_gen.c): the checks are compile-time;
// the test body repeats them so a run shows what was compared.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "morvex/winscard.h"
#include "pcsclite_layout.h"

// The TCHAR names, narrow as in pcsc-lite's wintypes.h, so that code
// written for those headers builds against ours.
static_assert(std::is_same<LPTSTR, char*>::value && std::is_same<LPCTSTR, const char*>::value);
static_assert(std::is_same<TCHAR, char>::value && std::is_same<PTSTR, LPTSTR>::value &&
              std::is_same<PCTSTR, LPCTSTR>::value);
static_assert(sizeof(SCardListReaders(0, static_cast<LPCTSTR>(nullptr), static_cast<LPTSTR>(nullptr),
                                      static_cast<LPDWORD>(nullptr))) == sizeof(LONG));
static_assert(sizeof(DWORD) == PCSC_SIZEOF_DWORD);
static_assert(sizeof(LONG) == PCSC_SIZEOF_LONG);
static_assert(sizeof(SCARDCONTEXT) == PCSC_SIZEOF_SCARDCONTEXT);
static_assert(sizeof(SCARDHANDLE) == PCSC_SIZEOF_SCARDHANDLE);
static_assert(sizeof(SCARD_READERSTATE) == 80 && PCSC_SIZEOF_READERSTATE == 80);
static_assert(offsetof(SCARD_READERSTATE, szReader) == PCSC_OFFSET_szReader);
static_assert(offsetof(SCARD_READERSTATE, pvUserData) == PCSC_OFFSET_pvUserData);
static_assert(offsetof(SCARD_READERSTATE, dwCurrentState) == PCSC_OFFSET_dwCurrentState);
static_assert(offsetof(SCARD_READERSTATE, dwEventState) == PCSC_OFFSET_dwEventState);
static_assert(offsetof(SCARD_READERSTATE, cbAtr) == PCSC_OFFSET_cbAtr);
static_assert(offsetof(SCARD_READERSTATE, rgbAtr) == PCSC_OFFSET_rgbAtr);
static_assert(sizeof(SCARD_READERSTATE::rgbAtr) == PCSC_SIZEOF_rgbAtr);
static_assert(sizeof(SCARD_READERSTATEW) == sizeof(SCARD_READERSTATE));
static_assert(offsetof(SCARD_READERSTATEW, rgbAtr) == PCSC_OFFSET_rgbAtr);
static_assert(sizeof(SCARD_IO_REQUEST) == PCSC_SIZEOF_IO_REQUEST);
static_assert(offsetof(SCARD_IO_REQUEST, dwProtocol) == PCSC_OFFSET_dwProtocol);
static_assert(offsetof(SCARD_IO_REQUEST, cbPciLength) == PCSC_OFFSET_cbPciLength);
static_assert(SCARD_AUTOALLOCATE == PCSC_AUTOALLOCATE);
static_assert(INFINITE == PCSC_INFINITE);
static_assert(SCARD_SHARE_EXCLUSIVE == PCSC_SHARE_EXCLUSIVE && SCARD_SHARE_SHARED == PCSC_SHARE_SHARED &&
              SCARD_SHARE_DIRECT == PCSC_SHARE_DIRECT);
static_assert(SCARD_LEAVE_CARD == PCSC_LEAVE_CARD && SCARD_RESET_CARD == PCSC_RESET_CARD &&
              SCARD_UNPOWER_CARD == PCSC_UNPOWER_CARD && SCARD_EJECT_CARD == PCSC_EJECT_CARD);
static_assert(SCARD_PROTOCOL_T0 == PCSC_PROTOCOL_T0 && SCARD_PROTOCOL_T1 == PCSC_PROTOCOL_T1);
static_assert(SCARD_STATE_CHANGED == PCSC_STATE_CHANGED && SCARD_STATE_EMPTY == PCSC_STATE_EMPTY &&
              SCARD_STATE_PRESENT == PCSC_STATE_PRESENT && SCARD_STATE_INUSE == PCSC_STATE_INUSE &&
              SCARD_STATE_MUTE == PCSC_STATE_MUTE && SCARD_STATE_UNPOWERED == PCSC_STATE_UNPOWERED);
static_assert(static_cast<unsigned int>(SCARD_E_INVALID_HANDLE) == PCSC_E_INVALID_HANDLE);
static_assert(static_cast<unsigned int>(SCARD_E_INSUFFICIENT_BUFFER) == PCSC_E_INSUFFICIENT_BUFFER);
static_assert(static_cast<unsigned int>(SCARD_E_NO_READERS_AVAILABLE) == PCSC_E_NO_READERS_AVAILABLE);

TEST(AbiLayout, ReaderStateMatchesPcscLite) {
  EXPECT_EQ(sizeof(SCARD_READERSTATE), PCSC_SIZEOF_READERSTATE);
  EXPECT_EQ(offsetof(SCARD_READERSTATE, dwEventState), PCSC_OFFSET_dwEventState);
  EXPECT_EQ(offsetof(SCARD_READERSTATE, rgbAtr), PCSC_OFFSET_rgbAtr);
  EXPECT_EQ(sizeof(SCARD_IO_REQUEST), PCSC_SIZEOF_IO_REQUEST);
}
