// The scenario parser: good lines and what they make, bad lines and why.
#include <gtest/gtest.h>

#include "daemon/scenario.h"

namespace {

using mvxsim::DeviceSpec;

// Each row gets a fresh vector and error string, and the first device it makes is compared field
// by field. A row therefore pins the defaults as well as the keys it sets: plain "token" must
// still yield product id 0x4d01 and "Sim Token".
TEST(ScenarioParser, GoodLines) {
  struct Case {
    const char* line;
    std::size_t devices;
    const char* kind;
    const char* name;
    unsigned vid, pid, release, usagePage, usage;
    // Signed, because interface=-1 is a legal value that must come through unchanged.
    int iface;
    const char* manufacturer;
    const char* product;
    const char* serial;
  };
  // Hex values parse with or without 0x and in either case, so pid=ABCD gives 0xabcd and
  // release=0200 gives 0x0200. An alias such as pn53x reports the kind "nfc". With count=64 both
  // name and serial gain a suffix, t-1 and X-1 on the first device. An empty product replaces the
  // default text instead of falling back to it.
  const Case cases[] = {
      {"token", 1, "token", "", 0x1209, 0x4d01, 0x0100, 0xff00, 0x0001, 0, "Morvex", "Sim Token", ""},
      {"nfc name=r", 1, "nfc", "r", 0x1209, 0x4e01, 0x0100, 0xff00, 0x0001, 0, "Morvex", "Sim NFC", ""},
      {"pn53x", 1, "nfc", "", 0x1209, 0x4e01, 0x0100, 0xff00, 0x0001, 0, "Morvex", "Sim NFC", ""},
      {"  loopback   vid=0x1234 pid=ABCD release=0200  # a comment", 1, "loopback", "", 0x1234, 0xabcd, 0x0200,
       0xff00, 0x0001, 0, "Morvex", "Sim Loopback", ""},
      {"token usage-page=f1d0 usage=1 interface=-1 serial=S1", 1, "token", "", 0x1209, 0x4d01, 0x0100, 0xf1d0, 1, -1,
       "Morvex", "Sim Token", "S1"},
      {"token manufacturer=\"Acme Inc\" product=\"Say \\\"hi\\\" \\\\o/\"", 1, "token", "", 0x1209, 0x4d01, 0x0100,
       0xff00, 1, 0, "Acme Inc", "Say \"hi\" \\o/", ""},
      {"token name=t count=64 serial=X", 64, "token", "t-1", 0x1209, 0x4d01, 0x0100, 0xff00, 1, 0, "Morvex",
       "Sim Token", "X-1"},
      {"token product= ", 1, "token", "", 0x1209, 0x4d01, 0x0100, 0xff00, 1, 0, "Morvex", "", ""},
  };
  for (const auto& c : cases) {
    std::vector<DeviceSpec> out;
    std::string error;
    ASSERT_TRUE(mvxsim::parseScenarioLine(c.line, out, error)) << c.line << ": " << error;
    // Fatal on a mismatch, since out[0] below must not be read from an empty vector.
    ASSERT_EQ(out.size(), c.devices) << c.line;
    const auto& s = out[0];
    const auto& i = s.options.info;
    EXPECT_EQ(s.kind, c.kind) << c.line;
    EXPECT_EQ(s.name, c.name) << c.line;
    EXPECT_EQ(i.vendorId, c.vid) << c.line;
    EXPECT_EQ(i.productId, c.pid) << c.line;
    EXPECT_EQ(i.releaseNumber, c.release) << c.line;
    EXPECT_EQ(i.usagePage, c.usagePage) << c.line;
    EXPECT_EQ(i.usage, c.usage) << c.line;
    EXPECT_EQ(i.interfaceNumber, c.iface) << c.line;
    EXPECT_EQ(i.manufacturer, c.manufacturer) << c.line;
    EXPECT_EQ(i.product, c.product) << c.line;
    EXPECT_EQ(i.serial, c.serial) << c.line;
    // These rows use only keys the parser itself consumes, so nothing may be left over for the
    // model.
    EXPECT_TRUE(s.options.opts.empty()) << c.line;
  }
}

TEST(ScenarioParser, CountNamesEveryDeviceAndModelKeysPassThrough) {
  std::vector<DeviceSpec> out;
  std::string error;
  ASSERT_TRUE(mvxsim::parseScenarioLine("token name=t count=3 card=vicc port=35963 inserted=0", out, error));
  ASSERT_EQ(out.size(), 3u);
  // Suffixes start at 1, so index 2 carries t-3.
  EXPECT_EQ(out[2].name, "t-3");
  const std::map<std::string, std::string> want{{"card", "vicc"}, {"port", "35963"}, {"inserted", "0"}};
  // Comparing the whole map also shows that name and count don't leak into it, and that values
  // stay text.
  EXPECT_EQ(out[1].options.opts, want);
}

// A line without a device is a success, so an empty result alone doesn't signal an error.
TEST(ScenarioParser, BlankAndCommentLinesMakeNothing) {
  for (const char* line : {"", "   ", "# token", "\t# x=y"}) {
    std::vector<DeviceSpec> out;
    std::string error;
    EXPECT_TRUE(mvxsim::parseScenarioLine(line, out, error)) << line;
    EXPECT_TRUE(out.empty()) << line;
  }
}

// Several rows sit just past a limit: 12345 needs more than 16 bits, and interface fails at both
// -2 and 256.
TEST(ScenarioParser, BadLines) {
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      {"mouse", "unknown device kind"},
      {"token pid", "expected key=value"},
      {"token =5", "expected key=value"},
      {"token vid=12345", "bad value for vid"},
      {"token vid=xyz", "bad value for vid"},
      {"token vid=", "bad value for vid"},
      {"token pid=0x", "bad value for pid"},
      {"token release=-1", "bad value for release"},
      {"token interface=256", "bad value for interface"},
      {"token interface=-2", "bad value for interface"},
      {"token count=0", "bad value for count"},
      {"token count=1025", "bad value for count"},
      {"token count=many", "bad value for count"},
      {"token name=123", "bad value for name"},
      {"token name=a/b", "bad value for name"},
      {"token name=", "bad value for name"},
      {"token product=\"open", "unterminated quote"},
  };
  for (const auto& c : cases) {
    std::vector<DeviceSpec> out;
    std::string error;
    EXPECT_FALSE(mvxsim::parseScenarioLine(c.line, out, error)) << c.line;
    // A substring match leaves the parser free to add detail around the reason.
    EXPECT_NE(error.find(c.why), std::string::npos) << c.line << ": " << error;
    EXPECT_TRUE(out.empty()) << c.line;
  }
}

TEST(ScenarioParser, WholeTextNamesTheBadLineAndAddsNothing) {
  std::vector<DeviceSpec> out;
  std::string error;
  EXPECT_FALSE(mvxsim::parseScenario("token\n\nnfc\ntoken vid=zz\n", out, error));
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(error.rfind("line 4: ", 0), 0u) << error;
  EXPECT_TRUE(out.empty());
  // Reuses the vector the failed call left empty, so the size below counts the default devices
  // alone.
  ASSERT_TRUE(mvxsim::parseScenario(mvxsim::defaultScenarioText(), out, error)) << error;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "token");
  EXPECT_EQ(out[1].name, "nfc");
}

}  // namespace
