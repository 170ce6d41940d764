// Loads and unloads winscard.dll (beside this program) N times, each time
// with a live context and the device-change monitor running, the readers
// listed by the main thread and by a thread of the program's own that lives
// through every load and unload, and prints the
// FreeLibrary times, the thread and handle counts before the first load,
// after the first unload and after the last, the first free thread-local
// storage slot at the same points, the type of every handle open at the end
// that was not after the first unload, and whether a device_detect window or
// class is left. Not linked with winscard.dll, so FreeLibrary really unloads it.
#include <windows.h>
#include <dbt.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int threadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int n = 0;
  for (BOOL ok = Thread32First(snap, &entry); ok; ok = Thread32Next(snap, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  }
  CloseHandle(snap);
  return n;
}

// The handles open in the process, counted by asking the handle table about
// every value (GetProcessHandleCount is a stub under wine).
DWORD handleCount() {
  DWORD n = 0;
  for (std::uintptr_t value = 4; value < 0x4000; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++n;
  }
  DWORD reported = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &reported) && reported > n) n = reported;
  return n;
}

// The handle values open in the process, found as handleCount() finds them.
std::vector<std::uintptr_t> handleValues() {
  std::vector<std::uintptr_t> values;
  for (std::uintptr_t value = 4; value < 0x4000; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) values.push_back(value);
  }
  return values;
}

// The object type of a handle ("Event", "File", ...), through ntdll's
// NtQueryObject (class 2: the type's name).
std::string handleType(std::uintptr_t value) {
  using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<std::uintptr_t>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (query == nullptr) return "?";
  alignas(8) unsigned char buf[1024] = {};
  ULONG got = 0;
  if (query(reinterpret_cast<HANDLE>(value), 2, buf, sizeof buf, &got) != 0) return "?";
  struct Text {
    unsigned short length;
    unsigned short room;
    const wchar_t* text;
  };
  const auto* name = reinterpret_cast<const Text*>(buf);
  std::string out;
  for (unsigned i = 0; name->text != nullptr && i < name->length / 2u; ++i) out.push_back(static_cast<char>(name->text[i]));
  return out;
}

// The handle count once it has stopped moving (threads that left at an
// unload end once the loader lets them go), or after a second.
DWORD settledHandleCount(DWORD want) {
  DWORD n = handleCount();
  for (int wait = 0; wait < 20 && n != want; ++wait) {
    Sleep(50);
    n = handleCount();
  }
  return n;
}

// The slot TlsAlloc hands out next: it moves up when slots are kept by an
// image that is gone.
DWORD firstFreeTlsSlot() {
  const DWORD slot = TlsAlloc();
  if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
  return slot;
}

using Establish = LONG(WINAPI*)(DWORD, LPCVOID, LPCVOID, ULONG_PTR*);
using ListA = LONG(WINAPI*)(ULONG_PTR, LPCSTR, LPSTR, DWORD*);

template <typename F>
F entry(HMODULE lib, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<std::uintptr_t>(GetProcAddress(lib, name)));
}

// The program's own thread: lists the readers of each image when told to.
// What the library keeps per thread must go with the image, not with the
// thread.
struct Worker {
  HANDLE go = nullptr;
  HANDLE done = nullptr;
  ListA list = nullptr;
  ULONG_PTR ctx = 0;
  LONG result = 0;
  std::wstring dir;
};

// The hidapi.dll beside the program (the simulator's substitute under
// wine) keeps an error text per thread, whose first use gives the thread a
// record of the C runtime's thread layer (a thread handle and an event) for
// as long as the thread lives. One enumeration on each of the program's
// threads makes that before the counts are taken, so that a thread's first
// call into the substitute through a later image is not counted as the
// image's.
void touchHidapi(const std::wstring& dir) {
  using Enumerate = void* (*)(unsigned short, unsigned short);
  using Free = void (*)(void*);
  HMODULE hidapi = LoadLibraryW((dir + L"hidapi.dll").c_str());  // kept: the library binds it anyway
  if (hidapi == nullptr) return;
  const auto enumerate = entry<Enumerate>(hidapi, "hid_enumerate");
  const auto release = entry<Free>(hidapi, "hid_free_enumeration");
  if (enumerate != nullptr && release != nullptr) release(enumerate(0, 0));
}

