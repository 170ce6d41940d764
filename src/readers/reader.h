// CSCardReader: the base of every reader the library shows to callers.
//
// One object stands for one opened HID device. The base owns what every
// reader kind shares: the open device, the reader's identity (name, path,
// USB identifiers, index), three per-reader cross-process locks plus the
// machine-wide HID lock, and the one command/response exchange over HID
// reports that every device command goes through. The kinds (HKeyReader,
// NFCReader) fill the device slots (the pure virtual operations below).
//
// HID report framing (unnumbered reports, report number 0):
//
//   output report: 65 bytes, 0x00 then 64 data bytes; the library pads the
//                  last report of a frame with zero bytes itself
//   input report:  64 data bytes
//
//   command frame   [0] 0x01  [1] command code  [2..3] N, big-endian  [4..] N data bytes
//   response frame  [0] any   [1] status, 0x00 = success  [2..3] M  [4..] M data bytes
//
// A frame is cut into consecutive 64-byte pieces, one per report. The
// response is reassembled from as many input reports as M + 4 bytes need.
//
// Lock order, outermost first: the reader-use lock (lockReader), the
// machine-wide HID lock, the per-reader HID lock; sendRawCommand takes the
// last two itself (the machine-wide one not for a long poll, see
// m_outsideMachineLock). The transaction lock stands apart. A lock that cannot be
// used fails the operation that needs it: nothing is sent without them.
//
// An exchange in flight. Every handle on a device receives every input
// report, and a response frame carries nothing that ties it to its command.
// So a holder that dies between its command and the answer (killed while the
// card works on a long command) leaves that answer on its way to whoever
// writes next. Each exchange therefore keeps a small record beside the
// per-reader HID lock (a SharedRecord, "<lock>_hid.rec"), written and read
// only under the HID locks. It is the first bytes of the device's own
// record (SharedRecord's device form, in /run/morvex/dev, shared by every
// process that can open the device) when the device's set-up made one, else
// a per-user record beside the user's lock files (known to that user's
// processes only):
//
//   state     idle | writing (the command is being written) | answer due
//   pid       the holder's process (for the log)
//   since     steady-clock time when the command began
//
// It is set to "writing" before the first report goes out, to "answer due"
// once the command is written, and back to idle once the last report of the
// answer is read (or the device stopped sending it: a follow-up report that
// did not come, a read error), when the first report did not come within the
// whole time-out (or the device is gone), or when no answer is to come. A
// holder finds it idle unless the last holder died between those points,
// also in the middle of an answer of many reports, whose rest is then still
// on its way.
// The holder that takes over then settles the device before its own
// exchange:
//
// - an exchange begun longer ago than the first-report time-out: its answer
//   came long ago (every handle's queue had it, and flushes emptied them) or
//   never comes; nothing to wait for;
// - otherwise the answer may have passed already (into this handle's queue
//   among other stale reports, or before this handle was opened) or still
//   be on its way, and nothing tells which. So after a flush two probes that
//   change nothing, whose answers the reader kind can recognise and tell
//   apart (settleProbes), go out one after the other (the second once an
//   answer to the first has come), and frames are read and dropped until an
//   answer to the second follows an answer to the first. The device answers
//   in order, so whatever the dead command still brings comes before them;
//   and since the first probe's answer cannot look like the second's, the
//   pair cannot be mistaken while an answer of the dead command is still
//   ahead of it. The first frame is awaited for the first-report time-out
//   (the dead command may need the card for a while), the others as
//   follow-up reports are. A command that may be only partly written is
//   given a second to be dropped by the device first. A kind whose device
//   echoes bytes of the asker's choosing sends one probe with a fresh nonce
//   instead (EchoProbe) and drops frames until its answer.
//
// A live waiter thus waits no longer than the dead command still needs.
//
// Without the device's record (a sandbox with a /run of its own, a device
// whose set-up made none) the record is the user's, and a process of another
// user or sandbox that died in the middle of an exchange leaves no trace that
// this one can see: the device's locks are on its node, and a holder's death
// frees them just as its release does. So such a reader settles the device
// with the probes before every exchange, whatever its record says (the
// user's record still tells it to give a half-written command of its own
// user time to be dropped first): whatever anybody left in flight is read
// and dropped before the command goes out. That costs two probe exchanges
// per exchange, or one where the reader kind has an echo probe (EchoProbe:
// a probe answered with a nonce of the asker's, which no dead answer can
// look like).
//
// Such a process also leaves a mark on the device node before each exchange
// (its modification time, set to now: platform/node_mark.h), and the
// processes that keep the device's record note the mark they last saw in
// it. When the mark moved, an exchange of somebody without the record came
// since, and a kill may have left its answer on the way: the next exchange
// with the record settles the device first, as above, and notes the mark.
// So a process with the record never takes the late answer of a killed one
// without it; the cost is one settle after each exchange of a process
// without the record.
#pragma once
#include <hidapi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "morvex/winscard.h"
#include "platform/node_mark.h"

