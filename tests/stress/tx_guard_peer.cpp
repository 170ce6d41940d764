// A second client process for the transaction guard tests. It reads one
// command per line on its standard input and answers one line each:
//
//   look READER        a fresh context: SCardGetStatusChangeA (time-out 0,
//                      current state unaware) on READER, then released;
//                      "look rv=RV state=STATE atr=N"
//   looks MS READER    looks as above, one after the other, for MS ms or
//                      until a line comes in (MS 0: only until then);
//                      "looks n=COUNT bad=BAD" (BAD: looks that failed);
//                      the line that ended it is dropped
//   connect READER     a kept context and a shared connection;
//                      "connect rv=RV"
//   unpower            SCardEndTransaction(UNPOWER) on that handle without a
//                      transaction (it only unpowers); "unpower rv=RV"
//   status             SCardStatusA on the handle; "status rv=RV state=STATE"
//   keptlook READER    SCardGetStatusChangeA on the kept context;
//                      "keptlook rv=RV state=STATE atr=N"
//
// RV and STATE are hexadecimal. The process ends at end of input.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "morvex/winscard.h"

namespace {

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::printf("\n");
  std::fflush(stdout);
}

LONG lookWith(SCARDCONTEXT ctx, const std::string& reader, SCARD_READERSTATE& state) {
  state = SCARD_READERSTATE{};
  state.szReader = reader.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  return SCardGetStatusChangeA(ctx, 0, &state, 1);
}

LONG freshLook(const std::string& reader, SCARD_READERSTATE& state) {
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return rv;
  rv = lookWith(ctx, reader, state);
  SCardReleaseContext(ctx);
  return rv;
}

}  // namespace

int main() {
  SCARDCONTEXT kept = 0;
  SCARDHANDLE card = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    // The reader name (it has blanks) is the rest of the line.
    std::istringstream in(line);
    std::string command, reader;
    long ms = 0;
    in >> command;
    if (command == "looks") in >> ms;
    std::getline(in >> std::ws, reader);
    SCARD_READERSTATE state{};
    if (command == "look") {
      const LONG rv = freshLook(reader, state);
      say("look rv=%lX state=%lX atr=%lu", static_cast<unsigned long>(rv), static_cast<unsigned long>(state.dwEventState),
          static_cast<unsigned long>(state.cbAtr));
    } else if (command == "looks") {
      unsigned long n = 0, bad = 0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      pollfd input{STDIN_FILENO, POLLIN, 0};
      while ((ms == 0 || std::chrono::steady_clock::now() < end) && ::poll(&input, 1, 0) == 0) {
        ++n;
        if (freshLook(reader, state) != SCARD_S_SUCCESS || (state.dwEventState & SCARD_STATE_PRESENT) == 0) ++bad;
      }
      say("looks n=%lu bad=%lu", n, bad);
      if (input.revents != 0) {
        std::string dropped;
        std::getline(std::cin, dropped);
      }
    } else if (command == "connect") {
      LONG rv = kept == 0 ? SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &kept) : SCARD_S_SUCCESS;
      DWORD proto = 0;
      if (rv == SCARD_S_SUCCESS)
        rv = SCardConnectA(kept, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                           &proto);
      say("connect rv=%lX", static_cast<unsigned long>(rv));
    } else if (command == "unpower") {
      say("unpower rv=%lX", static_cast<unsigned long>(SCardEndTransaction(card, SCARD_UNPOWER_CARD)));
    } else if (command == "status") {
      DWORD st = 0, proto = 0;
      LONG rv = SCardStatusA(card, nullptr, nullptr, &st, &proto, nullptr, nullptr);
      // Another process powered the card up since this one powered it off:
      // told once, then the status.
      if (rv == SCARD_W_RESET_CARD) rv = SCardStatusA(card, nullptr, nullptr, &st, &proto, nullptr, nullptr);
      say("status rv=%lX state=%lX", static_cast<unsigned long>(rv), static_cast<unsigned long>(st));
    } else if (command == "keptlook") {
      const LONG rv = lookWith(kept, reader, state);
      say("keptlook rv=%lX state=%lX atr=%lu", static_cast<unsigned long>(rv),
          static_cast<unsigned long>(state.dwEventState), static_cast<unsigned long>(state.cbAtr));
    } else {
      say("unknown %s", command.c_str());
    }
  }
  if (kept != 0) SCardReleaseContext(kept);
  return 0;
}
