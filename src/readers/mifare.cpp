#include "readers/mifare.h"

#include "diag/log.h"
#include "platform/clock.h"
#include "readers/nfc_reader.h"
#include "readers/pn53x.h"

namespace morvex {
namespace mifare {

namespace {

// Columns: code, shortest pseudo-APDU, answer buffer, data bytes. For a command with a block
// number the second column is kDataOffset plus the fourth, as in 7 + 16 = 23 for a write.
// mifareSingle copies the data without a length check of its own, so a row must keep this sum.
constexpr CommandSpec kCommands[] = {
    {kListTags, 4, 3, 0},
    {kDisableMifareMode, 4, 2, 0},
    {kSelect, 6, 2, 0},
    {kRead, 7, 18, 0},
    {kAuthenticateA, 17, 2, kKeySize + kUidSize},
    {kAuthenticateB, 17, 2, kKeySize + kUidSize},
    {kWrite, 23, 2, kBlockSize},
    {kTransfer, 7, 2, 0},
    {kDecrement, 11, 2, kValueSize},
    {kIncrement, 11, 2, kValueSize},
};

}  // namespace

const CommandSpec* findCommand(std::uint8_t code) {
  for (const CommandSpec& c : kCommands)
    if (c.code == code) return &c;
  return nullptr;
}

Outcome classifyAnswer(const std::uint8_t* answer, std::size_t length, std::uint8_t expectedCode,
                       bool isRead) {
  // The length test comes before the reads of answer[0] to answer[2]. A reply to some other
  // command counts as no answer.
  if (answer == nullptr || length < 3 || answer[0] != pn53x::kControllerToHost || answer[1] != expectedCode)
    return Outcome::kNoAnswer;
  switch (answer[2]) {
    case pn53x::kStatusOk:
      // A good read needs 3 + 16 = 19 bytes. A shorter one becomes kNoAnswer, so mifareSingle
      // never copies block bytes that did not arrive.
      return (!isRead || length >= 3 + kBlockSize) ? Outcome::kOk : Outcome::kNoAnswer;
    case pn53x::kStatusTimeout:
      return Outcome::kTimeout;
    case pn53x::kStatusMifareAuthError:
      return Outcome::kAuthError;
    default:
      return Outcome::kOtherError;
  }
}

}  // namespace mifare
}  // namespace morvex

// ---- NFCReader: the Mifare Classic pseudo-APDUs ----

