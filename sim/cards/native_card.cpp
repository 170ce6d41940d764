/*
 * Simulates a smart card that answers command APDUs from memory. transmit takes the lock and lets
 * execute parse the command, dispatch on CLA and INS, change the card state and build an answer
 * ending in a two-byte status word. The card must be powered on before it answers. Power changes
 * clear the selection, the mark chain and the per-session count, while the file contents and the
 * running totals last as long as the object.
 */
#include "cards/native_card.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "cards/apdu.h"

namespace mvxsim {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kSwOk = 0x9000;
constexpr std::uint16_t kSwEndOfFile = 0x6282;
constexpr std::uint16_t kSwWrongLength = 0x6700;
constexpr std::uint16_t kSwNoCurrentEf = 0x6986;
constexpr std::uint16_t kSwWrongData = 0x6A80;
constexpr std::uint16_t kSwNotFound = 0x6A82;
constexpr std::uint16_t kSwNoSpace = 0x6A84;
constexpr std::uint16_t kSwWrongP1P2 = 0x6A86;
constexpr std::uint16_t kSwWrongOffset = 0x6B00;
constexpr std::uint16_t kSwInsUnknown = 0x6D00;
constexpr std::uint16_t kSwClaUnknown = 0x6E00;
constexpr std::uint16_t kSwNoPrecise = 0x6F00;

constexpr std::uint16_t kFidMaster = 0x3F00;
constexpr std::uint16_t kFidTransparent = 0xE101;

Bytes sw(std::uint16_t s) { return {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)}; }

Bytes withSw(Bytes data, std::uint16_t s) {
  data.push_back(static_cast<std::uint8_t>(s >> 8));
  data.push_back(static_cast<std::uint8_t>(s));
  return data;
}

// Reads data[0] to data[3] unchecked, so callers must first make sure that the data is exactly
// four bytes. 01 02 03 04 gives 0x01020304.
std::uint32_t markOf(const CommandApdu& a) {
  return (static_cast<std::uint32_t>(a.data[0]) << 24) | (static_cast<std::uint32_t>(a.data[1]) << 16) |
         (static_cast<std::uint32_t>(a.data[2]) << 8) | a.data[3];
}

// Accepts plain decimal digits only, at most ten of them. out is written only on success, so the
// caller's default survives a bad value.
bool parseUnsigned(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

}  // namespace

const Bytes& NativeTestCard::testAid() {
  static const Bytes aid = {0xF0, 0x4D, 0x56, 0x58, 0x54, 0x45, 0x53, 0x54};
  return aid;
}

// T0 carries the historical byte count in its low nibble: 0x10 | 0x80 | 5 = 0x95 with TA1. Any
// protocols value other than t0 and t0t1 gets the T=1 bytes, so the constructor can call this even
// after it has rejected the value.
Bytes NativeTestCard::buildAtr(const std::string& protocols, bool withTa1, std::uint8_t ta1) {
  static const Bytes historical = {0x80, 0x53, 0x4D, 0x56, 0x58};
  Bytes atr = {0x3B};
  atr.push_back(static_cast<std::uint8_t>((withTa1 ? 0x10 : 0x00) | 0x80 | historical.size()));
  if (withTa1) atr.push_back(ta1);
  bool needTck = true;
  if (protocols == "t0") {
    atr.push_back(0x00);
    needTck = false;
  } else if (protocols == "t0t1") {
    atr.insert(atr.end(), {0x80, 0x31, 0xFE, 0x45});
  } else {
    atr.insert(atr.end(), {0x81, 0x31, 0xFE, 0x45});
  }
  atr.insert(atr.end(), historical.begin(), historical.end());
  if (needTck) {
    std::uint8_t tck = 0;
    // TCK makes the XOR of everything from T0 onwards zero; TS at index 0 is left out. The default
    // ATR ends in 98. An ATR that offers only T=0 carries no TCK.
    for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    atr.push_back(tck);
  }
  return atr;
}

