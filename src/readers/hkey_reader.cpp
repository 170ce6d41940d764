#include "readers/hkey_reader.h"

#include <cstring>
#include <iterator>
#include <memory>

#include "card/card.h"
#include "card/card_list.h"
#include "diag/log.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"

namespace morvex {

namespace {

constexpr std::uint8_t kPowerOff[5] = {0x01, 0x81, 0x00, 0x00, 0x00};
constexpr std::uint8_t kSetup2[5] = {0x01, 0x02, 0x00, 0x01, 0x00};
constexpr std::uint8_t kSetup7[5] = {0x01, 0x07, 0x00, 0x01, 0x00};
constexpr std::uint8_t kPowerOn[5] = {0x01, 0x80, 0x00, 0x01, 0x00};
constexpr std::uint8_t kStatus[5] = {0x01, 0x01, 0x00, 0x00, 0x00};
constexpr std::uint8_t kSignal[5] = {0x01, 0xB0, 0x00, 0x00, 0x00};
constexpr std::uint8_t kAuxFE[5] = {0x01, 0xFE, 0x00, 0x00, 0x00};
constexpr std::uint8_t kAuxFF[5] = {0x01, 0xFF, 0x00, 0x00, 0x00};

constexpr std::uint8_t kPpsRequest = 0x0A;
constexpr std::uint8_t kPpsConfirm = 0x0B;
constexpr std::uint8_t kApduT0 = 0xA0;
constexpr std::uint8_t kApduOther = 0xA1;

// Byte of the status block that carries the slot flags.
constexpr std::size_t kStatusFlagsByte = 15;
constexpr std::uint8_t kStatusPresent = 0x01;
constexpr std::uint8_t kStatusPowered = 0x02;

// The reader's transaction, tried without waiting before a power change
// that nobody asked for (a look's start-up or reset): busy when another
// process holds it; otherwise kept until the change is made, so that no
// transaction of another process begins in the middle of it. A lock this
// process holds answers busy too (it is a second open of the same lock), so
// this process's own card objects are asked first. A lock that cannot be
// opened tells nothing.
class TransactionProbe {
 public:
  explicit TransactionProbe(const CSCardReader& reader) {
    if (readerInTransactionHere(&reader)) return;
    m_lock = std::make_unique<NamedMutex>(readerLockName(reader.getPath()), NamedMutexScope::kUser);
    if (!m_lock->isOpen()) return;
    m_held = m_lock->tryWait();
    m_busy = !m_held;
  }
  ~TransactionProbe() {
    if (m_held) m_lock->Signal();
  }
  TransactionProbe(const TransactionProbe&) = delete;
  TransactionProbe& operator=(const TransactionProbe&) = delete;

  bool heldElsewhere() const { return m_busy; }

