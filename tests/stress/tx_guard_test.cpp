// A card inside a transaction against the looks and exchanges of another
// process, over the simulator, through the production library:
//  - a status look of another process (a fresh context, one set up again,
//    a connection whose reader object holds no active card) does not power,
//    reset or re-poll the card: the native card's APDU counter, which starts
//    again at every power-on or activation, goes on counting;
//  - a contactless answer fetched in parts is not cut by the polls of
//    another process: the controller sees every part right after the APDU.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvex/winscard.h"
#include "testing/sim_harness.h"
#include "../support/line_child.h"

namespace {

constexpr char kToken[] = "Morvex Token 00";
constexpr char kNfc[] = "Morvex NFC Reader 01";

using Bytes = std::vector<std::uint8_t>;

// The peer process (tx_guard_peer.cpp): a line to it, a line back.
class Peer : public mvxtest::LineChild {
 public:
  Peer() : LineChild({TX_GUARD_PEER}) {}
  std::string line(int timeoutMs = 30000) { return LineChild::line(timeoutMs); }
  std::string ask(const std::string& command, int timeoutMs = 30000) {
    send(command);
    return line(timeoutMs);
  }
};

// The hexadecimal value after "key=" in a peer's answer; ~0 when missing.
unsigned long field(const std::string& answer, const std::string& key, int base = 16) {
  const auto at = answer.find(key + "=");
  if (at == std::string::npos) return ~0ul;
  return std::stoul(answer.substr(at + key.size() + 1), nullptr, base);
}

Bytes transmit(SCARDHANDLE h, const Bytes& apdu, LONG* rv) {
  Bytes buf(65536 + 16);
  DWORD len = buf.size();
  *rv = SCardTransmit(h, SCARD_PCI_T1, apdu.data(), apdu.size(), nullptr, buf.data(), &len);
  if (*rv != SCARD_S_SUCCESS) return {};
  buf.resize(len);
  return buf;
}

// The native card's COUNT: APDUs since power-on, this one included.
std::uint32_t apduCount(SCARDHANDLE h) {
  LONG rv = 0;
  const Bytes r = transmit(h, {0x80, 0xF4, 0x00, 0x00, 0x04}, &rv);
  EXPECT_EQ(rv, SCARD_S_SUCCESS);
  if (r.size() != 6 || r[4] != 0x90 || r[5] != 0x00) {
    ADD_FAILURE() << "COUNT answered " << r.size() << " bytes";
    return 0;
  }
  return std::uint32_t{r[0]} << 24 | std::uint32_t{r[1]} << 16 | std::uint32_t{r[2]} << 8 | r[3];
}

class Context {
 public:
  Context() { EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_h), SCARD_S_SUCCESS); }
  ~Context() { SCardReleaseContext(m_h); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  SCARDCONTEXT get() const { return m_h; }

 private:
  SCARDCONTEXT m_h = 0;
};

struct LookCase {
  const char* name;
  const char* reader;
  // Before the transaction: what the peer does to be in the state to test.
  std::vector<std::string> setup;
  // During the transaction: the peer's looks; each answer must show the
  // card present and succeed.
  std::vector<std::string> looks;
};

}  // namespace

