// The morvex-conf tool: what it signs the library accepts, what it refuses,
// and what verify and show say.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config_test_util.h"
#include "morvex_settings.h"
#include "registry/configuration.h"

namespace morvex {
namespace {

using test::run;
using test::RunResult;

// Runs the command-line tool as a separate process and checks its exit code and text against two
// other readings of the same file: the library's own Configuration and a MAC computed by the test
// helpers. Most tests write an input into a scratch directory, sign it, then pass the result to
// verify, show or Configuration::loadFrom. The exit codes expected are 0 for success, 1 for a file
// or input that is refused, and 2 for a usage error or a file that cannot be read. Tests share
// only constants and small text helpers, so they can run in any order.
const std::string kTool = MORVEX_CONF_TOOL;

// Four lines, so a signed copy has five. One device carries a name and the other does not, which
// lets the show test see both forms of the device list.
const char kInput[] =
    "; morvex configuration\n"
    "tokndriver=vid_1209&pid_4d01=Desk Token,vid_1209&pid_4d02\n"
    "debug_level=3\n"
    "name_prefix=ACME\n";

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A final LF ends the last line and does not start an empty one: "a\nb\n" gives two lines, "a\n\n"
// gives "a" and "". A CR stays part of its line. Without a last LF, the count passed to substr is
// huge and is clamped to the end of the text.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    lines.push_back(text.substr(pos, lf - pos));
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  return lines;
}

TEST(MorvexConfTool, SignVerifyShowRoundTrip) {
  test::ScratchDir dir;
  const std::string in = dir.write("in.txt", kInput);
  const std::string out = dir.path() + "/libmorvex.so.1.conf";

  RunResult s = run({kTool, "sign", in, "-o", out});
  ASSERT_EQ(s.exitCode, 0) << s.output;
  const std::string signedText = test::readWholeFile(out);
  // IN's lines, then the MAC line, which an independent DES computes alike.
  ASSERT_EQ(signedText.substr(0, sizeof kInput - 1), kInput);
  std::vector<std::string> lines = linesOf(signedText);
  ASSERT_EQ(lines.size(), 5u);
  // The MAC is taken over the lines joined without their line ends, and the comment line counts
  // too.
  EXPECT_EQ(lines[4], test::oracleMac(
                          "; morvex configurationtokndriver=vid_1209&pid_4d01=Desk Token,"
                          "vid_1209&pid_4d02debug_level=3name_prefix=ACME"));

  // Standard output gets the same bytes.
  RunResult toStdout = run({kTool, "sign", in});
  ASSERT_EQ(toStdout.exitCode, 0);
  // Comparing the whole output also shows that no message is mixed in with the signed bytes.
  EXPECT_EQ(toStdout.output, signedText);

  RunResult v = run({kTool, "verify", out});
  EXPECT_EQ(v.exitCode, 0) << v.output;
  EXPECT_TRUE(contains(v.output, "accepted")) << v.output;

  RunResult sh = run({kTool, "show", out});
  EXPECT_EQ(sh.exitCode, 0) << sh.output;
  EXPECT_TRUE(contains(sh.output, "key \"name_prefix\" value \"ACME\"")) << sh.output;
  EXPECT_TRUE(contains(sh.output, "1209:4D01  Desk Token")) << sh.output;
  EXPECT_TRUE(contains(sh.output, "1209:4D02  (name from the device)")) << sh.output;
  EXPECT_TRUE(contains(sh.output, "debug_level   3")) << sh.output;
  EXPECT_TRUE(contains(sh.output, "reader names start \"ACME \"")) << sh.output;

  // And the library reads it so.
  std::unique_ptr<Configuration> conf = Configuration::loadFrom(out);
  ASSERT_EQ(conf->status(), ConfigStatus::kAccepted);
  EXPECT_EQ(conf->logLevel(), 3);
  // The file says "ACME"; the space that parts the prefix from the reader name is added on
  // reading.
  EXPECT_EQ(conf->namePrefix(), "ACME ");
  EXPECT_EQ(conf->enabledDevices().at("tokndriver"),
            "vid_1209&pid_4d01=Desk Token,vid_1209&pid_4d02");
}

TEST(MorvexConfTool, CrLfInputStaysCrLfAndVerifies) {
  test::ScratchDir dir;
  const std::string in = dir.write("in.txt", "debug_level=2\r\nname_prefix=W\r\n");
  const std::string out = dir.path() + "/out.conf";
  ASSERT_EQ(run({kTool, "sign", in, "-o", out}).exitCode, 0);
  const std::string text = test::readWholeFile(out);
  // 18 is the 16 characters of the MAC plus CR LF. Neither CR nor LF enters the text the MAC is
  // computed over, so the expected value joins the two lines directly.
  EXPECT_EQ(text.substr(text.size() - 18), test::oracleMac("debug_level=2name_prefix=W") + "\r\n");
  std::unique_ptr<Configuration> conf = Configuration::loadFrom(out);
  ASSERT_EQ(conf->status(), ConfigStatus::kAccepted);
  EXPECT_STREQ(conf->get("name_prefix"), "W");
}

TEST(MorvexConfTool, ResigningAnEditedFileReplacesItsMacLine) {
  test::ScratchDir dir;
  const std::string first = dir.path() + "/a.conf";
  ASSERT_EQ(run({kTool, "sign", dir.write("in.txt", kInput), "-o", first}).exitCode, 0);
  std::string edited = test::readWholeFile(first);
  // The edit leaves the old MAC line in place, so the file must fail verify before it is signed
  // again.
  edited.replace(edited.find("ACME"), 4, "Corp");
  const std::string editedFile = dir.write("edited.conf", edited);
  EXPECT_EQ(run({kTool, "verify", editedFile}).exitCode, 1);

  // Input and output are the same file, so this passes only if the tool has taken in its input
  // before overwriting it.
  RunResult s = run({kTool, "sign", editedFile, "-o", editedFile});
  ASSERT_EQ(s.exitCode, 0) << s.output;
  EXPECT_TRUE(contains(s.output, "replacing the MAC line")) << s.output;
  const std::string resigned = test::readWholeFile(editedFile);
  EXPECT_EQ(linesOf(resigned).size(), 5u) << "one MAC line, not two";
  std::unique_ptr<Configuration> conf = Configuration::loadFrom(editedFile);
  ASSERT_EQ(conf->status(), ConfigStatus::kAccepted);
  EXPECT_EQ(conf->namePrefix(), "Corp ");
}

// The running number keeps the keys distinct: repeatLines(2, "k") gives "k0\nk1\n". With the stem
// "#" the lines count against the line limit but not the entry limit, as 255 of them can be
// signed.
std::string repeatLines(int n, const std::string& stem) {
  std::string s;
  for (int i = 0; i < n; ++i) s += stem + std::to_string(i) + "\n";
  return s;
}

struct Refusal {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // A std::string, not a char pointer, so that an input can hold a NUL and bytes after it.
  std::string input;
  const char* message;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Refusal.
// Without it a failure would print the object's raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class MorvexConfRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(MorvexConfRefusalTest, SignRefusesWhatTheLibraryWouldNotUse) {
  const Refusal& tc = GetParam();
  test::ScratchDir dir;
  const std::string out = dir.path() + "/out.conf";
  RunResult r = run({kTool, "sign", dir.write("in.txt", tc.input), "-o", out});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_TRUE(contains(r.output, tc.message)) << r.output;
  EXPECT_FALSE(std::filesystem::exists(out)) << "nothing is written on a refusal";
}

// The MAC line counts towards both limits: 256 lines become 257, and 50 entries become 51. Blank
// lines take entries as well, so 30 keys, 20 blank lines and the MAC make 51. The NUL case passes
// its length, 14 + 3 = 17, because the literal would otherwise end at the NUL. The long line has
// 12 + 246 = 258 characters.
INSTANTIATE_TEST_SUITE_P(
    Inputs, MorvexConfRefusalTest,
    ::testing::Values(
        Refusal{"too_many_lines", repeatLines(256, "#"), "more than 256"},
        Refusal{"too_many_entries", repeatLines(50, "k"), "more than 50"},
        Refusal{"blank_lines_fill_the_table", repeatLines(30, "k") + std::string(20, '\n'),
                "more than 50"},
        Refusal{"nul_byte", std::string("debug_level=3\n#\0\n", 17), "line 2 holds a NUL"},
        Refusal{"line_the_reader_cuts", "name_prefix=" + std::string(246, 'x') + "\n",
                "line 1 has 258 characters"},
        Refusal{"stray_cr", "debug_level=3\r\r\n", "stray CR"},
        Refusal{"empty", "", "nothing to sign"},
        Refusal{"only_blank_lines", "\n\n\n", "nothing to sign"},
        Refusal{"huge", std::string(400000, 'x'), "too large"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(MorvexConfTool, SignAcceptsTheLimitsExactly) {
  test::ScratchDir dir;
  // 255 lines and the MAC line; 49 entries and the MAC line; a 257-character line.
  const std::string inputs[] = {repeatLines(255, "#"), repeatLines(49, "k"),
                                "name_prefix=" + std::string(245, 'x') + "\n"};
  // Each input is one step inside a refused case above: 255 lines against 256, 49 entries against
  // 50, 257 characters against 258.
  for (const std::string& input : inputs) {
    const std::string out = dir.path() + "/out.conf";
    RunResult r = run({kTool, "sign", dir.write("in.txt", input), "-o", out});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Configuration::verifyFile(out), 1);
  }
}

TEST(MorvexConfTool, VerifyAndShowExplainARefusedFile) {
  test::ScratchDir dir;
  const std::string good = dir.path() + "/good.conf";
  ASSERT_EQ(run({kTool, "sign", dir.write("in.txt", kInput), "-o", good}).exitCode, 0);
  std::string text = test::readWholeFile(good);

  std::string tampered = text;
  // The replacement has the same 13 characters' length, so only the MAC can give the change away.
  tampered.replace(tampered.find("debug_level=3"), 13, "debug_level=1");
  const std::string tamperedFile = dir.write("tampered.conf", tampered);
  RunResult v = run({kTool, "verify", tamperedFile});
  EXPECT_EQ(v.exitCode, 1);
  EXPECT_TRUE(contains(v.output, "does not match")) << v.output;

  std::string lowered = text;
  // The last 17 bytes are the MAC and its LF; digits and the LF pass through tolower unchanged.
  // The MAC of kInput must hold at least one letter for this to alter the file, which matters if
  // kInput is changed.
  for (std::size_t i = lowered.size() - 17; i < lowered.size(); ++i) {
    lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowered[i])));
  }
  v = run({kTool, "verify", dir.write("lower.conf", lowered)});
  EXPECT_EQ(v.exitCode, 1);
  EXPECT_TRUE(contains(v.output, "upper-case")) << v.output;

