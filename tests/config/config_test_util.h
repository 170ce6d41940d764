// Helpers of the configuration tests: files signed with an independent MAC
// (OpenSSL's DES), a scratch folder, running morvex-conf.
#pragma once
#include <string>
#include <vector>

namespace morvex::test {

// The 16 upper-case hex digits of the configuration MAC of data, computed
// with OpenSSL's DES under the configuration key.
std::string oracleMac(const std::string& data);

// lines joined with eol, then the MAC line of their concatenation and eol.
std::string signLines(const std::vector<std::string>& lines, const std::string& eol = "\n");

// A fresh folder, removed with everything in it on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return m_path; }
  // Writes bytes to path()/name and returns the full path.
  std::string write(const std::string& name, const std::string& bytes) const;

 private:
  std::string m_path;
};

std::string readWholeFile(const std::string& path);

struct RunResult {
  int exitCode;        // -1 when the program did not exit normally
  std::string output;  // standard output and standard error together
};
// Runs a program with arguments (no shell quoting needed: each is quoted).
RunResult run(const std::vector<std::string>& argv);

}  // namespace morvex::test
