/*
 * Simulates a card slot that talks in 64-byte reports. onOutputReport joins incoming reports into
 * one command frame, dispatch carries it out, and answer cuts the result into reports for emit.
 * Text controls insert or remove the card, arm faults and read back the recorded commands. m_lock
 * guards the state these paths share; it is not recursive, so it must be released before answer or
 * transmitApdu, which take it themselves. An APDU needs a powered card, and a PPS request followed
 * by an identical confirm fixes the protocol.
 */
#include "model/token_model.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "cards/apdu.h"
#include "cards/card_factory.h"

namespace mvxsim {
namespace {

constexpr std::size_t kReportData = 64;
constexpr std::size_t kHeader = 4;
// The answer header has two bytes for the length, so nothing longer can be announced.
constexpr std::size_t kMaxResponse = 0xFFFF;
constexpr std::size_t kStatusBlockSize = 16;
constexpr std::size_t kRecordedBytes = 512;  // of each command's data
constexpr std::size_t kCommandRecordSize = 10000;
constexpr int kFrameGapMs = 1000;  // longest pause inside a multi-report command

// Accepts decimal digits alone, no sign or spaces. The limit of nine digits keeps the sum below
// 10^9, so it cannot overflow even a 32-bit unsigned long. out is untouched on failure.
bool parseNumber(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty() || text.size() > 9) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// key=value words into a map; false on a word without '='.
bool parseOptions(const std::vector<std::string>& words, std::size_t from,
                  std::map<std::string, std::string>& out, std::string& bad) {
  for (std::size_t i = from; i < words.size(); ++i) {
    auto eq = words[i].find('=');
    // Only the first '=' splits the word: "a=b=c" gives key "a" and value "b=c". An empty value is
    // accepted, an empty key is not.
    if (eq == std::string::npos || eq == 0) {
      bad = words[i];
      return false;
    }
    // A later word replaces an earlier one and whatever the map already held; insert relies on
    // this to lay its options over the defaults.
    out[words[i].substr(0, eq)] = words[i].substr(eq + 1);
  }
  return true;
}

}  // namespace

TokenModel::TokenModel(const ModelOptions& options) : m_info(options.info), m_cardDefaults(options.opts) {
  auto it = m_cardDefaults.find("inserted");
  const bool inserted = it == m_cardDefaults.end() || it->second != "0";
  // This key concerns the slot, not the card, so it is removed before the map goes to
  // makeCardBackend, here and in later inserts.
  m_cardDefaults.erase("inserted");
  if (inserted) {
    std::string error;
    m_card = makeCardBackend(m_cardDefaults, error);
    if (!m_card) m_setupError = error;
  }
}

TokenModel::~TokenModel() = default;

void TokenModel::onOutputReport(const std::uint8_t* data, std::size_t len) {
  if (data == nullptr || len == 0) return;
  // Byte 0 is the report number; a short report counts as padded with zeros.
  std::uint8_t body[kReportData] = {};
  std::memcpy(body, data + 1, std::min(len - 1, kReportData));

  std::uint8_t code = 0;
  Bytes frameData;
  bool badFrame = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    const auto now = std::chrono::steady_clock::now();
    // Without this timeout, the first report of a new command would be appended to the abandoned
    // frame as its continuation.
    if (!m_frame.empty() && now - m_lastReport > std::chrono::milliseconds(kFrameGapMs)) {
      m_frame.clear();  // the host gave up on that frame
      m_frameNeed = 0;
    }
    m_lastReport = now;
    // Only the first report of a frame has to start with 0x01. Later ones carry plain data from
    // byte 0, so their first byte may be anything.
    if (m_frame.empty() && body[0] != 0x01) {
      // Not the start of a frame: refuse it rather than leave the host waiting.
      code = body[1];
      m_commands.push_back("bad frame " + toHex(body, kHeader));
      if (m_commands.size() > kCommandRecordSize) m_commands.pop_front();
      badFrame = true;
    } else {
      // The length is big-endian and excludes the header: 01 00 means 256 data bytes, so 260 in
      // all, which takes five reports, the last holding 4 bytes.
      if (m_frame.empty()) m_frameNeed = kHeader + ((static_cast<std::size_t>(body[2]) << 8) | body[3]);
      // Stops at the announced length, so the padding of the last report does not end up in the
      // data.
      const std::size_t take = std::min(kReportData, m_frameNeed - m_frame.size());
      m_frame.insert(m_frame.end(), body, body + take);
      if (m_frame.size() < m_frameNeed) return;
      code = m_frame[1];
      frameData.assign(m_frame.begin() + kHeader, m_frame.end());
      m_frame.clear();
      m_frameNeed = 0;
    }
  }
  if (badFrame) answer(code, kTokenBadFrame);
  else dispatch(code, frameData);
}