  // An extra blank line after the MAC line is enough for a refusal, since the MAC is then no
  // longer on the last line.
  v = run({kTool, "verify", dir.write("blank.conf", text + "\n")});
  EXPECT_EQ(v.exitCode, 1);

  RunResult sh = run({kTool, "show", tamperedFile});
  EXPECT_EQ(sh.exitCode, 1);
  EXPECT_TRUE(contains(sh.output, "no entries are read")) << sh.output;
  EXPECT_TRUE(contains(sh.output, "1209:4D01  Morvex Token")) << "built-in list: " << sh.output;
  // The tampered file also says 1, so "(default)" is what shows that the value was not read from
  // it.
  EXPECT_TRUE(contains(sh.output, "debug_level   1 (default)")) << sh.output;

  v = run({kTool, "verify", dir.path() + "/absent.conf"});
  EXPECT_EQ(v.exitCode, 2);
  EXPECT_TRUE(contains(v.output, "cannot read")) << v.output;
}

// Signing vouches for the bytes, not for their sense: a key with a blank before "=" and a level
// that is no number still sign, and verify warns but keeps exit code 0.
TEST(MorvexConfTool, VerifyWarnsAboutLinesThatSetNothing) {
  test::ScratchDir dir;
  const std::string out = dir.path() + "/w.conf";
  RunResult s = run({kTool, "sign",
                     dir.write("in.txt", "tokndriver =vid_1209&pid_4d01\ndebug_level=x\n"), "-o",
                     out});
  ASSERT_EQ(s.exitCode, 0) << s.output;
  RunResult v = run({kTool, "verify", out});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_TRUE(contains(v.output, "holds blanks")) << v.output;
  EXPECT_TRUE(contains(v.output, "nothing is logged")) << v.output;
}

