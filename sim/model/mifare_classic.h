// A Mifare Classic 1K or 4K tag as the PN53x sees it once Crypto1 is out of
// the picture: authentication is a key comparison that grants one sector, and
// every command is checked against the sector trailer's access bits the way
// the tag checks them.
//
// Memory: 1K = 16 sectors of 4 blocks (64 blocks); 4K = 32 sectors of 4 blocks
// followed by 8 sectors of 16 blocks (256 blocks). The last block of a sector
// is its trailer: key A (6), access bytes 6..8, general-purpose byte 9, key B
// (6). Access bytes, with Cn_b the bit n of block group b (b = 3 the trailer;
// in a 16-block sector group 0 covers blocks 0-4, 1 blocks 5-9, 2 blocks 10-14):
//   byte 6 = ~C2_3..~C2_0 ~C1_3..~C1_0
//   byte 7 =  C1_3..C1_0  ~C3_3..~C3_0
//   byte 8 =  C3_3..C3_0   C2_3..C2_0
// Value block: value (4, little-endian, signed), its complement, the value,
// then address, ~address, address, ~address.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace mvxsim {

class MifareClassic {
 public:
  using Block = std::array<std::uint8_t, 16>;
  using Key = std::array<std::uint8_t, 6>;

  enum class Size { k1K, k4K };

  // What the tag does with a command.
  enum class Result {
    Ok,
    AuthFailed,  // authentication did not succeed (the tag stops answering)
    Nak,         // the tag refused the command (NAK; it stops answering)
    NoAnswer,    // the tag is halted or does not know the command
  };

  // `uid` is 4 or 7 bytes; block 0 is laid out from it, the SAK and ATQA.
  MifareClassic(Size size, const std::vector<std::uint8_t>& uid, std::uint8_t sak,
                std::array<std::uint8_t, 2> atqa);

  Size size() const { return m_size; }
  int blockCount() const { return m_size == Size::k1K ? 64 : 256; }
  int sectorCount() const { return m_size == Size::k1K ? 16 : 40; }
  static int sectorOf(int block);
  static int firstBlockOf(int sector);
  static int blocksIn(int sector);
  static int trailerOf(int sector) { return firstBlockOf(sector) + blocksIn(sector) - 1; }

  // The tag's commands.
  Result authenticate(bool keyB, int block, const Key& key, const std::uint8_t uid4[4]);
  Result read(int block, Block& out);
  Result write(int block, const Block& data);
  Result increment(int block, std::int32_t delta);
  Result decrement(int block, std::int32_t delta);
  Result restore(int block);
  Result transfer(int block);

  // Halt (a failed or refused command, a reader switching to another target)
  // and wake-up (a new selection): both drop the authentication.
  void halt();
  void wake();
  bool halted() const { return m_halted; }
  bool authenticated() const { return m_authSector >= 0; }
  // Whether a failed or refused command halts the tag (it does on real tags).
  void setHaltOnError(bool on) { m_haltOnError = on; }

  // Direct memory access for set-up and inspection, no rules applied.
  const Block& rawBlock(int block) const { return m_blocks[static_cast<std::size_t>(block)]; }
  void setRawBlock(int block, const Block& data) { m_blocks[static_cast<std::size_t>(block)] = data; }
  // Writes keys A and B (and, if given, access conditions) into a sector's
  // trailer. `conds` are C1C2C3 as 3-bit numbers per group, trailer last.
  void setSectorKeys(int sector, const Key& keyA, const Key& keyB);
  void setSectorAccess(int sector, const std::array<std::uint8_t, 4>& conds);

  // Access bytes 6..8 for four C1C2C3 conditions, and back (false when the
  // inverted copies disagree).
  static std::array<std::uint8_t, 3> encodeAccess(const std::array<std::uint8_t, 4>& conds);
  static bool decodeAccess(const std::uint8_t* bytes, std::array<std::uint8_t, 4>& conds);
  static Block makeValueBlock(std::int32_t value, std::uint8_t addr);
  static bool parseValueBlock(const Block& b, std::int32_t& value, std::uint8_t& addr);

  // Layout of the simulator's default tags: every sector with keys
  // FF FF FF FF FF FF and transport access (FF 07 80 69), except sector 1
  // (keys A0..A5 / B0..B5, a text block 4, the value block 5 holding 100 with
  // address 5, an all-zero block 6) and sector 2 (default keys, blocks
  // readable with A or B and writable only with key B).
  void loadDefaultLayout();

 private:
  enum class Op { Read, Write, Increment, DecTransferRestore };
  // Looks up the access condition of a block; false when the tag refuses
  // (not authenticated for its sector, bad access bits, or the right is not
  // granted to the key used).
  bool allowed(int block, Op op) const;
  bool trailerRight(int sector, int column) const;
  int groupOf(int block) const;
  bool conditions(int sector, std::array<std::uint8_t, 4>& conds) const;
  Result refuse(Result r);
  Result valueOp(int block, std::int32_t delta, Op op);

  Size m_size;
  std::vector<Block> m_blocks;
  std::vector<std::uint8_t> m_uid;
  int m_authSector = -1;
  bool m_authKeyB = false;
  bool m_halted = false;
  bool m_haltOnError = true;
  bool m_registerValid = false;
  std::int32_t m_register = 0;
  std::uint8_t m_registerAddr = 0;
};

}  // namespace mvxsim