namespace morvex {

class CSCardCard;
class CSCardContext;
class NamedMutex;
class SharedIndex;
class SharedRecord;

// The machine-wide HID exchange lock, shared by every process and user.
extern const char* const kMachineHidLockName;

// The name of a reader's transaction lock for a HID device path: the path in
// "ZOTRUM_%s_MTX" with each of \ / & * : ? ; | < > replaced by '_'. The HID
// exchange lock adds "_hid", the reader-use lock "_rdr".
std::string readerLockName(const std::string& devicePath);

// State bits a reader reports for its slot (token table; NFCReader may use it
// too): empty -> EMPTY|UNPOWERED; present without ATR -> PRESENT|MUTE|UNPOWERED;
// present with ATR -> PRESENT plus INUSE (powered) or UNPOWERED.
std::uint32_t slotStateBits(bool present, bool powered, bool atrKnown);

// Time-outs of the response reads in milliseconds. The first report is
// awaited for at most kFirstReportTimeoutMs (a device that never answers
// must not hold the machine-wide lock for ever), each follow-up report for
// kNextReportTimeoutMs.
constexpr int kFirstReportTimeoutMs = 120000;
constexpr int kNextReportTimeoutMs = 1000;
// The machine-wide HID lock keeps the exchanges of all devices apart, as the
// readers have always done; the device's own HID lock keeps those of one
// device apart. Anybody can take the machine-wide lock (its file must be
// open to all), so it is waited for at most kMachineLockWaitMs: past that,
// and for kMachineLockStallMs afterwards (only tried then), exchanges go on
// under the device's own lock, with a log line. The device's HID lock is
// waited for at most the first-report time-out plus kHidLockMarginMs (the
// longest a legitimate holder keeps the device); past that the exchange
// fails, nothing is sent.
constexpr int kMachineLockWaitMs = 2000;
// An exchange that begins within kAfterStallWindowMs of one whose first
// report did not come within the whole time-out waits kAfterStallTimeoutMs
// for its own first report: a stalled device costs a call (and the others
// waiting for the device) one time-out, not one per exchange of the call.
constexpr std::uint64_t kAfterStallWindowMs = 2000;
constexpr int kAfterStallTimeoutMs = 1000;
// After a wait on the reader-use lock that gave up at its bound, the waits of
// the next kAfterGiveUpMs only try it.
constexpr std::uint64_t kAfterGiveUpMs = 5000;
constexpr int kMachineLockStallMs = 30000;
// The least a first report is awaited for under a LockWaitDeadline
// (named_mutex.h) that has less time left.
constexpr std::uint32_t kLookFirstReportFloorMs = 250;
constexpr int kHidLockMarginMs = 10000;
// Tests only: replaces the first-report time-out (0 restores the default).
void setFirstReportTimeoutForTesting(int ms);
// Tests only: whether readers made from now on without a device record
// settle the device before every exchange (true, the default). Tests of one
// process's commands on the wire turn it off.
void setSettleWithoutRecordForTesting(bool on);

class CSCardReader {
 public:
  // Opens device->path with hid_open_path. Throws the int 1 when the device
  // cannot be opened (no lock is created then). reserved is not used (the
  // registry passes -1). namePrefix is the configured prefix ("" or the
  // prefix and one blank), displayName the device list's name or "";
  // either may be null (counts as "").
  CSCardReader(CSCardContext* context, const hid_device_info* device, int reserved,
               const char* namePrefix, const char* displayName);
  virtual ~CSCardReader();
  CSCardReader(const CSCardReader&) = delete;
  CSCardReader& operator=(const CSCardReader&) = delete;

