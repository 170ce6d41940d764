#include "readers/reader.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <random>

#include "card/card.h"
#include "diag/log.h"
#include "platform/clock.h"
#include "platform/device_index.h"
#include "platform/hid_services.h"
#include "platform/named_mutex.h"
#include "platform/shared_record.h"

namespace morvex {

// Processes exclude each other only while they agree on this string; changing it in one program
// lets that program's exchanges run in the middle of another's.
const char* const kMachineHidLockName = "Yewmoq\\_DXZFSGF_CLU_SRIXP_UDS_XKWE_";

namespace {

constexpr std::size_t kReportSize = 65;  // report number + 64 data bytes
constexpr std::size_t kReportData = 64;
// Counted on top of the declared data length: a frame declaring 100 data bytes is 104 bytes long
// and takes two reports, 64 + 40.
constexpr std::size_t kFrameHeader = 4;

std::atomic<int> g_firstReportTimeoutMs{kFirstReportTimeoutMs};
std::atomic<bool> g_settleWithoutRecord{true};

// After the machine-wide lock was not free within its bound, the exchanges
// of this process only try it (without waiting) until this tick.
std::atomic<std::uint64_t> g_machineLockStalledUntil{0};

// The in-flight record beside the per-reader HID lock (see reader.h).
constexpr std::uint32_t kIdle = 0;
constexpr std::uint32_t kWriting = 1;
constexpr std::uint32_t kAnswerDue = 2;
struct InFlightRecord {
  std::uint32_t state;
  std::uint32_t pid;
  std::uint64_t sinceNs;
};
// A device that got only part of a command frame drops it when the rest
// does not follow within a second; the settle waits that long before its
// probes, so that they are not taken for the rest of the frame.
constexpr std::uint64_t kPartialFrameDropMs = 1100;
// Frames read while settling before the device is given up.
constexpr int kMaxSettleFrames = 64;
// How long a settle waits for the next frame while a probe it wrote is
// still unanswered: the device answers a probe at once, but a loaded
// machine can keep that answer (or the simulator) from coming for a while,
// and a settle that gives up fails the call it serves.
constexpr int kProbeAnswerTimeoutMs = 5000;
// A probe whose answer did not come whole is sent again when nothing more
// came for a while (an echo probe, with a fresh nonce, after this long; the
// token's pair once no follow-up came within its second), up to
// kMaxProbeRounds times in one settle; the last is waited for as above.
constexpr int kEchoResendAfterMs = 300;
constexpr int kMaxProbeRounds = 3;

// Bytes for an echo probe that no other settle of this or any other process
// uses: a key drawn once per process, the process id (a child of fork()
// has its parent's key), a counter and the time, mixed.
void makeNonce(std::uint8_t* out, std::size_t size);

// Steady rather than wall-clock time, so that setting the system clock cannot make an exchange in
// flight look older or younger than it is.
std::uint64_t nowNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t mix64(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void makeNonce(std::uint8_t* out, std::size_t size) {
  static const std::uint64_t key = [] {
    std::uint64_t k = nowNs();
    try {
      std::random_device device;
      k ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
      // No source of randomness: the time and the counter still differ.
    }
    return k;
  }();
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t seed = key ^ (static_cast<std::uint64_t>(getpid()) << 40);
  std::uint64_t x = mix64(seed ^ mix64(counter.fetch_add(1) ^ mix64(nowNs())));
  for (std::size_t i = 0; i < size; ++i) {
    if (i % 8 == 0 && i > 0) x = mix64(x);
    out[i] = static_cast<std::uint8_t>(x >> (8 * (i % 8)));
  }
}

// A wide string from hidapi narrowed unit by unit (low 8 bits of each).
std::string narrow(const wchar_t* text) {
  // Null yields an empty string. Units above 0xFF lose their high bits: 0x00E9 stays the byte
  // 0xE9, while 0x20AC becomes 0xAC.
  std::string out;
  if (text == nullptr) return out;
  for (; *text != L'\0'; ++text) out.push_back(static_cast<char>(static_cast<unsigned>(*text) & 0xFF));
  return out;
}

std::string hidErrorText(hid_device* device) {
  // The text belongs to hidapi, so it is copied at once and never freed here.
  const wchar_t* e = hid_error(device);
  return e != nullptr ? narrow(e) : std::string("(none)");
}

// Lets the constructor hold the handle in a unique_ptr, since a constructor that throws does not
// get its own destructor run.
struct HidDeviceCloser {
  void operator()(hid_device* d) const {
    if (d != nullptr) hid_close(d);
  }
};

}  // namespace

void setFirstReportTimeoutForTesting(int ms) {
  // Negative values restore the default as 0 does. A negative time-out would make hidapi block
  // without limit, with the HID locks held.
  g_firstReportTimeoutMs.store(ms > 0 ? ms : kFirstReportTimeoutMs);
}

void setSettleWithoutRecordForTesting(bool on) { g_settleWithoutRecord.store(on); }

std::string readerLockName(const std::string& devicePath) {
  std::string name = "ZOTRUM_" + devicePath + "_MTX";
  for (char& c : name) {
    // strchr also finds the terminating zero of its list, so a zero byte in the name has to be
    // excluded by hand. The path "/dev/hidraw3" gives "ZOTRUM__dev_hidraw3_MTX".
    if (std::strchr("\\/&*:?;|<>", c) != nullptr && c != '\0') c = '_';
  }
  return name;
}

std::uint32_t slotStateBits(bool present, bool powered, bool atrKnown) {
  // The order of the tests decides: an empty slot ignores the other two flags, and a card without
  // ATR is reported unpowered even when powered is true.
  if (!present) return SCARD_STATE_EMPTY | SCARD_STATE_UNPOWERED;
  if (!atrKnown) return SCARD_STATE_PRESENT | SCARD_STATE_MUTE | SCARD_STATE_UNPOWERED;
  return SCARD_STATE_PRESENT | (powered ? SCARD_STATE_INUSE : SCARD_STATE_UNPOWERED);
}

CSCardReader::CSCardReader(CSCardContext* context, const hid_device_info* device, int /*reserved*/,
                           const char* namePrefix, const char* displayName)
    : m_context(context), m_namePrefix(namePrefix != nullptr ? namePrefix : "") {
  if (device == nullptr || device->path == nullptr) {
    logMessage(kLogEntry, "CSCardReader::CSCardReader() hdi->path='%s', unable to open!", "(null)");
    throw 1;
  }
  std::unique_ptr<hid_device, HidDeviceCloser> opened(hid_open_path(device->path));
  if (!opened) {
    logMessage(kLogEntry, "CSCardReader::CSCardReader() hdi->path='%s', unable to open!", device->path);
    throw 1;
  }

  m_path = device->path;
  m_vendorId = device->vendor_id;
  m_productId = device->product_id;
  m_releaseNumber = device->release_number;
  m_usagePage = device->usage_page;
  m_usage = device->usage;
  m_interfaceNumber = static_cast<std::uint16_t>(device->interface_number);
  m_manufacturer = narrow(device->manufacturer_string);
  m_product = narrow(device->product_string);
  m_serialNumber = narrow(device->serial_number);

  m_name = m_namePrefix;
  if (displayName != nullptr && displayName[0] != '\0') {
    m_name += displayName;
  } else {
    m_name += narrow(device->manufacturer_string) + " " + narrow(device->product_string);
  }

  const std::string lockName = readerLockName(m_path);
  // The reader's locks are bytes of the device node, which the HID path
  // names (/dev/hidrawN). A path that names no file keeps lock files of the
  // user's own (a HID layer of tests without nodes).
  if (m_path[0] == '/') bindDeviceLocks(lockName, m_path);
  logMessage(kLogEntry, "Creating named mutex (%s) for reader (%s)", lockName.c_str(), getName().c_str());
  m_txMutex = std::make_unique<NamedMutex>(lockName, NamedMutexScope::kUser);
  m_hidMutex = std::make_unique<NamedMutex>(lockName + "_hid", NamedMutexScope::kUser);
  m_rdrMutex = std::make_unique<NamedMutex>(lockName + "_rdr", NamedMutexScope::kUser);
  logMessage(kLogEntry, "Named mutex created");
  // The in-flight record: the device's own record when its set-up made one
  // (shared by everybody who can open the device), else the user's.
  if (m_path[0] == '/') {
    m_inFlight = std::make_unique<SharedRecord>(m_path);
    if (m_inFlight->isOpen()) {
      m_inFlightRecord = static_cast<std::uint8_t*>(m_inFlight->data()) + kDeviceRecordInFlight;
      m_nodeMarkRecord =
          reinterpret_cast<NodeMark*>(static_cast<std::uint8_t*>(m_inFlight->data()) + kDeviceRecordNodeMark);
    } else {
      m_settleEveryExchange = g_settleWithoutRecord.load();
      m_leavesNodeMark = true;
      static std::atomic<bool> said{false};
      if (!said.exchange(true)) {
        logMessage(kLogError,
                   "CSCardReader: no device record for %s in %s; exchanges in flight are known to this "
                   "user's processes only, the device's locks still exclude everybody; every exchange "
                   "settles the device first",
                   m_path.c_str(), kDeviceRecordFolder);
      }
    }
  }
  if (m_inFlightRecord == nullptr) {
    m_inFlight = std::make_unique<SharedRecord>(lockName + "_hid", NamedMutexScope::kUser, sizeof(InFlightRecord));
    if (m_inFlight->isOpen()) m_inFlightRecord = m_inFlight->data();
  }
  // The device's index, held for the reader's life once the registry chose it.
  m_sharedIndex = SharedIndex::forDevice(m_path);
  m_hidDevice = opened.release();
}

CSCardReader::~CSCardReader() {
  logMessage(kLogEntry, "Closing hid device 0x%08X",
             static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(m_hidDevice)));
  // The card object goes first, while the device handle and the locks it might reach through the
  // reader still exist.
  m_card.reset();
  if (m_hidDevice != nullptr) hid_close(m_hidDevice);
  m_hidDevice = nullptr;
  m_txMutex.reset();
  m_hidMutex.reset();
  m_rdrMutex.reset();
  logMessage(kLogEntry, "Closed hid device");
}

bool CSCardReader::lockReader() {
  // A holder keeps the reader for one operation; the longest legitimate one
  // is bounded by the exchanges' first-report time-out. Past the bound the
  // call that needed the reader fails (counted as an unusable lock).
  const int boundMs = g_firstReportTimeoutMs.load() + kHidLockMarginMs;
  const std::uint32_t unusableBefore = unusableLockWaits();
  // Right after a wait that gave up, only tried: a call pays the bound once.
  const std::uint64_t gaveUpAt = m_rdrGaveUpAt.load();
  const bool justGaveUp = gaveUpAt != 0 && tickMs() - gaveUpAt < kAfterGiveUpMs;
  if (justGaveUp ? m_rdrMutex->tryWait() : m_rdrMutex->Wait(static_cast<std::uint32_t>(boundMs))) {
    m_rdrGaveUpAt.store(0);
    return true;
  }
  // Cut short by the caller's deadline: the caller answers without the reader.
  if (LockWaitDeadline::lastWaitCutShort()) return false;
  if (unusableLockWaits() == unusableBefore) {
    if (!justGaveUp) {
      logMessage(kLogError,
                 "CSCardReader::lockReader(): %s held by another process for more than %d ms; the call fails",
                 getName().c_str(), boundMs);
      m_rdrGaveUpAt.store(tickMs());
    }
    countLockWaitPastBound();
  }
  return false;
}

bool CSCardReader::lockReaderFor(std::uint32_t ms) {
  const UnusableLocksIgnored quiet;
  return m_rdrMutex->Wait(ms);
}

void CSCardReader::unlockReader() { m_rdrMutex->Signal(); }

std::string CSCardReader::getName() const {
  // Room for any 32-bit index: the longest, -2147483648, takes 12 bytes with its terminator.
  char index[16];
  std::snprintf(index, sizeof index, "%02d", static_cast<int>(m_index));
  return m_name + " " + index;
}

std::string CSCardReader::getPath() const { return m_path; }

std::int32_t CSCardReader::getIndex() const { return m_index; }

void CSCardReader::setIndex(std::int32_t index) { m_index = index; }

CSCardCard* CSCardReader::getCard() const { return m_card.get(); }

bool CSCardReader::lockTransaction() { return m_txMutex->Wait(); }

bool CSCardReader::unlockTransaction() {
  m_txMutex->Signal();
  return true;
}

bool CSCardReader::getReaderState(SCARD_READERSTATE* record) {
  SCARD_READERSTATE local{};
  if (record != nullptr) local.dwCurrentState = record->dwCurrentState;
  const bool result = getStatus(&local);
  if (record != nullptr) {
    // Copied whatever getStatus returned. If it left the local record untouched, the caller
    // receives a zero event state and an ATR length of 0; bytes of rgbAtr beyond cbAtr keep their
    // old content.
    record->dwEventState = local.dwEventState;
    const std::size_t n = std::min<std::size_t>(local.cbAtr, sizeof record->rgbAtr);
    record->cbAtr = n;
    std::memcpy(record->rgbAtr, local.rgbAtr, n);
  }
  return result;
}

bool CSCardReader::isHandleValid() { return hidQueryProductString(m_hidDevice, 2048); }

bool CSCardReader::finishReaderState(SCARD_READERSTATE* record, std::uint32_t stateBits) {
  // Callers usually pass the last dwEventState back as dwCurrentState, changed bit included, and
  // that bit must not count as a difference. With 0x00050122 passed in, 0x0120 is compared, so a
  // card still present and in use is unchanged. The event count in the upper half takes no part in
  // the comparison.
  record->dwCurrentState &= ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  const bool changed = (record->dwCurrentState & 0xFFFF) != stateBits;
  record->dwEventState = (changed ? SCARD_STATE_CHANGED : 0) |
                         (static_cast<DWORD>(m_eventCount) << 16) | stateBits;
  return changed;
}

std::vector<std::uint8_t> CSCardReader::frameCommand(std::uint8_t code, const std::uint8_t* data,
                                                     std::uint16_t length) {
  std::vector<std::uint8_t> frame;
  frame.reserve(kFrameHeader + length);
  frame.push_back(0x01);
  frame.push_back(code);
  // High byte first: a length of 300 (0x012C) is stored as 0x01, 0x2C.
  frame.push_back(static_cast<std::uint8_t>(length >> 8));
  frame.push_back(static_cast<std::uint8_t>(length & 0xFF));
  if (data != nullptr && length > 0) frame.insert(frame.end(), data, data + length);
  return frame;
}

bool CSCardReader::sendRawCommand(const std::uint8_t* command, std::int32_t length,
                                  std::vector<std::uint8_t>* response, std::uint32_t* responseLength,
                                  bool readResponse) {
  if (command == nullptr || length <= 0) {
    logMessage(kLogError, "CSCardReader::sendRawCommand: no command (%d bytes)", static_cast<int>(length));
    if (readResponse && responseLength != nullptr) *responseLength = 0;
    return false;
  }
  if (readResponse && (response == nullptr || responseLength == nullptr)) {
    logMessage(kLogEvent,
               "CSCardReader::sendRawCommand: no output is required. Reading response and throwing it away\n");
  }
  // The answer is gathered in a local buffer, so on failure the caller's response keeps its
  // content and only the length is set to 0.
  std::vector<std::uint8_t> blocks;
  std::size_t received = 0;
  const bool ok = transact(command, static_cast<std::size_t>(length), readResponse, &blocks, &received);
  if (!readResponse) return ok;
  if (!ok) {
    if (responseLength != nullptr) *responseLength = 0;
    return false;
  }
  // The size handed out covers header and padding: 70 data bytes make a 74-byte frame in two
  // reports, so 128 bytes are returned. exchange() is the call that strips both.
  if (response != nullptr && responseLength != nullptr) {
    *responseLength = static_cast<std::uint32_t>(blocks.size());
    *response = std::move(blocks);
  }
  return true;
}

bool CSCardReader::exchange(const std::uint8_t* command, std::size_t length, std::vector<std::uint8_t>* data) {
  if (command == nullptr || length == 0 || length > 0x7FFFFFFF) return false;
  std::vector<std::uint8_t> blocks;
  std::size_t received = 0;
  if (!transact(command, length, true, &blocks, &received)) return false;
  if (data == nullptr) return true;
  // transact() guarantees the header was received.
  const std::size_t declared = (static_cast<std::size_t>(blocks[2]) << 8) | blocks[3];
  // transact succeeds even when follow-up reports stay away, so truncation is caught here.
  // received leaves out the zero padding: with 100 bytes declared and only the first report in,
  // 104 > 64 fails although the header was fine.
  if (declared + kFrameHeader > received) {
    logMessage(kLogError, "CSCardReader::exchange: response declares %u data bytes, %u received",
               static_cast<unsigned>(declared), static_cast<unsigned>(received - kFrameHeader));
    return false;
  }
  data->assign(blocks.begin() + kFrameHeader, blocks.begin() + kFrameHeader + declared);
  return true;
}

void CSCardReader::markInFlight(std::uint32_t state) {
  if (m_inFlightRecord == nullptr) return;
  auto* record = static_cast<InFlightRecord*>(m_inFlightRecord);
  if (state == kWriting) {
    record->sinceNs = nowNs();
    // For the log only; looked up once (a system call), so a child of
    // fork() shows its parent's.
    static const auto pid = static_cast<std::uint32_t>(getpid());
    record->pid = pid;
  }
  // The state last, as one store after the others: a holder that dies
  // between the stores leaves the old state or the whole new record.
  __atomic_store_n(&record->state, state, __ATOMIC_RELEASE);
}

void CSCardReader::clearInFlight() {
  if (m_inFlightRecord == nullptr) return;
  __atomic_store_n(&static_cast<InFlightRecord*>(m_inFlightRecord)->state, kIdle, __ATOMIC_RELEASE);
}

bool CSCardReader::writeReports(const std::uint8_t* command, std::size_t length) {
  // Byte 0 is never written again and stays 0, the report number; the data begins at byte 1.
  std::uint8_t report[kReportSize] = {};
  // Every report goes out as 65 bytes; the tail of the last piece is zeroed
  // here, since hidraw sends a short write as it is.
  for (std::size_t pos = 0; pos < length; pos += kReportData) {
    // A 70-byte command goes out as 64 bytes, then 6 bytes followed by 58 zeros.
    const std::size_t piece = std::min(kReportData, length - pos);
    std::memcpy(report + 1, command + pos, piece);
    if (piece < kReportData) std::memset(report + 1 + piece, 0, kReportData - piece);
    logMessage(kLogEntry, "Writing %d bytes", static_cast<int>(kReportSize));
    const int written = hid_write(m_hidDevice, report, kReportSize);
    logMessage(kLogEntry, "Written %d bytes", written);
    // hid_write counts the report number as well, so a full report returns 65; the -1 of an error
    // also lands here. Reports already sent are not taken back, so the device may be left with
    // part of a frame.
    if (written < static_cast<int>(kReportSize)) {
      logMessage(kLogError, "hid_write error: bytesToWrite = %d, bytesWritten = %d",
                 static_cast<int>(kReportSize), written);
      logMessage(kLogError, "hid_error: %s", hidErrorText(m_hidDevice).c_str());
      return false;
    }
  }
  return true;
}

bool CSCardReader::readFrame(int firstTimeoutMs, std::vector<std::uint8_t>& frame) {
  frame.clear();
  std::uint8_t block[kReportData] = {};
  bool cut = false;
  const std::uint32_t first = LockWaitDeadline::boundedWait(static_cast<std::uint32_t>(std::max(firstTimeoutMs, 0)),
                                                            kLookFirstReportFloorMs, &cut);
  int n = hid_read_timeout(m_hidDevice, block, kReportData, static_cast<int>(first));
  if (n == 0 && cut) LockWaitDeadline::noteCutShort();
  if (n <= 0) return false;
  std::size_t received = std::min(static_cast<std::size_t>(n), kReportData);
  frame.assign(block, block + received);
  if (received < kFrameHeader) return true;
  const std::size_t total = ((static_cast<std::size_t>(block[2]) << 8) | block[3]) + kFrameHeader;
  while (received < total) {
    n = hid_read_timeout(m_hidDevice, block, kReportData, kNextReportTimeoutMs);
    if (n <= 0) break;
    const std::size_t got = std::min(static_cast<std::size_t>(n), kReportData);
    frame.insert(frame.end(), block, block + got);
    received += got;
  }
  return true;
}

int CSCardReader::firstReportTimeout() const {
  // Right after an exchange that got no answer within the whole time-out
  // (the look at the slot that follows a failed command, say), a device
  // that still does not answer at once is not waited for again.
  const std::uint64_t stalledAt = m_stalledAtMs.load();
  const bool justStalled = stalledAt != 0 && tickMs() - stalledAt < kAfterStallWindowMs;
  return justStalled ? kAfterStallTimeoutMs : g_firstReportTimeoutMs.load();
}

bool CSCardReader::nodeMarkMoved(NodeMark* now) {
  if (m_nodeMarkRecord == nullptr || !readNodeMark(m_path, now)) return false;
  // Read under the exchange lock, as every note of it is written.
  return *now != *m_nodeMarkRecord;
}

void CSCardReader::noteNodeMark(const NodeMark& mark) {
  if (m_nodeMarkRecord != nullptr) *m_nodeMarkRecord = mark;
}

void CSCardReader::leaveMark() {
  if (!m_leavesNodeMark || leaveNodeMark(m_path)) return;
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    logMessage(kLogError,
               "CSCardReader: the time of %s cannot be set; processes that use the device's record do not "
               "learn of this process's exchanges",
               m_path.c_str());
  }
}

