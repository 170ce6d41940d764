// The contactless reader: a PN53x controller behind the device's HID
// wrapper. It polls for ISO/IEC 14443-4 targets, keeps one CSCardNfcCard for
// the tag in the field, carries APDUs with InDataExchange, passes raw PN53x
// commands through (pseudo-APDUs FF FF xx, xx != 10) and serves Mifare
// Classic tags through pseudo-APDUs FF FF 10 (mifare.h).
//
// The tag as the reader sees it, on the card object's flags:
//
//   state               m_card  m_bPresent m_bPowered
//   never seen          none        -          -
//   active              set         1          1     (served by presence checks)
//   present, not active set         1          0     (every status query polls)
//   gone                set         0          0     (every status query polls)
//
// A status query that would poll while a transaction is held on the reader
// sends the presence probe instead: a poll activates the card anew, which
// ends the ISO-DEP session of the transaction's holder (see PollRule).
//
// A tag taken away and put back (or another one put in) between two looks
// of this process may have been polled by another process meanwhile: the
// controller then answers this process's presence probe for the new tag.
// So the processes share the reader's card record (card_record.h): every
// look that finds the tag gone moves its generation, and every poll notes
// the identity of the tag it found (its UID, unless the UID is a random one,
// and its ATR); a poll that finds another identity than the record's moves
// the generation too. A reader that finds the generation moved counts a
// card event and polls anew, as if it had seen the tag leave itself.
//
// APDUs of class FF are the reader's own (no card class is FF): the
// pseudo-APDUs FF FF 10 (Mifare) and FF FF P1 P2 (raw PN53x commands) as
// above, and the commands PC/SC programs send to contactless readers (GET
// DATA, LOAD KEYS, GENERAL AUTHENTICATE, READ BINARY, UPDATE BINARY, VALUE
// BLOCK; reader_commands.h), which never reach the card.
//
// Exchanges with the controller take the reader's exchange-session lock (the
// transaction lock's name followed by "_pn", shared by every process that
// opens the device), and an APDU answer fetched in several parts holds it
// from the APDU to the last part: an exchange of anybody else in between
// (a poll, say) would end the controller's chaining, and the next fetch
// would reach the card as an APDU of its own. Lock order: after the
// reader-use lock and s_lock, before the two HID locks of sendRawCommand.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "card/nfc_card.h"
#include "platform/control_codes.h"
#include "platform/node_card.h"
#include "platform/sync.h"
#include "readers/card_record.h"
#include "readers/mifare.h"
#include "readers/pn53x.h"
#include "readers/reader.h"
#include "readers/reader_commands.h"

namespace morvex {

class NFCReader : public CSCardReader, private pn53x::Link {
 public:
  // Opens the device (throws the int 1 when it cannot, as the base does).
  // The controller is not configured yet: the registry runs do_sam_cfg.
  NFCReader(CSCardContext* context, const hid_device_info* device, int reserved, const char* namePrefix,
            const char* displayName);
  ~NFCReader() override;

  bool startup() override;
  bool shutdown() override;
  bool getCurrentStatus(std::uint32_t* state, bool bForce) override;
  bool getStatus(SCARD_READERSTATE* rs) override;
  bool powerCard() override;
  bool unpowerCard() override;
  bool resetCard() override;
  bool selectProtocol() override;
  // An APDU for the ISO/IEC 14443-4 tag (InDataExchange to target 1), a
  // raw PN53x command (FF FF P1 P2 Lc D4 ...: the answer from D5 on), or a
  // Mifare pseudo-APDU (FF FF 10 ...).
  LONG transmitCard(std::uint32_t protocol, const std::uint8_t* send, std::uint16_t sendLen,
                    std::uint8_t* recv, std::uint16_t* recvLen, std::uint16_t maxRecv) override;
  // One control code, CM_IOCTL_GET_FEATURE_REQUEST, answered with an empty
  // feature list (no data); every other code is refused with
  // SCARD_E_INVALID_PARAMETER.
  LONG control(std::uint32_t code, const std::uint8_t* in, std::uint16_t inLen, std::uint8_t* out,
               std::uint16_t* outLen) override;
  bool verifyTagPresent() override;
  // From the card record, when a look of any process within the presence
  // cache told the state.
  bool lookWithoutDevice(SCARD_READERSTATE* rs, bool* changed) override;
  // From the device's last look, when this process can take it for the tag
  // in the field.
  bool lookKeptElsewhere(SCARD_READERSTATE* rs, bool* changed) override;

