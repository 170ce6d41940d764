/*
 * morvex — PC/SC client interface.
 *
 * The declarations of every function and data object that libmorvex.so.1
 * exports. On Linux the types, structures and constants have the layout of
 * pcsc-lite's libpcsclite.so.1, so programs built against pcsc-lite run on
 * morvex unchanged. Wide-character functions take 16-bit units (char16_t).
 *
 * Built for Windows (winscard.dll), the same declarations take WinSCard's
 * form: 32-bit DWORD and LONG, pointer-sized handles, wchar_t names, a
 * 64-byte SCARD_READERSTATE with a 36-byte rgbAtr, WinSCard's SCardStatus
 * states and SCARD_CTL_CODE. Windows programs use the platform's own
 * winscard.h and its import library; the DLL exports only the A and W
 * functions, the three PCI structures and GlobalActiveTransactionCount
 * (the unsuffixed names are the platform header's macros there, and
 * pcsc_stringify_error is not exported).
 *
 * Where morvex differs from WinSCard and pcsc-lite
 * ------------------------------------------------
 *  - There is no resource manager: readers are USB HID devices found by the
 *    library itself; reader groups, the card database and the cache are not
 *    kept (those calls return fixed results, documented below).
 *  - The protocol control structures are ignored by SCardTransmit; the
 *    protocol is the one chosen at connect time. Their cbPciLength is 0.
 *    SCardReconnect sets the handle up for the protocol it chose.
 *  - SCARD_SHARE_EXCLUSIVE is not enforced: every connection but a direct
 *    one is shared. A transaction keeps out only other transactions and the
 *    connects of other processes, not the transmits, controls and status
 *    calls of other handles; it is freed when its holding process dies.
 *    SCardEndTransaction succeeds also on a handle without a transaction.
 *  - A handle whose card was pulled (or taken out and put back, or
 *    replaced, since its connect) stays a handle: its card calls answer
 *    SCARD_W_REMOVED_CARD until SCardDisconnect (which succeeds) or
 *    SCardReconnect (the card in the reader now, or SCARD_E_NO_SMARTCARD).
 *    A card reset, powered off or (contactless) activated anew by another
 *    handle or process is told once, as SCARD_W_RESET_CARD from the next
 *    card call of each other handle; the calls after it work.
 *  - APDU and control lengths are 16-bit: a command over 65535 bytes is
 *    refused. SCARD_E_INSUFFICIENT_BUFFER from SCardTransmit comes after
 *    the card has carried the command out.
 *  - SCardStatus has no size query: a NULL name or ATR buffer leaves its
 *    length unwritten, and a too small one does not report the length
 *    needed (use SCARD_AUTOALLOCATE). The name ends in a single NUL; state,
 *    protocol and ATR are those recorded at connect time.
 *  - SCardControl takes the token's three codes, SCARD_CTL_CODE(2048) to
 *    (2050) in this header's form and in the WinSCard form (0x00312000,
 *    0x00312004, 0x00312008), and CM_IOCTL_GET_FEATURE_REQUEST on both
 *    readers, which list no features. On the contactless reader, APDUs
 *    beginning FF FF are Mifare Classic and raw PN53x commands for the
 *    reader (see SCardTransmit).
 *  - SCardEstablishContext with pvReserved1 == (LPCVOID)0x80000001 runs the
 *    authentication handshake instead of creating a context.
 *  - A call that needs a cross-process lock which cannot be used (a lock
 *    folder or lock file that is missing, not safely the library's, or
 *    planted by somebody else) returns SCARD_E_NO_ACCESS and does nothing
 *    that needed the lock; see docs/differences.md.
 *  - GlobalActiveTransactionCount is an extra export.
 *  - Contexts live inside the calling process; all contexts of a process
 *    share one reader set. SCardListReaderGroups returns SCARD_E_UNEXPECTED
 *    (pcsc-lite lists one group). SCARD_PROTOCOL_RAW is the WinSCard value
 *    0x10000 (pcsc-lite's is 4).
 *  - SCARD_AUTOALLOCATE blocks belong to the context they were returned on:
 *    SCardFreeMemory on another context, or on context 0, frees nothing;
 *    the block is freed when its context is released. Only SCardListReaders
 *    and SCardStatus allocate; SCardTransmit and SCardControl refuse
 *    the value.
 *  - SCardGetAttrib answers the common reader and card attributes (see its
 *    block); other ids, and SCardSetAttrib, SCARD_E_UNSUPPORTED_FEATURE in
 *    the platform's numbering (0x8010001F Linux, 0x80100022 Windows).
 *  - SCardGetStatusChange with a time-out other than 0 polls every 100 ms
 *    and returns at the end of a pass, so even a change already known
 *    returns after about 100 ms (with time-out 0 it returns at once);
 *    INFINITE is counted down like any other time-out (about 49.7 days).
 */
#ifndef MORVEX_WINSCARD_H
#define MORVEX_WINSCARD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(MORVEX_BUILDING_LIBRARY) && !defined(_WIN32)
#define MORVEX_API __attribute__((visibility("default")))
#else
/* On Windows the module-definition file of the DLL lists the exports. */
#define MORVEX_API
#endif

/* Basic types. Linux: pcsc-lite on LP64, where DWORD and LONG are
 * long-sized. Windows (LLP64): WinSCard's, where long is 32 bits, handles
 * are pointer-sized and wide characters are wchar_t. */
typedef unsigned char BYTE;
typedef unsigned char UCHAR;
typedef unsigned char* PUCHAR;
typedef unsigned short USHORT;
typedef unsigned long ULONG;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef unsigned long DWORD;
typedef DWORD* PDWORD;
typedef long LONG;
typedef const char* LPCSTR;
typedef const BYTE* LPCBYTE;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef char* LPSTR;
typedef void* HANDLE;
#if defined(_WIN32) && !defined(MORVEX_BUILDING_LIBRARY)
typedef wchar_t MVX_WCHAR;
#elif defined(__cplusplus)
/* (The library itself works in char16_t on every platform; on Windows it
 * has wchar_t's size and representation, so the ABI is the same.) */
typedef char16_t MVX_WCHAR;
#else
typedef uint_least16_t MVX_WCHAR;
#endif
typedef MVX_WCHAR* LPWSTR;
typedef const MVX_WCHAR* LPCWSTR;
typedef const void* LPCGUID;

/* The TCHAR names of the platform headers, for code written against other
 * PC/SC headers: narrow on Linux (as pcsc-lite's wintypes.h has them); on
 * Windows wide when UNICODE is defined, as the platform's own, and left to
 * the platform's headers (winnt.h) when they came first. */
#if defined(_WIN32) && defined(UNICODE)
typedef MVX_WCHAR MVX_TCHAR;
#else
typedef char MVX_TCHAR;
#endif
#if !defined(_WINNT_)
#if !defined(_TCHAR_DEFINED)
#define _TCHAR_DEFINED
typedef MVX_TCHAR TCHAR;
typedef MVX_TCHAR* PTCHAR;
#endif
typedef MVX_TCHAR* LPTSTR;
typedef MVX_TCHAR* PTSTR;
typedef const MVX_TCHAR* LPCTSTR;
typedef const MVX_TCHAR* PCTSTR;
#endif

#if defined(_WIN32)
typedef uintptr_t SCARDCONTEXT;
typedef uintptr_t SCARDHANDLE;
#else
typedef LONG SCARDCONTEXT;
typedef LONG SCARDHANDLE;
#endif
typedef SCARDCONTEXT* PSCARDCONTEXT;
typedef SCARDCONTEXT* LPSCARDCONTEXT;
typedef SCARDHANDLE* PSCARDHANDLE;
typedef SCARDHANDLE* LPSCARDHANDLE;

#ifndef MAX_ATR_SIZE
#define MAX_ATR_SIZE 33
#endif
/* The ATR room of a reader-state record: pcsc-lite's 33 bytes, WinSCard's 36. */
#if defined(_WIN32)
#define MVX_READERSTATE_ATR_SIZE 36
#else
#define MVX_READERSTATE_ATR_SIZE MAX_ATR_SIZE
#endif

