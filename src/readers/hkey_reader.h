// HKeyReader: a USB token carrying a contact smart-card chip behind HID.
//
// Every reader operation becomes one or more token commands (frames of
// reader.h):
//
//   81  01 81 00 00 00        power off
//   02  01 02 00 01 00        start-up, second step
//   07  01 07 00 01 00        start-up, third step
//   80  01 80 00 01 00        power on; response data: the ATR
//   01  01 01 00 00 00        status; response data byte 15: bit 0 card
//                             present, bit 1 card powered
//   0A  01 0A 00 04 PPS(4)    PPS request, then
//   0B  01 0B 00 04 PPS(4)    PPS confirmation with the same bytes
//   A0  01 A0 Lc(2) APDU      APDU for T=0 (A1 for every other protocol)
//   B0  01 B0 00 00 00        control 0x00312000; no response is read
//   FE  01 FE 00 00 00        control 0x00312004; response dropped
//   FF  01 FF 00 00 00        control 0x00312008; response dropped
//
// The controls return no data (the output length comes back 0), and the
// token answers CM_IOCTL_GET_FEATURE_REQUEST with an empty feature list
// without asking the device.
//
// The token's status is cached for one second (monotonic tick); the cache
// is emptied by a forced query, by a power-off and whenever the reader's
// card object is not powered. The PPS is sent once per power cycle.
//
// While another process holds the reader's transaction the status path and
// selectProtocol power and reset nothing (the holder would lose the card's
// state): a card this process has no object for yet is shown present with
// no ATR, and its start-up runs at the first look after the transaction.
// The token has no command that tells the ATR without a power-up.
//
// A card put into the slot is unpowered until a host powers it, so a card
// that was powered and is found unpowered was taken out, unless a host
// powered it off. Whether one did is in the reader's card record
// (card_record.h), which every power command of every process of the user
// keeps up to date; the status query notes there what it finds. When the
// record's generation moves (this process or another one found the slot
// empty, or the card without power and no host behind it), the reader drops
// its card object and counts a card event, so the connections made before
// know their card has gone. A power-up that brings another ATR than the card
// object's counts the same way.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/control_codes.h"
#include "platform/node_card.h"
#include "readers/card_record.h"
#include "readers/reader.h"

namespace morvex {

// The token's vendor control codes (the WinSCard SCARD_CTL_CODE values).
constexpr std::uint32_t kTokenCtlSignal = winscardControlCode(2048);  // 0x00312000
constexpr std::uint32_t kTokenCtlAuxFE = winscardControlCode(2049);   // 0x00312004
constexpr std::uint32_t kTokenCtlAuxFF = winscardControlCode(2050);   // 0x00312008
static_assert(kTokenCtlSignal == 0x00312000 && kTokenCtlAuxFF == 0x00312008, "WinSCard control values");
// How long a status answer is reused.
constexpr std::uint64_t kTokenStatusCacheMs = 1000;
// How long a look that can answer from what the processes of the device
// know (lookWithoutDevice) waits for the device's locks and its answer.
constexpr std::uint32_t kTokenLookBoundMs = 1000;

class HKeyReader : public CSCardReader {
 public:
  // The base constructor's arguments; throws what it throws.
  HKeyReader(CSCardContext* context, const hid_device_info* device, int reserved, const char* namePrefix,
             const char* displayName);
  ~HKeyReader() override;

  bool startup() override;
  bool shutdown() override;
  bool getCurrentStatus(std::uint32_t* state, bool bForce) override;
  bool getStatus(SCARD_READERSTATE* record) override;
  bool powerCard() override;
  bool unpowerCard() override;
  bool resetCard() override;
  bool selectProtocol() override;
  LONG transmitCard(std::uint32_t protocol, const std::uint8_t* apdu, std::uint16_t length,
                    std::uint8_t* response, std::uint16_t* responseLength, std::uint16_t maximum) override;
  LONG control(std::uint32_t code, const std::uint8_t* input, std::uint16_t inputLength, std::uint8_t* output,
               std::uint16_t* outputLength) override;
  bool verifyTagPresent() override;
  // Every look of the token: the ordinary one (getStatus) when the reader-use
  // lock, the card record's lock, the exchange lock and the device's answer
  // all come within the calling thread's LockWaitDeadline (a second of its
  // own when it has none); else the state the card record and the last look
  // give (answerFromKnown). Always true.
  bool lookWithoutDevice(SCARD_READERSTATE* rs, bool* changed) override;
  bool looksWithinBound() const override { return true; }

 private:
  // One token command without data of its own (a 5-byte frame); data, when
  // given, receives the checked response data.
  bool command(const std::uint8_t (&frame)[5], std::vector<std::uint8_t>* data = nullptr);
  // Notes in the record what a status query found.
  static void noteSlot(CardRecord::Data& data, bool present, bool powered);
  // Drops the card object (one card event) when the record's generation
  // moved since this reader last looked.
  void followRecord(const CardRecord::Data& data);
  // Power on; the ATR goes to *atr. Notes the power in the record (held by
  // the caller).
  bool powerOn(CardRecord::Hold& hold, std::vector<std::uint8_t>* atr);
  // Notes in the record, and writes at once, a power change about to be
  // made: the slot is no longer known powered, the power count moves.
  void notePowerChange(CardRecord::Hold& hold);
  // The slot as the card record (every process's notes) and this reader's
  // last look tell it, with the card object's ATR, without the device: an
  // empty slot, a card that is present (powered or not, with the ATR this
  // process knows; without one when it has no card object yet), or
  // SCARD_STATE_UNAVAILABLE when nobody has looked yet. Fills the record as
  // getStatus does; true when the state bits changed.
  bool answerFromKnown(SCARD_READERSTATE* record);
  // The state bits of that answer from the record's data as seen (a card
  // whose generation moved is dropped first, as at every look).
  std::uint32_t knownState(const CardRecord::Data& seen);

  std::uint32_t m_lastState = 0;
  bool m_lastPowered = false;  // the last status query found the card powered
  // The last startup() took the card as another process powered it, from
  // the card record, without a command to the device.
  bool m_startedFromRecord = false;
  std::uint64_t m_lastCheckTick = 0;  // 0: the cache is empty
  // The last getCurrentStatus answered from knownState (its exchange cut
  // short by the caller's deadline), not from the device.
  bool m_stateFromKnown = false;
  CardRecord m_record;
  std::uint32_t m_seenGeneration = 0;  // the record's generation at the last look
  bool m_recordSeen = false;           // m_seenGeneration is set

  // The ATR of the card this process knows powered, told on the device node
  // for the processes that do not share the card record (node_card.h);
  // brought up to date as an operation that may change it ends.
  std::unique_ptr<NodeCardNotice> m_notice;
  void tellCard();
  struct TellOnExit {
    HKeyReader& reader;
    ~TellOnExit() { reader.tellCard(); }
  };
};

}  // namespace morvex