TEST(MorvexConfTool, UsageErrors) {
  const std::vector<std::vector<std::string>> bad = {
      {kTool},
      {kTool, "frobnicate"},
      {kTool, "verify"},
      {kTool, "show", "a", "b"},
      {kTool, "sign"},
      {kTool, "sign", "in", "-o"},
      {kTool, "sign", "in", "--bogus"},
      {kTool, "path", "a", "b"},
      {kTool, "path", "--bogus"},
  };
  for (const std::vector<std::string>& argv : bad) {
    RunResult r = run(argv);
    EXPECT_EQ(r.exitCode, 2) << argv.size() << ": " << r.output;
    // An unreadable file also exits with 2, so the usage text is what proves the arguments
    // themselves were rejected.
    EXPECT_TRUE(contains(r.output, "Usage:")) << r.output;
  }
}

// The help is what a man page is made from (help2man): a one-line
// description first, the usage, every command and option, an example; the
// version line is "morvex-conf VERSION".
TEST(MorvexConfTool, HelpAndVersionAreManPageReady) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    RunResult help = run({kTool, flag});
    ASSERT_EQ(help.exitCode, 0);
    const std::vector<std::string> lines = linesOf(help.output);
    ASSERT_GE(lines.size(), 3u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind("morvex-conf - ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "Usage:");
    for (const char* word : {"sign IN [-o OUT]", "verify FILE", "show FILE", "path [LIBRARY]",
                             "udev-rules FILE [-o OUT]", "udev-rules --builtin", "-o, --output OUT", "--builtin",
                             "-h, --help", "-V, --version", "libmorvex.so.1.conf", "Examples:", "Exit status:"}) {
      EXPECT_TRUE(contains(help.output, word)) << word << " missing in\n" << help.output;
    }
    for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;
  }
  for (const char* flag : {"--version", "-V"}) {
    RunResult version = run({kTool, flag});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, std::string("morvex-conf ") + settings::kVersion + "\n");
  }
}

