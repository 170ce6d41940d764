// The PN53x answer parsers: the frame check (normal, extended and error
// frames), the InAutoPoll and InListPassiveTarget target walks, the type A
// target records, the InDataExchange status and the Mifare answer
// classification; and the request builder.
//
// Input: a mode byte, a command code byte, then the bytes. Mode % 4:
//   0  the bytes are a whole device answer
//   1  the bytes are the data of a PN53x answer to the command, which the
//      target wraps (D5, code + 1 in front) into a well-formed normal answer
//   2  the same in the extended form
//   3  the bytes are a command (D4, code, parameters) for the request
//      builder, in the frame style bit 2 of the mode selects
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "card/nfc_card.h"
#include "common/fake_hid.h"
#include "common/fuzz_check.h"
#include "readers/mifare.h"
#include "readers/pn53x.h"

namespace {

using namespace morvex;
using namespace morvex::pn53x;

void walkTargets(const Reply& reply) {
  std::vector<PollTarget> polled;
  const bool whole = splitPollTargets(reply, polled);
  const std::uint8_t* begin = reply.frame.data();
  const std::uint8_t* end = begin + reply.frame.size();
  if (whole) FUZZ_CHECK(reply.first() >= 0 && polled.size() == static_cast<std::size_t>(reply.first()));
  for (const PollTarget& t : polled) {
    FUZZ_CHECK(t.data >= begin && t.data + t.length <= end);
    TypeATarget a;
    if (parsePollTypeA(t.data, t.length, a)) {
      FUZZ_CHECK(a.nfcid + a.nfcidLength <= end);
      FUZZ_CHECK(a.ats == nullptr || a.ats + a.atsLength <= end);
      buildTypeAAtr(a.ats, a.atsLength);
      CSCardNfcCard card(nullptr, nullptr, 0);
      card.updateAts(a.ats, static_cast<std::uint32_t>(a.atsLength));
    }
    if (t.length >= 1) buildTypeBAtr(t.data + 1, t.length - 1);
  }

  std::vector<TypeATarget> listed;
  const bool exact = splitListedTypeA(reply, listed);
  if (exact) FUZZ_CHECK(listed.size() == static_cast<std::size_t>(reply.first()));
  FUZZ_CHECK(listed.size() <= 255);
  for (const TypeATarget& a : listed) {
    FUZZ_CHECK(a.nfcid >= begin && a.nfcid + a.nfcidLength <= end);
    FUZZ_CHECK(a.ats == nullptr || (a.ats >= begin && a.ats + a.atsLength <= end));
  }
}

void classify(const Reply& reply) {
  for (std::uint8_t code : {mifare::kRead, mifare::kWrite, mifare::kAuthenticateA, mifare::kSelect}) {
    const mifare::CommandSpec* item = mifare::findCommand(code);
    FUZZ_CHECK(item != nullptr);
    const std::uint8_t expected = code == mifare::kSelect ? kInSelect + 1 : kInDataExchange + 1;
    const mifare::Outcome o =
        mifare::classifyAnswer(reply.frame.data(), reply.frame.size(), expected, code == mifare::kRead);
    if (o == mifare::Outcome::kOk && code == mifare::kRead) FUZZ_CHECK(reply.frame.size() >= 3 + 16);
  }
  (void)statusText(static_cast<std::uint8_t>(reply.first() < 0 ? 0 : reply.first()));
}

void fuzzAnswer(const std::uint8_t* p, std::size_t n, std::uint8_t command) {
  Reply reply;
  const Fault fault = parseAnswer(p, n, command, reply);
  (void)faultText(fault);
  if (fault != Fault::kNone) {
    FUZZ_CHECK(reply.frame.empty());
    return;
  }
  FUZZ_CHECK(reply.frame.size() >= 2);
  FUZZ_CHECK(reply.frame[0] == kControllerToHost);
  FUZZ_CHECK(reply.frame[1] == static_cast<std::uint8_t>(command + 1));
  FUZZ_CHECK(reply.frame.size() <= n);
  walkTargets(reply);
  classify(reply);
}

void fuzzRequest(const std::uint8_t* p, std::size_t n, HeaderStyle style) {
  Bytes out;
  if (!buildRequest(p, n, style, out)) {
    FUZZ_CHECK(n == 0 || n > 0xFFFF - 23);
    return;
  }
  FUZZ_CHECK(out.size() >= n + 27);
  FUZZ_CHECK(((static_cast<std::size_t>(out[2]) << 8) | out[3]) == n + 23);
  FUZZ_CHECK(((static_cast<std::size_t>(out[22]) << 8) | out[23]) == n);
  FUZZ_CHECK(static_cast<std::uint8_t>(out[22] + out[23] + out[24]) == 0);
  FUZZ_CHECK(std::memcmp(out.data() + 25, p, n) == 0);
  unsigned sum = 0;
  for (std::size_t i = 0; i <= n; ++i) sum += out[25 + i];
  FUZZ_CHECK((sum & 0xFF) == 0);
  FUZZ_CHECK(out[26 + n] == 0x00);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t command = data[1];
  std::vector<std::uint8_t> bytes(data + 2, data + size);
  switch (mode % 4) {
    case 1:
    case 2:
      bytes.insert(bytes.begin(), {kControllerToHost, static_cast<std::uint8_t>(command + 1)});
      bytes = mvxfuzz::pn53xAnswer(bytes, mode % 4 == 2);
      break;
    case 3: {
      std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size() + 1]);
      if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
      fuzzRequest(copy.get(), bytes.size(), (mode & 4) ? HeaderStyle::kSized : HeaderStyle::kFixed);
      return 0;
    }
    default:
      break;
  }
  // Exactly the answer's size on the heap, so overreads are caught.
  const std::size_t n = bytes.size();
  std::unique_ptr<std::uint8_t[]> copy(n ? new std::uint8_t[n] : nullptr);
  if (n) std::memcpy(copy.get(), bytes.data(), n);
  fuzzAnswer(copy.get(), n, command);
  return 0;
}
