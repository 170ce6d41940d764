// What the tests of several users and sandboxes on one device share: a
// private mount namespace for the test process (its own /run and /dev/shm,
// never the machine's), the users and sandboxes that run the probes, and
// their runtime folders under one folder in /tmp that goes with the test
// process.
//
// Include it in one file of a test program only (it registers the
// namespace as a test environment).
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace mvxtest {

// A folder for the runtime folders of the users, open to all.
inline std::string& sharedTempPath() {
  static std::string path;
  return path;
}

inline std::string sharedTemp(const char* tag) {
  std::string& dir = sharedTempPath();
  if (dir.empty()) {
    std::string tmpl = std::string("/tmp/mvx-") + tag + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return std::string();
    chmod(tmpl.c_str(), 0755);
    dir = tmpl;
  }
  return dir;
}

// Whether the test process has its own /run and /dev/shm (as root, with
// setpriv and unshare at hand); the tests skip otherwise. The shared
// folder goes when the tests are done.
inline bool g_private = false;
class PrivateMounts : public ::testing::Environment {
 public:
  void SetUp() override {
    g_private = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0 &&
                mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") == 0 &&
                access("/usr/bin/setpriv", X_OK) == 0 && access("/usr/bin/unshare", X_OK) == 0;
  }
  void TearDown() override {
    if (sharedTempPath().empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(sharedTempPath(), ec);
  }
};
inline ::testing::Environment* const kPrivateMounts = ::testing::AddGlobalTestEnvironment(new PrivateMounts);

// Who runs a probe.
struct Who {
  const char* name;
  int uid;       // 0: root
  bool sandbox;  // a mount namespace of its own: own /run, /dev/shm, runtime folder
};
constexpr Who kRoot{"root", 0, false};
constexpr Who kUserA{"uid 40001", 40001, false};
constexpr Who kUserB{"uid 40002", 40002, false};
constexpr Who kSandboxA{"a sandbox of uid 40001", 40001, true};
constexpr Who kSandboxB{"a sandbox of uid 40002", 40002, true};

// A user's runtime folder under the shared folder ("" when it cannot be
// made the user's).
inline std::string runtimeFolder(const std::string& shared, const Who& who) {
  const std::string dir = shared + "/run-" + std::to_string(who.uid);
  mkdir(dir.c_str(), 0700);
  if (chown(dir.c_str(), static_cast<uid_t>(who.uid), static_cast<gid_t>(who.uid)) != 0) return "";
  return dir;
}

}  // namespace mvxtest
