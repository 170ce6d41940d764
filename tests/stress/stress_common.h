// What the stress supervisor and its clients share: the clock, the names of
// the three readers' roles and the form of the clients' log lines.
//
// A client writes one line per write() to its log (O_APPEND), so a client
// killed with SIGKILL leaves whole lines behind. Every line starts with the
// monotonic time in milliseconds (the same clock in every process) and a
// word naming the line:
//
//   <ms> start slot=S pid=P threads=T
//   <ms> stat apdus=A tx=X txok=Y conn=C waits=W cancels=K ctx=E lastok=L
//        mism=M dbl=D rst=R bad=B stuck=S garbled=G mark=K
//   <ms> mism|dbl|rst|bad|stuck|garbled|mark <details>
//   <ms> long reader="R" ms=W               (a long command goes out)
//   <ms> code <call> <hex result> <count>     (results other than success)
//   <ms> maxcall <call> <ms>                  (slowest call of each kind)
//   <ms> final                                (a clean end)
//
// stat lines are cumulative for the process; the supervisor keeps the last
// one of each process.
#pragma once
#include <time.h>

#include <cstdint>

namespace stress {

inline std::int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A call running longer than this is stuck: the longest designed waits of
// the scenario (a 2.5 s late answer, a card's transaction queue) stay far
// below it.
constexpr std::int64_t kStuckMs = 10000;

// The byte mask the supervisor's "garble" fault uses; a response that
// differs from the expected one only by this mask on a run of at most one
// report is the fault's doing, not the library's.
constexpr std::uint8_t kGarbleMask = 0xA5;

// Scenario names of the devices.
constexpr const char* kTokenA = "ta";  // 1209:4d01 "Morvex Token"
constexpr const char* kTokenB = "tb";  // 1209:4d02 "Morvex Token Mini"
constexpr const char* kNfc = "nfc";    // 1209:4e01 "Morvex NFC Reader"

}  // namespace stress
