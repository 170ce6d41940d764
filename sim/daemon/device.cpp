#include "daemon/device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/protocol.h"
#include "record_setup.h"

namespace mvxsim {

namespace {

constexpr int kSyncTimeoutMs = 5000;

// Accepts decimal, or hex after 0x: "0x1F" gives 31. With nine characters at most, v cannot
// overflow a 32-bit long, and out is left alone on failure.
bool parseNumber(const std::string& s, long min, long max, long& out) {
  if (s.empty() || s.size() > 9) return false;
  long v = 0;
  int base = 10;
  std::size_t i = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    i = 2;
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0 || d >= base) return false;
    v = v * base + d;
  }
  if (v < min || v > max) return false;
  out = v;
  return true;
}

std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (std::uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

}  // namespace

namespace {

// The folder of the device nodes; "" until the server sets it.
std::string& nodeDirectory() {
  static std::string dir;
  return dir;
}

std::string pathPrefix() {
  if (!nodeDirectory().empty()) return nodeDirectory() + "/hidraw";
  return "sim-" + std::to_string(getpid()) + ":";
}

}  // namespace

void Device::setNodeDirectory(const std::string& dir) { nodeDirectory() = dir; }

std::string Device::devicePath(std::uint32_t id) { return pathPrefix() + std::to_string(id); }

bool Device::makeNode(std::string& error) {
  if (nodeDirectory().empty()) return true;
  const std::string node = path();
  unlink(node.c_str());  // left by a daemon that died
  const int fd = open(node.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "cannot make the device node " + node + ": " + std::strerror(errno);
    return false;
  }
  fchmod(fd, 0666);  // whatever the umask took away
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    char name[64];
    std::snprintf(name, sizeof name, "f%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    m_recordFile = recordFolder() + "/" + name;
  }
  close(fd);
  makeRecord(true);
  return true;
}

// Where the devices' records go, as the package's set-up makes them for
// kernel devices (the folder is root's; only a daemon run by root fills it).
std::string Device::recordFolder() { return "/run/morvex/dev"; }

