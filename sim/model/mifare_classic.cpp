/*
 * Keeps the tag's memory as 16-byte blocks and answers commands as the access bits stored in that
 * same memory allow. A successful authenticate() grants one sector; read(), write() and the value
 * commands then look up their rights in that sector's trailer on the spot, so a changed trailer
 * counts from the next command on. Increment, decrement and restore load a register, and
 * transfer() stores it in a block, so the two steps must come in that order. Refusals pass through
 * refuse(), which by default halts the tag until wake() is called.
 */
#include "model/mifare_classic.h"

#include <algorithm>
#include <cstring>

namespace mvxsim {

namespace {

// Rights per C1C2C3 condition (index C1<<2 | C2<<1 | C3): bit 0 key A, bit 1
// key B.
constexpr std::uint8_t kA = 1, kB = 2, kAB = 3, kNone = 0;
// Condition 6 (110), for example, lets either key read and decrement, but key B alone write and
// increment. The decrement table also governs transfer and restore.
constexpr std::uint8_t kDataRead[8] = {kAB, kAB, kAB, kB, kAB, kB, kAB, kNone};
constexpr std::uint8_t kDataWrite[8] = {kAB, kNone, kNone, kB, kB, kNone, kB, kNone};
constexpr std::uint8_t kDataInc[8] = {kAB, kNone, kNone, kNone, kNone, kNone, kB, kNone};
constexpr std::uint8_t kDataDec[8] = {kAB, kAB, kNone, kNone, kNone, kNone, kAB, kNone};

// Trailer columns.
enum Column { kKeyAWrite, kAccessRead, kAccessWrite, kKeyBRead, kKeyBWrite, kColumns };
// Condition 1, the transport setting, gives key A all five rights and key B none; condition 3
// moves the writing of keys and access bits to key B.
constexpr std::uint8_t kTrailer[kColumns][8] = {
    {kA, kA, kNone, kB, kB, kNone, kNone, kNone},     // key A write
    {kA, kA, kA, kAB, kAB, kAB, kAB, kAB},            // access bits read
    {kNone, kA, kNone, kB, kNone, kB, kNone, kNone},  // access bits write
    {kA, kA, kA, kNone, kNone, kNone, kNone, kNone},  // key B read
    {kA, kA, kNone, kB, kB, kNone, kNone, kNone},     // key B write
};

// Conditions under which key B can be read: it then cannot serve as a key.
bool keyBReadable(std::uint8_t trailerCond) { return kTrailer[kKeyBRead][trailerCond] != kNone; }

const std::array<std::uint8_t, 4> kTransport = {0, 0, 0, 1};

}  // namespace

// The UID needs at least four bytes, since authenticate() compares the last four. Blocks are
// zeroed first because the trailers and block 0 are then filled in piece by piece.
MifareClassic::MifareClassic(Size size, const std::vector<std::uint8_t>& uid, std::uint8_t sak,
                             std::array<std::uint8_t, 2> atqa)
    : m_size(size), m_blocks(static_cast<std::size_t>(size == Size::k1K ? 64 : 256)), m_uid(uid) {
  for (auto& b : m_blocks) b.fill(0);
  for (int s = 0; s < sectorCount(); ++s) {
    Key ff;
    ff.fill(0xFF);
    setSectorKeys(s, ff, ff);
    setSectorAccess(s, kTransport);
  }
  // Manufacturer block: UID, BCC (4-byte UID) or the rest of the UID, SAK,
  // ATQA (low byte first, as on air), then manufacturer data.
  Block& b0 = m_blocks[0];
  if (uid.size() == 4) {
    std::copy(uid.begin(), uid.end(), b0.begin());
    b0[4] = static_cast<std::uint8_t>(uid[0] ^ uid[1] ^ uid[2] ^ uid[3]);
    b0[5] = sak;
    // The array holds the ATQA high byte first, so it is swapped here: {0x00, 0x04} is stored as
    // 04 00.
    b0[6] = atqa[1];
    b0[7] = atqa[0];
  } else {
    std::copy(uid.begin(), uid.begin() + std::min<std::size_t>(uid.size(), 7), b0.begin());
    b0[7] = sak;
    b0[8] = atqa[1];
    b0[9] = atqa[0];
  }
  const char maker[] = "MVXSIM";
  std::memcpy(&b0[10], maker, 6);
}

// No range check here, so callers test the block number first. Block 127 gives sector 31, block
// 128 sector 32 and block 255 sector 39.
int MifareClassic::sectorOf(int block) { return block < 128 ? block / 4 : 32 + (block - 128) / 16; }
int MifareClassic::firstBlockOf(int sector) { return sector < 32 ? sector * 4 : 128 + (sector - 32) * 16; }
int MifareClassic::blocksIn(int sector) { return sector < 32 ? 4 : 16; }

// Block 135 lies in sector 32, which starts at 128, so its index is 7 and its group 7 / 5 = 1.
int MifareClassic::groupOf(int block) const {
  const int sector = sectorOf(block);
  const int idx = block - firstBlockOf(sector);
  if (block == trailerOf(sector)) return 3;
  return blocksIn(sector) == 4 ? idx : idx / 5;
}

// Leaves bytes 6 to 9 alone, so keys and access conditions can be set in either order.
void MifareClassic::setSectorKeys(int sector, const Key& keyA, const Key& keyB) {
  Block& t = m_blocks[static_cast<std::size_t>(trailerOf(sector))];
  std::copy(keyA.begin(), keyA.end(), t.begin());
  std::copy(keyB.begin(), keyB.end(), t.begin() + 10);
}

void MifareClassic::setSectorAccess(int sector, const std::array<std::uint8_t, 4>& conds) {
  Block& t = m_blocks[static_cast<std::size_t>(trailerOf(sector))];
  const auto a = encodeAccess(conds);
  std::copy(a.begin(), a.end(), t.begin() + 6);
  t[9] = 0x69;
}

// Turns four 3-bit conditions into three 4-bit columns, one bit per group. {0, 6, 0, 3} gives c1 =
// 2, c2 = A, c3 = 8 and thus the bytes 5D 27 8A.
std::array<std::uint8_t, 3> MifareClassic::encodeAccess(const std::array<std::uint8_t, 4>& conds) {
  unsigned c1 = 0, c2 = 0, c3 = 0;
  for (unsigned g = 0; g < 4; ++g) {
    c1 |= ((conds[g] >> 2) & 1u) << g;
    c2 |= ((conds[g] >> 1) & 1u) << g;
    c3 |= (conds[g] & 1u) << g;
  }
  return {static_cast<std::uint8_t>(((~c2 & 0xF) << 4) | (~c1 & 0xF)),
          static_cast<std::uint8_t>((c1 << 4) | (~c3 & 0xF)),
          static_cast<std::uint8_t>((c3 << 4) | c2)};
}

// `conds` is left untouched on failure. Three zero bytes fail, because a column and its inverted
// copy must differ in all four bits.
bool MifareClassic::decodeAccess(const std::uint8_t* b, std::array<std::uint8_t, 4>& conds) {
  const unsigned c1 = b[1] >> 4, c2 = b[2] & 0xF, c3 = b[2] >> 4;
  const unsigned nc1 = b[0] & 0xF, nc2 = b[0] >> 4, nc3 = b[1] & 0xF;
  if ((c1 ^ nc1) != 0xF || (c2 ^ nc2) != 0xF || (c3 ^ nc3) != 0xF) return false;
  for (unsigned g = 0; g < 4; ++g)
    conds[g] = static_cast<std::uint8_t>((((c1 >> g) & 1u) << 2) | (((c2 >> g) & 1u) << 1) | ((c3 >> g) & 1u));
  return true;
}

// Value 100 with address 5 becomes 64 00 00 00, 9B FF FF FF, 64 00 00 00, 05 FA 05 FA.
MifareClassic::Block MifareClassic::makeValueBlock(std::int32_t value, std::uint8_t addr) {
  Block b{};
  const auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(v >> (8 * i));
    b[static_cast<std::size_t>(i)] = byte;
    b[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(~byte);
    b[static_cast<std::size_t>(8 + i)] = byte;
  }
  b[12] = addr;
  b[13] = static_cast<std::uint8_t>(~addr);
  b[14] = addr;
  b[15] = static_cast<std::uint8_t>(~addr);
  return b;
}

// The outputs are set once all the copies agree. An all-zero block is not a value block, since the
// complement of 00 is FF.
bool MifareClassic::parseValueBlock(const Block& b, std::int32_t& value, std::uint8_t& addr) {
  for (int i = 0; i < 4; ++i) {
    const auto x = static_cast<std::size_t>(i);
    if (b[x] != b[8 + x] || static_cast<std::uint8_t>(~b[x]) != b[4 + x]) return false;
  }
  if (b[12] != b[14] || b[13] != b[15] || static_cast<std::uint8_t>(~b[12]) != b[13]) return false;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[static_cast<std::size_t>(i)]) << (8 * i);
  value = static_cast<std::int32_t>(v);
  addr = b[12];
  return true;
}

