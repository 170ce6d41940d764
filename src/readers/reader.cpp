#include "readers/reader.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "card/card.h"
#include "diag/log.h"
#include "platform/hid_services.h"
#include "platform/named_mutex.h"

namespace morvex {

const char* const kMachineHidLockName = "Yewmoq\\_DXZFSGF_CLU_SRIXP_UDS_XKWE_";

namespace {

constexpr std::size_t kReportSize = 65;  // report number + 64 data bytes
constexpr std::size_t kReportData = 64;
constexpr std::size_t kFrameHeader = 4;

std::atomic<int> g_firstReportTimeoutMs{kFirstReportTimeoutMs};

// A wide string from hidapi narrowed unit by unit (low 8 bits of each).
std::string narrow(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != L'\0'; ++text) out.push_back(static_cast<char>(static_cast<unsigned>(*text) & 0xFF));
  return out;
}

std::string hidErrorText(hid_device* device) {
  const wchar_t* e = hid_error(device);
  return e != nullptr ? narrow(e) : std::string("(none)");
}

struct HidDeviceCloser {
  void operator()(hid_device* d) const {
    if (d != nullptr) hid_close(d);
  }
};

}  // namespace

void setFirstReportTimeoutForTesting(int ms) {
  g_firstReportTimeoutMs.store(ms > 0 ? ms : kFirstReportTimeoutMs);
}

std::string readerLockName(const std::string& devicePath) {
  std::string name = "ZOTRUM_" + devicePath + "_MTX";
  for (char& c : name) {
    if (std::strchr("\\/&*:?;|<>", c) != nullptr && c != '\0') c = '_';
  }
  return name;
}

std::uint32_t slotStateBits(bool present, bool powered, bool atrKnown) {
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

  m_name = m_namePrefix;
  if (displayName != nullptr && displayName[0] != '\0') {
    m_name += displayName;
  } else {
    m_name += narrow(device->manufacturer_string) + " " + narrow(device->product_string);
  }

  const std::string lockName = readerLockName(m_path);
  logMessage(kLogEntry, "Creating named mutex (%s) for reader (%s)", lockName.c_str(), getName().c_str());
  m_txMutex = std::make_unique<NamedMutex>(lockName, NamedMutexScope::kUser);
  m_hidMutex = std::make_unique<NamedMutex>(lockName + "_hid", NamedMutexScope::kUser);
  m_rdrMutex = std::make_unique<NamedMutex>(lockName + "_rdr", NamedMutexScope::kUser);
  logMessage(kLogEntry, "Named mutex created");
  m_hidDevice = opened.release();
}

CSCardReader::~CSCardReader() {
  logMessage(kLogEntry, "Closing hid device 0x%08X",
             static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(m_hidDevice)));
  m_card.reset();
  if (m_hidDevice != nullptr) hid_close(m_hidDevice);
  m_hidDevice = nullptr;
  m_txMutex.reset();
  m_hidMutex.reset();
  m_rdrMutex.reset();
  logMessage(kLogEntry, "Closed hid device");
}

void CSCardReader::lockReader() { m_rdrMutex->Wait(); }

void CSCardReader::unlockReader() { m_rdrMutex->Signal(); }

std::string CSCardReader::getName() const {
  char index[16];
  std::snprintf(index, sizeof index, "%02d", static_cast<int>(m_index));
  return m_name + " " + index;
}

std::string CSCardReader::getPath() const { return m_path; }

std::int32_t CSCardReader::getIndex() const { return m_index; }

void CSCardReader::setIndex(std::int32_t index) { m_index = index; }

CSCardCard* CSCardReader::getCard() const { return m_card.get(); }

bool CSCardReader::lockTransaction() {
  m_txMutex->Wait();
  return true;
}

bool CSCardReader::unlockTransaction() {
  m_txMutex->Signal();
  return true;
}

