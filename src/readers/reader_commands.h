// The contactless reader's own commands: APDUs of class FF that PC/SC
// programs send to the reader (never to the card).
//
//   INS  command               bytes                              answer
//   CA   GET DATA              FF CA P1 00 Le                     data, SW
//                                P1 00: the UID (type A) or PUPI (type B);
//                                P1 01: the historical bytes of an
//                                ISO/IEC 14443-4 card; Le 00: all
//   82   LOAD KEYS             FF 82 00 P2 06 key(6)              SW
//                                volatile slots P2 = 00, 01 (this
//                                process's reader object; zeroed with it)
//   86   GENERAL AUTHENTICATE  FF 86 00 00 05 01 00 block 60|61 key#    SW
//   88   AUTHENTICATE          FF 88 00 block 60|61 key#          SW
//   B0   READ BINARY           FF B0 00 block|page Le             data, SW
//                                Mifare Classic: one block, Le 10 (00 = 10);
//                                Type 2: Le bytes (1 to 16, 00 = 16) from
//                                the page on (four pages a READ)
//   D6   UPDATE BINARY         FF D6 00 block|page Lc data        SW
//                                Mifare Classic 16 bytes; Type 2 4 bytes
//   D7   VALUE BLOCK           FF D7 00 block 05 op value(4, MSB first)  SW
//                                op 00 store, 01 increment, 02 decrement
//
// Status words:
//   90 00  done
//   62 82  GET DATA: fewer bytes than Le asked for
//   6C XX  wrong Le (XX: the right one)
//   63 00  the tag refused or did not answer (after which the reader
//          selects it again, so the next command works)
//   67 00  the APDU's length does not fit its command
//   69 82  READ/UPDATE BINARY, VALUE BLOCK: the block's sector is not
//          authenticated
//   69 84  the key slot holds no key
//   69 86  LOAD KEYS: P1 other than 00 (volatile); authentication: a key
//          type other than 60 (A) or 61 (B)
//   69 88  key number not valid
//   69 89  LOAD KEYS: not a 6-byte key
//   6A 81  a command this reader does not know (INS, or P1/P2 of GET DATA
//          and GENERAL AUTHENTICATE, a VALUE BLOCK operation), or one the
//          tag in the field does not take (block access on an ISO/IEC
//          14443-4 card, the historical bytes of a storage tag)
//   6A 82  no such block or page
//
// A tag that left the field answers SCARD_W_REMOVED_CARD instead.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "card/nfc_card.h"

namespace morvex {
namespace readercmd {

constexpr std::uint8_t kClassReader = 0xFF;

enum Instruction : std::uint8_t {
  kGetData = 0xCA,
  kLoadKeys = 0x82,
  kGeneralAuthenticate = 0x86,
  kAuthenticate = 0x88,
  kReadBinary = 0xB0,
  kUpdateBinary = 0xD6,
  kValueBlock = 0xD7,
};

// Status words.
constexpr std::uint16_t kSwOk = 0x9000;
constexpr std::uint16_t kSwEndBeforeLe = 0x6282;
constexpr std::uint16_t kSwFailed = 0x6300;
constexpr std::uint16_t kSwWrongLength = 0x6700;
constexpr std::uint16_t kSwSecurityStatus = 0x6982;
constexpr std::uint16_t kSwKeyNotUsable = 0x6984;
constexpr std::uint16_t kSwNotAllowed = 0x6986;
constexpr std::uint16_t kSwKeyNumber = 0x6988;
constexpr std::uint16_t kSwKeyLength = 0x6989;
constexpr std::uint16_t kSwNotSupported = 0x6A81;
constexpr std::uint16_t kSwNoSuchBlock = 0x6A82;
constexpr std::uint16_t kSwWrongLe = 0x6C00;  // | the right Le

// A short APDU read by ISO/IEC 7816-3's cases. bytes points at the whole
// command for handlers whose layout is not a standard case (AUTHENTICATE).
struct Apdu {
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  std::uint8_t ins = 0, p1 = 0, p2 = 0;
  bool wellFormed = false;        // one of the four cases
  const std::uint8_t* data = nullptr;
  std::size_t lc = 0;
  bool hasLe = false;
  std::size_t le = 0;             // as sent (0 stands for 256)
};
// Reads the header and, when the length fits one of the cases, Lc, data and
// Le. Needs at least the 4 header bytes.
bool parseApdu(const std::uint8_t* bytes, std::size_t length, Apdu& out);

// What the last poll told of the tag in the field.
struct TagInfo {
  bool valid = false;
  std::uint8_t type = 0;            // PN53x target type
  std::uint8_t number = 1;          // the controller's target number (Tg)
  std::array<std::uint8_t, 10> uid{};  // type A UID, type B PUPI
  std::size_t uidLength = 0;
  std::uint8_t sak = 0;
  std::uint16_t atqa = 0;
  StorageKind kind = StorageKind::kNone;
  int type2Pages = 0;               // a Type 2 tag's pages; 0 = not asked yet
};

// Number of blocks of a Mifare Classic tag, and the sector of a block.
int classicBlocks(StorageKind kind);
int classicSector(int block);
// The pages of a Type 2 tag by the storage-size byte of its GET_VERSION
// answer (NTAG, Ultralight EV1); 0 for a byte this table does not know.
int type2PagesFromVersion(std::uint8_t storageSize);
constexpr int kUltralightPages = 16;

// The reader's volatile key slots. Zeroed when the reader goes.
class KeyStore {
 public:
  static constexpr std::size_t kSlots = 2;
  static constexpr std::size_t kKeySize = 6;
  using Key = std::array<std::uint8_t, kKeySize>;
  KeyStore() = default;
  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  void load(std::size_t slot, const std::uint8_t* key);
  // Null when the slot is out of range or empty.
  const Key* get(std::size_t slot) const;

 private:
  std::array<Key, kSlots> m_keys{};
  std::array<bool, kSlots> m_loaded{};
};

// Where an APDU carries a secret that must not reach a log: a key (LOAD
// KEYS: its data; the Mifare authentication pseudo-APDU FF FF 10 60/61: its
// six key bytes) or a PIN (the data of VERIFY, CHANGE REFERENCE DATA and
// RESET RETRY COUNTER, INS 20, 21, 24, 2C): its offset in *offset and its
// length, 0 when it carries none.
std::size_t secretInApdu(const std::uint8_t* apdu, std::size_t length, std::size_t* offset);

}  // namespace readercmd
}  // namespace morvex
