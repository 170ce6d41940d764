#include "readers/reader_commands.h"

#include <algorithm>
#include <cstring>

#include "diag/log.h"
#include "platform/clock.h"
#include "readers/mifare.h"
#include "readers/nfc_reader.h"

namespace morvex {
namespace readercmd {

bool parseApdu(const std::uint8_t* bytes, std::size_t length, Apdu& out) {
  out = Apdu{};
  if (bytes == nullptr || length < 4) return false;
  out.bytes = bytes;
  out.length = length;
  out.ins = bytes[1];
  out.p1 = bytes[2];
  out.p2 = bytes[3];
  if (length == 4) {  // case 1
    out.wellFormed = true;
    return true;
  }
  if (length == 5) {  // case 2: Le only
    out.hasLe = true;
    out.le = bytes[4] != 0 ? bytes[4] : 256;
    out.wellFormed = true;
    return true;
  }
  const std::size_t lc = bytes[4];
  if (lc == 0) return true;  // extended lengths: no reader command has them
  if (length == 5 + lc || length == 6 + lc) {  // cases 3 and 4
    out.lc = lc;
    out.data = bytes + 5;
    if (length == 6 + lc) {
      out.hasLe = true;
      out.le = bytes[5 + lc] != 0 ? bytes[5 + lc] : 256;
    }
    out.wellFormed = true;
  }
  return true;
}

int classicBlocks(StorageKind kind) {
  switch (kind) {
    case StorageKind::kClassic1K: return 64;
    case StorageKind::kClassic4K: return 256;
    case StorageKind::kClassicMini: return 20;
    default: return 0;
  }
}

// 32 sectors of 4 blocks, then (4K) 8 sectors of 16.
int classicSector(int block) { return block < 128 ? block / 4 : 32 + (block - 128) / 16; }

int type2PagesFromVersion(std::uint8_t storageSize) {
  switch (storageSize) {
    case 0x0B: return 20;   // Ultralight EV1, 48 bytes
    case 0x0E: return 41;   // Ultralight EV1, 128 bytes
    case 0x0F: return 45;   // NTAG213
    case 0x11: return 135;  // NTAG215
    case 0x13: return 231;  // NTAG216
    default: return 0;
  }
}

KeyStore::~KeyStore() {
  // A key is a secret: gone with the reader.
  volatile std::uint8_t* p = m_keys[0].data();
  for (std::size_t i = 0; i < kSlots * kKeySize; ++i) p[i] = 0;
}

void KeyStore::load(std::size_t slot, const std::uint8_t* key) {
  if (slot >= kSlots || key == nullptr) return;
  std::copy(key, key + kKeySize, m_keys[slot].begin());
  m_loaded[slot] = true;
}

const KeyStore::Key* KeyStore::get(std::size_t slot) const {
  return slot < kSlots && m_loaded[slot] ? &m_keys[slot] : nullptr;
}

std::size_t secretInApdu(const std::uint8_t* apdu, std::size_t length, std::size_t* offset) {
  *offset = 0;
  if (apdu == nullptr || length < 5) return 0;
  const bool reader = apdu[0] == kClassReader;
  const std::uint8_t ins = apdu[1];
  const bool pin = !reader && (ins == 0x20 || ins == 0x21 || ins == 0x24 || ins == 0x2C);
  if ((reader && ins == kLoadKeys) || pin) {
    // Short form: Lc at 4; extended form: 00 and two length bytes.
    std::size_t at = 5;
    std::size_t lc = apdu[4];
    if (lc == 0 && length >= 7) {
      lc = static_cast<std::size_t>(apdu[5]) << 8 | apdu[6];
      at = 7;
    }
    if (lc == 0 || length <= at) return 0;
    *offset = at;
    return std::min(lc, length - at);
  }
  // The Mifare pseudo-APDU FF FF 10 cmd x Tg block key(6) UID(4).
  const std::uint8_t command = apdu[mifare::kCommandOffset];
  if (reader && ins == 0xFF && apdu[2] == 0x10 &&
      (command == mifare::kAuthenticateA || command == mifare::kAuthenticateB) &&
      length >= mifare::kDataOffset + mifare::kKeySize) {
    *offset = mifare::kDataOffset;
    return mifare::kKeySize;
  }
  return 0;
}

}  // namespace readercmd

namespace {

using pn53x::Bytes;
using pn53x::Fault;
using pn53x::Reply;
using namespace readercmd;

// Mifare Classic and Type 2 tag commands, as InDataExchange carries them.
constexpr std::uint8_t kTagRead = 0x30;
constexpr std::uint8_t kTagWriteClassic = 0xA0;
constexpr std::uint8_t kTagWriteType2 = 0xA2;
constexpr std::uint8_t kTagDecrement = 0xC0;
constexpr std::uint8_t kTagIncrement = 0xC1;
constexpr std::uint8_t kTagTransfer = 0xB0;
constexpr std::uint8_t kTagGetVersion = 0x60;
constexpr std::uint8_t kKeyTypeA = 0x60;
constexpr std::uint8_t kKeyTypeB = 0x61;

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kPageSize = 4;
constexpr std::size_t kVersionSize = 8;
constexpr std::size_t kUidTailSize = 4;  // Crypto1 takes the UID's last four bytes

void putSw(Bytes& answer, std::uint16_t sw) {
  answer.push_back(static_cast<std::uint8_t>(sw >> 8));
  answer.push_back(static_cast<std::uint8_t>(sw));
}
LONG only(Bytes& answer, std::uint16_t sw) {
  answer.clear();
  putSw(answer, sw);
  return SCARD_S_SUCCESS;
}

// A Mifare Classic value block: value, its complement, the value (all
// little-endian), then address, ~address, address, ~address.
Bytes valueBlock(std::uint32_t value, std::uint8_t address) {
  Bytes b(kBlockSize);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
    b[i] = byte;
    b[4 + i] = static_cast<std::uint8_t>(~byte);
    b[8 + i] = byte;
  }
  b[12] = address;
  b[13] = static_cast<std::uint8_t>(~address);
  b[14] = address;
  b[15] = static_cast<std::uint8_t>(~address);
  return b;
}

// The historical bytes of an ISO/IEC 14443-4 type A card's ATS (TL, T0,
// interface bytes, historical bytes).
Bytes atsHistoricalBytes(const std::uint8_t* ats, std::size_t length) {
  if (ats == nullptr || length < 2) return {};
  const std::size_t tl = std::min<std::size_t>(ats[0], length);
  const std::uint8_t t0 = ats[1];
  const std::size_t n = ((t0 & 0x10) ? 1 : 0) + ((t0 & 0x20) ? 1 : 0) + ((t0 & 0x40) ? 1 : 0);
  if (tl <= 2 + n) return {};
  return Bytes(ats + 2 + n, ats + tl);
}

// The historical bytes of an ATR 3B 8k 80 01 <k bytes> TCK.
Bytes atrHistoricalBytes(const std::uint8_t* atr, int length) {
  if (atr == nullptr || length < 5) return {};
  const std::size_t k = atr[1] & 0x0F;
  if (4 + k + 1 > static_cast<std::size_t>(length)) return {};
  return Bytes(atr + 4, atr + 4 + k);
}

}  // namespace

