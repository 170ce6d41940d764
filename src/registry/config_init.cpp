// The one-time library initialisation: the configuration beside the library
// file, the log level, hidapi.
#include <hidapi/hidapi.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>

#include "diag/log.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "registry/configuration.h"
#include "registry/monitor.h"

namespace morvex {

// Creates and drops the process's configuration object.
class LibraryInit {
 public:
  static const Configuration& create(const std::string& libraryFile) {
    if (Configuration::s_instance == nullptr) {
      Configuration::s_instance = new Configuration(libraryFile);
    }
    return *Configuration::s_instance;
  }
  // The destructor clears s_instance.
  static void drop() { delete Configuration::s_instance; }
};

namespace {

Mutex s_initMutex;
bool s_initialised = false;
int (*s_hidInit)() = &hid_init;

// Under the debug switch: the configuration the process runs with, and why
// a file that is there is not used.
void noteConfiguration(const Configuration& conf) {
  if (debugSwitchLevel() > kLogHidInit) return;
  const char* name = conf.fileName().c_str();
  const ConfigStatus status = conf.status();
  if (status == ConfigStatus::kAccepted) {
    debugNote("configuration file %s accepted, %d entries", name, conf.count());
    return;
  }
  std::error_code error;
  if (status == ConfigStatus::kNoFile ||
      std::filesystem::symlink_status(conf.fileName(), error).type() == std::filesystem::file_type::not_found) {
    debugNote("no configuration file %s; the built-in settings apply", status == ConfigStatus::kNoFile ? "(no name)" : name);
    return;
  }
  debugNote("configuration file %s refused: %s; the built-in settings apply (morvex-conf verify %s)", name,
            describeConfigStatus(status), name);
}

// libraryFile null: the library's own file.
bool initialise(const std::string* libraryFile) {
  std::lock_guard<Mutex> guard(s_initMutex);
  if (s_initialised) return true;

  // Read once per process; a retry after a failure keeps what was read, and
  // does not even look up the path again.
  const Configuration* conf = Configuration::instance();
  if (conf == nullptr) {
    conf = &LibraryInit::create(libraryFile != nullptr ? *libraryFile : libraryPath());
    noteConfiguration(*conf);
  }
  setLogLevel(conf->logLevel());
  // namePrefix() reads the prefix from the configuration object.

  const int rc = s_hidInit();
  if (rc != 0) {
    const int err = errno;
    logMessage(kLogHidInit, "Error initializing HID library: (%d) - GetLastError: (0x%08X)", rc,
               static_cast<unsigned>(err));
    return false;
  }
  // The first look at the devices follows: the device watch is put in
  // place before it.
  connectDeviceMonitorNow();
  // Set only now, so that a failure above (an exception included) leaves
  // the next call to try again.
  s_initialised = true;
  return true;
}

}  // namespace

bool initLibrary() { return initialise(nullptr); }

bool initLibraryAt(const std::string& libraryFile) { return initialise(&libraryFile); }

void resetLibraryForTesting() {
  std::lock_guard<Mutex> guard(s_initMutex);
  LibraryInit::drop();
  s_initialised = false;
  setLogLevel(1);
}

void releaseConfigurationAtUnload() {
  std::lock_guard<Mutex> guard(s_initMutex);
  LibraryInit::drop();
  s_initialised = false;
}

void forgetInitLockInChild() noexcept { new (&s_initMutex) Mutex(); }

void setHidInitForTesting(int (*hidInit)()) {
  std::lock_guard<Mutex> guard(s_initMutex);
  s_hidInit = hidInit != nullptr ? hidInit : &hid_init;
}

}  // namespace morvex