bool MifareClassic::conditions(int sector, std::array<std::uint8_t, 4>& conds) const {
  return decodeAccess(&m_blocks[static_cast<std::size_t>(trailerOf(sector))][6], conds);
}

// Trusts the caller to have checked that `sector` is the authenticated one; it looks only at which
// key was used.
bool MifareClassic::trailerRight(int sector, int column) const {
  std::array<std::uint8_t, 4> c{};
  if (!conditions(sector, c)) return false;
  if (m_authKeyB && keyBReadable(c[3])) return false;
  return (kTrailer[column][c[3]] & (m_authKeyB ? kB : kA)) != 0;
}

// For data blocks: callers handle trailers beforehand, as a trailer's condition would be looked up
// in the wrong tables here.
bool MifareClassic::allowed(int block, Op op) const {
  if (m_authSector < 0 || block < 0 || block >= blockCount()) return false;
  const int sector = sectorOf(block);
  if (sector != m_authSector) return false;
  std::array<std::uint8_t, 4> c{};
  if (!conditions(sector, c)) return false;
  // Under trailer conditions 0 to 2 key B is plain data. Authenticating with it still succeeds,
  // but every access afterwards is refused.
  if (m_authKeyB && keyBReadable(c[3])) return false;
  const std::uint8_t cond = c[static_cast<std::size_t>(groupOf(block))];
  const std::uint8_t* table = op == Op::Read ? kDataRead
                              : op == Op::Write ? kDataWrite
                              : op == Op::Increment ? kDataInc
                                                    : kDataDec;
  return (table[cond] & (m_authKeyB ? kB : kA)) != 0;
}

