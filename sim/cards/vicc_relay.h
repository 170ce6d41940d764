// A card behind the token that is not ours: vsmartcard's vicc, reached over
// the vpcd protocol (cards/vpcd_link.h). The relay plays vpcd's part.
//
// Options:
//   host=127.0.0.1    where vicc is
//   port=35963        vicc's port
//   mode=connect      vicc was started with --reversed and waits; we connect
//                     (tried again at every power-on while it fails)
//   mode=listen       we listen on host:port and vicc connects to us (vicc's
//                     normal mode); port=0 picks a free port (listenPort())
//   timeout_ms=30000  how long an answer of vicc may take
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cards/vpcd_link.h"
#include "model/card_backend.h"

namespace mvxsim {

class ViccRelayCard : public CardBackend {
 public:
  explicit ViccRelayCard(const std::map<std::string, std::string>& options);

  bool ok() const { return m_error.empty(); }
  const std::string& error() const { return m_error; }
  std::uint16_t listenPort() const { return m_listener.port(); }

  std::vector<std::uint8_t> powerOn() override;
  std::vector<std::uint8_t> reset() override;
  void powerOff() override;
  std::vector<std::uint8_t> transmit(const std::vector<std::uint8_t>& apdu) override;
  // "link" → "ok connected=0|1 last_error=..."
  std::string control(const std::vector<std::string>& args) override;

 private:
  bool ensureLink();
  std::vector<std::uint8_t> powerUp(std::uint8_t control);
  std::vector<std::uint8_t> exchange(const std::vector<std::uint8_t>& message);

  std::mutex m_lock;
  std::string m_error;      // bad options
  std::string m_lastError;  // last link failure
  std::string m_host = "127.0.0.1";
  std::uint16_t m_port = 35963;
  bool m_listen = false;
  int m_timeoutMs = 30000;
  VpcdListener m_listener;
  VpcdSocket m_link;
};

}  // namespace mvxsim
