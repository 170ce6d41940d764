// The library's life in a process: the hooks the platform calls when the
// library is loaded and unloaded, the fork handlers, and a holder for
// objects that must outlive every thread of the process.
//
// The platform layer calls onLibraryLoad() once when the image is mapped
// (before any export can be reached) and onLibraryUnload() once when it is
// unmapped or the process ends. Both are defined by the API layer
// (api/lifecycle.cpp). At process exit other threads of the program may
// still run, inside the library or about to enter it, while the unload
// handler runs; nothing the handler tears down may be touched by them
// afterwards (see api/lifecycle.h).
#pragma once
#include <new>
#include <type_traits>
#include <utility>

namespace morvex {

void onLibraryLoad() noexcept;
void onLibraryUnload() noexcept;

// Handlers run around fork(): prepare in the forking thread before the
// fork, parent in the parent afterwards, child in the child (where only the
// forking thread exists). Registered for the life of the library image; a
// platform without fork() ignores them. False when they could not be
// registered.
bool registerForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());

// Child of fork() only, from a fork handler: closes every descriptor of the
// cross-process locks' lock files (platform/named_mutex.h) the child
// inherited, whether its lock was held, being waited for or not taken yet
// by a thread of the parent at the fork. A lock rests on the open file, so
// a copy kept in the child would hold a lock after the parent gave it back,
// or take one when the parent's pending wait succeeds. Without fork() there
// is nothing to do.
void closeInheritedLockDescriptors() noexcept;

// An object built in place on first use and never destroyed. It lives in
// the library image's own storage, so it stays valid for threads that run
// during process exit, and leaves no heap block behind when the image is
// unmapped. T must not own heap memory that outlives the unload handler
// (lists are emptied there). Declare it as a function-local static: the
// load handler may run before the static initialisers of other files.
template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    new (&m_storage) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  ~NeverDestroyed() = default;  // deliberately leaves the object alive

  T& get() { return *std::launder(reinterpret_cast<T*>(&m_storage)); }

  // In the child of fork() only: builds a fresh object over the old one
  // without running its destructor (the old one may be a lock held by a
  // thread that does not exist in the child).
  template <typename... Args>
  void rebuildInChild(Args&&... args) {
    new (&m_storage) T(std::forward<Args>(args)...);
  }

 private:
  std::aligned_storage_t<sizeof(T), alignof(T)> m_storage;
};

}  // namespace morvex