  // ---- Virtual operations, in slot order ---------------------------------

  // Waits on / signals the reader-use lock (shared by every process that
  // opens the same device). lockReader is false when the lock cannot be used
  // (nothing is held then; see NamedMutex).
  // The wait is bounded by the first-report time-out plus kHidLockMarginMs:
  // past it lockReader is false and the call fails (SCARD_E_NO_ACCESS
  // through the API frame), with a log line.
  virtual bool lockReader();
  virtual void unlockReader();
  // The reader-use lock within ms milliseconds, for calls that can answer
  // from what the process knows when another process keeps the reader
  // (nothing is counted against the call). True when taken.
  bool lockReaderFor(std::uint32_t ms);

  // One exchange: writes the command frame (length bytes, 1..65535+4) in
  // 65-byte output reports and, when readResponse is true, reads the
  // response. On success *response holds the 64-byte bodies of all input
  // reports received (64 * count bytes, the tail of a short report zeroed)
  // and *responseLength its size; either may be null (the response is then
  // read and dropped). With readResponse false the outputs are not touched.
  // Fails on a write error, a read error, no first report within the
  // time-out, a status byte other than 0x00, or a frame too short for its
  // header; a follow-up report that does not come within 1000 ms ends the
  // reading without failure. Never throws; both HID locks are released on
  // every path.
  virtual bool sendRawCommand(const std::uint8_t* command, std::int32_t length,
                              std::vector<std::uint8_t>* response, std::uint32_t* responseLength,
                              bool readResponse);

  // m_name, one blank, m_index as "%02d" (e.g. "Token 03", "Token -1").
  virtual std::string getName() const;
  virtual std::string getPath() const;
  virtual std::int32_t getIndex() const;
  virtual void setIndex(std::int32_t index);
  // The device's index as every process that names it shares it (null: the
  // index is this process's own choice, a HID path without a node). The
  // registry takes the index through it before setIndex.
  SharedIndex* sharedIndex() const { return m_sharedIndex.get(); }
  // The reader's own card object (null when it knows of no card); owned by
  // the reader.
  virtual CSCardCard* getCard() const;
  // Wait on / signal the transaction lock; true unless the lock cannot be
  // used.
  virtual bool lockTransaction();
  virtual bool unlockTransaction();

  // Device slots, filled by each reader kind.
  virtual bool startup() = 0;
  virtual bool shutdown() = 0;
  // Current state bits (EMPTY or PRESENT, plus INUSE, MUTE, UNPOWERED);
  // bForce asks for a fresh device query.
  virtual bool getCurrentStatus(std::uint32_t* state, bool bForce) = 0;
  // Shared: runs getStatus on a zeroed record carrying the caller's
  // dwCurrentState and copies dwEventState, cbAtr and the ATR back (the ATR
  // capped at the record's rgbAtr). record may be null.
  virtual bool getReaderState(SCARD_READERSTATE* record);
  // Brings m_card in line with the device and fills the record (may be
  // null): dwEventState, cbAtr, rgbAtr. True when the state bits differ from
  // the low 16 bits of dwCurrentState; false when equal or the device does
  // not answer (the record is then left as it was).
  virtual bool getStatus(SCARD_READERSTATE* record) = 0;
  virtual bool powerCard() = 0;
  virtual bool unpowerCard() = 0;
  virtual bool resetCard() = 0;
  virtual bool selectProtocol() = 0;
  // One APDU exchange; *responseLength holds the buffer size on entry and
  // the response length on return. Returns a PC/SC result code.
  virtual LONG transmitCard(std::uint32_t protocol, const std::uint8_t* apdu, std::uint16_t length,
                            std::uint8_t* response, std::uint16_t* responseLength,
                            std::uint16_t maximum) = 0;
  // One vendor control operation. Returns a PC/SC result code.
  virtual LONG control(std::uint32_t code, const std::uint8_t* input, std::uint16_t inputLength,
                       std::uint8_t* output, std::uint16_t* outputLength) = 0;
  virtual bool verifyTagPresent() = 0;
  // True while the device still answers a request for its product string.
  virtual bool isHandleValid();

  // ---- Non-virtual helpers for the reader kinds --------------------------

