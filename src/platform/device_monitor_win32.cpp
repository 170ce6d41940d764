// HID device events on Windows: a hidden window of the class
// "device_detect" registered for device-interface notifications of the HID
// class, and the thread's message loop.
//
// The window is made by the monitor thread in its first wait() (a window's
// messages go to the thread that made it); wait() then runs the message loop
// until WM_QUIT. stop() posts WM_QUIT to that thread, which destroys its
// window and unregisters the class itself.
//
// The thread is the platform's own (MonitorThread). It is started outside
// the loader (with the first context: a thread made during the load could
// not run before the load returns, and an unload right after it would find
// it not yet started, bound to begin in an unmapped image), and the starter
// waits until it is in its message loop. Inside the unload handler the
// loader lock is held, and a thread cannot end while another holds it, so
// at FreeLibrary the thread, once out of its loop and done with its window,
// leaves through the system's code alone: it queues ExitThread to itself as
// an APC and, in one call, signals that it is leaving and waits alertably,
// so the APC ends it inside that wait. The unload handler waits for that
// signal (which needs no loader lock) and lets the image go; the thread's
// end then waits in the system for the loader lock, touching nothing of the
// image. At process exit the thread is gone already and nothing waits.
//
// When the hidapi.dll the library is linked with is the device simulator's
// substitute, whose devices raise no WM_DEVICECHANGE, the loop also waits
// on the substitute's watch of plugs and unplugs (hidsim_watch_*): the
// thread's own wait, beside its message queue, so there is no second thread
// to stop at an unload. Each change the watch reports goes through the
// window procedure's own handling, as the system's message would. The watch
// is opened before the starter is let go and closed by the thread on its
// way out of the loop, before it signals that it leaves. With the system's
// hidapi.dll the loop is the plain message loop.
#include <windows.h>
#include <dbt.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "diag/log.h"
#include "platform/device_monitor.h"
#include "platform/loader_win32.h"

namespace morvex {

namespace {

// {4D1E55B2-F16F-11CF-88CB-001111000030}
const GUID kGuidDevinterfaceHid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

constexpr const wchar_t* kClassName = L"device_detect";
constexpr const wchar_t* kWindowName = L"device_detection_wnd";

// The callback of the wait in progress; the window procedure calls it. Only
// the monitor thread runs the loop, so one is enough.
std::atomic<const std::function<void(DeviceChange)>*> g_onChange{nullptr};

// Set by the monitor thread once its window is up and it enters the message
// loop (the starter waits for it).
std::atomic<HANDLE> g_loopReady{nullptr};

// What a WM_DEVICECHANGE of event type `event` tells the monitor.
void deviceChanged(WPARAM event) {
  DeviceChange change = DeviceChange::kUnknown;
  switch (event) {
    case DBT_DEVICEARRIVAL:
      change = DeviceChange::kArrival;
      break;
    case DBT_DEVICEREMOVECOMPLETE:
      change = DeviceChange::kRemoval;
      break;
    case DBT_DEVNODES_CHANGED:
      break;
    default:
      return;
  }
  const auto* onChange = g_onChange.load();
  if (onChange != nullptr) (*onChange)(change);
}

LRESULT CALLBACK deviceMonitorWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DEVICECHANGE:
      deviceChanged(wParam);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_DESTROY:
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

// The simulator's watch of plugs and unplugs, found in the hidapi.dll the
// library is linked with (which is loaded as long as the library is; it is
// never loaded here). Until the substitute reaches the simulator the watch
// is tried again every kRetryMs.
class SubstituteWatch {
 public:
  static constexpr DWORD kRetryMs = 200;

  SubstituteWatch() = default;
  ~SubstituteWatch() {
    // At process exit the thread that used the watch is gone, and the
    // system takes back what it held.
    if (dllDetach() != DllDetach::kProcessExit) close();
  }
  SubstituteWatch(const SubstituteWatch&) = delete;
  SubstituteWatch& operator=(const SubstituteWatch&) = delete;

  // Whether the hidapi.dll is the substitute. Looked up when the source is
  // made (the lookups take the loader lock, which the monitor thread must
  // not need).
  bool find() {
    HMODULE hidapi = GetModuleHandleW(L"hidapi.dll");
    if (hidapi == nullptr) return false;
    m_open = lookUp<Open>(hidapi, "hidsim_watch_open");
    m_event = lookUp<Event>(hidapi, "hidsim_watch_event");
    m_read = lookUp<Read>(hidapi, "hidsim_watch_read");
    m_close = lookUp<Close>(hidapi, "hidsim_watch_close");
    m_present = m_open != nullptr && m_event != nullptr && m_read != nullptr && m_close != nullptr;
    return m_present;
  }
  bool present() const { return m_present; }

