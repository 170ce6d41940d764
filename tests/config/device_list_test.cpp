// Device lists as a discovery pass reads them, and the built-in lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry/configuration.h"

namespace morvex {
namespace {

// One list entry and what parsing it must give. In a malformed entry, vid and pid still count:
// they hold what was read before the mismatch, or 0.
struct EntryCase {
  const char* name;
  const char* text;
  bool wellFormed;
  std::uint16_t vid;
  std::uint16_t pid;
  const char* displayName;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

// A name is expected only when '=' stands at index 17, right after the 17 characters of
// vid_1209&pid_4d01. In vid_1&pid_2=Name it stands at index 11, so the ids are read but the name
// stays empty, while 17 x's and =Name give a name without ids. An id takes at most four hex
// digits: vid_12345&pid_0001 gives vid 0x1234, then the 5 stands where & must be, and pid stays 0.
const EntryCase kEntryCases[] = {
    {"with_name", "vid_1209&pid_4d01=Morvex Token", true, 0x1209, 0x4d01, "Morvex Token"},
    {"without_name", "vid_1209&pid_4d05", true, 0x1209, 0x4d05, ""},
    {"equals_without_name", "vid_1209&pid_4d05=", true, 0x1209, 0x4d05, ""},
    {"upper_case_digits", "vid_ABCD&pid_EF01=X", true, 0xabcd, 0xef01, "X"},
    {"short_ids_no_name_position", "vid_1&pid_2=Name", true, 1, 2, ""},
    {"name_holding_equals", "vid_1209&pid_4d01=a=b", true, 0x1209,
     0x4d01, "a=b"},
    {"blank_before_equals", "vid_1209&pid_4d01 =X", true, 0x1209, 0x4d01, ""},
    {"five_digit_vid", "vid_12345&pid_0001", false, 0x1234, 0, ""},
    {"upper_case_literal", "VID_1209&PID_4d01", false, 0, 0, ""},
    {"blank_before_vid", " vid_1209&pid_4d01", false, 0, 0, ""},
    {"no_digits", "vid_&pid_4d01", false, 0, 0, ""},
    {"not_hex", "vid_12g9&pid_4d01", false, 0x12, 0, ""},
    {"sign_and_prefix_not_read", "vid_0x12&pid_-001", false, 0, 0, ""},
    {"missing_pid", "vid_1209", false, 0x1209, 0, ""},
    {"empty", "", false, 0, 0, ""},
    {"garbage_position_17", "xxxxxxxxxxxxxxxxx=Name", false, 0, 0, "Name"},
};

class DeviceEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(DeviceEntryTest, ReadsIdsAndName) {
  const EntryCase& tc = GetParam();
  std::vector<DeviceListEntry> list = parseDeviceList(tc.text);
  // No case text holds a comma, so one entry must come back, even for the empty text; the
  // assertion also guards list[0] below.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].text, tc.text);
  EXPECT_EQ(list[0].wellFormed, tc.wellFormed);
  EXPECT_EQ(list[0].vid, tc.vid);
  EXPECT_EQ(list[0].pid, tc.pid);
  EXPECT_EQ(list[0].displayName, tc.displayName);
}

INSTANTIATE_TEST_SUITE_P(Entries, DeviceEntryTest, ::testing::ValuesIn(kEntryCases),
                         [](const ::testing::TestParamInfo<EntryCase>& info) {
                           // The case name becomes part of the test name, so it must be unique in
                           // the table and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST(DeviceList, SplitsAtEveryCommaWithoutTrimming) {
  // Two commas make three entries, the last one empty because the text ends in a comma.
  std::vector<DeviceListEntry> list = parseDeviceList("vid_0001&pid_0002=A, vid_0003&pid_0004,");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].wellFormed);
  EXPECT_EQ(list[0].displayName, "A");
  EXPECT_FALSE(list[1].wellFormed) << "the blank after the comma is part of the entry";
  EXPECT_EQ(list[1].text, " vid_0003&pid_0004");
  EXPECT_FALSE(list[2].wellFormed);
  EXPECT_EQ(list[2].text, "");

  std::vector<DeviceListEntry> empty = parseDeviceList("");
  ASSERT_EQ(empty.size(), 1u) << "an empty list is one empty entry";
  EXPECT_FALSE(empty[0].wellFormed);
}

TEST(DeviceList, BuiltInLists) {
  struct Want {
    std::uint16_t pid;
    const char* name;
  };
  // Rows stand in list order, since the loop compares by index; the last four devices carry no
  // display name.
  const Want tokens[] = {{0x4d01, "Morvex Token"}, {0x4d02, "Morvex Token Mini"},
                         {0x4d03, "Morvex Token Nano"}, {0x4d04, "Morvex Token Bio"},
                         {0x4d05, ""}, {0x4d06, ""}, {0x4d07, ""}, {0x4d08, ""}};
  std::vector<DeviceListEntry> list = parseDeviceList(kDefaultTokenList);
  // Must stop the test on a mismatch: the loop runs to list.size() and would index past the eight
  // rows of tokens.
  ASSERT_EQ(list.size(), 8u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_TRUE(list[i].wellFormed) << i;
    EXPECT_EQ(list[i].vid, 0x1209) << i;
    EXPECT_EQ(list[i].pid, tokens[i].pid) << i;
    EXPECT_EQ(list[i].displayName, tokens[i].name) << i;
  }
  std::vector<DeviceListEntry> nfc = parseDeviceList(kDefaultContactlessList);
  ASSERT_EQ(nfc.size(), 1u);
  EXPECT_TRUE(nfc[0].wellFormed);
  EXPECT_EQ(nfc[0].vid, 0x1209);
  EXPECT_EQ(nfc[0].pid, 0x4e01);
  EXPECT_EQ(nfc[0].displayName, "Morvex NFC Reader");

  // The walk order of a discovery pass.
  ASSERT_EQ(std::size(kDeviceListKeys), 2u);
  EXPECT_STREQ(kDeviceListKeys[0].key, "tokndriver");
  EXPECT_EQ(kDeviceListKeys[0].kind, DeviceKind::kToken);
  EXPECT_STREQ(kDeviceListKeys[1].key, "nfctokndriver");
  EXPECT_EQ(kDeviceListKeys[1].kind, DeviceKind::kContactless);
}

}  // namespace
}  // namespace morvex