typedef struct {
  const char* szReader;
  void* pvUserData;
  DWORD dwCurrentState;
  DWORD dwEventState;
  DWORD cbAtr;
  unsigned char rgbAtr[MVX_READERSTATE_ATR_SIZE];
} SCARD_READERSTATE, SCARD_READERSTATEA, *LPSCARD_READERSTATE, *LPSCARD_READERSTATEA;

typedef struct {
  LPCWSTR szReader;
  void* pvUserData;
  DWORD dwCurrentState;
  DWORD dwEventState;
  DWORD cbAtr;
  unsigned char rgbAtr[MVX_READERSTATE_ATR_SIZE];
} SCARD_READERSTATEW, *LPSCARD_READERSTATEW;

typedef struct {
  unsigned long dwProtocol;
  unsigned long cbPciLength;
} SCARD_IO_REQUEST, *PSCARD_IO_REQUEST, *LPSCARD_IO_REQUEST;
typedef const SCARD_IO_REQUEST* LPCSCARD_IO_REQUEST;

/* Result codes. */
#define SCARD_S_SUCCESS ((LONG)0x00000000)
#define SCARD_F_INTERNAL_ERROR ((LONG)0x80100001)
#define SCARD_E_CANCELLED ((LONG)0x80100002)
#define SCARD_E_INVALID_HANDLE ((LONG)0x80100003)
#define SCARD_E_INVALID_PARAMETER ((LONG)0x80100004)
#define SCARD_E_INVALID_TARGET ((LONG)0x80100005)
#define SCARD_E_NO_MEMORY ((LONG)0x80100006)
#define SCARD_F_WAITED_TOO_LONG ((LONG)0x80100007)
#define SCARD_E_INSUFFICIENT_BUFFER ((LONG)0x80100008)
#define SCARD_E_UNKNOWN_READER ((LONG)0x80100009)
#define SCARD_E_TIMEOUT ((LONG)0x8010000A)
#define SCARD_E_SHARING_VIOLATION ((LONG)0x8010000B)
#define SCARD_E_NO_SMARTCARD ((LONG)0x8010000C)
#define SCARD_E_UNKNOWN_CARD ((LONG)0x8010000D)
#define SCARD_E_CANT_DISPOSE ((LONG)0x8010000E)
#define SCARD_E_PROTO_MISMATCH ((LONG)0x8010000F)
#define SCARD_E_NOT_READY ((LONG)0x80100010)
#define SCARD_E_INVALID_VALUE ((LONG)0x80100011)
#define SCARD_E_SYSTEM_CANCELLED ((LONG)0x80100012)
#define SCARD_F_COMM_ERROR ((LONG)0x80100013)
#define SCARD_F_UNKNOWN_ERROR ((LONG)0x80100014)
#define SCARD_E_INVALID_ATR ((LONG)0x80100015)
#define SCARD_E_NOT_TRANSACTED ((LONG)0x80100016)
#define SCARD_E_READER_UNAVAILABLE ((LONG)0x80100017)
#define SCARD_P_SHUTDOWN ((LONG)0x80100018)
#define SCARD_E_PCI_TOO_SMALL ((LONG)0x80100019)
#define SCARD_E_READER_UNSUPPORTED ((LONG)0x8010001A)
#define SCARD_E_DUPLICATE_READER ((LONG)0x8010001B)
#define SCARD_E_CARD_UNSUPPORTED ((LONG)0x8010001C)
#define SCARD_E_NO_SERVICE ((LONG)0x8010001D)
#define SCARD_E_SERVICE_STOPPED ((LONG)0x8010001E)
#define SCARD_E_UNEXPECTED ((LONG)0x8010001F)
/* pcsc-lite's value; WinSCard's SCARD_E_UNSUPPORTED_FEATURE is 0x80100022,
 * which the Windows build returns. */
#if defined(_WIN32)
#define SCARD_E_UNSUPPORTED_FEATURE ((LONG)0x80100022)
#else
#define SCARD_E_UNSUPPORTED_FEATURE ((LONG)0x8010001F)
#endif
#define SCARD_E_ICC_INSTALLATION ((LONG)0x80100020)
#define SCARD_E_ICC_CREATEORDER ((LONG)0x80100021)
#define SCARD_E_DIR_NOT_FOUND ((LONG)0x80100023)
#define SCARD_E_FILE_NOT_FOUND ((LONG)0x80100024)
#define SCARD_E_NO_DIR ((LONG)0x80100025)
#define SCARD_E_NO_FILE ((LONG)0x80100026)
#define SCARD_E_NO_ACCESS ((LONG)0x80100027)
#define SCARD_E_WRITE_TOO_MANY ((LONG)0x80100028)
#define SCARD_E_BAD_SEEK ((LONG)0x80100029)
#define SCARD_E_INVALID_CHV ((LONG)0x8010002A)
#define SCARD_E_UNKNOWN_RES_MNG ((LONG)0x8010002B)
#define SCARD_E_NO_SUCH_CERTIFICATE ((LONG)0x8010002C)
#define SCARD_E_CERTIFICATE_UNAVAILABLE ((LONG)0x8010002D)
#define SCARD_E_NO_READERS_AVAILABLE ((LONG)0x8010002E)
#define SCARD_E_COMM_DATA_LOST ((LONG)0x8010002F)
#define SCARD_E_NO_KEY_CONTAINER ((LONG)0x80100030)
#define SCARD_E_SERVER_TOO_BUSY ((LONG)0x80100031)
#define SCARD_W_UNSUPPORTED_CARD ((LONG)0x80100065)
#define SCARD_W_UNRESPONSIVE_CARD ((LONG)0x80100066)
#define SCARD_W_UNPOWERED_CARD ((LONG)0x80100067)
#define SCARD_W_RESET_CARD ((LONG)0x80100068)
#define SCARD_W_REMOVED_CARD ((LONG)0x80100069)
#define SCARD_W_SECURITY_VIOLATION ((LONG)0x8010006A)
#define SCARD_W_WRONG_CHV ((LONG)0x8010006B)
#define SCARD_W_CHV_BLOCKED ((LONG)0x8010006C)
#define SCARD_W_EOF ((LONG)0x8010006D)
#define SCARD_W_CANCELLED_BY_USER ((LONG)0x8010006E)
#define SCARD_W_CARD_NOT_AUTHENTICATED ((LONG)0x8010006F)
#define SCARD_W_CACHE_ITEM_NOT_FOUND ((LONG)0x80100070)
#define SCARD_W_CACHE_ITEM_STALE ((LONG)0x80100071)
#define SCARD_W_CACHE_ITEM_TOO_BIG ((LONG)0x80100072)

#define SCARD_AUTOALLOCATE ((DWORD)(-1))
#ifndef INFINITE
#define INFINITE 0xFFFFFFFF
#endif

#define SCARD_SCOPE_USER 0x0000
#define SCARD_SCOPE_TERMINAL 0x0001
#define SCARD_SCOPE_SYSTEM 0x0002

#define SCARD_PROTOCOL_UNDEFINED 0x0000
#define SCARD_PROTOCOL_UNSET SCARD_PROTOCOL_UNDEFINED
#define SCARD_PROTOCOL_T0 0x0001
#define SCARD_PROTOCOL_T1 0x0002
#define SCARD_PROTOCOL_RAW 0x00010000 /* the WinSCard value */
#define SCARD_PROTOCOL_T15 0x0008
#define SCARD_PROTOCOL_ANY (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)

#define SCARD_SHARE_EXCLUSIVE 0x0001
#define SCARD_SHARE_SHARED 0x0002
#define SCARD_SHARE_DIRECT 0x0003

#define SCARD_LEAVE_CARD 0x0000
#define SCARD_RESET_CARD 0x0001
#define SCARD_UNPOWER_CARD 0x0002
#define SCARD_EJECT_CARD 0x0003

/* SCardStatus states: pcsc-lite's bits on Linux, WinSCard's values on
 * Windows (a powered card there is SCARD_PRESENT | SCARD_POWERED = 6). */