bool CSCardReader::settleDeadExchange(int firstTimeoutMs) {
  // Without the device's record nobody can vouch for the device: the
  // probes go out before every exchange (see reader.h).
  const bool always = m_settleEveryExchange;
  if (m_inFlightRecord == nullptr) return always ? settleWithProbes(firstTimeoutMs) : true;
  // An exchange of a process without the record came since the last one
  // with it: whatever it left on the way is read and dropped first.
  NodeMark mark;
  if (nodeMarkMoved(&mark)) {
    logMessage(kLogEvent,
               "CSCardReader::sendRawCommand: a process without the device's record exchanged since; settling "
               "the device first");
    if (!settleWithProbes(firstTimeoutMs)) return false;
    noteNodeMark(mark);
  }
  auto* shared = static_cast<InFlightRecord*>(m_inFlightRecord);
  InFlightRecord record{};
  record.state = __atomic_load_n(&shared->state, __ATOMIC_ACQUIRE);
  if (record.state != kWriting && record.state != kAnswerDue) return always ? settleWithProbes(firstTimeoutMs) : true;
  record.pid = shared->pid;
  record.sinceNs = shared->sinceNs;
  const std::uint64_t boundNs = static_cast<std::uint64_t>(g_firstReportTimeoutMs.load()) * 1000000u;
  const std::uint64_t now = nowNs();
  const std::uint64_t ageNs = now > record.sinceNs ? now - record.sinceNs : 0;
  logMessage(kLogError,
             "CSCardReader::sendRawCommand: an exchange of process %u, begun %llu ms ago, was left %s; "
             "settling the device first",
             static_cast<unsigned>(record.pid), static_cast<unsigned long long>(ageNs / 1000000u),
             record.state == kWriting ? "half written" : "unanswered");
  if (ageNs >= boundNs) {
    // Its answer came long ago, into every handle open then, or never comes.
    clearInFlight();
    return always ? settleWithProbes(firstTimeoutMs) : true;
  }
  if (record.state == kWriting) {
    const std::uint64_t ageMs = ageNs / 1000000u;
    if (ageMs < kPartialFrameDropMs) {
      sleepMs(static_cast<std::uint32_t>(kPartialFrameDropMs - ageMs));
    }
  }
  return settleWithProbes(firstTimeoutMs);
}

