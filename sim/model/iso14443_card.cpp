#include "model/iso14443_card.h"

#include <cctype>
#include <cstdio>
#include <map>

#include "cards/card_factory.h"

namespace mvxsim {

namespace {

struct KindName {
  TagKind kind;
  const char* name;
};
constexpr KindName kKinds[] = {
    {TagKind::TypeA, "typeA"},       {TagKind::Sak20, "sak20"},       {TagKind::TypeB, "typeB"},
    {TagKind::Mifare1k, "mifare1k"}, {TagKind::Mifare4k, "mifare4k"}, {TagKind::Mifare7b, "mifare7b"},
    {TagKind::Felica, "felica"},     {TagKind::Ultralight, "ultralight"}, {TagKind::Ntag213, "ntag213"},
    {TagKind::Ntag215, "ntag215"},   {TagKind::Ntag216, "ntag216"},
};

bool iequals(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  // Both must end together, otherwise "type" would match "typeA".
  return i == a.size() && b[i] == 0;
}

// Accepts exactly six bytes and leaves key untouched on failure.
bool parseKey(const std::string& text, MifareClassic::Key& key) {
  std::vector<std::uint8_t> b;
  if (!parseHexBytes(text, b) || b.size() != 6) return false;
  std::copy(b.begin(), b.end(), key.begin());
  return true;
}

void setDefaults(FieldTag& t) {
  switch (t.kind) {
    case TagKind::TypeA:
      t.uid = {0x08, 0x4D, 0x56, 0x58};
      t.atqa = {0x00, 0x04};
      t.sak = 0x20;
      t.ats = {0x0A, 0x78, 0x80, 0x70, 0x02, 0x4D, 0x56, 0x58, 0x2D, 0x41};
      break;
    case TagKind::Sak20:
      t.uid = {0x08, 0x53, 0x41, 0x4B};
      t.atqa = {0x00, 0x04};
      t.sak = 0x20;
      t.ats = {0x05, 0x78, 0x80, 0x70, 0x02};
      break;
    case TagKind::TypeB:
      t.atqb = {0x50, 0x4D, 0x56, 0x58, 0x42, 0x11, 0x22, 0x33, 0x44, 0x00, 0x81, 0x71};
      t.attribRes = {0x00};
      break;
    case TagKind::Mifare1k:
      t.uid = {0x4D, 0x56, 0x58, 0x01};
      t.atqa = {0x00, 0x04};
      t.sak = 0x08;
      break;
    case TagKind::Mifare4k:
      t.uid = {0x4D, 0x56, 0x58, 0x04};
      t.atqa = {0x00, 0x02};
      t.sak = 0x18;
      break;
    case TagKind::Mifare7b:
      t.uid = {0x04, 0x4D, 0x56, 0x58, 0x37, 0x42, 0x80};
      t.atqa = {0x00, 0x44};
      t.sak = 0x08;
      break;
    case TagKind::Ultralight:
    case TagKind::Ntag213:
    case TagKind::Ntag215:
    case TagKind::Ntag216: {
      const std::uint8_t digit = t.kind == TagKind::Ultralight ? 0x55
                                 : t.kind == TagKind::Ntag213  ? 0x32
                                 : t.kind == TagKind::Ntag215  ? 0x35
                                                               : 0x36;
      t.uid = {0x04, 0x4D, 0x56, 0x58, digit, t.kind == TagKind::Ultralight ? std::uint8_t{0x4C} : std::uint8_t{0x31},
               0x80};
      t.atqa = {0x00, 0x44};
      t.sak = 0x00;
      break;
    }
    case TagKind::Felica:
      t.idm = {0x01, 0x2E, 0x4D, 0x56, 0x58, 0x46, 0x45, 0x4C};
      t.pmm = {0x03, 0x01, 0x4B, 0x02, 0x4F, 0x49, 0x93, 0xFF};
      break;
  }
}

bool isMifare(TagKind k) { return k == TagKind::Mifare1k || k == TagKind::Mifare4k || k == TagKind::Mifare7b; }
bool isType2(TagKind k) {
  return k == TagKind::Ultralight || k == TagKind::Ntag213 || k == TagKind::Ntag215 || k == TagKind::Ntag216;
}
Type2Tag::Model type2Model(TagKind k) {
  switch (k) {
    case TagKind::Ntag213: return Type2Tag::Model::kNtag213;
    case TagKind::Ntag215: return Type2Tag::Model::kNtag215;
    case TagKind::Ntag216: return Type2Tag::Model::kNtag216;
    default: return Type2Tag::Model::kUltralight;
  }
}

}  // namespace

// Ignores case; kind keeps its old value when the name is unknown.
bool parseTagKind(const std::string& text, TagKind& kind) {
  for (const auto& k : kKinds) {
    if (iequals(text, k.name)) {
      kind = k.kind;
      return true;
    }
  }
  return false;
}

const char* tagKindName(TagKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.name;
  return "?";
}

// pending holds the first digit of a pair, or -1 between pairs. "4D" stores 4, then pushes (4 <<
// 4) | 13 = 0x4D. Separators are refused inside a pair, so "4 D" fails. Empty text succeeds with
// no bytes, which is why callers check the size; after a failure, out may hold the pairs read so
// far.
bool parseHexBytes(const std::string& text, std::vector<std::uint8_t>& out) {
  out.clear();
  int pending = -1;
  for (char ch : text) {
    if (ch == ' ' || ch == ':') {
      if (pending >= 0) return false;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    const int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<std::uint8_t>((pending << 4) | v));
      pending = -1;
    }
  }
  // A digit left over means an odd count, which is an error.
  return pending < 0;
}

