// Triple-DES block transform and the retail MAC of an 8-byte challenge, ours
// beside OpenSSL's in the same run, then the ratio of speeds (ours / OpenSSL,
// goal >= 1.0); and one logMessage line with the log folder present and absent.
#include <benchmark/benchmark.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "crypto/des.h"
#include "diag/log.h"

namespace {

// Test-only key material (not the library's).
const std::uint8_t kKey24[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01,
                                 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
// A multiple of the 8-byte DES block: 4096 bytes make 512 blocks per iteration.
constexpr std::size_t kBufferBytes = 4096;

// Three single-DES schedules cut from one 24-byte key: bytes 0-7 give k1, 8-15 give k2 and 16-23
// give k3. The unchecked setter tests neither parity nor weak keys.
struct OsslKeys {
  DES_key_schedule k1, k2, k3;
  explicit OsslKeys(const std::uint8_t* key24) { set(key24); }
  void set(const std::uint8_t* key24) {
    DES_cblock k;
    std::memcpy(k, key24, 8);
    DES_set_key_unchecked(&k, &k1);
    std::memcpy(k, key24 + 8, 8);
    DES_set_key_unchecked(&k, &k2);
    std::memcpy(k, key24 + 16, 8);
    DES_set_key_unchecked(&k, &k3);
  }
};

// The schedule is built before the loop, so only the block transform is timed. Each pass encrypts
// the buffer in place, and the next pass works on that output.
void BM_TripleDesBlock_Ours(benchmark::State& state) {
  morvex::TripleDesSchedule ks;
  morvex::tripleDesSetKey(kKey24, morvex::DesDirection::kEncrypt, ks);
  std::vector<std::uint8_t> buf(kBufferBytes, 0x5A);
  for (auto _ : state) {
    for (std::size_t off = 0; off < buf.size(); off += 8) {
      morvex::tripleDesBlock(ks, buf.data() + off, buf.data() + off);
    }
    // Together these two make the compiler treat the buffer as read, so the encryption cannot be
    // dropped as unused work.
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  // Turns the iterations into bytes per second, at 4096 bytes each.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

// Mirrors the loop above with the same key, fill and buffer size, one library call per block, so
// the two times can be divided.
void BM_TripleDesBlock_OpenSSL(benchmark::State& state) {
  OsslKeys ks(kKey24);
  std::vector<std::uint8_t> buf(kBufferBytes, 0x5A);
  for (auto _ : state) {
    for (std::size_t off = 0; off < buf.size(); off += 8) {
      auto* block = reinterpret_cast<DES_cblock*>(buf.data() + off);
      DES_ecb3_encrypt(block, block, &ks.k1, &ks.k2, &ks.k3, DES_ENCRYPT);
    }
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

void BM_TripleDesBlock_OpenSSL_EVP(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, kKey24, nullptr);
  // The buffer is a whole number of blocks, so each update writes all 4096 bytes and no final call
  // is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<std::uint8_t> buf(kBufferBytes, 0x5A);
  for (auto _ : state) {
    int outLen = 0;
    // One call covers the whole buffer, unlike the two benchmarks above, which make 512 calls per
    // iteration.
    EVP_EncryptUpdate(ctx, buf.data(), &outLen, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(outLen);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

// The handshake: MAC of an 8-byte challenge, key schedules included.
void BM_RetailMac8_Ours(benchmark::State& state) {
  std::uint8_t challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t mac[8];
  for (auto _ : state) {
    morvex::retailMac(kKey24, challenge, sizeof challenge, mac);
    benchmark::DoNotOptimize(mac);
    // Feeding a MAC byte into the next challenge makes each iteration depend on the one before, so
    // the work can't be hoisted out of the loop or overlapped freely.
    challenge[0] = mac[0];
  }
}

// For a single block, CBC with a zero IV is plain ECB, so the MAC comes down to encrypt with k1,
// decrypt with k2, encrypt with k3.
void BM_RetailMac8_OpenSSL(benchmark::State& state) {
  std::uint8_t challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  DES_cblock mac;
  for (auto _ : state) {
    // Built inside the loop because the other side also starts from the raw key on every call.
    OsslKeys ks(kKey24);
    DES_cblock a, b;
    std::memcpy(a, challenge, 8);
    DES_ecb_encrypt(&a, &b, &ks.k1, DES_ENCRYPT);
    DES_ecb_encrypt(&b, &a, &ks.k2, DES_DECRYPT);
    DES_ecb_encrypt(&a, &mac, &ks.k3, DES_ENCRYPT);
    benchmark::DoNotOptimize(mac);
    challenge[0] = mac[0];
  }
}

void BM_RetailMac64_Ours(benchmark::State& state) {
  std::uint8_t data[64] = {1};
  std::uint8_t mac[8];
  for (auto _ : state) {
    morvex::retailMac(kKey24, data, sizeof data, mac);
    benchmark::DoNotOptimize(mac);
    data[0] = mac[0];
  }
}

// Single-DES CBC under k1 runs over all eight blocks, and only the last one gets the k2 and k3
// steps: ten block operations against three for the 8-byte challenge.
void BM_RetailMac64_OpenSSL(benchmark::State& state) {
  std::uint8_t data[64] = {1};
  std::uint8_t cbc[64];
  DES_cblock mac;
  for (auto _ : state) {
    OsslKeys ks(kKey24);
    // The CBC call writes the last cipher block back into iv, so it must start from zero in each
    // iteration.
    DES_cblock iv = {0}, a, b;
    DES_ncbc_encrypt(data, cbc, sizeof data, &ks.k1, &iv, DES_ENCRYPT);
    // Offset 56 is the last of the eight blocks, which depends on all the data before it.
    std::memcpy(a, cbc + 56, 8);
    DES_ecb_encrypt(&a, &b, &ks.k2, DES_DECRYPT);
    DES_ecb_encrypt(&b, &mac, &ks.k3, DES_ENCRYPT);
    benchmark::DoNotOptimize(mac);
    data[0] = mac[0];
  }
}

// A temporary SystemDrive, with or without an sc-log folder.
class TempDrive {
 public:
  explicit TempDrive(bool withFolder) {
    char tmpl[] = "/tmp/mvx-logbench.XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) m_path = tmpl;
    if (withFolder) ::mkdir((m_path + "/sc-log").c_str(), 0700);
    ::setenv("SystemDrive", m_path.c_str(), 1);
    // Comes after SystemDrive is set, so the reset log meets the new folder and not an earlier
    // one.
    morvex::resetLogForTesting();
    morvex::setLogLevel(1);
  }
  // The log is reset before its folder is deleted. The error_code overload keeps a failed removal
  // from throwing out of the destructor.
  ~TempDrive() {
    morvex::resetLogForTesting();
    ::unsetenv("SystemDrive");
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }

 private:
  std::string m_path;
};

void BM_LogMessage_FolderPresent(benchmark::State& state) {
  // Made before the loop and destroyed after it, so creating and deleting the folder is not timed.
  TempDrive drive(true);
  long n = 0;
  for (auto _ : state) {
    morvex::logMessage(3, "Transmitting %ld bytes to hCard 0x%08X", ++n, 0x1234u);
  }
}

void BM_LogMessage_FolderAbsent(benchmark::State& state) {
  // The drive folder itself is made, but without sc-log inside it.
  TempDrive drive(false);
  long n = 0;
  for (auto _ : state) {
    morvex::logMessage(3, "Transmitting %ld bytes to hCard 0x%08X", ++n, 0x1234u);
  }
}

// The function names become the benchmark names that main passes to printRatio. After a rename on
// one side only, the lookup fails and that ratio is silently left out.
BENCHMARK(BM_TripleDesBlock_Ours);
BENCHMARK(BM_TripleDesBlock_OpenSSL);
BENCHMARK(BM_TripleDesBlock_OpenSSL_EVP);
BENCHMARK(BM_RetailMac8_Ours);
BENCHMARK(BM_RetailMac8_OpenSSL);
BENCHMARK(BM_RetailMac64_Ours);
BENCHMARK(BM_RetailMac64_OpenSSL);
BENCHMARK(BM_LogMessage_FolderPresent);
BENCHMARK(BM_LogMessage_FolderAbsent);

// Console output plus the time per iteration of every run, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Failed runs have no usable time, and aggregates such as a mean or deviation would
      // overwrite the measured one.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // If a name is reported more than once, the last time stays.
      m_times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void printRatio(const char* what, const std::string& ours, const std::string& theirs) const {
    const auto a = m_times.find(ours), b = m_times.find(theirs);
    // A benchmark left out by a filter has no entry, so its ratio is skipped; the test on the
    // divisor avoids dividing by zero.
    if (a == m_times.end() || b == m_times.end() || a->second <= 0) return;
    // Speed is the inverse of time, so their time goes on top: 300 ns against our 200 ns prints
    // 1.50.
    std::printf("%-34s ours/OpenSSL speed = %.2f  (goal >= 1.0)\n", what, b->second / a->second);
  }

 private:
  std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so whatever is left is an unknown argument and ends
  // the program.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // Must finish before the ratios are printed, since the reporter collects its times during this
  // call.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.printRatio("triple-DES block (DES_ecb3_encrypt)", "BM_TripleDesBlock_Ours",
                      "BM_TripleDesBlock_OpenSSL");
  reporter.printRatio("triple-DES block (EVP des-ede3)", "BM_TripleDesBlock_Ours",
                      "BM_TripleDesBlock_OpenSSL_EVP");
  reporter.printRatio("retail MAC, 8-byte challenge", "BM_RetailMac8_Ours",
                      "BM_RetailMac8_OpenSSL");
  reporter.printRatio("retail MAC, 64 bytes", "BM_RetailMac64_Ours", "BM_RetailMac64_OpenSSL");
  benchmark::Shutdown();
  return 0;
}