bool CSCardReader::getReaderState(SCARD_READERSTATE* record) {
  SCARD_READERSTATE local{};
  if (record != nullptr) local.dwCurrentState = record->dwCurrentState;
  const bool result = getStatus(&local);
  if (record != nullptr) {
    record->dwEventState = local.dwEventState;
    const std::size_t n = std::min<std::size_t>(local.cbAtr, sizeof record->rgbAtr);
    record->cbAtr = n;
    std::memcpy(record->rgbAtr, local.rgbAtr, n);
  }
  return result;
}

bool CSCardReader::isHandleValid() { return hidQueryProductString(m_hidDevice, 2048); }

bool CSCardReader::finishReaderState(SCARD_READERSTATE* record, std::uint32_t stateBits) {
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
  std::vector<std::uint8_t> blocks;
  std::size_t received = 0;
  const bool ok = transact(command, static_cast<std::size_t>(length), readResponse, &blocks, &received);
  if (!readResponse) return ok;
  if (!ok) {
    if (responseLength != nullptr) *responseLength = 0;
    return false;
  }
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
  if (declared + kFrameHeader > received) {
    logMessage(kLogError, "CSCardReader::exchange: response declares %u data bytes, %u received",
               static_cast<unsigned>(declared), static_cast<unsigned>(received - kFrameHeader));
    return false;
  }
  data->assign(blocks.begin() + kFrameHeader, blocks.begin() + kFrameHeader + declared);
  return true;
}

bool CSCardReader::transact(const std::uint8_t* command, std::size_t length, bool readResponse,
                            std::vector<std::uint8_t>* blocks, std::size_t* received) {
  NamedMutex machineLock(kMachineHidLockName, NamedMutexScope::kMachine);
  machineLock.Wait();

  logMessage(kLogEntry, "Sending Raw Command: %d", static_cast<int>(length));
  logHexDump("command", command, length);

  std::uint8_t report[kReportSize] = {};
  bool ok = true;

  m_hidMutex->Wait();
  // A stale answer (from an exchange that ended early) must not be taken
  // for this command's.
  hidFlushInput(m_hidDevice);

  // Every report goes out as 65 bytes; the tail of the last piece is zeroed
  // here, since hidraw sends a short write as it is.
  for (std::size_t pos = 0; pos < length; pos += kReportData) {
    const std::size_t piece = std::min(kReportData, length - pos);
    std::memcpy(report + 1, command + pos, piece);
    if (piece < kReportData) std::memset(report + 1 + piece, 0, kReportData - piece);
    logMessage(kLogEntry, "Writing %d bytes", static_cast<int>(kReportSize));
    const int written = hid_write(m_hidDevice, report, kReportSize);
    logMessage(kLogEntry, "Written %d bytes", written);
    if (written < static_cast<int>(kReportSize)) {
      logMessage(kLogError, "hid_write error: bytesToWrite = %d, bytesWritten = %d",
                 static_cast<int>(kReportSize), written);
      logMessage(kLogError, "hid_error: %s", hidErrorText(m_hidDevice).c_str());
      ok = false;
      break;
    }
  }

  if (ok && !readResponse) {
    logMessage(kLogEvent, "CSCardReader::sendRawCommand: output shall not be read\n");
  } else if (ok) {
    std::uint8_t block[kReportData] = {};
    const int firstTimeout = g_firstReportTimeoutMs.load();
    int n = hid_read_timeout(m_hidDevice, block, kReportData, firstTimeout);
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
    } else if (block[1] != 0x00) {
      logMessage(kLogError, "HID report delivers info about error condition: %02X", block[1]);
      logMessage(kLogError, "Full HID report follows (hex dump)");
      logHexDump("HID report", block, kReportData);
      ok = false;
    }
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
          break;
        }
        const std::size_t got = std::min(static_cast<std::size_t>(n), kReportData);
        blocks->insert(blocks->end(), next, next + kReportData);
        *received += got;
        lastShort = got < kReportData;
      }
      if (ok) logHexDump("response", blocks->data(), blocks->size());
    }
    if (!ok) blocks->clear();
  }

  m_hidMutex->Signal();
  machineLock.Signal();
  return ok;
}

}  // namespace morvex
