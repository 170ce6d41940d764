// A client process for the lock tests, on the production library. Prints
// lines the test waits for; result codes as 0x%08lX.
//
//   work READER MS     connect ("connected RC"), wait for a line on the
//                      standard input, "sending", then the native card's WORK
//                      of MS ms ("worked RC"); the test kills it meanwhile
//   challenge READER   connect ("connected RC"), then GET CHALLENGE 8
//                      ("challenge RC LEN SW": LEN bytes of answer, SW its
//                      status word)
//   tx READER          connect ("connected RC"), begin a transaction
//                      ("began RC"), wait for a line on the standard input,
//                      end it ("ended RC")
//   loop READER N      connect ("connected RC"), then N GET CHALLENGE 8;
//                      "done OK BAD FIRSTRC" (answers right, calls failed or
//                      wrong, the first failing result)
//   gen READER LEN N   connect ("connected RC"), then N GENERATE LEN (an
//                      answer of LEN bytes of a fixed pattern, several HID
//                      reports or contactless frames when long), each
//                      checked whole; "done OK BAD FIRSTRC"; with N 0 it
//                      runs until killed
//   names -            the reader names ("names A|B|...", "names RC" when
//                      the list fails), again at every line on the standard
//                      input until it ends
//   until READER LEN   connect ("connected RC"), then GENERATE LEN, each
//                      checked whole, until a line comes on the standard
//                      input; "done OK WRONG FAILED FIRSTRC" (answers right,
//                      answers wrong with SCARD_S_SUCCESS, calls failed, the
//                      first failure's result)
//   fresh READER       without connecting first (a process that comes while
//                      another keeps the device): "established RC", then
//                      SCardListReaders ("listed RC N": N readers),
//                      SCardGetStatusChange with time-out 0 on READER
//                      ("looked RC STATE", the event state's low 16 bits in
//                      hex) and a 1500 ms wait for a change of that state
//                      ("waited RC")
//   look READER        connect ("connected RC"), wait for a line on the
//                      standard input, then SCardStatus ("status RC STATE")
//                      and SCardGetStatusChange with time-out 0 ("looked RC
//                      STATE")
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "morvex/winscard.h"

namespace {

void say(const char* format, unsigned long a = 0, unsigned long b = 0, const char* c = "") {
  std::printf(format, a, b, c);
  std::printf("\n");
  std::fflush(stdout);
}

// One APDU as programs send it: a card that somebody else reset or
// activated again (SCARD_W_RESET_CARD) is reconnected as it is and the APDU
// sent again, as OpenSC does. A wrong answer is never retried.
LONG transmit(SCARDHANDLE h, const unsigned char* apdu, DWORD length, unsigned char* buf, DWORD* got) {
  const DWORD room = *got;
  LONG rv = SCardTransmit(h, SCARD_PCI_T1, apdu, length, nullptr, buf, got);
  for (int retry = 0; rv == SCARD_W_RESET_CARD && retry < 3; ++retry) {
    DWORD proto = 0;
    rv = SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &proto);
    if (rv != SCARD_S_SUCCESS) break;
    *got = room;
    rv = SCardTransmit(h, SCARD_PCI_T1, apdu, length, nullptr, buf, got);
  }
  return rv;
}

// GET CHALLENGE 8: the result, the answer's length and its status word.
LONG challenge(SCARDHANDLE h, DWORD* length, std::string* sw) {
  const unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  unsigned char buf[300];
  DWORD got = sizeof buf;
  const LONG rv = transmit(h, apdu, sizeof apdu, buf, &got);
  *length = rv == SCARD_S_SUCCESS ? got : 0;
  char text[8] = "-";
  if (rv == SCARD_S_SUCCESS && got >= 2) std::snprintf(text, sizeof text, "%02X%02X", buf[got - 2], buf[got - 1]);
  *sw = text;
  return rv;
}

