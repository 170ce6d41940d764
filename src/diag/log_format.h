// Text formatting for the log: printf's format language with "%S" taking a
// 16-bit (char16_t) string, into a bounded buffer.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <string>

namespace morvex {

// Formats into out[0 .. cap-1] and always terminates (cap > 0). The text is
// cut at cap - 1 characters. Conversions are handed one at a time to the C
// library, except "%S" (char16_t*, written as UTF-8; precision counts 16-bit
// units) and "%n" (takes its argument and writes nothing). An unknown
// conversion is copied as it stands and ends the use of arguments.
// Returns the length written.
std::size_t formatLogText(char* out, std::size_t cap, const char* format, va_list ap);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD. At most maxUnits units
// are read (fewer when a zero unit comes first).
std::string utf16ToUtf8(const char16_t* s, std::size_t maxUnits);

}  // namespace morvex