#if defined(_WIN32)
#define SCARD_UNKNOWN 0
#define SCARD_ABSENT 1
#define SCARD_PRESENT 2
#define SCARD_SWALLOWED 3
#define SCARD_POWERED 4
#define SCARD_NEGOTIABLE 5
#define SCARD_SPECIFIC 6
#else
#define SCARD_UNKNOWN 0x0001
#define SCARD_ABSENT 0x0002
#define SCARD_PRESENT 0x0004
#define SCARD_SWALLOWED 0x0008
#define SCARD_POWERED 0x0010
#define SCARD_NEGOTIABLE 0x0020
#define SCARD_SPECIFIC 0x0040
#endif

#define SCARD_STATE_UNAWARE 0x0000
#define SCARD_STATE_IGNORE 0x0001
#define SCARD_STATE_CHANGED 0x0002
#define SCARD_STATE_UNKNOWN 0x0004
#define SCARD_STATE_UNAVAILABLE 0x0008
#define SCARD_STATE_EMPTY 0x0010
#define SCARD_STATE_PRESENT 0x0020
#define SCARD_STATE_ATRMATCH 0x0040
#define SCARD_STATE_EXCLUSIVE 0x0080
#define SCARD_STATE_INUSE 0x0100
#define SCARD_STATE_MUTE 0x0200
#define SCARD_STATE_UNPOWERED 0x0400

#if defined(_WIN32)
/* CTL_CODE(FILE_DEVICE_SMARTCARD, code, METHOD_BUFFERED, FILE_ANY_ACCESS) */
#define SCARD_CTL_CODE(code) ((DWORD)((0x31u << 16) | ((DWORD)(code) << 2)))
#else
#define SCARD_CTL_CODE(code) (0x42000000 + (code))
#endif
/* The reader's feature list (TLV entries); the readers here list none. */
#define CM_IOCTL_GET_FEATURE_REQUEST SCARD_CTL_CODE(3400)

/* The pseudo-APDU value of pvReserved1 that turns SCardEstablishContext
 * into the authentication handshake. */
#define MORVEX_HANDSHAKE_MAGIC ((LPCVOID)(uintptr_t)0x80000001u)

/* Protocol control structures (dwProtocol, cbPciLength = 0). */
extern MORVEX_API const SCARD_IO_REQUEST g_rgSCardT0Pci;
extern MORVEX_API const SCARD_IO_REQUEST g_rgSCardT1Pci;
extern MORVEX_API const SCARD_IO_REQUEST g_rgSCardRawPci;

#define SCARD_PCI_T0 (&g_rgSCardT0Pci)
#define SCARD_PCI_T1 (&g_rgSCardT1Pci)
#define SCARD_PCI_RAW (&g_rgSCardRawPci)

/* ---- Contexts -------------------------------------------------------- */

/**
 * Creates an application context, or runs the authentication handshake.
 *
 * The first context of the process (and the first after the last one was
 * released) initialises the library once (configuration file, log level,
 * reader-name prefix, HID layer) and finds the readers. Context handles are
 * 32-bit values from a process-wide counter starting at 1, zero-extended;
 * they are never reused while the library is loaded.
 *
 * Handshake: with pvReserved1 == MORVEX_HANDSHAKE_MAGIC (the whole
 * pointer-sized value 0x80000001), the 8 bytes at pvReserved2 are replaced
 * by their DES retail MAC (ISO/IEC 9797-1 algorithm 3) under the library's
 * built-in 24-byte handshake key. No context is created, phContext is not
 * written and the library is not initialised.
 *
 * @param[in]     dwScope      ignored; every scope gives the same context.
 * @param[in]     pvReserved1  NULL (or any value but MORVEX_HANDSHAKE_MAGIC),
 *                             or MORVEX_HANDSHAKE_MAGIC for the handshake.
 * @param[in,out] pvReserved2  handshake only: 8 challenge bytes, replaced by
 *                             their retail MAC; otherwise ignored.
 * @param[out]    phContext    receives the context handle; not written by
 *                             the handshake or on failure.
 * @retval SCARD_S_SUCCESS            a context was created, or the handshake
 *                                    answered
 * @retval SCARD_E_INVALID_PARAMETER  phContext is NULL (ordinary form), or
 *                                    pvReserved2 is NULL (handshake); nothing
 *                                    was changed
 * @retval SCARD_E_NO_MEMORY          the HID layer could not be initialised,
 *                                    or memory ran out; no context exists
 * @retval SCARD_F_INTERNAL_ERROR     an unexpected internal failure
 */
MORVEX_API LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2,
                                      LPSCARDCONTEXT phContext);

/**
 * Releases a context and frees every SCARD_AUTOALLOCATE block still held by
 * it. Releasing the last context of the process closes every reader; the
 * next SCardEstablishContext finds the readers again.
 *
 * @param[in] hContext  the context; an unknown or already released handle
 *                      changes nothing.
 * @retval SCARD_S_SUCCESS         always, also for an unknown handle
 * @retval SCARD_E_NO_MEMORY       memory ran out (not expected)
 * @retval SCARD_F_INTERNAL_ERROR  an unexpected internal failure
 */
MORVEX_API LONG SCardReleaseContext(SCARDCONTEXT hContext);

/**
 * Tells whether a context handle is live. A value whose upper 32 bits are
 * not zero is never a live context.
 *
 * @param[in] hContext  the context to check.
 * @retval SCARD_S_SUCCESS         the context is live
 * @retval SCARD_E_INVALID_HANDLE  it is unknown, released or 0
 */
MORVEX_API LONG SCardIsValidContext(SCARDCONTEXT hContext);

/**
 * Ends the SCardGetStatusChange wait running on the context; with no wait
 * running, the next SCardGetStatusChange on the context (with at least one
 * reader entry) returns SCARD_E_CANCELLED at once. Safe to call from any
 * thread, also while another thread releases the same context.
 *
 * @param[in] hContext  the context.
 * @retval SCARD_S_SUCCESS         the context is marked cancelled
 * @retval SCARD_E_INVALID_HANDLE  unknown or released context
 * @retval SCARD_F_INTERNAL_ERROR  an unexpected internal failure
 */
MORVEX_API LONG SCardCancel(SCARDCONTEXT hContext);

/**
 * Gives back a block the library allocated for SCARD_AUTOALLOCATE. Blocks
 * belong to the context they were returned on; an address that context
 * does not hold (NULL, a block already given back, another context's block)
 * is ignored. Blocks never given back are freed with their context.
 *
 * @param[in] hContext  the context the block was allocated on; with 0
 *                      nothing is freed (the block stays with its context).
 * @param[in] pvMem     the block.
 * @retval SCARD_S_SUCCESS         the block was freed, or there was nothing
 *                                 to free
 * @retval SCARD_E_INVALID_HANDLE  hContext is not 0 and not a live context
 * @retval SCARD_F_INTERNAL_ERROR  an unexpected internal failure
 */
MORVEX_API LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem);

/**
 * The resource manager's start event. There is no resource manager.
 * @return NULL, always.
 */
MORVEX_API HANDLE SCardAccessStartedEvent(void);
/** Counterpart of SCardAccessStartedEvent; writes its log line only. */
MORVEX_API void SCardReleaseStartedEvent(void);

/* ---- Readers --------------------------------------------------------- */

/**
 * Lists the readers as a multi-string: the names sorted in ascending order
 * (unit by unit as unsigned values, a prefix first), each ended by NUL, and
 * one more NUL. The length counts characters (bytes in the A form, 16-bit
 * units in the W form), every NUL included. A long list is returned whole.
 * When a device was plugged in or removed since the last look, the readers
 * are found again first. The W form gives each byte of a name sign-extended
 * to 16 bits. Reader names are "[prefix ]display name NN", or the device's
 * manufacturer and product strings in place of the display name, NN the
 * reader's index 00..63 ("-1" past 64 readers).
 *
 * @param[in]     hContext     the context.
 * @param[in]     mszGroups    ignored.
 * @param[out]    mszReaders   a buffer of *pcchReaders characters; NULL for a
 *                             size query; with *pcchReaders ==
 *                             SCARD_AUTOALLOCATE the address of a pointer
 *                             that receives a new block (free it with
 *                             SCardFreeMemory on the same context).
 * @param[in,out] pcchReaders  in: the buffer size or SCARD_AUTOALLOCATE;
 *                             out: the length of the list (not written on
 *                             SCARD_E_NO_READERS_AVAILABLE or a bad handle).
 * @retval SCARD_S_SUCCESS              the list was copied, allocated, or
 *                                      its length reported (size query)
 * @retval SCARD_E_INVALID_HANDLE       unknown or released context
 * @retval SCARD_E_INVALID_PARAMETER    pcchReaders is NULL, or mszReaders is
 *                                      NULL with SCARD_AUTOALLOCATE
 * @retval SCARD_E_INSUFFICIENT_BUFFER  the buffer is too small; *pcchReaders
 *                                      holds the length needed, the buffer
 *                                      is untouched
 * @retval SCARD_E_NO_READERS_AVAILABLE no reader is present; nothing written
 * @retval SCARD_E_NO_MEMORY            memory ran out
 * @retval SCARD_F_INTERNAL_ERROR       an unexpected internal failure
 */