// The caller must hold m_lock. Once the list is full, the oldest entry is dropped.
void TokenModel::record(std::uint8_t code, const Bytes& data) {
  std::string line = toHex(&code, 1);
  if (!data.empty()) {
    line += ' ';
    line += toHex(data.data(), std::min(data.size(), kRecordedBytes));
    if (data.size() > kRecordedBytes) line += "...";
  }
  m_commands.push_back(std::move(line));
  if (m_commands.size() > kCommandRecordSize) m_commands.pop_front();
}

// Call without m_lock held. Data is sent only with kTokenOk; any other status goes out as a bare
// header with length 0.
void TokenModel::answer(std::uint8_t code, std::uint8_t status, const Bytes& data) {
  int truncate;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // The truncate fault applies to one answer, then falls back to -1, meaning no limit.
    truncate = m_faultTruncate;
    m_faultTruncate = -1;
  }
  const std::size_t m = status == kTokenOk ? data.size() : 0;
  const std::size_t total = kHeader + m;
  // Rounds up: 60 data bytes make 64 with the header and fit one report, while 61 make 65 and need
  // two.
  const std::size_t reports = (total + kReportData - 1) / kReportData;
  std::uint8_t report[kReportData];
  std::size_t pos = 0;  // position in the frame
  for (std::size_t r = 0; r < reports; ++r) {
    // A count of 0 suppresses the whole answer. The header still announces the full length when
    // some reports do go out.
    if (truncate >= 0 && r >= static_cast<std::size_t>(truncate)) break;
    std::memset(report, 0, sizeof report);
    std::size_t at = 0;
    if (r == 0) {
      report[0] = code;
      report[1] = status;
      report[2] = static_cast<std::uint8_t>(m >> 8);
      report[3] = static_cast<std::uint8_t>(m);
      at = kHeader;
      // pos counts the header too, hence the subtraction below: the first report carries data
      // bytes 0 to 59, and the second starts at pos 64, data byte 60.
      pos = kHeader;
    }
    const std::size_t take = std::min(kReportData - at, total - pos);
    if (take) std::memcpy(report + at, data.data() + (pos - kHeader), take);
    pos += take;
    emit(report, sizeof report);
  }
}

// The caller must hold m_lock. It also works on an empty slot, and it leaves m_atr as it was. Any
// agreed or half-agreed protocol is lost.
void TokenModel::powerOffLocked() {
  if (m_card && m_powered) m_card->powerOff();
  m_powered = false;
  m_protocol = -1;
  m_pendingPps.clear();
}

Bytes TokenModel::transmitApdu(std::uint8_t code, const Bytes& apdu, std::uint8_t& status) {
  std::shared_ptr<CardBackend> card;
  unsigned generation;
  unsigned delayMs;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_card) {
      status = kTokenNoCard;
      return {};
    }
    if (!m_powered) {
      status = kTokenNotPowered;
      return {};
    }
    if (apdu.empty()) {
      status = kTokenBadLength;
      return {};
    }
    const int protocol = code == kTokenApduT0 ? 0 : 1;
    const AtrInfo atr = parseAtrInfo(m_atr);
    const bool offered = protocol == 0 ? atr.t0 : atr.t1;
    // Until a PPS is confirmed m_protocol is -1, and either protocol the ATR offers will do;
    // afterwards only the agreed one is accepted.
    if (!offered || (m_protocol >= 0 && m_protocol != protocol)) {
      status = kTokenWrongProtocol;
      return {};
    }
    // The shared pointer keeps the card alive if it is removed during transmit, and the generation
    // noted here reveals that removal afterwards.
    card = m_card;
    generation = m_cardGeneration;
    delayMs = m_faultDelayMs;
    // Used up only by an APDU that passed the checks above; a refused one leaves the delay armed.
    m_faultDelayMs = 0;
  }
  // The card works without the model's lock held, so that controls (remove,
  // faults) still get through during a slow command.
  Bytes response = card->transmit(apdu);
  if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  std::lock_guard<std::mutex> g(m_lock);
  // Comparing generations also catches a card that was removed and put back meanwhile, which a
  // test of m_card would miss.
  if (generation != m_cardGeneration) {
    status = kTokenCardRemoved;
    return {};
  }
  if (response.empty()) {
    status = kTokenCardSilent;
    return {};
  }
  if (response.size() > kMaxResponse) {
    status = kTokenResponseTooLong;
    return {};
  }
  status = kTokenOk;
  return response;
}

