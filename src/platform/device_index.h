// SharedIndex: the number in a reader's name ("Morvex Token 00"), held for
// the device by every process that names it, so that all of them give the
// device one name while it stays plugged.
//
// Indexes run 0..kSharedIndexCount-1, one space for all readers. A process
// that builds a reader asks which index the device's other users give it
// (namedByOthers) and takes the same; when nobody names it yet, the lowest
// index that no other device it sees is named by (takenByOthers over every
// reader of the pass) and none of its own readers has. It keeps the index
// for the reader's life (hold), and the index is free again once nobody
// holds it for the device any more.
//
// The choice is made under every involved device's naming lock (the
// reader's lock base with "_name", a NamedMutex bound to the device like its
// other locks), taken in the order of the lock names, so two processes that
// name devices at the same time cannot both take an index for different
// devices.
//
// POSIX: an index is a read lock (an open-file-description lock) on byte
// kIndexByteBase+k of the device node, on a description of the node the
// object opens for itself (read and write, as the device is opened) and
// keeps until it is destroyed. Every process that can open the node sees the
// read locks of all the others, whatever its uid and mount namespace; a
// holder's death drops them; a child of fork() closes its copies at once.
// Nobody needs a folder, nobody who cannot open the node can plant one.
//
// Windows: an index is a pair of named events in the global namespace,
// "Global\morvex-index-<k>" and the same with the device's hash added
// (access list as the reader's other objects); the holders keep them open
// and they go with the last of them. Creating the first decides a race
// (ERROR_ALREADY_EXISTS: somebody else took k first).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace morvex {

constexpr int kSharedIndexCount = 64;

class SharedIndex {
 public:
  // For a reader of the device at devicePath; null when the device has
  // nothing to hold an index on (a path that names no node: the index is
  // then the process's own choice).
  static std::unique_ptr<SharedIndex> forDevice(const std::string& devicePath);
  ~SharedIndex();
  SharedIndex(const SharedIndex&) = delete;
  SharedIndex& operator=(const SharedIndex&) = delete;

  // False when the device could not be opened for its indexes: nothing can
  // be learnt or held then.
  bool isOpen() const;
  // Bit k set: another holder names this device k.
  std::uint64_t namedByOthers();
  // Bit k set: somebody else holds k for this device or (where the platform
  // shows that) for another one, so a new name must not use it.
  std::uint64_t takenByOthers();
  // Takes index k for the object's life; false when it cannot (it is not
  // open, it holds another index already, or somebody holds k in a way that
  // excludes sharing it).
  bool hold(int k);
  // The index held, -1 when none.
  int held() const { return m_held; }
  // The order in which every process takes the naming locks of several
  // devices: the same for one device in every process, whatever path its
  // mount namespace gives the node.
  const std::string& orderKey() const { return m_orderKey; }

 private:
  explicit SharedIndex(std::string devicePath);

  std::string m_path;
  std::string m_orderKey;
  int m_held = -1;
  // The platform's handle: POSIX the node's descriptor, Windows the events.
  std::intptr_t m_handle = -1;
};

}  // namespace morvex
