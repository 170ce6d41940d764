#include "readers/nfc_reader.h"

#include <algorithm>
#include <memory>
#include <cstring>
#include <limits>

#include "card/card_list.h"
#include "diag/log.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "registry/configuration.h"

namespace morvex {

namespace {

using pn53x::Bytes;
using pn53x::Fault;
using pn53x::Reply;

// How long a proof of presence spares the presence probe.
constexpr std::uint64_t kPresenceCacheMs = 500;
// How long a zero time-out look past the presence cache waits for the
// reader-use lock that another process keeps (within the caller's deadline).
constexpr std::uint32_t kLookLockBoundMs = 1000;
constexpr std::uint8_t kDiagnoseAttentionRequest = 0x06;

constexpr std::uint8_t kSamModeNormal = 0x01;
constexpr std::uint8_t kSamTimeout = 0xFF;

// InDataExchange carries APDUs to target 1.
constexpr std::uint8_t kApduTarget = 0x01;
constexpr std::size_t kPseudoHeader = 5;  // FF FF P1 P2 Lc
// InDataExchange status: more of the answer follows (MI), no error.
constexpr std::uint8_t kStatusMoreInformation = 0x40;
// The longest response APDU (extended length: 65536 data bytes and SW).
constexpr std::size_t kMaxApduAnswer = 65538;

// Whether somebody holds the transaction lock of the device at path. The
// lock is tried without waiting and given back at once. A lock this process
// holds answers busy too (it is a second open of the same lock). A lock that
// cannot be opened tells nothing.
bool transactionLockBusy(const std::string& path) {
  NamedMutex probe(readerLockName(path), NamedMutexScope::kUser);
  if (!probe.isOpen()) return false;
  if (!probe.tryWait()) return true;
  probe.Signal();
  return false;
}

// The probes that settle the controller after a dead exchange (see
// reader.h): GetFirmwareVersion and GetGeneralStatus, which change nothing
// and whose answers carry their own response codes.
constexpr std::uint8_t kGetFirmwareVersion = 0x02;
constexpr std::uint8_t kGetGeneralStatus = 0x04;
Bytes probeRequest(std::uint8_t code) {
  const std::uint8_t command[2] = {pn53x::kHostToController, code};
  Bytes request;
  pn53x::buildRequest(command, sizeof command, pn53x::HeaderStyle::kFixed, request);
  return request;
}
bool answersFirmwareVersion(const std::uint8_t* frame, std::size_t size) {
  Reply reply;
  return pn53x::parseAnswer(frame, size, kGetFirmwareVersion, reply) == Fault::kNone;
}
bool answersGeneralStatus(const std::uint8_t* frame, std::size_t size) {
  Reply reply;
  return pn53x::parseAnswer(frame, size, kGetGeneralStatus, reply) == Fault::kNone;
}

// The echo probe: Diagnose's communication line test, which the controller
// answers with the data it was given (after the test number).
constexpr std::uint8_t kCommunicationTest = 0x00;
Bytes echoRequest(const std::uint8_t* nonce) {
  std::uint8_t command[3 + CSCardReader::kEchoNonceSize] = {pn53x::kHostToController, pn53x::kDiagnose,
                                                            kCommunicationTest};
  std::memcpy(command + 3, nonce, CSCardReader::kEchoNonceSize);
  Bytes request;
  pn53x::buildRequest(command, sizeof command, pn53x::HeaderStyle::kFixed, request);
  return request;
}
bool answersEcho(const std::uint8_t* frame, std::size_t size, const std::uint8_t* nonce) {
  Reply reply;
  if (pn53x::parseAnswer(frame, size, pn53x::kDiagnose, reply) != Fault::kNone) return false;
  return reply.dataSize() == 1 + CSCardReader::kEchoNonceSize && reply.data()[0] == kCommunicationTest &&
         std::memcmp(reply.data() + 1, nonce, CSCardReader::kEchoNonceSize) == 0;
}

bool isTypeA(std::uint8_t t) { return t == pn53x::kTargetMifare106 || t == pn53x::kTargetIsoDepA106; }
bool isTypeB(std::uint8_t t) { return t == pn53x::kTargetTypeB106 || t == pn53x::kTargetIsoDepB106; }

}  // namespace

NFCReader::NFCReader(CSCardContext* context, const hid_device_info* device, int reserved,
                     const char* namePrefix, const char* displayName)
    : CSCardReader(context, device, reserved, namePrefix, displayName),
      m_sessionMutex(std::make_unique<NamedMutex>(readerLockName(m_path) + kSessionLockSuffix,
                                                  NamedMutexScope::kUser)),
      m_pn(*this),
      m_record(readerLockName(m_path)) {
  m_settleProbes[0] = {probeRequest(kGetFirmwareVersion), answersFirmwareVersion};
  m_settleProbes[1] = {probeRequest(kGetGeneralStatus), answersGeneralStatus};
  m_echoProbe = {echoRequest, answersEcho};
  if (m_path[0] == '/') m_notice = std::make_unique<NodeCardNotice>(m_path);
}

void NFCReader::tellCard() {
  if (!m_notice) return;
  const CSCardNfcCard* card = nfcCard();
  const bool isoDep = m_targetType == pn53x::kTargetIsoDepA106 || m_targetType == pn53x::kTargetIsoDepB106;
  if (card != nullptr && card->m_bPresent && card->m_bPowered && isoDep && !m_bMifareMode && !m_bIsoDisturbed &&
      !m_activeTarget.empty()) {
    m_notice->tell(m_activeTarget.data(), m_activeTarget.size());
  } else {
    m_notice->withdraw();
  }
}

bool NFCReader::adoptActiveCard() {
  std::vector<std::uint8_t> told;
  if (readNodeCard(m_path, &told) != NodeCardSeen::kCard || told.size() < 2) return false;
  pn53x::PollTarget target;
  target.type = told[0];
  target.length = static_cast<std::uint8_t>(told.size() - 1);
  target.data = told.data() + 1;
  if (target.type != pn53x::kTargetIsoDepA106 && target.type != pn53x::kTargetIsoDepB106) return false;
  if (isTypeA(target.type)) {
    pn53x::TypeATarget a;
    if (!pn53x::parsePollTypeA(target.data, target.length, a) || a.atsLength == 0) return false;
  }
  // The controller has the target active (status 00), as a process that
  // polled it left it.
  Reply reply;
  if (m_pn.Diagnose(kDiagnoseAttentionRequest, reply) != Fault::kNone || reply.first() != pn53x::kStatusOk)
    return false;
  logMessage(kLogEvent, "NFCReader->getStatus(), the card is active already, as told on the device node");
  takeTarget(target);
  m_activeTarget = told;
  m_targetType = target.type;
  CSCardNfcCard* card = nfcCard();
  card->m_bPresent = true;
  card->m_bPowered = true;
  m_lastPresentTick = tickMs();
  // Nothing is noted in the card record: no activation happened (noteTag
  // counts one), and the tag is the one whoever activated it noted.
  return true;
}

// Held by one thread at a time in the whole machine's processes for this
// device; a thread that holds it already passes through.
NFCReader::Session::Session(NFCReader& reader) : m_reader(reader) {
  if (m_reader.m_sessionOwner.load() == currentThreadId()) return;
  if (!m_reader.m_sessionMutex->Wait()) {
    m_held = false;
    return;
  }
  m_reader.m_sessionOwner.store(currentThreadId());
  m_owner = true;
}

NFCReader::Session::~Session() {
  if (!m_owner) return;
  m_reader.m_sessionOwner.store(ThreadId());
  m_reader.m_sessionMutex->Signal();
}

NFCReader::~NFCReader() {
  logMessage(kLogEntry, "~NFCReader->Shutting down");
  shutdown();
  logMessage(kLogEntry, "~NFCReader->Shut down");
}

bool NFCReader::deviceExchange(const Bytes& request, Bytes& answer) {
  const Session session(*this);
  if (!session.held()) return false;
  ++m_exchangeCount;
  std::uint32_t responseLength = 0;
  answer.clear();
  const bool ok = sendRawCommand(request.data(), static_cast<std::int32_t>(request.size()), &answer,
                                 &responseLength, true);
  if (!ok) answer.clear();
  return ok && !answer.empty();
}

// m_card is only ever made here, as a CSCardNfcCard.
CSCardNfcCard* NFCReader::nfcCard() const { return static_cast<CSCardNfcCard*>(m_card.get()); }

// Every way of learning that the tag left counts one card event, so that a
// tag taken away and put back between two status queries still shows.
void NFCReader::markGone(CSCardNfcCard& card) {
  {
    CardRecord::Hold hold(m_record);
    CardRecord::Data& data = hold.data();
    if (data.slot != CardRecord::Slot::kEmpty) {
      ++data.generation;
      data.slot = CardRecord::Slot::kEmpty;
      data.identity = 0;
    }
    data.lookTick = tickMs();
    data.lookPresent = false;
    data.lookAtrLength = 0;
    m_seenGeneration = data.generation;
    m_recordSeen = true;
    m_powerEvents = data.powerEvents;
  }
  if (card.m_bPresent) ++m_eventCount;
  card.m_bPresent = false;
  m_tag.valid = false;
  m_authSector = -1;
  m_activeTarget.clear();
  tellCard();
}

void NFCReader::followRecord() {
  const CardRecord::Data seen = m_record.peek();
  m_powerEvents = seen.powerEvents;
  const std::uint32_t generation = seen.generation;
  if (m_recordSeen && generation == m_seenGeneration) return;
  const bool news = m_recordSeen;
  m_seenGeneration = generation;
  m_recordSeen = true;
  CSCardNfcCard* card = nfcCard();
  if (!news || card == nullptr) return;
  logMessage(kLogEvent, "NFCReader->getStatus(), the tag left the reader since the last look");
  if (card->m_bPresent) ++m_eventCount;
  // Not active for this process: the next look polls and takes the new ATR.
  card->m_bPresent = false;
  card->m_bPowered = false;
  m_lastPresentTick = 0;
}

bool NFCReader::startup() { return do_sam_cfg(); }

bool NFCReader::shutdown() {
  logMessage(kLogEntry, "NFCReader->shutdown()");
  return true;
}

bool NFCReader::do_sam_cfg() {
  logMessage(kLogEntry, "NFCReader->do_sam_cfg()");
  Reply reply;
  const Fault f = m_pn.SAMConfiguration(kSamModeNormal, kSamTimeout, reply);
  if (f == Fault::kTransport) {
    logMessage(kLogEntry, "NFCReader->do_sam_cfg():sendRawCommand error");
    return false;
  }
  // The answer is D5 15 and nothing else.
  const int ok = (f == Fault::kNone && reply.dataSize() == 0 && !reply.extended) ? 1 : 0;
  logMessage(kLogEntry, "NFCReader->do_sam_cfg(): exit: %d", ok);
  return ok == 1;
}

std::uint64_t NFCReader::takeTarget(const pn53x::PollTarget& t) {
  const bool typeA = isTypeA(t.type);
  const char* kind = typeA ? "A" : "B";
  CSCardNfcCard* card = nfcCard();
  if (card) {
    logMessage(kLogEntry, "NFCReader->getStatus(), type %s: updateAts...", kind);
  } else {
    logMessage(kLogEntry, "NFCReader->getStatus(), type %s: new card", kind);
    auto fresh = std::make_unique<CSCardNfcCard>(this, nullptr, 0);
    card = fresh.get();
    m_card = std::move(fresh);
    ++m_eventCount;
  }
  // A new selection: no sector authenticated, the tag's facts anew.
  m_authSector = -1;
  m_tag = readercmd::TagInfo{};
  m_tag.valid = true;
  m_tag.type = t.type;
  m_tag.number = t.length >= 1 ? t.data[0] : 1;
  // The tag's identity: FNV-1a over the type, the UID (type A, unless it
  // is a random one: 4 bytes starting 08) or the PUPI (type B, in the
  // ATQB), and the ATR.
  std::uint64_t identity = 0xcbf29ce484222325ULL;
  auto mix = [&identity](const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) identity = (identity ^ p[i]) * 0x100000001b3ULL;
  };
  mix(&t.type, 1);
  if (typeA) {
    pn53x::TypeATarget a;
    pn53x::parsePollTypeA(t.data, t.length, a);
    m_tag.sak = a.selRes;
    m_tag.atqa = a.sensRes;
    m_tag.uidLength = std::min(a.nfcidLength, m_tag.uid.size());
    if (a.nfcid != nullptr) std::copy(a.nfcid, a.nfcid + m_tag.uidLength, m_tag.uid.begin());
    // A type A target without ATS whose SAK does not claim ISO/IEC 14443-4
    // is a storage tag.
    m_tag.kind = a.atsLength == 0 ? storageKindOf(a.selRes, a.sensRes) : StorageKind::kNone;
    if (m_tag.kind != StorageKind::kNone)
      card->updateStorage(m_tag.kind, storageAtrLayout() == StorageAtr::kPcsc);
    else
      card->updateAts(a.ats, static_cast<std::uint32_t>(a.atsLength));
    const bool randomUid = a.nfcidLength == 4 && a.nfcid != nullptr && a.nfcid[0] == 0x08;
    if (!randomUid && a.nfcid != nullptr) mix(a.nfcid, a.nfcidLength);
  } else {
    // The data after the target number: ATQB, ATTRIB length, ATTRIB answer.
    card->updateAts(CSCardNfcCard::TypeBData{t.data + 1, t.length - 1});
    constexpr std::size_t kPupiEnd = 1 + 5;  // target number, 50, PUPI (4)
    if (t.length >= kPupiEnd) {
      mix(t.data + 2, 4);
      std::copy(t.data + 2, t.data + 6, m_tag.uid.begin());
      m_tag.uidLength = 4;
    }
  }
  mix(card->getAtr(), static_cast<std::size_t>(std::max(card->getAtrLen(), 0)));
  return identity == 0 ? 1 : identity;
}

