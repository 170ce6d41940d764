/*
 * Implements the tick, sleep and UTC time over POSIX calls; the tick offset is the only shared
 * state, and it shifts tickMs() without touching sleepMs() or utcNow().
 */
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace morvex {

namespace {
std::atomic<std::uint64_t> g_tickOffset{0};
}

std::uint64_t tickMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // +1 keeps the value away from 0, which callers use for "never".
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u + 1u +
         g_tickOffset.load(std::memory_order_relaxed);
}

void advanceTickForTesting(std::uint64_t ms) { g_tickOffset.fetch_add(ms, std::memory_order_relaxed); }

void sleepMs(std::uint32_t ms) {
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep() writes the unslept time back into req, so a sleep interrupted by a signal resumes
  // with the remainder instead of starting over.
  while (nanosleep(&req, &req) == -1 && errno == EINTR) {
  }
}

UtcTime utcNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  // tm counts years from 1900 and months from 0.
  return UtcTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min,         tm.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
}

}  // namespace morvex
