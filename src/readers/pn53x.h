// The PN53x command layer of the contactless reader.
//
// Every PN53x command travels inside one device command frame (command code
// 0x01) carried by the HID transport. Request, bytes from offset 0:
//
//   off   size  content
//   0     1     01
//   1     1     01                  device command: carry one PN53x frame
//   2     2     LEN + 23, big-endian (bytes after offset 3)
//   4     1     6F
//   5     4     sized frames: LEN + 13, little-endian (bytes from offset 14
//               on); fixed frames: 04 00 00 00
//   9     5     01 01 00 00 00
//   14    3     FF FF A0
//   17    5     00 00 FF FF FF      preamble, start code, extended-frame mark
//   22    2     LEN, big-endian: frame identifier through last parameter
//   24    1     LCS: (LENM + LENL + LCS) mod 256 = 0
//   25    LEN   D4, command code, parameters
//   25+L  1     DCS: (sum of the LEN bytes + DCS) mod 256 = 0
//   26+L  1     00                  postamble
//
// A frame is LEN + 27 bytes; fixed frames are zero-padded to 38 bytes.
//
// Answer, as the HID transport hands it back (a multiple of 64 bytes):
//
//   off   size  content
//   0     1     not examined
//   1     1     device status, 00 = success
//   2     2     M, big-endian: count of the answer bytes after offset 3
//   4     10    not examined
//   14    ...   the PN53x frame, in one of three forms:
//
//     normal    00 00 FF LEN LCS D5 CC+1 data DCS 00        (D5 at 19)
//     extended  00 00 FF FF FF LENM LENL LCS D5 CC+1 data DCS 00
//                                                          (D5 at 22)
//     error     00 00 FF 01 FF 7F 81 00  (the controller refused the frame)
//
// Nothing is read beyond min(answer size, M + 4).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvex {
namespace pn53x {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kHostToController = 0xD4;
constexpr std::uint8_t kControllerToHost = 0xD5;

// Command codes, by their datasheet names.
enum Command : std::uint8_t {
  kDiagnose = 0x00,
  kSetParameters = 0x12,
  kSAMConfiguration = 0x14,
  kInDataExchange = 0x40,
  kInListPassiveTarget = 0x4A,
  kInSelect = 0x54,
  kInAutoPoll = 0x60,
};

// Target types of InAutoPoll answers.
enum TargetType : std::uint8_t {
  kTargetTypeB106 = 0x03,        // ISO/IEC 14443-3B, 106 kbps
  kTargetMifare106 = 0x10,       // Mifare (14443-3A), 106 kbps
  kTargetIsoDepA106 = 0x20,      // ISO/IEC 14443-4A, 106 kbps
  kTargetIsoDepB106 = 0x23,      // ISO/IEC 14443-4B, 106 kbps
};

// The controller's status byte (error code) of InDataExchange, InSelect and
// Diagnose answers.
enum Status : std::uint8_t {
  kStatusOk = 0x00,
  kStatusTimeout = 0x01,
  kStatusInvalidFrame = 0x13,     // Diagnose 06: the tag answers but is not active
  kStatusMifareAuthError = 0x14,
};
// Short description of a status byte, for the log ("unknown status" for codes
// the controller does not define).
const char* statusText(std::uint8_t status);

// How an exchange failed.
enum class Fault {
  kNone,
  kTooLong,      // the command does not fit in one frame; nothing was sent
  kTransport,    // the device exchange failed
  kMalformed,    // answer cut short, bad start code, length or checksum
  kErrorFrame,   // the controller refused the frame
  kWrongAnswer,  // not D5, or not the response code of the command sent
};
const char* faultText(Fault fault);

// Bytes 5 to 8 of the request: the fixed frames carry 04 00 00 00 and are
// padded to 38 bytes; sized frames carry their own count.
enum class HeaderStyle { kFixed, kSized };

// The device request around one PN53x command (D4, code, parameters).
// False (out untouched) when the command is empty or too long for a frame.
bool buildRequest(const std::uint8_t* command, std::size_t length, HeaderStyle style, Bytes& out);

// One checked PN53x answer.
struct Reply {
  Bytes frame;            // from the frame identifier on: D5, code, data
  bool extended = false;  // it came in the extended frame form