void NFCReader::noteTag(std::uint64_t identity) {
  CSCardNfcCard* card = nfcCard();
  CardRecord::Hold hold(m_record);
  CardRecord::Data& data = hold.data();
  if (data.identity != identity) {
    // Another tag than the one the last poll found: the earlier one left,
    // unless nobody knew of one (a fresh record, or one that saw it go).
    if (data.identity != 0 && data.slot != CardRecord::Slot::kEmpty) {
      logMessage(kLogEvent, "NFCReader->getStatus(), another tag than the last poll's");
      ++data.generation;
    }
    data.identity = identity;
  }
  data.slot = CardRecord::Slot::kPowered;
  // A poll activates the card anew: whoever had a session with it lost it.
  ++data.powerEvents;
  m_powerEvents = data.powerEvents;
  if (m_recordSeen && data.generation != m_seenGeneration && card != nullptr && card->m_bPresent) ++m_eventCount;
  m_seenGeneration = data.generation;
  m_recordSeen = true;
}

NFCReader::PollResult NFCReader::pollTargets(bool& present, bool& powered, PollRule rule) {
  // Asked before the session is taken: s_lock comes before it.
  const bool heldHere = readerInTransactionHere(this);
  Reply reply;
  {
    // The check and the poll in one session: a transaction begun after the
    // check gets its first APDU to the card after the poll.
    const Session session(*this);
    if (!session.held()) return PollResult::kFailed;
    if (heldHere ? rule == PollRule::kLook : transactionLockBusy(m_path)) return PollResult::kHeld;
    if (!do_sam_cfg()) return PollResult::kFailed;
    logMessage(kLogEntry, "NFCReader->getStatus(), sending ENABLE_RATS");
    if (m_pn.SetParameters(kEnableRatsFlags, reply) != Fault::kNone) return PollResult::kFailed;
    logMessage(kLogEntry, "NFCReader->getStatus(), sending AUTO_POLL");
    // The poll of an empty field takes the controller its periods (3 x
    // 150 ms): the other devices' exchanges do not wait for it (the session
    // and the device's HID lock keep this device's other exchanges out).
    m_outsideMachineLock = true;
    const Fault polled =
        m_pn.InAutoPoll(kStatusPollRounds, kPollPeriod, kStatusPollTypes, sizeof kStatusPollTypes, reply);
    m_outsideMachineLock = false;
    if (polled != Fault::kNone) return PollResult::kFailed;
  }

  std::vector<pn53x::PollTarget> targets;
  if (!pn53x::splitPollTargets(reply, targets))
    logMessage(kLogError, "NFCReader->getStatus(), target records cut short after %u",
               static_cast<unsigned>(targets.size()));
  logMessage(kLogEntry, "NFCReader->getStatus(), targets=%d", reply.first() < 0 ? 0 : reply.first());
  std::uint64_t identity = 0;  // of the target taken last
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const pn53x::PollTarget& t = targets[i];
    logMessage(kLogEntry, "NFCReader->getStatus(), target=%d, type=0x%02X, len=%d", static_cast<int>(i), t.type,
               static_cast<int>(t.length));
    pn53x::TypeATarget a;
    const bool usable = (isTypeA(t.type) && pn53x::parsePollTypeA(t.data, t.length, a)) ||
                        (isTypeB(t.type) && t.length >= 1);
    if (!usable) {
      logMessage(kLogEntry, "NFCReader->getStatus(), unrecognized type");
      continue;
    }
    if (isTypeA(t.type)) logMessage(kLogEntry, "NFCReader->getStatus(), type A");
    identity = takeTarget(t);
    present = true;
    powered = true;
    m_targetType = t.type;
    m_activeTarget.assign(1, t.type);
    if (t.length <= kNodeCardMaxBytes - 1) {
      m_activeTarget.insert(m_activeTarget.end(), t.data, t.data + t.length);
    } else {
      m_activeTarget.clear();  // too long to tell
    }
    // A Mifare target may be followed by a better one; the others end the walk.
    if (t.type != pn53x::kTargetMifare106) break;
  }
  if (identity != 0) noteTag(identity);
  return PollResult::kPolled;
}

