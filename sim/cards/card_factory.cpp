/*
 * Picks the card backend by the "card" option and hands the whole option map to its constructor.
 * Constructors report bad options through ok() and error(), so each card is checked here before
 * ownership passes to the caller.
 */
#include "cards/card_factory.h"

#include "cards/native_card.h"
#include "cards/vicc_relay.h"

namespace mvxsim {

std::unique_ptr<CardBackend> makeCardBackend(const std::map<std::string, std::string>& options,
                                             std::string& error) {
  auto it = options.find("card");
  const std::string kind = it == options.end() ? "native" : it->second;
  if (kind == "native") {
    auto card = std::make_unique<NativeTestCard>(options);
    if (!card->ok()) {
      error = card->error();
      return nullptr;
    }
    return card;
  }
  if (kind == "vicc") {
    auto card = std::make_unique<ViccRelayCard>(options);
    if (!card->ok()) {
      error = card->error();
      return nullptr;
    }
    return card;
  }
  error = "unknown card kind '" + kind + "'";
  return nullptr;
}

}  // namespace mvxsim