// A bad option does not stop construction: the remaining options are still read, and a later error
// replaces an earlier one. Callers have to check ok() before using the card.
NativeTestCard::NativeTestCard(const std::map<std::string, std::string>& options)
    : m_rng(std::random_device{}()) {
  auto get = [&](const char* key, const char* def) {
    auto it = options.find(key);
    return it == options.end() ? std::string(def) : it->second;
  };
  const std::string protocols = get("protocols", "t1");
  if (protocols != "t0" && protocols != "t1" && protocols != "t0t1") {
    m_error = "protocols must be t0, t1 or t0t1";
  }
  const std::string ta1Text = get("ta1", "96");
  bool withTa1 = ta1Text != "none";
  std::uint8_t ta1 = 0;
  if (withTa1) {
    auto b = parseHex(ta1Text);
    if (!b || b->size() != 1) m_error = "ta1 must be one hex byte or none";
    else ta1 = (*b)[0];
  }
  m_atr = buildAtr(protocols, withTa1, ta1);
  auto atrIt = options.find("atr");
  if (atrIt != options.end()) {
    auto b = parseHex(atrIt->second);
    // A raw ATR replaces the built one and is checked for length only, since 33 bytes is the ISO
    // limit. A bad protocols or ta1 value still counts as an error.
    if (!b || b->empty() || b->size() > 33) m_error = "atr must be 1 to 33 hex bytes";
    else m_atr = *b;
  }
  unsigned long size = 1024;
  // The limit matches the 15-bit offsets of READ and UPDATE BINARY: P1 with its top bit set is
  // refused there, so 0x7FFF = 32767 is the highest offset.
  if (!parseUnsigned(get("file_size", "1024"), 32767, size)) m_error = "file_size must be 0..32767";
  m_file.assign(size, 0);
  unsigned long work = 1000;
  if (!parseUnsigned(get("work_ms", "1000"), 600000, work)) m_error = "work_ms must be 0..600000";
  m_defaultWorkMs = static_cast<unsigned>(work);
}

// Call with m_lock held. m_mark keeps its old value, which is harmless because it is compared only
// when m_markValid was set.
void NativeTestCard::clearVolatile() {
  m_selected = Selected::None;
  m_markValid = false;
  m_apduCount = 0;
}

// Powering on a card that is already on starts a fresh session as well. reset takes this path too,
// so resets count towards the powerons figure.
Bytes NativeTestCard::powerOn() {
  std::lock_guard<std::mutex> g(m_lock);
  clearVolatile();
  m_powered = true;
  ++m_powerOns;
  return m_atr;
}

Bytes NativeTestCard::reset() { return powerOn(); }

void NativeTestCard::powerOff() {
  std::lock_guard<std::mutex> g(m_lock);
  clearVolatile();
  m_powered = false;
}

Bytes NativeTestCard::transmit(const Bytes& apdu) {
  unsigned workMs = 0;
  Bytes answer;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // An empty answer is unmistakable, since a powered card returns at least the two status bytes.
    if (!m_powered) return {};
    answer = execute(apdu, workMs);
  }
  // Sleeping after the lock is released lets powerOff, control and other calls proceed during a
  // long WORK command. The answer and all state changes are settled before the wait.
  if (workMs) std::this_thread::sleep_for(std::chrono::milliseconds(workMs));
  return answer;
}

std::string NativeTestCard::control(const std::vector<std::string>& args) {
  std::lock_guard<std::mutex> g(m_lock);
  if (args.size() == 1 && args[0] == "stats") {
    return "ok apdus=" + std::to_string(m_totalApdus) + " powerons=" + std::to_string(m_powerOns);
  }
  return "error: unknown card control";
}