// verify and show read a file as the library does: a FIFO is refused (and
// not waited on); sign still takes its input from a pipe.
TEST(MorvexConfTool, AFifoIsRefusedAsTheLibraryRefusesItButSignReadsAPipe) {
  test::ScratchDir dir;
  const std::string fifo = dir.path() + "/fifo.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO that has no writer can block for good. Under timeout a tool that waits is ended
  // after 20 seconds with another exit code, and the test fails instead of hanging.
  RunResult v = run({"timeout", "20", kTool, "verify", fifo});
  EXPECT_EQ(v.exitCode, 1) << v.output;
  EXPECT_TRUE(contains(v.output, "not a regular file")) << v.output;
  RunResult sh = run({"timeout", "20", kTool, "show", fifo});
  EXPECT_EQ(sh.exitCode, 1) << sh.output;
  EXPECT_TRUE(contains(sh.output, "no entries are read")) << sh.output;

  const std::string out = dir.path() + "/piped.conf";
  // Process substitution needs bash, not plain sh. The tool and the output path arrive as $0 and
  // $1, so their characters need no quoting inside the script.
  RunResult s = run({"bash", "-c", "\"$0\" sign <(printf 'debug_level=3\\n') -o \"$1\"", kTool, out});
  ASSERT_EQ(s.exitCode, 0) << s.output;
  EXPECT_EQ(Configuration::verifyFile(out), 1);
}

}  // namespace
}  // namespace morvex

namespace morvex {
namespace {

// storage_atr: what the library takes from the file and what show prints.
TEST(ConfStorageAtr, TheLibraryAndShowReadTheSettingAlike) {
  struct Case {
    const char* line;  // "" for a file without the key
    StorageAtr layout;
    const char* shown;
  };
  // The "\n" after a plain value makes sure no "(default)" or other remark follows it. Key and
  // value match in any letter case, and an unknown value falls back to pcsc while the file stays
  // accepted.
  const Case cases[] = {
      {"", StorageAtr::kPcsc, "storage_atr   pcsc (default)"},
      {"storage_atr=pcsc", StorageAtr::kPcsc, "storage_atr   pcsc\n"},
      {"storage_atr=nohb", StorageAtr::kNoHistoricalBytes, "storage_atr   nohb\n"},
      {"STORAGE_ATR=NoHB", StorageAtr::kNoHistoricalBytes, "storage_atr   nohb\n"},
      {"storage_atr=legacy", StorageAtr::kPcsc, "storage_atr   pcsc (\"legacy\" names no layout: the default)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    test::ScratchDir dir;
    std::vector<std::string> lines = {"debug_level=1"};
    // The default case leaves the key out altogether; adding "" would put a blank line in the file
    // instead.
    if (*c.line != '\0') lines.push_back(c.line);
    // Signed by the test helper, not by the tool, so a failure here points at reading or showing
    // the setting.
    const std::string file = dir.write("lib.conf", test::signLines(lines));
    std::unique_ptr<Configuration> conf = Configuration::loadFrom(file);
    ASSERT_EQ(conf->status(), ConfigStatus::kAccepted);
    EXPECT_EQ(conf->storageAtr(), c.layout);
    test::RunResult sh = test::run({MORVEX_CONF_TOOL, "show", file});
    EXPECT_EQ(sh.exitCode, 0) << sh.output;
    EXPECT_NE(sh.output.find(c.shown), std::string::npos) << sh.output;
  }
}

}  // namespace
}  // namespace morvex