LONG NFCReader::readerCommand(const std::uint8_t* send, std::uint16_t sendLen, std::uint8_t* recv,
                              std::uint16_t* recvLen) {
  using Handler = LONG (NFCReader::*)(const Apdu&, CommandAnswer&);
  struct Entry {
    std::uint8_t ins;
    Handler run;
    bool needsTag;  // the tag must be in the field (LOAD KEYS only loads the reader)
  };
  static constexpr Entry kCommands[] = {
      {kGetData, &NFCReader::cmdGetData, true},
      {kLoadKeys, &NFCReader::cmdLoadKeys, false},
      {kGeneralAuthenticate, &NFCReader::cmdGeneralAuthenticate, true},
      {kAuthenticate, &NFCReader::cmdAuthenticate, true},
      {kReadBinary, &NFCReader::cmdReadBinary, true},
      {kUpdateBinary, &NFCReader::cmdUpdateBinary, true},
      {kValueBlock, &NFCReader::cmdValueBlock, true},
  };

  Apdu apdu;
  CommandAnswer answer;
  const bool parsed = parseApdu(send, sendLen, apdu);
  logMessage(kLogEntry, "NFCReader->readerCommand(): INS 0x%02X", parsed ? apdu.ins : 0);
  const Entry* entry = nullptr;
  if (parsed)
    for (const Entry& e : kCommands)
      if (e.ins == apdu.ins) entry = &e;
  if (!parsed) {
    only(answer, kSwWrongLength);
  } else if (entry == nullptr) {
    logMessage(kLogEvent, "NFCReader->readerCommand(): INS 0x%02X is not a reader command", apdu.ins);
    only(answer, kSwNotSupported);
  } else {
    if (entry->needsTag) {
      CSCardNfcCard* card = nfcCard();
      if (card == nullptr || !card->m_bPowered) powerCard();
      card = nfcCard();
      if (card == nullptr || !card->m_bPresent || !m_tag.valid) return SCARD_W_REMOVED_CARD;
    }
    const LONG rc = (this->*entry->run)(apdu, answer);
    if (rc != SCARD_S_SUCCESS) return rc;
  }
  if (answer.size() > *recvLen || recv == nullptr) {
    *recvLen = static_cast<std::uint16_t>(answer.size());
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::memcpy(recv, answer.data(), answer.size());
  *recvLen = static_cast<std::uint16_t>(answer.size());
  return SCARD_S_SUCCESS;
}

LONG NFCReader::cmdGetData(const Apdu& apdu, CommandAnswer& answer) {
  if (!apdu.wellFormed || apdu.lc != 0) return only(answer, kSwWrongLength);
  if (apdu.p2 != 0x00) return only(answer, kSwNotSupported);
  Bytes data;
  if (apdu.p1 == 0x00) {
    data.assign(m_tag.uid.begin(), m_tag.uid.begin() + static_cast<std::ptrdiff_t>(m_tag.uidLength));
  } else if (apdu.p1 == 0x01) {
    const CSCardNfcCard* card = nfcCard();
    if (m_tag.kind != StorageKind::kNone || card == nullptr) return only(answer, kSwNotSupported);
    data = m_tag.type == pn53x::kTargetIsoDepA106 || m_tag.type == pn53x::kTargetMifare106
               ? atsHistoricalBytes(card->ats(), card->atsLength())
               : atrHistoricalBytes(card->getAtr(), card->getAtrLen());
  } else {
    return only(answer, kSwNotSupported);
  }
  const std::size_t le = apdu.hasLe ? apdu.le : 256;
  if (le != 256 && le < data.size())
    return only(answer, static_cast<std::uint16_t>(kSwWrongLe | data.size()));
  answer = data;
  putSw(answer, le != 256 && le > data.size() ? kSwEndBeforeLe : kSwOk);
  return SCARD_S_SUCCESS;
}

LONG NFCReader::cmdLoadKeys(const Apdu& apdu, CommandAnswer& answer) {
  constexpr std::uint8_t kVolatile = 0x00;
  if (apdu.p1 != kVolatile) return only(answer, kSwNotAllowed);
  if (apdu.p2 >= KeyStore::kSlots) return only(answer, kSwKeyNumber);
  if (!apdu.wellFormed || apdu.lc != KeyStore::kKeySize) return only(answer, kSwKeyLength);
  m_keys.load(apdu.p2, apdu.data);
  logMessage(kLogEvent, "NFCReader->readerCommand(): key loaded into slot %u", static_cast<unsigned>(apdu.p2));
  return only(answer, kSwOk);
}

LONG NFCReader::cmdGeneralAuthenticate(const Apdu& apdu, CommandAnswer& answer) {
  // Data: version 01, block address (2, MSB first), key type, key number.
  constexpr std::size_t kDataSize = 5;
  if (!apdu.wellFormed || apdu.lc != kDataSize) return only(answer, kSwWrongLength);
  if (apdu.p1 != 0x00 || apdu.p2 != 0x00 || apdu.data[0] != 0x01) return only(answer, kSwNotSupported);
  const int block = (apdu.data[1] << 8) | apdu.data[2];
  return authenticateBlock(block, apdu.data[3], apdu.data[4], answer);
}

LONG NFCReader::cmdAuthenticate(const Apdu& apdu, CommandAnswer& answer) {
  // FF 88 addrMSB addrLSB keytype keynumber: no Lc.
  constexpr std::size_t kSize = 6;
  if (apdu.length != kSize) return only(answer, kSwWrongLength);
  const int block = (apdu.p1 << 8) | apdu.p2;
  return authenticateBlock(block, apdu.bytes[4], apdu.bytes[5], answer);
}

LONG NFCReader::authenticateBlock(int block, std::uint8_t keyType, std::uint8_t keyNumber, CommandAnswer& answer) {
  if (!isMifareClassic(m_tag.kind)) return only(answer, kSwNotSupported);
  if (keyType != kKeyTypeA && keyType != kKeyTypeB) return only(answer, kSwNotAllowed);
  if (keyNumber >= KeyStore::kSlots) return only(answer, kSwKeyNumber);
  const KeyStore::Key* key = m_keys.get(keyNumber);
  if (key == nullptr) return only(answer, kSwKeyNotUsable);
  if (block >= classicBlocks(m_tag.kind)) return only(answer, kSwNoSuchBlock);
  if (m_tag.uidLength < kUidTailSize) return only(answer, kSwFailed);

  Bytes command = {keyType, static_cast<std::uint8_t>(block)};
  command.insert(command.end(), key->begin(), key->end());
  const auto uidTail = m_tag.uid.begin() + static_cast<std::ptrdiff_t>(m_tag.uidLength - kUidTailSize);
  command.insert(command.end(), uidTail, uidTail + kUidTailSize);
  Bytes out;
  m_authSector = -1;
  const LogSecret secret(key->data(), key->size());
  const std::uint8_t s = tagExchange(command, out);
  std::fill(command.begin(), command.end(), 0);
  if (s == pn53x::kStatusOk) {
    m_authSector = classicSector(block);
    return only(answer, kSwOk);
  }
  logMessage(kLogEvent, "NFCReader->readerCommand(): authentication of block %d failed (0x%02X)", block, s);
  if (!reselectTag()) return SCARD_W_REMOVED_CARD;
  return only(answer, kSwFailed);
}

LONG NFCReader::cmdReadBinary(const Apdu& apdu, CommandAnswer& answer) {
  if (!apdu.wellFormed || apdu.lc != 0 || !apdu.hasLe) return only(answer, kSwWrongLength);
  const int address = (apdu.p1 << 8) | apdu.p2;
  std::size_t want = apdu.le == 256 ? kBlockSize : apdu.le;
  if (isMifareClassic(m_tag.kind)) {
    if (address >= classicBlocks(m_tag.kind)) return only(answer, kSwNoSuchBlock);
    if (classicSector(address) != m_authSector) return only(answer, kSwSecurityStatus);
    if (want != kBlockSize) return only(answer, static_cast<std::uint16_t>(kSwWrongLe | kBlockSize));
  } else if (m_tag.kind == StorageKind::kType2) {
    if (address >= type2Pages()) return only(answer, kSwNoSuchBlock);
    if (want > kBlockSize) return only(answer, static_cast<std::uint16_t>(kSwWrongLe | kBlockSize));
  } else {
    return only(answer, kSwNotSupported);
  }
  Bytes out;
  const std::uint8_t s = tagExchange({kTagRead, static_cast<std::uint8_t>(address)}, out);
  if (s != pn53x::kStatusOk || out.size() < kBlockSize) {
    if (!reselectTag()) return SCARD_W_REMOVED_CARD;
    return only(answer, kSwFailed);
  }
  answer.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(want));
  putSw(answer, kSwOk);
  return SCARD_S_SUCCESS;
}

