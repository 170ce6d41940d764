/*
 * Lets a card program at the far end of a TCP link act as the simulated card. The constructor only
 * checks the options and, in listen mode, binds the port; the connection itself is made by
 * ensureLink() at a power-up that finds no link, and is kept until a send or receive fails. The
 * public calls that use the link take m_lock, and the private helpers expect it to be held. After
 * a loss, transmit() returns empty replies until powerOn() or reset() brings up a new link.
 */
#include "cards/vicc_relay.h"

namespace mvxsim {
namespace {

using Bytes = std::vector<std::uint8_t>;

bool parseNumber(const std::string& text, unsigned long max, unsigned long& out) {
  // Nine digits stay below 10^9, so the sum cannot overflow even a 32-bit unsigned long.
  if (text.empty() || text.size() > 9) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

}  // namespace

ViccRelayCard::ViccRelayCard(const std::map<std::string, std::string>& options) {
  auto get = [&](const char* key, const char* def) {
    auto it = options.find(key);
    return it == options.end() ? std::string(def) : it->second;
  };
  m_host = get("host", "127.0.0.1");
  unsigned long v = 0;
  if (!parseNumber(get("port", "35963"), 65535, v)) m_error = "port must be 0..65535";
  m_port = static_cast<std::uint16_t>(v);
  const std::string mode = get("mode", "connect");
  if (mode != "connect" && mode != "listen") m_error = "mode must be connect or listen";
  m_listen = mode == "listen";
  if (!parseNumber(get("timeout_ms", "30000"), 600000, v) || v == 0) m_error = "timeout_ms must be 1..600000";
  m_timeoutMs = static_cast<int>(v);
  // Port 0 is only useful for listening, where the system picks a free one.
  if (m_error.empty() && !m_listen && m_port == 0) m_error = "mode=connect needs a port";
  if (m_error.empty() && m_listen && !m_listener.listen(m_host, m_port, m_error)) return;
}

bool ViccRelayCard::ensureLink() {
  if (m_link.valid()) return true;
  if (m_listen) {
    m_link = m_listener.accept(m_timeoutMs);
    if (!m_link.valid()) m_lastError = "vicc did not connect";
  } else {
    m_link = VpcdSocket::connectTo(m_host, m_port, m_lastError);
  }
  return m_link.valid();
}

Bytes ViccRelayCard::exchange(const Bytes& message) {
  Bytes reply;
  if (!m_link.sendMessage(message) || !m_link.receiveMessage(reply, m_timeoutMs)) {
    m_lastError = "vicc link lost";
    // The link must go: a late reply left in the stream would be read as the answer to the next
    // message.
    m_link.close();
    return {};
  }
  return reply;
}

Bytes ViccRelayCard::powerUp(std::uint8_t control) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_error.empty() || !ensureLink()) return {};
  if (!m_link.sendMessage({control})) {
    m_lastError = "vicc link lost";
    m_link.close();
    return {};
  }
  // The power-on or reset control gets no answer of its own, so the ATR is asked for with a second
  // message.
  return exchange({kVpcdGetAtr});
}

Bytes ViccRelayCard::powerOn() { return powerUp(kVpcdPowerOn); }

Bytes ViccRelayCard::reset() { return powerUp(kVpcdReset); }

void ViccRelayCard::powerOff() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_link.valid() && !m_link.sendMessage({kVpcdPowerOff})) m_link.close();
}

Bytes ViccRelayCard::transmit(const Bytes& apdu) {
  std::lock_guard<std::mutex> g(m_lock);
  // One byte would read as a control on the wire.
  if (apdu.size() < 2 || apdu.size() > 0xFFFF || !m_link.valid()) return {};
  return exchange(apdu);
}

std::string ViccRelayCard::control(const std::vector<std::string>& args) {
  std::lock_guard<std::mutex> g(m_lock);
  if (args.size() == 1 && args[0] == "link") {
    return std::string("ok connected=") + (m_link.valid() ? "1" : "0") + " last_error=" + m_lastError;
  }
  return "error: unknown card control";
}

}  // namespace mvxsim