bool NFCReader::probeWithoutPoll(bool& present, bool& atrKnown) {
  logMessage(kLogEvent, "NFCReader->getStatus(), card in a transaction: presence probe only");
  Reply reply;
  if (m_pn.Diagnose(kDiagnoseAttentionRequest, reply) != Fault::kNone || reply.first() < 0) return false;
  const std::uint8_t s = static_cast<std::uint8_t>(reply.first());
  logMessage(kLogEvent, "NFCReader->getStatus(), presence probe: status 0x%02X", s);
  // 00: present and active; 13: present, not active. Either way a card is there.
  present = s == pn53x::kStatusOk || s == pn53x::kStatusInvalidFrame;
  // The ATR of the card object holds while that tag stayed; a tag that this
  // process saw leave may have come back as another one.
  const CSCardNfcCard* card = nfcCard();
  atrKnown = card != nullptr && card->m_bPresent;
  return true;
}

bool NFCReader::getStatus(SCARD_READERSTATE* rs) { return refreshStatus(rs, PollRule::kLook); }

bool NFCReader::refreshStatus(SCARD_READERSTATE* rs, PollRule rule) {
  logMessage(kLogEntry, "NFCReader->getStatus(), state=0x%p", static_cast<void*>(rs));
  SCARD_READERSTATE own{};
  SCARD_READERSTATE& r = rs ? *rs : own;
  bool present = false;
  bool powered = false;
  bool atrKnown = true;  // false: only the probe saw the card (see below)

  followRecord();
  CSCardNfcCard* card = nfcCard();
  const std::uint64_t exchangesBefore = m_exchangeCount;
  bool learned = false;  // the device was asked and answered
  if (card && card->m_bPresent && card->m_bPowered) {
    // A probe that got no usable answer (a broken report) tells nothing: the
    // look fails and the tag is not taken for gone, which would have the
    // next APDU activate it anew inside its holder's session.
    const Presence seen = checkPresence();
    if (seen == Presence::kUnknown) return false;
    present = seen == Presence::kPresent;
    powered = present && card->m_bPowered;
    learned = m_exchangeCount != exchangesBefore;
  } else if (card == nullptr && adoptActiveCard()) {
    present = true;
    powered = true;
  } else {
    const PollResult polled = pollTargets(present, powered, rule);
    if (polled == PollResult::kFailed) return false;
    // Held: a poll would activate the card anew and end the ISO-DEP session
    // of the transaction's holder. The presence probe only, and the card
    // shown as it is; it stays not active for this process (powered false),
    // so that the first look after the transaction polls.
    if (polled == PollResult::kHeld && !probeWithoutPoll(present, atrKnown)) return false;
    learned = polled == PollResult::kPolled;
  }

  const bool changed = reportState(r, present, powered, atrKnown);
  if (learned) noteLook(present);
  tellCard();
  return changed;
}