MORVEX_API LONG SCardListReadersA(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders,
                                  LPDWORD pcchReaders);
MORVEX_API LONG SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR mszGroups, LPWSTR mszReaders,
                                  LPDWORD pcchReaders);
/** SCardListReadersA under the name Linux programs link against. */
MORVEX_API LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders,
                                 LPDWORD pcchReaders);

/**
 * Reader groups are not kept: no group names are ever returned, and
 * mszGroups and pcchGroups are neither read nor written. The A form (and
 * SCardListReaderGroups, its Linux name) checks the handle; the W form
 * does not.
 *
 * @param[in]     hContext    the context.
 * @param[out]    mszGroups   not written.
 * @param[in,out] pcchGroups  not read or written.
 * @retval SCARD_E_UNEXPECTED      always (A form: for a live context)
 * @retval SCARD_E_INVALID_HANDLE  A form only: unknown or released context
 */
MORVEX_API LONG SCardListReaderGroupsA(SCARDCONTEXT hContext, LPSTR mszGroups, LPDWORD pcchGroups);
MORVEX_API LONG SCardListReaderGroupsW(SCARDCONTEXT hContext, LPWSTR mszGroups, LPDWORD pcchGroups);
MORVEX_API LONG SCardListReaderGroups(SCARDCONTEXT hContext, LPSTR mszGroups, LPDWORD pcchGroups);

/**
 * Waits until the state of one of the readers differs from the state the
 * caller knows.
 *
 * The wait is a poll: a pass asks every entry's reader for its state, then
 * the call pauses 100 ms, until a pass saw a change, the time is used up
 * or SCardCancel ends the wait. A change is reported at the end of the pass
 * that saw it, after its pause. Only the pauses count against dwTimeout:
 * 250 makes three passes. A dwTimeout of 0 makes one pass and returns at
 * once, without the pause. Other threads of the process are not held up
 * during the pauses.
 *
 * For each entry, dwEventState becomes the reader's state bits
 * (SCARD_STATE_EMPTY or _PRESENT, plus _INUSE, _MUTE, _UNPOWERED), the
 * reader's card event counter in the upper 16 bits, and SCARD_STATE_CHANGED
 * when the state bits differ from the low 16 bits of dwCurrentState, or
 * when the upper 16 bits of dwCurrentState hold a counter (not 0) other
 * than the reader's (a card out and in again between two looks);
 * SCARD_STATE_UNAWARE and SCARD_STATE_IGNORE count as differing. cbAtr and rgbAtr receive the ATR
 * of a card that has one; cbAtr is 0 when the reader has no ATR to tell
 * (no card, or a mute one). The ANSI form clears SCARD_STATE_CHANGED in
 * dwCurrentState; the wide form never writes dwCurrentState. An entry whose
 * reader did not answer is left as it was. When a pass has seen a change,
 * the connections to the card of every entry's reader that is empty are
 * marked removed (their card calls answer SCARD_W_REMOVED_CARD; direct
 * connections stay as they are).
 *
 * The entry named "\\\\?PnP?\\Notification" (as a C literal; any letter
 * case) stands for the reader set: its dwEventState carries a reader-set
 * event counter in the upper 16 bits, raised whenever readers were added or
 * dropped, and SCARD_STATE_CHANGED when the set changed during the call,
 * or at once when the upper 16 bits of dwCurrentState hold a counter other
 * than 0 and the current one. SCARD_STATE_UNAWARE alone does not end the wait. A wait on
 * this entry takes pending device changes into account itself. Copy
 * dwEventState into dwCurrentState after each call.
 *
 * cReaders must not exceed the number of entries in rgReaderStates: a
 * shorter array cannot be detected.
 *
 * @param[in] hContext  the context.
 * @param[in] dwTimeout milliseconds; 0 for a single look.
 * @param[in,out] rgReaderStates  the readers and the states known to the caller.
 * @param[in] cReaders  number of entries; 0 returns SCARD_S_SUCCESS at once.
 * @retval SCARD_S_SUCCESS            a state changed (or cReaders is 0)
 * @retval SCARD_E_TIMEOUT            nothing changed in time; the entries
 *                                    hold the states of the last pass
 * @retval SCARD_E_CANCELLED          SCardCancel ended the wait (or was
 *                                    called before it)
 * @retval SCARD_E_INVALID_HANDLE     unknown context, or released during the wait
 * @retval SCARD_E_INVALID_PARAMETER  rgReaderStates is NULL with cReaders > 0,
 *                                    or an entry's szReader is NULL (the
 *                                    entries before it are updated)
 * @retval SCARD_E_UNKNOWN_READER     an entry names no reader, and the
 *                                    caller's dwCurrentState does not
 *                                    describe one it saw. A reader that
 *                                    leaves during the wait, or between two
 *                                    calls (dwCurrentState EMPTY, PRESENT or
 *                                    UNAVAILABLE, not UNKNOWN), is reported
 *                                    in its entry instead: SCARD_STATE_UNKNOWN
 *                                    | SCARD_STATE_CHANGED, and the call
 *                                    returns SCARD_S_SUCCESS
 * @retval SCARD_E_NO_MEMORY          allocation failed
 * @retval SCARD_F_INTERNAL_ERROR     an unexpected internal failure
 */
MORVEX_API LONG SCardGetStatusChangeA(SCARDCONTEXT hContext, DWORD dwTimeout,
                                      LPSCARD_READERSTATEA rgReaderStates, DWORD cReaders);
/** The wide form: reader names in 16-bit units (see SCardGetStatusChangeA). */
MORVEX_API LONG SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout,
                                      LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders);
/** The ANSI form under the name Linux programs link against. */
MORVEX_API LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout,
                                     LPSCARD_READERSTATEA rgReaderStates, DWORD cReaders);

/* ---- Cards ----------------------------------------------------------- */
/* A card handle is a 32-bit value from a process-wide counter starting at
 * 1, zero-extended, never reused while the library is loaded. Each handle
 * has its own record of the card, copied from the reader when it was made:
 * ATR, protocol, and the state SCardStatus reports. A handle whose card has
 * left the reader stays a handle whose card calls answer
 * SCARD_W_REMOVED_CARD, until it is disconnected or reconnected to the card
 * in the reader now. SCardGetStatusChange, when it sees a reader turn
 * empty, marks every handle of that reader so (direct ones excepted). A
 * card reset or unpowered by somebody else is told once to each other
 * handle: SCARD_W_RESET_CARD from its next card call. */

