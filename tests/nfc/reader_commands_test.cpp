// The contactless reader's own commands (class FF) through SCardTransmit of
// the production library, on every tag kind of the simulator, with their
// errors; storage tags found and lost by SCardGetStatusChange; the ATR of a
// storage tag.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hex_text.h"
#include "morvex/winscard.h"
#include "testing/sim_harness.h"

namespace {

using morvex::nfctest::Bytes;
using morvex::nfctest::hex;
// Both sides of a comparison go through this, so a failed EXPECT_EQ prints two hex strings instead
// of two byte containers.
std::string text(const Bytes& b) { return morvex::nfctest::hexText(b); }

// The tests look the device up by this name alone, so each simulator line in this file must keep
// the manufacturer and product that make the library list it so.
constexpr char kReader[] = "Morvex NFC Reader 00";

// The length stops at the terminating zero, which is left out: "MORVEX SIM BLK04" gives exactly
// the 16 bytes of a Classic block.
Bytes ascii(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }
// The first argument is taken by value, so appending never changes a shared constant such as
// kSixteenZeros, and a braced header can be passed directly.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A connection to the simulated reader's tag.
class Connection {
 public:
  // Starts a simulator of its own with the given tag in the field, then connects through the
  // library. A failure here is only recorded, since a constructor cannot use the ASSERT macros;
  // callers must check connected() before they send anything.
  explicit Connection(const std::string& field)
      : m_sim("nfc name=nfc vid=1209 pid=4e01 manufacturer=Morvex product=\"NFC Reader\" field=" + field + "\n") {
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context), SCARD_S_SUCCESS);
    DWORD protocol = 0;
    // Both protocols are offered and the one chosen is not kept: transmit() sends with the T=1
    // header in every case.
    m_connected = SCardConnectA(m_context, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                &m_card, &protocol);
    EXPECT_EQ(m_connected, SCARD_S_SUCCESS) << field;
  }
  // Runs before the members are destroyed, so the simulator still answers while the card and the
  // context are closed. The card handle is given back only if the connect succeeded; otherwise
  // m_card is still 0.
  ~Connection() {
    if (m_connected == SCARD_S_SUCCESS) SCardDisconnect(m_card, SCARD_LEAVE_CARD);
    SCardReleaseContext(m_context);
  }
  // A copy would disconnect the same card and release the same context a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and leaves exactly the bytes received in `answer`. The 300 bytes hold the
  // longest short answer, 256 data bytes and 2 of status word, with room to spare.
  LONG transmit(const Bytes& apdu, Bytes& answer) {
    answer.assign(300, 0);
    // In and out: the capacity of the buffer before the call, the length of the answer after it.
    DWORD length = static_cast<DWORD>(answer.size());
    const LONG rc = SCardTransmit(m_card, SCARD_PCI_T1, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                                  answer.data(), &length);
    // After a failed call the answer is emptied, so the zeros the buffer was filled with cannot
    // pass for data from the card.
    answer.resize(rc == SCARD_S_SUCCESS ? length : 0);
    return rc;
  }
  // For steps where the exchange itself must succeed. A refusal such as 6A 81 is still
  // SCARD_S_SUCCESS with a two-byte answer; only a failed SCardTransmit is reported here, and the
  // empty result then fails the caller's comparison too.
  Bytes answer(const Bytes& apdu) {
    Bytes a;
    EXPECT_EQ(transmit(apdu, a), SCARD_S_SUCCESS) << text(apdu);
    return a;
  }
  Bytes atr() {
    BYTE atr[36];
    // Holds the capacity on entry and the real ATR length on return, which then bounds the copy.
    // 36 bytes is the size winscard uses for an ATR buffer.
    DWORD atrLength = sizeof atr;
    DWORD state = 0, protocol = 0, nameLength = 0;
    EXPECT_EQ(SCardStatusA(m_card, nullptr, &nameLength, &state, &protocol, atr, &atrLength), SCARD_S_SUCCESS);
    return Bytes(atr, atr + atrLength);
  }
  bool connected() const { return m_connected == SCARD_S_SUCCESS; }
  SCARDCONTEXT context() const { return m_context; }
  mvxsim::SimDaemon& sim() { return m_sim; }

 private:
  // Declared first, so it is running before the constructor body asks for a context and is the
  // last member to go.
  mvxsim::SimDaemon m_sim;
  SCARDCONTEXT m_context = 0;
  SCARDHANDLE m_card = 0;
  // Starts as an error, so connected() is false until SCardConnectA has reported success.
  LONG m_connected = SCARD_E_UNEXPECTED;
};

