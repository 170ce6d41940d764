// morvex-devrecord: makes, refreshes and removes the record of a morvex
// device's hidraw node in /run/morvex/dev, for the udev rule of the package
// (75-morvex-records.rules), which runs it as root:
//
//   morvex-devrecord add DEVNODE       a device came ($devnode)
//   morvex-devrecord change DEVNODE    its node's access may have changed
//   morvex-devrecord remove MAJOR MINOR  a device went ($major $minor)
//
// The record is named after the node's own device number
// ("c<major>:<minor>"), never after an argument, and only the node of a
// hidraw device is taken: a character device (not a link to one) whose
// major is the hidraw major of /proc/devices. See record_setup.h for what
// the record is and how it is made.
//
// Exit status: 0 done (also: a remove with no record); 1 refused or failed
// (a line on standard error says why, which udev logs); 2 usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/shared_record.h"
#include "record_setup.h"

namespace {

using morvex::devrecord::Action;
using morvex::devrecord::Fd;
using morvex::devrecord::Outcome;

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

int usage() {
  std::fprintf(stderr,
               "usage: morvex-devrecord add|change DEVNODE\n"
               "       morvex-devrecord remove MAJOR MINOR\n");
  return kExitUsage;
}

int refuse(const std::string& why) {
  std::fprintf(stderr, "morvex-devrecord: %s\n", why.c_str());
  return kExitRefused;
}

// A decimal number of at most 9 digits, nothing else.
bool parseNumber(const std::string& text, unsigned& value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = static_cast<unsigned>(std::stoul(text));
  return true;
}

// The major of the hidraw character devices, from /proc/devices; false when
// the kernel has none.
bool hidrawMajor(unsigned& major) {
  std::ifstream in("/proc/devices");
  std::string line;
  bool character = false;
  while (std::getline(in, line)) {
    if (line == "Character devices:") {
      character = true;
    } else if (line == "Block devices:") {
      character = false;
    } else if (character) {
      const std::size_t start = line.find_first_not_of(' ');
      const std::size_t space = line.find(' ', start == std::string::npos ? 0 : start);
      if (start == std::string::npos || space == std::string::npos) continue;
      if (line.substr(space + 1) == "hidraw" && parseNumber(line.substr(start, space - start), major)) return true;
    }
  }
  return false;
}

std::string recordName(unsigned major, unsigned minor) {
  return "c" + std::to_string(major) + ":" + std::to_string(minor);
}

Fd recordFolder(std::string& error) {
  const std::string folder = morvex::kDeviceRecordFolder;
  return morvex::devrecord::openRecordFolder(folder.substr(0, folder.rfind('/')), error);
}

int setUp(Action action, const char* path, unsigned hidraw) {
  Fd node(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!node.valid()) return refuse(std::string("cannot open ") + path + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(node.get(), &st) != 0) return refuse(std::string("cannot look at ") + path);
  if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != hidraw) {
    return refuse(std::string(path) + " is not the node of a hidraw device");
  }
  std::string error;
  Fd folder = recordFolder(error);
  if (!folder.valid()) return refuse(error);
  const std::string name = recordName(major(st.st_rdev), minor(st.st_rdev));
  if (morvex::devrecord::setUpRecord(folder.get(), name, node.get(), st, action, error) == Outcome::kFailed) {
    return refuse(error);
  }
  return kExitOk;
}

int remove(const char* majorText, const char* minorText, unsigned hidraw) {
  unsigned maj = 0;
  unsigned min = 0;
  if (!parseNumber(majorText, maj) || !parseNumber(minorText, min)) return usage();
  if (maj != hidraw) return refuse(std::string(majorText) + " is not the hidraw major");
  std::string error;
  Fd folder = recordFolder(error);
  if (!folder.valid()) return refuse(error);
  if (!morvex::devrecord::removeRecord(folder.get(), recordName(maj, min), error)) return refuse(error);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  const bool setUpCommand = command == "add" || command == "change";
  if (!(setUpCommand && argc == 3) && !(command == "remove" && argc == 4)) return usage();
  if (geteuid() != 0) return refuse("only root makes device records");
  umask(077);
  unsigned hidraw = 0;
  if (!hidrawMajor(hidraw)) return refuse("the kernel has no hidraw devices (/proc/devices)");
  if (setUpCommand) return setUp(command == "add" ? Action::kAdd : Action::kChange, argv[2], hidraw);
  return remove(argv[2], argv[3], hidraw);
}
