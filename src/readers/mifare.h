// Mifare Classic access through pseudo-APDUs.
//
// A pseudo-APDU FF FF 10 cmd xx Tg block data... is turned into PN53x
// commands by NFCReader::transmitCardMifare; the answer ends in an
// ISO/IEC 7816-4 style status word:
//
//   cmd    meaning              PN53x command            bytes  answer buffer
//   00     list tags            poll, InListPassiveTarget   4   3 or 5 m + 3
//   01     disable MIFARE mode  (a status poll)             4   2
//   02     select               D4 54 Tg                    6   2
//   30     read a block         D4 40 Tg 30 block           7   18
//   60/61  authenticate A / B   D4 40 Tg 6x block key UID  17   2
//   A0     write a block        D4 40 Tg A0 block data16   23   2
//   B0     transfer             D4 40 Tg B0 block           7   2
//   C0/C1  decrement/increment  D4 40 Tg Cx block value4   11   2
//
// "bytes" is the shortest pseudo-APDU the command can be built from.
//
// Status words after an exchange with the tag (s = the controller status):
//   no usable answer        6F FF, success
//   s = 00                  (read: 16 bytes) 90 00, success
//   s = 01 (time-out)       no answer bytes; SCARD_W_UNRESPONSIVE_CARD when
//                           the tag is still found, else SCARD_W_REMOVED_CARD
//   s = 14 (auth error)     63 00, success
//   any other s             6A 80, success, when the tag is still found;
//                           else SCARD_W_REMOVED_CARD
#pragma once
#include <cstddef>
#include <cstdint>

namespace morvex {
namespace mifare {

enum Command : std::uint8_t {
  kListTags = 0x00,
  kDisableMifareMode = 0x01,
  kSelect = 0x02,
  kRead = 0x30,
  kAuthenticateA = 0x60,
  kAuthenticateB = 0x61,
  kWrite = 0xA0,
  kTransfer = 0xB0,
  kDecrement = 0xC0,
  kIncrement = 0xC1,
};

// Offsets in the pseudo-APDU.
constexpr std::size_t kCommandOffset = 3;
constexpr std::size_t kTargetOffset = 5;
constexpr std::size_t kBlockOffset = 6;
constexpr std::size_t kDataOffset = 7;

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kKeySize = 6;
constexpr std::size_t kUidSize = 4;
constexpr std::size_t kValueSize = 4;

struct CommandSpec {
  std::uint8_t code;
  std::size_t pseudoLength;  // shortest pseudo-APDU it can be built from
  std::size_t answerSize;    // response buffer it needs (list tags: the minimum)
  std::size_t dataLength;    // command data bytes after the block number
};

// The entry for a command byte, or null for one that is not a command.
const CommandSpec* findCommand(std::uint8_t code);

// What an exchange with the tag came to, by the status-word table.
enum class Outcome {
  kNoAnswer,   // exchange failed, answer too short, or not the right answer
  kOk,
  kTimeout,
  kAuthError,
  kOtherError,
};

// Classifies the raw PN53x answer (from D5 on) to a command whose response
// code is expectedCode. For a read, an OK answer must carry the 16 block
// bytes after the status byte.
Outcome classifyAnswer(const std::uint8_t* answer, std::size_t length, std::uint8_t expectedCode,
                       bool isRead);

}  // namespace mifare
}  // namespace morvex
