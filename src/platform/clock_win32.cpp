// Time services on Windows: the system tick count (the 64-bit form, which
// does not wrap after 49.7 days), Sleep, GetSystemTime.
#include <windows.h>

#include <atomic>

#include "platform/clock.h"

namespace morvex {

namespace {
std::atomic<std::uint64_t> g_tickOffset{0};
}

std::uint64_t tickMs() {
  // +1 keeps the value away from 0, which callers use for "never".
  return static_cast<std::uint64_t>(GetTickCount64()) + 1u + g_tickOffset.load(std::memory_order_relaxed);
}

void advanceTickForTesting(std::uint64_t ms) { g_tickOffset.fetch_add(ms, std::memory_order_relaxed); }

void sleepMs(std::uint32_t ms) { Sleep(ms); }

UtcTime utcNow() {
  SYSTEMTIME st{};
  GetSystemTime(&st);
  return UtcTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

}  // namespace morvex
