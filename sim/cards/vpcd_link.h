// The vpcd wire protocol of vsmartcard over TCP: every message is a 2-byte
// big-endian length followed by that many bytes. A 1-byte message from the
// reader side is a control (VpcdControl); anything longer is a command APDU.
// The card side answers a get-ATR control and every APDU with one message.
//
// Sockets run with TCP_NODELAY, TCP_QUICKACK is re-armed after every read,
// and each message leaves in one send: otherwise the peer's delayed
// acknowledgements stall every exchange by tens of milliseconds.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mvxsim {

enum VpcdControl : std::uint8_t {
  kVpcdPowerOff = 0,
  kVpcdPowerOn = 1,
  kVpcdReset = 2,
  kVpcdGetAtr = 4,
};

class VpcdSocket {
 public:
  VpcdSocket() = default;
  explicit VpcdSocket(int fd);
  ~VpcdSocket();
  VpcdSocket(VpcdSocket&& other) noexcept;
  VpcdSocket& operator=(VpcdSocket&& other) noexcept;
  VpcdSocket(const VpcdSocket&) = delete;
  VpcdSocket& operator=(const VpcdSocket&) = delete;

  // Connects to host:port (a numeric IPv4 address or a name).
  static VpcdSocket connectTo(const std::string& host, std::uint16_t port, std::string& error);

  bool valid() const { return m_fd >= 0; }
  void close();

  // One message (at most 65535 bytes) in one send.
  bool sendMessage(const std::vector<std::uint8_t>& payload);
  // One message; false on end of stream, error, or when timeoutMs (-1: no
  // limit) passes before the whole message is in.
  bool receiveMessage(std::vector<std::uint8_t>& payload, int timeoutMs);

 private:
  bool readExact(std::uint8_t* out, std::size_t n, int timeoutMs);
  int m_fd = -1;
};

// A listening socket on the loopback address.
class VpcdListener {
 public:
  VpcdListener() = default;
  ~VpcdListener();
  VpcdListener(const VpcdListener&) = delete;
  VpcdListener& operator=(const VpcdListener&) = delete;

  // Port 0 picks a free one (see port()).
  bool listen(const std::string& host, std::uint16_t port, std::string& error);
  std::uint16_t port() const { return m_port; }
  // An invalid socket when nobody connects within timeoutMs (-1: no limit).
  VpcdSocket accept(int timeoutMs);

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
};

// TCP_NODELAY and TCP_QUICKACK on a connected socket.
void tuneVpcdSocket(int fd);

}  // namespace mvxsim
