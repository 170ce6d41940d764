// The configuration file as the library reads it: the MAC check, which files
// are refused as a whole, and the entries an accepted file gives. Files are
// signed here with OpenSSL's DES, independently of the library's MAC code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "config_test_util.h"
#include "platform/sysinfo.h"
#include "registry/config_file.h"
#include "registry/configuration.h"

namespace morvex {

// Readable statuses in failure messages.
void PrintTo(ConfigStatus s, std::ostream* os) { *os << describeConfigStatus(s); }

namespace {

namespace fs = std::filesystem;
using test::oracleMac;
using test::signLines;

const std::vector<std::string> kBasic = {
    "# reader setup",
    "tokndriver=vid_1209&pid_4d01=Desk Token",
    "debug_level=3",
    "name_prefix=ACME",
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// n lines "key<i>=v" (entries) or "#<i>" (comments).
std::vector<std::string> numbered(int n, bool entries) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    lines.push_back(entries ? "key" + std::to_string(i) + "=v" : "#" + std::to_string(i));
  }
  return lines;
}

std::string withoutLastLine(const std::string& text) {
  std::string t = text.substr(0, text.size() - 1);
  return t.substr(0, t.rfind('\n') + 1);
}

using Lookup = std::pair<const char*, std::optional<std::string>>;

struct Case {
  std::string name;
  std::string bytes;
  ConfigStatus status;
  std::vector<Lookup> lookups;  // checked only for accepted files
  int count = -1;               // entries stored, when given
};

std::vector<Case> cases() {
  const std::string basic = signLines(kBasic);
  const std::string basicMac = basic.substr(basic.size() - 17, 16);
  std::vector<Case> c;

  c.push_back({"plain_lf", basic, ConfigStatus::kAccepted,
               {{"tokndriver", "vid_1209&pid_4d01=Desk Token"},
                {"debug_level", "3"},
                {"name_prefix", "ACME"},
                {"nfctokndriver", std::nullopt}},
               // three entries, the MAC line; the comment gives none
               4});
  c.push_back({"crlf_same_mac_as_lf", signLines(kBasic, "\r\n"), ConfigStatus::kAccepted,
               {{"tokndriver", "vid_1209&pid_4d01=Desk Token"}, {"name_prefix", "ACME"}}, 4});
  c.push_back({"mac_line_without_line_end", basic.substr(0, basic.size() - 1),
               ConfigStatus::kAccepted, {{"debug_level", "3"}}});
  c.push_back({"lower_case_mac", withoutLastLine(basic) + lower(basicMac) + "\n",
               ConfigStatus::kMalformedMac, {}});
  c.push_back({"blank_line_after_mac", basic + "\n", ConfigStatus::kMalformedMac, {}});
  c.push_back({"text_after_mac", withoutLastLine(basic) + basicMac + " \n",
               ConfigStatus::kMalformedMac, {}});
  c.push_back({"only_mac_line", oracleMac("debug_level=3") + "\n", ConfigStatus::kTooFewLines, {}});
  c.push_back({"empty_file", "", ConfigStatus::kTooFewLines, {}});
  c.push_back({"unsigned_file", "debug_level=3\nname_prefix=ACME\n", ConfigStatus::kMalformedMac,
               {}});
  {
    std::string tampered = basic;
    tampered.replace(tampered.find("ACME"), 4, "ACMF");
    c.push_back({"content_changed_after_signing", tampered, ConfigStatus::kWrongMac, {}});
  }
  c.push_back({"truncated_in_mac_line", basic.substr(0, basic.size() - 6),
               ConfigStatus::kMalformedMac, {}});
  c.push_back({"truncated_before_mac_line", withoutLastLine(basic), ConfigStatus::kMalformedMac,
               {}});
  c.push_back({"mac_of_other_key_order",
               withoutLastLine(basic) + oracleMac("debug_level=3# reader setup") + "\n",
               ConfigStatus::kWrongMac, {}});
  // Line ends are not covered: the MAC is over the lines joined as they are.
  c.push_back({"line_ends_not_in_mac", "ab\ncd\n" + oracleMac("abcd") + "\n",
               ConfigStatus::kAccepted, {}});
  c.push_back({"empty_mac_input", "\n\n" + std::string(16, '0') + "\n",
               ConfigStatus::kEmptyMacInput, {}});
  c.push_back({"comments_covered_but_no_entries",
               signLines({"# c1", "; c2", "_c3=1", "debug_level=4"}), ConfigStatus::kAccepted,
               {{"_c3", std::nullopt}, {"# c1", std::nullopt}, {"debug_level", "4"}}, 2});
  c.push_back({"key_in_capitals", signLines({"TOKNDRIVER=vid_1209&pid_4d02", "Name_Prefix=X"}),
               ConfigStatus::kAccepted,
               {{"tokndriver", "vid_1209&pid_4d02"}, {"NAME_PREFIX", "X"}}});
  c.push_back({"blank_before_equals", signLines({"tokndriver =vid_1209&pid_4d02"}),
               ConfigStatus::kAccepted,
               {{"tokndriver", std::nullopt}, {"tokndriver ", "vid_1209&pid_4d02"}}});
  c.push_back({"first_key_wins", signLines({"debug_level=2", "DEBUG_LEVEL=5"}),
               ConfigStatus::kAccepted, {{"debug_level", "2"}}, 3});
  c.push_back({"empty_value_and_value_with_equals",
               signLines({"tokndriver=", "name_prefix=a=b"}), ConfigStatus::kAccepted,
               {{"tokndriver", ""}, {"name_prefix", "a=b"}}});
  // A line that starts with "=" gives nothing; one without "=" is stored
  // with its line end in the key, so it never matches.
  c.push_back({"line_starting_with_equals_and_line_without",
               signLines({"=debug_level", "debug_level", "", "name_prefix=P"}),
               ConfigStatus::kAccepted,
               {{"debug_level", std::nullopt}, {"", std::nullopt}, {"name_prefix", "P"}},
               // "debug_level\n", the blank line, name_prefix, the MAC line
               4});
  c.push_back({"values_keep_blanks", signLines({"name_prefix= spaced  "}), ConfigStatus::kAccepted,
               {{"name_prefix", " spaced  "}}});

  // Limits: 256 lines and 50 stored entries (blank lines and the MAC line
  // take places too).
  c.push_back({"256_lines", signLines(numbered(255, false)), ConfigStatus::kAccepted, {}, 1});
  c.push_back({"257_lines", signLines(numbered(256, false)), ConfigStatus::kTooManyLines, {}});
  c.push_back({"50_entries", signLines(numbered(49, true)), ConfigStatus::kAccepted,
               {{"key48", "v"}}, 50});
  c.push_back({"51_entries", signLines(numbered(50, true)), ConfigStatus::kTooManyEntries, {}});
  {
    std::vector<std::string> lines = numbered(48, true);
    lines.push_back("");
    lines.push_back("");
    c.push_back({"blank_lines_count_as_entries", signLines(lines), ConfigStatus::kTooManyEntries,
                 {}});
  }

  // Long lines: the check reads 1022 characters at a time, so the MAC still
  // covers the whole line; the entry reader cuts at 258 and reads the rest
  // as a line of its own.
  {
    const std::string value(300, 'v');
    c.push_back({"long_entry_line_is_cut", signLines({"name_prefix=" + value}),
                 ConfigStatus::kAccepted,
                 {{"name_prefix", std::string(258 - 12, 'v')}},
                 // the cut piece, the rest of the line as an entry of its
                 // own, the MAC line
                 3});
  }
  c.push_back({"line_longer_than_a_check_piece", signLines({"#" + std::string(3000, 'x'), "a=b"}),
               ConfigStatus::kAccepted, {{"a", "b"}}});
  c.push_back({"huge_line", signLines({"#" + std::string(300000, 'x')}),
               ConfigStatus::kTooManyLines, {}});

  // Bytes that are not text.
  c.push_back({"nul_byte_in_comment",
               signLines({std::string("# a\0b", 5), "debug_level=3"}), ConfigStatus::kNulByte,
               {}});
  c.push_back({"lone_cr_is_content", signLines({"debug_level=3\rX"}), ConfigStatus::kAccepted,
               {{"debug_level", "3\rX"}}});
  // A CR right before the LF is part of the line end, not of the line.
  c.push_back({"cr_before_lf_is_line_end", signLines({"debug_level=3\r"}),
               ConfigStatus::kWrongMac, {}});
  {
    std::string high = "name_prefix=\xC3\xA9\xFF\x01";
    c.push_back({"high_and_control_bytes", signLines({high}), ConfigStatus::kAccepted,
                 {{"name_prefix", "\xC3\xA9\xFF\x01"}}});
  }
  return c;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ConfigReaderTest : public ::testing::TestWithParam<Case> {};

TEST_P(ConfigReaderTest, ChecksAndReadsLikeTheLibrary) {
  const Case& tc = GetParam();
  ConfigAnalysis a = analyseConfig(tc.bytes);
  EXPECT_EQ(a.status, tc.status) << describeConfigStatus(a.status);

  // The same bytes through a file, as the library reads them.
  test::ScratchDir dir;
  const std::string file = dir.write("libx.so.1.conf", tc.bytes);
  EXPECT_EQ(Configuration::verifyFile(file), tc.status == ConfigStatus::kAccepted ? 1 : 0);
  std::unique_ptr<Configuration> conf = Configuration::loadFrom(file);
  EXPECT_EQ(conf->status(), tc.status);
  if (tc.status != ConfigStatus::kAccepted) {
    EXPECT_EQ(conf->count(), 0) << "a refused file gives no entries";
    EXPECT_EQ(conf->get("debug_level"), nullptr);
    return;
  }
  EXPECT_EQ(conf->count(), static_cast<int>(a.entries.size()));
  if (tc.count >= 0) {
    EXPECT_EQ(conf->count(), tc.count);
  }
  for (const Lookup& l : tc.lookups) {
    const char* v = conf->get(l.first);
    if (l.second) {
      ASSERT_NE(v, nullptr) << "key " << l.first;
      EXPECT_EQ(std::string(v), *l.second) << "key " << l.first;
    } else {
      EXPECT_EQ(v, nullptr) << "key " << l.first;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigReaderTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(ConfigReader, GarbageNeverReadsAsAConfiguration) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(rng() % 3000, '\0');
    const bool withNul = round % 2 == 0;
    for (char& b : bytes) {
      b = static_cast<char>(rng() % 4 == 0 ? '\n' : rng());
      if (!withNul && b == '\0') b = '\r';
    }
    ConfigAnalysis a = analyseConfig(bytes);
    EXPECT_NE(a.status, ConfigStatus::kAccepted);
    EXPECT_TRUE(a.entries.empty());
  }
}

// Only a regular file (or a link to one) is read. Anything else is ignored
// as a file that fails the check is, and reading never waits: a FIFO with no
// writer used to hold the first SCardEstablishContext (and the API lock)
// until somebody wrote to it.
TEST(ConfigReader, OnlyRegularFilesAreReadAndNothingWaitsForAWriter) {
  test::ScratchDir dir;
  const std::string fifo = dir.path() + "/fifo.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string good = dir.write("good.conf", signLines({"name_prefix=Linked"}));
  struct Case {
    const char* name;
    std::string path;
    ConfigStatus expected;
  };
  auto link = [&dir](const std::string& name, const std::string& target) {
    const std::string path = dir.path() + "/" + name;
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  };
  const Case cases[] = {
      {"missing", dir.path() + "/absent.conf", ConfigStatus::kUnreadable},
      {"folder", dir.path(), ConfigStatus::kNotRegularFile},
      {"FIFO", fifo, ConfigStatus::kNotRegularFile},
      {"link to a FIFO", link("to-fifo.conf", fifo), ConfigStatus::kNotRegularFile},
      {"character device", link("to-zero.conf", "/dev/zero"), ConfigStatus::kNotRegularFile},
      {"link to a signed file", link("to-good.conf", good), ConfigStatus::kAccepted},
      {"empty name", "", ConfigStatus::kNoFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto load = std::async(std::launch::async, [&c] { return Configuration::loadFrom(c.path)->status(); });
    if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let the reader go, so that the test ends.
      const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) close(w);
      ADD_FAILURE() << "reading the file waited";
    }
    EXPECT_EQ(load.get(), c.expected);
    EXPECT_EQ(Configuration::verifyFile(c.path), c.expected == ConfigStatus::kAccepted ? 1 : 0);
  }
}

// The file lies in the folder of the library's real file and is named after
// the soname, whichever name the library file or its link has.
TEST(ConfigReader, FileNameIsTheSonameWithConfBesideTheRealFile) {
  test::ScratchDir dir;
  fs::create_directories(dir.path() + "/lib/links");
  const std::string real = dir.write("lib/libmorvex.so.1.0.7", "not really a library");
  fs::create_symlink("libmorvex.so.1.0.7", dir.path() + "/lib/libmorvex.so.1");
  fs::create_symlink("../libmorvex.so.1", dir.path() + "/lib/links/libpcsclite.so.1");
  const std::string expected = fs::canonical(dir.path() + "/lib").string() + "/libmorvex.so.1.conf";
  dir.write("lib/libmorvex.so.1.conf", signLines({"name_prefix=Beside"}));
  dir.write("lib/libmorvex.so.1.0.7.conf", signLines({"name_prefix=Versioned"}));
  dir.write("lib/links/libmorvex.so.1.conf", signLines({"name_prefix=Link"}));
  for (const std::string& library : {real, dir.path() + "/lib/libmorvex.so.1", dir.path() + "/lib/links/libpcsclite.so.1"}) {
    SCOPED_TRACE(library);
    Configuration conf(library);
    EXPECT_EQ(conf.fileName(), expected);
    ASSERT_EQ(conf.status(), ConfigStatus::kAccepted);
    EXPECT_EQ(conf.namePrefix(), "Beside ");
  }
  // A library path that does not resolve is taken as it stands.
  EXPECT_EQ(Configuration::fileNameFor(dir.path() + "/nowhere/libmorvex.so"), dir.path() + "/nowhere/libmorvex.so.1.conf");
  EXPECT_EQ(Configuration::fileNameFor(""), "");
  EXPECT_EQ(Configuration(std::string()).status(), ConfigStatus::kNoFile);
}

TEST(ConfigReader, PathWithoutRoomForTheFileNameMeansNoFile) {
  const std::size_t limit = maxPathLength();
  const std::string name = "/libmorvex.so.1.conf";
  const std::string fits(limit - name.size(), 'a');
  const std::string tooLong(limit - name.size() + 1, 'a');
  EXPECT_EQ(Configuration::fileNameFor("/" + fits.substr(1) + "/libmorvex.so.1"), "/" + fits.substr(1) + name);
  EXPECT_EQ(Configuration::fileNameFor("/" + tooLong.substr(1) + "/libmorvex.so.1"), "");
  EXPECT_EQ(Configuration("/" + tooLong.substr(1) + "/libmorvex.so.1").status(), ConfigStatus::kNoFile);
}

// What the keys turn into, defaults filled in.
struct SettingsCase {
  const char* name;
  std::vector<std::string> lines;
  int logLevel;
  std::string prefix;
  std::string tokenList;
};

// Named by its case, so the test's name stays the same from build to build.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class ConfigSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(ConfigSettingsTest, KeysGiveTheirSettings) {
  const SettingsCase& tc = GetParam();
  test::ScratchDir dir;
  std::unique_ptr<Configuration> conf =
      Configuration::loadFrom(dir.write("c.conf", signLines(tc.lines)));
  ASSERT_EQ(conf->status(), ConfigStatus::kAccepted);
  EXPECT_EQ(conf->logLevel(), tc.logLevel);
  EXPECT_EQ(conf->namePrefix(), tc.prefix);
  std::map<std::string, std::string> lists = conf->enabledDevices();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists.at("tokndriver"), tc.tokenList);
  EXPECT_EQ(lists.at("nfctokndriver"), kDefaultContactlessList);
}

