// The part of the hidapi substitute that does not depend on the socket
// type: the device records hidapi hands out, the error texts, the queue of
// input reports each handle keeps, and the hidapi functions that only work
// on them. hidsim.cpp (Linux, Unix socket) and hidsim_win32.cpp (Windows,
// TCP) each define `struct hid_device_` deriving from DeviceCore with their
// connection, and the few hooks declared at the end.
#pragma once

#include <hidapi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "daemon/protocol.h"

namespace hidsim {

using mvxsim::Bytes;
namespace wire = mvxsim::wire;

// Unread reports of exchanges that other handles started, and reports in
// all, that a handle keeps (oldest dropped first).
constexpr std::size_t kUnreadLimit = 64;
constexpr std::size_t kQueueLimit = 4096;
constexpr int kRequestTimeoutMs = 10000;
// The daemon answers a sync mark at once, whatever its device is doing.
constexpr int kSyncTimeoutMs = 5000;
constexpr std::size_t kMaxWrite = 4097;

// The error of calls without a device, per thread (so the text returned by
// hid_error(NULL) stays valid for its thread).
void setGlobalError(const std::wstring& e);

hid_device_info* makeInfo(const wire::DeviceRecord& rec);
void freeInfo(hid_device_info* d);

// The devices the daemon listed in an enumeration answer, filtered by
// vendor and product (0: any); sets the global error.
hid_device_info* listDevices(const Bytes& reply, unsigned short vendorId, unsigned short productId);

// Whether an answer to Open opened the device; if not, sets the global
// error (the caller closes the connection).
bool openAnswered(bool answered, wire::Msg type, const Bytes& reply, const std::string& path);

// What both forms keep per open device.
struct DeviceCore {
  wire::DeviceRecord rec;
  std::wstring manufacturer, product, serial;
  hid_device_info* info = nullptr;
  std::atomic<bool> nonblocking{false};
  std::atomic<bool> gone{false};
  std::atomic<std::uint64_t> lastWriteNs{0};

  struct Report {
    Bytes data;
    bool own;  // answers a write of this handle
  };

  std::mutex readLock;  // queue, in, the sync marks, and receiving
  std::deque<Report> queue;
  std::size_t foreign = 0;  // reports in `queue` that are not own
  wire::MessageBuffer in;
  std::uint32_t syncSent = 0;
  std::uint32_t syncSeen = 0;

  std::mutex writeLock;
  Bytes out;

  std::mutex errorLock;
  std::wstring error = L"Success";

  DeviceCore() = default;
  DeviceCore(const DeviceCore&) = delete;
  DeviceCore& operator=(const DeviceCore&) = delete;
  ~DeviceCore();

  void setError(const std::wstring& e);
  void markGone(const std::wstring& why);
  // Reads the record of an Opened answer and the strings it carries.
  bool describe(const Bytes& reply);
  // With readLock held: parse what arrived.
  void parse();
  // With readLock held.
  void dropOldest(bool foreignOnly);
  // With readLock held.
  Bytes takeFront();
  // With readLock held: hands out the oldest report (cut to `length`).
  int copyFront(unsigned char* data, std::size_t length);
  // With writeLock held: frames a report for the daemon into `out`, with
  // the writer's clock stamp (the daemon's overlap watch uses it; over TCP
  // the relay puts its own clock in place of it).
  void frameWrite(const unsigned char* data, std::size_t length, std::uint64_t stampNs);
};

// Hooks of each form.
std::wstring widen(const std::string& s);
std::uint64_t clockNs();
// Everything that is waiting on the socket, without blocking (readLock held).
void drain(hid_device* dev);
// With readLock held and nothing queued: brings in every report the device
// emitted for this handle before the call.
void catchUp(hid_device* dev);
// With readLock held and nothing queued: waits for input until deadlineNs
// (0: for ever). 1: look at the queue again, 0: timed out, -1: failed.
int waitInput(hid_device* dev, std::uint64_t deadlineNs);
// Sends `dev->out` (writeLock held); false when the connection failed.
bool sendFramed(hid_device* dev);
// Ends the connection.
void closeConnection(hid_device* dev);
DeviceCore& core(hid_device* dev);
extern const wchar_t* const kIndexedStringError;

}  // namespace hidsim
