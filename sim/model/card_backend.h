// What sits behind a reader slot: a card that can be powered and that
// answers APDUs. Used by the token's contact slot and by ISO-DEP cards in the
// contactless field.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mvxsim {

class CardBackend {
 public:
  virtual ~CardBackend() = default;

  // Powers the card (cold reset) and returns its ATR; empty when it gives
  // none (a mute card).
  virtual std::vector<std::uint8_t> powerOn() = 0;
  // Warm reset; returns the ATR.
  virtual std::vector<std::uint8_t> reset() = 0;
  virtual void powerOff() = 0;

  // One command APDU in, the response APDU (data and SW1 SW2) out. An empty
  // answer means the card did not answer.
  virtual std::vector<std::uint8_t> transmit(const std::vector<std::uint8_t>& apdu) = 0;

  // Card-specific control from the simulator's ctl interface; "ok" or
  // "error: ...".
  virtual std::string control(const std::vector<std::string>& args) {
    (void)args;
    return "error: unsupported";
  }
};

}  // namespace mvxsim