std::string hexString(const std::vector<std::uint8_t>& bytes, bool spaced) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (spaced && i) s += ' ';
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    s += buf;
  }
  return s;
}

std::unique_ptr<FieldTag> makeFieldTag(TagKind kind, const std::vector<std::string>& args,
                                       std::string& error) {
  auto t = std::make_unique<FieldTag>();
  t->kind = kind;
  t->name = tagKindName(kind);
  setDefaults(*t);
  MifareClassic::Key keyA, keyB;
  bool haveA = false, haveB = false, blank = false;
  std::map<std::string, std::string> cardOptions;
  for (const auto& arg : args) {
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      MifareClassic::Key k;
      if (isMifare(kind) && parseKey(arg, k) && !(haveA && haveB)) {
        (haveA ? keyB : keyA) = k;
        (haveA ? haveB : haveA) = true;
        continue;
      }
      error = "bad argument '" + arg + "'";
      return nullptr;
    }
    const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
    std::vector<std::uint8_t> b;
    const bool none = value == "none";
    if (key == "name" && !value.empty()) {
      t->name = value;
    } else if (key == "uid" && t->isTypeA() && parseHexBytes(value, b) &&
               (isType2(kind) ? b.size() == 7 : (b.size() == 4 || b.size() == 7))) {
      t->uid = b;
    } else if (key == "atqa" && t->isTypeA() && parseHexBytes(value, b) && b.size() == 2) {
      t->atqa = {b[0], b[1]};
    } else if (key == "sak" && t->isTypeA() && parseHexBytes(value, b) && b.size() == 1) {
      t->sak = b[0];
    } else if (key == "ats" && t->isTypeA() && (none || (parseHexBytes(value, b) && !b.empty() && b.size() < 64))) {
      t->ats = none ? std::vector<std::uint8_t>{} : b;
    } else if (key == "atqb" && t->isTypeB() && parseHexBytes(value, b) && b.size() == 12) {
      t->atqb = b;
    } else if (key == "attrib" && t->isTypeB() && (none || (parseHexBytes(value, b) && b.size() < 64))) {
      t->attribRes = none ? std::vector<std::uint8_t>{} : b;
    } else if (key == "keya" && isMifare(kind) && parseKey(value, keyA)) {
      haveA = true;
    } else if (key == "keyb" && isMifare(kind) && parseKey(value, keyB)) {
      haveB = true;
    } else if ((key == "card" || key.compare(0, 5, "card.") == 0) && key.size() != 5 &&
               (t->isTypeB() || (t->isTypeA() && !isMifare(kind)))) {
      cardOptions[key == "card" ? key : key.substr(5)] = value;
    } else if (key == "layout" && isMifare(kind) && (value == "default" || value == "blank")) {
      blank = value == "blank";
    } else {
      error = "bad argument '" + arg + "'";
      return nullptr;
    }
  }
  if (isMifare(kind)) {
    t->mifare = std::make_unique<MifareClassic>(
        kind == TagKind::Mifare4k ? MifareClassic::Size::k4K : MifareClassic::Size::k1K, t->uid, t->sak, t->atqa);
    if (!blank) t->mifare->loadDefaultLayout();
    if (haveA || haveB) {
      for (int s = 0; s < t->mifare->sectorCount(); ++s) {
        const auto& tr = t->mifare->rawBlock(MifareClassic::trailerOf(s));
        MifareClassic::Key a, b;
        std::copy(tr.begin(), tr.begin() + 6, a.begin());
        std::copy(tr.begin() + 10, tr.end(), b.begin());
        t->mifare->setSectorKeys(s, haveA ? keyA : a, haveB ? keyB : b);
      }
    }
  } else if (isType2(kind)) {
    t->type2 = std::make_unique<Type2Tag>(type2Model(kind), t->uid);
  } else if ((t->isTypeA() && (t->sak & 0x20)) || t->isTypeB()) {
    std::string cardError;
    t->apdu = makeCardBackend(cardOptions, cardError);
    if (!t->apdu) {
      error = "card: " + cardError;
      return nullptr;
    }
  }
  return t;
}

}  // namespace mvxsim