/**
 * Connects to the card in a reader, or to the reader alone (direct mode).
 *
 * Before it touches the reader, the call waits, without a time-out, until
 * no other process holds a transaction on it (SCardBeginTransaction); a
 * transaction held by a handle of this process is not waited for. The
 * other threads of the process go on meanwhile; the context and the
 * reader are looked up again after the wait.
 *
 * SCARD_SHARE_EXCLUSIVE, SCARD_SHARE_SHARED and any value other than
 * SCARD_SHARE_DIRECT are one mode: shared, with no exclusion. In direct
 * mode no card is needed: the handle has an empty ATR and protocol 0; it
 * takes SCardControl, SCardStatus (state SCARD_ABSENT) and SCardDisconnect,
 * while SCardTransmit and SCardBeginTransaction refuse it with
 * SCARD_W_REMOVED_CARD; its own calls never find it gone for want of a
 * card (but see SCardGetStatusChange above).
 *
 * Otherwise the protocol is T=0 when both dwPreferredProtocols and the
 * card's ATR offer it, else T=1; a card whose ATR names no protocol (no
 * TD1) gives SCARD_E_PROTO_MISMATCH. The protocol chosen here is the
 * one every SCardTransmit on the handle uses. On a failure no handle is
 * made and the outputs are not written.
 *
 * @param[in]  hContext              the context.
 * @param[in]  szReader              the reader name, exactly as listed by
 *                                   SCardListReaders (W form: each unit
 *                                   narrowed to its low 8 bits).
 * @param[in]  dwShareMode           SCARD_SHARE_DIRECT, or any other value
 *                                   for a shared connection.
 * @param[in]  dwPreferredProtocols  SCARD_PROTOCOL_T0 and/or _T1 (other
 *                                   bits meet no card); ignored in direct
 *                                   mode.
 * @param[out] phCard                receives the card handle.
 * @param[out] pdwActiveProtocol     receives SCARD_PROTOCOL_T0 or _T1, or 0
 *                                   in direct mode.
 * @retval SCARD_S_SUCCESS            connected; both outputs written
 * @retval SCARD_E_INVALID_HANDLE     unknown or released context (also when
 *                                    it was released during the wait)
 * @retval SCARD_E_INVALID_PARAMETER  szReader, phCard or pdwActiveProtocol
 *                                    is NULL
 * @retval SCARD_E_UNKNOWN_READER     no reader has that name (also when it
 *                                    went during the wait)
 * @retval SCARD_E_READER_UNAVAILABLE the reader's device did not answer
 *                                    (also when it stopped answering while
 *                                    the card was being brought up)
 * @retval SCARD_E_NO_SMARTCARD       no card in the reader (not direct mode)
 * @retval SCARD_E_PROTO_MISMATCH     no protocol in common with the card
 * @retval SCARD_E_UNEXPECTED         the protocol could not be set up with
 *                                    the card (power-on or PPS failed)
 * @retval SCARD_E_NO_MEMORY          memory ran out
 * @retval SCARD_F_INTERNAL_ERROR     an unexpected internal failure
 */
MORVEX_API LONG SCardConnectA(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                              DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                              LPDWORD pdwActiveProtocol);
/** The wide form: the reader name in 16-bit units (see SCardConnectA). */
MORVEX_API LONG SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode,
                              DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                              LPDWORD pdwActiveProtocol);
/** SCardConnectA under the name Linux programs link against. */
MORVEX_API LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                             DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                             LPDWORD pdwActiveProtocol);

/**
 * Resets or re-powers the card of a connection and sets its protocol up
 * again; a handle whose card left is connected to the card in the reader
 * now (its ATR and protocol). Unlike SCardConnect it does not wait for
 * another process's transaction.
 *
 * The protocol chosen (T=0 when both sides allow it, else T=1) is returned
 * and becomes the handle's. A reset the handle was to be told of is
 * taken as seen.
 *
 * @param[in]  hCard                 the card handle.
 * @param[in]  dwShareMode           ignored.
 * @param[in]  dwPreferredProtocols  SCARD_PROTOCOL_T0 and/or _T1.
 * @param[in]  dwInitialization      SCARD_LEAVE_CARD: nothing is done (no
 *                                   device access; *pdwActiveProtocol
 *                                   receives the handle's protocol, 0 in
 *                                   direct mode); SCARD_RESET_CARD: the card is
 *                                   reset; SCARD_UNPOWER_CARD: unpowered,
 *                                   then reset; SCARD_EJECT_CARD and other
 *                                   values: no reset, the protocol is set
 *                                   up again.
 * @param[out] pdwActiveProtocol     receives SCARD_PROTOCOL_T0 or _T1 (with
 *                                   SCARD_LEAVE_CARD the handle's protocol);
 *                                   must not be NULL.
 * @retval SCARD_S_SUCCESS            done (at once with SCARD_LEAVE_CARD)
 * @retval SCARD_E_INVALID_PARAMETER  pdwActiveProtocol is NULL
 * @retval SCARD_E_INVALID_HANDLE     unknown handle
 * @retval SCARD_E_READER_UNAVAILABLE the handle has no reader, or the device
 *                                    did not answer the status query
 * @retval SCARD_W_UNRESPONSIVE_CARD  the reset or the unpower failed
 * @retval SCARD_E_NO_SMARTCARD       no card in the reader (a handle whose
 *                                    card left stays as it was)
 * @retval SCARD_E_PROTO_MISMATCH     no protocol in common with the card
 * @retval SCARD_E_UNEXPECTED         the protocol could not be set up
 * @retval SCARD_E_NO_MEMORY          memory ran out
 * @retval SCARD_F_INTERNAL_ERROR     an unexpected internal failure
 */
MORVEX_API LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                               DWORD dwInitialization, LPDWORD pdwActiveProtocol);

/**
 * Ends a connection. The handle is gone afterwards, also when the
 * disposition failed; a transaction it held is ended (a connect or a
 * SCardBeginTransaction waiting for it, in any process, goes on).
 *
 * @param[in] hCard          the card handle.
 * @param[in] dwDisposition  SCARD_RESET_CARD: the card is reset;
 *                           SCARD_UNPOWER_CARD: it is unpowered;
 *                           SCARD_LEAVE_CARD, SCARD_EJECT_CARD and other
 *                           values: the card is left as it is.
 * @retval SCARD_S_SUCCESS            the connection is ended
 * @retval SCARD_E_INVALID_HANDLE     unknown handle (a handle whose card
 *                                    left is disconnected: success)
 * @retval SCARD_E_READER_UNAVAILABLE the handle has no reader (it stays)
 * @retval SCARD_E_UNEXPECTED         the reset or unpower failed; the
 *                                    connection is ended nonetheless
 * @retval SCARD_E_NO_MEMORY          memory ran out
 * @retval SCARD_F_INTERNAL_ERROR     an unexpected internal failure
 */
MORVEX_API LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition);

/**
 * Takes the reader's transaction for this handle, waiting without a
 * time-out while another handle holds it.
 *
 * The transaction is a lock shared by every process of the user that uses
 * the same device. It keeps out the other handles' SCardBeginTransaction
 * and connects of other processes; it does not hold up SCardTransmit,
 * SCardControl or SCardStatus on other handles. It ends with
 * SCardEndTransaction, when the handle goes (SCardDisconnect, the release
 * of its context, the card found gone), or when the
 * holding process ends, however it ends. A second call on a handle that
 * holds the transaction returns at once and is not counted: one
 * SCardEndTransaction ends it. Two handles of one process wait for each
 * other like handles of two processes, so a thread that holds the
 * transaction through one handle and begins one on another handle of the
 * same reader waits forever. The wait holds none of the library's locks:
 * other threads of the process go on meanwhile, and any of them may end
 * the transaction.
 *
 * @param[in] hCard  the card handle.
 * @retval SCARD_S_SUCCESS         the handle holds the transaction
 * @retval SCARD_E_INVALID_HANDLE  unknown handle; also when the handle
 *                                 ended during the wait (the lock is given
 *                                 back)
 * @retval SCARD_W_REMOVED_CARD    a handle made in direct mode, or whose
 *                                 card has left the reader
 * @retval SCARD_W_RESET_CARD      the card was reset or powered off by
 *                                 somebody else (told once; no wait)
 * @retval SCARD_E_NO_MEMORY       memory ran out
 * @retval SCARD_F_INTERNAL_ERROR  an unexpected internal failure
 */
MORVEX_API LONG SCardBeginTransaction(SCARDHANDLE hCard);