// A probe (one report) whose write failed did not go out: it leaves
// nothing half written. Left marked "writing", it would make the next
// holder (a process that opens the device once it is back, a new
// simulator's first exchange) wait out kPartialFrameDropMs for nothing.
bool CSCardReader::probeNotSent() {
  clearInFlight();
  return false;
}

bool CSCardReader::settleWithEcho(int timeoutMs) {
  std::uint8_t nonce[kEchoNonceSize];
  int probes = 0;
  // Each probe carries a nonce of its own; only the answer to the last one
  // written settles the device (the device answers in order, so nothing
  // written before it is still on the way then).
  const auto sendProbe = [&]() {
    makeNonce(nonce, sizeof nonce);
    const std::vector<std::uint8_t> probe = m_echoProbe.frame(nonce);
    // The probe is in flight now; a holder that dies meanwhile leaves it to
    // the next, whose nonce differs.
    markInFlight(kWriting);
    if (probe.empty() || !writeReports(probe.data(), probe.size())) return false;
    markInFlight(kAnswerDue);
    ++probes;
    return true;
  };
  if (!sendProbe()) return probeNotSent();
  int dropped = 0;
  bool frameSinceProbe = false;  // a frame that was not the answer came since the last probe
  for (int i = 0; i < kMaxSettleFrames; ++i) {
    // The first frame may be a dead command's answer, still the card's time
    // away; the device answers the probe at once after it. When what came
    // since the probe was not its answer and nothing follows shortly, that
    // answer was lost or broken on the way (a report cut short, a frame
    // taken apart by the rest of a dead answer): a fresh probe goes out
    // rather than a long wait for an answer that does not come.
    const bool mayResend = frameSinceProbe && probes < kMaxProbeRounds;
    const int waitMs = i == 0 ? timeoutMs : mayResend ? kEchoResendAfterMs : kProbeAnswerTimeoutMs;
    std::vector<std::uint8_t> frame;
    if (!readFrame(waitMs, frame)) {
      if (mayResend && !LockWaitDeadline::lastWaitCutShort()) {
        if (!sendProbe()) return probeNotSent();
        frameSinceProbe = false;
        continue;
      }
      logMessage(kLogError, "CSCardReader::sendRawCommand: the device did not answer the settling probe");
      if (i == 0 && !LockWaitDeadline::lastWaitCutShort()) m_stalledAtMs.store(tickMs());
      return false;
    }
    if (frame.size() >= kFrameHeader && m_echoProbe.answers(frame.data(), frame.size(), nonce)) {
      if (dropped > 0 || probes > 1 || !m_settleEveryExchange) {
        logMessage(kLogEvent,
                   "CSCardReader::sendRawCommand: device settled, %d frames of the dead exchange dropped, %d "
                   "probes",
                   dropped, probes);
      }
      clearInFlight();
      return true;
    }
    ++dropped;
    frameSinceProbe = true;
  }
  logMessage(kLogError, "CSCardReader::sendRawCommand: the device keeps sending; not settled");
  return false;
}

