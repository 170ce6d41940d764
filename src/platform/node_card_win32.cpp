#include "platform/node_card.h"

namespace morvex {

// Every process of the machine sees the device records' folder on Windows:
// the card record tells the ATR, and nothing is told on the device.
NodeCardNotice::NodeCardNotice(std::string nodePath) : m_path(std::move(nodePath)) {}

NodeCardNotice::~NodeCardNotice() = default;

void NodeCardNotice::tell(const std::uint8_t*, std::size_t) {}

NodeCardSeen readNodeCard(const std::string&, std::vector<std::uint8_t>* atr) {
  if (atr != nullptr) atr->clear();
  return NodeCardSeen::kNothing;
}

}  // namespace morvex
