/*
 * Expands a printf-style format into a caller's fixed buffer, cutting what does not fit and
 * keeping the text terminated. formatLogText walks the format, sends plain text to a Sink and
 * parses a % item into a Directive; buildSpec turns that back into a one-item format, which
 * Sink::format gives to snprintf with the matching argument. %S bypasses snprintf: putWide16
 * converts through utf16ToUtf8 and pads the result itself. Arguments are taken strictly in format
 * order, so even an item that prints nothing must consume its own.
 */
#include "diag/log_format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace morvex {

namespace {

// Widths and precisions beyond this are cut; the text would be cut anyway.
constexpr int kMaxFieldWidth = 8192;

// Bounded writer over memory it does not own. m_len stays at or below m_cap - 1 and m_out[m_len]
// is the terminator, which keeps the room subtractions from wrapping. The capacity must be at
// least 1, since the constructor already writes a byte.
class Sink {
 public:
  Sink(char* out, std::size_t cap) : m_out(out), m_cap(cap) { m_out[0] = '\0'; }
  // One byte is reserved for the terminator, so a buffer of 1 is full from the start.
  bool full() const { return m_len + 1 >= m_cap; }
  std::size_t length() const { return m_len; }

  void put(const char* s, std::size_t n) {
    const std::size_t room = m_cap - 1 - m_len;
    if (n > room) n = room;
    std::memcpy(m_out + m_len, s, n);
    m_len += n;
    m_out[m_len] = '\0';
  }
  // Stops at a full buffer, so a width far larger than the room left costs no extra rounds.
  void pad(std::size_t n) {
    while (n-- > 0 && !full()) put(" ", 1);
  }

  // One conversion through the C library, straight into the free space.
  template <typename T>
  void format(const char* item, T value) {
    // Unlike in put, room here includes the terminator, as snprintf expects. T must be the type
    // that item names, because value is passed on as a variadic argument.
    const std::size_t room = m_cap - m_len;
    const int n = std::snprintf(m_out + m_len, room, item, value);
    // snprintf can fail, for example on a wide character the locale cannot encode; restoring the
    // terminator drops any partial output.
    if (n < 0) {
      m_out[m_len] = '\0';
      return;
    }
    // snprintf returns the length it wanted, not what it wrote. With capacity 8 and 5 characters
    // held, room is 3; a 6-character item stores 2, and m_len becomes 7, which is full.
    m_len += static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
  }

 private:
  char* m_out;
  std::size_t m_cap;
  std::size_t m_len = 0;
};

enum class Length { kNone, kHH, kH, kL, kLL, kJ, kZ, kT, kBigL };

// One parsed % item. A width or precision of -1 means absent, which differs from 0: "%.0f" prints
// no decimals, while "%f" prints six.
struct Directive {
  bool minus = false, plus = false, space = false, hash = false, zero = false, quote = false;
  int width = -1;
  int precision = -1;
  Length length = Length::kNone;
  char conv = '\0';
};

int clampField(long v) { return v > kMaxFieldWidth ? kMaxFieldWidth : static_cast<int>(v); }

// Reads digits; stops growing past the cap.
int readNumber(const char*& p) {
  // Digits past the cap are still consumed, so they do not end up as the conversion letter. For
  // "99999", v stops at 9999, the last 9 is skipped and the result is 8192; the early stop also
  // prevents overflow.
  long v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v <= kMaxFieldWidth) v = v * 10 + (*p - '0');
    ++p;
  }
  return clampField(v);
}

// Builds the single-conversion format handed to snprintf.
void buildSpec(const Directive& s, const char* lengthText, char conv, char* buf, std::size_t cap) {
  // Flags come out once each and in a fixed order, however they were written, so "%0-5d" becomes
  // "%-05d". With clamped numbers of at most four digits the result stays well within the caller's
  // 64 bytes.
  std::snprintf(buf, cap, "%%%s%s%s%s%s%s", s.minus ? "-" : "", s.plus ? "+" : "",
                s.space ? " " : "", s.hash ? "#" : "", s.zero ? "0" : "", s.quote ? "'" : "");
  std::size_t len = std::strlen(buf);
  if (s.width >= 0) len += static_cast<std::size_t>(std::snprintf(buf + len, cap - len, "%d", s.width));
  if (s.precision >= 0) {
    len += static_cast<std::size_t>(std::snprintf(buf + len, cap - len, ".%d", s.precision));
  }
  std::snprintf(buf + len, cap - len, "%s%c", lengthText, conv);
}