  // Mifare Classic pseudo-APDUs (FF FF 10 ...), in mifare.cpp.
  virtual LONG transmitCardMifare(std::uint32_t protocol, const std::uint8_t* send, std::uint16_t sendLen,
                                  std::uint8_t* recv, std::uint16_t* recvLen, std::uint16_t maxRecv);
  // A presence check that polls whatever the cache says.
  virtual bool forceVerifyTagPresent();

  // Configures the controller (SAMConfiguration, normal mode).
  bool do_sam_cfg();

  // Number of device exchanges since the reader was made (diagnostics and
  // benchmarks).
  std::uint64_t exchangeCount() const { return m_exchangeCount; }
  // The reader's card object (null before the first tag was seen).
  CSCardNfcCard* nfcCard() const;
  bool mifareMode() const { return m_bMifareMode; }
  std::uint32_t targetType() const { return m_targetType; }
  // What the last poll told of the tag.
  const readercmd::TagInfo& tagInfo() const { return m_tag; }

 private:
  // The poll of Mifare "list tags": 14 rounds of one period (150 ms),
  // ISO/IEC 14443-4 type A.
  static constexpr std::uint8_t kPollRounds = 0x0E;
  static constexpr std::uint8_t kPollPeriod = 0x01;
  // The status poll: one round of one period for each type, ISO/IEC
  // 14443-4 type A first, then type B, then any type A tag (storage tags:
  // Mifare Classic, Ultralight, NTAG). An empty field costs the controller
  // one period per type.
  static constexpr std::uint8_t kStatusPollRounds = 0x01;
  static constexpr std::uint8_t kStatusPollTypes[] = {0x20, 0x23, 0x10};
  // The wait after InAutoPoll answered.
  static constexpr std::uint32_t kPollSettleMs = 250;
  // SetParameters before a poll: automatic ATR_RES and RATS, 14443-4 PICC.
  static constexpr std::uint8_t kEnableRatsFlags =
      pn53x::kParamAutoAtrRes | pn53x::kParamAutoRats | pn53x::kParamIsoPicc;
  // A proof of presence that holds until the next exchange renews it.
  static constexpr std::uint64_t kPresenceHeld = ~std::uint64_t{0};

  // Holds the exchange-session lock for its life; nested sessions of the
  // same thread pass through.
  class Session {
   public:
    explicit Session(NFCReader& reader);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // False when the session lock could not be used: nothing may be sent.
    bool held() const { return m_held; }

   private:
    NFCReader& m_reader;
    bool m_held = true;
    bool m_owner = false;
  };
  static constexpr const char* kSessionLockSuffix = "_pn";

  // When a poll (which activates the card anew) may run, in view of the
  // reader's transaction:
  //   kLook   a status look: not while anybody holds the transaction, this
  //           process included (the look may come from a thread that is not
  //           the holder's)
  //   kPower  powerCard, resetCard: not while another process holds it
  enum class PollRule { kLook, kPower };
  enum class PollResult { kPolled, kHeld, kFailed };

  bool deviceExchange(const pn53x::Bytes& request, pn53x::Bytes& answer) override;
  // getStatus with a rule for the poll.
  bool refreshStatus(SCARD_READERSTATE* rs, PollRule rule);
  // The poll, unless the rule forbids it now (kHeld: nothing was sent).
  PollResult pollTargets(bool& present, bool& powered, PollRule rule);
  // The presence probe in place of a poll: present for status 00 (active)
  // and 13 (not active); atrKnown when this process's card object stands
  // for a tag that did not leave meanwhile. False when the device failed.
  bool probeWithoutPoll(bool& present, bool& atrKnown);
  // Gives the target to the card object; returns the tag's identity.
  std::uint64_t takeTarget(const pn53x::PollTarget& target);
  // Notes in the record the tag a poll took.
  void noteTag(std::uint64_t identity);
  bool presenceCached(std::uint64_t now) const;
  // verifyTagPresent's answer, with a probe that got no usable answer told
  // apart from a tag that is gone.
  enum class Presence { kPresent, kAbsent, kUnknown };
  Presence checkPresence();
  // A status look within the presence cache of the last look of any
  // process answers from the card record: present (atrKnown when this
  // process's card object now holds the tag's ATR) or empty. False when the
  // record's knowledge is too old: the device must be asked; with anyAge
  // the last look answers whatever its age (false when there was none).
  bool answerFromRecord(bool& present, bool& powered, bool& atrKnown, bool anyAge);
  // Notes in the record what a look at the device found.
  void noteLook(bool present);
  // The end of a look: the card object's flags, the record's ATR and the
  // state bits; returns whether the state changed.
  bool reportState(SCARD_READERSTATE& r, bool present, bool powered, bool atrKnown);
  void markGone(CSCardNfcCard& card);
  // Counts a card event when another process's look moved the record's
  // generation since this reader's last look.
  void followRecord();