namespace morvex {

namespace {

using pn53x::Bytes;
using pn53x::Fault;
using pn53x::Reply;

// Answer buffer for the tag's PN53x answers.
constexpr std::uint16_t kTagAnswerBuffer = 258;
// InListPassiveTarget of list tags: at most two targets, 106 kbps type A.
constexpr std::uint8_t kListMaxTargets = 2;
constexpr std::uint8_t kListTypeA106 = 0x00;

void logCommand(std::uint8_t cmd, std::uint8_t block) {
  switch (cmd) {
    case mifare::kListTags:
      logMessage(kLogEntry, "NFCReader->transmitCardMifare(): list tags");
      break;
    case mifare::kDisableMifareMode:
      logMessage(kLogEntry, "NFCReader->transmitCardMifare(): disable MIFARE mode");
      break;
    case mifare::kSelect:
      logMessage(kLogEntry, "NFCReader->transmitCardMifare(): select");
      break;
    case mifare::kRead:
      logMessage(kLogEntry, "NFCReader->transmitCardMifare(): read 0x%02x", block);
      break;
    case mifare::kAuthenticateA:
    case mifare::kAuthenticateB:
      logMessage(kLogEntry, "NFCReader->transmitCardMifare(): authenticate A / B: 0x%02x", cmd);
      break;
    case mifare::kWrite:
      logMessage(kLogEntry, "NFCReader->transmitCardMifare(): write 0x%02x", block);
      break;
    case mifare::kTransfer:
      logMessage(kLogEntry, "NFCReader->transmitCardMifare(): transfer 0x%02x", block);
      break;
    case mifare::kDecrement:
    case mifare::kIncrement:
      logMessage(kLogEntry, "NFCReader->transmitCardMifare(): inc/dec 0x%02x: 0x%02x", cmd, block);
      break;
    default:
      logMessage(kLogEntry, "NFCReader->transmitCardMifare(): invalid cmd 0x%02x", cmd);
      break;
  }
}

// Appends to the answer; the caller checked the buffer size.
void put(std::uint8_t* recv, std::uint16_t* recvLen, std::uint8_t b) { recv[(*recvLen)++] = b; }
void putStatusWord(std::uint8_t* recv, std::uint16_t* recvLen, std::uint8_t sw1, std::uint8_t sw2) {
  put(recv, recvLen, sw1);
  put(recv, recvLen, sw2);
}

}  // namespace

LONG NFCReader::transmitCardMifare(std::uint32_t protocol, const std::uint8_t* send, std::uint16_t sendLen,
                                   std::uint8_t* recv, std::uint16_t* recvLen, std::uint16_t maxRecv) {
  (void)maxRecv;
  logMessage(kLogEntry, "NFCReader->transmitCardMifare()");
  if (send == nullptr || recvLen == nullptr || sendLen <= mifare::kCommandOffset) return SCARD_E_INVALID_PARAMETER;
  const std::uint8_t cmd = send[mifare::kCommandOffset];
  // Logged before the lookup, so unknown and too short commands show as well; a frame that ends
  // before the block byte logs block 0.
  logCommand(cmd, sendLen > mifare::kBlockOffset ? send[mifare::kBlockOffset] : 0);
  const mifare::CommandSpec* item = mifare::findCommand(cmd);
  if (item == nullptr) return SCARD_E_INVALID_PARAMETER;
  // mifareSingle relies on this check for its reads from send. Bytes beyond the needed length are
  // ignored.
  if (sendLen < item->pseudoLength) {
    logMessage(kLogError, "NFCReader->transmitCardMifare(): command 0x%02x needs %u bytes, got %u", cmd,
               static_cast<unsigned>(item->pseudoLength), static_cast<unsigned>(sendLen));
    return SCARD_E_INVALID_PARAMETER;
  }
  if (cmd == mifare::kListTags) return mifareListTags(recv, recvLen);
  if (cmd == mifare::kDisableMifareMode) return mifareDisable(recv, recvLen);
  return mifareSingle(protocol, *item, send, recv, recvLen);
}

LONG NFCReader::mifareSingle(std::uint32_t protocol, const mifare::CommandSpec& item, const std::uint8_t* send,
                             std::uint8_t* recv, std::uint16_t* recvLen) {
  if (recv == nullptr || *recvLen < item.answerSize) return SCARD_E_INSUFFICIENT_BUFFER;

  // The PN53x command, sent as a raw pass-through pseudo-APDU so that it
  // takes the same road as a caller's own: re-poll of a tag that is not
  // active, renewal of the presence proof.
  const std::uint8_t tg = send[mifare::kTargetOffset];
  Bytes pn;
  std::uint8_t expected = 0;
  if (item.code == mifare::kSelect) {
    // A select is 6 bytes long: it has no block number to read.
    pn = {pn53x::kHostToController, pn53x::kInSelect, tg};
    expected = pn53x::kInSelect + 1;
  } else {
    const std::uint8_t block = send[mifare::kBlockOffset];
    pn = {pn53x::kHostToController, pn53x::kInDataExchange, tg, item.code, block};
    pn.insert(pn.end(), send + mifare::kDataOffset, send + mifare::kDataOffset + item.dataLength);
    expected = pn53x::kInDataExchange + 1;
  }
  m_bIsoDisturbed = true;  // the tag command leaves the card in the field unselected
  tellCard();
  Bytes pseudo = {0xFF, 0xFF, 0x00, 0x00, static_cast<std::uint8_t>(pn.size())};
  pseudo.insert(pseudo.end(), pn.begin(), pn.end());

  std::uint8_t answer[kTagAnswerBuffer];
  std::uint16_t answerLen = kTagAnswerBuffer;
  const LONG rc = transmitCard(protocol, pseudo.data(), static_cast<std::uint16_t>(pseudo.size()), answer,
                               &answerLen, kTagAnswerBuffer);
  *recvLen = 0;
  const mifare::Outcome outcome = rc == SCARD_S_SUCCESS
                                      ? mifare::classifyAnswer(answer, answerLen, expected, item.code == mifare::kRead)
                                      : mifare::Outcome::kNoAnswer;
  switch (outcome) {
    case mifare::Outcome::kNoAnswer:
      putStatusWord(recv, recvLen, 0x6F, 0xFF);
      return SCARD_S_SUCCESS;
    case mifare::Outcome::kOk:
      logMessage(kLogEntry, "PROCES_RESPONSE: OK");
      if (item.code == mifare::kRead)
        for (std::size_t i = 0; i < mifare::kBlockSize; ++i) put(recv, recvLen, answer[3 + i]);
      putStatusWord(recv, recvLen, 0x90, 0x00);
      return SCARD_S_SUCCESS;
    case mifare::Outcome::kTimeout:
      logMessage(kLogEntry, "PROCES_RESPONSE: TIMEOUT");
      return forceVerifyTagPresent() ? SCARD_W_UNRESPONSIVE_CARD : SCARD_W_REMOVED_CARD;
    case mifare::Outcome::kAuthError:
      logMessage(kLogEntry, "PROCES_RESPONSE: AUTH ERROR");
      putStatusWord(recv, recvLen, 0x63, 0x00);
      return SCARD_S_SUCCESS;
    case mifare::Outcome::kOtherError:
      logMessage(kLogEntry, "PROCES_RESPONSE: ERROR: %d", answer[2]);
      if (!forceVerifyTagPresent()) return SCARD_W_REMOVED_CARD;
      putStatusWord(recv, recvLen, 0x6A, 0x80);
      return SCARD_S_SUCCESS;
  }
  return SCARD_E_UNEXPECTED;
}

LONG NFCReader::mifareListTags(std::uint8_t* recv, std::uint16_t* recvLen) {
  if (!do_sam_cfg() || !refreshStatus(nullptr, PollRule::kPower)) return SCARD_E_UNEXPECTED;
  Reply reply;
  if (m_pn.SetParameters(kEnableRatsFlags, reply) != Fault::kNone) return SCARD_E_UNEXPECTED;
  if (m_pn.InAutoPoll(kPollRounds, kPollPeriod, pn53x::kTargetIsoDepA106, reply) != Fault::kNone ||
      reply.first() < 0)
    return SCARD_E_UNEXPECTED;
  const int polled = reply.first();
  sleepMs(kPollSettleMs);
  if (!do_sam_cfg()) return SCARD_E_UNEXPECTED;

  if (polled == 0) {
    if (recv == nullptr || *recvLen < 3) return SCARD_E_INSUFFICIENT_BUFFER;
    *recvLen = 0;
    put(recv, recvLen, 0x00);
    putStatusWord(recv, recvLen, 0x90, 0x00);
    return SCARD_S_SUCCESS;
  }

  m_bIsoDisturbed = true;  // the listing deselects the card in the field
  tellCard();
  if (m_pn.SetParameters(pn53x::kParamAutoAtrRes, reply) != Fault::kNone) return SCARD_E_UNEXPECTED;
  if (m_pn.InListPassiveTarget(kListMaxTargets, kListTypeA106, reply) != Fault::kNone || reply.first() < 0)
    return SCARD_E_UNEXPECTED;
  const std::size_t m = static_cast<std::size_t>(reply.first());
  if (recv == nullptr || *recvLen < 5 * m + 3) return SCARD_E_INSUFFICIENT_BUFFER;

  // Records follow the count, each read by its own length; only Mifare
  // Classic tags (SEL_RES bit 0x08) with a 4-byte UID are listed.
  std::vector<pn53x::TypeATarget> targets;
  if (!pn53x::splitListedTypeA(reply, targets))
    logMessage(kLogError, "NFCReader->transmitCardMifare(): %u of %u target records readable",
               static_cast<unsigned>(targets.size()), static_cast<unsigned>(m));
  *recvLen = 1;
  std::uint8_t listed = 0;
  for (const pn53x::TypeATarget& t : targets) {
    if ((t.selRes & 0x08) == 0 || t.nfcidLength != mifare::kUidSize) continue;
    put(recv, recvLen, t.number);
    for (std::size_t j = 0; j < mifare::kUidSize; ++j) put(recv, recvLen, t.nfcid[j]);
    ++listed;
  }
  recv[0] = listed;
  putStatusWord(recv, recvLen, 0x90, 0x00);

  CSCardNfcCard* card = nfcCard();
  if (listed) {
    m_bMifareMode = true;
    m_lastPresentTick = kPresenceHeld;
    if (card) card->m_bPowered = true;
  } else {
    forceVerifyTagPresent();
    m_bMifareMode = false;
    if ((card = nfcCard())) card->m_bPowered = false;
  }
  return SCARD_S_SUCCESS;
}

LONG NFCReader::mifareDisable(std::uint8_t* recv, std::uint16_t* recvLen) {
  if (recv == nullptr || *recvLen < 2) return SCARD_E_INSUFFICIENT_BUFFER;
  // All three are reset before refreshStatus, which polls only when the card is not both present
  // and powered; otherwise it would settle for verifyTagPresent.
  m_lastPresentTick = 0;
  m_bMifareMode = false;
  if (CSCardNfcCard* card = nfcCard()) card->m_bPowered = false;
  // Without a caller's record the old state is 0, so any result counts as changed: this is false
  // only when the poll or probe failed, and an empty reader still gets 90 00.
  if (!refreshStatus(nullptr, PollRule::kPower)) return SCARD_E_UNEXPECTED;
  *recvLen = 0;
  putStatusWord(recv, recvLen, 0x90, 0x00);
  return SCARD_S_SUCCESS;
}

}  // namespace morvex
