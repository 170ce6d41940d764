// Micro-benchmarks of the library's own hot paths, without the simulator:
// the internals are linked from mvx_internal, and hidapi is replaced by the
// in-memory token of fake_token_hid.cpp.
//
//   frames     token command frames, PN53x requests and answers
//   ATR        the contact ATR parser, the contactless ATRs of type A and B
//   discovery  one pass over 64 enumerated tokens (readers kept / rebuilt)
//   transmit   SCardTransmit of a case-1 APDU through the whole API frame
//              (lookups, locks, logging checks, framing) over the in-memory
//              token: the library's own cost per APDU
//   log        logMessage with the log folder present and absent
//   crypto     DES, triple DES and the retail MAC
//
// Logging is off except in BM_LogMessage/present: SystemDrive points at an
// empty folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "card/card.h"
#include "card/nfc_card.h"
#include "crypto/des.h"
#include "diag/log.h"
#include "fake_token_hid.h"
#include "morvex/winscard.h"
#include "readers/pn53x.h"
#include "readers/reader.h"
#include "registry/configuration.h"
#include "registry/context.h"
#include "registry/discovery.h"

namespace {

std::string g_noLogDrive;   // a SystemDrive without sc-log
std::string g_logDrive;     // one with it

// The variable is changed before the log state is reset, so whatever is looked up after the reset
// sees the new drive.
void useDrive(const std::string& drive) {
  setenv("SystemDrive", drive.c_str(), 1);
  morvex::resetLogForTesting();
}

// ---- frames ---------------------------------------------------------------

void BM_TokenFrameBuild(benchmark::State& state) {
  // The sizes contrast a payload that fits one 64-byte report with one that needs several.
  std::vector<std::uint8_t> apdu(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    auto frame = morvex::CSCardReader::frameCommand(0xA1, apdu.data(), static_cast<std::uint16_t>(apdu.size()));
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_TokenFrameBuild)->Arg(4)->Arg(261);

void BM_Pn53xRequestBuild(benchmark::State& state) {
  // InDataExchange of a case-1 APDU to target 1.
  const std::uint8_t command[] = {0xD4, 0x40, 0x01, 0x00, 0xA4, 0x04, 0x00};
  morvex::pn53x::Bytes out;
  for (auto _ : state) {
    // The buffer lives outside the loop, so it has to be emptied before each request is built into
    // it.
    out.clear();
    benchmark::DoNotOptimize(morvex::pn53x::buildRequest(command, sizeof command, morvex::pn53x::HeaderStyle::kSized,
                                                         out));
  }
}
BENCHMARK(BM_Pn53xRequestBuild);

// The answer to InDataExchange: status 00 and 90 00, in the normal frame form.
std::vector<std::uint8_t> dataExchangeAnswer() {
  const std::uint8_t body[] = {0xD5, 0x41, 0x00, 0x90, 0x00};
  // The length byte and the one after it add up to 0x100: five body bytes give 05 FB.
  std::vector<std::uint8_t> frame = {0x00, 0x00, 0xFF, static_cast<std::uint8_t>(sizeof body),
                                     static_cast<std::uint8_t>(0x100 - sizeof body)};
  unsigned sum = 0;
  for (std::uint8_t b : body) {
    frame.push_back(b);
    sum += b;
  }
  // Body and checksum together sum to 0 modulo 256. Here the body adds up to 0x1A6, so the
  // checksum is 0x100 - 0xA6 = 0x5A.
  frame.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
  frame.push_back(0x00);
  std::vector<std::uint8_t> answer(64, 0);
  // The token length covers ten bytes before the PN53x frame as well as the frame. With a 12-byte
  // frame that is 22, stored as 00 16, and the frame starts at offset 14, after the four header
  // bytes and those ten.
  const std::size_t m = 10 + frame.size();
  answer[2] = static_cast<std::uint8_t>(m >> 8);
  answer[3] = static_cast<std::uint8_t>(m & 0xFF);
  std::memcpy(answer.data() + 14, frame.data(), frame.size());
  return answer;
}

void BM_Pn53xAnswerParse(benchmark::State& state) {
  const std::vector<std::uint8_t> answer = dataExchangeAnswer();
  morvex::pn53x::Reply reply;
  // Tried once before timing, so that a rejected answer stops the benchmark instead of timing the
  // error path. 0x40 is the request's command code; the answer carries 0x41, one more.
  if (morvex::pn53x::parseAnswer(answer.data(), answer.size(), 0x40, reply) != morvex::pn53x::Fault::kNone) {
    state.SkipWithError("the answer does not parse");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvex::pn53x::parseAnswer(answer.data(), answer.size(), 0x40, reply));
  }
}
BENCHMARK(BM_Pn53xAnswerParse);

// ---- ATR ----------------------------------------------------------------

void BM_AtrParse(benchmark::State& state) {
  const std::uint8_t atr[] = {0x3B, 0x95, 0x96, 0x81, 0x31, 0xFE, 0x45, 0x80, 0x53, 0x4D, 0x56, 0x58, 0x98};
  // Built once outside the loop, so the rounds time setAtr on an existing card and not its
  // construction.
  morvex::CSCardCard card(nullptr, atr, sizeof atr);
  for (auto _ : state) benchmark::DoNotOptimize(card.setAtr(atr, sizeof atr));
}
BENCHMARK(BM_AtrParse);

void BM_ContactlessAtrTypeA(benchmark::State& state) {
  // The first byte is the length and counts itself: 0x0A for ten bytes. Keep it in step when
  // changing the array.
  const std::uint8_t ats[] = {0x0A, 0x78, 0x80, 0x70, 0x02, 0x4D, 0x56, 0x58, 0x2D, 0x41};
  for (auto _ : state) {
    auto atr = morvex::buildTypeAAtr(ats, sizeof ats);
    benchmark::DoNotOptimize(atr.data());
  }
}
BENCHMARK(BM_ContactlessAtrTypeA);

void BM_ContactlessAtrTypeB(benchmark::State& state) {
  const std::uint8_t atqb[] = {0x50, 0x4D, 0x56, 0x58, 0x42, 0x11, 0x22, 0x33, 0x44, 0x00, 0x81, 0x71};
  for (auto _ : state) {
    auto atr = morvex::buildTypeBAtr(atqb, sizeof atqb);
    benchmark::DoNotOptimize(atr.data());
  }
}
BENCHMARK(BM_ContactlessAtrTypeB);

// ---- discovery --------------------------------------------------------------

void BM_DiscoveryPass64Kept(benchmark::State& state) {
  // The count is shared by the whole program, so it is raised before the devices are listed and
  // put back to 1 at the end for the benchmarks that follow.
  benchmicro::setFakeDeviceCount(64);
  {
    morvex::CSCardContext context;
    const auto lists = morvex::getEnabledDevices();
    // This untimed pass builds the 64 readers, so the timed ones find them all present.
    if (context.updateListReaders(lists) != 64) state.SkipWithError("wrong reader count");
    for (auto _ : state) benchmark::DoNotOptimize(context.updateListReaders(lists));
    // The readers are removed explicitly, while the context still exists, so that they do not
    // carry over into the next benchmark.
    morvex::deleteAllReaders();
  }
  benchmicro::setFakeDeviceCount(1);
}
BENCHMARK(BM_DiscoveryPass64Kept)->Unit(benchmark::kMicrosecond);

void BM_DiscoveryPass64Rebuilt(benchmark::State& state) {
  benchmicro::setFakeDeviceCount(64);
  {
    morvex::CSCardContext context;
    const auto lists = morvex::getEnabledDevices();
    for (auto _ : state) {
      // Emptying the registry is kept out of the time, but it must happen before every pass, or
      // the later ones would only keep the readers of the first.
      state.PauseTiming();
      morvex::deleteAllReaders();
      state.ResumeTiming();
      if (context.updateListReaders(lists) != 64) state.SkipWithError("wrong reader count");
    }
    // Removes the readers built by the last timed pass, which no further round deletes.
    morvex::deleteAllReaders();
  }
  benchmicro::setFakeDeviceCount(1);
}
BENCHMARK(BM_DiscoveryPass64Rebuilt)->Unit(benchmark::kMicrosecond);

// ---- the whole API path of one APDU ----------------------------------------

void BM_TransmitCase1InMemoryToken(benchmark::State& state) {
  benchmicro::setFakeDeviceCount(1);
  SCARDCONTEXT context = 0;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
      SCardConnectA(context, "Morvex Token 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) !=
          SCARD_S_SUCCESS) {
    state.SkipWithError("no connection to the in-memory token");
    // The context is still 0 if establishing it failed; otherwise only the connection failed and
    // the context has to be given back here.
    if (context != 0) SCardReleaseContext(context);
    return;
  }
  const unsigned char apdu[] = {0x00, 0xA4, 0x04, 0x00};
  unsigned char response[258];
  for (auto _ : state) {
    // The call replaces the buffer size with the answer's length, so it is set again every round;
    // otherwise the second round would offer only 2 bytes.
    DWORD length = sizeof response;
    if (SCardTransmit(card, SCARD_PCI_T1, apdu, sizeof apdu, nullptr, response, &length) != SCARD_S_SUCCESS ||
        length != 2) {
      state.SkipWithError("SCardTransmit failed");
      // Leaves the loop rather than the function, so the card and context below are still
      // released.
      break;
    }
  }
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(context);
}
BENCHMARK(BM_TransmitCase1InMemoryToken);

// ---- log ----------------------------------------------------------------

void BM_LogMessage(benchmark::State& state) {
  const bool present = state.range(0) != 0;
  const bool inScope = state.range(1) != 0;
  useDrive(present ? g_logDrive : g_noLogDrive);
  if (inScope) {
    // Constructed before the loop starts the timer and kept for all rounds, so the scope's own
    // set-up is not part of the time per message.
    morvex::LogFolderScope scope;  // as inside an API call
    for (auto _ : state) morvex::logMessage(3, "Transmitting %ld bytes to hCard 0x%08X", 4L, 0x1234u);
  } else {
    for (auto _ : state) morvex::logMessage(3, "Transmitting %ld bytes to hCard 0x%08X", 4L, 0x1234u);
  }
  // Puts logging back to the folderless drive, so that the benchmarks after this one do not write
  // log lines.
  useDrive(g_noLogDrive);
  state.SetLabel(std::string(present ? "folder present" : "folder absent") + (inScope ? ", in an API call" : ""));
}
BENCHMARK(BM_LogMessage)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Unit(benchmark::kNanosecond);

// ---- crypto --------------------------------------------------------------

const std::uint8_t kKey24[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

void BM_DesBlock(benchmark::State& state) {
  morvex::DesSchedule ks{};
  // The key schedule is prepared once, so only the block operation is timed.
  morvex::desSetKey(kKey24, morvex::DesDirection::kEncrypt, ks);
  std::uint8_t block[8] = {0};
  for (auto _ : state) {
    // Works in place: each output is the next input. Every round thus depends on the one before,
    // and the time is that of a chain of blocks, not of independent ones.
    morvex::desBlock(ks, block, block);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_DesBlock);

void BM_TripleDesBlock(benchmark::State& state) {
  morvex::TripleDesSchedule ks{};
  morvex::tripleDesSetKey(kKey24, morvex::DesDirection::kEncrypt, ks);
  std::uint8_t block[8] = {0};
  for (auto _ : state) {
    // Chained in place as in BM_DesBlock, so the two times can be compared directly.
    morvex::tripleDesBlock(ks, block, block);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_TripleDesBlock);

void BM_RetailMac(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x33);
  std::uint8_t mac[8];
  for (auto _ : state) {
    // Takes the raw key on each call, so any key set-up inside it is timed too, unlike in the
    // block benchmarks.
    morvex::retailMac(kKey24, data.data(), data.size(), mac);
    benchmark::DoNotOptimize(mac);
  }
  // Reports a byte rate; comparing 8 with 1024 bytes shows how much of a short MAC is fixed cost.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RetailMac)->Arg(8)->Arg(1024);

}  // namespace

// Written out instead of BENCHMARK_MAIN because the folders must exist and the drive must be
// chosen before a benchmark runs.
int main(int argc, char** argv) {
  char tmpl[] = "/tmp/mvx-micro.XXXXXX";
  // mkdtemp writes the unique name into the array itself, so root is copied from it only
  // afterwards.
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  g_noLogDrive = root + "/nolog";
  g_logDrive = root + "/log";
  mkdir(g_noLogDrive.c_str(), 0700);
  mkdir(g_logDrive.c_str(), 0700);
  // This subfolder is the only difference between the two drives, and it is what the "folder
  // present" case depends on.
  mkdir((g_logDrive + "/sc-log").c_str(), 0700);
  useDrive(g_noLogDrive);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string cleanup = "rm -rf '" + root + "'";
  // A failed removal also makes the exit code 1, even when the benchmarks ran through.
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