// Call with m_lock held. Both counters go up before parsing, so malformed commands are counted
// too. workMs is left alone except by WORK.
Bytes NativeTestCard::execute(const Bytes& raw, unsigned& workMs) {
  ++m_apduCount;
  ++m_totalApdus;
  // Whatever this APDU is, it ends a mark chain unless it continues it.
  const bool chainValid = m_markValid;
  // Clearing first means that every path, including parse errors and failed checks, breaks the
  // chain unless a mark command sets the flag again. BEGIN k, CHECK k, CHECK k all succeed, but a
  // COUNT before the last CHECK makes it answer 6F 00.
  m_markValid = false;

  auto parsed = parseCommandApdu(raw);
  if (!parsed) return sw(kSwWrongLength);
  const CommandApdu& a = *parsed;

  if (a.cla == 0x00) {
    switch (a.ins) {
      case 0xA4: {  // SELECT
        // P2 is not examined. A failed SELECT leaves the earlier selection in place.
        if (a.p1 == 0x04) {
          if (a.data.empty()) {
            m_selected = Selected::MasterFile;
            return sw(kSwOk);
          }
          if (a.data == testAid()) {
            m_selected = Selected::Application;
            return sw(kSwOk);
          }
          return sw(kSwNotFound);
        }
        if (a.p1 == 0x00 || a.p1 == 0x02) {
          if (a.data.empty() && a.p1 == 0x00) {
            m_selected = Selected::MasterFile;
            return sw(kSwOk);
          }
          if (a.data.size() != 2) return sw(kSwWrongLength);
          const std::uint16_t fid = static_cast<std::uint16_t>((a.data[0] << 8) | a.data[1]);
          if (fid == kFidMaster) {
            m_selected = Selected::MasterFile;
            return sw(kSwOk);
          }
          if (fid == kFidTransparent) {
            m_selected = Selected::TransparentFile;
            return sw(kSwOk);
          }
          return sw(kSwNotFound);
        }
        return sw(kSwWrongP1P2);
      }
      case 0xB0: {  // READ BINARY
        if (a.p1 & 0x80) return sw(kSwWrongP1P2);  // short file ids are not supported
        if (!a.data.empty() || !a.hasLe) return sw(kSwWrongLength);
        if (m_selected != Selected::TransparentFile) return sw(kSwNoCurrentEf);
        const std::size_t offset = a.p1p2();
        if (offset > m_file.size()) return sw(kSwWrongOffset);
        // An offset equal to the file size passes the check above and gives no data with 62 82. In
        // a 1024-byte file, offset 1020 with Ne = 16 gives 4 bytes and 62 82.
        const std::size_t n = std::min(a.ne, m_file.size() - offset);
        Bytes out(m_file.begin() + static_cast<std::ptrdiff_t>(offset),
                  m_file.begin() + static_cast<std::ptrdiff_t>(offset + n));
        return withSw(std::move(out), n < a.ne ? kSwEndOfFile : kSwOk);
      }
      case 0xD6: {  // UPDATE BINARY
        if (a.p1 & 0x80) return sw(kSwWrongP1P2);
        if (a.data.empty()) return sw(kSwWrongLength);
        if (m_selected != Selected::TransparentFile) return sw(kSwNoCurrentEf);
        const std::size_t offset = a.p1p2();
        if (offset > m_file.size()) return sw(kSwWrongOffset);
        // The offset check before this keeps the subtraction from wrapping. Data that does not fit
        // is refused whole, so nothing is written partially.
        if (a.data.size() > m_file.size() - offset) return sw(kSwNoSpace);
        std::copy(a.data.begin(), a.data.end(), m_file.begin() + static_cast<std::ptrdiff_t>(offset));
        return sw(kSwOk);
      }
      case 0x84: {  // GET CHALLENGE
        if (a.p1 != 0 || a.p2 != 0) return sw(kSwWrongP1P2);
        if (!a.data.empty() || !a.hasLe) return sw(kSwWrongLength);
        Bytes out(a.ne);
        // The distribution uses int because the standard does not allow uint8_t as its result
        // type.
        std::uniform_int_distribution<int> byte(0, 255);
        for (auto& b : out) b = static_cast<std::uint8_t>(byte(m_rng));
        return withSw(std::move(out), kSwOk);
      }
      default:
        return sw(kSwInsUnknown);
    }
  }

  if (a.cla == 0x80) {
    switch (a.ins) {
      case 0xD0: {  // GENERATE N bytes
        std::size_t n = a.p1p2();
        if (n == 0) n = a.hasLe ? a.ne : 0;
        Bytes out(n);
        // Adding i >> 8 shifts the pattern by one in each 256-byte block: byte 255 is FF and byte
        // 256 is 01, not 00. A lost or repeated block therefore shows up in the data.
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i + (i >> 8));
        return withSw(std::move(out), kSwOk);
      }
      case 0xE0:  // WORK
        workMs = a.p1p2() ? a.p1p2() : m_defaultWorkMs;
        return sw(kSwOk);
      case 0xF0:  // BEGIN MARK
        if (a.p1 != 0 || a.p2 != 0) return sw(kSwWrongP1P2);
        if (a.data.size() != 4) return sw(kSwWrongData);
        m_mark = markOf(a);
        m_markValid = true;
        return sw(kSwOk);
      case 0xF2:  // CHECK MARK
        if (a.p1 != 0 || a.p2 != 0) return sw(kSwWrongP1P2);
        if (a.data.size() != 4) return sw(kSwWrongData);
        // The mark must match and the APDU just before must have left the chain intact. Only then
        // is the flag set again, so checks can follow one another without a new BEGIN MARK.
        if (chainValid && m_mark == markOf(a)) {
          m_markValid = true;
          return sw(kSwOk);
        }
        return sw(kSwNoPrecise);
      case 0xF4: {  // COUNT
        if (a.p1 != 0 || a.p2 != 0) return sw(kSwWrongP1P2);
        // execute has already counted this command, so the first APDU after power-on reports 1.
        const std::uint32_t c = m_apduCount;
        return withSw({static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
                       static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)},
                      kSwOk);
      }
      default:
        return sw(kSwInsUnknown);
    }
  }
  return sw(kSwClaUnknown);
}

}  // namespace mvxsim
