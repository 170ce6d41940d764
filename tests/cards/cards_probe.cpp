// A second client process for the card tests. Each command prints lines
// the test waits for:
//
//   hold READER MS          connect, begin a transaction, "held", keep it MS
//                           ms (forever when MS < 0), "ending", end, "ended"
//   connect READER          "connecting", connect (it waits for a transaction
//                           of another process), "connected"
//   begin READER            connect, "connected", wait for a line on the
//                           standard input, begin, "began", end
//   begin-hold READER       as begin, but after "began" it waits for another
//                           line before it ends; then "ended"
//   marks READER N KEY      N transactions, each BEGIN MARK KEY and three
//                           CHECK MARK KEY; "done apdus=A fails=F"
//   dispose READER D        connect, disconnect with disposition D (0..3),
//                           "done"
//   reconnect READER D      connect, reconnect with initialisation D, "done"
//   dispose-go READER D, reconnect-go READER D
//                           the same after "connected" and a line on stdin
//   cycle READER            "cycling", then for ever: reconnect with reset,
//                           with unpower, a transaction ended with a
//                           reset, an APDU, a disconnect with unpower and a
//                           new connect (the test kills it somewhere)
// Exit status 0, or 1 when a call failed (the line says which).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "morvex/winscard.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int fail(const char* what, LONG rv) {
  char text[128];
  std::snprintf(text, sizeof text, "failed %s 0x%08lX", what, static_cast<unsigned long>(rv));
  say(text);
  return 1;
}

bool sendApdu(SCARDHANDLE h, const unsigned char* apdu, DWORD len, unsigned char* sw) {
  unsigned char buf[300];
  DWORD got = sizeof buf;
  if (SCardTransmit(h, SCARD_PCI_T1, apdu, len, nullptr, buf, &got) != SCARD_S_SUCCESS || got < 2) return false;
  sw[0] = buf[got - 2];
  sw[1] = buf[got - 1];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  const char* reader = argv[2];
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return fail("establish", rv);
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  if (command == "connect") say("connecting");
  rv = SCardConnectA(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
  if (rv != SCARD_S_SUCCESS) return fail("connect", rv);

  if (command == "cycle") {
    say("cycling");
    const unsigned char select[] = {0x00, 0xA4, 0x04, 0x00};
    for (;;) {
      SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &proto);
      SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_UNPOWER_CARD, &proto);
      if (SCardBeginTransaction(h) == SCARD_S_SUCCESS) SCardEndTransaction(h, SCARD_RESET_CARD);
      unsigned char sw[2];
      sendApdu(h, select, sizeof select, sw);
      SCardDisconnect(h, SCARD_UNPOWER_CARD);
      SCardConnectA(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
    }
  } else if (command == "connect") {
    say("connected");
  } else if (command == "hold" && argc >= 4) {
    const long ms = std::strtol(argv[3], nullptr, 10);
    if ((rv = SCardBeginTransaction(h)) != SCARD_S_SUCCESS) return fail("begin", rv);
    say("held");
    if (ms < 0) {
      for (;;) pause();
    }
    usleep(static_cast<useconds_t>(ms) * 1000);
    say("ending");
    if ((rv = SCardEndTransaction(h, SCARD_LEAVE_CARD)) != SCARD_S_SUCCESS) return fail("end", rv);
    say("ended");
  } else if (command == "begin" || command == "begin-hold") {
    say("connected");
    char go[16];
    if (std::fgets(go, sizeof go, stdin) == nullptr) return fail("stdin", 0);
    if ((rv = SCardBeginTransaction(h)) != SCARD_S_SUCCESS) return fail("begin", rv);
    say("began");
    if (command == "begin-hold" && std::fgets(go, sizeof go, stdin) == nullptr) return fail("stdin", 0);
    // A card brought up anew by another process meanwhile is told once (the
    // transaction ends all the same).
    rv = SCardEndTransaction(h, SCARD_LEAVE_CARD);
    if (rv == SCARD_W_RESET_CARD) rv = SCardEndTransaction(h, SCARD_LEAVE_CARD);
    if (rv != SCARD_S_SUCCESS) return fail("end", rv);
    if (command == "begin-hold") say("ended");
  } else if (command == "marks" && argc >= 5) {
    const long rounds = std::strtol(argv[3], nullptr, 10);
    const unsigned long key = std::strtoul(argv[4], nullptr, 10);
    unsigned char begin[9] = {0x80, 0xF0, 0x00, 0x00, 0x04};
    unsigned char check[9] = {0x80, 0xF2, 0x00, 0x00, 0x04};
    for (int i = 0; i < 4; ++i) begin[5 + i] = check[5 + i] = static_cast<unsigned char>(key >> (24 - 8 * i));
    long apdus = 0, fails = 0;
    for (long r = 0; r < rounds; ++r) {
      if ((rv = SCardBeginTransaction(h)) != SCARD_S_SUCCESS) return fail("begin", rv);
      unsigned char sw[2];
      if (!sendApdu(h, begin, sizeof begin, sw)) return fail("transmit", 0);
      ++apdus;
      for (int c = 0; c < 3; ++c) {
        usleep(200);
        if (!sendApdu(h, check, sizeof check, sw)) return fail("transmit", 0);
        ++apdus;
        if (sw[0] != 0x90 || sw[1] != 0x00) ++fails;
      }
      if ((rv = SCardEndTransaction(h, SCARD_LEAVE_CARD)) != SCARD_S_SUCCESS) return fail("end", rv);
    }
    say("done apdus=" + std::to_string(apdus) + " fails=" + std::to_string(fails));
  } else if ((command == "dispose" || command == "reconnect" || command == "dispose-go" ||
              command == "reconnect-go") &&
             argc >= 4) {
    const auto how = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
    if (command == "dispose-go" || command == "reconnect-go") {
      // Connected first, then told when to act (the test begins a
      // transaction in between, which a connect would wait for).
      say("connected");
      char go[16];
      if (std::fgets(go, sizeof go, stdin) == nullptr) return fail("stdin", 0);
    }
    if (command == "dispose" || command == "dispose-go") {
      if ((rv = SCardDisconnect(h, how)) != SCARD_S_SUCCESS) return fail("disconnect", rv);
      h = 0;
    } else if ((rv = SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, how, &proto)) !=
               SCARD_S_SUCCESS) {
      return fail("reconnect", rv);
    }
    say("done");
  } else {
    return 2;
  }
  if (h != 0) SCardDisconnect(h, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  return 0;
}
