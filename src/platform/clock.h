// Time services: a monotonic millisecond tick, a sleep, UTC wall time.
#pragma once
#include <cstdint>
#include <ctime>

namespace morvex {

// Milliseconds of a monotonic clock (never 0 once the process runs).
std::uint64_t tickMs();

// Tests move time forward without sleeping: every tickMs() result has this
// offset added. The production code never sets it.
void advanceTickForTesting(std::uint64_t ms);

void sleepMs(std::uint32_t ms);

// Current UTC time broken down, with milliseconds.
struct UtcTime {
  int year, month, day, hour, minute, second, millisecond;
};
UtcTime utcNow();

}  // namespace morvex
