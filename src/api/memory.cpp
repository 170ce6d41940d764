// SCardFreeMemory: gives back a block handed out under SCARD_AUTOALLOCATE.
#include "api/frame.h"
#include "registry/context.h"

using namespace morvex;

extern "C" MORVEX_API LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem) {
  return apiCall({"SCardFreeMemory():"}, ApiLock::kTake, [&]() -> LONG {
    if (hContext == 0) {
      // No context's list can hold the block; it is freed with its context.
      logMessage(kLogEvent, "Freeing memory on hContext = 0");
      return SCARD_S_SUCCESS;
    }
    CSCardContext* context = nullptr;
    if (findContext(hContext, &context) != SCARD_S_SUCCESS) return SCARD_E_INVALID_HANDLE;
    // An address the context does not hold is ignored.
    context->freeMemoryBlock(pvMem);
    return SCARD_S_SUCCESS;
  });
}