bool NFCReader::lookWithoutDevice(SCARD_READERSTATE* rs, bool* changed) {
  if (rs == nullptr) return false;
  followRecord();
  bool present = false;
  bool powered = false;
  bool atrKnown = true;
  if (!answerFromRecord(present, powered, atrKnown, false)) {
    // Past the presence cache the look goes to the device, under the
    // reader-use lock. When another process keeps that lock beyond the
    // look's bound, the device's last look answers, whatever its age (and
    // a reader nobody has looked at yet is unavailable for now).
    if (m_rdrMutex->Wait(kLookLockBoundMs)) {
      m_rdrMutex->Signal();
      return false;
    }
    if (lookKeptElsewhere(rs, changed)) return true;
    rs->dwCurrentState &= ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    rs->cbAtr = 0;
    const DWORD bits = SCARD_STATE_UNAVAILABLE;
    const DWORD c = ((rs->dwCurrentState & 0xFFFF) != bits) ? SCARD_STATE_CHANGED : 0;
    rs->dwEventState = c | (static_cast<DWORD>(m_eventCount) << 16) | bits;
    if (changed != nullptr) *changed = c != 0;
    return true;
  }
  logMessage(kLogEntry, "NFCReader->getStatus(), state=0x%p: from the last look (%s)", static_cast<void*>(rs),
             present ? "present" : "empty");
  const bool c = reportState(*rs, present, powered, atrKnown);
  if (changed != nullptr) *changed = c;
  return true;
}

