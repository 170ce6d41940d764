// What the Windows loader is doing with the DLL, for the platform files
// that must act differently inside DllMain: set by the entry point
// (library_hooks_win32.cpp) before the unload handlers run.
#pragma once

namespace morvex {

enum class DllDetach {
  kNone,         // not being unloaded
  kFreeLibrary,  // FreeLibrary: the process goes on, its threads still run
  kProcessExit,  // the process ends: its other threads are gone already
};

DllDetach dllDetach() noexcept;

// True while the loader runs the library's load handler (DLL_PROCESS_ATTACH).
bool libraryLoadInProgress() noexcept;

// The C++ runtime's exception state of the library's threads
// (exception_state_win32.cpp): the entry point gives back the calling
// thread's at DLL_THREAD_DETACH, and every thread's at FreeLibrary.
void releaseThreadExceptionState() noexcept;
void releaseExceptionStatesAtUnload() noexcept;

}  // namespace morvex
