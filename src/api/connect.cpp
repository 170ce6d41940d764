// Connections: SCardConnectA/W (and the unsuffixed ANSI SCardConnect),
// SCardReconnect, SCardDisconnect.
//
// A connection gets its own card object in s_cards, made from the reader's
// card (or with an empty ATR in direct mode). Before it touches the reader a
// connect waits until no other process holds the reader's transaction. It
// does not wait when this process holds it (the holder could be this very
// thread), and it waits with neither s_apiLock nor the context's lock held,
// so the rest of the process goes on meanwhile.
//
// Bringing the card up (the first status look of a reader powers the card,
// the protocol selection may power it again) resets the card, so it must
// not happen inside another process's transaction; and the readers, which
// leave a card alone while another process holds its transaction, would
// then find no card to connect to. So the connect keeps the transaction
// lock it waited for until it has made its card object, and lends it to
// its own thread (NamedMutexLoan): the readers' "does anybody else hold
// the transaction?" tries see it free. The lock order stays: the
// transaction lock (waited for with no other lock held), the API lock, the
// context's lock, the reader-use lock, and the rest.
//
// A disposition that resets or powers off the card would break a
// transaction that another handle (of this process or another) holds on the
// reader. As pcsc-lite does, SCardDisconnect waits for that transaction to
// end first, here within kDispositionWaitMs and with no lock held, and
// leaves the card as it is past that; SCardReconnect answers
// SCARD_E_SHARING_VIOLATION at once.
#include <memory>
#include <mutex>
#include <string>

#include "api/card_call.h"
#include "api/frame.h"
#include "card/card_list.h"
#include "platform/named_mutex.h"
#include "readers/reader.h"
#include "registry/context.h"
#include "registry/globals.h"

using namespace morvex;

