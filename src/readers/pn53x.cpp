#include "readers/pn53x.h"

#include <algorithm>

#include "diag/log.h"

namespace morvex {
namespace pn53x {

namespace {

constexpr std::size_t kFixedFrameSize = 38;
constexpr std::size_t kMaxCommandLength = 0xFFFF - 23;  // bytes 2..3 hold LEN + 23
constexpr std::size_t kPnFrameOffset = 14;   // start of the PN53x frame in an answer

// Bytes 2, 3 and 5 to 8 are placeholders that buildRequest fills in. The fixed style writes only
// byte 5 and relies on the zeros at 6 to 8.
constexpr std::uint8_t kRequestHeader[kPnFrameOffset] = {0x01, 0x01, 0x00, 0x00, 0x6F, 0x00, 0x00,
                                                         0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00};

struct StatusEntry {
  std::uint8_t code;
  const char* text;
};

// Error codes of the controller.
constexpr StatusEntry kStatusTable[] = {
    {0x00, "success"},
    {0x01, "time-out, the target did not answer"},
    {0x02, "CRC error"},
    {0x03, "parity error"},
    {0x04, "erroneous bit count during anticollision"},
    {0x05, "framing error"},
    {0x06, "bit collision during anticollision"},
    {0x07, "communication buffer too small"},
    {0x09, "RF buffer overflow"},
    {0x0A, "RF field not switched on in time"},
    {0x0B, "RF protocol error"},
    {0x0D, "overheating"},
    {0x0E, "internal buffer overflow"},
    {0x10, "invalid parameter"},
    {0x12, "DEP command not supported"},
    {0x13, "invalid received frame / target not active"},
    {0x14, "Mifare authentication error"},
    {0x18, "not supported"},
    {0x23, "wrong UID check byte"},
    {0x25, "invalid DEP state"},
    {0x26, "operation not allowed"},
    {0x27, "command not acceptable in this context"},
    {0x29, "target released"},
    {0x2A, "card ID mismatch"},
    {0x2B, "card discarded"},
    {0x2C, "NFCID3 mismatch"},
    {0x2D, "over-current"},
    {0x2E, "NAD missing"},
};

// The byte that brings the sum to 0 mod 256. For the length bytes 00 04 it is FC; for a sum that
// is already 0 the subtraction gives 0x100, which the cast cuts to 00.
std::uint8_t checksum(const std::uint8_t* p, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += p[i];
  return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

}  // namespace

// Compares the whole byte, so a status with higher bits set, such as 0x41, is reported as unknown
// and not as 0x01.
const char* statusText(std::uint8_t status) {
  for (const StatusEntry& e : kStatusTable)
    if (e.code == status) return e.text;
  return "unknown status";
}

const char* faultText(Fault fault) {
  switch (fault) {
    case Fault::kNone: return "no fault";
    case Fault::kTooLong: return "command too long for one frame";
    case Fault::kTransport: return "device exchange failed";
    case Fault::kMalformed: return "malformed answer";
    case Fault::kErrorFrame: return "controller refused the frame";
    case Fault::kWrongAnswer: return "unexpected answer";
  }
  return "unknown fault";
}

// The frame is put together in a local buffer and swapped in last, which is what keeps out intact
// on failure. An 8-byte command gives an outer count of 31 (00 1F, big-endian) and, in a sized
// frame, an inner count of 21 (15 00 00 00, little-endian).
bool buildRequest(const std::uint8_t* command, std::size_t length, HeaderStyle style, Bytes& out) {
  if (command == nullptr || length == 0 || length > kMaxCommandLength) return false;
  Bytes f(kRequestHeader, kRequestHeader + kPnFrameOffset);
  const std::size_t outer = length + 23;
  f[2] = static_cast<std::uint8_t>(outer >> 8);
  f[3] = static_cast<std::uint8_t>(outer);
  if (style == HeaderStyle::kFixed) {
    f[5] = 0x04;
  } else {
    const std::uint32_t inner = static_cast<std::uint32_t>(length + 13);
    for (int i = 0; i < 4; ++i) f[5 + i] = static_cast<std::uint8_t>(inner >> (8 * i));
  }
  const std::uint8_t lenBytes[2] = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  f.insert(f.end(), {0xFF, 0xFF, 0xA0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, lenBytes[0], lenBytes[1]});
  f.push_back(checksum(lenBytes, 2));
  f.insert(f.end(), command, command + length);
  f.push_back(checksum(command, length));
  f.push_back(0x00);
  // Padding comes after the counts are set and is not included in them: a 4-byte command declares
  // 27 bytes after offset 3, making 31 in all, and is then filled up to 38. A fixed command of 11
  // bytes or more needs no padding.
  if (style == HeaderStyle::kFixed && f.size() < kFixedFrameSize) f.resize(kFixedFrameSize, 0x00);
  out.swap(f);
  return true;
}

// Checks run from the outside in: device status, declared size, start code, length checksum, data
// checksum, then the response code. Each one makes the reads of the next one valid, so their order
// matters.
Fault parseAnswer(const std::uint8_t* answer, std::size_t size, std::uint8_t command, Reply& reply) {
  if (answer == nullptr || size < 4 || answer[1] != 0x00) return Fault::kMalformed;
  // Only the bytes the device declared are its answer; the rest is padding.
  const std::size_t declared = 4 + ((static_cast<std::size_t>(answer[2]) << 8) | answer[3]);
  const std::size_t end = std::min(size, declared);
  const std::uint8_t* p = answer + kPnFrameOffset;
  // Six bytes cover the start code and the normal length fields; the extended form needs more and
  // tests for it separately.
  if (end < kPnFrameOffset + 6) return Fault::kMalformed;
  const std::size_t avail = end - kPnFrameOffset;
  if (p[0] != 0x00 || p[1] != 0x00 || p[2] != 0xFF) return Fault::kMalformed;

  std::size_t len = 0;
  std::size_t body = 0;  // offset of the frame identifier from p
  bool extended = false;
  // FF FF cannot be a normal length pair, because a length of FF needs the checksum 01. The two
  // forms therefore cannot be confused.
  if (p[3] == 0xFF && p[4] == 0xFF) {
    if (avail < 8) return Fault::kMalformed;
    if (static_cast<std::uint8_t>(p[5] + p[6] + p[7]) != 0) return Fault::kMalformed;
    len = (static_cast<std::size_t>(p[5]) << 8) | p[6];
    body = 8;
    extended = true;
  } else {
    if (static_cast<std::uint8_t>(p[3] + p[4]) != 0) return Fault::kMalformed;
    len = p[3];
    body = 5;
  }
  if (len == 0) return Fault::kMalformed;  // an ACK frame carries no answer
  if (body + len + 1 > avail) return Fault::kMalformed;  // data and DCS
  const std::uint8_t* data = p + body;
  if (checksum(data, len) != data[len]) return Fault::kMalformed;
  // Must come before the length test below, which would report this one-byte frame as a wrong
  // answer.
  if (len == 1 && data[0] == 0x7F) return Fault::kErrorFrame;
  if (len < 2 || data[0] != kControllerToHost || data[1] != static_cast<std::uint8_t>(command + 1))
    return Fault::kWrongAnswer;
  reply.frame.assign(data, data + len);
  reply.extended = extended;
  return Fault::kNone;
}

// kNone means only that a well-formed answer to this command came back. The controller's own
// status byte is not looked at, so callers must test reply.first() where the command returns one.
// On any fault reply keeps its former content.
Fault Controller::transceive(const std::uint8_t* command, std::size_t length, HeaderStyle style,
                             Reply& reply) {
  Bytes request;
  // The length test comes first because command[0] is read here and command[1] after the exchange.
  // A command that is too short or does not start with D4 also ends as kTooLong, with nothing
  // sent.
  if (length < 2 || command[0] != kHostToController || !buildRequest(command, length, style, request)) {
    logMessage(kLogError, "PN53x: command of %u bytes cannot be framed", static_cast<unsigned>(length));
    return Fault::kTooLong;
  }
  Bytes answer;
  if (!m_link.deviceExchange(request, answer)) return Fault::kTransport;
  const Fault fault = parseAnswer(answer.data(), answer.size(), command[1], reply);
  if (fault != Fault::kNone)
    logMessage(kLogError, "PN53x: command 0x%02X: %s", command[1], faultText(fault));
  return fault;
}

Fault Controller::SAMConfiguration(std::uint8_t mode, std::uint8_t timeout, Reply& reply) {
  const std::uint8_t c[] = {kHostToController, kSAMConfiguration, mode, timeout};
  return transceive(c, sizeof c, HeaderStyle::kFixed, reply);
}

Fault Controller::SetParameters(std::uint8_t flags, Reply& reply) {
  const std::uint8_t c[] = {kHostToController, kSetParameters, flags};
  return transceive(c, sizeof c, HeaderStyle::kFixed, reply);
}

Fault Controller::InAutoPoll(std::uint8_t pollNr, std::uint8_t period, std::uint8_t type, Reply& reply) {
  const std::uint8_t c[] = {kHostToController, kInAutoPoll, pollNr, period, type};
  return transceive(c, sizeof c, HeaderStyle::kFixed, reply);
}

Fault Controller::InAutoPoll(std::uint8_t pollNr, std::uint8_t period, const std::uint8_t* types,
                             std::size_t count, Reply& reply) {
  constexpr std::size_t kMaxTypes = 15;
  if (types == nullptr || count == 0 || count > kMaxTypes) return Fault::kTooLong;
  std::uint8_t c[4 + kMaxTypes] = {kHostToController, kInAutoPoll, pollNr, period};
  std::copy(types, types + count, c + 4);
  return transceive(c, 4 + count, HeaderStyle::kFixed, reply);
}

Fault Controller::InListPassiveTarget(std::uint8_t maxTargets, std::uint8_t baudRateType, Reply& reply) {
  const std::uint8_t c[] = {kHostToController, kInListPassiveTarget, maxTargets, baudRateType};
  return transceive(c, sizeof c, HeaderStyle::kFixed, reply);
}

Fault Controller::Diagnose(std::uint8_t test, Reply& reply) {
  const std::uint8_t c[] = {kHostToController, kDiagnose, test};
  return transceive(c, sizeof c, HeaderStyle::kFixed, reply);
}

Fault Controller::InDataExchange(std::uint8_t target, const std::uint8_t* data, std::size_t length,
                                 Reply& reply) {
  Bytes c = {kHostToController, kInDataExchange, target};
  // With length 0 data is not touched and may be null; the command is then just D4, the code and
  // the target number.
  if (length) c.insert(c.end(), data, data + length);
  return transceive(c.data(), c.size(), HeaderStyle::kSized, reply);
}

Fault Controller::InSelect(std::uint8_t target, Reply& reply) {
  const std::uint8_t c[] = {kHostToController, kInSelect, target};
  return transceive(c, sizeof c, HeaderStyle::kSized, reply);
}

// On false, targets still holds the complete records before the cut. With the data 02 20 03 a b c
// 10 04 x, the first record is kept and the second fails, since it would end at 12 of 9 bytes. A
// count of 0 succeeds with an empty list, and bytes after the last record are ignored.
bool splitPollTargets(const Reply& reply, std::vector<PollTarget>& targets) {
  targets.clear();
  const std::uint8_t* d = reply.data();
  const std::size_t n = reply.dataSize();
  if (n == 0) return false;
  const unsigned count = d[0];
  std::size_t pos = 1;
  for (unsigned i = 0; i < count; ++i) {
    if (pos + 2 > n) return false;
    PollTarget t;
    t.type = d[pos];
    t.length = d[pos + 1];
    if (pos + 2 + t.length > n) return false;
    t.data = d + pos + 2;
    targets.push_back(t);
    pos += 2 + t.length;
  }
  return true;
}

// A 14-byte record with a 4-byte NFCID leaves 14 - 5 - 4 = 5 bytes of ATS, starting at offset 9.
// The ATS's own length byte is not compared with that count.
bool parsePollTypeA(const std::uint8_t* data, std::size_t length, TypeATarget& out) {
  if (data == nullptr || length < 5) return false;
  const std::size_t k = data[4];
  if (5 + k > length) return false;
  out.number = data[0];
  out.sensRes = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
  out.selRes = data[3];
  out.nfcid = data + 5;
  out.nfcidLength = k;
  out.atsLength = length - 5 - k;
  out.ats = out.atsLength ? data + 5 + k : nullptr;
  return true;
}

bool readListedTypeA(const std::uint8_t* data, std::size_t length, std::size_t& pos, bool atsWithSelRes,
                     TypeATarget& out) {
  // pos is compared with length before the subtraction, which would otherwise wrap to a huge
  // unsigned value.
  if (data == nullptr || pos > length || length - pos < 5) return false;
  const std::uint8_t* r = data + pos;
  const std::size_t left = length - pos;
  const std::size_t k = r[4];
  const std::size_t size = 5 + k;
  if (size > left) return false;
  std::size_t atsLength = 0;
  // With a 4-byte NFCID and TL = 5 the record takes 9 + 5 = 14 bytes. A TL of 0 is refused because
  // it must count at least itself. out and pos are written only after these checks.
  if (atsWithSelRes && (r[3] & 0x20)) {
    if (size >= left) return false;
    atsLength = r[size];  // TL counts itself
    if (atsLength == 0 || size + atsLength > left) return false;
  }
  out.number = r[0];
  out.sensRes = static_cast<std::uint16_t>((r[1] << 8) | r[2]);
  out.selRes = r[3];
  out.nfcid = r + 5;
  out.nfcidLength = k;
  out.ats = atsLength ? r + size : nullptr;
  out.atsLength = atsLength;
  pos += size + atsLength;
  return true;
}

bool splitListedTypeA(const Reply& reply, std::vector<TypeATarget>& targets) {
  targets.clear();
  const std::uint8_t* d = reply.data();
  const std::size_t n = reply.dataSize();
  if (n == 0) return false;
  const std::size_t count = d[0];
  std::vector<TypeATarget> best;
  // Take one target with SEL_RES 20, a 4-byte NFCID and no ATS, 10 data bytes in all: the first
  // pass finds no TL byte and reads nothing, the second ends exactly at 10 and wins.
  for (bool withAts : {true, false}) {
    std::vector<TypeATarget> got;
    std::size_t pos = 1;
    TypeATarget t;
    while (got.size() < count && readListedTypeA(d, n, pos, withAts, t)) got.push_back(t);
    if (got.size() == count && pos == n) {
      targets.swap(got);
      return true;
    }
    // The strict comparison keeps the reading with ATS when both passes read equally many records.
    if (got.size() > best.size()) best.swap(got);
  }
  targets.swap(best);
  return false;
}

}  // namespace pn53x
}  // namespace morvex
