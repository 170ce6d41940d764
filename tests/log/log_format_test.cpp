// What logMessage and logDump make of their formats, read back from the file.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "diag/log.h"
#include "log_support.h"

namespace {

using morvex::logDump;
using morvex::logMessage;

class LogFormatTest : public logtest::TempDriveTest {
 protected:
  void SetUp() override {
    TempDriveTest::SetUp();
    makeLogFolder();
  }
  // Takes the newest line of the log, so it has to be called right after the one call under test.
  std::string lastMessage() {
    const auto lines = logtest::splitLines(logtest::decryptLog(onlyLogFile()));
    return lines.empty() ? std::string() : logtest::messageOf(lines.back());
  }
};

// The call is stored and not made at once, since the loop must read the log after each one.
// Lambdas that capture locals by reference tie a Case to its test body.
struct Case {
  const char* name;
  std::function<void()> call;
  std::string expected;
};

TEST_F(LogFormatTest, DumpFormatLanguage) {
  const unsigned char apdu[] = {0x00, 0xA4, 0x04, 0x00};
  // No NUL ends this array and one stands inside it, so %p can only go by its count of 4.
  const char withZero[] = {'a', '\0', 'b', '\x7f'};
  // The expected texts are raw strings: \xa4 there is four characters, not a byte. Quotes inside a
  // string are left as they are. A count of 0 gives empty quotes even for a null pointer, while
  // null with a count of 3 gives (null) without quotes.
  const std::vector<Case> cases = {
      {"label and hex", [&] { logDump("%s: %b", "CMD APDU", apdu, std::uint64_t{4}); },
       R"("CMD APDU": "\x00\xa4\x04\x00")"},
      {"empty label", [&] { logDump("%s: %b", "", apdu, std::uint64_t{1}); }, R"("": "\x00")"},
      {"upper-case B", [&] { logDump("%B", apdu + 1, std::uint64_t{1}); }, R"("\xa4")"},
      {"count 0", [&] { logDump("%b", apdu, std::uint64_t{0}); }, R"("")"},
      {"count 0, null", [] { logDump("%b", nullptr, std::uint64_t{0}); }, R"("")"},
      {"null data", [] { logDump("%b|%s", nullptr, std::uint64_t{3}, nullptr); }, "(null)|(null)"},
      {"hex 255", [] { logDump("%x", 255); }, "0xff"},
      {"hex 0", [] { logDump("%X", 0); }, "0x0"},
      {"hex 32-bit", [] { logDump("%x", 0xDEADBEEFu); }, "0xdeadbeef"},
      {"decimal", [] { logDump("%d,%D", -42, INT_MAX); }, "-42,2147483647"},
      {"string escapes",
       [] { logDump("%s", "a \"q\" \x1f\x7f\x80\xff~"); },
       R"("a "q" \x1f\x7f\x80\xff~")"},
      {"S is narrow here", [] { logDump("%S", "hi"); }, R"("hi")"},
      {"counted string", [&] { logDump("%p", withZero, std::uint64_t{4}); }, R"("a\x00b\x7f")"},
      {"counted string P", [&] { logDump("%P", "xyz", std::uint64_t{2}); }, R"("xy")"},
      {"percent", [] { logDump("100%%"); }, "100%"},
      {"unknown conversion", [] { logDump("%q%z"); }, "%q%z"},
      {"lone percent at the end", [] { logDump("end%"); }, "end%"},
      {"mixed", [] { logDump("n=%d, h=%x, s=%s.", 7, 16u, "ok"); }, R"(n=7, h=0x10, s="ok".)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    EXPECT_EQ(lastMessage(), c.expected);
  }
}

TEST_F(LogFormatTest, MessageFormatsWithSixteenBitStrings) {
  int untouched = 17;
  char pointerText[32];
  // The C library writes the expected text, because the address can differ between runs.
  std::snprintf(pointerText, sizeof pointerText, "%p", static_cast<void*>(&untouched));
  // Some UTF-8 literals are split before an e or b, which would otherwise be read as another digit
  // of the hex escape. After an unknown conversion %d stays as text: the type of the skipped
  // argument is not known, so the next one cannot be found.
  const std::vector<Case> cases = {
      {"plain S", [] { logMessage(1, "%S", u"reader 00"); }, "reader 00"},
      {"S between others", [] { logMessage(1, "[%s|%S|%d]", "a", u"b", 5); }, "[a|b|5]"},
      {"non-ASCII as UTF-8", [] { logMessage(1, "%S", u"Gr\u00fc\u00dfe \u20ac"); },
       "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"},
      {"surrogate pair", [] { logMessage(1, "%S", u"\U0001F600"); }, "\xf0\x9f\x98\x80"},
      {"lone surrogate", [] {
         const char16_t s[] = {u'a', 0xD800, u'b', 0};
         logMessage(1, "%S", s);
       },
       "a\xef\xbf\xbd" "b"},
      {"width and precision", [] { logMessage(1, "%5S|%-5S|%.2S|", u"ab", u"ab", u"abc"); },
       "   ab|ab   |ab|"},
      {"null S", [] { logMessage(1, "%S", static_cast<const char16_t*>(nullptr)); }, "(null)"},
      {"null s", [] { logMessage(1, "%s", static_cast<const char*>(nullptr)); }, "(null)"},
      {"wide wchar_t", [] { logMessage(1, "%ls", L"wide"); }, "wide"},
      {"integers", [] {
         // %hhd keeps the low byte: 300 - 256 = 44. The 2.25 lies exactly between 2.2 and 2.3 and
         // goes to the even digit.
         logMessage(1, "%08X %ld %lu %zu %lld %hhd %c %5.1f %+d %#x", 0xABCDu, -5L, 6UL,
                    std::size_t{7}, -8LL, 300, 'Z', 2.25, 3, 255u);
       },
       "0000ABCD -5 6 7 -8 44 Z   2.2 +3 0xff"},
      {"star width and precision", [] { logMessage(1, "%*d|%-*d|%.*s|", 4, 7, 3, 7, 2, "xyz"); },
       "   7|7  |xy|"},
      {"pointer", [&] { logMessage(1, "%p", static_cast<void*>(&untouched)); }, pointerText},
      {"n writes nothing", [&] { logMessage(1, "a%nb", &untouched); }, "ab"},
      {"percent", [] { logMessage(1, "100%%"); }, "100%"},
      {"unknown conversion stops arguments", [] { logMessage(1, "x%y %d", 5); }, "x%y %d"},
      {"lone percent", [] { logMessage(1, "end%"); }, "end%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    EXPECT_EQ(lastMessage(), c.expected);
  }
  EXPECT_EQ(untouched, 17);
}

TEST_F(LogFormatTest, LongMessageIsCutAt8191Characters) {
  const std::string big(20000, 'm');
  logMessage(1, "%s", big.c_str());
  EXPECT_EQ(lastMessage(), big.substr(0, 8191));
  // The blanks of the width come first and fill the message, so neither the 1 nor the bar gets in.
  logMessage(1, "%100000d|", 1);
  const std::string padded = lastMessage();
  EXPECT_EQ(padded.size(), 8191u) << "widths are bounded too";
  EXPECT_EQ(padded.find_first_not_of(' '), padded.npos);
  // One place is left after 8190 characters, but a euro sign needs three bytes in UTF-8. Only the
  // size is checked here.
  logMessage(1, "%s%S", big.substr(0, 8190).c_str(), u"\u20ac\u20ac");
  EXPECT_EQ(lastMessage().size(), 8191u);
}

TEST_F(LogFormatTest, HugeDumpIsCutAndMarked) {
  // Each byte is written as four characters, so 524288 bytes make 2097152, twice the limit of
  // 1048576.
  std::vector<unsigned char> big(512 * 1024, 0xAB);
  logDump("%s: %b", "big", big.data(), std::uint64_t{big.size()});
  const std::string msg = lastMessage();
  const std::string mark = " ...(cut)";
  // The mark is added beyond the limit: 1048576 + 9 = 1048585 characters.
  ASSERT_EQ(msg.size(), (1u << 20) + mark.size());
  EXPECT_EQ(msg.substr(0, 12), R"("big": "\xab)");
  EXPECT_EQ(msg.substr(msg.size() - mark.size()), mark);
  // A dump below the limit is whole.
  logDump("%b", big.data(), std::uint64_t{1000});
  // 1000 bytes at four characters each, plus the two quotes.
  EXPECT_EQ(lastMessage().size(), 4002u);
}

}  // namespace