bool NFCReader::lookKeptElsewhere(SCARD_READERSTATE* rs, bool* changed) {
  if (rs == nullptr) return false;
  followRecord();
  bool present = false;
  bool powered = false;
  bool atrKnown = true;
  if (!answerFromRecord(present, powered, atrKnown, true)) return false;
  logMessage(kLogEvent, "NFCReader: %s is kept by another process; its state as the last look tells it",
             getName().c_str());
  logMessage(kLogEntry, "NFCReader->getStatus(), state=0x%p: from the last look (%s)", static_cast<void*>(rs),
             present ? "present" : "empty");
  const bool c = reportState(*rs, present, powered, atrKnown);
  if (changed != nullptr) *changed = c;
  return true;
}

bool NFCReader::reportState(SCARD_READERSTATE& r, bool present, bool powered, bool atrKnown) {
  CSCardNfcCard* card = nfcCard();
  if (present && (card == nullptr || !atrKnown)) {
    // Seen by the probe only: a card whose ATR this process does not know.
    logMessage(kLogEntry, "NFCReader->getStatus(), card inserted");
    if (card) {
      card->m_bPowered = false;
      card->m_bPresent = true;
    }
    r.cbAtr = 0;
  } else if (present) {
    logMessage(kLogEntry, "NFCReader->getStatus(), card inserted");
    card->m_bPowered = powered;
    card->m_bPresent = true;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(card->getAtrLen(), 0)),
                                                sizeof r.rgbAtr);
    r.cbAtr = n;
    if (n) std::memcpy(r.rgbAtr, card->getAtr(), n);
  } else {
    present = false;
    if (card) {
      logMessage(kLogEntry, "NFCReader->getStatus(), card NOT inserted");
      markGone(*card);
      card->m_bPowered = false;
    }
  }

  r.dwCurrentState &= ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  DWORD bits = present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
  if (present && r.cbAtr == 0) bits |= SCARD_STATE_MUTE;
  const DWORD changed = ((r.dwCurrentState & 0xFFFF) != bits) ? SCARD_STATE_CHANGED : 0;
  r.dwEventState = changed | (static_cast<DWORD>(m_eventCount) << 16) | bits;
  return changed != 0;
}

