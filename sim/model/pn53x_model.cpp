/*
 * Simulates a contactless reader that a host drives through HID reports, with tags that can be put
 * into and taken out of its field. Output reports are joined into one request, the wrapper and the
 * PN53x frame inside are checked, and the command byte picks a handler whose bytes are framed
 * again and emitted as 64-byte reports. A poll has to come first: it fills the target list that
 * exchanges, selection and presence checks then look up by target number. Targets refer to tags by
 * id, so a tag may vanish between commands. Scenario commands change the same state, and one mutex
 * covers both entry points.
 */
#include "model/pn53x_model.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "model/pn53x_frame.h"

namespace mvxsim {

namespace {

// PN53x command codes (host to controller).
enum Command : std::uint8_t {
  kDiagnose = 0x00,
  kGetFirmwareVersion = 0x02,
  kGetGeneralStatus = 0x04,
  kSetParameters = 0x12,
  kSamConfiguration = 0x14,
  kRfConfiguration = 0x32,
  kInDataExchange = 0x40,
  kInDeselect = 0x44,
  kInListPassiveTarget = 0x4A,
  kInRelease = 0x52,
  kInSelect = 0x54,
  kInAutoPoll = 0x60,
};

// Status byte values.
constexpr std::uint8_t kOk = 0x00;
constexpr std::uint8_t kTimeout = 0x01;
constexpr std::uint8_t kInvalidParameter = 0x10;
constexpr std::uint8_t kNotIsoDep = 0x13;
constexpr std::uint8_t kMifareError = 0x14;
// Returned when the host names a target number that the last poll did not list, or one released
// since.
constexpr std::uint8_t kWrongContext = 0x27;
constexpr std::uint8_t kMoreInformation = 0x40;

constexpr std::size_t kMaxExchangeData = 262;  // controller buffer for one answer
constexpr std::size_t kMaxRequest = 4 + 0xFFFF;
constexpr std::size_t kCommandLog = 1024;
// Longest possible poll: 14 rounds, 15 types and a period of 15 units of 150 ms give 472500 ms.
constexpr unsigned kMaxAutopollDelayMs = 14u * 15u * 15u * 150u;
// A request whose next report does not come within this time is dropped, so a
// host that gave up half-way does not garble the next request.
constexpr auto kFragmentGap = std::chrono::milliseconds(1000);

// Has to list the same codes as the switch in mifareCommand. A code missing here falls through to
// the ISO-DEP path in inDataExchange, which halts a plain Mifare tag and reports a time-out.
bool isMifareCommand(std::uint8_t c) {
  return c == 0x60 || c == 0x61 || c == 0x30 || c == 0xA0 || c == 0xC0 || c == 0xC1 || c == 0xC2 || c == 0xB0;
}

bool parseNumber(const std::string& s, long& out, int base) {
  // strtol would give 0 for an empty string, which could pass as a real number.
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtol(s.c_str(), &end, base);
  // The whole string must be consumed, so "12x" fails. This is also how control tells a block
  // number from a tag name. A value too large for long is clamped by strtol, and the callers'
  // range checks then refuse it.
  return end && *end == 0;
}

std::vector<std::string> splitWords(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  // Runs of blanks produce no empty words, so a blank entry yields an empty list and the
  // constructor can skip it.
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

Pn53xModel::Pn53xModel(const ModelOptions& options) : m_info(options.info) {
  // The default ids apply as a pair, and just when both are zero; a scenario that sets one of them
  // keeps its own values.
  if (m_info.vendorId == 0 && m_info.productId == 0) {
    m_info.vendorId = 0x1209;
    m_info.productId = 0x4E01;
  }
  if (m_info.manufacturer.empty()) m_info.manufacturer = "Morvex";
  if (m_info.product.empty()) m_info.product = "Sim NFC";

  std::string field = "typeA;mifare1k";
  // The field entry is held back until the loop ends, so the other options are in force before the
  // first tag is made, whatever their order in the list.
  for (const auto& kv : options.opts) {
    if (kv.first == "field") {
      field = kv.second;
    } else {
      const std::string r = setOption(kv.first, kv.second);
      if (r != "ok" && kv.first.find('.') == std::string::npos) {
        // Keys with a dot belong to other parts of a scenario.
        m_error = kv.first + ": " + r;
        return;
      }
    }
  }
  if (field == "none") field.clear();
  std::string entry;
  // The index runs one past the end so that the last entry is handled without a trailing
  // separator. "typeA;mifare1k" is cut at the semicolon and again at i == size, giving two tags.
  for (std::size_t i = 0; i <= field.size(); ++i) {
    if (i == field.size() || field[i] == ';' || field[i] == ',') {
      auto words = splitWords(entry);
      entry.clear();
      if (words.empty()) continue;
      TagKind kind;
      if (!parseTagKind(words[0], kind)) {
        m_error = "field: unknown tag kind '" + words[0] + "'";
        return;
      }
      const std::string r = addTag(kind, std::vector<std::string>(words.begin() + 1, words.end()));
      // addTag answers "ok" followed by the tag's name, so the first two characters are compared,
      // not the whole string.
      if (r.compare(0, 2, "ok") != 0) {
        m_error = "field: " + r;
        return;
      }
    } else {
      entry += field[i];
    }
  }
}

// Serves both the constructor and control, so each option can also be changed while the model
// runs. A refused value leaves the setting as it was.
std::string Pn53xModel::setOption(const std::string& key, const std::string& value) {
  if (key == "force-extended") {
    if (value == "on") m_extended = Extended::On;
    else if (value == "off") m_extended = Extended::Off;
    else if (value == "exchange") m_extended = Extended::Exchange;
    else return "error: force-extended takes on, off or exchange";
  } else if (key == "checksum-error") {
    if (value != "error" && value != "silent") return "error: checksum-error takes error or silent";
    m_silentOnChecksum = value == "silent";
  } else if (key == "mifare-halt" || key == "autopoll-delay") {
    if (value != "on" && value != "off") return "error: " + key + " takes on or off";
    (key == "mifare-halt" ? m_mifareHalt : m_autopollDelay) = value == "on";
    // Tags already in the field have to be told as well; addTag passes the setting to those that
    // come later.
    if (key == "mifare-halt")
      for (auto& t : m_field)
        if (t->mifare) t->mifare->setHaltOnError(m_mifareHalt);
  } else if (key == "autopoll-types") {
    // Stays empty for "host", and inAutoPoll takes an empty list to mean the types in the request.
    Bytes types;
    if (value != "host") {
      std::string cur;
      for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || value[i] == ',') {
          long v = 0;
          // Types are hexadecimal, so "10,23" gives 0x10 and 0x23. An empty item, as in "10,,23"
          // or after a trailing comma, fails here too.
          if (!parseNumber(cur, v, 16) || v < 0 || v > 0xFF) return "error: bad target type '" + cur + "'";
          types.push_back(static_cast<std::uint8_t>(v));
          cur.clear();
        } else {
          cur += value[i];
        }
      }
      if (types.size() > 15) return "error: at most 15 target types";
    }
    m_autopollTypes = types;
  } else {
    return "error: unknown option";
  }
  return "ok";
}

// --- transport -------------------------------------------------------------

void Pn53xModel::onOutputReport(const std::uint8_t* data, std::size_t len) {
  // The first byte of a report is skipped below, so a report needs at least two bytes to add
  // anything.
  if (len < 2) return;
  Answer answer;
  {
    std::lock_guard<std::mutex> g(m_lock);
    const auto now = std::chrono::steady_clock::now();
    // Has to run before the time stamp is refreshed, or the gap would always look like zero.
    if (!m_in.empty() && now - m_lastReport > kFragmentGap) m_in.clear();
    m_lastReport = now;
    m_in.insert(m_in.end(), data + 1, data + len);
    // The length sits in bytes 2 and 3, so nothing can be decided before four bytes are there.
    if (m_in.size() < 4) return;
    // The length is big-endian and leaves out the four leading bytes. Bytes 0x01 0x00 give 4 + 256
    // = 260, which takes five reports of 64 payload bytes each.
    const std::size_t total = 4 + ((static_cast<std::size_t>(m_in[2]) << 8) | m_in[3]);
    if (m_in.size() < total || total > kMaxRequest) return;
    const Bytes request(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(total));
    // Whatever follows the request in its last report is padding and goes too; left in place it
    // would be read as the start of the next request.
    m_in.clear();
    // The log is bounded by dropping the oldest entry. Requests are logged before they are
    // checked, so refused ones show up as well.
    if (m_commands.size() >= kCommandLog) m_commands.erase(m_commands.begin());
    m_commands.push_back(request);
    answer = handleRequest(request);
    answer.extended = m_extended == Extended::On || (m_extended == Extended::Exchange && answer.exchange);
    // A request too short to hold both bytes is answered with slot and sequence 0.
    if (request.size() > 10) {
      answer.slot = request[9];
      answer.seq = request[10];
    }
  }
  // The wait blocks the caller of this method, so the answer to a poll that found nothing arrives
  // after its polling time.
  if (answer.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
  if (answer.silent) return;
  Bytes pnFrame;
  if (answer.wrapperStatus == pn53x::kWrapperOk) {
    // An empty body under a good wrapper status is how the handlers ask for a syntax error frame.
    if (answer.body.empty()) {
      pnFrame = pn53x::syntaxErrorFrame();
    } else {
      pnFrame = pn53x::buildFrame(answer.body, answer.extended);
    }
  }
  // The request's slot and sequence bytes are echoed.
  const Bytes wire = pn53x::buildAnswer(answer.wrapperStatus, pnFrame, answer.slot, answer.seq);
  for (std::size_t off = 0; off < wire.size(); off += 64) {
    // Each report starts zeroed, so the last one is padded. An answer of 100 bytes goes out as two
    // reports, the second with 36 bytes of data and 28 zeros.
    std::uint8_t report[64] = {};
    std::copy(wire.begin() + static_cast<std::ptrdiff_t>(off),
              wire.begin() + static_cast<std::ptrdiff_t>(std::min(wire.size(), off + 64)), report);
    emit(report, sizeof report);
  }
}

Pn53xModel::Answer Pn53xModel::handleRequest(const Bytes& req) {
  Answer a;
  // The size is tested first because the later terms index up to byte 16. A request that fails
  // here gets a wrapper status and no PN53x frame at all.
  if (req.size() < pn53x::kRequestHeader + 6 || req[0] != 0x01 || req[1] != 0x01 || req[4] != 0x6F ||
      req[14] != 0xFF || req[15] != 0xFF || req[16] != 0xA0) {
    a.wrapperStatus = pn53x::kWrapperBadRequest;
    return a;
  }
  const auto f = pn53x::parseFrame(req.data() + pn53x::kRequestHeader, req.size() - pn53x::kRequestHeader);
  if (f.error != pn53x::FrameError::None) {
    // The controller drops a frame it cannot read and never answers; the
    // wrapper reports that it got nothing.
    if (m_silentOnChecksum && (f.error == pn53x::FrameError::BadLcs || f.error == pn53x::FrameError::BadDcs)) {
      // Silence applies to the two checksum errors; other unreadable frames get the no-answer
      // status whatever the option says.
      a.silent = true;
    } else {
      a.wrapperStatus = pn53x::kWrapperNoAnswer;
    }
    return a;
  }
  if (f.body[0] != pn53x::kHostFrame || f.body.size() < 2) return a;  // syntax error frame
  return handleCommand(f.body);
}

Pn53xModel::Answer Pn53xModel::handleCommand(const Bytes& body) {
  // Returning this untouched, as the parameter checks below do, leaves the body empty and so
  // yields a syntax error frame.
  Answer a;
  const std::uint8_t cmd = body[1];
  const Bytes p(body.begin() + 2, body.end());
  // May stay empty for commands without result data; the answer is then just the two leading
  // bytes. The two poll commands differ: for them an empty result means bad parameters, since a
  // good one holds at least the target count.
  Bytes r;
  switch (cmd) {
    case kDiagnose:
      r = diagnose(p);
      break;
    case kGetFirmwareVersion:
      r = {0x33, 0x02, 0x08, 0x07};
      break;
    case kGetGeneralStatus:
      r = getGeneralStatus();
      break;
    case kSetParameters:
      if (p.size() != 1) return a;
      // Takes effect at the next poll, where targetData decides whether a type A card is
      // activated; targets already listed keep their state.
      m_autoRats = (p[0] & 0x10) != 0;
      break;
    case kSamConfiguration:
      // The parameters are checked and acknowledged, but no state changes.
      if (p.empty() || p.size() > 3 || p[0] < 0x01 || p[0] > 0x04) return a;
      break;
    case kRfConfiguration:
      if (p.empty()) return a;
      break;
    case kInDataExchange:
      if (p.empty()) return a;
      r = inDataExchange(p);
      // Lets onOutputReport choose an extended frame when force-extended is set to exchange.
      a.exchange = true;
      break;
    case kInDeselect:
    case kInRelease:
    case kInSelect:
      if (p.size() != 1) return a;
      r = inSelect(cmd, p);
      break;
    case kInListPassiveTarget:
      r = inListPassiveTarget(p);
      if (r.empty()) return a;
      break;
    case kInAutoPoll:
      r = inAutoPoll(p, a.delayMs);
      if (r.empty()) return a;
      break;
    default:
      return a;  // unknown command: syntax error frame
  }
  // The answer code is the command code plus one, so 0x4A is answered with 0x4B.
  a.body = {pn53x::kControllerFrame, static_cast<std::uint8_t>(cmd + 1)};
  a.body.insert(a.body.end(), r.begin(), r.end());
  return a;
}

// --- targets ---------------------------------------------------------------

FieldTag* Pn53xModel::tagById(int id) {
  // Null means the tag has left the field while a target still refers to it; the command handlers
  // report that as a time-out.
  for (auto& t : m_field)
    if (t->id == id) return t.get();
  return nullptr;
}

Pn53xModel::Target* Pn53xModel::targetByTg(std::uint8_t tg) {
  // The pointer leads into m_targets and is good until that list changes.
  for (auto& t : m_targets)
    if (t.tg == tg) return &t;
  return nullptr;
}

void Pn53xModel::makeCurrent(Target& t) {
  // The index comes from the address, so the argument has to be an element of m_targets and not a
  // copy.
  const int idx = static_cast<int>(&t - m_targets.data());
  if (idx != m_current && m_current >= 0) {
    // Switching targets halts the previous one.
    if (FieldTag* old = tagById(m_targets[static_cast<std::size_t>(m_current)].tagId)) {
      if (old->mifare) old->mifare->halt();
      if (old->type2) old->type2->halt();
    }
  }
  // The current target is not woken again unless it was deselected. A tag that halted after a
  // failed command therefore stays silent on the next exchange, until the host selects it or polls
  // again.
  if (idx != m_current || t.deselected) {
    if (FieldTag* tag = tagById(t.tagId)) {
      if (tag->mifare) tag->mifare->wake();
      if (tag->type2) tag->type2->wake();
    }
    t.deselected = false;
  }
  m_current = idx;
}

// Each poll starts from a clean slate. The current index and the chained data belong to the old
// target list and have to go with it, or a later exchange could pick up bytes meant for another
// card.
void Pn53xModel::wakeField() {
  m_targets.clear();
  m_current = -1;
  m_chainIn.clear();
  m_chainOut.clear();
  for (auto& t : m_field) {
    if (t->mifare) t->mifare->wake();
    if (t->type2) t->type2->wake();
    if (t->apdu) t->apdu->powerOn();
  }
}

bool Pn53xModel::matches(const FieldTag& tag, std::uint8_t type) const {
  switch (type) {
    case 0x00: return tag.isTypeA();
    // Any 106 kbps type A tag without ISO/IEC 14443-4 (Mifare Classic,
    // Ultralight, NTAG); ISO-DEP cards answer the 0x20 poll.
    case 0x10: return tag.isTypeA() && (tag.sak & 0x20) == 0;
    // A tag with SAK bit 0x20 but no ATS fails both this test and the one for 0x10, and is found
    // by the general type A poll 0x00 alone.
    case 0x20: return tag.isTypeA() && (tag.sak & 0x20) && !tag.ats.empty();
    case 0x03:
    case 0x23: return tag.isTypeB();
    case 0x01:
    case 0x02:
    case 0x11:
    case 0x12: return tag.isFelica();
    default: return false;
  }
}

// Besides building the bytes, this decides through isoDep whether the card counts as activated.
// Callers keep that in the target, where inDataExchange needs it before it passes data to the
// card.
Bytes Pn53xModel::targetData(const FieldTag& tag, std::uint8_t type, std::uint8_t tg, bool& isoDep) const {
  // One allocation for the whole answer: the tag's fields are appended
  // to room reserved up front.
  Bytes d;
  d.reserve(8 + tag.uid.size() + tag.ats.size() + tag.atqb.size() + tag.attribRes.size() +
            tag.idm.size() + tag.pmm.size());
  d.push_back(tg);
  isoDep = false;
  if (tag.isTypeA()) {
    d.insert(d.end(), {tag.atqa[0], tag.atqa[1], tag.sak, static_cast<std::uint8_t>(tag.uid.size())});
    d.insert(d.end(), tag.uid.begin(), tag.uid.end());
    // Poll type 0x20 implies activation. Type 0x00 activates when automatic RATS is on and the
    // card has an ATS; otherwise the ATS is left out and later APDUs time out.
    const bool rats = type == 0x20 || (type == 0x00 && m_autoRats && (tag.sak & 0x20) && !tag.ats.empty());
    if (rats) {
      d.insert(d.end(), tag.ats.begin(), tag.ats.end());
      isoDep = tag.isoDep();
    }
  } else if (tag.isTypeB()) {
    d.insert(d.end(), tag.atqb.begin(), tag.atqb.end());
    // The ATTRIB answer carries its own length byte, so an empty one still adds a zero.
    d.push_back(static_cast<std::uint8_t>(tag.attribRes.size()));
    d.insert(d.end(), tag.attribRes.begin(), tag.attribRes.end());
    isoDep = tag.isoDep();
  } else {
    d.insert(d.end(), {0x12, 0x01});
    d.insert(d.end(), tag.idm.begin(), tag.idm.end());
    d.insert(d.end(), tag.pmm.begin(), tag.pmm.end());
  }
  return d;
}

Bytes Pn53xModel::inAutoPoll(const Bytes& p, unsigned& delayMs) {
  // Accepts a nonzero poll count, a period of 1 to 15 and 1 to 15 types. The empty result becomes
  // a syntax error frame, and the field is left untouched because wakeField comes later.
  if (p.size() < 3 || p.size() > 17 || p[0] == 0x00 || p[1] < 0x01 || p[1] > 0x0F) return {};
  const Bytes types = m_autopollTypes.empty() ? Bytes(p.begin() + 2, p.end()) : m_autopollTypes;
  wakeField();
  // Holds the place of the target count, filled in after the loops.
  Bytes r{0x00};
  // The order of types outranks the order of tags: with types 10 and 23, a type A tag gets Tg 1
  // even if a type B card was inserted first.
  for (std::uint8_t type : types) {
    for (auto& tag : m_field) {
      if (m_targets.size() >= 2) break;
      if (!matches(*tag, type)) continue;
      const bool taken = std::any_of(m_targets.begin(), m_targets.end(),
                                     [&](const Target& t) { return t.tagId == tag->id; });
      // A tag can match several types, such as 0x00 and 0x20. It is listed once, under the first
      // type that finds it, so that type also decides its activation.
      if (taken) continue;
      Target t;
      t.tagId = tag->id;
      t.tg = static_cast<std::uint8_t>(m_targets.size() + 1);
      const Bytes d = targetData(*tag, type, t.tg, t.isoDepActive);
      r.push_back(type);
      // Each entry is the type, the length and the target data, unlike InListPassiveTarget, which
      // sends the target data alone.
      r.push_back(static_cast<std::uint8_t>(d.size()));
      r.insert(r.end(), d.begin(), d.end());
      m_targets.push_back(t);
    }
  }
  r[0] = static_cast<std::uint8_t>(m_targets.size());
  if (!m_targets.empty()) {
    // The first target found becomes current, so a presence check works without a prior select.
    m_current = 0;
  } else if (m_autopollDelay) {
    // Every round polls each type for one period (150 ms units); PollNr FF
    // (endless) is taken as 14 rounds.
    const unsigned polls = p[0] == 0xFF ? 14u : std::min<unsigned>(p[0], 14u);
    const unsigned typeCount = static_cast<unsigned>(p.size() - 2);
    // Three polls of two types with period 2 take 3 x 2 x 2 x 150 = 1800 ms.
    delayMs = std::min(kMaxAutopollDelayMs, polls * typeCount * p[1] * 150u);
  }
  return r;
}

Bytes Pn53xModel::inListPassiveTarget(const Bytes& p) {
  // At most two targets can be asked for. A bad count or modulation gives a syntax error frame,
  // while a valid poll that finds nothing answers with a count of 0.
  if (p.size() < 2 || p[0] < 1 || p[0] > 2) return {};
  const std::uint8_t brty = p[1];
  std::uint8_t type = 0;
  switch (brty) {
    case 0x00: type = 0x00; break;
    case 0x01: type = 0x11; break;
    case 0x02: type = 0x12; break;
    case 0x03: type = 0x23; break;
    case 0x04: type = 0x04; break;  // Jewel: nothing of the kind here
    default: return {};
  }
  // Extra bytes after the modulation are a UID to look for in a type A poll; for the other
  // modulations they are ignored.
  const Bytes wantedUid = brty == 0x00 ? Bytes(p.begin() + 2, p.end()) : Bytes{};
  wakeField();
  Bytes r{0x00};
  for (auto& tag : m_field) {
    if (m_targets.size() >= p[0]) break;
    if (!matches(*tag, type)) continue;
    // The comparison covers the whole UID, so a partial one finds nothing.
    if (!wantedUid.empty() && wantedUid != tag->uid) continue;
    Target t;
    t.tagId = tag->id;
    t.tg = static_cast<std::uint8_t>(m_targets.size() + 1);
    // Type B answers carry the ATTRIB answer, so the card is activated; type
    // A cards are activated when automatic RATS is on.
    const Bytes d = targetData(*tag, type == 0x23 ? 0x23 : type, t.tg, t.isoDepActive);
    r.insert(r.end(), d.begin(), d.end());
    m_targets.push_back(t);
  }
  r[0] = static_cast<std::uint8_t>(m_targets.size());
  if (!m_targets.empty()) m_current = 0;
  return r;
}

Bytes Pn53xModel::inSelect(std::uint8_t cmd, const Bytes& p) {
  const std::uint8_t tg = p[0];
  // Target number 0 means all targets for deselect and release. InSelect with 0 falls through and
  // ends in the wrong-context status, since numbering starts at 1.
  if (cmd != kInSelect && tg == 0) {
    // All targets.
    if (cmd == kInRelease) {
      m_targets.clear();
      m_current = -1;
    } else {
      for (auto& t : m_targets) {
        t.deselected = true;
        if (FieldTag* tag = tagById(t.tagId))
          if (tag->mifare) tag->mifare->halt();
      }
    }
    return {kOk};
  }
  Target* t = targetByTg(tg);
  if (!t) return {kWrongContext};
  FieldTag* tag = tagById(t->tagId);
  if (cmd == kInRelease) {
    const int idx = static_cast<int>(t - m_targets.data());
    // Release succeeds even when the tag has already left the field; there is just nothing to
    // halt.
    if (tag && tag->mifare) tag->mifare->halt();
    m_targets.erase(m_targets.begin() + idx);
    // Erasing shifts the later entries down, so the index has to follow: with current index 1,
    // releasing index 0 leaves it at 0. Target numbers do not shift, so Tg 2 is still called 2.
    if (m_current == idx) m_current = -1;
    else if (m_current > idx) --m_current;
    return {kOk};
  }
  if (!tag) return {kTimeout};
  if (cmd == kInDeselect) {
    // The mark makes the next makeCurrent wake the tag, so an exchange after a deselect works
    // without an explicit InSelect.
    t->deselected = true;
    if (tag->mifare) tag->mifare->halt();
    return {kOk};
  }
  // InSelect wakes the target even when it was halted.
  if (tag->mifare) tag->mifare->wake();
  if (tag->type2) tag->type2->wake();
  makeCurrent(*t);
  return {kOk};
}

Bytes Pn53xModel::diagnose(const Bytes& p) {
  if (p.empty()) return {};
  switch (p[0]) {
    case 0x00: {  // communication line test: echo
      // The test number is part of the echo, so the host gets back exactly the parameters it sent.
      return p;
    }
    case 0x01:  // ROM test
    case 0x02:  // RAM test
      return {kOk};
    case 0x06: {  // presence of the current target
      // With no current target there is no index to use, so this test has to precede the lookup.
      if (m_current < 0) return {kWrongContext};
      const Target& t = m_targets[static_cast<std::size_t>(m_current)];
      FieldTag* tag = tagById(t.tagId);
      if (!tag) return {kTimeout};
      // A tag that is present but not activated, or was deselected, is told apart from one that is
      // gone, which gives the time-out above.
      if (t.isoDepActive && !t.deselected) return {kOk};
      return {kNotIsoDep};
    }
    default:
      return {};
  }
}

Bytes Pn53xModel::getGeneralStatus() {
  // The third byte is the target count, and four bytes follow for each target.
  Bytes r{0x00, static_cast<std::uint8_t>(m_targets.empty() ? 0 : 1),
          static_cast<std::uint8_t>(m_targets.size())};
  for (const auto& t : m_targets) {
    const FieldTag* tag = tagById(t.tagId);
    // A listed tag that has since been removed is still reported, with 0x00 as its last byte.
    r.insert(r.end(), {t.tg, 0x00, 0x00, static_cast<std::uint8_t>(tag && tag->isFelica() ? 0x10 : 0x00)});
  }
  r.push_back(0x00);
  return r;
}

std::uint8_t Pn53xModel::mifareCommand(FieldTag& tag, const Bytes& d, Bytes& out) {
  MifareClassic& m = *tag.mifare;
  using R = MifareClassic::Result;
  R res = R::NoAnswer;
  const std::uint8_t cmd = d[0];
  // Every command handled here names a block in the second byte. The first byte can be read before
  // this check because inDataExchange passes on nonempty data.
  if (d.size() < 2) return kInvalidParameter;
  const int block = d[1];
  switch (cmd) {
    case 0x60:
    case 0x61: {
      // Command, block, six key bytes and four more bytes passed on by pointer make 12; anything
      // after that is ignored.
      if (d.size() < 12) return kInvalidParameter;
      MifareClassic::Key key;
      std::copy(d.begin() + 2, d.begin() + 8, key.begin());
      res = m.authenticate(cmd == 0x61, block, key, &d[8]);
      break;
    }
    case 0x30: {
      if (d.size() != 2) return kInvalidParameter;
      MifareClassic::Block b{};
      res = m.read(block, b);
      // Data goes back just on success; after a failure the host gets the status byte alone.
      if (res == R::Ok) out.assign(b.begin(), b.end());
      break;
    }
    case 0xA0: {
      if (d.size() != 18) return kInvalidParameter;
      MifareClassic::Block b{};
      std::copy(d.begin() + 2, d.end(), b.begin());
      res = m.write(block, b);
      break;
    }
    case 0xC0:
    case 0xC1: {
      if (d.size() != 6) return kInvalidParameter;
      // The operand is little-endian and is put together unsigned, so a top byte of 0x80 or more
      // is not shifted into a sign bit. Bytes 01 01 00 00 give 257, and FF FF FF FF give -1.
      const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(d[2]) | (static_cast<std::uint32_t>(d[3]) << 8) |
                                               (static_cast<std::uint32_t>(d[4]) << 16) |
                                               (static_cast<std::uint32_t>(d[5]) << 24));
      res = cmd == 0xC1 ? m.increment(block, v) : m.decrement(block, v);
      break;
    }
    case 0xC2:
      res = m.restore(block);
      break;
    case 0xB0:
      if (d.size() != 2) return kInvalidParameter;
      res = m.transfer(block);
      break;
    default:
      break;
  }
  switch (res) {
    case R::Ok: return kOk;
    // A failed authentication and a NAK look the same to the host; a tag that does not answer
    // gives the time-out status below.
    case R::AuthFailed:
    case R::Nak: return kMifareError;
    case R::NoAnswer: break;
  }
  return kTimeout;
}

// The controller reports a Type 2 tag's NAK as it does a Mifare Classic
// one (0x14), and a silent tag as a time-out.
std::uint8_t Pn53xModel::type2Command(Type2Tag& tag, const Bytes& d, Bytes& out) {
  using R = Type2Tag::Result;
  R res = R::NoAnswer;
  switch (d[0]) {
    case 0x30: {
      if (d.size() != 2) return kInvalidParameter;
      std::array<std::uint8_t, 16> b{};
      res = tag.read(d[1], b);
      if (res == R::Ok) out.assign(b.begin(), b.end());
      break;
    }
    case 0xA2: {
      // Command, page number and the four bytes of one page.
      if (d.size() != 6) return kInvalidParameter;
      res = tag.write(d[1], {d[2], d[3], d[4], d[5]});
      break;
    }
    case 0x60: {
      std::array<std::uint8_t, 8> v{};
      res = tag.getVersion(v);
      if (res == R::Ok) out.assign(v.begin(), v.end());
      break;
    }
    default:
      // A command the tag does not know: it stops answering.
      tag.halt();
      break;
  }
  switch (res) {
    case R::Ok: return kOk;
    case R::Nak: return kMifareError;
    case R::NoAnswer: break;
  }
  return kTimeout;
}

Bytes Pn53xModel::inDataExchange(const Bytes& p) {
  // The first byte holds the target number in its low six bits and the more-data flag in 0x40:
  // 0x41 is target 1 with more to come.
  const std::uint8_t tg = p[0] & 0x3F;
  const bool moreFromHost = (p[0] & 0x40) != 0;
  Bytes data(p.begin() + 1, p.end());

  // An injected status outranks all else, even an unknown target number. Host data gathered so far
  // is dropped, so the next exchange starts afresh.
  if (m_faultStatusCount > 0) {
    --m_faultStatusCount;
    m_chainIn.clear();
    return {m_faultStatus};
  }
  Target* t = targetByTg(tg);
  if (!t) return {kWrongContext};
  if (moreFromHost) {
    m_chainIn.insert(m_chainIn.end(), data.begin(), data.end());
    // A piece of a longer command is just stored and acknowledged; the tag sees nothing until the
    // last piece comes without the flag.
    return {kOk};
  }
  if (!m_chainIn.empty()) {
    data.insert(data.begin(), m_chainIn.begin(), m_chainIn.end());
    m_chainIn.clear();
  }
  // The counter moves for complete exchanges with a listed target, not for chained pieces or
  // injected faults. With leave-after 2, two exchanges go through and the third finds the tag gone
  // and times out.
  if (m_leaveAfter == 0) {
    m_leaveAfter = -1;
    const int id = t->tagId;
    m_field.erase(std::remove_if(m_field.begin(), m_field.end(), [&](const auto& x) { return x->id == id; }),
                  m_field.end());
  } else if (m_leaveAfter > 0) {
    --m_leaveAfter;
  }
  FieldTag* tag = tagById(t->tagId);
  if (!tag) return {kTimeout};
  makeCurrent(*t);

  Bytes answer;
  // An empty exchange on the same target fetches the rest of a long answer without running
  // anything on the card.
  if (data.empty() && !m_chainOut.empty() && m_chainOutTg == tg) {
    answer.swap(m_chainOut);
  } else {
    // A new command abandons whatever was left of the previous answer, so old bytes cannot be
    // mixed into the new one.
    m_chainOut.clear();
    if (tag->mifare && !data.empty() && isMifareCommand(data[0])) {
      Bytes out;
      const std::uint8_t s = mifareCommand(*tag, data, out);
      Bytes r{s};
      r.insert(r.end(), out.begin(), out.end());
      return r;
    }
    // Type 2 tags take every nonempty command here, known or not, and do not reach the ISO-DEP
    // path below.
    if (tag->type2 && !data.empty()) {
      Bytes out;
      const std::uint8_t s = type2Command(*tag->type2, data, out);
      Bytes r{s};
      r.insert(r.end(), out.begin(), out.end());
      return r;
    }
    // Being an ISO-DEP card is not enough: the last poll must also have activated it.
    if (!tag->isoDep() || !t->isoDepActive) {
      // Bytes the tag does not understand: it stays silent.
      if (tag->mifare) tag->mifare->halt();
      return {kTimeout};
    }
    answer = tag->apdu->transmit(data);
    if (answer.empty()) return {kTimeout};
  }
  Bytes r{kOk};
  // A 600-byte answer goes out in three exchanges: 262 bytes with status 0x40, 262 more with 0x40,
  // and the last 76 with 0x00.
  if (answer.size() > kMaxExchangeData) {
    r[0] = kMoreInformation;
    // The tail has to be saved before the resize cuts it off.
    m_chainOut.assign(answer.begin() + static_cast<std::ptrdiff_t>(kMaxExchangeData), answer.end());
    m_chainOutTg = tg;
    answer.resize(kMaxExchangeData);
  }
  r.insert(r.end(), answer.begin(), answer.end());
  return r;
}

// --- control ---------------------------------------------------------------

std::string Pn53xModel::addTag(TagKind kind, const std::vector<std::string>& args) {
  std::string err;
  auto tag = makeFieldTag(kind, args, err);
  if (!tag) return "error: " + err;
  // Ids count up and are not reused, so a target left over from a removed tag cannot resolve to
  // one inserted later.
  tag->id = m_nextId++;
  if (tag->mifare) tag->mifare->setHaltOnError(m_mifareHalt);
  // A name already in use gets the id appended, so a second "typeA" with id 3 becomes "typeA-3".
  // The answer carries the final name for use in later commands.
  for (const auto& t : m_field)
    if (t->name == tag->name) tag->name += "-" + std::to_string(tag->id);
  const std::string name = tag->name;
  m_field.push_back(std::move(tag));
  return "ok " + name;
}

FieldTag* Pn53xModel::findTag(const std::string& which) {
  // Names win over kinds. A kind finds the first tag of it in the field, in order of insertion.
  for (auto& t : m_field)
    if (t->name == which) return t.get();
  TagKind kind;
  if (parseTagKind(which, kind))
    for (auto& t : m_field)
      if (t->kind == kind) return t.get();
  return nullptr;
}

std::string Pn53xModel::control(const std::vector<std::string>& args) {
  std::lock_guard<std::mutex> g(m_lock);
  if (args.empty()) return "error: no command";
  const std::string& c = args[0];
  const std::size_t n = args.size();
  if (c == "insert") {
    TagKind kind;
    if (n < 2 || !parseTagKind(args[1], kind)) return "error: insert typeA|typeB|mifare1k|mifare4k|mifare7b|sak20|felica|ultralight|ntag213|ntag215|ntag216";
    return addTag(kind, std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (c == "remove") {
    if (n == 1) {
      // Targets from the last poll stay listed, so the host sees a time-out on its next exchange,
      // as if the tag had been lifted off the reader.
      m_field.clear();
      return "ok";
    }
    FieldTag* t = findTag(args[1]);
    if (!t) return "error: no such tag";
    m_field.erase(std::remove_if(m_field.begin(), m_field.end(), [&](const auto& x) { return x.get() == t; }),
                  m_field.end());
    return "ok";
  }
  if (c == "field") {
    std::string r = "ok";
    for (const auto& t : m_field) r += " " + t->name + ":" + tagKindName(t->kind);
    return r;
  }
  if (c == "fault") {
    long v = 0;
    // Zero makes the tag leave at the very next exchange; -1, set by clear, turns the fault off.
    if (n >= 3 && args[1] == "leave-after" && parseNumber(args[2], v, 10) && v >= 0 && v < 1000000) {
      m_leaveAfter = static_cast<int>(v);
      return "ok";
    }
    if (n >= 3 && args[1] == "status" && parseNumber(args[2], v, 16) && v >= 0 && v <= 0xFF) {
      // The status is read as hexadecimal, the count as decimal; without a count the fault hits
      // one exchange.
      long count = 1;
      if (n >= 4 && (!parseNumber(args[3], count, 10) || count < 1 || count > 1000000)) return "error: bad count";
      m_faultStatus = static_cast<std::uint8_t>(v);
      m_faultStatusCount = static_cast<int>(count);
      return "ok";
    }
    if (n == 2 && args[1] == "clear") {
      m_leaveAfter = -1;
      m_faultStatusCount = 0;
      return "ok";
    }
    return "error: fault leave-after N | status XX [count] | clear";
  }
  if (c == "commands") {
    if (n >= 2 && args[1] == "clear") {
      m_commands.clear();
      return "ok";
    }
    const bool pnOnly = n >= 2 && args[1] == "pn53x";
    std::string r = "ok";
    for (const auto& cmd : m_commands) {
      Bytes shown = cmd;
      if (pnOnly) {
        // Clamping to the request's size keeps the pointer and length inside short requests, which
        // then fail to parse and are skipped.
        const auto f = pn53x::parseFrame(cmd.data() + std::min(cmd.size(), pn53x::kRequestHeader),
                                         cmd.size() - std::min(cmd.size(), pn53x::kRequestHeader));
        if (f.error != pn53x::FrameError::None) continue;
        shown = f.body;
      }
      r += " " + hexString(shown, false);
    }
    return r;
  }
  if (c == "block") {
    std::size_t i = 1;
    FieldTag* t = nullptr;
    long blk = 0;
    // A first argument that is not a number names the tag and moves the block number one place on;
    // with a number, or with no argument, the first Mifare tag is used.
    if (n > 1 && !parseNumber(args[1], blk, 10)) {
      t = findTag(args[1]);
      i = 2;
    } else {
      for (auto& x : m_field)
        if (x->mifare && !t) t = x.get();
    }
    if (!t || !t->mifare) return "error: no such Mifare tag";
    if (i >= n || !parseNumber(args[i], blk, 10) || blk < 0 || blk >= t->mifare->blockCount())
      return "error: block [which] N [HEX32]";
    // With a further argument the command writes the block, without one it reads it back.
    if (i + 1 < n) {
      Bytes b;
      if (!parseHexBytes(args[i + 1], b) || b.size() != 16) return "error: a block is 16 bytes";
      MifareClassic::Block blkData{};
      std::copy(b.begin(), b.end(), blkData.begin());
      t->mifare->setRawBlock(static_cast<int>(blk), blkData);
      return "ok";
    }
    const auto& b = t->mifare->rawBlock(static_cast<int>(blk));
    return "ok " + hexString(Bytes(b.begin(), b.end()), false);
  }
  if (c == "page") {
    std::size_t i = 1;
    FieldTag* t = nullptr;
    long pg = 0;
    // Same argument rule as for block: "page 4" reads from the first Type 2 tag, while "page NAME
    // 4" picks one.
    if (n > 1 && !parseNumber(args[1], pg, 10)) {
      t = findTag(args[1]);
      i = 2;
    } else {
      for (auto& x : m_field)
        if (x->type2 && !t) t = x.get();
    }
    if (!t || !t->type2) return "error: no such Type 2 tag";
    if (i >= n || !parseNumber(args[i], pg, 10) || pg < 0 || pg >= t->type2->pageCount())
      return "error: page [which] N [HEX8]";
    if (i + 1 < n) {
      Bytes b;
      if (!parseHexBytes(args[i + 1], b) || b.size() != 4) return "error: a page is 4 bytes";
      t->type2->setRawPage(static_cast<int>(pg), {b[0], b[1], b[2], b[3]});
      return "ok";
    }
    const auto& b = t->type2->rawPage(static_cast<int>(pg));
    return "ok " + hexString(Bytes(b.begin(), b.end()), false);
  }
  if (c == "card") {
    // card [TAG] ARGS...: the ISO-DEP card's own controls ("stats", ...).
    FieldTag* t = n > 2 ? findTag(args[1]) : nullptr;
    std::size_t from = t ? 2 : 1;
    if (!t)
      for (auto& x : m_field)
        if (x->apdu && !t) t = x.get();
    if (!t || !t->apdu) return "error: no such ISO-DEP card";
    if (from >= n) return "error: card [TAG] ARGS...";
    return t->apdu->control(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(from), args.end()));
  }
  if (c == "reset") {
    // Puts the reader back to its state before the first poll. The tags in the field, the options
    // and the command log are kept.
    wakeField();
    m_autoRats = true;
    m_in.clear();
    m_leaveAfter = -1;
    m_faultStatusCount = 0;
    return "ok";
  }
  if (n == 2) {
    const std::string r = setOption(c, args[1]);
    // Just the unknown-option answer falls through, so a known option with a bad value reports its
    // own error and not an unknown command.
    if (r != "error: unknown option") return r;
  }
  return "error: unknown command '" + c + "'";
}

std::unique_ptr<HidModel> makePn53xModel(const ModelOptions& options) {
  auto m = std::make_unique<Pn53xModel>(options);
  // A bad option or field entry gives a null pointer, so callers have to check the result before
  // using it.
  if (!m->ok()) return nullptr;
  return m;
}

}  // namespace mvxsim
