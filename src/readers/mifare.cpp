#include "readers/mifare.h"

#include "readers/pn53x.h"

namespace morvex {
namespace mifare {

namespace {

constexpr CommandSpec kCommands[] = {
    {kListTags, 4, 3, 0},
    {kDisableMifareMode, 4, 2, 0},
    {kSelect, 6, 2, 0},
    {kRead, 7, 18, 0},
    {kAuthenticateA, 17, 2, kKeySize + kUidSize},
    {kAuthenticateB, 17, 2, kKeySize + kUidSize},
    {kWrite, 23, 2, kBlockSize},
    {kTransfer, 7, 2, 0},
    {kDecrement, 11, 2, kValueSize},
    {kIncrement, 11, 2, kValueSize},
};

}  // namespace

const CommandSpec* findCommand(std::uint8_t code) {
  for (const CommandSpec& c : kCommands)
    if (c.code == code) return &c;
  return nullptr;
}

Outcome classifyAnswer(const std::uint8_t* answer, std::size_t length, std::uint8_t expectedCode,
                       bool isRead) {
  if (answer == nullptr || length < 3 || answer[0] != pn53x::kControllerToHost || answer[1] != expectedCode)
    return Outcome::kNoAnswer;
  switch (answer[2]) {
    case pn53x::kStatusOk:
      return (!isRead || length >= 3 + kBlockSize) ? Outcome::kOk : Outcome::kNoAnswer;
    case pn53x::kStatusTimeout:
      return Outcome::kTimeout;
    case pn53x::kStatusMifareAuthError:
      return Outcome::kAuthError;
    default:
      return Outcome::kOtherError;
  }
}

}  // namespace mifare
}  // namespace morvex
