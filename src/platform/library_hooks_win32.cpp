// Load and unload hooks of the DLL.
//
// The load and unload handlers are the image's static initialiser and
// termination handler, which the C runtime's entry point runs at
// DLL_PROCESS_ATTACH and DLL_PROCESS_DETACH (under the loader lock). DllMain
// itself notes how the DLL is being unloaded (FreeLibrary, or the end of the
// process), which the monitor's stop needs (it runs before the termination
// handlers), and gives back an ending thread's exception state.
#include <windows.h>

#include <atomic>

#include "platform/library_hooks.h"
#include "platform/loader_win32.h"
#include "platform/sync.h"

namespace morvex {

namespace {

std::atomic<DllDetach> g_detach{DllDetach::kNone};
std::atomic<bool> g_loading{false};

__attribute__((constructor)) void libraryLoaded() {
  g_loading.store(true);
  onLibraryLoad();
  g_loading.store(false);
}

__attribute__((destructor)) void libraryUnloaded() {
  onLibraryUnload();
  // At FreeLibrary the process goes on without the image: what the image
  // took from the system goes back now. (At process exit other threads may
  // still be in the library, and nothing needs giving back.)
  if (g_detach.load() == DllDetach::kFreeLibrary) {
    releaseExceptionStatesAtUnload();
    releaseThreadValuesAtUnload();
  }
}

}  // namespace

DllDetach dllDetach() noexcept { return g_detach.load(); }

bool libraryLoadInProgress() noexcept { return g_loading.load(); }

// No fork() on Windows.
bool registerForkHandlers(void (*)(), void (*)(), void (*)()) { return true; }

void closeInheritedLockDescriptors() noexcept {}

}  // namespace morvex

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH) {
    morvex::g_detach.store(reserved != nullptr ? morvex::DllDetach::kProcessExit : morvex::DllDetach::kFreeLibrary);
  } else if (reason == DLL_THREAD_DETACH) {
    morvex::releaseThreadExceptionState();
  }
  return TRUE;
}
