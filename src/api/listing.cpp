// Reader listing: SCardListReadersA/W (and the unsuffixed ANSI name), and
// the reader-group listing, which only answers with a fixed error.
#include <algorithm>
#include <string>
#include <vector>

#include "api/caller_memory.h"
#include "api/frame.h"
#include "readers/reader.h"
#include "registry/configuration.h"
#include "registry/context.h"
#include "registry/discovery.h"

using namespace morvex;

namespace {

// A narrow name widened unit by unit: each byte sign-extended to 16 bits,
// so that narrowing (keeping the low 8 bits) gives the name back.
std::u16string widen(const std::string& name) {
  std::u16string wide;
  wide.reserve(name.size());
  for (char c : name) {
    wide.push_back(static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(c))));
  }
  return wide;
}

template <typename CharT>
std::basic_string<CharT> convertName(const std::string& name);
template <>
std::string convertName<char>(const std::string& name) {
  return name;
}
template <>
std::u16string convertName<char16_t>(const std::string& name) {
  return widen(name);
}

// How long the listing waits for a reader that another process keeps: the
// name is this process's own, so past this it is read without the lock.
constexpr std::uint32_t kListingReaderWaitMs = 1000;

// The names of all readers, read with each reader held by its use lock (or
// without it when another process keeps the reader past kListingReaderWaitMs).
std::vector<std::string> collectReaderNames(CSCardContext& context) {
  std::vector<std::string> names;
  CSCardReader* reader = context.firstReader();
  while (reader != nullptr) {
    const bool held = reader->lockReaderFor(kListingReaderWaitMs);
    if (!held) logMessage(kLogEvent, "SCardListReaders: %s is kept by another process; listed as known", reader->getName().c_str());
    CSCardReader* next = nullptr;
    try {
      names.push_back(reader->getName());
      next = context.nextReader();
    } catch (...) {
      if (held) reader->unlockReader();
      throw;
    }
    if (held) reader->unlockReader();
    reader = next;
  }
  return names;
}

void logAdded(const std::string& name) { logMessage(kLogEntry, "Adding %s to list", name.c_str()); }
void logAdded(const std::u16string& name) { logMessage(kLogEntry, "Adding %S to list", name.c_str()); }

// The one listing algorithm; resultLog is the ANSI form's prefix for its
// result lines, null for the wide form (which writes none).
template <typename CharT>
LONG listReaders(SCARDCONTEXT hContext, CharT* mszReaders, LPDWORD pcchReaders,
                 const char* resultLog) {
  if (pcchReaders == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (*pcchReaders == SCARD_AUTOALLOCATE && mszReaders == nullptr) return SCARD_E_INVALID_PARAMETER;

  CSCardContext* context = nullptr;
  if (findContext(hContext, &context) != SCARD_S_SUCCESS) return SCARD_E_INVALID_HANDLE;
  ContextLock contextLock(*context);
  refreshReadersIfChanged(*context);

  std::vector<std::basic_string<CharT>> names;
  for (const std::string& name : collectReaderNames(*context)) {
    names.push_back(convertName<CharT>(name));
  }
  // Unit by unit as unsigned values, a prefix first: basic_string's order.
  std::sort(names.begin(), names.end());

  // Assembled whole, however long: a list is never cut.
  std::basic_string<CharT> multiString;
  for (const auto& name : names) {
    multiString.append(name);
    multiString.push_back(CharT(0));
    logAdded(name);
  }
  multiString.push_back(CharT(0));

  if (multiString.size() == 1) {
    if (resultLog) {
      logMessage(kLogEntry, "%s: SCARD_E_NO_READERS_AVAILABLE, *pcchReaders=%d", resultLog,
                 static_cast<int>(*pcchReaders));
    }
    return SCARD_E_NO_READERS_AVAILABLE;
  }
  MultiStringResult result = putMultiString(*context, multiString, mszReaders, pcchReaders);
  if (result == MultiStringResult::kInsufficient) {
    if (resultLog) {
      logMessage(kLogEntry, "%s: SCARD_E_INSUFFICIENT_BUFFER, *pcchReaders=%d", resultLog,
                 static_cast<int>(*pcchReaders));
    }
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  if (resultLog) {
    logMessage(kLogEntry, "%s: SCARD_S_SUCCESS, *pcchReaders=%d", resultLog,
               static_cast<int>(*pcchReaders));
  }
  return SCARD_S_SUCCESS;
}

LONG listReaderGroupsA(SCARDCONTEXT hContext) {
  CSCardContext* context = nullptr;
  if (findContext(hContext, &context) != SCARD_S_SUCCESS) return SCARD_E_INVALID_HANDLE;
  return SCARD_E_UNEXPECTED;
}

}  // namespace

extern "C" {

MORVEX_API LONG SCardListReadersA(SCARDCONTEXT hContext, LPCSTR, LPSTR mszReaders,
                                  LPDWORD pcchReaders) {
  return apiCall({"SCardListReadersA():"}, ApiLock::kTake, [&] {
    return listReaders<char>(hContext, mszReaders, pcchReaders, "SCardListReadersA()");
  });
}

MORVEX_API LONG SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR, LPWSTR mszReaders,
                                  LPDWORD pcchReaders) {
  return apiCall({"SCardListReadersW():"}, ApiLock::kTake, [&] {
    return listReaders<char16_t>(hContext, mszReaders, pcchReaders, nullptr);
  });
}

MORVEX_API LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders,
                                 LPDWORD pcchReaders) {
  return SCardListReadersA(hContext, mszGroups, mszReaders, pcchReaders);
}

// No reader groups exist: mszGroups and pcchGroups are neither read nor
// written.
MORVEX_API LONG SCardListReaderGroupsA(SCARDCONTEXT hContext, LPSTR, LPDWORD) {
  return apiCall({"SCardListReaderGroupsA():"}, ApiLock::kTake,
                 [&] { return listReaderGroupsA(hContext); });
}

MORVEX_API LONG SCardListReaderGroupsW(SCARDCONTEXT hContext, LPWSTR, LPDWORD) {
  return apiCall({"SCardListReaderGroupsW():"}, ApiLock::kTake, [&]() -> LONG {
    CSCardContext* context = nullptr;
    findContext(hContext, &context);  // looked up, outcome disregarded
    return SCARD_E_UNEXPECTED;
  });
}

MORVEX_API LONG SCardListReaderGroups(SCARDCONTEXT hContext, LPSTR mszGroups, LPDWORD pcchGroups) {
  return SCardListReaderGroupsA(hContext, mszGroups, pcchGroups);
}

}  // extern "C"
