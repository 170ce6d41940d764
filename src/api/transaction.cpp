// Transactions: SCardBeginTransaction, SCardEndTransaction and
// GlobalActiveTransactionCount.
//
// A transaction is the reader's transaction lock, shared by every process
// that opens the device. SCardBeginTransaction waits for it with no lock of
// the library held; the short steps before and after the wait (the handle
// lookup, handing the lock to the card object) run under s_apiLock, like
// every other step that uses card or reader objects, so that no other
// thread can delete them meanwhile. The wait itself keeps only the handle
// value and the lock, and finds the card again afterwards: when the handle
// went away while it waited, the lock is given back at once.
#include <memory>

#include "api/card_call.h"
#include "api/frame.h"
#include "card/card_list.h"
#include "platform/named_mutex.h"
#include "registry/globals.h"

using namespace morvex;

extern "C" {

MORVEX_API LONG SCardBeginTransaction(SCARDHANDLE hCard) {
  return apiCall({"SCardBeginTransaction(0x%08X):", handleBits(hCard)}, ApiLock::kSkip, [&]() -> LONG {
    std::unique_ptr<NamedMutex> transaction;
    {
      RAIICriticalSection api;
      ConnectionCard* connection = nullptr;
      const LONG looked = lookupCard(hCard, true, &connection);
      if (looked != SCARD_S_SUCCESS) return looked;
      if (connection->isDirectMode()) return SCARD_W_REMOVED_CARD;  // a connection to the reader, not a card
      if (connection->isInTransaction()) return SCARD_S_SUCCESS;  // held already: no wait, no count
      transaction = std::make_unique<NamedMutex>(connection->transactionLockName(), NamedMutexScope::kUser);
      if (transaction->tryWait()) {
        CriticalSectionGuard guard(s_lock());
        connection->adoptTransaction(std::move(transaction));
        return SCARD_S_SUCCESS;
      }
      // A lock that cannot be used is never waited past.
      if (!transaction->isOpen()) return kUnusableLockResult;
    }

    if (!transaction->Wait()) return kUnusableLockResult;

    RAIICriticalSection api;
    // What happened to the card while this thread waited (the holder's
    // reset, another handle's disposition that waited for the transaction
    // too, the card pulled) is told now, as it would have been had it come
    // before the call, and the transaction does not begin: the caller
    // reconnects or begins again, as with pcsc-lite, instead of learning it
    // from its first command inside the transaction.
    ConnectionCard* connection = nullptr;
    const LONG looked = lookupCard(hCard, true, &connection);
    if (looked != SCARD_S_SUCCESS) {
      transaction->Signal();
      logMessage(kLogEvent, "SCardBeginTransaction(0x%08X): the handle or its card changed while it waited (0x%08X)",
                 handleBits(hCard), static_cast<unsigned>(looked));
      return looked;
    }
    CriticalSectionGuard guard(s_lock());
    connection->adoptTransaction(std::move(transaction));
    return SCARD_S_SUCCESS;
  });
}

MORVEX_API LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
  return apiCall({"SCardEndTransaction(0x%08X):", handleBits(hCard)}, ApiLock::kTake, [&]() -> LONG {
    ConnectionCard* card = nullptr;
    const LONG looked = lookupCard(hCard, true, &card);
    if (looked == SCARD_E_INVALID_HANDLE) return looked;
    if (looked != SCARD_S_SUCCESS) {
      // The transaction ends all the same (a removed card's ended already);
      // the card is not touched.
      CriticalSectionGuard guard(s_lock());
      card->endTransaction();
      return looked;
    }
    CSCardReader* reader = card->getReader();
    if (reader == nullptr) return SCARD_E_READER_UNAVAILABLE;
    ReaderUseLock use(*reader);
    if (!use.held()) {
      // The card is not touched without the lock; the transaction ends all the same.
      CriticalSectionGuard guard(s_lock());
      card->endTransaction();
      return kUnusableLockResult;
    }
    switch (dwDisposition) {  // the result of the operation is not used
      case SCARD_RESET_CARD:
        reader->resetCard();
        break;
      case SCARD_UNPOWER_CARD:
        reader->unpowerCard();
        break;
      default:  // leave, eject and unknown values: nothing
        break;
    }
    card->notePower();  // its own disposition
    CriticalSectionGuard guard(s_lock());
    card->endTransaction();
    return SCARD_S_SUCCESS;
  });
}

MORVEX_API uint32_t GlobalActiveTransactionCount(void) {
  return apiCallValue<std::uint32_t>({"GlobalActiveTransactionCount"}, ApiLock::kTake, 0, 0,
                                     []() -> std::uint32_t {
                                       const std::uint32_t count = countCardsInTransaction();
                                       logMessage(kLogEntry, "GlobalActiveTransactionCount returning %d",
                                                  static_cast<int>(count));
                                       return count;
                                     });
}

}  // extern "C"