/**
 * Ends the handle's transaction, if it holds one, after the disposition.
 *
 * @param[in] hCard          the card handle.
 * @param[in] dwDisposition  SCARD_RESET_CARD: the card is reset;
 *                           SCARD_UNPOWER_CARD: it is unpowered; other
 *                           values: nothing. Whether that worked does not
 *                           change the result.
 * @retval SCARD_S_SUCCESS            done, also when the handle held no
 *                                    transaction
 * @retval SCARD_E_INVALID_HANDLE     unknown handle
 * @retval SCARD_W_REMOVED_CARD       its card has left the reader (its
 *                                    transaction ended then)
 * @retval SCARD_W_RESET_CARD         the card was reset or powered off by
 *                                    somebody else (told once; the
 *                                    transaction ends all the same)
 * @retval SCARD_E_READER_UNAVAILABLE the handle has no reader
 * @retval SCARD_E_NO_MEMORY          memory ran out
 * @retval SCARD_F_INTERNAL_ERROR     an unexpected internal failure
 */
MORVEX_API LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition);

/**
 * Reports the reader name, state, protocol and ATR of a connection.
 *
 * Only the presence check asks the reader; the state, protocol and ATR are
 * the handle's own, recorded at connect time. The state is SCARD_PRESENT or
 * SCARD_ABSENT, plus SCARD_POWERED when the card was powered at connect
 * (SCARD_NEGOTIABLE and SCARD_SPECIFIC are never set); the protocol is
 * that of the connect (0 in direct mode), also after SCardReconnect. A
 * handle made in direct mode skips the presence check and reports
 * SCARD_ABSENT, protocol 0 and an ATR of length 0.
 *
 * Each output is handled only when its pointers are given: the name only
 * when both mszReaderName and pcchReaderLen are non-NULL, the ATR only when
 * both pbAtr and pcbAtrLen are. There is no size query: a NULL buffer
 * leaves its length unwritten. The name ends in one NUL (no second one);
 * its length counts characters (bytes in the A form, 16-bit units in the W
 * form, each byte of the name sign-extended), the NUL included. The outputs
 * are written in this order: name, ATR, state, protocol; a too-small ATR
 * buffer ends the call after the name was written.
 *
 * @param[in]     hCard          the card handle.
 * @param[out]    mszReaderName  a buffer of *pcchReaderLen characters; with
 *                               *pcchReaderLen == SCARD_AUTOALLOCATE the
 *                               address of a pointer that receives a new
 *                               block (free it with SCardFreeMemory on the
 *                               handle's context, or it is freed with the
 *                               context); may be NULL.
 * @param[in,out] pcchReaderLen  in: the buffer size or SCARD_AUTOALLOCATE;
 *                               out: the name's length with its NUL. Not
 *                               written on SCARD_E_INSUFFICIENT_BUFFER.
 * @param[out]    pdwState       receives the state; may be NULL.
 * @param[out]    pdwProtocol    receives the protocol; may be NULL.
 * @param[out]    pbAtr          a buffer of *pcbAtrLen bytes; with
 *                               *pcbAtrLen == SCARD_AUTOALLOCATE the address
 *                               of a pointer that receives a new block of
 *                               max(32, ATR length) bytes, owned like the
 *                               name's block; may be NULL.
 * @param[in,out] pcbAtrLen      in: the buffer size or SCARD_AUTOALLOCATE;
 *                               out: the ATR length (at most 36). Not
 *                               written on SCARD_E_INSUFFICIENT_BUFFER.
 * @retval SCARD_S_SUCCESS             the outputs asked for were written
 * @retval SCARD_E_INVALID_HANDLE      unknown handle
 * @retval SCARD_W_RESET_CARD          the card was reset or powered off by
 *                                     somebody else (told once)
 * @retval SCARD_E_READER_UNAVAILABLE  the handle has no reader
 * @retval SCARD_W_REMOVED_CARD        the card has left the reader since the
 *                                     connect (it may be back, or another
 *                                     one in its place): the handle stays
 *                                     until disconnected or reconnected
 *                                     (when this call's presence check
 *                                     found no card, the W form marks every
 *                                     handle of the reader so, in every
 *                                     context of the process); nothing
 *                                     written
 * @retval SCARD_E_INSUFFICIENT_BUFFER the name or the ATR buffer is too
 *                                     small; its length is not written, and
 *                                     neither are state and protocol (a name
 *                                     already written, or its allocated
 *                                     block, stays)
 * @retval SCARD_E_NO_MEMORY           memory ran out
 * @retval SCARD_F_INTERNAL_ERROR      an unexpected internal failure
 */
MORVEX_API LONG SCardStatusA(SCARDHANDLE hCard, LPSTR mszReaderName, LPDWORD pcchReaderLen,
                             LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr,
                             LPDWORD pcbAtrLen);
/** The wide form: the name in 16-bit units (see SCardStatusA). */
MORVEX_API LONG SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderName, LPDWORD pcchReaderLen,
                             LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr,
                             LPDWORD pcbAtrLen);
/** SCardStatusA under the name Linux programs link against. */
MORVEX_API LONG SCardStatus(SCARDHANDLE hCard, LPSTR mszReaderName, LPDWORD pcchReaderLen,
                            LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr,
                            LPDWORD pcbAtrLen);

/**
 * SCardStatusA without the reader name: the same checks, outputs and
 * results (no name block is made).
 *
 * @param[in]     hCard        the card handle.
 * @param[out]    pdwState     receives the state; may be NULL.
 * @param[out]    pdwProtocol  receives the protocol; may be NULL.
 * @param[out]    pbAtr        as in SCardStatusA (SCARD_AUTOALLOCATE: a block
 *                             of max(32, ATR length) bytes on the handle's
 *                             context); may be NULL.
 * @param[in,out] pcbAtrLen    as in SCardStatusA.
 * @retval SCARD_S_SUCCESS             the outputs asked for were written
 * @retval SCARD_E_INVALID_HANDLE      unknown handle
 * @retval SCARD_W_RESET_CARD          the card was reset or powered off by
 *                                     somebody else (told once)
 * @retval SCARD_E_READER_UNAVAILABLE  the handle has no reader
 * @retval SCARD_W_REMOVED_CARD        the card has left the reader since the
 *                                     connect; the handle stays
 * @retval SCARD_E_INSUFFICIENT_BUFFER the ATR buffer is too small; nothing
 *                                     written
 * @retval SCARD_E_NO_MEMORY           memory ran out
 * @retval SCARD_F_INTERNAL_ERROR      an unexpected internal failure
 */
MORVEX_API LONG SCardState(SCARDHANDLE hCard, LPDWORD pdwState, LPDWORD pdwProtocol,
                           LPBYTE pbAtr, LPDWORD pcbAtrLen);