LONG NFCReader::cmdUpdateBinary(const Apdu& apdu, CommandAnswer& answer) {
  if (!apdu.wellFormed || apdu.lc == 0) return only(answer, kSwWrongLength);
  const int address = (apdu.p1 << 8) | apdu.p2;
  Bytes command;
  if (isMifareClassic(m_tag.kind)) {
    if (apdu.lc != kBlockSize) return only(answer, kSwWrongLength);
    if (address >= classicBlocks(m_tag.kind)) return only(answer, kSwNoSuchBlock);
    if (classicSector(address) != m_authSector) return only(answer, kSwSecurityStatus);
    command = {kTagWriteClassic, static_cast<std::uint8_t>(address)};
  } else if (m_tag.kind == StorageKind::kType2) {
    if (apdu.lc != kPageSize) return only(answer, kSwWrongLength);
    if (address >= type2Pages()) return only(answer, kSwNoSuchBlock);
    command = {kTagWriteType2, static_cast<std::uint8_t>(address)};
  } else {
    return only(answer, kSwNotSupported);
  }
  command.insert(command.end(), apdu.data, apdu.data + apdu.lc);
  Bytes out;
  if (tagExchange(command, out) != pn53x::kStatusOk) {
    if (!reselectTag()) return SCARD_W_REMOVED_CARD;
    return only(answer, kSwFailed);
  }
  return only(answer, kSwOk);
}