const char* lengthText(Length l) {
  switch (l) {
    case Length::kHH: return "hh";
    case Length::kH: return "h";
    case Length::kL: return "l";
    case Length::kLL: return "ll";
    case Length::kJ: return "j";
    case Length::kZ: return "z";
    case Length::kT: return "t";
    case Length::kBigL: return "L";
    case Length::kNone: break;
  }
  return "";
}

// Encodes one code point in one to four bytes: 0x20AC gives E2 82 AC. Surrogate values must be
// replaced beforehand, as utf16ToUtf8 does.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void putWide16(Sink& sink, const Directive& item, const char16_t* s) {
  std::string text;
  if (s == nullptr) {
    text = "(null)";
  } else {
    // Precision limits UTF-16 units read, not bytes written; without one, only the terminator ends
    // the string.
    const std::size_t maxUnits = item.precision >= 0 ? static_cast<std::size_t>(item.precision)
                                                     : static_cast<std::size_t>(-1);
    text = utf16ToUtf8(s, maxUnits);
  }
  // Width counts characters, not bytes.
  std::size_t chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. A two-byte character in
  // width 5 therefore gets 4 spaces.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  const std::size_t width = item.width > 0 ? static_cast<std::size_t>(item.width) : 0;
  const std::size_t fill = width > chars ? width - chars : 0;
  if (!item.minus) sink.pad(fill);
  sink.put(text.data(), text.size());
  if (item.minus) sink.pad(fill);
}

}  // namespace

std::string utf16ToUtf8(const char16_t* s, std::size_t maxUnits) {
  std::string out;
  if (s == nullptr) return out;
  // The limit is tested before the read, so a string bounded by maxUnits needs no terminator.
  for (std::size_t i = 0; i < maxUnits && s[i] != 0; ++i) {
    std::uint32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < maxUnits && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // increment skips the low half.
      u = 0x10000 + ((u - 0xD800) << 10) + (static_cast<std::uint32_t>(s[i + 1]) - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A surrogate without its partner, including a high half cut off by maxUnits, becomes the
      // replacement character.
      u = 0xFFFD;
    }
    appendUtf8(out, u);
  }
  return out;
}