// The device's record, as the udev rule's set-up makes it for a hidraw node.
// Only when the folder is there and this daemon may write to it.
std::string Device::makeRecord(bool plugged) const {
  if (m_recordFile.empty() || access(recordFolder().c_str(), W_OK) != 0) return "no record folder";
  std::string error;
  const std::string folderPath = recordFolder();
  morvex::devrecord::Fd folder = morvex::devrecord::openRecordFolder(folderPath.substr(0, folderPath.rfind('/')), error);
  if (!folder.valid()) return error;
  morvex::devrecord::Fd node(open(path().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!node.valid() || fstat(node.get(), &st) != 0) return "cannot look at " + path();
  const std::string name = m_recordFile.substr(m_recordFile.rfind('/') + 1);
  const auto action = plugged ? morvex::devrecord::Action::kAdd : morvex::devrecord::Action::kChange;
  if (morvex::devrecord::setUpRecord(folder.get(), name, node.get(), st, action, error) ==
      morvex::devrecord::Outcome::kFailed) {
    return error;
  }
  return "";
}

void Device::removeNode() const {
  if (nodeDirectory().empty()) return;
  unlink(path().c_str());
  if (!m_recordFile.empty()) unlink(m_recordFile.c_str());
}

bool Device::idOfPath(const std::string& path, std::uint32_t& id) {
  const std::string prefix = pathPrefix();
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string digits = path.substr(prefix.size());
  // Nine digits fit in 32 bits, so std::stoul cannot throw and the cast loses nothing.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  id = static_cast<std::uint32_t>(std::stoul(digits));
  return true;
}

Device::Device(std::uint32_t id, std::string name, std::string kind, std::unique_ptr<HidModel> model,
               std::unique_ptr<DeviceTransport> transport)
    : m_id(id), m_name(std::move(name)), m_kind(std::move(kind)), m_model(std::move(model)),
      m_transport(std::move(transport)) {}

Device::~Device() {
  // The worker has to end before the emitter is removed, since a model call still running could
  // emit through this object.
  unplug();
  m_model->setEmitter(nullptr);
}

bool Device::start(std::string& error) {
  // Installed before the transport starts, because its worker may bring in a report, and so an
  // answer, at once.
  m_model->setEmitter([this](const std::uint8_t* report, std::size_t len) { onEmit(report, len); });
  if (!m_transport->start(*this, error)) {
    m_gone = true;
    return false;
  }
  return true;
}

void Device::unplug() {
  m_gone = true;
  m_transport->shutdown();
  // Waits for the worker, so this must not run on it; detach() and selfUnplug() leave the join
  // out.
  m_transport->join();
}

void Device::detach() {
  m_gone = true;
  m_transport->shutdown();
}

void Device::selfUnplug() {
  m_gone = true;
  // Out of the device list first, then the open handles fail: a client whose
  // read has failed finds the device gone from the list too.
  if (!m_selfUnplugged.exchange(true) && m_onSelfUnplug) m_onSelfUnplug(*this);
  m_transport->shutdown();
}

void Device::handleOutput(std::uint64_t client, std::uint64_t stampNs, const std::uint8_t* data, std::size_t len) {
  if (m_gone) return;
  bool unplugNow = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // At the limit the oldest report makes room, so the record holds the latest ones.
    if (m_record.size() >= kRecordLimit) m_record.pop_front();
    m_record.emplace_back(data, data + len);
    // A count of 0 unplugs on the next output report: it is recorded, but the model does not see
    // it. Counts above 0 run down in onEmit().
    if (m_unplugAfter == 0) {
      m_unplugAfter = -1;
      unplugNow = true;
    }
    // Each output report starts the numbering of answer reports afresh and ends a running drop of
    // follow-ups.
    m_answerIndex = 0;
    m_droppingAnswer = false;

    // Two exchanges overlap when one client writes while another client's
    // command frame is incomplete, or when a client wrote (by its own clock
    // stamp) before the previous client's answer was complete.
    if (client != 0) {
      if (m_openClient != 0) {
        if (client != m_openClient) m_overlap = true;
      } else if (m_lastClient != 0 && client != m_lastClient && stampNs < m_lastEndNs) {
        // For example, client 1's answer ended at 1000 and client 2 stamped its write 900, so
        // client 2 did not wait for that answer.
        m_overlap = true;
      }
    }
  }
  if (unplugNow) {
    selfUnplug();
    return;
  }

  const bool starting = m_openClient == 0;
  if (starting) {
    // An unknown client is stored as all ones, because 0 here means that no exchange is open.
    m_openClient = client ? client : ~std::uint64_t{0};
    m_emittedInExchange = false;
    // A command frame (01, code, 16-bit length, data) after the report
    // number spans ceil((length + 4) / 64) reports.
    std::size_t reports = 1;
    if (len >= 5 && data[1] == 0x01) {
      // A data length of 100 gives a frame of 104 bytes, and (104 + 63) / 64 is 2 reports.
      const std::size_t frame = 4 + ((static_cast<std::size_t>(data[3]) << 8) | data[4]);
      reports = (frame + 63) / 64;
    }
    m_openReportsLeft = reports;
  }
  // A report from a different known client does not count, since it is no part of the open frame.
  if (m_openReportsLeft > 0 && (starting || client == m_openClient || client == 0)) --m_openReportsLeft;

  // Called without m_lock, because the model can emit from inside this call and onEmit() takes
  // that lock.
  m_model->onOutputReport(data, len);

  // An answer ends the exchange even if reports of the frame are still owed, as when the model
  // replies early.
  const bool emitted = m_emittedInExchange;
  if (m_openReportsLeft == 0 || emitted) {
    // An answer ends the exchange when the model is done with it; a command
    // without answer ends it when its client wrote the last report.
    m_lastClient = m_openClient == ~std::uint64_t{0} ? 0 : m_openClient;
    m_lastEndNs = emitted ? m_lastEmitNs.load() : stampNs;
    m_openClient = 0;
    m_openReportsLeft = 0;
  }
}

