// The device node as a mark that every process which may write the device
// can leave and every other can read, without any folder: its modification
// time. A process that keeps no device record (a sandbox with a /run of its
// own) cannot say in the record that it exchanges with the device; before
// each exchange it sets the node's time to now instead (write access is
// enough for that), and the processes that keep the record compare the
// node's time with the one they last noted there. A time that moved tells
// them that an exchange of somebody without the record came since, which a
// kill may have left unanswered.
#pragma once
#include <cstdint>
#include <string>

namespace morvex {

struct NodeMark {
  std::uint64_t seconds = 0;
  std::uint64_t nanoseconds = 0;
  bool operator==(const NodeMark& other) const {
    return seconds == other.seconds && nanoseconds == other.nanoseconds;
  }
  bool operator!=(const NodeMark& other) const { return !(*this == other); }
};

// The node's mark now; false when the node cannot be looked at.
bool readNodeMark(const std::string& nodePath, NodeMark* mark);

// Sets the node's mark to a value it never had before (the time now, and a
// millisecond later if the clock's grain gave the mark it already had).
// False when the node's time cannot be set (a read-only mount, no write
// access) or did not move.
bool leaveNodeMark(const std::string& nodePath);

}  // namespace morvex
