// Exports that only write their entry line and return a fixed result: the
// library keeps no card database, cache or reader groups. What it does not
// support answers SCARD_E_UNSUPPORTED_FEATURE in the platform's numbering. None
// of them takes a lock or looks at its arguments. Also the three protocol
// control structures.
#include "api/frame.h"
#include "platform/result_codes.h"

using namespace morvex;

namespace {

// Runs outside apiCall, so the call is not counted in g_apiCallsInFlight and gives the same result
// during unloading, when a framed call is refused with SCARD_E_SERVICE_STOPPED.
LONG fixedResult(const char* entryLine, LONG result) noexcept {
  // The braces build an EntryLine from the text alone: hasValue is false, so the line is logged as
  // plain text with no value.
  writeEntryLine({entryLine});
  return result;
}

}  // namespace

extern "C" {

// In C++ a namespace-scope const has internal linkage, even inside an extern "C" block, unless an
// earlier declaration makes it extern. Other modules can link to these three only while an
// included header declares them so.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, 0};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, 0};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, 0};

MORVEX_API LONG SCardListCardsA(SCARDCONTEXT, LPCBYTE, LPCGUID, DWORD, LPSTR, LPDWORD) {
  return fixedResult("SCardListCardsA():", kUnsupportedFeature);
}
MORVEX_API LONG SCardListCardsW(SCARDCONTEXT, LPCBYTE, LPCGUID, DWORD, LPWSTR, LPDWORD) {
  return fixedResult("SCardListCardsW():", kUnsupportedFeature);
}
MORVEX_API LONG SCardListInterfacesA(SCARDCONTEXT, LPCSTR, void*, LPDWORD) {
  return fixedResult("SCardListInterfacesA():", kUnsupportedFeature);
}
MORVEX_API LONG SCardListInterfacesW(SCARDCONTEXT, LPCWSTR, void*, LPDWORD) {
  return fixedResult("SCardListInterfacesW():", kUnsupportedFeature);
}
MORVEX_API LONG SCardGetProviderIdA(SCARDCONTEXT, LPCSTR, void*) {
  return fixedResult("SCardGetProviderIdA():", kUnsupportedFeature);
}
MORVEX_API LONG SCardGetProviderIdW(SCARDCONTEXT, LPCWSTR, void*) {
  return fixedResult("SCardGetProviderIdW():", kUnsupportedFeature);
}
MORVEX_API LONG SCardGetCardTypeProviderNameA(SCARDCONTEXT, LPCSTR, DWORD, LPSTR, LPDWORD) {
  return fixedResult("SCardGetCardTypeProviderNameA():", kUnsupportedFeature);
}
MORVEX_API LONG SCardGetCardTypeProviderNameW(SCARDCONTEXT, LPCWSTR, DWORD, LPWSTR, LPDWORD) {
  return fixedResult("SCardGetCardTypeProviderNameW():", kUnsupportedFeature);
}
MORVEX_API LONG SCardLocateCardsA(SCARDCONTEXT, LPCSTR, LPSCARD_READERSTATEA, DWORD) {
  return fixedResult("SCardLocateCardsA():", kUnsupportedFeature);
}
MORVEX_API LONG SCardLocateCardsW(SCARDCONTEXT, LPCWSTR, LPSCARD_READERSTATEW, DWORD) {
  return fixedResult("SCardLocateCardsW():", kUnsupportedFeature);
}
MORVEX_API LONG SCardLocateCardsByATRA(SCARDCONTEXT, void*, DWORD, LPSCARD_READERSTATEA, DWORD) {
  return fixedResult("SCardLocateCardsByATRA():", kUnsupportedFeature);
}
MORVEX_API LONG SCardLocateCardsByATRW(SCARDCONTEXT, void*, DWORD, LPSCARD_READERSTATEW, DWORD) {
  return fixedResult("SCardLocateCardsByATRW():", kUnsupportedFeature);
}
MORVEX_API LONG SCardGetTransmitCount(SCARDHANDLE, LPDWORD) {
  return fixedResult("SCardGetTransmitCount():", kUnsupportedFeature);
}
MORVEX_API LONG SCardReadCacheA(SCARDCONTEXT, void*, DWORD, LPSTR, LPBYTE, LPDWORD) {
  return fixedResult("SCardReadCacheA():", SCARD_W_CACHE_ITEM_NOT_FOUND);
}
MORVEX_API LONG SCardReadCacheW(SCARDCONTEXT, void*, DWORD, LPWSTR, LPBYTE, LPDWORD) {
  return fixedResult("SCardReadCacheW():", SCARD_W_CACHE_ITEM_NOT_FOUND);
}
MORVEX_API LONG SCardWriteCacheA(SCARDCONTEXT, void*, DWORD, LPSTR, LPBYTE, DWORD) {
  return fixedResult("SCardWriteCacheA():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardWriteCacheW(SCARDCONTEXT, void*, DWORD, LPWSTR, LPBYTE, DWORD) {
  return fixedResult("SCardWriteCacheW():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardIntroduceReaderGroupA(SCARDCONTEXT, LPCSTR) {
  return fixedResult("SCardIntroduceReaderGroupA():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardIntroduceReaderGroupW(SCARDCONTEXT, LPCWSTR) {
  return fixedResult("SCardIntroduceReaderGroupW():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardForgetReaderGroupA(SCARDCONTEXT, LPCSTR) {
  return fixedResult("SCardForgetReaderGroupA():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardForgetReaderGroupW(SCARDCONTEXT, LPCWSTR) {
  return fixedResult("SCardForgetReaderGroupW():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardIntroduceReaderA(SCARDCONTEXT, LPCSTR, LPCSTR) {
  return fixedResult("SCardIntroduceReaderA():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardIntroduceReaderW(SCARDCONTEXT, LPCWSTR, LPCWSTR) {
  return fixedResult("SCardIntroduceReaderW():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardForgetReaderA(SCARDCONTEXT, LPCSTR) {
  return fixedResult("SCardForgetReaderA():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardForgetReaderW(SCARDCONTEXT, LPCWSTR) {
  return fixedResult("SCardForgetReaderW():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardAddReaderToGroupA(SCARDCONTEXT, LPCSTR, LPCSTR) {
  return fixedResult("SCardAddReaderToGroupA():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardAddReaderToGroupW(SCARDCONTEXT, LPCWSTR, LPCWSTR) {
  return fixedResult("SCardAddReaderToGroupW():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardRemoveReaderFromGroupA(SCARDCONTEXT, LPCSTR, LPCSTR) {
  return fixedResult("SCardRemoveReaderFromGroupA():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardRemoveReaderFromGroupW(SCARDCONTEXT, LPCWSTR, LPCWSTR) {
  return fixedResult("SCardRemoveReaderFromGroupW():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardIntroduceCardTypeA(SCARDCONTEXT, LPCSTR, LPCGUID, LPCGUID, DWORD, LPCBYTE,
                                        LPCBYTE, DWORD) {
  return fixedResult("SCardIntroduceCardTypeA():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardIntroduceCardTypeW(SCARDCONTEXT, LPCWSTR, LPCGUID, LPCGUID, DWORD, LPCBYTE,
                                        LPCBYTE, DWORD) {
  return fixedResult("SCardIntroduceCardTypeW():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardSetCardTypeProviderNameA(SCARDCONTEXT, LPCSTR, DWORD, LPCSTR) {
  return fixedResult("SCardSetCardTypeProviderNameA():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardSetCardTypeProviderNameW(SCARDCONTEXT, LPCWSTR, DWORD, LPCWSTR) {
  return fixedResult("SCardSetCardTypeProviderNameW():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardForgetCardTypeA(SCARDCONTEXT, LPCSTR) {
  return fixedResult("SCardForgetCardTypeA():", SCARD_S_SUCCESS);
}
MORVEX_API LONG SCardForgetCardTypeW(SCARDCONTEXT, LPCWSTR) {
  return fixedResult("SCardForgetCardTypeW():", SCARD_S_SUCCESS);
}

}  // extern "C"
