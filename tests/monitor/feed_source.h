// A DeviceEventSource that a test feeds by hand.
#pragma once
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/device_monitor.h"

namespace monitortest {

class FeedSource final : public morvex::DeviceEventSource {
 public:
  // Queues one event (or a failure of the source) for the waiting thread.
  void post(morvex::DeviceChange change) { push(Item{false, change}); }
  void failNow() { push(Item{true, morvex::DeviceChange::kUnknown}); }

  WaitResult wait(const std::function<void(morvex::DeviceChange)>& onChange) override {
    std::unique_lock<std::mutex> guard(m_lock);
    m_wake.wait(guard, [this] { return m_stopped || !m_items.empty(); });
    if (m_stopped) return WaitResult::kStopped;
    // Everything queued is delivered in one wake-up, as a real source does
    // with a socket that holds several messages.
    while (!m_items.empty()) {
      const Item item = m_items.front();
      m_items.pop_front();
      if (item.fail) return WaitResult::kFailed;
      guard.unlock();
      onChange(item.change);
      guard.lock();
    }
    return WaitResult::kEvents;
  }

  void stop() override {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_stopped = true;
    }
    m_wake.notify_all();
  }

  void abandonAfterFork() noexcept override {}
  const char* description() const override { return "test"; }

 private:
  struct Item {
    bool fail;
    morvex::DeviceChange change;
  };
  void push(Item item) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_items.push_back(item);
    }
    m_wake.notify_all();
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<Item> m_items;
  bool m_stopped = false;
};

}  // namespace monitortest