TEST(TransactionGuard, LooksOfAnotherProcessLeaveTheCardOfATransactionAlone) {
  const std::string token = kToken;
  const std::string nfc = kNfc;
  const LookCase cases[] = {
      // A new process, and one that set its context up again (a fresh reader
      // object each time).
      {"token, fresh contexts", kToken, {}, {"look " + token, "look " + token}},
      {"contactless, fresh contexts", kNfc, {}, {"look " + nfc, "look " + nfc}},
      // A process whose reader object holds an unpowered card: its status
      // and its looks on the kept context.
      {"token, unpowered by the looker", kToken, {"connect " + token, "unpower"},
       {"status", "keptlook " + token}},
      {"contactless, unpowered by the looker", kNfc, {"connect " + nfc, "unpower"},
       {"status", "keptlook " + nfc}},
  };
  for (const LookCase& c : cases) {
    SCOPED_TRACE(c.name);
    mvxsim::SimDaemon sim;
    Peer peer;
    for (const std::string& s : c.setup) {
      const std::string answer = peer.ask(s);
      EXPECT_EQ(field(answer, "rv"), 0ul) << s << ": " << answer;
    }
    Context ctx;
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    ASSERT_EQ(SCardConnectA(ctx.get(), c.reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto),
              SCARD_S_SUCCESS);
    ASSERT_EQ(SCardBeginTransaction(h), SCARD_S_SUCCESS);
    const std::uint32_t before = apduCount(h);
    ASSERT_GT(before, 0u);
    for (const std::string& look : c.looks) {
      const std::string answer = peer.ask(look);
      EXPECT_EQ(field(answer, "rv"), 0ul) << look << ": " << answer;
      const unsigned long state = field(answer, "state");
      EXPECT_NE(state, ~0ul) << answer;
      // SCardStatus answers a card state, the looks a reader state.
      const unsigned long present = look == "status" ? SCARD_PRESENT : SCARD_STATE_PRESENT;
      EXPECT_TRUE(state & present) << look << ": " << answer;
      const std::uint32_t now = apduCount(h);
      EXPECT_GT(now, before) << "the card was reset by: " << look;
    }
    ASSERT_EQ(SCardEndTransaction(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    // Once the transaction is over a look may power the card, and the ATR
    // it could not learn before is there.
    const std::string after = peer.ask("look " + std::string(c.reader));
    EXPECT_TRUE(field(after, "state") & SCARD_STATE_PRESENT) << after;
    EXPECT_GT(field(after, "atr", 10), 0ul) << after;
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }
}

// The controller's record of PN53x commands ("D4400180D0...", one per entry).
std::vector<std::string> pn53xRecord(mvxsim::SimDaemon& sim) {
  const std::string text = sim.ctl("commands", "nfc", "pn53x");
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string word;
  in >> word;  // "ok"
  while (in >> word) out.push_back(word);
  return out;
}

TEST(TransactionGuard, AnAnswerInPartsIsNotCutByLooksOfAnotherProcess) {
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  ASSERT_EQ(SCardConnectA(ctx.get(), kNfc, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto),
            SCARD_S_SUCCESS);
  // GENERATE of 2000 bytes: with the status word 2002 bytes, 262 a part, so
  // the APDU and seven empty fetches.
  const Bytes apdu = {0x80, 0xD0, 0x07, 0xD0};
  const std::string apduEntry = "D4400180D007D0";
  constexpr std::size_t kFetches = 7;
  constexpr std::size_t kAnswer = 2000;

  // No transaction here: every look of the peer (a fresh context each time)
  // goes to the controller (the presence probe that finds the card active,
  // or a poll), and a command between two parts would end the chaining (a
  // poll would also activate the card anew). The exchanges go on until the
  // controller saw enough of the peer's looks among them (however slow the
  // machine), or a minute passed.
  Peer peer;
  peer.send(std::string("looks 0 ") + kNfc);
  int exchanges = 0;
  int polls = 0;  // the peer's looks in the records (InAutoPoll, Diagnose 06)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((exchanges < 20 || polls < 10) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(sim.ctl("commands", "nfc", "clear"), "ok");
    LONG rv = 0;
    const Bytes r = transmit(h, apdu, &rv);
    ++exchanges;
    if (rv == SCARD_S_SUCCESS) {
      // Never a wrong answer as a success.
      ASSERT_EQ(r.size(), kAnswer + 2);
      for (std::size_t i = 0; i < kAnswer; ++i)
        ASSERT_EQ(r[i], static_cast<std::uint8_t>((i + (i >> 8)) & 0xFF)) << "byte " << i;
      EXPECT_EQ(r[kAnswer], 0x90);
      EXPECT_EQ(r[kAnswer + 1], 0x00);
    }
    const std::vector<std::string> record = pn53xRecord(sim);
    for (const std::string& entry : record)
      if (entry.rfind("D460", 0) == 0 || entry.rfind("D40006", 0) == 0) ++polls;
    // A poll of the peer since the last exchange activated the card anew:
    // the handle is told so, and the APDU is not sent.
    if (rv == SCARD_W_RESET_CARD) continue;
    std::size_t at = 0;
    while (at < record.size() && record[at] != apduEntry) ++at;
    ASSERT_LT(at, record.size()) << "the APDU did not reach the controller";
    ASSERT_LE(at + kFetches, record.size() - 1);
    for (std::size_t i = 1; i <= kFetches; ++i)
      ASSERT_EQ(record[at + i], "D44001") << "part " << i << " of the answer came after another command";
  }
  peer.send("stop");
  const std::string looks = peer.line();
  EXPECT_EQ(field(looks, "bad", 10), 0ul) << looks;
  EXPECT_GE(polls, 10) << "the peer hardly looked: " << looks;
  EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}