// Commands, as programs send them.
Bytes loadKey(int slot, const char* key) {
  // loadKey(1, kKeyB1) gives FF 82 00 01 06 B0 B1 B2 B3 B4 B5. The length byte is fixed at 6 and
  // does not follow the key, so the case with a 5-byte key spells out its command instead. The
  // slot is not checked here, which lets a case ask for slot 2.
  return cat({0xFF, 0x82, 0x00, static_cast<std::uint8_t>(slot), 0x06}, hex(key));
}
// The five data bytes are 01 00, the block, the key type (60 for key A, 61 for key B) and the
// slot: auth(7, true, 1) ends in 01 00 07 61 01. One byte for the block reaches 255, the last
// block of a 4K tag.
Bytes auth(int block, bool keyB, int slot) {
  return {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, static_cast<std::uint8_t>(block),
          static_cast<std::uint8_t>(keyB ? 0x61 : 0x60), static_cast<std::uint8_t>(slot)};
}
// The address is a block on Classic tags and a 4-byte page on Type 2 tags, high byte first:
// read(200, 0x10) gives FF B0 00 C8 10. An `le` of 0 asks for whatever is there, which for a
// Classic block is its 16 bytes.
Bytes read(int address, int le) {
  return {0xFF, 0xB0, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
          static_cast<std::uint8_t>(le)};
}
// The length byte follows the data, so a case can send a wrong size and get 67 00. The address
// takes two bytes: 256 goes out as 01 00 and is refused as beyond the 4K tag, where a single byte
// would have wrapped to block 0.
Bytes update(int address, const Bytes& data) {
  return cat({0xFF, 0xD6, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
              static_cast<std::uint8_t>(data.size())},
             data);
}
// `op` is 0 to store, 1 to increment and 2 to decrement. The operand goes out high byte first, the
// reverse of the order in the block itself: valueOp(5, 1, 10) ends in 05 01 00 00 00 0A.
Bytes valueOp(int block, int op, std::uint32_t v) {
  return {0xFF, 0xD7, 0x00, static_cast<std::uint8_t>(block), 0x05, static_cast<std::uint8_t>(op),
          static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
// A Mifare Classic value block: value (little-endian), its complement, the
// value, then address, ~address, address, ~address.
Bytes valueBlock(std::uint32_t v, std::uint8_t address) {
  // Worked example, valueBlock(110, 5): 6E 00 00 00, 91 FF FF FF, 6E 00 00 00, then 05 FA 05 FA.
  Bytes b;
  for (int copy = 0; copy < 3; ++copy)
    for (int i = 0; i < 4; ++i) {
      const auto byte = static_cast<std::uint8_t>(v >> (8 * i));
      // The complement is computed as an int, so it has to be cut back to one byte; only the
      // middle copy is inverted.
      b.push_back(copy == 1 ? static_cast<std::uint8_t>(~byte) : byte);
    }
  return cat(b, {address, static_cast<std::uint8_t>(~address), address, static_cast<std::uint8_t>(~address)});
}

// Sector 1 is blocks 4 to 7. In the cases key A reads blocks 4 and 5 and decrements block 5, but
// its increment is refused.
const char* const kKeyA1 = "A0 A1 A2 A3 A4 A5";  // sector 1 of the simulated Classic tags
// The key the cases use to write block 6 and to increment block 5.
const char* const kKeyB1 = "B0 B1 B2 B3 B4 B5";
// Serves as the wrong key for sector 1 too, where authentication with it answers 63 00.
const char* const kKeyFF = "FF FF FF FF FF FF";  // the other sectors
// The success status word, appended to the expected data. This and the constants above must stay
// before kCases, which is built from them during initialization in the order of definition.
const Bytes kOk = hex("90 00");
// One full Classic block. For a Type 2 page the same data is deliberately too long.
const Bytes kSixteenZeros(16, 0x00);

// One exchange. The answer is compared whole, so a refusal is just its two status bytes, while a
// warning such as 62 82 still follows the data.
struct Step {
  Bytes command;
  Bytes answer;  // data and status word
};
// The steps of a case share one connection, so loaded keys, the authenticated sector and written
// data carry over from step to step. Nothing carries over to the next case, which gets a new
// simulator.
struct Case {
  const char* what;
  const char* field;
  std::vector<Step> steps;  // in order; each must answer as given
};

// Every command on every tag kind, with its errors. Steps after an error
// show that the next command works.
const Case kCases[] = {
    // GET DATA: the UID (PUPI for type B), the historical bytes, Le.
    {"UID of a Mifare Classic 1K", "mifare1k", {{hex("FF CA 00 00 00"), hex("4D 56 58 01 90 00")}}},
    {"UID of a Mifare Classic 4K", "mifare4k", {{hex("FF CA 00 00 00"), hex("4D 56 58 04 90 00")}}},
    {"UID of an Ultralight", "ultralight", {{hex("FF CA 00 00 00"), hex("04 4D 56 58 55 4C 80 90 00")}}},
    {"UID of an NTAG213", "ntag213", {{hex("FF CA 00 00 00"), hex("04 4D 56 58 32 31 80 90 00")}}},
    {"UID of an ISO-DEP type A card", "typeA", {{hex("FF CA 00 00 00"), hex("08 4D 56 58 90 00")}}},
    {"PUPI of a type B card", "typeB", {{hex("FF CA 00 00 00"), hex("4D 56 58 42 90 00")}}},
    {"historical bytes of a type A card", "typeA", {{hex("FF CA 01 00 00"), cat(ascii("MVX-A"), kOk)}}},
    {"historical bytes of a type B card", "typeB", {{hex("FF CA 01 00 00"), hex("11 22 33 44 00 81 71 00 90 00")}}},
    {"a storage tag has no historical bytes", "mifare1k", {{hex("FF CA 01 00 00"), hex("6A 81")}}},
    {"GET DATA with a short Le", "mifare1k",
     {{hex("FF CA 00 00 02"), hex("6C 04")}, {hex("FF CA 00 00 04"), hex("4D 56 58 01 90 00")}}},
    {"GET DATA with a long Le", "ntag213", {{hex("FF CA 00 00 0A"), hex("04 4D 56 58 32 31 80 62 82")}}},
    {"GET DATA without Le", "typeA", {{hex("FF CA 00 00"), hex("08 4D 56 58 90 00")}}},
    {"GET DATA of an unknown kind", "typeA", {{hex("FF CA 02 00 00"), hex("6A 81")}}},

    // LOAD KEYS.
    {"keys into both volatile slots", "mifare1k", {{loadKey(0, kKeyA1), kOk}, {loadKey(1, kKeyB1), kOk}}},
    {"non-volatile keys are not offered", "mifare1k", {{hex("FF 82 20 00 06 A0 A1 A2 A3 A4 A5"), hex("69 86")}}},
    {"no slot 2", "mifare1k", {{loadKey(2, kKeyA1), hex("69 88")}}},
    {"a key is 6 bytes", "mifare1k", {{hex("FF 82 00 00 05 A0 A1 A2 A3 A4"), hex("69 89")}}},
    {"keys load whatever is in the field", "typeA", {{loadKey(0, kKeyA1), kOk}}},

    // GENERAL AUTHENTICATE and AUTHENTICATE.
    {"authenticate with key A, then with key B", "mifare1k",
     {{loadKey(0, kKeyA1), kOk}, {loadKey(1, kKeyB1), kOk}, {auth(4, false, 0), kOk}, {auth(7, true, 1), kOk}}},
    {"the older AUTHENTICATE", "mifare1k", {{loadKey(1, kKeyA1), kOk}, {hex("FF 88 00 05 60 01"), kOk}}},
    {"a wrong key fails, the next authentication works", "mifare1k",
     {{loadKey(0, kKeyFF), kOk},
      {auth(4, false, 0), hex("63 00")},
      {loadKey(0, kKeyA1), kOk},
      {auth(4, false, 0), kOk},
      {read(4, 0x10), cat(ascii("MORVEX SIM BLK04"), kOk)}}},
    {"an unknown key type", "mifare1k", {{loadKey(0, kKeyA1), kOk}, {hex("FF 86 00 00 05 01 00 04 62 00"), hex("69 86")}}},
    {"a key number beyond the slots", "mifare1k", {{auth(4, false, 2), hex("69 88")}}},
    {"an empty key slot", "mifare1k", {{auth(4, false, 1), hex("69 84")}}},
    {"a block beyond a 1K tag", "mifare1k", {{loadKey(0, kKeyFF), kOk}, {auth(64, false, 0), hex("6A 82")}}},
    {"the last sector of a 4K tag", "mifare4k", {{loadKey(0, kKeyFF), kOk}, {auth(255, false, 0), kOk}}},
    {"no authentication on an ISO-DEP card", "typeA", {{loadKey(0, kKeyFF), kOk}, {auth(4, false, 0), hex("6A 81")}}},
    {"no authentication on a Type 2 tag", "ntag213", {{loadKey(0, kKeyFF), kOk}, {auth(4, false, 0), hex("6A 81")}}},

    // READ BINARY.
    {"read a Classic block", "mifare1k",
     {{loadKey(0, kKeyA1), kOk}, {auth(4, false, 0), kOk}, {read(4, 0x10), cat(ascii("MORVEX SIM BLK04"), kOk)},
      {read(4, 0x00), cat(ascii("MORVEX SIM BLK04"), kOk)}}},
    {"read without authentication", "mifare1k", {{read(4, 0x10), hex("69 82")}}},
    {"read in another sector than the authenticated one", "mifare1k",
     {{loadKey(0, kKeyA1), kOk}, {auth(4, false, 0), kOk}, {read(8, 0x10), hex("69 82")}}},
    {"read beyond a 1K tag", "mifare1k", {{read(64, 0x10), hex("6A 82")}}},
    {"read a Classic block with a wrong Le", "mifare1k",
     {{loadKey(0, kKeyA1), kOk}, {auth(4, false, 0), kOk}, {read(4, 0x08), hex("6C 10")},
      {read(4, 0x10), cat(ascii("MORVEX SIM BLK04"), kOk)}}},
    {"read a 4K block of the large sectors", "mifare4k",
     {{loadKey(0, kKeyFF), kOk}, {auth(200, false, 0), kOk}, {read(200, 0x10), cat(kSixteenZeros, kOk)}}},
    {"read four Ultralight pages", "ultralight",
     {{read(0, 0x10), hex("04 4D 56 97 58 55 4C 80 C1 48 00 00 E1 10 06 00 90 00")}}},
    {"read one Ultralight page", "ultralight", {{read(3, 0x04), hex("E1 10 06 00 90 00")}}},
    {"read beyond an Ultralight", "ultralight", {{read(16, 0x04), hex("6A 82")}, {read(15, 0x04), hex("00 00 00 00 90 00")}}},
    {"read an Ultralight with a wrong Le", "ultralight", {{read(4, 0x11), hex("6C 10")}}},
    {"read the NTAG capability container and NDEF TLV", "ntag213", {{read(3, 0x08), hex("E1 10 12 00 03 00 FE 00 90 00")}}},
    {"read the last NTAG213 page, not one more", "ntag213", {{read(45, 0x04), hex("6A 82")}, {read(44, 0x04), hex("00 00 00 00 90 00")}}},
    {"no READ BINARY of the reader on an ISO-DEP card", "typeA", {{read(0, 0x10), hex("6A 81")}}},

    // UPDATE BINARY.
    {"write a Classic block and read it back", "mifare1k",
     {{loadKey(0, kKeyB1), kOk}, {auth(6, true, 0), kOk}, {update(6, ascii("WRITTEN BY TEST!")), kOk},
      {read(6, 0x10), cat(ascii("WRITTEN BY TEST!"), kOk)}}},
    {"a write the access bits refuse, then a read that works", "mifare1k",
     {{loadKey(0, kKeyFF), kOk}, {auth(8, false, 0), kOk}, {update(8, kSixteenZeros), hex("63 00")},
      {auth(8, false, 0), kOk}, {read(8, 0x10), cat(ascii("WRITE NEEDS KEYB"), kOk)}}},
    {"write without authentication", "mifare1k", {{update(4, kSixteenZeros), hex("69 82")}}},
    {"a Classic block is 16 bytes", "mifare1k",
     {{loadKey(0, kKeyA1), kOk}, {auth(4, false, 0), kOk}, {update(4, hex("01 02 03 04")), hex("67 00")}}},
    {"write beyond a 4K tag", "mifare4k", {{update(256, kSixteenZeros), hex("6A 82")}}},
    {"write an NTAG page and read it back", "ntag213",
     {{update(5, hex("DE AD BE EF")), kOk}, {read(5, 0x04), hex("DE AD BE EF 90 00")}}},
    {"the UID pages refuse a write, the next read works", "ntag213",
     {{update(0, hex("00 00 00 00")), hex("63 00")}, {read(0, 0x04), hex("04 4D 56 97 90 00")}}},
    {"write beyond an NTAG213", "ntag213", {{update(45, hex("00 00 00 00")), hex("6A 82")}}},
    {"a Type 2 page is 4 bytes", "ultralight", {{update(4, kSixteenZeros), hex("67 00")}}},
    {"lock bits lock their pages", "ultralight",
     {{update(4, hex("11 22 33 44")), kOk}, {update(2, hex("00 00 10 00")), kOk},
      {update(4, hex("55 66 77 88")), hex("63 00")}, {read(4, 0x04), hex("11 22 33 44 90 00")},
      {update(5, hex("55 66 77 88")), kOk}}},
    {"the capability container only gains bits", "ultralight",
     {{update(3, hex("00 00 00 0F")), kOk}, {read(3, 0x04), hex("E1 10 06 0F 90 00")}}},
    {"no UPDATE BINARY of the reader on a type B card", "typeB", {{update(0, hex("00 00 00 00")), hex("6A 81")}}},

    // VALUE BLOCK (block 5 of the 1K tag: 100, incremented only with key B).
    {"increment with key B", "mifare1k",
     {{loadKey(0, kKeyB1), kOk}, {auth(5, true, 0), kOk}, {valueOp(5, 1, 10), kOk},
      {read(5, 0x10), cat(valueBlock(110, 5), kOk)}}},
    {"decrement with key A", "mifare1k",
     {{loadKey(0, kKeyA1), kOk}, {auth(5, false, 0), kOk}, {valueOp(5, 2, 1), kOk},
      {read(5, 0x10), cat(valueBlock(99, 5), kOk)}}},
    {"an increment the access bits refuse", "mifare1k",
     {{loadKey(0, kKeyA1), kOk}, {auth(5, false, 0), kOk}, {valueOp(5, 1, 10), hex("63 00")},
      {auth(5, false, 0), kOk}, {read(5, 0x10), cat(valueBlock(100, 5), kOk)}}},
    {"store a value", "mifare1k",
     {{loadKey(0, kKeyB1), kOk}, {auth(6, true, 0), kOk}, {valueOp(6, 0, 0x12345678), kOk},
      {read(6, 0x10), cat(valueBlock(0x12345678, 6), kOk)}}},
    {"a value operation without authentication", "mifare1k", {{valueOp(5, 1, 1), hex("69 82")}}},
    {"no value blocks on an NTAG", "ntag213", {{valueOp(5, 1, 1), hex("6A 81")}}},

    // Commands the reader does not know never reach the card.
    {"an unknown reader command on an ISO-DEP card", "typeA",
     {{hex("FF 00 00 00 00"), hex("6A 81")}, {hex("00 A4 04 00 08 F0 4D 56 58 54 45 53 54"), kOk}}},
    {"an unknown reader command on a storage tag", "mifare1k",
     {{hex("FF 70 00 00 00"), hex("6A 81")}, {hex("FF CA 00 00 00"), hex("4D 56 58 01 90 00")}}},
    {"a reader command shorter than its header", "ntag213", {{hex("FF CA 00"), hex("67 00")}}},
};

// Runs each case on a fresh Connection. A wrong answer does not stop the remaining steps, so a
// report may list later mismatches that follow from the first.
TEST(ReaderCommands, EveryCommandOnEveryTagKind) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Connection connection(c.field);
    // The constructor has already recorded the failure; the other cases still run.
    if (!connection.connected()) continue;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(text(connection.answer(s.command)), text(s.answer)) << "step " << i << ": " << text(s.command);
    }
  }
}

