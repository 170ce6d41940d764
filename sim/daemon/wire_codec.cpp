// The simulator's message codec (daemon/protocol.h): framing, integers,
// strings, device records and ctl arguments. No sockets here, so the
// Windows build of the hidapi substitute shares it.
#include <cstring>

#include "daemon/protocol.h"

namespace mvxsim {
namespace wire {

// Integers go out lowest byte first whatever the host's byte order: 0x1234 becomes 34 12.
void putU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putU32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putU64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length prefix has 16 bits, so a longer string is cut to its first 65535 bytes; prefix and
// body use the same n, which keeps the fields behind it readable.
void putString(Bytes& out, const std::string& s) {
  const std::size_t n = s.size() > 0xFFFF ? 0xFFFF : s.size();
  putU16(out, static_cast<std::uint16_t>(n));
  out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

// The length field counts the type byte but not itself: a 3-byte payload gives length 4 and 8
// bytes in all.
void appendMessage(Bytes& out, Msg type, const std::uint8_t* payload, std::size_t len) {
  putU32(out, static_cast<std::uint32_t>(len + 1));
  out.push_back(static_cast<std::uint8_t>(type));
  if (len) out.insert(out.end(), payload, payload + len);
}

// Only checks, without advancing. A failure sticks, so every later read fails too. The subtraction
// cannot wrap, since m_pos moves only over bytes that were checked here.
bool Reader::take(std::size_t n) {
  if (!m_ok || m_len - m_pos < n) {
    m_ok = false;
    return false;
  }
  return true;
}

bool Reader::u16(std::uint16_t& v) {
  if (!take(2)) return false;
  v = static_cast<std::uint16_t>(m_data[m_pos] | (m_data[m_pos + 1] << 8));
  m_pos += 2;
  return true;
}

bool Reader::u32(std::uint32_t& v) {
  if (!take(4)) return false;
  v = 0;
  // Starts at the highest byte: 78 56 34 12 builds up 0x12, 0x1234 and so on to 0x12345678.
  for (int i = 3; i >= 0; --i) v = (v << 8) | m_data[m_pos + static_cast<std::size_t>(i)];
  m_pos += 4;
  return true;
}

bool Reader::u64(std::uint64_t& v) {
  if (!take(8)) return false;
  v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | m_data[m_pos + static_cast<std::size_t>(i)];
  m_pos += 8;
  return true;
}

bool Reader::str(std::string& s) {
  std::uint16_t n = 0;
  if (!u16(n) || !take(n)) return false;
  s.assign(reinterpret_cast<const char*>(m_data + m_pos), n);
  m_pos += n;
  return true;
}

// The order and widths of the fields must match getRecord, as nothing in the record names them.
void putRecord(Bytes& out, const DeviceRecord& rec) {
  putU32(out, rec.id);
  putString(out, rec.path);
  putU16(out, rec.info.vendorId);
  putU16(out, rec.info.productId);
  putU16(out, rec.info.releaseNumber);
  putU16(out, rec.info.usagePage);
  putU16(out, rec.info.usage);
  // A negative interface number travels as its 32-bit pattern: -1 is sent as 0xFFFFFFFF, and
  // getRecord casts it back.
  putU32(out, static_cast<std::uint32_t>(rec.info.interfaceNumber));
  putString(out, rec.info.manufacturer);
  putString(out, rec.info.product);
  putString(out, rec.info.serial);
}

// The single reads go unchecked because the reader remembers a failure; on false, rec may be
// partly filled.
bool getRecord(Reader& r, DeviceRecord& rec) {
  std::uint32_t iface = 0;
  r.u32(rec.id);
  r.str(rec.path);
  r.u16(rec.info.vendorId);
  r.u16(rec.info.productId);
  r.u16(rec.info.releaseNumber);
  r.u16(rec.info.usagePage);
  r.u16(rec.info.usage);
  r.u32(iface);
  r.str(rec.info.manufacturer);
  r.str(rec.info.product);
  r.str(rec.info.serial);
  rec.info.interfaceNumber = static_cast<int>(static_cast<std::int32_t>(iface));
  return r.ok();
}

// A zero byte ends each argument, so an empty one survives ("a", "" gives 61 00 00), but one with
// a zero inside would come back as two.
Bytes encodeArgs(const std::vector<std::string>& args) {
  Bytes out;
  for (const auto& a : args) {
    out.insert(out.end(), a.begin(), a.end());
    out.push_back(0);
  }
  return out;
}

bool decodeArgs(const std::uint8_t* data, std::size_t len, std::vector<std::string>& args) {
  args.clear();
  std::size_t start = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (data[i] == 0) {
      args.emplace_back(reinterpret_cast<const char*>(data + start), i - start);
      start = i + 1;
    }
  }
  // False when bytes follow the last zero, meaning an unterminated argument; empty input is a
  // valid empty list.
  return start == len;
}

MessageBuffer::Result MessageBuffer::next(Msg& type, Bytes& payload) {
  const std::size_t avail = m_buf.size() - m_pos;
  if (avail < 4) return Result::NeedMore;
  const std::uint8_t* p = m_buf.data() + m_pos;
  const std::uint32_t len = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  // Checked before waiting for the body, so an absurd length is not waited for. Nothing is
  // consumed, so the bad header stays in front.
  if (len == 0 || len > kMaxMessage) return Result::Bad;
  if (avail < 4 + static_cast<std::size_t>(len)) return Result::NeedMore;
  type = static_cast<Msg>(p[4]);
  // p points into m_buf, so the payload has to be copied before the buffer is cleared or erased
  // below.
  payload.assign(p + 5, p + 4 + len);
  m_pos += 4 + len;
  if (m_pos == m_buf.size()) {
    m_buf.clear();
    m_pos = 0;
  } else if (m_pos > 65536) {
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_pos));
    m_pos = 0;
  }
  return Result::Message;
}

}  // namespace wire
}  // namespace mvxsim
