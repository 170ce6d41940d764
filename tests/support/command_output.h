// Runs a shell command in a test and gives back what it printed.
#pragma once

#include <cstdio>
#include <string>

namespace mvxtest {

// Runs COMMAND through the shell; its standard output and error.
inline std::string commandOutput(const std::string& command) {
  std::string out;
  std::FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace mvxtest