bool CSCardReader::settleWithProbes(int timeoutMs) {
  const SettleProbe& first = m_settleProbes[0];
  const SettleProbe& second = m_settleProbes[1];
  hidFlushInput(m_hidDevice);
  if (m_echoProbe.frame != nullptr && m_echoProbe.answers != nullptr) return settleWithEcho(timeoutMs);
  if (first.frame.empty() || second.frame.empty() || first.answers == nullptr || second.answers == nullptr) {
    // Nothing to ask the device. Without the device's record there is no
    // dead exchange known to wait for (a kind without probes cannot settle
    // before every exchange); otherwise whatever comes within the time-out
    // is the dead exchange's.
    const bool deadKnown =
        m_inFlightRecord != nullptr &&
        __atomic_load_n(&static_cast<InFlightRecord*>(m_inFlightRecord)->state, __ATOMIC_ACQUIRE) != kIdle;
    if (m_settleEveryExchange && !deadKnown) return true;
    std::vector<std::uint8_t> frame;
    // Cut short by the caller's deadline: still in flight for the next one.
    if (!readFrame(timeoutMs, frame) && LockWaitDeadline::lastWaitCutShort()) return false;
    clearInFlight();
    return true;
  }
  // The first frame may be the dead command's answer, still the card's
  // time away; the device answers the probes at once after it, so later
  // frames are awaited as follow-up reports are (a probe's answer that a
  // fault made unrecognisable must not hold the device for long).
  // The probes are in flight now; a holder that dies meanwhile leaves them
  // to the next.
  markInFlight(kWriting);
  if (!writeReports(first.frame.data(), first.frame.size())) return probeNotSent();
  markInFlight(kAnswerDue);
  bool secondSent = false;
  bool lastWasFirst = false;
  bool probeUnanswered = false;  // a probe went out, no frame read since
  int rounds = 1;
  int probes = 1;
  int dropped = 0;
  for (int i = 0; i < kMaxSettleFrames; ++i) {
    std::vector<std::uint8_t> frame;
    const int waitMs = i == 0 ? timeoutMs : probeUnanswered ? kProbeAnswerTimeoutMs : kNextReportTimeoutMs;
    probeUnanswered = false;
    if (!readFrame(waitMs, frame)) {
      // Nothing more after frames that did not end the settle: a probe's
      // answer was lost or broken on the way. The pair starts again (the
      // device answers in order, so whatever was on its way comes before
      // the new first probe's answer).
      if (i > 0 && rounds < kMaxProbeRounds && !LockWaitDeadline::lastWaitCutShort()) {
        markInFlight(kWriting);
        if (!writeReports(first.frame.data(), first.frame.size())) return probeNotSent();
        markInFlight(kAnswerDue);
        ++rounds;
        ++probes;
        secondSent = false;
        lastWasFirst = false;
        probeUnanswered = true;
        continue;
      }
      logMessage(kLogError, "CSCardReader::sendRawCommand: the device did not answer the settling probes");
      // A device that answers nothing within the whole time-out is not
      // waited for again by the exchanges that follow at once.
      if (i == 0 && !LockWaitDeadline::lastWaitCutShort()) m_stalledAtMs.store(tickMs());
      return false;
    }
    const bool isFirst = frame.size() >= kFrameHeader && first.answers(frame.data(), frame.size());
    const bool isSecond = frame.size() >= kFrameHeader && second.answers(frame.data(), frame.size());
    if (secondSent && isSecond && lastWasFirst) {
      // The settle before every exchange (no device record) says so only
      // when it found something.
      if (dropped > 0 || rounds > 1 || !m_settleEveryExchange) {
        logMessage(kLogEvent,
                   "CSCardReader::sendRawCommand: device settled, %d frames of the dead exchange dropped, %d "
                   "probes",
                   dropped, probes);
      }
      clearInFlight();
      return true;
    }
    if (!secondSent && isFirst) {
      markInFlight(kWriting);
      if (!writeReports(second.frame.data(), second.frame.size())) return probeNotSent();
      markInFlight(kAnswerDue);
      ++probes;
      secondSent = true;
      probeUnanswered = true;
    } else {
      ++dropped;
    }
    lastWasFirst = isFirst;
  }
  logMessage(kLogError, "CSCardReader::sendRawCommand: the device keeps sending; not settled");
  return false;
}