void Device::onEmit(const std::uint8_t* report, std::size_t len) {
  if (m_gone) return;
  m_emittedInExchange = true;
  m_lastEmitNs = wire::monotonicNs();
  std::uint8_t copy[256];
  const std::uint8_t* out = report;
  bool unplugNow = false;
  bool twice = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    const unsigned index = m_answerIndex++;
    if (m_stall) return;
    if (index == 0 && m_dropFollowupArmed) {
      m_dropFollowupArmed = false;
      m_droppingAnswer = true;
    } else if (index > 0 && m_droppingAnswer) {
      return;
    }
    if ((m_shortNext >= 0 || m_garbleNext >= 0) && len <= sizeof copy) {
      std::copy(report, report + len, copy);
      out = copy;
      if (m_shortNext >= 0) {
        if (static_cast<std::size_t>(m_shortNext) < len) len = static_cast<std::size_t>(m_shortNext);
        m_shortNext = -1;
      }
      if (m_garbleNext >= 0) {
        for (std::size_t i = 0; i < len; ++i) copy[i] ^= static_cast<std::uint8_t>(m_garbleNext);
        m_garbleNext = -1;
      }
    }
    if (m_unplugAfter > 0 && --m_unplugAfter == 0) {
      m_unplugAfter = -1;
      unplugNow = true;
    }
    twice = m_twiceNext;
    m_twiceNext = false;
  }
  // The HID core drops a report of no bytes ("empty report"): hidraw never
  // hands one out, so a report cut to nothing is lost.
  if (len > 0) {
    m_transport->deliver(out, len);
    if (twice) m_transport->deliver(out, len);
  }
  if (unplugNow) selfUnplug();
}

std::string Device::fault(const std::vector<std::string>& args) {
  if (args.empty()) return "error: fault needs a kind";
  const std::string& kind = args[0];
  long n = 0;
  std::unique_lock<std::mutex> g(m_lock);
  if (kind == "stall" && args.size() == 1) {
    m_stall = true;
  } else if (kind == "drop-followup" && args.size() == 1) {
    m_dropFollowupArmed = true;
  } else if (kind == "twice" && args.size() == 1) {
    m_twiceNext = true;
  } else if (kind == "short" && args.size() <= 2) {
    n = 8;
    if (args.size() == 2 && !parseNumber(args[1], 0, 63, n)) return "error: short takes a length 0..63";
    m_shortNext = static_cast<int>(n);
  } else if (kind == "garble" && args.size() <= 2) {
    n = 0xA5;
    if (args.size() == 2 && !parseNumber(args[1], 1, 255, n)) return "error: garble takes a mask 1..255";
    m_garbleNext = static_cast<int>(n);
  } else if (kind == "unplug-after" && args.size() == 2) {
    if (!parseNumber(args[1], 0, 1000000, n)) return "error: unplug-after takes a count of input reports";
    m_unplugAfter = n;
  } else if (kind == "clear" && args.size() == 1) {
    m_stall = false;
    m_dropFollowupArmed = false;
    m_twiceNext = false;
    m_droppingAnswer = false;
    m_shortNext = -1;
    m_garbleNext = -1;
    m_unplugAfter = -1;
    g.unlock();
    // The model may hold faults of its own.
    m_model->control({"fault", "clear"});
  } else {
    // Faults of the model itself ("fault DEV status 6A" on a token, ...).
    g.unlock();
    std::vector<std::string> forward{"fault"};
    forward.insert(forward.end(), args.begin(), args.end());
    return m_model->control(forward);
  }
  return "ok";
}

std::string Device::modelControl(const std::vector<std::string>& args) {
  if (args.empty()) return "error: no command";
  return m_model->control(args);
}

std::string Device::record() {
  // Must come before the lock: the worker needs m_lock to handle the pending reports, and would be
  // stuck until the sync timed out.
  m_transport->sync(kSyncTimeoutMs);
  std::lock_guard<std::mutex> g(m_lock);
  std::string out = "ok";
  for (const auto& r : m_record) {
    out += '\n';
    out += hex(r);
  }
  return out;
}

std::string Device::recordClear() {
  m_transport->sync(kSyncTimeoutMs);
  std::lock_guard<std::mutex> g(m_lock);
  m_record.clear();
  return "ok";
}

std::string Device::overlap() {
  if (!m_transport->tracksClients()) return "error: overlap is not tracked on this transport";
  m_transport->sync(kSyncTimeoutMs);
  std::lock_guard<std::mutex> g(m_lock);
  return m_overlap ? "ok yes" : "ok no";
}

std::string Device::overlapClear() {
  // Without the sync, a report written before this call could set the flag again right after it is
  // cleared.
  m_transport->sync(kSyncTimeoutMs);
  std::lock_guard<std::mutex> g(m_lock);
  m_overlap = false;
  return "ok";
}

}  // namespace mvxsim
