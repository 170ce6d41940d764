// HID device events on Windows: a hidden window of the class
// "device_detect" registered for device-interface notifications of the HID
// class, and the thread's message loop.
//
// The window is made by the monitor thread in its first wait() (a window's
// messages go to the thread that made it); wait() then runs the message loop
// until WM_QUIT. stop() posts WM_QUIT to that thread. Inside the unload
// handler the loader lock is held, and a thread cannot end while another
// holds it: at FreeLibrary the thread is ended where it stands
// (TerminateThread; it only ever waits in GetMessageW and holds nothing of
// the library's), at process exit it is gone already.
#include <windows.h>
#include <dbt.h>

#include <atomic>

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

LRESULT CALLBACK deviceMonitorWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DEVICECHANGE: {
      DeviceChange change = DeviceChange::kUnknown;
      bool raise = true;
      switch (wParam) {
        case DBT_DEVICEARRIVAL:
          change = DeviceChange::kArrival;
          break;
        case DBT_DEVICEREMOVECOMPLETE:
          change = DeviceChange::kRemoval;
          break;
        case DBT_DEVNODES_CHANGED:
          break;
        default:
          raise = false;
      }
      const auto* onChange = g_onChange.load();
      if (raise && onChange != nullptr) (*onChange)(change);
      return 0;
    }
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

class WindowEventSource final : public DeviceEventSource {
 public:
  WindowEventSource() = default;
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

    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0 && got != -1) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (notify != nullptr) UnregisterDeviceNotification(notify);
    if (window != nullptr) DestroyWindow(window);
    UnregisterClassW(kClassName, nullptr);
    g_onChange.store(nullptr);
    return got == 0 ? WaitResult::kStopped : WaitResult::kFailed;
  }

  void stop() override {
    m_stopped.store(true);
    const DWORD id = m_threadId.load();
    if (id == 0) return;  // the thread sees the flag before its loop
    if (WaitForSingleObject(m_thread, 0) == WAIT_OBJECT_0) return;  // gone (process exit)
    if (dllDetach() == DllDetach::kFreeLibrary) {
      // The loader lock is held: the thread could never leave.
      TerminateThread(m_thread, 0);
      WaitForSingleObject(m_thread, 1000);
      g_onChange.store(nullptr);
      // The thread's window went with it; its class would otherwise stay
      // registered with a procedure in the unloaded image.
      UnregisterClassW(kClassName, nullptr);
      return;
    }
    PostThreadMessageW(id, WM_QUIT, 0, 0);
  }

  void abandonAfterFork() noexcept override {}

  const char* description() const override { return "device-interface notification"; }

 private:
  std::atomic<DWORD> m_threadId{0};
  HANDLE m_thread = nullptr;
  std::atomic<bool> m_stopped{false};
};

}  // namespace

std::unique_ptr<DeviceEventSource> createHidEventSource() { return std::make_unique<WindowEventSource>(); }

}  // namespace morvex