/**
 * Sends a command APDU to the card and receives its response APDU.
 *
 * The protocol is the one chosen at connect time; pioSendPci and
 * pioRecvPci are neither read nor written (either may be NULL). Lengths
 * are carried in 16 bits: a command longer than 65535 bytes is refused, and
 * a response buffer larger than 65535 bytes counts as one of 65535 bytes.
 * The handle is checked against the reader's cached status (a token's is
 * up to one second old), so a card pulled just now may first give
 * SCARD_W_REMOVED_CARD from the failed exchange rather than
 * SCARD_E_INVALID_HANDLE.
 *
 * On the contactless reader, commands that begin FF FF are not sent to the
 * card: FF FF 10 cmd .. are Mifare Classic pseudo-APDUs (00 list tags, 01
 * leave Mifare mode, 02 select, 30 read, 60/61 authenticate with key A/B,
 * A0 write, B0 transfer, C0/C1 decrement/increment), answered by data and a
 * status word (90 00 done, 63 00 authentication failed or refused, 6A 80
 * other tag error, 6F FF no usable answer); FF FF P1 P2 Lc D4 .. carries
 * the raw PN53x command from D4 on, and the response is the controller's
 * answer from D5 on.
 *
 * @param[in]     hCard          the card handle.
 * @param[in]     pioSendPci     ignored.
 * @param[in]     pbSendBuffer   the command; NULL only with cbSendLength 0.
 * @param[in]     cbSendLength   the command's length, at most 65535.
 * @param[in,out] pioRecvPci     ignored (not written).
 * @param[out]    pbRecvBuffer   receives the response; NULL only with
 *                               *pcbRecvLength 0.
 * @param[in,out] pcbRecvLength  in: the buffer size (SCARD_AUTOALLOCATE is
 *                               refused: there is no allocating form);
 *                               out: the response length, or on
 *                               SCARD_E_INSUFFICIENT_BUFFER
 *                               the length the response needs (Mifare
 *                               pseudo-APDUs: the size given, at most
 *                               65535). Written on no other failure.
 * @retval SCARD_S_SUCCESS             the response is in the buffer
 * @retval SCARD_E_INVALID_PARAMETER   pcbRecvLength is NULL or
 *                                     *pcbRecvLength is SCARD_AUTOALLOCATE, a
 *                                     buffer is NULL with a non-zero length,
 *                                     or cbSendLength exceeds 65535; nothing
 *                                     was sent or written. Contactless reader: a raw
 *                                     PN53x command shorter than 2 bytes,
 *                                     not beginning D4 or too long for one
 *                                     frame, or a Mifare pseudo-APDU with an
 *                                     unknown command or too short for it
 * @retval SCARD_E_INVALID_HANDLE      unknown handle
 * @retval SCARD_E_READER_UNAVAILABLE  the handle has no reader
 * @retval SCARD_W_RESET_CARD          the card was reset or powered off by
 *                                     somebody else (told once; nothing
 *                                     sent), or lost its power during the
 *                                     exchange
 * @retval SCARD_W_REMOVED_CARD        its card has left the reader since
 *                                     the connect (the handle stays); a
 *                                     handle made in direct mode; the
 *                                     exchange failed and the card has left
 *                                     the reader (during the command, or
 *                                     before it unseen); on the
 *                                     contactless reader also: the
 *                                     controller reported an error for the
 *                                     APDU (the card counts as gone), or a
 *                                     Mifare command failed and the tag is
 *                                     no longer found
 * @retval SCARD_E_INSUFFICIENT_BUFFER the response does not fit the buffer.
 *                                     The card has carried the command
 *                                     out: a retry sends it again. A Mifare
 *                                     pseudo-APDU needs a buffer of its
 *                                     answer's full size (read 18 bytes,
 *                                     list 3 + 5 per tag found, others 2)
 * @retval SCARD_E_UNEXPECTED          the exchange with the device failed
 *                                     (no or a malformed answer, an error
 *                                     status, a response too long for the
 *                                     token's 16-bit frame)
 * @retval SCARD_W_UNRESPONSIVE_CARD   contactless reader: a Mifare command
 *                                     timed out while the tag is still there
 * @retval SCARD_E_NO_MEMORY           memory ran out
 * @retval SCARD_F_INTERNAL_ERROR      an unexpected internal failure
 */
MORVEX_API LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci,
                              LPCBYTE pbSendBuffer, DWORD cbSendLength,
                              SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer,
                              LPDWORD pcbRecvLength);

/**
 * Sends a vendor control code to the reader. No card is needed: a handle
 * made in direct mode works.
 *
 * The token knows three codes, SCARD_CTL_CODE(2048), (2049) and (2050),
 * taken in this header's form (0x42000800 to 0x42000802, as pcsc-lite
 * builds them) and in the WinSCard form (0x00312000, 0x00312004,
 * 0x00312008): (2048) sends the token its signal command, (2049) and
 * (2050) its two auxiliary commands (FE, FF). They take no input and
 * return no data: the input is not read, the output buffer is not written,
 * *lpBytesReturned is 0, and the call succeeds also when the token did not
 * answer. Both readers answer CM_IOCTL_GET_FEATURE_REQUEST
 * (SCARD_CTL_CODE(3400), either form) with no features: 0 bytes, no
 * device exchange. The contactless reader has no other code.
 *
 * @param[in]  hCard            the card handle.
 * @param[in]  dwControlCode    SCARD_CTL_CODE(2048), (2049), (2050) or
 *                              (3400), in either form.
 * @param[in]  pbSendBuffer     not read; NULL only with cbSendLength 0.
 * @param[in]  cbSendLength     at most 65535.
 * @param[out] pbRecvBuffer     not written; NULL only with cbRecvLength 0.
 * @param[in]  cbRecvLength     the output buffer's size; not
 *                              SCARD_AUTOALLOCATE (there is no allocating
 *                              form).
 * @param[out] lpBytesReturned  receives the bytes returned, 0 with every
 *                              code known here, also on failure; may be
 *                              NULL.
 * @retval SCARD_S_SUCCESS            the reader took the code
 * @retval SCARD_E_INVALID_PARAMETER  a buffer is NULL with a non-zero
 *                                    length, cbSendLength exceeds 65535,
 *                                    cbRecvLength is SCARD_AUTOALLOCATE
 *                                    (refused before any exchange), or the
 *                                    reader does not know the code
 * @retval SCARD_E_INVALID_HANDLE     unknown handle
 * @retval SCARD_W_REMOVED_CARD       the card has left the reader since
 *                                    the connect (the handle stays)
 * @retval SCARD_W_RESET_CARD         the card was reset or powered off by
 *                                    somebody else (told once)
 * @retval SCARD_E_READER_UNAVAILABLE the handle has no reader
 * @retval SCARD_E_NO_MEMORY          memory ran out
 * @retval SCARD_F_INTERNAL_ERROR     an unexpected internal failure
 */
MORVEX_API LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID pbSendBuffer,
                             DWORD cbSendLength, LPVOID pbRecvBuffer, DWORD cbRecvLength,
                             LPDWORD lpBytesReturned);

/**
 * The number of this process's card handles, in all its contexts, that
 * hold a transaction (handles of other processes are not counted).
 * @return the count; 0 when there is none, or on an internal failure.
 */
MORVEX_API uint32_t GlobalActiveTransactionCount(void);

/**
 * A static English text for a result code (one shared text for codes the
 * library does not know). The text must not be freed or changed.
 * @param[in] pcscError  a PC/SC result code.
 * @return the text; never NULL.
 */
MORVEX_API const char* pcsc_stringify_error(const LONG pcscError);

/* ---- Fixed results: no card database, no cache, no attributes --------- */
/* Each writes one log line and returns the documented result whatever its
 * arguments: none is read or written, the handle is not checked, and no
 * lock is taken. */

/**
 * A reader or card attribute of a connection. Ids (pcsc-lite's reader.h and
 * WinSCard): SCARD_ATTR_ATR_STRING 0x90303 (the connection's ATR),
 * _VENDOR_NAME 0x10100, _VENDOR_IFD_TYPE 0x10101, _VENDOR_IFD_SERIAL_NO
 * 0x10103 (the device's manufacturer, product and serial strings, NUL
 * included), _VENDOR_IFD_VERSION 0x10102 (bcdDevice << 16),
 * _DEVICE_FRIENDLY_NAME_A 0x7FFF0003 and _W 0x7FFF0005 (the reader name,
 * NUL included; _W in 16-bit units), _CHANNEL_ID 0x20110 (0x0020 << 16 |
 * reader index), _MAXINPUT 0x7A007 (65535), _CURRENT_PROTOCOL_TYPE 0x80201,
 * _ICC_PRESENCE 0x90300 (1 byte: 0 no card, 2 a card),
 * _ICC_INTERFACE_STATUS 0x90301 (1 byte: 1 powered). 4-byte values are
 * DWORDs of 4 bytes in the machine's byte order. Asking an attribute does
 * not tell a reset (the next card call does).
 *
 * @param[in]     hCard       the card handle.
 * @param[in]     dwAttrId    the attribute id.
 * @param[out]    pbAttr      receives the value; NULL asks for its length;
 *                            with SCARD_AUTOALLOCATE it points to a BYTE*
 *                            that receives a block of the handle's context
 *                            (free it with SCardFreeMemory).
 * @param[in,out] pcbAttrLen  in: the buffer size, or SCARD_AUTOALLOCATE;
 *                            out: the value's length.
 * @retval SCARD_S_SUCCESS             the value (or its length) was written
 * @retval SCARD_E_INVALID_PARAMETER   pcbAttrLen is NULL, or pbAttr is NULL
 *                                     with SCARD_AUTOALLOCATE
 * @retval SCARD_E_INVALID_HANDLE      unknown handle
 * @retval SCARD_E_INSUFFICIENT_BUFFER the buffer is too small; *pcbAttrLen
 *                                     holds the length needed
 * @retval SCARD_W_REMOVED_CARD        ATR or protocol of a handle whose card left
 * @retval SCARD_E_READER_UNAVAILABLE  the device did not answer (presence)
 * @retval SCARD_E_UNSUPPORTED_FEATURE any other id, or a serial number the
 *                                     device does not have
 */