namespace {

std::string readerNameArg(const char* szReader) { return std::string(szReader); }

// How long a disconnect's reset or power-off waits for another handle's
// transaction on the reader.
constexpr std::uint32_t kDispositionWaitMs = 5000;

bool changesPower(DWORD disposition) { return disposition == SCARD_RESET_CARD || disposition == SCARD_UNPOWER_CARD; }

std::u16string readerNameArg(const MVX_WCHAR* szReader) {
  std::u16string name;
  for (; *szReader != 0; ++szReader) name.push_back(static_cast<char16_t>(*szReader));
  return name;
}

// The ANSI form logs a few lines the wide form does not.
struct ConnectForm {
  const char* entry;
  const char* waiting;
  bool ansi;
};
constexpr ConnectForm kConnectA = {"SCardConnectA(): entry", "SCardConnectA(): waiting transaction end...", true};
constexpr ConnectForm kConnectW = {"SCardConnectW(): entry", "SCardConnectW(): waiting transaction end...", false};

// The reader's transaction lock, held and lent to this thread: by a connect
// while it works on the reader (none when this process holds the
// transaction already), and by a disposition's reset or power-off, so that
// no other handle's transaction is in the middle of it.
struct TransactionHold {
  std::unique_ptr<NamedMutex> lock;
  std::unique_ptr<NamedMutexLoan> loan;
  void take(std::unique_ptr<NamedMutex> held) {
    lock = std::move(held);
    loan = std::make_unique<NamedMutexLoan>(*lock);
  }
  // Without waiting: false when another handle holds it. A lock that cannot
  // be used tells nothing (true); the reader-use lock fails the call then.
  bool tryTake(const std::string& readerPath) {
    auto held = std::make_unique<NamedMutex>(readerLockName(readerPath), NamedMutexScope::kUser);
    if (!held->isOpen()) return true;
    if (!held->tryWait()) return false;
    take(std::move(held));
    return true;
  }
  // The same waiting up to timeoutMs, with no lock of the library held.
  bool waitFor(const std::string& readerPath, std::uint32_t timeoutMs) {
    auto held = std::make_unique<NamedMutex>(readerLockName(readerPath), NamedMutexScope::kUser);
    if (!held->isOpen()) return true;
    if (!held->Wait(timeoutMs)) return false;
    take(std::move(held));
    return true;
  }
  void release() {
    loan.reset();
    if (lock) lock->Signal();
    lock.reset();
  }
  ~TransactionHold() { release(); }
};

// Takes the transaction lock of the reader named readerName, waiting until
// no other process holds it, then looks the context and the reader up again
// when the locks were let go for the wait (either may have gone). On entry
// and on a successful return the caller holds api and contextLock, and
// *context and *reader are valid; otherwise the result says why the connect
// ends.
template <typename Name>
LONG waitForTransactionEnd(const ConnectForm& form, SCARDCONTEXT hContext, const Name& readerName,
                           std::unique_lock<CCriticalSection>& api,
                           std::unique_lock<CSCardContext>& contextLock, CSCardContext** context,
                           CSCardReader** reader, TransactionHold* hold) {
  logMessage(kLogEntry, "%s", form.waiting);
  for (;;) {
    if (readerInTransactionHere(*reader)) return SCARD_S_SUCCESS;
    const std::string path = (*reader)->getPath();
    auto transaction = std::make_unique<NamedMutex>(readerLockName(path), NamedMutexScope::kUser);
    if (transaction->tryWait()) {
      hold->take(std::move(transaction));
      return SCARD_S_SUCCESS;
    }
    // A lock that cannot be used is never waited past.
    if (!transaction->isOpen()) return kUnusableLockResult;
    contextLock.unlock();
    contextLock.release();
    api.unlock();
    const bool taken = transaction->Wait();
    api.lock();
    if (!taken) return kUnusableLockResult;
    hold->take(std::move(transaction));

    if (findContext(hContext, context) != SCARD_S_SUCCESS) return SCARD_E_INVALID_HANDLE;
    contextLock = std::unique_lock<CSCardContext>(**context);
    *reader = (*context)->getReader(readerName);
    if (*reader == nullptr) {
      if (form.ansi) logMessage(kLogEntry, "SCardConnectA(): unknown reader...");
      return SCARD_E_UNKNOWN_READER;
    }
    if ((*reader)->getPath() == path) return SCARD_S_SUCCESS;
    // The name now stands for another device, whose transaction is another
    // lock.
    hold->release();
  }
}

// Why the protocol could not be set up: the device stopped answering (it
// was unplugged during the connect), the card went, or the card failed.
LONG protocolSetupFailure(CSCardReader& reader) {
  if (!reader.isHandleValid()) return SCARD_E_READER_UNAVAILABLE;
  std::uint32_t state = 0;
  if (!reader.getCurrentStatus(&state, true)) return SCARD_E_READER_UNAVAILABLE;
  if ((state & SCARD_STATE_PRESENT) == 0) return SCARD_E_NO_SMARTCARD;
  return SCARD_E_UNEXPECTED;
}

// Brings the card in the reader up for a reconnect: the disposition, the
// reader's look, the protocol. The reader-use lock is held. On success
// *readerCard is the reader's card object, set up for *chosen.
LONG bringUp(CSCardReader& reader, DWORD dwPreferredProtocols, DWORD dwInitialization, CSCardCard** readerCard,
             std::uint32_t* chosen) {
  SCARD_READERSTATE before{};
  if (!reader.getStatus(&before)) return SCARD_E_READER_UNAVAILABLE;
  if ((before.dwEventState & SCARD_STATE_PRESENT) == 0) return SCARD_E_NO_SMARTCARD;
  bool done = true;
  switch (dwInitialization) {
    case SCARD_RESET_CARD:
      done = reader.resetCard();
      break;
    case SCARD_UNPOWER_CARD: {
      const bool unpowered = reader.unpowerCard();
      const bool reset = reader.resetCard();
      done = unpowered && reset;
      break;
    }
    default:  // leave, eject and unknown values: nothing
      break;
  }
  SCARD_READERSTATE state{};
  if (!reader.getStatus(&state)) return SCARD_E_READER_UNAVAILABLE;
  CSCardCard* card = reader.getCard();
  if (card == nullptr || !card->m_bPresent || (state.dwEventState & SCARD_STATE_PRESENT) == 0)
    return SCARD_E_NO_SMARTCARD;
  if (!done) return SCARD_W_UNRESPONSIVE_CARD;
  if (!protocolsMeet(card->getProtocols(), dwPreferredProtocols)) return SCARD_E_PROTO_MISMATCH;
  *chosen = chooseProtocol(card->getProtocols(), dwPreferredProtocols);
  card->m_activeProtocol = *chosen;
  if (!reader.selectProtocol()) return protocolSetupFailure(reader);
  card = reader.getCard();
  if (card == nullptr) return SCARD_E_NO_SMARTCARD;
  card->m_activeProtocol = *chosen;
  *readerCard = card;
  return SCARD_S_SUCCESS;
}

template <typename CharT>
LONG connect(const ConnectForm& form, SCARDCONTEXT hContext, const CharT* szReader, DWORD dwShareMode,
             DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  return apiCall({form.entry}, ApiLock::kSkip, [&]() -> LONG {
    std::unique_lock<CCriticalSection> api(s_apiLock());
    CSCardContext* context = nullptr;
    if (findContext(hContext, &context) != SCARD_S_SUCCESS) return SCARD_E_INVALID_HANDLE;
    std::unique_lock<CSCardContext> contextLock(*context);

    if (szReader == nullptr) {
      if (form.ansi) logMessage(kLogEntry, "SCardConnectA(): invalid reader...");
      return SCARD_E_INVALID_PARAMETER;
    }
    if (phCard == nullptr || pdwActiveProtocol == nullptr) return SCARD_E_INVALID_PARAMETER;

    const auto readerName = readerNameArg(szReader);
    CSCardReader* reader = context->getReader(readerName);
    if (reader == nullptr) {
      if (form.ansi) logMessage(kLogEntry, "SCardConnectA(): unknown reader...");
      return SCARD_E_UNKNOWN_READER;
    }
    TransactionHold hold;  // given back after the reader-use lock
    LONG waited = waitForTransactionEnd(form, hContext, readerName, api, contextLock, &context, &reader, &hold);
    if (waited != SCARD_S_SUCCESS) return waited;

    ReaderUseLock use(*reader);
    if (!use.held()) return kUnusableLockResult;
    const bool answered = form.ansi ? reader->getStatus(nullptr) : reader->getReaderState(nullptr);
    if (!answered) return SCARD_E_READER_UNAVAILABLE;

    if (dwShareMode == SCARD_SHARE_DIRECT) {
      auto card = std::make_unique<ConnectionCard>(reader, context);
      *pdwActiveProtocol = SCARD_PROTOCOL_UNDEFINED;
      const std::uint32_t handle = addCard(std::move(card));
      *phCard = handleToCaller(handle);
      logMessage(kLogEntry, "\thCard returned (0x%08X) in hContext (0x%08X):", handle, context->handle());
      return SCARD_S_SUCCESS;
    }

    // Exclusive and shared are not told apart.
    CSCardCard* readerCard = reader->getCard();
    // A contactless reader keeps the object of a tag that left, marked not
    // present: there is no card to connect to then either.
    if (readerCard == nullptr || !readerCard->m_bPresent) return SCARD_E_NO_SMARTCARD;
    if (!protocolsMeet(readerCard->getProtocols(), dwPreferredProtocols)) return SCARD_E_PROTO_MISMATCH;

    const std::uint32_t previous = readerCard->m_activeProtocol;
    const std::uint32_t chosen = chooseProtocol(readerCard->getProtocols(), dwPreferredProtocols);
    readerCard->m_activeProtocol = chosen;
    if (!reader->selectProtocol()) {
      if (reader->getCard() == readerCard) readerCard->m_activeProtocol = previous;
      return protocolSetupFailure(*reader);
    }
    readerCard = reader->getCard();
    if (readerCard == nullptr) return SCARD_E_NO_SMARTCARD;

    std::uint32_t handle = 0;
    {
      CriticalSectionGuard guard(s_lock());
      handle = addCard(std::make_unique<ConnectionCard>(*readerCard, context));
    }
    *pdwActiveProtocol = chosen;
    *phCard = handleToCaller(handle);
    logMessage(kLogEntry, "\thCard returned (0x%08X) in hContext (0x%08X):", handle, context->handle());
    return SCARD_S_SUCCESS;
  });
}

}  // namespace

