// PN53x frames as they travel between the reader library and the simulated
// contactless reader, and the HID wrapper around them.
//
// Request, as the host writes it (data bytes of the output reports, report
// number removed; a request longer than 64 bytes spans several reports):
//
//   off  size  content
//   0    1     0x01
//   1    1     0x01 (wrapper command: "pass a PN53x frame")
//   2    2     N, big-endian: number of bytes after offset 3
//   4    1     0x6F (escape message)
//   5    4     escape length, little-endian (not checked: fixed frames carry 4)
//   9    5     slot, sequence, 3 reserved bytes
//   14   3     FF FF A0 (direct-transmit marker)
//   17   ..    PN53x host frame, normal or extended:
//                normal    00 00 FF LEN LCS D4 CMD ... DCS 00
//                extended  00 00 FF FF FF LENM LENL LCS D4 CMD ... DCS 00
//              LCS: (length bytes + LCS) mod 256 == 0
//              DCS: (body bytes + DCS) mod 256 == 0
//
// Answer (data bytes of the input reports, 64 each, zero padded):
//
//   0    1     0x01
//   1    1     wrapper status: 0x00 the controller answered; otherwise see
//              WrapperStatus
//   2    2     M, big-endian: number of bytes after offset 3
//   4    1     0x83 (escape answer)
//   5    4     length of the PN53x frame, little-endian
//   9    5     slot and sequence of the request, status, error, reserved
//   14   ..    PN53x controller frame: 00 00 FF LEN LCS D5 CMD+1 ... DCS 00,
//              or the extended form 00 00 FF FF FF LENM LENL LCS D5 ...,
//              or the syntax-error frame 00 00 FF 01 FF 7F 81 00
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mvxsim {
namespace pn53x {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kHostFrame = 0xD4;
constexpr std::uint8_t kControllerFrame = 0xD5;
constexpr std::size_t kRequestHeader = 17;   // bytes before the PN53x frame
constexpr std::size_t kAnswerHeader = 14;
constexpr std::size_t kNormalMaxBody = 255;  // LEN of a normal frame
constexpr std::size_t kExtendedMaxBody = 0xFFFF;

// Wrapper status byte of an answer.
enum WrapperStatus : std::uint8_t {
  kWrapperOk = 0x00,
  kWrapperNoAnswer = 0xFE,   // the controller discarded the frame (checksum,
                             // broken PN53x framing): it never answered
  kWrapperBadRequest = 0xFD, // the wrapper frame itself is malformed
};

enum class FrameError {
  None,
  Short,        // fewer bytes than the frame declares
  BadPreamble,  // no 00 00 FF start
  BadLcs,
  BadDcs,
  Ack,          // an ACK or NACK frame, which carries no command
  Empty,        // LEN 0
};

struct ParsedFrame {
  FrameError error = FrameError::Short;
  bool extended = false;
  Bytes body;  // frame identifier, command code, parameters
};

// Reads a PN53x frame starting at its preamble.
ParsedFrame parseFrame(const std::uint8_t* data, std::size_t len);

// Builds a frame around `body`; extended when asked or when the body does not
// fit into a normal frame.
Bytes buildFrame(const Bytes& body, bool extended);

// The controller's application-level error frame.
Bytes syntaxErrorFrame();

// What a reader library writes for one PN53x command body (D4 CMD ...): the
// request layout above, with the escape length set to the frame's real
// length. Used by tests and tools that play the host.
Bytes buildRequest(const Bytes& body);

// The wrapper answer around a PN53x frame (empty for an error status).
Bytes buildAnswer(std::uint8_t wrapperStatus, const Bytes& pnFrame, std::uint8_t slot,
                  std::uint8_t seq);

}  // namespace pn53x
}  // namespace mvxsim