  // The event to wait on; null while the watch is not connected (connects
  // when it can).
  HANDLE event() {
    if (m_watch == nullptr && m_present) {
      m_watch = m_open();
      if (m_watch != nullptr && m_event(m_watch) == nullptr) close();
    }
    return m_watch != nullptr ? m_event(m_watch) : nullptr;
  }

  // Hands over every change that is waiting, as the window's messages; a
  // watch that ended is dropped (and tried again later).
  void drain() {
    while (m_watch != nullptr) {
      const int r = m_read(m_watch);
      if (r == 0) return;
      if (r < 0) {
        close();
        // Whatever happened while nobody watched.
        deviceChanged(DBT_DEVNODES_CHANGED);
        return;
      }
      deviceChanged(r == 1 ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE);
    }
  }

  void close() {
    if (m_watch != nullptr) m_close(m_watch);
    m_watch = nullptr;
  }

 private:
  using Open = void* (*)();
  using Event = HANDLE (*)(void*);
  using Read = int (*)(void*);
  using Close = void (*)(void*);

  template <typename F>
  static F lookUp(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<std::uintptr_t>(GetProcAddress(module, name)));
  }

  bool m_present = false;
  Open m_open = nullptr;
  Event m_event = nullptr;
  Read m_read = nullptr;
  Close m_close = nullptr;
  void* m_watch = nullptr;
};

class WindowEventSource final : public DeviceEventSource {
 public:
  WindowEventSource() {
    if (m_substitute.find()) logMessage(kLogEvent, "deviceMonitorThread(): watching the simulator's devices too");
  }
  ~WindowEventSource() override {
    if (m_thread != nullptr) CloseHandle(m_thread);
  }

  WaitResult wait(const std::function<void(DeviceChange)>& onChange) override {
    if (m_threadId.load() == 0) {
      // The thread's message queue first, so that a stop() from now on
      // reaches it; then the flag, for a stop() that came before.
      MSG peek;
      PeekMessageW(&peek, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &m_thread,
                      THREAD_TERMINATE | SYNCHRONIZE, FALSE, 0);
      m_threadId.store(GetCurrentThreadId());
    }
    if (m_stopped.load()) return WaitResult::kStopped;
    g_onChange.store(&onChange);

    WNDCLASSW wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = deviceMonitorWndProc;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kClassName;
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, kClassName, kWindowName, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_reserved = 0;
    filter.dbcc_classguid = kGuidDevinterfaceHid;
    HDEVNOTIFY notify = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (window == nullptr || notify == nullptr) {
      logMessage(kLogError, "deviceMonitorThread(): window 0x%p, notification 0x%p (error %lu); device changes "
                 "may not be noticed", static_cast<void*>(window), static_cast<void*>(notify),
                 static_cast<unsigned long>(GetLastError()));
    }
    if (m_substitute.present()) m_substitute.event();  // connected before the starter goes on
    if (HANDLE ready = g_loopReady.load()) SetEvent(ready);

    const WaitResult result = m_substitute.present() ? watchLoop() : messageLoop();
    m_substitute.close();
    if (notify != nullptr) UnregisterDeviceNotification(notify);
    if (window != nullptr) DestroyWindow(window);
    UnregisterClassW(kClassName, nullptr);
    g_onChange.store(nullptr);
    return result;
  }

  void stop() override {
    m_stopped.store(true);
    const DWORD id = m_threadId.load();
    if (id == 0) return;  // the thread sees the flag before its loop
    if (WaitForSingleObject(m_thread, 0) == WAIT_OBJECT_0) return;  // gone (process exit)
    PostThreadMessageW(id, WM_QUIT, 0, 0);
  }

  void abandonAfterFork() noexcept override {}

  const char* description() const override { return "device-interface notification"; }

 private:
  // Until WM_QUIT: kStopped; kFailed when the queue cannot be read.
  static WaitResult messageLoop() {
    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0 && got != -1) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return got == 0 ? WaitResult::kStopped : WaitResult::kFailed;
  }