// GENERATE len: whether the answer is the card's pattern of len bytes and
// 90 00. A wrong result counts in rv.
bool generate(SCARDHANDLE h, unsigned len, LONG* rv) {
  const unsigned char apdu[] = {0x80, 0xD0, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
  static unsigned char buf[70000];
  DWORD got = sizeof buf;
  *rv = transmit(h, apdu, sizeof apdu, buf, &got);
  if (*rv != SCARD_S_SUCCESS || got != len + 2 || buf[len] != 0x90 || buf[len + 1] != 0x00) return false;
  for (unsigned i = 0; i < len; ++i) {
    if (buf[i] != static_cast<unsigned char>(i + (i >> 8))) return false;
  }
  return true;
}

// SCardGetStatusChange on one reader: the result, and the event state's
// low 16 bits in *state.
LONG lookAt(SCARDCONTEXT ctx, const char* reader, DWORD timeout, DWORD current, DWORD* state) {
  SCARD_READERSTATE rs{};
  rs.szReader = reader;
  rs.dwCurrentState = current;
  const LONG rv = SCardGetStatusChange(ctx, timeout, &rs, 1);
  *state = rs.dwEventState & 0xFFFF;
  return rv;
}

// The fresh command (see above).
int fresh(SCARDCONTEXT ctx, const char* reader) {
  DWORD length = SCARD_AUTOALLOCATE;
  char* names = nullptr;
  LONG rv = SCardListReaders(ctx, nullptr, reinterpret_cast<char*>(&names), &length);
  unsigned long count = 0;
  for (const char* p = names; rv == SCARD_S_SUCCESS && p != nullptr && *p != '\0'; p += std::strlen(p) + 1) ++count;
  if (names != nullptr) SCardFreeMemory(ctx, names);
  say("listed 0x%08lX %lu", static_cast<unsigned long>(rv), count);
  DWORD state = 0;
  rv = lookAt(ctx, reader, 0, SCARD_STATE_UNAWARE, &state);
  say("looked 0x%08lX 0x%04lX", static_cast<unsigned long>(rv), state);
  DWORD later = 0;
  rv = lookAt(ctx, reader, 1500, state, &later);
  say("waited 0x%08lX", static_cast<unsigned long>(rv));
  SCardReleaseContext(ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  const char* reader = argv[2];
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) {
    say("established 0x%08lX", static_cast<unsigned long>(rv));
    return 1;
  }
  if (command == "names") {
    char line[64];
    do {
      char names[4096];
      DWORD size = sizeof names;
      rv = SCardListReadersA(ctx, nullptr, names, &size);
      if (rv != SCARD_S_SUCCESS) {
        say("names 0x%08lX", static_cast<unsigned long>(rv));
        continue;
      }
      std::string joined;
      for (const char* name = names; *name != '\0'; name += std::strlen(name) + 1) {
        if (!joined.empty()) joined += '|';
        joined += name;
      }
      std::printf("names %s\n", joined.c_str());
      std::fflush(stdout);
    } while (std::fgets(line, sizeof line, stdin) != nullptr);
    return 0;
  }

  if (command == "fresh") {
    say("established 0x%08lX", static_cast<unsigned long>(rv));
    return fresh(ctx, reader);
  }
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  rv = SCardConnectA(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
  say("connected 0x%08lX", static_cast<unsigned long>(rv));
  if (rv != SCARD_S_SUCCESS) return 1;

  if (command == "work" && argc >= 4) {
    const unsigned long ms = std::strtoul(argv[3], nullptr, 10);
    const unsigned char apdu[] = {0x80, 0xE0, static_cast<unsigned char>(ms >> 8), static_cast<unsigned char>(ms)};
    unsigned char buf[64];
    DWORD got = sizeof buf;
    char go[16];
    if (std::fgets(go, sizeof go, stdin) == nullptr) return 1;
    say("sending");
    rv = SCardTransmit(h, SCARD_PCI_T1, apdu, sizeof apdu, nullptr, buf, &got);
    say("worked 0x%08lX", static_cast<unsigned long>(rv));
  } else if (command == "challenge") {
    DWORD length = 0;
    std::string sw;
    rv = challenge(h, &length, &sw);
    say("challenge 0x%08lX %lu %s", static_cast<unsigned long>(rv), length, sw.c_str());
  } else if (command == "look") {
    char go[16];
    if (std::fgets(go, sizeof go, stdin) == nullptr) return 1;
    DWORD state = 0;
    DWORD atrLength = 0;
    rv = SCardStatus(h, nullptr, nullptr, &state, &proto, nullptr, &atrLength);
    say("status 0x%08lX 0x%04lX", static_cast<unsigned long>(rv), state);
    rv = lookAt(ctx, reader, 0, SCARD_STATE_UNAWARE, &state);
    say("looked 0x%08lX 0x%04lX", static_cast<unsigned long>(rv), state);
  } else if (command == "tx") {
    rv = SCardBeginTransaction(h);
    say("began 0x%08lX", static_cast<unsigned long>(rv));
    char go[16];
    if (std::fgets(go, sizeof go, stdin) == nullptr) return 1;
    rv = SCardEndTransaction(h, SCARD_LEAVE_CARD);
    say("ended 0x%08lX", static_cast<unsigned long>(rv));
  } else if (command == "loop" && argc >= 4) {
    const long n = std::strtol(argv[3], nullptr, 10);
    unsigned long ok = 0, bad = 0, first = 0;
    for (long i = 0; i < n; ++i) {
      DWORD length = 0;
      std::string sw;
      rv = challenge(h, &length, &sw);
      if (rv == SCARD_S_SUCCESS && length == 10 && sw == "9000") {
        ++ok;
      } else {
        if (bad++ == 0) first = static_cast<unsigned long>(rv);
      }
    }
    std::printf("done %lu %lu 0x%08lX\n", ok, bad, first);
    std::fflush(stdout);
  } else if (command == "gen" && argc >= 5) {
    const unsigned len = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    const long n = std::strtol(argv[4], nullptr, 10);
    unsigned long ok = 0, bad = 0, first = 0;
    for (long i = 0; n == 0 || i < n; ++i) {
      if (generate(h, len, &rv)) {
        ++ok;
      } else if (bad++ == 0) {
        first = static_cast<unsigned long>(rv);
      }
    }
    std::printf("done %lu %lu 0x%08lX\n", ok, bad, first);
    std::fflush(stdout);
  } else if (command == "until" && argc >= 4) {
    const unsigned len = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    unsigned long ok = 0, wrong = 0, failed = 0, first = 0;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    while (poll(&in, 1, 0) == 0) {
      if (generate(h, len, &rv)) {
        ++ok;
      } else if (rv == SCARD_S_SUCCESS) {
        ++wrong;
      } else if (failed++ == 0) {
        first = static_cast<unsigned long>(rv);
      }
    }
    std::printf("done %lu %lu %lu 0x%08lX\n", ok, wrong, failed, first);
    std::fflush(stdout);
  } else {
    return 2;
  }
  SCardDisconnect(h, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  return 0;
}
