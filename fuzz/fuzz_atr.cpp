// The card object's ATR parser and the contactless ATR builders.
//
// Input: one selector byte, then the bytes. Selector % 4:
//   0  the bytes are an ATR: card object, protocols, TA1
//   1  the bytes are an ATS as a type A target held it
//   2  the bytes are the type B target data after the target number
//   3  all of the above on the same bytes
// The bytes are copied to a buffer of exactly their size, so any read past
// them is caught by the address sanitizer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "card/card.h"
#include "card/nfc_card.h"
#include "common/fuzz_check.h"
#include "morvex/winscard.h"

namespace {

using namespace morvex;

// The contactless layout: 3B 8k 80 01 <k bytes> TCK with the XOR check.
void checkContactlessAtr(const std::vector<std::uint8_t>& atr) {
  FUZZ_CHECK(atr.size() >= 5 && atr.size() <= 5 + kMaxHistoricalBytes);
  FUZZ_CHECK(atr[0] == 0x3B);
  FUZZ_CHECK((atr[1] & 0xF0) == 0x80);
  FUZZ_CHECK(static_cast<std::size_t>(atr[1] & 0x0F) == atr.size() - 5);
  FUZZ_CHECK(atr[2] == 0x80 && atr[3] == 0x01);
  std::uint8_t x = 0;
  for (std::size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
  FUZZ_CHECK(x == 0);
  // Its own parser sees T=0 and T=1.
  FUZZ_CHECK(atrProtocols(atr.data(), atr.size()) == (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
}

void fuzzContactAtr(const std::uint8_t* p, std::size_t n) {
  const std::uint32_t protocols = atrProtocols(p, n);
  FUZZ_CHECK((protocols & ~static_cast<std::uint32_t>(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) == 0);
  (void)atrTA1(p, n);

  CSCardCard card(nullptr, p, static_cast<std::int32_t>(n));
  const std::int32_t kept = card.getAtrLen();
  FUZZ_CHECK(kept == static_cast<std::int32_t>(n < 36 ? n : 36));
  FUZZ_CHECK(kept == 0 || std::memcmp(card.getAtr(), p, static_cast<std::size_t>(kept)) == 0);
  FUZZ_CHECK(card.getProtocols() == atrProtocols(card.getAtr(), static_cast<std::size_t>(kept)));
  FUZZ_CHECK(card.getTA1() == atrTA1(card.getAtr(), static_cast<std::size_t>(kept)));

  SCARD_READERSTATE record{};
  card.copyAtrTo(&record);
  FUZZ_CHECK(record.cbAtr <= sizeof record.rgbAtr);
  FUZZ_CHECK(record.cbAtr == std::min<std::size_t>(static_cast<std::size_t>(kept), sizeof record.rgbAtr));

  std::unique_ptr<CSCardCard> copy = card.clone();
  FUZZ_CHECK(copy->getAtrLen() == kept);
  FUZZ_CHECK(copy->getHandle() != card.getHandle());
  card.setAtr(p, static_cast<std::int32_t>(n));
  FUZZ_CHECK(card.getAtrLen() == kept);
}

void fuzzTypeA(const std::uint8_t* p, std::size_t n) {
  checkContactlessAtr(buildTypeAAtr(p, n));
  CSCardNfcCard card(nullptr, nullptr, 0);
  card.updateAts(p, static_cast<std::uint32_t>(n));
  FUZZ_CHECK(card.atsLength() <= kAtsStoreSize);
  FUZZ_CHECK(card.atsLength() <= n);
  std::vector<std::uint8_t> atr(card.getAtr(), card.getAtr() + card.getAtrLen());
  checkContactlessAtr(atr);
}

void fuzzTypeB(const std::uint8_t* p, std::size_t n) {
  const std::vector<std::uint8_t> atr = buildTypeBAtr(p, n);
  checkContactlessAtr(atr);
  if (n >= 12) {
    FUZZ_CHECK(atr.size() == 13);
    FUZZ_CHECK(std::memcmp(atr.data() + 4, p + 5, 7) == 0);
  }
  CSCardNfcCard card(nullptr, nullptr, 0);
  card.updateAts(CSCardNfcCard::TypeBData{p, n});
  FUZZ_CHECK(card.getAtrLen() == static_cast<std::int32_t>(atr.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  // An exact-size heap copy (null when empty), so overreads are caught.
  const std::size_t n = size - 1;
  std::unique_ptr<std::uint8_t[]> copy(n ? new std::uint8_t[n] : nullptr);
  if (n) std::memcpy(copy.get(), data + 1, n);
  const std::uint8_t* p = copy.get();
  switch (selector % 4) {
    case 0: fuzzContactAtr(p, n); break;
    case 1: fuzzTypeA(p, n); break;
    case 2: fuzzTypeB(p, n); break;
    default:
      fuzzContactAtr(p, n);
      fuzzTypeA(p, n);
      fuzzTypeB(p, n);
      break;
  }
  return 0;
}
