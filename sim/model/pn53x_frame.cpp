/*
 * Converts between PN53x command bodies and the bytes on the wire, in two layers. parseFrame() and
 * buildFrame() handle the inner frame with its length and data checksums, while buildRequest() and
 * buildAnswer() put the outer wrapper around such a frame. The functions keep no state, and parse
 * failures come back as an error code with an empty body.
 */
#include "model/pn53x_frame.h"

namespace mvxsim {
namespace pn53x {

namespace {

// Makes body plus checksum add up to 0 modulo 256: D5 03 sums to D8 and gives 28.
std::uint8_t checksum(const std::uint8_t* data, std::size_t len) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < len; ++i) sum += data[i];
  return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

}  // namespace

ParsedFrame parseFrame(const std::uint8_t* p, std::size_t n) {
  ParsedFrame out;
  // Too few bytes to look at the length fields; the result still carries its initial error, Short.
  if (n < 5) return out;
  if (p[0] != 0x00 || p[1] != 0x00 || p[2] != 0xFF) {
    out.error = FrameError::BadPreamble;
    return out;
  }
  // Must precede the length check, which would report these pairs as BadLcs.
  if ((p[3] == 0x00 && p[4] == 0xFF) || (p[3] == 0xFF && p[4] == 0x00)) {
    out.error = FrameError::Ack;
    return out;
  }
  std::size_t bodyLen = 0;
  std::size_t bodyAt = 0;
  // Cannot be a normal frame: length FF needs checksum 01.
  if (p[3] == 0xFF && p[4] == 0xFF) {
    if (n < 8) return out;
    out.extended = true;
    if (static_cast<std::uint8_t>(p[5] + p[6] + p[7]) != 0) {
      out.error = FrameError::BadLcs;
      return out;
    }
    bodyLen = (static_cast<std::size_t>(p[5]) << 8) | p[6];
    bodyAt = 8;
  } else {
    if (static_cast<std::uint8_t>(p[3] + p[4]) != 0) {
      out.error = FrameError::BadLcs;
      return out;
    }
    bodyLen = p[3];
    bodyAt = 5;
  }
  if (bodyLen == 0) {
    out.error = FrameError::Empty;
    return out;
  }
  // The extra byte is the DCS. A missing postamble or trailing padding is accepted.
  if (n < bodyAt + bodyLen + 1) {
    out.error = FrameError::Short;
    return out;
  }
  if (checksum(p + bodyAt, bodyLen) != p[bodyAt + bodyLen]) {
    out.error = FrameError::BadDcs;
    return out;
  }
  out.body.assign(p + bodyAt, p + bodyAt + bodyLen);
  out.error = FrameError::None;
  return out;
}

// The body must not exceed 0xFFFF bytes. 255 bytes still fit a normal frame; 260 become 01 04 with
// checksum FB.
Bytes buildFrame(const Bytes& body, bool extended) {
  Bytes f{0x00, 0x00, 0xFF};
  const std::size_t len = body.size();
  if (extended || len > kNormalMaxBody) {
    const auto hi = static_cast<std::uint8_t>(len >> 8);
    const auto lo = static_cast<std::uint8_t>(len & 0xFF);
    f.insert(f.end(), {0xFF, 0xFF, hi, lo, static_cast<std::uint8_t>(0x100 - ((hi + lo) & 0xFF))});
  } else {
    const auto l = static_cast<std::uint8_t>(len);
    f.push_back(l);
    f.push_back(static_cast<std::uint8_t>(0x100 - l));
  }
  f.insert(f.end(), body.begin(), body.end());
  f.push_back(checksum(body.data(), body.size()));
  f.push_back(0x00);
  return f;
}

Bytes syntaxErrorFrame() { return {0x00, 0x00, 0xFF, 0x01, 0xFF, 0x7F, 0x81, 0x00}; }

Bytes buildRequest(const Bytes& body) {
  const Bytes frame = buildFrame(body, true);
  const std::size_t escapeLen = 3 + frame.size();   // FF FF A0 + frame
  // Body D4 02 makes a 12-byte frame, so escapeLen is 15 and n is 25: 29 bytes in total.
  const std::size_t n = 10 + escapeLen;             // bytes after offset 3
  Bytes r{0x01, 0x01, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF), 0x6F};
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(escapeLen >> (8 * i)));
  r.insert(r.end(), {0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xA0});
  r.insert(r.end(), frame.begin(), frame.end());
  return r;
}

Bytes buildAnswer(std::uint8_t wrapperStatus, const Bytes& pnFrame, std::uint8_t slot,
                  std::uint8_t seq) {
  // The 10 bytes are the 0x83, the four length bytes and the five that follow.
  const std::size_t m = 10 + pnFrame.size();
  Bytes a{0x01, wrapperStatus, static_cast<std::uint8_t>(m >> 8), static_cast<std::uint8_t>(m & 0xFF),
          0x83};
  for (int i = 0; i < 4; ++i) a.push_back(static_cast<std::uint8_t>(pnFrame.size() >> (8 * i)));
  const bool ok = wrapperStatus == kWrapperOk;
  a.insert(a.end(), {slot, seq, static_cast<std::uint8_t>(ok ? 0x00 : 0x40),
                     static_cast<std::uint8_t>(ok ? 0x00 : 0xFE), 0x00});
  a.insert(a.end(), pnFrame.begin(), pnFrame.end());
  return a;
}

}  // namespace pn53x
}  // namespace mvxsim
