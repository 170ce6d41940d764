// The simulator's wire protocol over its Unix stream socket.
//
// Every message is a 4-byte little-endian length L, then L bytes: one type
// byte and the payload. Integers in payloads are little-endian; a string is
// a 16-bit length and its bytes (UTF-8).
//
//   client -> daemon
//     Enum   (empty)                 -> EnumReply: u32 count, count records
//     Open   path string             -> Opened: one record, and with its
//            first bytes (SCM_RIGHTS) the descriptor of the connection's
//            input counter (below) | Error: text
//     Write  u64 stamp (CLOCK_MONOTONIC ns), report bytes as written
//     Ctl    arguments, each ended by a NUL byte -> CtlReply: text
//     Sync   u32 sequence number (on an opened device connection) -> Synced
//            with the same number, after every input report queued for the
//            connection before the request arrived
//     Watch  (empty): the connection reports device changes from then on,
//            one Changed message each, until the client closes it; the
//            first Changed (0) says the watch is in place
//   daemon -> client (on an opened device connection)
//     Input     one input report of an exchange another connection started
//     OwnInput  one input report answering a Write of this connection
//     Synced    u32: the answer to Sync
//     Gone      the device was unplugged; the daemon closes the connection
//   daemon -> client (on a watch connection)
//     Changed   u8: 1 a device was plugged, 2 a device was unplugged, 0 the
//               watch is in place (the first message, once)
//
// A device record: u32 id, string path, u16 vendor, u16 product, u16
// release, u16 usage page, u16 usage, i32 interface, strings manufacturer,
// product, serial.
//
// A connection starts with Enum, Ctl or Open; after Open it carries only
// Write and Sync one way and Input, OwnInput, Synced and Gone the other
// way. Anything else, or a length over kMaxMessage, ends the connection.
//
// The input counter: a memfd of kInputCounterSize bytes (no name in any
// file system), whose first four bytes are an InputCounter. The daemon
// stores there, with release order, how many Input and OwnInput messages it
// holds for the connection that are not yet wholly written into the socket,
// and, once the device is gone, a count that never drops to 0 again. A
// client that loads 0 (acquire) knows that every input report emitted for
// it before the load is readable on its socket, so it can empty its input
// queue without a Sync; with any other value, or without the descriptor (an
// older daemon), it asks for a Sync mark. The client maps it read-only.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/hid_model.h"

namespace mvxsim {
namespace wire {

enum class Msg : std::uint8_t {
  Enum = 0x01,
  Open = 0x02,
  Write = 0x03,
  Ctl = 0x04,
  Sync = 0x05,
  Watch = 0x06,
  EnumReply = 0x81,
  Opened = 0x82,
  CtlReply = 0x84,
  Input = 0x90,
  Gone = 0x91,
  OwnInput = 0x92,
  Synced = 0x93,
  Changed = 0x94,
  Error = 0xFF,
};

constexpr std::size_t kMaxMessage = 1u << 20;
// The payload of Changed.
constexpr std::uint8_t kChangeArrival = 1;
constexpr std::uint8_t kChangeRemoval = 2;
constexpr std::uint8_t kChangeWatching = 0;
constexpr std::size_t kHeader = 5;  // length (4) and type (1)

// The connection's input counter, shared by daemon and client.
using InputCounter = std::atomic<std::uint32_t>;
static_assert(InputCounter::is_always_lock_free, "the input counter is shared between processes");
constexpr std::size_t kInputCounterSize = 4096;

struct DeviceRecord {
  std::uint32_t id = 0;
  std::string path;
  DeviceInfo info;
};

// Appends one whole message (header and payload) to `out`.
void appendMessage(Bytes& out, Msg type, const std::uint8_t* payload, std::size_t len);
inline void appendMessage(Bytes& out, Msg type, const Bytes& payload) {
  appendMessage(out, type, payload.data(), payload.size());
}

void putU16(Bytes& out, std::uint16_t v);
void putU32(Bytes& out, std::uint32_t v);
void putU64(Bytes& out, std::uint64_t v);
void putString(Bytes& out, const std::string& s);

// Bounds-checked reading of a payload; every get fails once the data is
// short, and ok() tells whether all reads succeeded.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t len) : m_data(data), m_len(len) {}
  bool u16(std::uint16_t& v);
  bool u32(std::uint32_t& v);
  bool u64(std::uint64_t& v);
  bool str(std::string& s);
  bool ok() const { return m_ok; }
  std::size_t remaining() const { return m_len - m_pos; }
  const std::uint8_t* here() const { return m_data + m_pos; }

 private:
  bool take(std::size_t n);
  const std::uint8_t* m_data;
  std::size_t m_len;
  std::size_t m_pos = 0;
  bool m_ok = true;
};

void putRecord(Bytes& out, const DeviceRecord& rec);
bool getRecord(Reader& r, DeviceRecord& rec);

Bytes encodeArgs(const std::vector<std::string>& args);
bool decodeArgs(const std::uint8_t* data, std::size_t len, std::vector<std::string>& args);

// Splits a byte stream into messages.
class MessageBuffer {
 public:
  enum class Result { Message, NeedMore, Bad };
  void append(const std::uint8_t* data, std::size_t len) { m_buf.insert(m_buf.end(), data, data + len); }
  // Takes the next complete message; Bad on an impossible length.
  Result next(Msg& type, Bytes& payload);
  bool empty() const { return m_pos == m_buf.size(); }

 private:
  Bytes m_buf;
  std::size_t m_pos = 0;
};

// MORVEX_SIM_SOCKET, else $XDG_RUNTIME_DIR/morvex-sim.sock, else
// /tmp/morvex-sim-<uid>.sock.
std::string socketPath();

// Connected stream socket (close-on-exec), or -1 with errno set.
int connectTo(const std::string& path);
// Writes everything (MSG_NOSIGNAL); false on error.
bool sendAll(int fd, const std::uint8_t* data, std::size_t len);
// Reads one message; timeoutMs < 0 waits for ever. False on EOF, error, bad
// framing or time-out. With `passedFd`, a descriptor that came with the
// message's bytes (SCM_RIGHTS, close-on-exec) is stored there (-1 when none
// came; the caller owns it, also when the call fails); without, any that
// comes is closed.
bool recvMessage(int fd, Msg& type, Bytes& payload, int timeoutMs, int* passedFd = nullptr);

// CLOCK_MONOTONIC in nanoseconds.
std::uint64_t monotonicNs();

// One control request to the daemon at `path`: the reply text, or a text
// starting with "error:" when the daemon cannot be reached.
std::string control(const std::string& path, const std::vector<std::string>& args, int timeoutMs = 30000);

}  // namespace wire
}  // namespace mvxsim