void TokenModel::dispatch(std::uint8_t code, const Bytes& data) {
  std::uint8_t status = kTokenOk;
  Bytes out;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Recorded before the faults are looked at, so a command that is stalled or refused by a fault
    // is still listed.
    record(code, data);
    // The signal command is never answered; pending faults wait for the next answer.
    if (code == kTokenSignal) return;
    // Stall wins over a forced status, which then stays armed for the next command.
    if (m_faultStall) {
      m_faultStall = false;
      return;
    }
    if (m_faultStatus >= 0) {
      status = static_cast<std::uint8_t>(m_faultStatus);
      m_faultStatus = -1;
    }
  }
  // A forced error replaces the command: it is answered but not carried out.
  if (status != kTokenOk) {
    answer(code, status);
    return;
  }

  if (code == kTokenApduT0 || code == kTokenApduT1) {
    out = transmitApdu(code, data, status);
    answer(code, status, out);
    return;
  }

  {
    std::lock_guard<std::mutex> g(m_lock);
    switch (code) {
      case kTokenPowerOff:
        powerOffLocked();
        break;
      case kTokenSetup2:
      case kTokenSetup7:
      case kTokenAuxFE:
      case kTokenAuxFF:
        break;
      case kTokenPowerOn:
        if (!m_card) {
          status = kTokenNoCard;
          break;
        }
        // Powering on a card that is already powered thus acts as a reset, and a protocol agreed
        // earlier no longer holds.
        powerOffLocked();
        // A mute card yields an empty ATR with status kTokenOk and stays unpowered. Unlike the
        // other faults this one lasts, until an insert or "fault clear".
        m_atr = m_faultMute ? Bytes{} : m_card->powerOn();
        m_powered = !m_atr.empty();
        out = m_atr;
        break;
      case kTokenStatus: {
        out.assign(kStatusBlockSize, 0);
        out[0] = 1;
        out[1] = 0;
        // Bit 0 is presence and bit 1 is power: 0 for an empty slot, 1 for an unpowered card, 3
        // for a powered one.
        out[15] = static_cast<std::uint8_t>((m_card ? 0x01 : 0) | (m_card && m_powered ? 0x02 : 0));
        break;
      }
      case kTokenPpsRequest:
      case kTokenPpsConfirm: {
        if (!m_card) {
          status = kTokenNoCard;
          break;
        }
        if (!m_powered) {
          status = kTokenNotPowered;
          break;
        }
        // PPSS, PPS0, PPS1..3 as PPS0 announces them, PCK.
        if (data.size() < 3 || data[0] != 0xFF) {
          status = kTokenPpsRejected;
          break;
        }
        const std::uint8_t pps0 = data[1];
        std::size_t expect = 3;
        // Each of these PPS0 bits announces one more byte. FF 11 18 F6 has bit 0x10 set, so 4
        // bytes are expected; the XOR of all four is 0, as the check below demands.
        for (std::uint8_t bit : {0x10, 0x20, 0x40})
          if (pps0 & bit) ++expect;
        std::uint8_t pck = 0;
        for (std::uint8_t b : data) pck ^= b;
        const AtrInfo atr = parseAtrInfo(m_atr);
        const int protocol = pps0 & 0x0F;
        const bool offered = (protocol == 0 && atr.t0) || (protocol == 1 && atr.t1);
        // A proposed PPS1 must equal the card's TA1; if the ATR has no TA1, any value passes.
        const bool speedOk = !(pps0 & 0x10) || !atr.hasTa1 || data[2] == atr.ta1;
        if (data.size() != expect || pck != 0 || !offered || !speedOk) {
          status = kTokenPpsRejected;
          break;
        }
        // The request is only remembered. The confirm must repeat it byte for byte before the
        // protocol changes, and a mismatch leaves the request pending.
        if (code == kTokenPpsRequest) {
          m_pendingPps = data;
        } else if (m_pendingPps != data) {
          status = kTokenPpsRejected;
        } else {
          m_pendingPps.clear();
          m_protocol = protocol;
        }
        break;
      }
      default:
        status = kTokenUnknownCommand;
        break;
    }
  }
  answer(code, status, out);
}