bool NFCReader::answerFromRecord(bool& present, bool& powered, bool& atrKnown, bool anyAge) {
  CardRecord::Hold hold(m_record);
  const CardRecord::Data& d = hold.data();
  const std::uint64_t now = tickMs();
  if (d.lookTick == 0 || d.lookTick > now) return false;
  if (!anyAge && now - d.lookTick > kPresenceCacheMs) return false;
  if (m_recordSeen && d.generation != m_seenGeneration) return false;
  CSCardNfcCard* card = nfcCard();
  present = d.lookPresent;
  if (!present) return true;
  if (card != nullptr && card->m_bPresent) {
    // This process's card object stands for that tag (the generation held).
    powered = card->m_bPowered;
    atrKnown = true;
    return true;
  }
  // Another process's look found a tag this process has not seen: its ATR
  // from the record; the tag is not active for this process, so that the
  // first exchange polls and activates it.
  powered = false;
  atrKnown = d.lookAtrLength > 0;
  if (!atrKnown) return true;
  if (card == nullptr) {
    auto fresh = std::make_unique<CSCardNfcCard>(this, nullptr, 0);
    card = fresh.get();
    m_card = std::move(fresh);
  }
  ++m_eventCount;
  card->setAtr(d.lookAtr, d.lookAtrLength);
  return true;
}

void NFCReader::noteLook(bool present) {
  CardRecord::Hold hold(m_record);
  CardRecord::Data& d = hold.data();
  d.lookTick = tickMs();
  d.lookPresent = present;
  d.lookAtrLength = 0;
  const CSCardNfcCard* card = nfcCard();
  if (present && card != nullptr && card->getAtrLen() > 0) {
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(card->getAtrLen()), CardRecord::kAtrSize);
    std::memcpy(d.lookAtr, card->getAtr(), n);
    d.lookAtrLength = static_cast<std::uint8_t>(n);
  }
}

bool NFCReader::getCurrentStatus(std::uint32_t* state, bool bForce) {
  logMessage(kLogEntry, "NFCReader->getCurrentStatus(), bForce=%d", bForce ? 1 : 0);
  SCARD_READERSTATE own{};
  // A look that got no usable answer tells nothing (no state bits that would
  // read as an empty slot).
  if (!getStatus(&own)) return false;
  if (state) *state = static_cast<std::uint32_t>(own.dwEventState);
  return true;
}