LONG NFCReader::cmdValueBlock(const Apdu& apdu, CommandAnswer& answer) {
  // Data: operation (00 store, 01 increment, 02 decrement), value (4, MSB first).
  constexpr std::size_t kDataSize = 5;
  enum : std::uint8_t { kStore = 0x00, kIncrement = 0x01, kDecrement = 0x02 };
  if (!apdu.wellFormed || apdu.lc != kDataSize) return only(answer, kSwWrongLength);
  if (!isMifareClassic(m_tag.kind)) return only(answer, kSwNotSupported);
  const std::uint8_t op = apdu.data[0];
  if (op != kStore && op != kIncrement && op != kDecrement) return only(answer, kSwNotSupported);
  const int block = (apdu.p1 << 8) | apdu.p2;
  if (block >= classicBlocks(m_tag.kind)) return only(answer, kSwNoSuchBlock);
  if (classicSector(block) != m_authSector) return only(answer, kSwSecurityStatus);
  const std::uint32_t value = (static_cast<std::uint32_t>(apdu.data[1]) << 24) |
                              (static_cast<std::uint32_t>(apdu.data[2]) << 16) |
                              (static_cast<std::uint32_t>(apdu.data[3]) << 8) | apdu.data[4];
  const auto address = static_cast<std::uint8_t>(block);
  bool ok = false;
  Bytes out;
  if (op == kStore) {
    Bytes command = {kTagWriteClassic, address};
    const Bytes b = valueBlock(value, address);
    command.insert(command.end(), b.begin(), b.end());
    ok = tagExchange(command, out) == pn53x::kStatusOk;
  } else {
    // The operand goes little-endian to the tag; the result is moved from
    // the tag's register back into the block.
    const Bytes command = {op == kIncrement ? kTagIncrement : kTagDecrement, address,
                           static_cast<std::uint8_t>(value),       static_cast<std::uint8_t>(value >> 8),
                           static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    ok = tagExchange(command, out) == pn53x::kStatusOk &&
         tagExchange({kTagTransfer, address}, out) == pn53x::kStatusOk;
  }
  if (!ok) {
    if (!reselectTag()) return SCARD_W_REMOVED_CARD;
    return only(answer, kSwFailed);
  }
  return only(answer, kSwOk);
}

std::uint8_t NFCReader::tagExchange(const Bytes& data, Bytes& out) {
  constexpr std::uint8_t kNoAnswer = 0xFF;
  out.clear();
  Reply reply;
  if (m_pn.InDataExchange(m_tag.number, data.data(), data.size(), reply) != Fault::kNone || reply.first() < 0)
    return kNoAnswer;
  const auto s = static_cast<std::uint8_t>(reply.first());
  out.assign(reply.frame.begin() + 3, reply.frame.end());
  if (s == pn53x::kStatusOk) m_lastPresentTick = tickMs();
  return s;
}

bool NFCReader::reselectTag() {
  m_authSector = -1;
  Reply reply;
  if (m_pn.InSelect(m_tag.number, reply) == Fault::kNone && reply.first() == pn53x::kStatusOk) return true;
  // The target is gone from the controller's list: a poll tells whether
  // the tag is still there.
  logMessage(kLogEvent, "NFCReader->readerCommand(): the tag did not answer its selection; polling");
  if (CSCardNfcCard* card = nfcCard()) card->m_bPowered = false;
  refreshStatus(nullptr, PollRule::kPower);
  const CSCardNfcCard* card = nfcCard();
  return card != nullptr && card->m_bPresent && m_tag.valid;
}

int NFCReader::type2Pages() {
  if (m_tag.type2Pages != 0) return m_tag.type2Pages;
  Bytes out;
  int pages = 0;
  if (tagExchange({kTagGetVersion}, out) == pn53x::kStatusOk && out.size() >= kVersionSize)
    pages = type2PagesFromVersion(out[6]);
  // A first-generation Ultralight knows no GET_VERSION and stops answering:
  // selected again, it is read as the 16 pages every Type 2 tag has.
  if (pages == 0) {
    pages = kUltralightPages;
    reselectTag();
  }
  m_tag.type2Pages = pages;
  return pages;
}

}  // namespace morvex
