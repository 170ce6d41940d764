// The card in a reader's slot as told on the device node itself, for the
// processes that keep no device record (a sandbox with a /run of its own)
// and for those that keep one but meet a card that such a process powered.
//
// The token has no command that gives the ATR of a card that is powered
// already, so a process that does not know it has to power the card again,
// which resets it under the connections of everybody else; the contactless
// reader's poll activates an ISO-DEP card anew, which ends everybody's
// session with it. A process that knows the card powered (or active) tells
// it with shared byte locks on the node, whose places spell the bytes (the
// token: the ATR; the contactless reader: the tag's poll record). They are
// open-file-description locks: held as long as the process keeps its
// description, dropped when it dies, seen by everybody who may open the
// node, in any sandbox that has it. Before a power cycle or a poll, a
// process reads them; when every process that tells something tells the
// same, the card is taken as it is.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace morvex {

// The most a reader kind tells of its card: an ATR (33 bytes at most), or a
// contactless reader's poll record of the tag.
constexpr std::size_t kNodeCardMaxBytes = 63;

class NodeCardNotice {
 public:
  explicit NodeCardNotice(std::string nodePath);
  ~NodeCardNotice();
  NodeCardNotice(const NodeCardNotice&) = delete;
  NodeCardNotice& operator=(const NodeCardNotice&) = delete;

  // Tells the powered card (its ATR, or what the reader kind needs to take
  // it: 1..kNodeCardMaxBytes bytes), in place of what this process told
  // before; an empty one withdraws it. Nothing happens when it is the one
  // told already.
  void tell(const std::uint8_t* atr, std::size_t length);
  void withdraw() { tell(nullptr, 0); }

 private:
  const std::string m_path;
  int m_fd = -1;
  std::vector<std::uint8_t> m_told;
  bool m_failed = false;  // the node cannot be opened or locked: nothing is told
};

enum class NodeCardSeen {
  kNothing,  // nobody tells a card
  kCard,     // every process that tells one tells this ATR
  kUnclear,  // what is told does not add up (different ATRs, a change under way)
};

// What the processes of the node tell; the bytes with kCard.
NodeCardSeen readNodeCard(const std::string& nodePath, std::vector<std::uint8_t>* atr);

}  // namespace morvex