// args[0] is the verb itself. With options a new card is built from them over the defaults;
// without, the removed card returns, or a default one is made if there is none.
std::string TokenModel::insert(const std::vector<std::string>& args) {
  std::shared_ptr<CardBackend> card;
  if (args.size() > 1) {
    std::map<std::string, std::string> opts = m_cardDefaults;
    std::string bad;
    if (!parseOptions(args, 1, opts, bad)) return "error: expected key=value, got '" + bad + "'";
    std::string error;
    card = makeCardBackend(opts, error);
    if (!card) return "error: " + error;
  }
  std::lock_guard<std::mutex> g(m_lock);
  if (m_card) return "error: a card is already in the slot";
  if (!card && m_removedCard) card = std::move(m_removedCard);  // the same card back
  if (!card) {
    std::string error;
    card = makeCardBackend(m_cardDefaults, error);
    if (!card) return "error: " + error;
  }
  m_card = std::move(card);
  m_removedCard.reset();
  // Makes an APDU still running on the previous card end in kTokenCardRemoved.
  ++m_cardGeneration;
  m_powered = false;
  m_protocol = -1;
  m_pendingPps.clear();
  m_atr.clear();
  m_faultMute = false;
  return "ok";
}

// Arms one fault per call, and different kinds can be armed together. Repeating a kind overwrites
// its value.
std::string TokenModel::fault(const std::vector<std::string>& args) {
  if (args.size() < 2) return "error: fault needs a kind";
  const std::string& kind = args[1];
  std::lock_guard<std::mutex> g(m_lock);
  unsigned long v = 0;
  if (kind == "status" && args.size() == 3) {
    auto b = parseHex(args[2]);
    if (!b || b->size() != 1) return "error: fault status needs one hex byte";
    m_faultStatus = (*b)[0];
    return "ok";
  }
  if (kind == "delay" && args.size() == 3) {
    if (!parseNumber(args[2], 600000, v)) return "error: fault delay needs milliseconds";
    m_faultDelayMs = static_cast<unsigned>(v);
    return "ok";
  }
  if (kind == "truncate" && args.size() == 3) {
    if (!parseNumber(args[2], 2000, v)) return "error: fault truncate needs a report count";
    m_faultTruncate = static_cast<int>(v);
    return "ok";
  }
  if (args.size() == 2) {
    if (kind == "mute") {
      m_faultMute = true;
      return "ok";
    }
    if (kind == "stall") {
      m_faultStall = true;
      return "ok";
    }
    if (kind == "clear") {
      m_faultStatus = -1;
      m_faultDelayMs = 0;
      m_faultMute = false;
      m_faultStall = false;
      m_faultTruncate = -1;
      return "ok";
    }
  }
  return "error: unknown fault";
}

std::string TokenModel::control(const std::vector<std::string>& args) {
  if (args.empty()) return "error: empty control";
  const std::string& verb = args[0];
  if (verb == "insert") return insert(args);
  if (verb == "remove") {
    std::shared_ptr<CardBackend> card;
    bool wasPowered;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (!m_card) return "error: the slot is empty";
      card = std::move(m_card);
      m_card.reset();
      wasPowered = m_powered;
      ++m_cardGeneration;
      m_powered = false;
      m_protocol = -1;
      m_pendingPps.clear();
      m_atr.clear();
    }
    if (wasPowered) card->powerOff();  // outside the lock: it may wait for a running APDU
    std::lock_guard<std::mutex> g(m_lock);
    // Stored only after powerOff has returned, so a plain insert cannot bring the card back while
    // it is still being powered off.
    m_removedCard = std::move(card);
    return "ok";
  }
  if (verb == "fault") return fault(args);
  if (verb == "commands") {
    std::lock_guard<std::mutex> g(m_lock);
    if (args.size() == 2 && args[1] == "clear") {
      m_commands.clear();
      return "ok";
    }
    if (args.size() != 1) return "error: commands [clear]";
    std::string out = "ok";
    for (const auto& line : m_commands) out += "\n" + line;
    return out;
  }
  if (verb == "state") {
    std::lock_guard<std::mutex> g(m_lock);
    return std::string("ok present=") + (m_card ? "1" : "0") + " powered=" + (m_powered ? "1" : "0") +
           " protocol=" + (m_protocol < 0 ? "none" : m_protocol == 0 ? "t0" : "t1") + " atr=" + toHex(m_atr);
  }
  if (verb == "card") {
    std::shared_ptr<CardBackend> card;
    {
      std::lock_guard<std::mutex> g(m_lock);
      // Copied so the lock is free while the card handles the control; reports and other controls
      // are not held up.
      card = m_card;
    }
    if (!card) return "error: the slot is empty";
    return card->control(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return "error: unknown control '" + verb + "'";
}

std::unique_ptr<HidModel> makeTokenModel(const ModelOptions& options) {
  return std::make_unique<TokenModel>(options);
}

}  // namespace mvxsim
