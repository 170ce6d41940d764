// The one-time initialisation: a file signed by morvex-conf beside a library
// file sets the log level and the name prefix; a refused file leaves the
// defaults; a hidapi failure is retried without reading the file again.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "config_test_util.h"
#include "diag/log.h"
#include "registry/configuration.h"

namespace morvex {
namespace {

const std::string kTool = MORVEX_CONF_TOOL;

int s_hidInitCalls = 0;
int hidInitFails() {
  ++s_hidInitCalls;
  errno = EACCES;
  return -1;
}
int hidInitWorks() {
  ++s_hidInitCalls;
  return 0;
}

class InitLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLibraryForTesting();
    setHidInitForTesting(&hidInitWorks);
    s_hidInitCalls = 0;
  }
  void TearDown() override {
    resetLibraryForTesting();
    setHidInitForTesting(nullptr);
  }

  // Signs `content` with morvex-conf into <dir>/libmorvex.so.1.conf and
  // returns the library file path it belongs to.
  std::string signedBeside(const std::string& content) {
    const std::string lib = m_dir.path() + "/libmorvex.so.1";
    test::RunResult r =
        test::run({kTool, "sign", m_dir.write("in.txt", content), "-o", lib + ".conf"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return lib;
  }

  test::ScratchDir m_dir;
};

TEST_F(InitLibraryTest, SignedFileSetsLevelPrefixAndLists) {
  const std::string lib = signedBeside(
      "debug_level=3\nname_prefix=ACME\ntokndriver=vid_1209&pid_4d02=Mini\nnfctokndriver=\n");
  EXPECT_EQ(Configuration::instance(), nullptr);
  ASSERT_TRUE(initLibraryAt(lib));
  ASSERT_NE(Configuration::instance(), nullptr);
  EXPECT_EQ(Configuration::instance()->status(), ConfigStatus::kAccepted);
  EXPECT_EQ(logLevel(), 3);
  EXPECT_EQ(namePrefix(), "ACME ");
  std::map<std::string, std::string> lists = getEnabledDevices();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists.at("tokndriver"), "vid_1209&pid_4d02=Mini");
  EXPECT_EQ(lists.at("nfctokndriver"), "") << "an empty list is kept, not replaced";
  EXPECT_EQ(s_hidInitCalls, 1);

  // Once per process: a later edit of the file changes nothing.
  signedBeside("debug_level=5\nname_prefix=Other\n");
  EXPECT_TRUE(initLibraryAt(lib));
  EXPECT_TRUE(initLibrary());
  EXPECT_EQ(logLevel(), 3);
  EXPECT_EQ(namePrefix(), "ACME ");
  EXPECT_EQ(s_hidInitCalls, 1);
}

TEST_F(InitLibraryTest, RefusedOrMissingFileGivesDefaults) {
  EXPECT_EQ(namePrefix(), "") << "before initialisation";
  EXPECT_EQ(getEnabledDevices().at("tokndriver"), kDefaultTokenList);

  const std::string lib = signedBeside("debug_level=4\nname_prefix=ACME\n");
  std::string text = test::readWholeFile(lib + ".conf");
  text.replace(text.find("ACME"), 4, "EVIL");
  m_dir.write("libmorvex.so.1.conf", text);
  setLogLevel(4);  // initialisation must put the default back
  ASSERT_TRUE(initLibraryAt(lib));
  EXPECT_EQ(Configuration::instance()->status(), ConfigStatus::kWrongMac);
  EXPECT_EQ(logLevel(), 1);
  EXPECT_EQ(namePrefix(), "");
  std::map<std::string, std::string> lists = getEnabledDevices();
  EXPECT_EQ(lists.at("tokndriver"), kDefaultTokenList);
  EXPECT_EQ(lists.at("nfctokndriver"), kDefaultContactlessList);

  resetLibraryForTesting();
  // No configuration file in that library's folder.
  ASSERT_TRUE(initLibraryAt(m_dir.path() + "/elsewhere/libmorvex.so.1"));
  EXPECT_EQ(Configuration::instance()->status(), ConfigStatus::kUnreadable);
  EXPECT_EQ(logLevel(), 1);
}

TEST_F(InitLibraryTest, HidFailureIsRetriedWithoutReadingTheFileAgain) {
  const std::string lib = signedBeside("debug_level=2\nname_prefix=First\n");
  setHidInitForTesting(&hidInitFails);
  EXPECT_FALSE(initLibraryAt(lib));
  // The configuration is in place and applied even though hidapi failed.
  ASSERT_NE(Configuration::instance(), nullptr);
  EXPECT_EQ(logLevel(), 2);
  EXPECT_EQ(namePrefix(), "First ");
  EXPECT_FALSE(initLibraryAt(lib)) << "every call tries again";
  EXPECT_EQ(s_hidInitCalls, 2);

  signedBeside("debug_level=4\nname_prefix=Second\n");
  setLogLevel(6);
  setHidInitForTesting(&hidInitWorks);
  EXPECT_TRUE(initLibraryAt(lib));
  EXPECT_EQ(s_hidInitCalls, 3);
  EXPECT_EQ(logLevel(), 2) << "the level is applied again from the first read";
  EXPECT_EQ(namePrefix(), "First ");
  EXPECT_TRUE(initLibraryAt(lib));
  EXPECT_EQ(s_hidInitCalls, 3) << "no further hid_init once initialised";
}

TEST_F(InitLibraryTest, RealHidapiInitialises) {
  setHidInitForTesting(nullptr);
  EXPECT_TRUE(initLibraryAt(m_dir.path() + "/libnone.so"));
}

}  // namespace
}  // namespace morvex