  // sendRawCommand, and when data is not null, the response data checked
  // against what was received: the M bytes after the 4-byte header, or a
  // failure (logged) when the frame declares more than the received reports
  // hold. With data null the response is read and dropped unchecked.
  bool exchange(const std::uint8_t* command, std::size_t length, std::vector<std::uint8_t>* data);
  // The command frame 0x01, code, N (big-endian), data: frameCommand(0x0A,
  // pps, 4). data may be null when length is 0.
  static std::vector<std::uint8_t> frameCommand(std::uint8_t code, const std::uint8_t* data,
                                                std::uint16_t length);

  std::uint16_t vendorId() const { return m_vendorId; }
  std::uint16_t productId() const { return m_productId; }
  std::uint16_t releaseNumber() const { return m_releaseNumber; }
  std::uint16_t usagePage() const { return m_usagePage; }
  std::uint16_t usage() const { return m_usage; }
  std::uint16_t interfaceNumber() const { return m_interfaceNumber; }
  // The device's own strings (empty when it has none).
  const std::string& manufacturer() const { return m_manufacturer; }
  const std::string& product() const { return m_product; }
  const std::string& serialNumber() const { return m_serialNumber; }
  std::uint16_t eventCount() const { return m_eventCount; }
  // The count of power changes of the card (power on or off, reset,
  // activation) by any host, as this reader last learnt it; a connection
  // whose card changed power behind its back finds it moved.
  std::uint32_t powerEvents() const { return m_powerEvents; }
  CSCardContext* context() const { return m_context; }

  // A status look that waits neither for the reader-use lock nor for the
  // device (SCardGetStatusChange with a zero time-out), under s_apiLock: a
  // reader that learnt its state recently (in any process) answers from
  // that as getStatus would and returns true; false: it cannot, the caller
  // makes the ordinary look.
  virtual bool lookWithoutDevice(SCARD_READERSTATE* rs, bool* changed) {
    (void)rs;
    (void)changed;
    return false;
  }
  // Whether lookWithoutDevice answers every look (a waiting one and
  // SCardStatus's too) and keeps to the calling thread's LockWaitDeadline
  // (named_mutex.h), answering from what the processes of the device know
  // when another one keeps it past that.
  virtual bool looksWithinBound() const { return false; }
  // The state when another process keeps the reader-use lock past a look's
  // bound, from what the processes of the device last learnt (whatever its
  // age), under s_apiLock and the calling thread's LockWaitDeadline: true
  // with the record filled as getStatus would; false when nothing known
  // tells it (the caller waits for the reader then, or reports nothing).
  virtual bool lookKeptElsewhere(SCARD_READERSTATE* rs, bool* changed) {
    (void)rs;
    (void)changed;
    return false;
  }

  // A command that changes nothing on the device and a test that recognises
  // its answer frame (the blocks as received, size at least 4). A reader
  // kind gives two, whose answers the tests tell apart.
  struct SettleProbe {
    std::vector<std::uint8_t> frame;
    bool (*answers)(const std::uint8_t* frame, std::size_t size) = nullptr;
  };
  // A command that changes nothing and whose answer carries back bytes of
  // the asker's choosing, for a kind whose device has one. Each settle sends
  // it with a nonce of its own (kEchoNonceSize bytes), so no answer that
  // anybody else left can look like its answer: one such probe settles the
  // device, in place of the two above.
  static constexpr std::size_t kEchoNonceSize = 8;
  struct EchoProbe {
    std::vector<std::uint8_t> (*frame)(const std::uint8_t* nonce) = nullptr;
    bool (*answers)(const std::uint8_t* frame, std::size_t size, const std::uint8_t* nonce) = nullptr;
  };

 protected:
  // Set by the reader kind's constructor (see "An exchange in flight" above);
  // without them a dead exchange is awaited for the whole first-report time.
  SettleProbe m_settleProbes[2];
  EchoProbe m_echoProbe;  // used in place of m_settleProbes when set

  // The last steps of the kinds' getStatus once the state bits are known:
  // clears SCARD_STATE_CHANGED in the record's dwCurrentState, sets
  // dwEventState to the changed bit (state bits differ from the low 16 bits
  // of dwCurrentState), m_eventCount << 16 and stateBits; returns changed.
  // (CSCardCard::copyAtrTo fills cbAtr and rgbAtr, capped at rgbAtr.)
  bool finishReaderState(SCARD_READERSTATE* record, std::uint32_t stateBits);