bool NFCReader::presenceCached(std::uint64_t now) const {
  if (m_lastPresentTick == 0) return false;
  // The clock is monotonic: a proof from the future is the "held" mark.
  return m_lastPresentTick >= now || now - m_lastPresentTick <= kPresenceCacheMs;
}

bool NFCReader::verifyTagPresent() { return checkPresence() == Presence::kPresent; }

NFCReader::Presence NFCReader::checkPresence() {
  logMessage(kLogEntry, "NFCReader->verifyTagPresent()");
  CSCardNfcCard* card = nfcCard();
  if (card && (!card->m_bPresent || !card->m_bPowered)) m_lastPresentTick = 0;
  bool result = false;
  bool answered = true;
  // A storage tag has no ISO/IEC 14443-4 layer: the probe's "present, not
  // active" (13) is what a selected storage tag answers.
  const bool storageTag = m_tag.valid && m_tag.kind != StorageKind::kNone;
  if (presenceCached(tickMs())) {
    logMessage(kLogEvent, "verifyTagPresent: CACHED TAG PRESENT!");
    result = card && card->m_bPresent;
  } else {
    Reply reply;
    // A probe whose answer came broken is asked once more (the exchange
    // settles the device first when the answer broke off).
    bool asked = m_pn.Diagnose(kDiagnoseAttentionRequest, reply) == Fault::kNone && reply.first() >= 0;
    if (!asked) asked = m_pn.Diagnose(kDiagnoseAttentionRequest, reply) == Fault::kNone && reply.first() >= 0;
    if (asked) {
      m_lastPresentTick = tickMs();
      const std::uint8_t s = static_cast<std::uint8_t>(reply.first());
      if (s == pn53x::kStatusOk) {
        logMessage(kLogEntry, "verifyTagPresent: Tag present and active");
        if (card) card->m_bPowered = card->m_bPresent = true;
        result = true;
      } else if (s == pn53x::kStatusInvalidFrame) {
        if (card) {
          card->m_bPresent = true;
          card->m_bPowered = m_bMifareMode || storageTag;
        }
        logMessage(kLogEntry, "verifyTagPresent: Tag present but NOT active");
        result = true;
      } else {
        logMessage(kLogEntry, "verifyTagPresent: Tag NOT present (status: 0x%02X)", s);
        if (card) {
          card->m_bPowered = m_bMifareMode;
          if (!m_bMifareMode) markGone(*card);
        }
      }
    } else {
      answered = false;
    }
  }
  logMessage(kLogEvent, "verifyTagPresent: exit: %d", result ? 1 : 0);
  return result ? Presence::kPresent : answered ? Presence::kAbsent : Presence::kUnknown;
}

bool NFCReader::forceVerifyTagPresent() {
  logMessage(kLogEntry, "NFCReader->forceVerifyTagPresent()");
  const std::uint64_t saved = m_lastPresentTick;
  m_lastPresentTick = 0;
  if (CSCardNfcCard* card = nfcCard()) card->m_bPowered = false;
  SCARD_READERSTATE own{};
  // Asked for by the caller's own command (Mifare): polls unless another
  // process holds the transaction.
  refreshStatus(&own, PollRule::kPower);
  m_lastPresentTick = saved;
  logMessage(kLogEntry, "NFCReader->forceVerifyTagPresent(): exit");
  return (own.dwEventState & SCARD_STATE_PRESENT) != 0;
}

bool NFCReader::powerCard() {
  logMessage(kLogEntry, "NFCReader->powerCard()");
  logMessage(kLogEntry, "NFCReader->resetCard()");
  return refreshStatus(nullptr, PollRule::kPower);
}

bool NFCReader::unpowerCard() {
  logMessage(kLogEntry, "NFCReader->unpowerCard()");
  if (CSCardNfcCard* card = nfcCard()) card->m_bPowered = false;
  return true;
}

bool NFCReader::resetCard() {
  logMessage(kLogEntry, "NFCReader->resetCard()");
  return refreshStatus(nullptr, PollRule::kPower);
}

bool NFCReader::selectProtocol() { return true; }

