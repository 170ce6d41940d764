// Running Windows programs under wine for the tests: the Windows build,
// the wine prefix (made once per build), a wineserver kept for the run, and
// one program at a time with its standard input and output.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace mvxwin {

constexpr const char* kWine = "/usr/lib/wine/wine64";
constexpr const char* kWineServer = "/usr/lib/wine/wineserver";

// Empty when mingw-w64 and wine can run here, else the reason.
std::string missingPrerequisite();

// Runs scripts/build-windows into the Windows build folder. The exit
// status (77: the toolchain is missing); its output in `log`.
int buildWindows(std::string& log, double& seconds);

// Makes the prefix when it does not exist yet (the null graphics driver and
// the winscard override set in it) and starts a persistent wineserver.
// False with the reason.
bool startWine(std::string& why, double& prefixSeconds);
// Stops the wineserver of the prefix (wineserver -k).
void stopWine();

std::string prefix();
std::string winBuild();                // the Windows build folder
std::string wintest();                 // its test folder (client.exe, winscard.dll, ...)
std::string driveC();                  // the prefix's C: drive

// One Windows program under wine, its stdout read line by line.
class WineProcess {
 public:
  // exe: a Linux path; env: extra "NAME=value" entries.
  WineProcess(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~WineProcess();
  WineProcess(const WineProcess&) = delete;
  WineProcess& operator=(const WineProcess&) = delete;

  // The next line (without its line end); false at the end or after timeoutMs.
  bool readLine(std::string& line, int timeoutMs = 30000);
  // Reads until a line equal to `want`; false when it does not come.
  bool waitFor(const std::string& want, int timeoutMs = 30000);
  void writeLine(const std::string& line);
  // Reads the rest, waits for the end; the exit status (-1 on a signal or
  // a time-out, after which the program is killed).
  int finish(int timeoutMs = 60000);

  // Every "key=value" line read so far (a repeated key keeps all values).
  const std::multimap<std::string, std::string>& values() const { return m_values; }
  std::string value(const std::string& key) const;
  std::vector<std::string> all(const std::string& key) const;
  const std::string& output() const { return m_output; }
  pid_t pid() const { return m_pid; }

 private:
  void record(const std::string& line);

  pid_t m_pid = -1;
  int m_out = -1;
  int m_in = -1;
  std::string m_buffer;
  std::string m_output;
  std::multimap<std::string, std::string> m_values;
};

// Runs a program to its end; its exit status, output in `process`.
int runToEnd(WineProcess& process, int timeoutMs = 60000);

}  // namespace mvxwin