// The ATR as a program sees it through SCardStatus. A storage tag has none of its own, so its ATR
// is put together from the tag kind.
TEST(ReaderCommands, StorageTagsShowTheStorageCardAtr) {
  struct AtrCase {
    const char* field;
    const char* atr;
  };
  // The storage ATRs differ only in the two bytes after 06 03, which name the card (00 01, 00 02,
  // 00 03), and in the last byte, the XOR of everything after 3B: it moves from 6A to 69 as 00 01
  // becomes 00 02. The NTAG shares the Ultralight's name. In the type A card's ATR, 85 announces
  // five historical bytes, 4D 56 58 2D 41, the "MVX-A" that GET DATA returns.
  const AtrCase cases[] = {
      {"mifare1k", "3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A"},
      {"mifare4k", "3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 02 00 00 00 00 69"},
      {"ultralight", "3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 03 00 00 00 00 68"},
      {"ntag215", "3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 03 00 00 00 00 68"},
      {"typeA", "3B 85 80 01 4D 56 58 2D 41 2B"},
  };
  for (const AtrCase& c : cases) {
    SCOPED_TRACE(c.field);
    Connection connection(c.field);
    if (connection.connected()) {
      // The literal is parsed and formatted again, so its spacing need not match what text()
      // produces.
      EXPECT_EQ(text(connection.atr()), text(hex(c.atr)));
    }
  }
}