  // The message loop with the substitute's watch beside the queue.
  WaitResult watchLoop() {
    for (;;) {
      HANDLE event = m_substitute.event();
      const DWORD count = event != nullptr ? 1 : 0;
      const DWORD r = MsgWaitForMultipleObjectsEx(count, &event, count != 0 ? INFINITE : SubstituteWatch::kRetryMs,
                                                  QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      if (r == WAIT_OBJECT_0 + count) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
          if (msg.message == WM_QUIT) return WaitResult::kStopped;
          TranslateMessage(&msg);
          DispatchMessageW(&msg);
        }
      } else if (count != 0 && r == WAIT_OBJECT_0) {
        m_substitute.drain();
      } else if (r != WAIT_TIMEOUT) {
        logMessage(kLogError, "deviceMonitorThread(): the wait failed (error %lu)",
                   static_cast<unsigned long>(GetLastError()));
        return WaitResult::kFailed;
      }
    }
  }

  SubstituteWatch m_substitute;
  std::atomic<DWORD> m_threadId{0};
  HANDLE m_thread = nullptr;
  std::atomic<bool> m_stopped{false};
};

}  // namespace

std::unique_ptr<DeviceEventSource> createHidEventSource() { return std::make_unique<WindowEventSource>(); }

namespace {

constexpr DWORD kLeaveTimeoutMs = 2000;

class Win32MonitorThread final : public MonitorThread {
 public:
  explicit Win32MonitorThread(std::function<void()> body) : m_body(std::move(body)) {}
  ~Win32MonitorThread() override {
    if (g_loopReady.load() == m_ready) g_loopReady.store(nullptr);
    for (HANDLE h : {m_thread, m_ready, m_left}) {
      if (h != nullptr) CloseHandle(h);
    }
  }

  bool start() {
    m_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_left = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_ready == nullptr || m_left == nullptr) return false;
    const FARPROC exitThread = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "ExitThread");
    m_exitThread = reinterpret_cast<PAPCFUNC>(reinterpret_cast<std::uintptr_t>(exitThread));
    g_loopReady.store(m_ready);
    m_thread = CreateThread(nullptr, 0, entry, this, 0, nullptr);
    if (m_thread == nullptr) return false;
    // Until the thread is in its loop (or gone), so that an unload from now
    // on finds it there.
    HANDLE both[2] = {m_ready, m_thread};
    WaitForMultipleObjects(2, both, FALSE, kLeaveTimeoutMs);
    return true;
  }

  void join() override {
    if (m_thread == nullptr || WaitForSingleObject(m_thread, 0) == WAIT_OBJECT_0) return;
    switch (dllDetach()) {
      case DllDetach::kProcessExit:
        return;  // the loader has ended it already
      case DllDetach::kFreeLibrary: {
        HANDLE both[2] = {m_left, m_thread};
        if (WaitForMultipleObjects(2, both, FALSE, kLeaveTimeoutMs) == WAIT_TIMEOUT) {
          // Stuck outside its loop: the image must not go with the thread
          // still in it.
          logMessage(kLogError, "deviceMonitorThread(): the thread did not leave; it is ended where it stands");
          TerminateThread(m_thread, 0);
          WaitForSingleObject(m_thread, kLeaveTimeoutMs);
          g_onChange.store(nullptr);
          UnregisterClassW(kClassName, nullptr);
        }
        return;
      }
      case DllDetach::kNone:
        WaitForSingleObject(m_thread, INFINITE);
        return;
    }
  }

 private:
  static DWORD WINAPI entry(LPVOID arg) {
    auto* self = static_cast<Win32MonitorThread*>(arg);
    self->m_body();
    if (dllDetach() == DllDetach::kFreeLibrary) {
      // From the signal on the image may be gone: end in the system's code.
      // (ExitThread's address was looked up before: the lookup takes the
      // loader lock.)
      if (self->m_exitThread != nullptr && QueueUserAPC(self->m_exitThread, GetCurrentThread(), 0)) {
        SignalObjectAndWait(self->m_left, GetCurrentProcess(), INFINITE, TRUE);
      }
    }
    return 0;
  }

  std::function<void()> m_body;
  HANDLE m_thread = nullptr;
  HANDLE m_ready = nullptr;  // the thread is in its message loop
  HANDLE m_left = nullptr;   // the thread runs no more code of the image
  PAPCFUNC m_exitThread = nullptr;
};

}  // namespace

std::unique_ptr<MonitorThread> startMonitorThread(std::function<void()> body) {
  auto thread = std::make_unique<Win32MonitorThread>(std::move(body));
  if (!thread->start()) {
    logMessage(kLogError, "deviceMonitorThread(): the thread cannot start (error %lu)",
               static_cast<unsigned long>(GetLastError()));
    return nullptr;
  }
  return thread;
}

bool monitorThreadMayStartNow() { return !libraryLoadInProgress(); }

}  // namespace morvex
