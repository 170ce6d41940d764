// pcsc_stringify_error: a fixed English text for every result code.
#include "api/frame.h"

namespace {

// One row of the lookup table below. Rows are constant-initialised and hold no owned memory, so
// the table is ready before any code runs and can be read from several threads at once.
struct ErrorText {
  // Compared as a whole LONG, with no masking of severity or facility bits. The braces in the
  // table refuse a constant that does not fit LONG, so a code cannot be silently cut to another
  // value.
  LONG code;
  // Points to a string literal, which lives as long as the library stays loaded; that is why the
  // lookup can hand the pointer out without a copy.
  const char* text;
};

// Written for morvex; the codes are the standard ones.
constexpr ErrorText kErrorTexts[] = {
    {SCARD_S_SUCCESS, "Success."},
    {SCARD_F_INTERNAL_ERROR, "Internal error in the library."},
    {SCARD_E_CANCELLED, "The wait was cancelled by SCardCancel."},
    {SCARD_E_INVALID_HANDLE, "The handle is not valid."},
    {SCARD_E_INVALID_PARAMETER, "A parameter is not valid."},
    {SCARD_E_INVALID_TARGET, "Invalid target."},
    {SCARD_E_NO_MEMORY, "Not enough memory."},
    {SCARD_F_WAITED_TOO_LONG, "Waited too long."},
    {SCARD_E_INSUFFICIENT_BUFFER, "The buffer is too small for the result."},
    {SCARD_E_UNKNOWN_READER, "No reader has that name."},
    {SCARD_E_TIMEOUT, "The time-out ran out."},
    {SCARD_E_SHARING_VIOLATION, "The card is in use by another connection."},
    {SCARD_E_NO_SMARTCARD, "No card is in the reader."},
    {SCARD_E_UNKNOWN_CARD, "Unknown card."},
    {SCARD_E_CANT_DISPOSE, "The card cannot be disposed of as asked."},
    {SCARD_E_PROTO_MISMATCH, "The card does not offer the requested protocol."},
    {SCARD_E_NOT_READY, "The reader or card is not ready."},
    {SCARD_E_INVALID_VALUE, "A value is not valid."},
    {SCARD_E_SYSTEM_CANCELLED, "Cancelled by the system."},
    {SCARD_F_COMM_ERROR, "Communication error."},
    {SCARD_F_UNKNOWN_ERROR, "Unknown internal error."},
    {SCARD_E_INVALID_ATR, "The ATR is not valid."},
    {SCARD_E_NOT_TRANSACTED, "The transaction failed."},
    {SCARD_E_READER_UNAVAILABLE, "The reader is not available."},
    {SCARD_P_SHUTDOWN, "The operation was stopped for shutdown."},
    {SCARD_E_PCI_TOO_SMALL, "The protocol control structure is too small."},
    {SCARD_E_READER_UNSUPPORTED, "The reader is not supported."},
    {SCARD_E_DUPLICATE_READER, "The reader is already known."},
    {SCARD_E_CARD_UNSUPPORTED, "The card is not supported."},
    {SCARD_E_NO_SERVICE, "The service is not running."},
    {SCARD_E_SERVICE_STOPPED, "The service was stopped."},
    {SCARD_E_UNEXPECTED, "Unexpected error, or the function is not supported."},
    {SCARD_E_ICC_INSTALLATION, "No primary provider for the card."},
    {SCARD_E_ICC_CREATEORDER, "The creation order is not supported."},
    {SCARD_E_DIR_NOT_FOUND, "The directory does not exist on the card."},
    {SCARD_E_FILE_NOT_FOUND, "The file does not exist on the card."},
    {SCARD_E_NO_DIR, "The path is not a directory."},
    {SCARD_E_NO_FILE, "The path is not a file."},
    {SCARD_E_NO_ACCESS, "Access to the file is denied."},
    {SCARD_E_WRITE_TOO_MANY, "The card is full."},
    {SCARD_E_BAD_SEEK, "The file pointer could not be set."},
    {SCARD_E_INVALID_CHV, "The PIN is not valid."},
    {SCARD_E_UNKNOWN_RES_MNG, "Unknown resource manager error."},
    {SCARD_E_NO_SUCH_CERTIFICATE, "The certificate does not exist."},
    {SCARD_E_CERTIFICATE_UNAVAILABLE, "The certificate cannot be obtained."},
    {SCARD_E_NO_READERS_AVAILABLE, "No reader is present."},
    {SCARD_E_COMM_DATA_LOST, "Data was lost in communication with the card."},
    {SCARD_E_NO_KEY_CONTAINER, "The key container does not exist."},
    {SCARD_E_SERVER_TOO_BUSY, "The service is too busy."},
    {SCARD_W_UNSUPPORTED_CARD, "The card is not supported by the reader."},
    {SCARD_W_UNRESPONSIVE_CARD, "The card does not answer the reset."},
    {SCARD_W_UNPOWERED_CARD, "The card is not powered."},
    {SCARD_W_RESET_CARD, "The card was reset."},
    {SCARD_W_REMOVED_CARD, "The card was removed."},
    {SCARD_W_SECURITY_VIOLATION, "Access was denied for security reasons."},
    {SCARD_W_WRONG_CHV, "The PIN is wrong."},
    {SCARD_W_CHV_BLOCKED, "The PIN is blocked."},
    {SCARD_W_EOF, "The end of the file was reached."},
    {SCARD_W_CANCELLED_BY_USER, "Cancelled by the user."},
    {SCARD_W_CARD_NOT_AUTHENTICATED, "No PIN was presented to the card."},
    {SCARD_W_CACHE_ITEM_NOT_FOUND, "The item is not in the cache."},
    {SCARD_W_CACHE_ITEM_STALE, "The cached item is stale."},
    {SCARD_W_CACHE_ITEM_TOO_BIG, "The item is too big for the cache."},
};

}  // namespace

// Gives the table's own pointer to the caller, who must neither free nor change the text. The
// result is never null, so it can go straight into a printf-style call. No lock is taken and no
// context is needed, so it also works for the error of a failed SCardEstablishContext.
extern "C" MORVEX_API const char* pcsc_stringify_error(const LONG pcscError) {
  // A linear scan, so the order of the rows does not matter for correctness as long as each code
  // has one row; with two rows for a code the later one would never be reached.
  for (const ErrorText& entry : kErrorTexts) {
    // For SCARD_E_NO_SMARTCARD the first twelve rows differ and the thirteenth gives "No card is
    // in the reader."
    if (entry.code == pcscError) return entry.text;
  }
  // Reached for a code without a row. The number itself is not in the text, so a caller that wants
  // it in a log has to print it too.
  return "Unknown error code.";
}