// Takes the machine-wide HID lock within its bound (see reader.h); false
// when the exchange goes on without it.
bool CSCardReader::takeMachineLock(NamedMutex& machineLock) {
  const std::uint64_t now = tickMs();
  const std::uint64_t stalledUntil = g_machineLockStalledUntil.load();
  bool taken;
  {
    // Whatever the machine-wide lock's folder is like, the exchange is kept
    // apart by the device's own lock: an unusable one does not fail the call.
    UnusableLocksIgnored quiet;
    taken = now < stalledUntil ? machineLock.tryWait()
                               : machineLock.Wait(static_cast<std::uint32_t>(kMachineLockWaitMs));
  }
  if (taken) return true;
  if (now >= stalledUntil && !LockWaitDeadline::lastWaitCutShort()) {
    g_machineLockStalledUntil.store(now + kMachineLockStallMs);
    logMessage(kLogError,
               "CSCardReader::sendRawCommand: the machine-wide HID lock (%s) was not free within %d ms; "
               "exchanges go on under the reader's own HID lock",
               machineLock.isOpen() ? machineLock.path().c_str() : "unusable", kMachineLockWaitMs);
  }
  return false;
}

bool CSCardReader::transact(const std::uint8_t* command, std::size_t length, bool readResponse,
                            std::vector<std::uint8_t>* blocks, std::size_t* received) {
  NamedMutex machineLock(kMachineHidLockName, NamedMutexScope::kMachine);
  const bool machineHeld = !m_outsideMachineLock && takeMachineLock(machineLock);

  logMessage(kLogEntry, "Sending Raw Command: %d", static_cast<int>(length));
  logHexDump("command", command, length);

  // The longest a legitimate holder keeps the device: its answer's first
  // report, and a margin for the follow-up reports and the settling.
  const int hidBoundMs = g_firstReportTimeoutMs.load() + kHidLockMarginMs;
  const std::uint32_t unusableBefore = unusableLockWaits();
  if (!m_hidMutex->Wait(static_cast<std::uint32_t>(hidBoundMs))) {
    if (!LockWaitDeadline::lastWaitCutShort())
      logMessage(kLogError, "CSCardReader::sendRawCommand: the reader's HID lock %s within %d ms; nothing sent",
               unusableLockWaits() != unusableBefore ? "cannot be used" : "was not free", hidBoundMs);
    if (machineHeld) machineLock.Signal();
    return false;
  }
  // Before anything goes out, the settle's probes included.
  leaveMark();
  bool ok = settleDeadExchange(firstReportTimeout());
  // A stale answer (from an exchange that ended early) must not be taken
  // for this command's.
  hidFlushInput(m_hidDevice);

  if (ok) {
    markInFlight(kWriting);
    ok = writeReports(command, length);
    if (ok && readResponse) {
      markInFlight(kAnswerDue);
    } else {
      // No answer to wait for (a short write leaves at most part of a frame,
      // which the device drops).
      clearInFlight();
    }
  }

  if (ok && !readResponse) {
    logMessage(kLogEvent, "CSCardReader::sendRawCommand: output shall not be read\n");
  } else if (ok) {
    std::uint8_t block[kReportData] = {};
    // A look bounded by the caller's deadline waits no longer than that
    // (a device that is not stalled answers a status query at once).
    bool cut = false;
    const int firstTimeout = static_cast<int>(LockWaitDeadline::boundedWait(
        static_cast<std::uint32_t>(firstReportTimeout()), kLookFirstReportFloorMs, &cut));
    int n = hid_read_timeout(m_hidDevice, block, kReportData, firstTimeout);
    bool incomplete = false;  // a frame begun and not read to its end
    // A read that the caller's deadline cut short says nothing of a stall.
    if (!(n == 0 && cut)) m_stalledAtMs.store(n == 0 ? tickMs() : 0);
    // No answer: the device is gone, or it did not answer within the whole
    // time-out; no later holder has anything left to wait for. Otherwise the
    // record stays until the last report of the answer is read: a holder
    // killed in the middle of a long answer leaves the rest of it on its way.
    // A read cut short by a deadline leaves it too: the answer may still come.
    if (n == 0 && cut) {
      LockWaitDeadline::noteCutShort();
      incomplete = true;
    } else if (n <= 0) {
      clearInFlight();
    }
    logMessage(kLogEntry, "Read %d bytes", n);
    if (n < 0) {
      logMessage(kLogError, "recvLen < 0 in hid_read line %d", 285);
      logMessage(kLogError, "hid_error: %s", hidErrorText(m_hidDevice).c_str());
      ok = false;
    } else if (n == 0) {
      logMessage(kLogError, "CSCardReader::sendRawCommand: no response within %d ms", firstTimeout);
      ok = false;
    } else if (static_cast<std::size_t>(n) < kFrameHeader) {
      logMessage(kLogError, "CSCardReader::sendRawCommand: first report holds only %d bytes", n);
      ok = false;
      // The rest of its frame may still be on the way.
      incomplete = true;
    } else if (block[1] != 0x00) {
      logMessage(kLogError, "HID report delivers info about error condition: %02X", block[1]);
      logMessage(kLogError, "Full HID report follows (hex dump)");
      logHexDump("HID report", block, kReportData);
      ok = false;
    }
    bool trailing = false;
    if (ok) {
      const std::size_t first = std::min(static_cast<std::size_t>(n), kReportData);
      blocks->assign(block, block + kReportData);
      *received = first;
      const std::size_t total = ((static_cast<std::size_t>(block[2]) << 8) | block[3]) + kFrameHeader;
      bool lastShort = first < kReportData;
      while (*received < total) {
        std::uint8_t next[kReportData] = {};
        n = hid_read_timeout(m_hidDevice, next, kReportData, kNextReportTimeoutMs);
        logMessage(kLogEntry, "Read %d bytes", n);
        if (n == 0) {
          logMessage(kLogDetail, "hid_read_timeout returned no more data");
          break;
        }
        if (n < 0) {
          logMessage(kLogError, "recvLen < 0 in hid_read_timeout line %d", 316);
          logMessage(kLogError, "hid_error: %s", hidErrorText(m_hidDevice).c_str());
          ok = false;
          break;
        }
        if (lastShort) {
          // A short report is only valid as the last one: after it the
          // position of every later byte in the frame is unknown.
          logMessage(kLogError, "CSCardReader::sendRawCommand: report after a short report");
          ok = false;
          incomplete = true;
          break;
        }
        const std::size_t got = std::min(static_cast<std::size_t>(n), kReportData);
        blocks->insert(blocks->end(), next, next + kReportData);
        *received += got;
        lastShort = got < kReportData;
      }
      if (ok && m_echoProbe.frame == nullptr) {
        // A device settled with two probes of fixed answers can have been
        // taken for settled by answers that others left (a chain of
        // holders killed during their settles): the probes' own answers
        // then come after the settle, the first of them read as this
        // command's. A report already waiting behind the answer shows it;
        // the exchange then fails rather than hand on what may not be its
        // answer, and the next one settles the device.
        std::uint8_t extra[kReportData] = {};
        if (hid_read_timeout(m_hidDevice, extra, kReportData, 0) > 0) {
          logMessage(kLogError,
                     "CSCardReader::sendRawCommand: a report came after the answer; the answer may be "
                     "another exchange's, dropped");
          ok = false;
          trailing = true;
        }
      }
      if (ok) logHexDump("response", blocks->data(), blocks->size());
    }
    // The whole answer is read, or none came, or a follow-up report did not
    // come within its second. After a report behind it, a report cut short
    // (the position of everything after it is unknown) or a first report
    // that the caller's deadline did not wait for, more of the answer may
    // still be on the way: the exchange stays in flight, and the next one
    // settles the device first.
    if (!trailing && !incomplete) clearInFlight();
    if (!ok) blocks->clear();
  }

  m_hidMutex->Signal();
  if (machineHeld) machineLock.Signal();
  return ok;
}

}  // namespace morvex
