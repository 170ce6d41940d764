// Makes the card that sits in a token's slot from key=value options:
//   card=native (default)  the native test card (cards/native_card.h options)
//   card=vicc              a relay to vsmartcard's vicc (cards/vicc_relay.h
//                          options: host, port, mode)
#pragma once
#include <map>
#include <memory>
#include <string>

#include "model/card_backend.h"

namespace mvxsim {

// Null with the reason in `error` when the options are bad.
std::unique_ptr<CardBackend> makeCardBackend(const std::map<std::string, std::string>& options,
                                             std::string& error);

}  // namespace mvxsim
