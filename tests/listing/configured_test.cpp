// Reader names under a configuration: a copy of the production library in
// a scratch folder, with a configuration file signed by morvex-conf beside
// it, loaded with dlopen (this executable does not link the library, so the
// copy is the only morvex in the process).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvex/winscard.h"
#include "testing/sim_harness.h"

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

namespace {

class ConfiguredLibrary {
 public:
  explicit ConfiguredLibrary(const std::string& confText) {
    char tmpl[] = "/tmp/mvx-listing-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    m_dir = tmpl;
    const std::string lib = m_dir + "/libmorvex.so.1";
    fs::copy_file(fs::canonical(MORVEX_LIBRARY), lib);
    {
      std::ofstream in(m_dir + "/conf.txt");
      in << confText;
    }
    const std::string cmd = std::string(MORVEX_CONF_TOOL) + " sign " + m_dir + "/conf.txt -o " + lib +
                            ".conf >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("morvex-conf sign failed");
    m_handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) throw std::runtime_error(dlerror());
    establish = reinterpret_cast<decltype(establish)>(dlsym(m_handle, "SCardEstablishContext"));
    list = reinterpret_cast<decltype(list)>(dlsym(m_handle, "SCardListReadersA"));
    release = reinterpret_cast<decltype(release)>(dlsym(m_handle, "SCardReleaseContext"));
    if (!establish || !list || !release) throw std::runtime_error("missing exports");
  }
  ~ConfiguredLibrary() {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
    // The library stays loaded: its threads may still run until exit.
  }

  Names listAll() {
    SCARDCONTEXT h = 0;
    EXPECT_EQ(establish(SCARD_SCOPE_USER, nullptr, nullptr, &h), SCARD_S_SUCCESS);
    Names names;
    DWORD length = 0;
    LONG rv = list(h, nullptr, nullptr, &length);
    if (rv == SCARD_S_SUCCESS) {
      std::vector<char> buf(length);
      EXPECT_EQ(list(h, nullptr, buf.data(), &length), SCARD_S_SUCCESS);
      for (const char* n = buf.data(); *n; n += std::string(n).size() + 1) names.emplace_back(n);
    } else {
      EXPECT_EQ(rv, SCARD_E_NO_READERS_AVAILABLE);
    }
    EXPECT_EQ(release(h), SCARD_S_SUCCESS);
    return names;
  }

  decltype(&SCardEstablishContext) establish = nullptr;
  decltype(&SCardListReadersA) list = nullptr;
  decltype(&SCardReleaseContext) release = nullptr;

 private:
  std::string m_dir;
  void* m_handle = nullptr;
};

TEST(ConfiguredNames, NamePrefixComesFirstWithOneBlank) {
  mvxsim::SimDaemon sim;
  ConfiguredLibrary lib("name_prefix=ACME\n");
  EXPECT_EQ(lib.listAll(), (Names{"ACME Morvex NFC Reader 01", "ACME Morvex Token 00"}));
}

TEST(ConfiguredNames, EmptyNamePrefixLeavesOneLeadingBlank) {
  mvxsim::SimDaemon sim;
  ConfiguredLibrary lib("name_prefix=\n");
  EXPECT_EQ(lib.listAll(), (Names{" Morvex NFC Reader 01", " Morvex Token 00"}));
}

TEST(ConfiguredNames, ConfiguredListsChooseTheDevicesAndTheirNames) {
  mvxsim::SimDaemon sim(
      "token name=a vid=1209 pid=4d01 manufacturer=Morvex product=\"Sim Token\"\n"
      "token name=b vid=1209 pid=4d02\n"
      "token name=c vid=1209 pid=4d03\n"
      "nfc name=r\n");
  // Upper-case hex and key, an entry without display name (named from the
  // device strings), a malformed entry with a blank before "vid_" (selects
  // nothing), and no contactless list entries at all.
  ConfiguredLibrary lib(
      "TOKNDRIVER=vid_1209&pid_4D01,vid_1209&pid_4d02=Second, vid_1209&pid_4d03=Never\n"
      "nfctokndriver=\n");
  EXPECT_EQ(lib.listAll(), (Names{"Morvex Sim Token 00", "Second 01"}));
}

}  // namespace