MORVEX_API LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen);
/** No attribute can be set. @retval SCARD_E_UNSUPPORTED_FEATURE */
MORVEX_API LONG SCardSetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPCBYTE pbAttr, DWORD cbAttrLen);
/** @retval SCARD_E_UNSUPPORTED_FEATURE */
MORVEX_API LONG SCardGetTransmitCount(SCARDHANDLE hCard, LPDWORD pcTransmitCount);
/** @retval SCARD_E_UNSUPPORTED_FEATURE */
MORVEX_API LONG SCardListCardsA(SCARDCONTEXT hContext, LPCBYTE pbAtr, LPCGUID rgquidInterfaces,
                                DWORD cguidInterfaceCount, LPSTR mszCards, LPDWORD pcchCards);
MORVEX_API LONG SCardListCardsW(SCARDCONTEXT hContext, LPCBYTE pbAtr, LPCGUID rgquidInterfaces,
                                DWORD cguidInterfaceCount, LPWSTR mszCards, LPDWORD pcchCards);
/** @retval SCARD_E_UNSUPPORTED_FEATURE */
MORVEX_API LONG SCardListInterfacesA(SCARDCONTEXT hContext, LPCSTR szCard, void* pguidInterfaces,
                                     LPDWORD pcguidInterfaces);
MORVEX_API LONG SCardListInterfacesW(SCARDCONTEXT hContext, LPCWSTR szCard, void* pguidInterfaces,
                                     LPDWORD pcguidInterfaces);
/** @retval SCARD_E_UNSUPPORTED_FEATURE */
MORVEX_API LONG SCardGetProviderIdA(SCARDCONTEXT hContext, LPCSTR szCard, void* pguidProviderId);
MORVEX_API LONG SCardGetProviderIdW(SCARDCONTEXT hContext, LPCWSTR szCard, void* pguidProviderId);
/** @retval SCARD_E_UNSUPPORTED_FEATURE */
MORVEX_API LONG SCardGetCardTypeProviderNameA(SCARDCONTEXT hContext, LPCSTR szCardName,
                                              DWORD dwProviderId, LPSTR szProvider,
                                              LPDWORD pcchProvider);
MORVEX_API LONG SCardGetCardTypeProviderNameW(SCARDCONTEXT hContext, LPCWSTR szCardName,
                                              DWORD dwProviderId, LPWSTR szProvider,
                                              LPDWORD pcchProvider);
/** @retval SCARD_E_UNSUPPORTED_FEATURE */
MORVEX_API LONG SCardLocateCardsA(SCARDCONTEXT hContext, LPCSTR mszCards,
                                  LPSCARD_READERSTATEA rgReaderStates, DWORD cReaders);
MORVEX_API LONG SCardLocateCardsW(SCARDCONTEXT hContext, LPCWSTR mszCards,
                                  LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders);
/** @retval SCARD_E_UNSUPPORTED_FEATURE */
MORVEX_API LONG SCardLocateCardsByATRA(SCARDCONTEXT hContext, void* rgAtrMasks, DWORD cAtrs,
                                       LPSCARD_READERSTATEA rgReaderStates, DWORD cReaders);
MORVEX_API LONG SCardLocateCardsByATRW(SCARDCONTEXT hContext, void* rgAtrMasks, DWORD cAtrs,
                                       LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders);
/** The cache is not kept. @retval SCARD_W_CACHE_ITEM_NOT_FOUND */
MORVEX_API LONG SCardReadCacheA(SCARDCONTEXT hContext, void* CardIdentifier, DWORD FreshnessCounter,
                                LPSTR LookupName, LPBYTE Data, LPDWORD DataLen);
MORVEX_API LONG SCardReadCacheW(SCARDCONTEXT hContext, void* CardIdentifier, DWORD FreshnessCounter,
                                LPWSTR LookupName, LPBYTE Data, LPDWORD DataLen);
/** The cache is not kept: nothing is stored. @retval SCARD_S_SUCCESS */
MORVEX_API LONG SCardWriteCacheA(SCARDCONTEXT hContext, void* CardIdentifier, DWORD FreshnessCounter,
                                 LPSTR LookupName, LPBYTE Data, DWORD DataLen);
MORVEX_API LONG SCardWriteCacheW(SCARDCONTEXT hContext, void* CardIdentifier, DWORD FreshnessCounter,
                                 LPWSTR LookupName, LPBYTE Data, DWORD DataLen);
/**
 * Reader, group and card-type databases are not kept: these succeed and
 * change nothing.
 * @retval SCARD_S_SUCCESS
 */
MORVEX_API LONG SCardIntroduceReaderGroupA(SCARDCONTEXT hContext, LPCSTR szGroupName);
MORVEX_API LONG SCardIntroduceReaderGroupW(SCARDCONTEXT hContext, LPCWSTR szGroupName);
MORVEX_API LONG SCardForgetReaderGroupA(SCARDCONTEXT hContext, LPCSTR szGroupName);
MORVEX_API LONG SCardForgetReaderGroupW(SCARDCONTEXT hContext, LPCWSTR szGroupName);
MORVEX_API LONG SCardIntroduceReaderA(SCARDCONTEXT hContext, LPCSTR szReaderName, LPCSTR szDeviceName);
MORVEX_API LONG SCardIntroduceReaderW(SCARDCONTEXT hContext, LPCWSTR szReaderName, LPCWSTR szDeviceName);
MORVEX_API LONG SCardForgetReaderA(SCARDCONTEXT hContext, LPCSTR szReaderName);
MORVEX_API LONG SCardForgetReaderW(SCARDCONTEXT hContext, LPCWSTR szReaderName);
MORVEX_API LONG SCardAddReaderToGroupA(SCARDCONTEXT hContext, LPCSTR szReaderName, LPCSTR szGroupName);
MORVEX_API LONG SCardAddReaderToGroupW(SCARDCONTEXT hContext, LPCWSTR szReaderName, LPCWSTR szGroupName);
MORVEX_API LONG SCardRemoveReaderFromGroupA(SCARDCONTEXT hContext, LPCSTR szReaderName,
                                            LPCSTR szGroupName);
MORVEX_API LONG SCardRemoveReaderFromGroupW(SCARDCONTEXT hContext, LPCWSTR szReaderName,
                                            LPCWSTR szGroupName);
MORVEX_API LONG SCardIntroduceCardTypeA(SCARDCONTEXT hContext, LPCSTR szCardName, LPCGUID pguidPrimaryProvider,
                                        LPCGUID rgguidInterfaces, DWORD dwInterfaceCount, LPCBYTE pbAtr,
                                        LPCBYTE pbAtrMask, DWORD cbAtrLen);
MORVEX_API LONG SCardIntroduceCardTypeW(SCARDCONTEXT hContext, LPCWSTR szCardName, LPCGUID pguidPrimaryProvider,
                                        LPCGUID rgguidInterfaces, DWORD dwInterfaceCount, LPCBYTE pbAtr,
                                        LPCBYTE pbAtrMask, DWORD cbAtrLen);
MORVEX_API LONG SCardSetCardTypeProviderNameA(SCARDCONTEXT hContext, LPCSTR szCardName, DWORD dwProviderId,
                                              LPCSTR szProvider);
MORVEX_API LONG SCardSetCardTypeProviderNameW(SCARDCONTEXT hContext, LPCWSTR szCardName, DWORD dwProviderId,
                                              LPCWSTR szProvider);
MORVEX_API LONG SCardForgetCardTypeA(SCARDCONTEXT hContext, LPCSTR szCardName);
MORVEX_API LONG SCardForgetCardTypeW(SCARDCONTEXT hContext, LPCWSTR szCardName);

#ifdef __cplusplus
}
#endif

#endif /* MORVEX_WINSCARD_H */
