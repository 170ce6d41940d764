// Context exports: establish (and the authentication handshake), release,
// validity check, cancel, and the two started-event stubs.
#include <cstring>
#include <memory>

#include "api/frame.h"
#include "api/lifecycle.h"
#include "card/card_list.h"
#include "crypto/des.h"
#include "morvex_settings.h"
#include "registry/configuration.h"
#include "registry/context.h"
#include "registry/discovery.h"
#include "registry/globals.h"

using namespace morvex;

namespace {

constexpr std::size_t kChallengeSize = 8;

// Replaces the caller's 8-byte challenge by its retail MAC under the
// built-in handshake key.
LONG answerHandshake(LPCVOID pvReserved2) {
  if (pvReserved2 == nullptr) return SCARD_E_INVALID_PARAMETER;
  auto* challenge = static_cast<std::uint8_t*>(const_cast<void*>(pvReserved2));
  std::uint8_t input[kChallengeSize];
  std::uint8_t mac[kChallengeSize];
  std::memcpy(input, challenge, kChallengeSize);
  retailMac(settings::kHandshakeKey, input, kChallengeSize, mac);
  std::memcpy(challenge, mac, kChallengeSize);
  secureZero(input, sizeof input);
  secureZero(mac, sizeof mac);
  return SCARD_S_SUCCESS;
}

}  // namespace

extern "C" {

MORVEX_API LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2,
                                      LPSCARDCONTEXT phContext) {
  (void)dwScope;  // every scope gives the same kind of context
  return apiCall({"SCardEstablishContext():"}, ApiLock::kTake, [&]() -> LONG {
    if (pvReserved1 == MORVEX_HANDSHAKE_MAGIC) return answerHandshake(pvReserved2);
    if (phContext == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (!prepareForNewContext()) return SCARD_E_SERVICE_STOPPED;  // the library is being unloaded
    if (!initLibrary()) return SCARD_E_NO_MEMORY;

    auto context = std::make_shared<CSCardContext>();
    logMessage(kLogEntry, "SCardEstablishContext():g_deviceChanged=%d",
               static_cast<int>(g_deviceChanged.load()));
    refreshReadersIfChanged(*context);

    {
      CriticalSectionGuard guard(s_lock());
      s_contexts().push_back(context);
    }
    *phContext = handleToCaller(context->handle());
    logMessage(kLogDetail, "\thContext returned (0x%08X):", context->handle());
    return SCARD_S_SUCCESS;
  });
}

MORVEX_API LONG SCardReleaseContext(SCARDCONTEXT hContext) {
  return apiCall({"SCardReleaseContext (0x%08X):", handleBits(hContext)}, ApiLock::kTake,
                 [&]() -> LONG {
                   std::shared_ptr<CSCardContext> context;
                   findContext(hContext, context);  // an unknown handle is logged there
                   std::shared_ptr<CSCardContext> released;
                   {
                     CriticalSectionGuard guard(s_lock());
                     ContextList& contexts = s_contexts();
                     auto it = contexts.end();
                     if (context) {
                       for (it = contexts.begin(); it != contexts.end(); ++it) {
                         if (*it == context) break;
                       }
                     }
                     if (it == contexts.end()) {
                       logMessage(kLogError,
                                  "Didn't find pCtx in s_contexts. Unable to free resources");
                       return SCARD_S_SUCCESS;
                     }
                     // The connections made in this context go with it (their
                     // transactions end), so no card points to a deleted context.
                     removeCardsOfContext(context.get());
                     if (contexts.size() == 1) {
                       logMessage(kLogEvent,
                                  "Releasing readers because we're releasing last context");
                       g_deviceChanged.store(1);
                       deleteAllReaders();
                     }
                     released = std::move(*it);
                     contexts.erase(it);
                   }
                   // The context is deleted here, or by a concurrent SCardCancel
                   // that still holds it, whichever lets go last.
                   return SCARD_S_SUCCESS;
                 });
}

MORVEX_API LONG SCardIsValidContext(SCARDCONTEXT hContext) {
  return apiCall({"SCardIsValidContext():"}, ApiLock::kSkip, [&]() -> LONG {
    std::shared_ptr<CSCardContext> context;
    return findContext(hContext, context);
  });
}

MORVEX_API LONG SCardCancel(SCARDCONTEXT hContext) {
  return apiCall({"SCardCancel(0x%08X):", handleBits(hContext)}, ApiLock::kSkip, [&]() -> LONG {
    std::shared_ptr<CSCardContext> context;
    LONG result = findContext(hContext, context);
    if (result != SCARD_S_SUCCESS) return result;
    context->setCancelled();
    return SCARD_S_SUCCESS;
  });
}

MORVEX_API HANDLE SCardAccessStartedEvent(void) {
  logMessage(kLogEntry, "SCardAccessStartedEvent():");
  return nullptr;
}

MORVEX_API void SCardReleaseStartedEvent(void) {
  logMessage(kLogEntry, "SCardReleaseStartedEvent():");
}

}  // extern "C"