 private:
  std::unique_ptr<NamedMutex> m_lock;
  bool m_held = false;
  bool m_busy = false;
};

// The probes that settle the token after a dead exchange (see reader.h): the
// last start-up step, acknowledged with no data, and the status query, whose
// block has 16 bytes. Neither changes the card.
constexpr std::size_t kStatusBlockSize = 16;
std::size_t answerLength(const std::uint8_t* frame) {
  return (static_cast<std::size_t>(frame[2]) << 8) | frame[3];
}
bool answersSetup(const std::uint8_t* frame, std::size_t) { return frame[1] == 0x00 && answerLength(frame) == 0; }
bool answersStatus(const std::uint8_t* frame, std::size_t) {
  return frame[1] == 0x00 && answerLength(frame) >= kStatusBlockSize;
}

}  // namespace

HKeyReader::HKeyReader(CSCardContext* context, const hid_device_info* device, int reserved,
                       const char* namePrefix, const char* displayName)
    : CSCardReader(context, device, reserved, namePrefix, displayName), m_record(readerLockName(m_path)) {
  m_settleProbes[0] = {std::vector<std::uint8_t>(std::begin(kSetup7), std::end(kSetup7)), answersSetup};
  m_settleProbes[1] = {std::vector<std::uint8_t>(std::begin(kStatus), std::end(kStatus)), answersStatus};
  if (m_path[0] == '/') m_notice = std::make_unique<NodeCardNotice>(m_path);
  logMessage(kLogEntry, "HKeyReader(): '%s'", m_path.c_str());
}

void HKeyReader::tellCard() {
  if (!m_notice) return;
  if (m_card && m_card->m_bPowered && m_card->getAtrLen() > 0) {
    m_notice->tell(m_card->getAtr(), static_cast<std::size_t>(m_card->getAtrLen()));
  } else {
    m_notice->withdraw();
  }
}

HKeyReader::~HKeyReader() {
  logMessage(kLogEntry, "~HKeyReader->Shutting down");
  m_bStarted = false;
  logMessage(kLogEntry, "~HKeyReader->Shut down");
}

bool HKeyReader::command(const std::uint8_t (&frame)[5], std::vector<std::uint8_t>* data) {
  return exchange(frame, sizeof frame, data);
}

void HKeyReader::noteSlot(CardRecord::Data& data, bool present, bool powered) {
  using Slot = CardRecord::Slot;
  // A card that left takes its ATR along: the next one may be powered by a
  // process that does not share this record.
  if (!present) {
    if (data.slot != Slot::kEmpty) {
      ++data.generation;
      data.slot = Slot::kEmpty;
    }
    data.atrLen = 0;
  } else if (!powered) {
    // Only a card that left the slot loses its power without a host.
    if (data.slot == Slot::kPowered) {
      logMessage(kLogEvent, "HKeyReader::getCurrentStatus(): the card lost its power: it was taken out");
      ++data.generation;
      data.atrLen = 0;
    }
    data.slot = Slot::kUnpowered;
  } else {
    data.slot = Slot::kPowered;
  }
}

void HKeyReader::notePowerChange(CardRecord::Hold& hold) {
  CardRecord::Data& data = hold.data();
  if (data.slot == CardRecord::Slot::kPowered) data.slot = CardRecord::Slot::kUnpowered;
  ++data.powerEvents;
  m_powerEvents = data.powerEvents;
  hold.flush();
}

void HKeyReader::followRecord(const CardRecord::Data& data) {
  m_powerEvents = data.powerEvents;
  if (m_recordSeen && data.generation == m_seenGeneration) return;
  const bool news = m_recordSeen;
  m_seenGeneration = data.generation;
  m_recordSeen = true;
  if (!news || !m_card) return;
  logMessage(kLogEvent, "HKeyReader: the card left the reader since the last look");
  m_card.reset();
  ++m_eventCount;
  // A card in the slot now is one this reader does not know yet.
  if (m_lastState & SCARD_STATE_PRESENT) m_lastState = SCARD_STATE_PRESENT | SCARD_STATE_UNPOWERED;
}

bool HKeyReader::powerOn(CardRecord::Hold& hold, std::vector<std::uint8_t>* atr) {
  // The power-on resets a powered card: it is unpowered until it answers.
  notePowerChange(hold);
  CardRecord::Data& data = hold.data();
  data.atrLen = 0;
  if (!command(kPowerOn, atr)) return false;
  if (atr != nullptr && !atr->empty() && atr->size() <= sizeof data.atr) {
    data.atrLen = static_cast<std::uint8_t>(atr->size());
    std::memcpy(data.atr, atr->data(), atr->size());
  }
  // A mute card (no ATR) is left unpowered by the token.
  if (atr != nullptr && !atr->empty()) data.slot = CardRecord::Slot::kPowered;
  return true;
}

bool HKeyReader::startup() {
  const TellOnExit tell{*this};
  m_startedFromRecord = false;
  CardRecord::Hold hold(m_record);
  // A power change the others cannot learn of is not made.
  if (!hold.shared()) return false;
  CardRecord::Data& data = hold.data();
  if (!m_bStarted && m_lastPowered && !(data.slot == CardRecord::Slot::kPowered && data.atrLen > 0)) {
    // Powered by a process that does not share this card record (one in a
    // sandbox, or outside it when this one is): the ATR it tells on the
    // device node, when every process that tells one tells the same.
    std::vector<std::uint8_t> told;
    if (readNodeCard(m_path, &told) == NodeCardSeen::kCard && told.size() <= sizeof data.atr) {
      logMessage(kLogEvent, "HKeyReader::startup(): the card is powered already, ATR told on the device node");
      data.slot = CardRecord::Slot::kPowered;
      data.atrLen = static_cast<std::uint8_t>(told.size());
      std::memcpy(data.atr, told.data(), told.size());
    }
  }
  if (!m_bStarted && m_lastPowered && data.slot == CardRecord::Slot::kPowered && data.atrLen > 0) {
    // Powered by another process, which noted its ATR: the card is taken as
    // it is (a power cycle would reset it under that process's
    // connections). Its protocol was set up with that power-up.
    logMessage(kLogEvent, "HKeyReader::startup(): the card is powered already, ATR from the card record");
    m_card = std::make_unique<CSCardCard>(this, data.atr, data.atrLen);
    m_card->m_bPowered = true;
    m_card->m_bPresent = true;
    m_card->m_bPpsDone = true;
    m_seenGeneration = data.generation;
    m_recordSeen = true;
    m_powerEvents = data.powerEvents;
    m_bStarted = true;
    m_startedFromRecord = true;
    return true;
  }
  if (!m_bStarted) {
    notePowerChange(hold);
    if (!command(kPowerOff)) return false;
  }
  if (!command(kSetup2) || !command(kSetup7)) return false;
  std::vector<std::uint8_t> atr;
  if (!powerOn(hold, &atr)) return false;
  m_card = std::make_unique<CSCardCard>(this, atr.data(), static_cast<std::int32_t>(atr.size()));
  // The card object stands for the card in the slot now.
  m_seenGeneration = data.generation;
  m_recordSeen = true;
  m_bStarted = true;
  return true;
}

bool HKeyReader::shutdown() {
  m_bStarted = false;
  return true;
}

bool HKeyReader::getCurrentStatus(std::uint32_t* state, bool bForce) {
  const TellOnExit tell{*this};
  if (bForce || (m_card && !m_card->m_bPowered)) m_lastCheckTick = 0;
  const std::uint64_t now = tickMs();
  // Unsigned difference: a counter that went backwards ends the cache too.
  if (m_lastCheckTick != 0 && now - m_lastCheckTick <= kTokenStatusCacheMs) {
    // Another process may have seen the card leave meanwhile, or changed
    // its power (the cached state then no longer holds).
    const CardRecord::Data seen = m_record.peek();
    if (seen.powerEvents == m_powerEvents) {
      followRecord(seen);
      if (state != nullptr) *state = m_lastState;
      return true;
    }
  }
  logMessage(kLogDetail, "HKeyReader::getCurrentStatus(): rechecking: %d...", static_cast<int>(m_lastCheckTick));
  m_lastCheckTick = now;
  m_stateFromKnown = false;

  // The query and its note in one hold: no power command of anybody comes
  // between them.
  CardRecord::Hold hold(m_record);
  std::vector<std::uint8_t> block;
  if (!command(kStatus, &block)) {
    // Nothing learnt: the next look asks again (the cached state is older).
    m_lastCheckTick = 0;
    // Cut short by the caller's deadline (another process keeps the device,
    // or it does not answer at once): what the processes of the device know.
    if (!LockWaitDeadline::lastWaitCutShort()) return false;
    m_stateFromKnown = true;
    const std::uint32_t known = knownState(hold.data());
    if (state != nullptr) *state = known;
    return true;
  }
  if (block.size() <= kStatusFlagsByte) {
    logMessage(kLogError, "HKeyReader::getCurrentStatus(): status block of %u bytes",
               static_cast<unsigned>(block.size()));
    return false;
  }
  const bool present = (block[kStatusFlagsByte] & kStatusPresent) != 0;
  const bool powered = (block[kStatusFlagsByte] & kStatusPowered) != 0;
  m_lastPowered = present && powered;
  noteSlot(hold.data(), present, powered);
  followRecord(hold.data());
  if (m_card) {
    m_lastState = slotStateBits(present, powered, m_card->getAtrLen() != 0);
  } else {
    m_lastState = present ? (SCARD_STATE_PRESENT | SCARD_STATE_UNPOWERED) : slotStateBits(false, false, false);
  }
  if (state != nullptr) *state = m_lastState;
  return true;
}

bool HKeyReader::getStatus(SCARD_READERSTATE* record) {
  const TellOnExit tell{*this};
  SCARD_READERSTATE local{};
  if (record == nullptr) record = &local;

  std::uint32_t state = 0;
  if (!getCurrentStatus(&state, false)) return false;
  bool present = (state & SCARD_STATE_PRESENT) != 0;
  bool powered = (state & SCARD_STATE_INUSE) != 0;

  // Powering or resetting the card here is nobody's request: while another
  // process holds the transaction the card is left as it is (its holder
  // would lose the card's state). Without a card object the card is then
  // shown present with its ATR unknown; the next look after the
  // transaction runs the start-up.
  bool requery = false;
  if (m_stateFromKnown && present) {
    // Not the device's answer: nothing is powered or reset on it.
  } else if (m_card && !present) {
    m_card.reset();
    ++m_eventCount;
  } else if (!m_card && present) {
    const TransactionProbe transaction(*this);
    if (transaction.heldElsewhere()) {
      logMessage(kLogEvent, "HKeyReader::getStatus(): card in a transaction of another process, start-up deferred");
    } else if (startup() && m_startedFromRecord) {
      // Nothing was sent to the device: the look just made stands, now
      // with the card's ATR.
      ++m_eventCount;
      m_lastState = slotStateBits(true, true, m_card->getAtrLen() != 0);
      state = m_lastState;
      powered = true;
    } else {
      ++m_eventCount;
      requery = true;
    }
  } else if (m_card && present && !powered) {
    const TransactionProbe transaction(*this);
    if (transaction.heldElsewhere()) {
      logMessage(kLogEvent, "HKeyReader::getStatus(): card in a transaction of another process, not reset");
    } else {
      resetCard();
      requery = true;
    }
  }
  if (requery) {
    // A device that stopped answering in the middle (unplugged during the
    // start-up, say) is not a reader with an unknown card.
    if (!getCurrentStatus(&state, true)) return false;
    present = (state & SCARD_STATE_PRESENT) != 0;
    powered = (state & SCARD_STATE_INUSE) != 0;
  }

  if (m_card) {
    m_card->m_bPowered = powered;
    m_card->m_bPresent = present;
    m_card->copyAtrTo(record);
  }
  return finishReaderState(record, slotStateBits(present, powered, record->cbAtr != 0));
}

bool HKeyReader::powerCard() {
  const TellOnExit tell{*this};
  CardRecord::Hold hold(m_record);
  if (!hold.shared()) return false;
  std::vector<std::uint8_t> atr;
  if (!powerOn(hold, &atr)) return false;
  const auto atrLen = static_cast<std::int32_t>(atr.size());
  // A card that gives no ATR (now or before) tells nothing.
  const bool otherCard = m_card && m_card->getAtrLen() != 0 && atrLen != 0 &&
                         (m_card->getAtrLen() != atrLen || std::memcmp(m_card->getAtr(), atr.data(), atr.size()) != 0);
  if (otherCard) {
    // Another ATR: another card, whose predecessor left unseen (while it
    // was unpowered). Its removal and its arrival are two card events.
    logMessage(kLogEvent, "HKeyReader::powerCard(): another card in the slot");
    ++hold.data().generation;
    m_card.reset();
    m_eventCount = static_cast<std::uint16_t>(m_eventCount + 2);
  }
  if (m_card) {
    m_card->setAtr(atr.data(), atrLen);
  } else {
    m_card = std::make_unique<CSCardCard>(this, atr.data(), atrLen);
  }
  m_seenGeneration = hold.data().generation;
  m_recordSeen = true;
  m_card->m_bPresent = true;
  m_card->m_bPowered = true;
  m_card->m_bPpsDone = false;
  return true;
}

bool HKeyReader::unpowerCard() {
  const TellOnExit tell{*this};
  CardRecord::Hold hold(m_record);
  if (!hold.shared()) return false;
  // Noted (and written) first: a process that reads the slot after the
  // command knows a host did it, also when this one dies before its end.
  notePowerChange(hold);
  if (!command(kPowerOff)) return false;
  if (m_card) {
    m_card->m_bPowered = false;
    m_card->m_bPpsDone = false;
  }
  m_lastCheckTick = 0;
  return true;
}

bool HKeyReader::resetCard() {
  unpowerCard();
  return powerCard();
}

bool HKeyReader::selectProtocol() {
  if (!m_card) return false;
  const bool t1 = m_card->m_activeProtocol == SCARD_PROTOCOL_T1;
  // A card that is not powered is powered first, unless another process
  // holds the transaction (the PPS then fails on the unpowered card).
  if (!m_card->m_bPowered) {
    const TransactionProbe transaction(*this);
    if (transaction.heldElsewhere()) {
      logMessage(kLogEvent, "HKeyReader::selectProtocol(): card in a transaction of another process, not powered");
    } else {
      unpowerCard();
      powerCard();
    }
  }
  if (!m_card || m_card->m_bPpsDone) return m_card != nullptr;

  // ISO/IEC 7816-3 PPS: PPSS, PPS0 (PPS1 follows; T=0 or T=1), PPS1 = TA1, PCK.
  std::uint8_t pps[4];
  pps[0] = 0xFF;
  pps[1] = static_cast<std::uint8_t>(0x10 + (t1 ? 1 : 0));
  pps[2] = m_card->getTA1();
  pps[3] = static_cast<std::uint8_t>(pps[0] ^ pps[1] ^ pps[2]);
  const std::vector<std::uint8_t> request = frameCommand(kPpsRequest, pps, sizeof pps);
  if (!exchange(request.data(), request.size(), nullptr)) return false;
  const std::vector<std::uint8_t> confirm = frameCommand(kPpsConfirm, pps, sizeof pps);
  if (!exchange(confirm.data(), confirm.size(), nullptr)) return false;
  m_card->m_bPpsDone = true;
  return true;
}

LONG HKeyReader::transmitCard(std::uint32_t protocol, const std::uint8_t* apdu, std::uint16_t length,
                              std::uint8_t* response, std::uint16_t* responseLength, std::uint16_t /*maximum*/) {
  if ((apdu == nullptr && length > 0) || responseLength == nullptr) return SCARD_E_INVALID_PARAMETER;
  const std::uint8_t code = protocol == SCARD_PROTOCOL_T0 ? kApduT0 : kApduOther;
  const std::vector<std::uint8_t> frame = frameCommand(code, apdu, length);
  std::vector<std::uint8_t> answer;
  if (!exchange(frame.data(), frame.size(), &answer)) {
    // The card may have been pulled during the command (or before it,
    // unseen): a fresh look tells a card that is gone from a failed one.
    const std::uint16_t events = m_eventCount;
    std::uint32_t state = 0;
    if (getCurrentStatus(&state, true) && ((state & SCARD_STATE_PRESENT) == 0 || m_eventCount != events)) {
      logMessage(kLogEvent, "HKeyReader::transmitCard(): the card left the reader");
      return SCARD_W_REMOVED_CARD;
    }
    // Powered off (or being reset) by another host meanwhile: the card is
    // there and answers once powered again.
    if ((state & SCARD_STATE_PRESENT) != 0 && (state & SCARD_STATE_INUSE) == 0) {
      logMessage(kLogEvent, "HKeyReader::transmitCard(): the card lost its power");
      return SCARD_W_RESET_CARD;
    }
    return SCARD_E_UNEXPECTED;
  }

  // The frame's length field is 16 bits, so the answer fits the out length.
  const auto m = static_cast<std::uint16_t>(answer.size());
  LONG result = SCARD_S_SUCCESS;
  if (m <= *responseLength && (response != nullptr || m == 0)) {
    if (m > 0) std::memcpy(response, answer.data(), m);
  } else {
    result = SCARD_E_INSUFFICIENT_BUFFER;
  }
  *responseLength = m;
  return result;
}

LONG HKeyReader::control(std::uint32_t code, const std::uint8_t* /*input*/, std::uint16_t /*inputLength*/,
                         std::uint8_t* /*output*/, std::uint16_t* outputLength) {
  // None of the token's controls returns data; the feature list is empty
  // (no PIN pad, no other reader feature).
  switch (code) {
    case kTokenCtlSignal:
      sendRawCommand(kSignal, sizeof kSignal, nullptr, nullptr, false);
      break;
    case kTokenCtlAuxFE:
      command(kAuxFE);
      break;
    case kTokenCtlAuxFF:
      command(kAuxFF);
      break;
    case kCtlGetFeatureRequest:
      break;
    default:
      return SCARD_E_INVALID_PARAMETER;
  }
  if (outputLength != nullptr) *outputLength = 0;
  return SCARD_S_SUCCESS;
}

bool HKeyReader::verifyTagPresent() {
  SCARD_READERSTATE record{};
  getStatus(&record);
  return (record.dwEventState & SCARD_STATE_PRESENT) != 0;
}

bool HKeyReader::lookWithoutDevice(SCARD_READERSTATE* record, bool* changed) {
  if (record == nullptr) return false;
  const LockWaitDeadline bounded(kTokenLookBoundMs);
  const std::uint32_t unusableBefore = unusableLockWaits();
  if (m_rdrMutex->Wait(kTokenLookBoundMs)) {
    const bool c = getStatus(record);
    m_rdrMutex->Signal();
    // A look that got the device's answer; one that did not (the device
    // stopped answering, a lock that cannot be used) tells as little as the
    // state already known.
    if (!bounded.cutShort() && (record->dwEventState & 0xFFFF) != 0) {
      if (changed != nullptr) *changed = c;
      return true;
    }
  }
  if (unusableLockWaits() == unusableBefore) {
    logMessage(kLogEvent, "HKeyReader: %s is kept by another process; its state as the card record and the last look tell it",
               getName().c_str());
  }
  const bool c = answerFromKnown(record);
  if (changed != nullptr) *changed = c;
  return true;
}

bool HKeyReader::answerFromKnown(SCARD_READERSTATE* record) {
  const std::uint32_t state = knownState(m_record.peek());
  record->cbAtr = 0;
  if (m_card && (state & SCARD_STATE_PRESENT) != 0) m_card->copyAtrTo(record);
  return finishReaderState(record, state);
}

std::uint32_t HKeyReader::knownState(const CardRecord::Data& seen) {
  followRecord(seen);
  const bool atrKnown = m_card && m_card->getAtrLen() != 0;
  std::uint32_t state = 0;
  switch (seen.slot) {
    case CardRecord::Slot::kEmpty:
      state = slotStateBits(false, false, false);
      break;
    case CardRecord::Slot::kUnpowered:
    case CardRecord::Slot::kPowered: {
      const bool powered = seen.slot == CardRecord::Slot::kPowered;
      state = m_card ? slotStateBits(true, powered, atrKnown) : (SCARD_STATE_PRESENT | SCARD_STATE_UNPOWERED);
      break;
    }
    case CardRecord::Slot::kUnknown:
      state = m_lastState != 0 ? m_lastState : SCARD_STATE_UNAVAILABLE;
      break;
  }
  return state;
}

}  // namespace morvex