  // Set by a reader kind around an exchange whose answer is long in coming
  // by design (the contactless poll of an empty field): it does not take the
  // machine-wide HID lock, so that the other devices' exchanges do not wait
  // for it. The device's own HID lock keeps it apart from every other
  // exchange on the device all the same.
  bool m_outsideMachineLock = false;
  bool m_bStarted = false;
  hid_device* m_hidDevice = nullptr;
  std::unique_ptr<CSCardCard> m_card;
  CSCardContext* m_context = nullptr;
  std::unique_ptr<NamedMutex> m_txMutex;
  std::unique_ptr<NamedMutex> m_hidMutex;
  std::unique_ptr<NamedMutex> m_rdrMutex;
  std::string m_name;
  std::string m_path;
  std::string m_namePrefix;
  std::uint16_t m_vendorId = 0;
  std::uint16_t m_productId = 0;
  std::uint16_t m_releaseNumber = 0;
  std::uint16_t m_usagePage = 0;
  std::uint16_t m_usage = 0;
  std::uint16_t m_interfaceNumber = 0;
  std::string m_manufacturer;
  std::string m_product;
  std::string m_serialNumber;
  std::int32_t m_index = -1;
  std::unique_ptr<SharedIndex> m_sharedIndex;
  std::uint16_t m_eventCount = 0;
  std::uint32_t m_powerEvents = 0;

 private:
  // The exchange itself; *received counts the bytes the input reports
  // actually held.
  bool transact(const std::uint8_t* command, std::size_t length, bool readResponse,
                std::vector<std::uint8_t>* blocks, std::size_t* received);
  // Writes a command frame in full output reports; false on a write error.
  bool writeReports(const std::uint8_t* command, std::size_t length);
  // Reads one answer frame: the first report within firstTimeoutMs, then the
  // follow-ups its header asks for (kNextReportTimeoutMs each). False when no
  // first report came.
  bool readFrame(int firstTimeoutMs, std::vector<std::uint8_t>& frame);
  // Before an exchange, with both HID locks held: waits out an exchange that
  // a dead holder left in flight. False when the device did not finish it in
  // time (nothing may be sent then).
  // firstTimeoutMs: how long the first frame of a settle may take.
  bool settleDeadExchange(int firstTimeoutMs);
  bool takeMachineLock(NamedMutex& machineLock);
  // The first-report time-out of an exchange that begins now (shorter right
  // after one that got no answer at all).
  int firstReportTimeout() const;
  bool settleWithProbes(int firstTimeoutMs);
  bool settleWithEcho(int firstTimeoutMs);
  // Ends a settle whose probe could not be written (false).
  bool probeNotSent();
  // The in-flight record (null when it could not be opened).
  void markInFlight(std::uint32_t state);
  void clearInFlight();
  // With the device's record: whether the node's mark moved since the last
  // exchange noted it (an exchange of a process without the record came
  // between); *now receives the mark. noteNodeMark keeps it in the record.
  bool nodeMarkMoved(NodeMark* now);
  void noteNodeMark(const NodeMark& mark);
  // Without the device's record: leaves the node's mark before anything is
  // sent (said once in the log when the node's time cannot be set).
  void leaveMark();

  // The tick when an exchange's first report last failed to come within the
  // time-out; 0 once the device answered.
  std::atomic<std::uint64_t> m_stalledAtMs{0};
  // The tick when a reader-use wait last gave up; 0 once the lock was taken.
  std::atomic<std::uint64_t> m_rdrGaveUpAt{0};
  std::unique_ptr<SharedRecord> m_inFlight;
  void* m_inFlightRecord = nullptr;  // within m_inFlight, null when there is none
  // No device record: every exchange settles the device first (see above).
  bool m_settleEveryExchange = false;
  // No device record for a device node: every exchange leaves the node's
  // mark first, so that the processes with the record settle after it.
  bool m_leavesNodeMark = false;
  // Within the device's record: the node's mark the last exchange noted.
  NodeMark* m_nodeMarkRecord = nullptr;
};

}  // namespace morvex