LONG NFCReader::transmitCard(std::uint32_t protocol, const std::uint8_t* send, std::uint16_t sendLen,
                             std::uint8_t* recv, std::uint16_t* recvLen, std::uint16_t maxRecv) {
  logMessage(kLogEntry, "NFCReader->transmitCard():");
  if (recvLen == nullptr || (send == nullptr && sendLen > 0)) return SCARD_E_INVALID_PARAMETER;
  const bool pseudo = sendLen >= kPseudoHeader && send[0] == 0xFF && send[1] == 0xFF;
  if (pseudo && send[2] == 0x10) return transmitCardMifare(protocol, send, sendLen, recv, recvLen, maxRecv);
  // Class FF is the reader's, never a card's.
  if (!pseudo && sendLen > 0 && send[0] == readercmd::kClassReader)
    return readerCommand(send, sendLen, recv, recvLen);

  // The PN53x command: InDataExchange to target 1 around an APDU, or the
  // caller's own command after the 5-byte pseudo-APDU header.
  Bytes command;
  if (pseudo) {
    command.assign(send + kPseudoHeader, send + sendLen);
    if (command.size() < 2 || command[0] != pn53x::kHostToController) return SCARD_E_INVALID_PARAMETER;
  } else {
    command = {pn53x::kHostToController, pn53x::kInDataExchange, kApduTarget};
    command.insert(command.end(), send, send + sendLen);
  }

  CSCardNfcCard* card = nfcCard();
  if (!pseudo && m_bIsoDisturbed) {
    // A Mifare command listed or selected the tags in the field since the
    // card's last APDU: target 1 is no longer the activated card. A poll
    // activates it again.
    logMessage(kLogEvent, "NFCReader->transmitCard(): the field was re-listed, activating the card again");
    m_bIsoDisturbed = false;
    m_bMifareMode = false;
    m_lastPresentTick = 0;
    if (card) card->m_bPowered = false;
  }
  if (!card || !card->m_bPowered) powerCard();

  // From the APDU to the last part of its answer no other exchange may
  // reach the controller.
  const Session session(*this);
  if (!session.held()) return SCARD_E_NO_ACCESS;
  Reply reply;
  const Fault f = m_pn.transceive(command.data(), command.size(), pn53x::HeaderStyle::kSized, reply);
  if (f == Fault::kTooLong) return SCARD_E_INVALID_PARAMETER;
  if (f != Fault::kNone) return SCARD_E_UNEXPECTED;

  // Pseudo: the whole answer from D5 on. APDU: the response after D5 41
  // status; an answer the controller hands over in parts (status bit MI)
  // is fetched with empty InDataExchange commands until the last part.
  Bytes apduAnswer;
  const std::uint8_t* out = reply.frame.data();
  std::size_t outLen = reply.frame.size();
  if (!pseudo) {
    for (;;) {
      if (reply.first() < 0) return SCARD_E_UNEXPECTED;
      const std::uint8_t s = static_cast<std::uint8_t>(reply.first());
      if (s != pn53x::kStatusOk && s != kStatusMoreInformation) {
        if ((card = nfcCard())) markGone(*card);
        logMessage(kLogError, "PN command returned error: (0x%02X)", s);
        logMessage(kLogError, "Whole response follows (hex dump)...");
        logHexDump("", reply.frame.data(), reply.frame.size());
        return SCARD_W_REMOVED_CARD;
      }
      apduAnswer.insert(apduAnswer.end(), reply.frame.begin() + 3, reply.frame.end());
      if (s == pn53x::kStatusOk) break;
      if (apduAnswer.size() > kMaxApduAnswer) {
        logMessage(kLogError, "NFCReader->transmitCard(): answer longer than %u bytes",
                   static_cast<unsigned>(kMaxApduAnswer));
        return SCARD_E_UNEXPECTED;
      }
      if (m_pn.InDataExchange(kApduTarget, nullptr, 0, reply) != Fault::kNone) return SCARD_E_UNEXPECTED;
    }
    out = apduAnswer.data();
    outLen = apduAnswer.size();
  }
  m_lastPresentTick = tickMs();

  if (outLen > *recvLen || (outLen > 0 && recv == nullptr)) {
    *recvLen = static_cast<std::uint16_t>(std::min<std::size_t>(outLen, 0xFFFF));
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  if (outLen) std::memcpy(recv, out, outLen);
  *recvLen = static_cast<std::uint16_t>(outLen);
  logMessage(kLogEntry, "NFCReader->transmitCard(): success exit");
  return SCARD_S_SUCCESS;
}

LONG NFCReader::control(std::uint32_t code, const std::uint8_t*, std::uint16_t, std::uint8_t*,
                        std::uint16_t* outputLength) {
  // The reader's only control code is the feature list, which is empty.
  if (code != kCtlGetFeatureRequest) return SCARD_E_INVALID_PARAMETER;
  if (outputLength != nullptr) *outputLength = 0;
  return SCARD_S_SUCCESS;
}

}  // namespace morvex
