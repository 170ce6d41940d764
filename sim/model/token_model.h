// The USB token with its contact slot, as the host sees it over HID.
//
// Reports: output reports are 65 bytes (report number 0, then 64 data bytes);
// input reports are 64 data bytes. A command frame may span several output
// reports, a response frame several input reports:
//
//   command   01 | code | N (2 bytes, big-endian) | N data bytes
//   response  code | status | M (2 bytes, big-endian) | M data bytes
//
// M + 4 bytes are cut into 64-byte input reports, the last one padded with
// zeros; a response of up to 60 data bytes fits into one report. Status 0x00
// is success; anything else is a refusal (TokenStatus below) and carries no
// data. A report that does not start with 01 where a frame should begin is
// refused with kTokenBadFrame; a partial command frame is dropped when its
// next report is more than a second late.
//
// Commands:
//   81          power off (always succeeds)
//   02, 07      start-up steps of the host driver; acknowledged
//   80          power on: the ATR (M = 0 for a mute card). Refused: no card
//   01          status block of 16 bytes: byte 0 firmware major (1), byte 1
//               minor (0), byte 15 bit 0 card present, bit 1 card powered
//   0A, 0B      PPS request, then confirmation with the same bytes (PPSS FF,
//               PPS0, optional PPS1..3, PCK). Refused: no card, not powered,
//               bad check byte, a protocol the ATR does not offer, PPS1 other
//               than the ATR's TA1, 0B without a matching 0A
//   A0, A1      APDU for T=0 / T=1: the response APDU. Refused: no card, not
//               powered, a protocol the ATR does not offer or other than the
//               one a PPS selected, card silent, card pulled during the
//               command, a response longer than 65535 bytes
//   B0          signal (blink); sends no response
//   FE, FF      acknowledged
//   other       refused (unknown command)
//
// Controls (HidModel::control):
//   insert [key=value...]   card into the slot (keys: cards/card_factory.h;
//                           the model's own options are the defaults); a
//                           plain "insert" puts the last removed card back.
//                           The card is unpowered until the host powers it
//   remove                  card out of the slot
//   fault status XX         the next answer carries status XX (the command is
//                           not executed)
//   fault delay MS          the next APDU answer comes MS ms late
//   fault mute              the card gives no ATR until "fault clear" or the
//                           next insertion
//   fault stall             the next command gets no answer at all
//   fault truncate N        only the first N input reports of the next answer
//                           are sent
//   fault clear             drops all pending faults
//   commands                "ok" and one line per command received (the
//                           latest 10000), oldest
//                           first: the code and the data in hex, e.g.
//                           "0A FF119678" or "01" (data cut after 512
//                           bytes, "..." marking the cut), or "bad frame"
//                           and the first four bytes
//   commands clear          empties the record
//   state                   "ok present=0|1 powered=0|1 protocol=none|t0|t1
//                           atr=HEX"
//   card ARGS...            passed to the card's own control
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/card_backend.h"
#include "model/factory.h"
#include "model/hid_model.h"

namespace mvxsim {

enum TokenCommand : std::uint8_t {
  kTokenStatus = 0x01,
  kTokenSetup2 = 0x02,
  kTokenSetup7 = 0x07,
  kTokenPpsRequest = 0x0A,
  kTokenPpsConfirm = 0x0B,
  kTokenPowerOn = 0x80,
  kTokenPowerOff = 0x81,
  kTokenApduT0 = 0xA0,
  kTokenApduT1 = 0xA1,
  kTokenSignal = 0xB0,
  kTokenAuxFE = 0xFE,
  kTokenAuxFF = 0xFF,
};

// Status bytes of refused commands.
enum TokenStatus : std::uint8_t {
  kTokenOk = 0x00,
  kTokenBadFrame = 0x10,        // first report does not start with 01
  kTokenUnknownCommand = 0x11,
  kTokenBadLength = 0x12,
  kTokenNoCard = 0x20,
  kTokenNotPowered = 0x21,
  kTokenPpsRejected = 0x22,
  kTokenWrongProtocol = 0x23,
  kTokenCardSilent = 0x24,
  kTokenCardRemoved = 0x25,
  kTokenResponseTooLong = 0x26,
};

class TokenModel : public HidModel {
 public:
  // Options: "inserted" (1 default, 0 for an empty slot) and the card keys of
  // cards/card_factory.h, which are also the defaults of "insert".
  explicit TokenModel(const ModelOptions& options);
  ~TokenModel() override;

  const DeviceInfo& info() const override { return m_info; }
  void onOutputReport(const std::uint8_t* data, std::size_t len) override;
  std::string control(const std::vector<std::string>& args) override;

  // The reason when the options given at construction were bad (the slot is
  // then empty).
  const std::string& setupError() const { return m_setupError; }

 private:
  void dispatch(std::uint8_t code, const Bytes& data);
  void answer(std::uint8_t code, std::uint8_t status, const Bytes& data = {});
  void record(std::uint8_t code, const Bytes& data);
  Bytes transmitApdu(std::uint8_t code, const Bytes& apdu, std::uint8_t& status);
  void powerOffLocked();
  std::string insert(const std::vector<std::string>& args);
  std::string fault(const std::vector<std::string>& args);

  DeviceInfo m_info;
  std::map<std::string, std::string> m_cardDefaults;
  std::string m_setupError;

  std::mutex m_lock;  // everything below
  Bytes m_frame;       // command frame being reassembled
  std::size_t m_frameNeed = 0;
  std::chrono::steady_clock::time_point m_lastReport;

  std::shared_ptr<CardBackend> m_card;
  std::shared_ptr<CardBackend> m_removedCard;  // what a plain "insert" puts back
  unsigned m_cardGeneration = 0;  // counts insertions and removals
  bool m_powered = false;
  Bytes m_atr;
  Bytes m_pendingPps;
  int m_protocol = -1;  // chosen by PPS in this power cycle, -1 none

  int m_faultStatus = -1;
  unsigned m_faultDelayMs = 0;
  bool m_faultMute = false;
  bool m_faultStall = false;
  int m_faultTruncate = -1;

  std::deque<std::string> m_commands;  // the latest kCommandRecordSize
};

}  // namespace mvxsim