// A tag of every kind found by a wait and lost by the next one.
TEST(ReaderCommands, EveryTagKindIsFoundAndItsRemovalSeenByAWait) {
  // Each kind goes from an empty field to present and back to empty on one context, each wait
  // starting from the state the last call reported.
  const char* const kinds[] = {"mifare1k", "mifare4k", "ultralight", "ntag213", "typeA", "typeB"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    mvxsim::SimDaemon sim("nfc name=nfc vid=1209 pid=4e01 manufacturer=Morvex product=\"NFC Reader\" field=none\n");
    SCARDCONTEXT h = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h), SCARD_S_SUCCESS);
    SCARD_READERSTATEA e{};
    e.szReader = kReader;
    // With this state and a zero time-out the call returns at once with the current state, the
    // starting point for the waits below.
    e.dwCurrentState = SCARD_STATE_UNAWARE;
    ASSERT_EQ(SCardGetStatusChangeA(h, 0, &e, 1), SCARD_S_SUCCESS);
    EXPECT_NE(e.dwEventState & SCARD_STATE_EMPTY, 0u);

    // rfind at position 0 tests for a prefix, so the reply may carry more after "ok".
    ASSERT_EQ(sim.ctl("model", "nfc", "insert", kind).rfind("ok", 0), 0u);
    // The changed bit is only a result. Without it the reported state goes back in as the known
    // one, and the next call returns when the field differs from it. The tag is already inserted
    // by then, so the change cannot slip by before the wait begins.
    e.dwCurrentState = e.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    ASSERT_EQ(SCardGetStatusChangeA(h, 10000, &e, 1), SCARD_S_SUCCESS);
    EXPECT_NE(e.dwEventState & SCARD_STATE_PRESENT, 0u);
    // Storage tags count here as well: each kind must come with an ATR.
    EXPECT_GT(e.cbAtr, 0u);

    ASSERT_EQ(sim.ctl("model", "nfc", "remove"), "ok");
    e.dwCurrentState = e.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    ASSERT_EQ(SCardGetStatusChangeA(h, 10000, &e, 1), SCARD_S_SUCCESS);  // the removal, not the time-out
    EXPECT_NE(e.dwEventState & SCARD_STATE_EMPTY, 0u);
    SCardReleaseContext(h);
  }
}