std::size_t formatLogText(char* out, std::size_t cap, const char* format, va_list apIn) {
  if (out == nullptr || cap == 0) return 0;
  // Built before the null check on format, so that a null format still leaves an empty string in
  // out.
  Sink sink(out, cap);
  if (format == nullptr) return 0;
  va_list ap;
  // Reads from a copy, leaving the caller's list for the caller to end; the returns below must
  // each end the copy.
  va_copy(ap, apIn);
  const char* p = format;
  while (*p != '\0' && !sink.full()) {
    if (*p != '%') {
      const char* q = std::strchr(p, '%');
      const std::size_t n = q != nullptr ? static_cast<std::size_t>(q - p) : std::strlen(p);
      sink.put(p, n);
      p += n;
      continue;
    }
    const char* start = p++;
    Directive item;
    // Flags may repeat and come in any order. A leading 0 is taken here, so "%08d" yields the zero
    // flag and width 8.
    for (;; ++p) {
      if (*p == '-') item.minus = true;
      else if (*p == '+') item.plus = true;
      else if (*p == ' ') item.space = true;
      else if (*p == '#') item.hash = true;
      else if (*p == '0') item.zero = true;
      else if (*p == '\'') item.quote = true;
      else break;
    }
    if (*p == '*') {
      ++p;
      const int w = va_arg(ap, int);
      // As in printf, a negative star width means left-justified: -6 becomes minus with width 6.
      if (w < 0) {
        item.minus = true;
        item.width = clampField(-static_cast<long>(w));
      } else {
        item.width = clampField(w);
      }
    } else if (*p >= '0' && *p <= '9') {
      item.width = readNumber(p);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        const int prec = va_arg(ap, int);
        // A negative star precision counts as none given.
        item.precision = prec < 0 ? -1 : clampField(prec);
      } else {
        // A dot without digits gives precision 0, as in printf.
        item.precision = readNumber(p);
      }
    }
    switch (*p) {
      case 'h':
        ++p;
        item.length = Length::kH;
        if (*p == 'h') {
          ++p;
          item.length = Length::kHH;
        }
        break;
      case 'l':
        ++p;
        item.length = Length::kL;
        if (*p == 'l') {
          ++p;
          item.length = Length::kLL;
        }
        break;
      case 'j': ++p; item.length = Length::kJ; break;
      case 'z': ++p; item.length = Length::kZ; break;
      case 't': ++p; item.length = Length::kT; break;
      case 'L': ++p; item.length = Length::kBigL; break;
      default: break;
    }
    item.conv = *p;
    char specText[64];
    const char* lt = lengthText(item.length);
    switch (item.conv) {
      case '%':
        sink.put("%", 1);
        break;
      case 'd':
      case 'i': {
        buildSpec(item, lt, item.conv, specText, sizeof specText);
        // The type taken from the list must match the length text in specText. The hh and h forms
        // use the default, since such arguments arrive promoted to int; snprintf narrows them, so
        // 300 under "%hhd" prints 44.
        switch (item.length) {
          case Length::kL: sink.format(specText, va_arg(ap, long)); break;
          case Length::kLL: sink.format(specText, va_arg(ap, long long)); break;
          case Length::kJ: sink.format(specText, va_arg(ap, std::intmax_t)); break;
          case Length::kZ: sink.format(specText, va_arg(ap, std::make_signed_t<std::size_t>)); break;
          case Length::kT: sink.format(specText, va_arg(ap, std::ptrdiff_t)); break;
          default: sink.format(specText, va_arg(ap, int)); break;
        }
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        buildSpec(item, lt, item.conv, specText, sizeof specText);
        switch (item.length) {
          case Length::kL: sink.format(specText, va_arg(ap, unsigned long)); break;
          case Length::kLL: sink.format(specText, va_arg(ap, unsigned long long)); break;
          case Length::kJ: sink.format(specText, va_arg(ap, std::uintmax_t)); break;
          case Length::kZ: sink.format(specText, va_arg(ap, std::size_t)); break;
          case Length::kT: sink.format(specText, va_arg(ap, std::make_unsigned_t<std::ptrdiff_t>)); break;
          default: sink.format(specText, va_arg(ap, unsigned int)); break;
        }
        break;
      }
      case 'c':
        buildSpec(item, lt, 'c', specText, sizeof specText);
        if (item.length == Length::kL) {
          // wint_t arrives promoted to int where it is narrower (Windows).
          using PromotedWint = std::conditional_t<(sizeof(std::wint_t) < sizeof(int)), int, std::wint_t>;
          sink.format(specText, static_cast<std::wint_t>(va_arg(ap, PromotedWint)));
        } else {
          sink.format(specText, va_arg(ap, int));
        }
        break;
      case 's':
        buildSpec(item, lt, 's', specText, sizeof specText);
        if (item.length == Length::kL) {
          const wchar_t* ws = va_arg(ap, const wchar_t*);
          sink.format(specText, ws != nullptr ? ws : L"(null)");
        } else {
          const char* s = va_arg(ap, const char*);
          // Null is replaced here because passing it to snprintf for %s is undefined; width and
          // precision still apply to the substitute.
          sink.format(specText, s != nullptr ? s : "(null)");
        }
        break;
      case 'S':
        putWide16(sink, item, va_arg(ap, const char16_t*));
        break;
      case 'p':
        buildSpec(item, "", 'p', specText, sizeof specText);
        sink.format(specText, va_arg(ap, void*));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        // Only L changes the argument type; an l, as in "%lf", means the same as none and is
        // dropped.
        buildSpec(item, item.length == Length::kBigL ? "L" : "", item.conv, specText,
                  sizeof specText);
        if (item.length == Length::kBigL) {
          sink.format(specText, va_arg(ap, long double));
        } else {
          sink.format(specText, va_arg(ap, double));
        }
        break;
      // The pointer is still consumed, so later items read their own arguments.
      case 'n':
        // Writing through a caller's pointer from a log line is never wanted.
        (void)va_arg(ap, void*);
        break;
      default: {
        // Unknown or truncated conversion: the rest of the format is copied
        // as it stands, since the arguments can no longer be matched to it.
        const char* rest = item.conv != '\0' ? p + 1 : p;
        // At the end of the format, rest stays on the terminator rather than passing it, so a
        // trailing "%5" is copied as those two characters.
        sink.put(start, static_cast<std::size_t>(rest - start));
        sink.put(rest, std::strlen(rest));
        va_end(ap);
        return sink.length();
      }
    }
    if (*p != '\0') ++p;
  }
  va_end(ap);
  return sink.length();
}

}  // namespace morvex