  // The reader's own commands (reader_commands.cpp): one function each,
  // found by INS in a table. Each writes the whole answer (data and status
  // word) or returns a PC/SC error.
  using CommandAnswer = pn53x::Bytes;
  LONG readerCommand(const std::uint8_t* send, std::uint16_t sendLen, std::uint8_t* recv, std::uint16_t* recvLen);
  LONG cmdGetData(const readercmd::Apdu& apdu, CommandAnswer& answer);
  LONG cmdLoadKeys(const readercmd::Apdu& apdu, CommandAnswer& answer);
  LONG cmdGeneralAuthenticate(const readercmd::Apdu& apdu, CommandAnswer& answer);
  LONG cmdAuthenticate(const readercmd::Apdu& apdu, CommandAnswer& answer);
  LONG cmdReadBinary(const readercmd::Apdu& apdu, CommandAnswer& answer);
  LONG cmdUpdateBinary(const readercmd::Apdu& apdu, CommandAnswer& answer);
  LONG cmdValueBlock(const readercmd::Apdu& apdu, CommandAnswer& answer);
  // Mifare Classic authentication of the block's sector with a loaded key.
  LONG authenticateBlock(int block, std::uint8_t keyType, std::uint8_t keyNumber, CommandAnswer& answer);
  // One command to the tag (InDataExchange to its target); the
  // controller's status byte, 0xFF when the exchange failed. out gets the
  // bytes after the status byte.
  std::uint8_t tagExchange(const pn53x::Bytes& data, pn53x::Bytes& out);
  // After a failed command: the tag selected again (it halts on a failure)
  // and its authentication forgotten. False when the tag is gone.
  bool reselectTag();
  // The number of pages of the Type 2 tag, asked once (GET_VERSION).
  int type2Pages();

  // Mifare helpers (mifare.cpp).
  LONG mifareListTags(std::uint8_t* recv, std::uint16_t* recvLen);
  LONG mifareDisable(std::uint8_t* recv, std::uint16_t* recvLen);
  LONG mifareSingle(std::uint32_t protocol, const mifare::CommandSpec& item, const std::uint8_t* send,
                    std::uint8_t* recv, std::uint16_t* recvLen);

  std::uint64_t m_lastPresentTick = 0;   // last proof the tag answered; 0 = none
  std::uint32_t m_targetType = 0;        // type of the last target a poll took
  bool m_bMifareMode = false;            // set by Mifare "list tags"
  bool m_bIsoDisturbed = false;          // a Mifare command re-listed the field: the next APDU re-activates the card
  std::uint64_t m_exchangeCount = 0;
  std::unique_ptr<NamedMutex> m_sessionMutex;         // the exchange-session lock
  std::atomic<ThreadId> m_sessionOwner{};             // the thread in a session
  pn53x::Controller m_pn;
  CardRecord m_record;
  readercmd::TagInfo m_tag;          // the tag the last poll took
  // The ISO-DEP card this process has active, told on the device node (its
  // poll record: target type, then the record's data) so that a process
  // that meets it active takes it as it is instead of polling, which would
  // activate it anew under the sessions of everybody else (node_card.h).
  std::vector<std::uint8_t> m_activeTarget;
  std::unique_ptr<NodeCardNotice> m_notice;
  void tellCard();
  // A card another process has active (the node tells it, the presence
  // probe finds a target active): taken without a poll. False when there
  // is none, or it does not add up.
  bool adoptActiveCard();
  readercmd::KeyStore m_keys;        // LOAD KEYS slots
  int m_authSector = -1;             // Mifare Classic sector authenticated, -1 none
  std::uint32_t m_seenGeneration = 0;  // the record's generation at the last look
  bool m_recordSeen = false;           // m_seenGeneration is set
};

}  // namespace morvex