const SettingsCase kSettingsCases[] = {
    {"defaults", {"# nothing set"}, 1, "", kDefaultTokenList},
    {"level_3", {"debug_level=3"}, 3, "", kDefaultTokenList},
    {"level_12_reads_first_digit", {"debug_level=12"}, 1, "", kDefaultTokenList},
    {"level_letter_logs_nothing", {"debug_level=x"}, 'x' - '0', "", kDefaultTokenList},
    {"level_empty_logs_everything", {"debug_level="}, -'0', "", kDefaultTokenList},
    {"level_high_byte_is_signed", {"debug_level=\xFF"}, -1 - '0', "", kDefaultTokenList},
    {"prefix", {"name_prefix=ACME"}, 1, "ACME ", kDefaultTokenList},
    {"empty_prefix_is_one_blank", {"name_prefix="}, 1, " ", kDefaultTokenList},
    {"empty_token_list", {"tokndriver="}, 1, "", ""},
    {"token_list", {"tokndriver=vid_1209&pid_4d03"}, 1, "", "vid_1209&pid_4d03"},
};

INSTANTIATE_TEST_SUITE_P(Keys, ConfigSettingsTest, ::testing::ValuesIn(kSettingsCases),
                         [](const ::testing::TestParamInfo<SettingsCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace morvex