// With halting switched off, the authentication survives a refused command and just the pending
// register value is lost.
MifareClassic::Result MifareClassic::refuse(Result r) {
  if (m_haltOnError) {
    halt();
  } else {
    m_registerValid = false;
  }
  return r;
}

void MifareClassic::halt() {
  m_halted = true;
  m_authSector = -1;
  m_registerValid = false;
}

void MifareClassic::wake() {
  m_halted = false;
  m_authSector = -1;
  m_registerValid = false;
}

MifareClassic::Result MifareClassic::authenticate(bool keyB, int block, const Key& key,
                                                  const std::uint8_t uid4[4]) {
  if (m_halted) return Result::NoAnswer;
  // Cleared before the checks, so a failed attempt also ends an earlier authentication when
  // halting is off.
  m_authSector = -1;
  m_registerValid = false;
  if (block < 0 || block >= blockCount()) return refuse(Result::AuthFailed);
  // Crypto1 is seeded with the last four bytes of the UID.
  if (!std::equal(m_uid.end() - 4, m_uid.end(), uid4)) return refuse(Result::AuthFailed);
  const int sector = sectorOf(block);
  const Block& t = m_blocks[static_cast<std::size_t>(trailerOf(sector))];
  if (!std::equal(key.begin(), key.end(), t.begin() + (keyB ? 10 : 0))) return refuse(Result::AuthFailed);
  m_authSector = sector;
  m_authKeyB = keyB;
  return Result::Ok;
}

MifareClassic::Result MifareClassic::read(int block, Block& out) {
  if (m_halted) return Result::NoAnswer;
  if (m_authSector < 0 || block < 0 || block >= blockCount() || sectorOf(block) != m_authSector)
    return refuse(Result::Nak);
  const int sector = sectorOf(block);
  if (block != trailerOf(sector)) {
    if (!allowed(block, Op::Read)) return refuse(Result::Nak);
    out = m_blocks[static_cast<std::size_t>(block)];
    return Result::Ok;
  }
  // Trailer: key A never shows; access bits and key B as their rights say.
  if (!trailerRight(sector, kAccessRead)) return refuse(Result::Nak);
  const Block& t = m_blocks[static_cast<std::size_t>(block)];
  // Bytes that may not be shown read as zero: key A in any case, key B when its right is missing.
  out.fill(0);
  std::copy(t.begin() + 6, t.begin() + 10, out.begin() + 6);
  if (trailerRight(sector, kKeyBRead)) std::copy(t.begin() + 10, t.end(), out.begin() + 10);
  return Result::Ok;
}

