// morvex-sim vicc-card: offers the native test card to pcscd through
// vsmartcard's vpcd driver, playing the part of vicc. vpcd listens (by
// default on port 35963); we connect and answer its controls and APDUs.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "cards/native_card.h"
#include "cards/vpcd_link.h"
#include "model/factory.h"

namespace mvxsim {
namespace {

using Bytes = std::vector<std::uint8_t>;

void usage() {
  std::fprintf(stderr,
               "usage: morvex-sim vicc-card [--host ADDR] [--port N] [--once] [--card KEY=VALUE]...\n"
               "  --host ADDR       where vpcd listens (default 127.0.0.1)\n"
               "  --port N          vpcd's port (default 35963)\n"
               "  --once            end when the first connection ends (default: reconnect)\n"
               "  --card KEY=VALUE  native test card option (protocols, ta1, atr, file_size, work_ms)\n");
}

// Serves one connection until vpcd goes away.
void serve(VpcdSocket& link, NativeTestCard& card) {
  Bytes msg;
  while (link.receiveMessage(msg, -1)) {
    // Length alone tells a control from an APDU: one byte is a control, anything else goes to the
    // card.
    if (msg.size() == 1) {
      switch (msg[0]) {
        case kVpcdPowerOff:
          card.powerOff();
          break;
        case kVpcdPowerOn:
          // The ATR that powerOn returns is dropped, because vpcd expects no reply to this control
          // and asks for the ATR with a separate one.
          card.powerOn();
          break;
        case kVpcdReset:
          card.reset();
          break;
        case kVpcdGetAtr:
          // Works whether or not the card is powered, since m_atr is set in the constructor and
          // stays unchanged afterwards.
          if (!link.sendMessage(card.atr())) return;
          break;
        default:
          break;  // unknown controls get no answer, as with vicc
      }
      continue;
    }
    // An unpowered card stays silent; vpcd sees an empty answer.
    if (!link.sendMessage(card.transmit(msg))) return;
  }
}

}  // namespace

// Returns 2 for bad arguments or card options, 1 when --once is given and the connection fails,
// and 0 after --help or when the single connection ends. Without --once the connection loop does
// not return.
int viccCardMain(int argc, char** argv) {
  std::string host = "127.0.0.1";
  unsigned long port = 35963;
  bool once = false;
  std::map<std::string, std::string> cardOptions;
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "vicc-card") == 0) ++i;  // called with the sub-command still in place
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but stands last matches no branch that takes one, so it ends in
    // the usage text and exit code 2.
    const bool hasValue = i + 1 < argc;
    if (arg == "--host" && hasValue) {
      host = argv[++i];
    } else if (arg == "--port" && hasValue) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      // The end pointer catches trailing text such as "80x", and the first test catches an empty
      // argument. A number too big for strtoul comes back as its maximum and fails the range
      // check.
      if (*argv[i] == '\0' || *end != '\0' || port == 0 || port > 65535) {
        std::fprintf(stderr, "vicc-card: bad port '%s'\n", argv[i]);
        return 2;
      }
    } else if (arg == "--once") {
      once = true;
    } else if (arg == "--card" && hasValue) {
      const std::string kv = argv[++i];
      const auto eq = kv.find('=');
      // Splits at the first '=', so the value may be empty or contain more of them, but the key
      // may not be empty. A repeated key keeps its last value.
      if (eq == std::string::npos || eq == 0) {
        std::fprintf(stderr, "vicc-card: --card needs KEY=VALUE\n");
        return 2;
      }
      cardOptions[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }

  // Created once, outside the connection loop, so file contents and totals carry over from one
  // connection to the next. Bad options end the run before any connection is tried.
  NativeTestCard card(cardOptions);
  if (!card.ok()) {
    std::fprintf(stderr, "vicc-card: %s\n", card.error().c_str());
    return 2;
  }

  bool announcedWait = false;
  for (;;) {
    std::string error;
    VpcdSocket link = VpcdSocket::connectTo(host, static_cast<std::uint16_t>(port), error);
    if (!link.valid()) {
      if (once) {
        std::fprintf(stderr, "vicc-card: %s\n", error.c_str());
        return 1;
      }
      // Reports only the first failure of a run of retries, so waiting for vpcd does not print a
      // line every second. A successful connection arms the message again.
      if (!announcedWait) std::fprintf(stderr, "vicc-card: %s; retrying\n", error.c_str());
      announcedWait = true;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    announcedWait = false;
    std::fprintf(stderr, "vicc-card: connected to %s:%lu\n", host.c_str(), port);
    serve(link, card);
    // Drops the selection and mark chain of the old connection. The card then gives empty answers
    // until the next connection powers it on.
    card.powerOff();
    std::fprintf(stderr, "vicc-card: connection closed\n");
    if (once) return 0;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace mvxsim