// The one pass of a zero time-out does not wait for the device when a look
// within the presence cache told the state; a wait ends near its time-out
// although each of its passes polls an empty field that the controller
// takes its time over.
TEST(ReaderCommands, StatusPollsDoNotStallTheirCallers) {
  // The delay option makes polls of the empty field take real time, without which neither a
  // stalled caller nor an overlong wait would show.
  mvxsim::SimDaemon sim(
      "nfc name=nfc vid=1209 pid=4e01 manufacturer=Morvex product=\"NFC Reader\" field=none autopoll-delay=on\n");
  SCARDCONTEXT h = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h), SCARD_S_SUCCESS);
  SCARD_READERSTATEA e{};
  e.szReader = kReader;
  e.dwCurrentState = SCARD_STATE_UNAWARE;
  ASSERT_EQ(SCardGetStatusChangeA(h, 0, &e, 1), SCARD_S_SUCCESS);  // polls: the first look
  // Set once for the whole test: the field stays empty, so each later call finds no change and
  // must end in SCARD_E_TIMEOUT.
  e.dwCurrentState = e.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  // Zero time-outs for 200 ms after a look are answered from it (the look is
  // the pass of a 1 ms wait, 100 ms before that wait returns). A round in
  // which the machine's load carried the calls past the 500 ms cache proves
  // nothing and is made again.
  using Clock = std::chrono::steady_clock;
  bool timely = false;
  for (int round = 0; round < 5 && !timely; ++round) {
    // Longer than the 500 ms cache, so the look of the previous round has expired and the 1 ms
    // wait below really polls again.
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(SCardGetStatusChangeA(h, 1, &e, 1), SCARD_E_TIMEOUT);  // a fresh look
    // Taken about 100 ms after the look itself. The limit of 350 ms below therefore means about
    // 450 ms since the look, still inside the 500 ms cache.
    const auto looked = Clock::now();
    // Cleared after the fresh look, so that its own poll is not counted against the calls that
    // follow.
    ASSERT_EQ(sim.ctl("commands", "nfc", "clear"), "ok");
    int calls = 0;
    // The body runs before the clock is checked, so even a slow round makes at least one call.
    do {
      EXPECT_EQ(SCardGetStatusChangeA(h, 0, &e, 1), SCARD_E_TIMEOUT);
      ++calls;
    } while (Clock::now() - looked < std::chrono::milliseconds(200));
    const std::string commands = sim.ctl("commands", "nfc");
    // Measured after the log was read, so the whole round, the reading included, lies within the
    // limit.
    timely = Clock::now() - looked < std::chrono::milliseconds(350);
    if (timely) {
      // A bare "ok" is the reply of an empty log: the controller received no command at all during
      // the calls.
      EXPECT_EQ(commands, "ok") << calls << " calls answered from the last look, no exchange";
    }
  }
  EXPECT_TRUE(timely) << "no round of calls came within the cache";

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(SCardGetStatusChangeA(h, 1000, &e, 1), SCARD_E_TIMEOUT);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The wait must not give up early either.
  EXPECT_GE(ms, 1000);
  // One poll of an empty field takes 3 x 150 ms here, and the passes count
  // against the time-out: the wait ends after the pass that passes it, a few
  // polls in all (counting only the 100 ms pauses made it ten; one when the
  // machine's load made the first pass take the whole second).
  const std::string commands = sim.ctl("commands", "nfc", "pn53x");
  std::size_t polls = 0;
  // D4 60 starts a poll, as in kAutoPollFrame. The space in the pattern ties the match to the
  // start of a logged command, so the same bytes inside another command do not count.
  for (std::size_t at = commands.find(" D460"); at != std::string::npos; at = commands.find(" D460", at + 1)) ++polls;
  EXPECT_GE(polls, 1u) << commands;
  // A pass is 450 ms of polling and a 100 ms pause, so about two fit into the second; 4 leaves
  // some slack.
  EXPECT_LE(polls, 4u) << commands;
  SCardReleaseContext(h);
}

}  // namespace