MifareClassic::Result MifareClassic::write(int block, const Block& data) {
  if (m_halted) return Result::NoAnswer;
  if (m_authSector < 0 || block <= 0 || block >= blockCount() || sectorOf(block) != m_authSector)
    return refuse(Result::Nak);  // block 0 is the read-only manufacturer block
  const int sector = sectorOf(block);
  Block& dst = m_blocks[static_cast<std::size_t>(block)];
  if (block != trailerOf(sector)) {
    if (!allowed(block, Op::Write)) return refuse(Result::Nak);
    dst = data;
    return Result::Ok;
  }
  // All three rights are taken before anything is copied. They are read from the trailer being
  // overwritten, so new access bits would otherwise decide about key B.
  const bool wa = trailerRight(sector, kKeyAWrite);
  const bool wc = trailerRight(sector, kAccessWrite);
  const bool wb = trailerRight(sector, kKeyBWrite);
  if (!wa && !wc && !wb) return refuse(Result::Nak);
  // Access bits whose inverted copies disagree would lock the sector for
  // good; the simulated tag refuses them instead.
  std::array<std::uint8_t, 4> c{};
  // Checked before the first copy, so a refused write leaves the whole trailer as it was.
  if (wc && !decodeAccess(&data[6], c)) return refuse(Result::Nak);
  // Parts without a right keep their old content, and the command still reports Ok if at least one
  // part could be written.
  if (wa) std::copy(data.begin(), data.begin() + 6, dst.begin());
  if (wc) std::copy(data.begin() + 6, data.begin() + 10, dst.begin() + 6);
  if (wb) std::copy(data.begin() + 10, data.end(), dst.begin() + 10);
  return Result::Ok;
}

MifareClassic::Result MifareClassic::valueOp(int block, std::int32_t delta, Op op) {
  if (m_halted) return Result::NoAnswer;
  if (block < 0 || block >= blockCount() || block == trailerOf(sectorOf(block)) || !allowed(block, op))
    return refuse(Result::Nak);
  std::int32_t v = 0;
  std::uint8_t addr = 0;
  if (!parseValueBlock(m_blocks[static_cast<std::size_t>(block)], v, addr)) return refuse(Result::Nak);
  // The result stays in the register and the block is unchanged until transfer(). Adding as
  // unsigned wraps around, where signed overflow would be undefined.
  m_register = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) + static_cast<std::uint32_t>(delta));
  // The address travels with the value, so a transfer to another block carries over the source
  // block's address.
  m_registerAddr = addr;
  m_registerValid = true;
  return Result::Ok;
}

MifareClassic::Result MifareClassic::increment(int block, std::int32_t delta) {
  return valueOp(block, delta, Op::Increment);
}

MifareClassic::Result MifareClassic::decrement(int block, std::int32_t delta) {
  // Negated as unsigned, which also works for the smallest 32-bit value. A delta of 5 becomes
  // FFFFFFFB, and 100 plus that wraps to 95.
  return valueOp(block, static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(delta)),
                 Op::DecTransferRestore);
}

// Loads the value unchanged, so restore and transfer together copy a value block within the
// sector.
MifareClassic::Result MifareClassic::restore(int block) { return valueOp(block, 0, Op::DecTransferRestore); }

MifareClassic::Result MifareClassic::transfer(int block) {
  if (m_halted) return Result::NoAnswer;
  if (!m_registerValid || block <= 0 || block >= blockCount() || block == trailerOf(sectorOf(block)) ||
      !allowed(block, Op::DecTransferRestore))
    return refuse(Result::Nak);
  // The target need not hold a value block already, as all 16 bytes are replaced. The register is
  // then used up, and a second transfer is refused.
  m_blocks[static_cast<std::size_t>(block)] = makeValueBlock(m_register, m_registerAddr);
  m_registerValid = false;
  return Result::Ok;
}

// Changes sectors 1 and 2 only; the keys and access bits elsewhere are those the constructor set,
// so call it on a fresh tag.
void MifareClassic::loadDefaultLayout() {
  Key a{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  Key b{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
  Key ff;
  ff.fill(0xFF);
  // Sector 1: text, value, zero block; trailer 011 (keys and access bits
  // written with key B).
  setSectorKeys(1, a, b);
  // Block 5 gets condition 6, so counting up needs key B while counting down works with either
  // key.
  setSectorAccess(1, {0, 6, 0, 3});
  const char text[] = "MORVEX SIM BLK04";
  Block t{};
  // The text is exactly 16 characters; the terminating zero is left out.
  std::memcpy(t.data(), text, 16);
  setRawBlock(4, t);
  setRawBlock(5, makeValueBlock(100, 5));
  setRawBlock(6, Block{});
  // Sector 2: read with A or B, write with B only.
  setSectorKeys(2, ff, ff);
  // Both keys are equal here, so the rights depend on which of the two the host names when
  // authenticating.
  setSectorAccess(2, {4, 4, 4, 3});
  const char ro[] = "WRITE NEEDS KEYB";
  std::memcpy(t.data(), ro, 16);
  setRawBlock(8, t);
}

}  // namespace mvxsim
