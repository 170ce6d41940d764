// Before any test runs: SystemDrive points at an empty folder, so the
// library under test (and every probe started from the test) writes no log;
// XDG_RUNTIME_DIR points at a folder of this process's own, so the
// per-user lock files of its simulated devices start fresh and stay apart
// from those of other test processes. Probes inherit both.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

std::string g_runDir;

void removeRunDir() {
  const std::string locks = g_runDir + "/morvex";
  if (DIR* d = opendir(locks.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') unlink((locks + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  rmdir(locks.c_str());
  rmdir(g_runDir.c_str());
}

int prepare() {
  setenv("SystemDrive", MVX_TEST_HOME, 1);
  char tmpl[] = "/tmp/mvx-test-run-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return -1;
  g_runDir = tmpl;
  setenv("XDG_RUNTIME_DIR", tmpl, 1);
  const pid_t owner = getpid();
  static pid_t s_owner = owner;
  atexit([] {
    if (getpid() == s_owner) removeRunDir();
  });
  return 0;
}

const int kPrepared = prepare();

}  // namespace