DWORD WINAPI workerMain(LPVOID arg) {
  auto* w = static_cast<Worker*>(arg);
  touchHidapi(w->dir);
  SetEvent(w->done);
  while (WaitForSingleObject(w->go, INFINITE) == WAIT_OBJECT_0) {
    char names[2048];
    DWORD len = sizeof names;
    w->result = w->list(w->ctx, nullptr, names, &len);
    SetEvent(w->done);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 200;
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dll(self, n);
  dll = dll.substr(0, dll.find_last_of(L'\\') + 1) + L"winscard.dll";

  // The system's own one-time set-up for device notifications (wine starts
  // a listener thread in the process at the first registration) is done
  // before the counts are taken.
  {
    HWND w = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    HDEVNOTIFY notify = w != nullptr ? RegisterDeviceNotificationW(w, &filter, DEVICE_NOTIFY_WINDOW_HANDLE |
                                                                   DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)
                                     : nullptr;
    if (notify != nullptr) UnregisterDeviceNotification(notify);
    if (w != nullptr) DestroyWindow(w);
  }
  const std::wstring dir = dll.substr(0, dll.find_last_of(L'\\') + 1);
  touchHidapi(dir);
  Worker worker;
  worker.dir = dir;
  worker.go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  worker.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE workerThread = CreateThread(nullptr, 0, workerMain, &worker, 0, nullptr);
  if (worker.go == nullptr || worker.done == nullptr || workerThread == nullptr ||
      WaitForSingleObject(worker.done, 10000) != WAIT_OBJECT_0) {
    std::printf("error=worker %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  const int threadsBefore = threadCount();
  const DWORD handlesBefore = handleCount();
  const DWORD tlsBefore = firstFreeTlsSlot();
  DWORD handlesFirst = 0;
  DWORD tlsFirst = 0;
  std::vector<std::uintptr_t> valuesFirst;
  std::vector<double> ms;
  int failures = 0;
  for (int i = 0; i < cycles; ++i) {
    HMODULE lib = LoadLibraryW(dll.c_str());
    if (lib == nullptr) {
      std::printf("error=load %lu\n", static_cast<unsigned long>(GetLastError()));
      return 1;
    }
    auto establish = entry<Establish>(lib, "SCardEstablishContext");
    auto list = entry<ListA>(lib, "SCardListReadersA");
    ULONG_PTR ctx = 0;
    if (establish == nullptr || list == nullptr || establish(0 /* SCARD_SCOPE_USER */, nullptr, nullptr, &ctx) != 0) {
      ++failures;
    } else {
      char names[2048];
      DWORD len = sizeof names;
      if (list(ctx, nullptr, names, &len) != 0) ++failures;
      worker.list = list;
      worker.ctx = ctx;
      SetEvent(worker.go);
      if (WaitForSingleObject(worker.done, 10000) != WAIT_OBJECT_0 || worker.result != 0) ++failures;
    }
    // The context stays live; the monitor runs.
    const auto t0 = std::chrono::steady_clock::now();
    FreeLibrary(lib);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // What the first load and unload leave is the system's (and the
    // simulator's substitute's) one-time set-up; it is counted apart.
    if (i == 0) {
      handlesFirst = settledHandleCount(handlesBefore);
      valuesFirst = handleValues();
      tlsFirst = firstFreeTlsSlot();
    }
  }
  // The threads that left at the unloads end once the loader lets them go.
  int threadsAfter = threadCount();
  for (int wait = 0; wait < 20 && threadsAfter != threadsBefore; ++wait) {
    Sleep(50);
    threadsAfter = threadCount();
  }
  const DWORD handlesAfter = settledHandleCount(handlesFirst);
  const DWORD tlsAfter = firstFreeTlsSlot();
  std::sort(ms.begin(), ms.end());
  WNDCLASSW wc{};
  std::printf("cycles=%d\nfailures=%d\nmedian_ms=%.2f\nmax_ms=%.2f\n", cycles, failures, ms[ms.size() / 2], ms.back());
  std::printf("threads_before=%d\nthreads_after=%d\nhandles_before=%lu\nhandles_after_first=%lu\nhandles_after=%lu\n",
              threadsBefore, threadsAfter, static_cast<unsigned long>(handlesBefore),
              static_cast<unsigned long>(handlesFirst), static_cast<unsigned long>(handlesAfter));
  std::printf("tls_slot_before=%lu\ntls_slot_after_first=%lu\ntls_slot_after=%lu\n",
              static_cast<unsigned long>(tlsBefore), static_cast<unsigned long>(tlsFirst),
              static_cast<unsigned long>(tlsAfter));
  // What is open now that was not after the first unload, by type.
  for (std::uintptr_t value : handleValues()) {
    if (!std::binary_search(valuesFirst.begin(), valuesFirst.end(), value)) {
      std::printf("new_handle=%s\n", handleType(value).c_str());
    }
  }
  std::printf("window_left=%d\nclass_left=%d\n", FindWindowW(L"device_detect", nullptr) != nullptr,
              GetClassInfoW(nullptr, L"device_detect", &wc) != 0);
  std::printf("exit=0\n");
  std::fflush(stdout);
  return 0;
}
