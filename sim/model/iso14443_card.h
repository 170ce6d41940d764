// Tags and cards that can sit in the simulated contactless reader's field.
//
// Kinds and their defaults (every value can be changed with key=value
// arguments, see makeFieldTag):
//   typeA     ISO/IEC 14443-4 type A card: UID 08 4D 56 58, ATQA 00 04,
//             SAK 20, ATS 0A 78 80 70 02 4D 56 58 2D 41 (historical bytes
//             "MVX-A")
//   sak20     a second ISO-DEP type A card: UID 08 53 41 4B, SAK 20,
//             ATS 05 78 80 70 02 (no historical bytes)
//   typeB     ISO/IEC 14443-4 type B card: ATQB 50 4D 56 58 42 11 22 33 44
//             00 81 71 (PUPI "MVXB"), ATTRIB answer 00
//   mifare1k  Mifare Classic 1K: UID 4D 56 58 01, ATQA 00 04, SAK 08
//   mifare4k  Mifare Classic 4K: UID 4D 56 58 04, ATQA 00 02, SAK 18
//   mifare7b  Mifare Classic 1K with a 7-byte UID 04 4D 56 58 37 42 80,
//             ATQA 00 44, SAK 08
// ISO-DEP cards (typeA, sak20, typeB) carry their APDUs to a card back end
// made by makeCardBackend (cards/card_factory.h): the native test card unless
// card=vicc is given; card.KEY=VALUE arguments become its options.
//   ultralight  Mifare Ultralight (NFC Forum Type 2, 16 pages): UID 04 4D 56
//             58 55 4C 80, ATQA 00 44, SAK 00
//   ntag213, ntag215, ntag216  NTAG21x (Type 2, 45 / 135 / 231 pages, an
//             empty NDEF message): UID 04 4D 56 58 32 31 80 (ntag213; 35,
//             36 in place of 32 for the others), ATQA 00 44, SAK 00
//             (type2_tag.h has the memory)
//   felica    a FeliCa tag (IDm 01 2E 4D 56 58 46 45 4C, PMm 03 01 4B 02 4F
//             49 93 FF), found only by 212/424 kbps polls
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/card_backend.h"
#include "model/mifare_classic.h"
#include "model/type2_tag.h"

namespace mvxsim {

enum class TagKind { TypeA, Sak20, TypeB, Mifare1k, Mifare4k, Mifare7b, Felica, Ultralight, Ntag213, Ntag215, Ntag216 };

struct FieldTag {
  int id = 0;            // unique while the model lives
  std::string name;      // as given by name=..., else the kind
  TagKind kind = TagKind::TypeA;

  // Type A: UID (4 or 7 bytes), ATQA as the PN53x reports it, SAK, ATS from
  // TL on (empty: the tag does not answer RATS).
  std::vector<std::uint8_t> uid;
  std::array<std::uint8_t, 2> atqa{};
  std::uint8_t sak = 0;
  std::vector<std::uint8_t> ats;
  // Type B: the 12-byte ATQB and the ATTRIB answer (may be empty).
  std::vector<std::uint8_t> atqb;
  std::vector<std::uint8_t> attribRes;
  // FeliCa.
  std::vector<std::uint8_t> idm;
  std::vector<std::uint8_t> pmm;

  std::unique_ptr<CardBackend> apdu;       // ISO-DEP cards
  std::unique_ptr<MifareClassic> mifare;   // Mifare Classic tags
  std::unique_ptr<Type2Tag> type2;         // Ultralight, NTAG

  bool isTypeA() const { return kind != TagKind::TypeB && kind != TagKind::Felica; }
  bool isTypeB() const { return kind == TagKind::TypeB; }
  bool isFelica() const { return kind == TagKind::Felica; }
  bool isoDep() const { return apdu != nullptr; }
};

// "typeA", "typeB", ... → the kind; false for an unknown name.
bool parseTagKind(const std::string& text, TagKind& kind);
const char* tagKindName(TagKind kind);

// A tag of `kind` with the defaults above, changed by `args`:
//   name=TEXT uid=HEX atqa=HEX4 sak=HEX2 ats=HEX|none atqb=HEX24
//   attrib=HEX|none keya=HEX12 keyb=HEX12 (all sectors of a Mifare tag)
//   layout=default|blank (Mifare memory)
//   card=native|vicc card.KEY=VALUE (ISO-DEP cards' back end)
// A bare 12-digit hex argument is key A, a second one key B. Null with the
// reason in `error` on a bad argument.
std::unique_ptr<FieldTag> makeFieldTag(TagKind kind, const std::vector<std::string>& args,
                                       std::string& error);

// Hex text (blanks and colons allowed between digit pairs) → bytes.
bool parseHexBytes(const std::string& text, std::vector<std::uint8_t>& out);
std::string hexString(const std::vector<std::uint8_t>& bytes, bool spaced);

}  // namespace mvxsim