extern "C" {

MORVEX_API LONG SCardConnectA(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                              DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  return connect(kConnectA, hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

MORVEX_API LONG SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode,
                              DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  return connect(kConnectW, hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

MORVEX_API LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                             DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  return SCardConnectA(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

MORVEX_API LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                               DWORD dwInitialization, LPDWORD pdwActiveProtocol) {
  (void)dwShareMode;  // not used
  return apiCall({"SCardReconnect(0x%08X):", handleBits(hCard)}, ApiLock::kTake, [&]() -> LONG {
    if (pdwActiveProtocol == nullptr) return SCARD_E_INVALID_PARAMETER;
    ConnectionCard* card = nullptr;
    const LONG looked = lookupCard(hCard, true, &card);
    // A reset the handle is told of here is the one it reconnects after.
    if (looked == SCARD_E_INVALID_HANDLE || looked == SCARD_E_READER_UNAVAILABLE) return looked;
    CSCardReader* reader = card->getReader();
    if (reader == nullptr) return SCARD_E_READER_UNAVAILABLE;
    // Another handle's transaction: one of this process's (it may be this
    // very thread's) or of another process's.
    TransactionHold transaction;  // given back after the reader-use lock
    if (!card->isDirectMode() && changesPower(dwInitialization) && !card->isInTransaction() &&
        (readerInTransactionHere(reader) || !transaction.tryTake(reader->getPath()))) {
      logMessage(kLogEvent, "SCardReconnect(): another handle holds the reader's transaction; the card is not reset");
      return SCARD_E_SHARING_VIOLATION;
    }
    ReaderUseLock use(*reader);
    if (!use.held()) return kUnusableLockResult;

    if (card->isDirectMode() || (looked == SCARD_S_SUCCESS && dwInitialization == SCARD_LEAVE_CARD)) {
      // Nothing is done to the card; the caller still learns the protocol
      // its handle uses.
      *pdwActiveProtocol = card->m_activeProtocol;
      return SCARD_S_SUCCESS;
    }
    CSCardCard* readerCard = nullptr;
    std::uint32_t chosen = 0;
    const LONG result = bringUp(*reader, dwPreferredProtocols, dwInitialization, &readerCard, &chosen);
    if (result != SCARD_S_SUCCESS) {
      card->notePower();  // what the disposition did is the handle's own
      return result;
    }
    if (card->cardRemoved()) {
      // The card in the reader now, whichever it is.
      CriticalSectionGuard guard(s_lock());
      card->attach(*readerCard);
    } else {
      card->m_activeProtocol = chosen;
      card->notePower();
    }
    *pdwActiveProtocol = chosen;
    return SCARD_S_SUCCESS;
  });
}

MORVEX_API LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
  return apiCall({"SCardDisconnect(0x%08X):", handleBits(hCard)}, ApiLock::kSkip, [&]() -> LONG {
    // A reset or power-off first waits, with no lock held, for a
    // transaction that another handle holds on the reader.
    TransactionHold transaction;  // given back after the reader-use lock
    bool leaveCard = false;
    if (changesPower(dwDisposition)) {
      std::string path;
      bool ownOrHere = false;
      {
        RAIICriticalSection api;
        if (ConnectionCard* known = findCard(hCard)) {
          if (known->getReader() != nullptr && !known->isDirectMode() && !known->isInTransaction()) {
            path = known->getReader()->getPath();
            ownOrHere = readerInTransactionHere(known->getReader());
          }
        }
      }
      if (ownOrHere) {
        // Another handle of this process: it may be this very thread's.
        leaveCard = true;
      } else if (!path.empty() && !transaction.waitFor(path, kDispositionWaitMs)) {
        leaveCard = true;
      }
      if (leaveCard) {
        logMessage(kLogEvent,
                   "SCardDisconnect(): another handle kept the reader's transaction; the card is left as it is");
      }
    }
    RAIICriticalSection api;
    ConnectionCard* card = nullptr;
    const LONG looked = lookupCard(hCard, true, &card);
    if (looked == SCARD_E_INVALID_HANDLE) return looked;
    CSCardReader* reader = card->getReader();
    // A card that left, or a device that does not answer, is not touched:
    // the handle just goes.
    if (reader == nullptr || looked == SCARD_W_REMOVED_CARD || looked == SCARD_E_READER_UNAVAILABLE) {
      removeCard(card);
      return SCARD_S_SUCCESS;
    }
    ReaderUseLock use(*reader);
    if (!use.held()) {
      // The card is not touched without the lock; the handle goes all the same.
      removeCard(card);
      return kUnusableLockResult;
    }

    LONG result = SCARD_S_SUCCESS;
    switch (leaveCard ? SCARD_LEAVE_CARD : dwDisposition) {
      case SCARD_RESET_CARD:
        if (!reader->resetCard()) result = SCARD_E_UNEXPECTED;
        break;
      case SCARD_UNPOWER_CARD:
        if (!reader->unpowerCard()) result = SCARD_E_UNEXPECTED;
        break;
      default:  // leave, eject and unknown values: nothing
        break;
    }
    // Deleting the object ends a transaction it holds.
    removeCard(card);
    return result;
  });
}

}  // extern "C"