  std::uint8_t code() const { return frame.size() > 1 ? frame[1] : 0; }
  const std::uint8_t* data() const { return frame.size() > 2 ? frame.data() + 2 : nullptr; }
  std::size_t dataSize() const { return frame.size() > 2 ? frame.size() - 2 : 0; }
  // First data byte: the status of InDataExchange, InSelect, Diagnose, the
  // target count of InAutoPoll and InListPassiveTarget. -1 when absent.
  int first() const { return frame.size() > 2 ? frame[2] : -1; }
};

// Checks an answer to the command with the given code and extracts its
// PN53x frame. reply is only written on success.
Fault parseAnswer(const std::uint8_t* answer, std::size_t size, std::uint8_t command, Reply& reply);

// The device exchange below the command layer.
class Link {
 public:
  virtual ~Link() = default;
  // Sends one request and returns the whole answer; false when the
  // exchange failed.
  virtual bool deviceExchange(const Bytes& request, Bytes& answer) = 0;
};

// The commands the reader uses, one function each. Every one goes through
// transceive(): frame, send, check the answer.
class Controller {
 public:
  explicit Controller(Link& link) : m_link(link) {}
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  Fault SAMConfiguration(std::uint8_t mode, std::uint8_t timeout, Reply& reply);
  Fault SetParameters(std::uint8_t flags, Reply& reply);
  Fault InAutoPoll(std::uint8_t pollNr, std::uint8_t period, std::uint8_t type, Reply& reply);
  // The same for several target types, polled in the order given (1 to 15).
  Fault InAutoPoll(std::uint8_t pollNr, std::uint8_t period, const std::uint8_t* types, std::size_t count,
                   Reply& reply);
  Fault InListPassiveTarget(std::uint8_t maxTargets, std::uint8_t baudRateType, Reply& reply);
  Fault Diagnose(std::uint8_t test, Reply& reply);
  // Sized frames, for what the tag answers.
  Fault InDataExchange(std::uint8_t target, const std::uint8_t* data, std::size_t length, Reply& reply);
  Fault InSelect(std::uint8_t target, Reply& reply);

  // Any command (D4, code, parameters) in the given frame style.
  Fault transceive(const std::uint8_t* command, std::size_t length, HeaderStyle style, Reply& reply);

 private:
  Link& m_link;
};

// SetParameters flags.
constexpr std::uint8_t kParamAutoAtrRes = 0x04;
constexpr std::uint8_t kParamAutoRats = 0x10;
constexpr std::uint8_t kParamIsoPicc = 0x20;

// A target record of an InAutoPoll answer: type, then `length` bytes.
struct PollTarget {
  std::uint8_t type = 0;
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
};

// Splits the data of an InAutoPoll answer (count, then type, length, data
// per target). Records are cut at the first one that runs past the answer;
// false then. The pointers point into reply.
bool splitPollTargets(const Reply& reply, std::vector<PollTarget>& targets);

// A 106 kbps type A target: Tg, SENS_RES, SEL_RES, NFCID length, NFCID, ATS.
struct TypeATarget {
  std::uint8_t number = 0;
  std::uint16_t sensRes = 0;
  std::uint8_t selRes = 0;
  const std::uint8_t* nfcid = nullptr;
  std::size_t nfcidLength = 0;
  const std::uint8_t* ats = nullptr;  // null when there is none
  std::size_t atsLength = 0;
};

// The target data of an InAutoPoll type A record: the ATS is whatever
// follows the NFCID. False when the data is shorter than its NFCID.
bool parsePollTypeA(const std::uint8_t* data, std::size_t length, TypeATarget& out);

// Reads the InListPassiveTarget record of a 106 kbps type A target at
// data[pos], by its own length: the NFCID length and, when atsWithSelRes is
// set and SEL_RES bit 0x20 says the target speaks ISO/IEC 14443-4, the ATS
// (its TL counts itself). Advances pos past the record. False (pos kept)
// when the record runs past length.
bool readListedTypeA(const std::uint8_t* data, std::size_t length, std::size_t& pos, bool atsWithSelRes,
                     TypeATarget& out);

// The records of an InListPassiveTarget answer for 106 kbps type A. Whether
// an ISO/IEC 14443-4 target's record carries its ATS depends on the
// controller's automatic RATS, so both readings are tried: records with
// ATS first, then without; the one that accounts for every target and every
// byte wins, else the one that reads the most records. The pointers point
// into reply. False when the records do not account for the answer exactly.
bool splitListedTypeA(const Reply& reply, std::vector<TypeATarget>& targets);

}  // namespace pn53x
}  // namespace morvex
