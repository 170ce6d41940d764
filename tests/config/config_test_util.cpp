/*
 * Builds signed configuration text, provides a temporary folder to keep it in, and runs programs
 * while collecting their output. The signer joins the lines, passes them to the MAC function and
 * returns text only; a caller saves it through the scratch folder, which must outlive every use of
 * its paths.
 */
#include "config_test_util.h"

#include <openssl/des.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "morvex_settings.h"

namespace morvex::test {

// CBC under the first 8-byte key yields a last block, which is then decrypted under the second key
// and encrypted under the third.
std::string oracleMac(const std::string& data) {
  DES_key_schedule ks[3];
  for (int i = 0; i < 3; ++i) {
    DES_cblock k;
    std::copy(settings::kConfKey + 8 * i, settings::kConfKey + 8 * i + 8, k);
    DES_set_key_unchecked(&k, &ks[i]);
  }
  std::string padded = data;
  // Zero bytes fill up the last block: the 13 bytes of debug_level=3 grow to (13 + 7) / 8 * 8 =
  // 16.
  padded.resize((data.size() + 7) / 8 * 8, '\0');
  std::string cbc(padded.size(), '\0');
  DES_cblock iv = {0};
  DES_ncbc_encrypt(reinterpret_cast<const unsigned char*>(padded.data()),
                   reinterpret_cast<unsigned char*>(cbc.data()), static_cast<long>(padded.size()),
                   &ks[0], &iv, DES_ENCRYPT);
  DES_cblock h, t, mac;
  std::copy(cbc.end() - 8, cbc.end(), h);
  DES_ecb_encrypt(&h, &t, &ks[1], DES_DECRYPT);
  DES_ecb_encrypt(&t, &mac, &ks[2], DES_ENCRYPT);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", mac[i]);
  return std::string(hex, 16);
}

std::string signLines(const std::vector<std::string>& lines, const std::string& eol) {
  std::string text;
  std::string macInput;
  for (const std::string& l : lines) {
    // The line end goes into the text but not into macInput, so LF and CRLF files carry the same
    // MAC.
    text += l + eol;
    macInput += l;
  }
  return text + oracleMac(macInput) + eol;
}

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "mvx-conf-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(m_path, ec);
}

std::string ScratchDir::write(const std::string& name, const std::string& bytes) const {
  std::string full = m_path + "/" + name;
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + full);
  return full;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

RunResult run(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const std::string& a : argv) {
    cmd += '\'';
    // A single quote closes the quoted part, adds an escaped quote and reopens it: a'b becomes
    // 'a'\''b'.
    for (char c : a) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += "' ";
  }
  cmd += "2>&1";
  RunResult r{-1, {}};
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  if (status != -1 && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

}  // namespace morvex::test
