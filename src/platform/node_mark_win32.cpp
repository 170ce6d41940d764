#include "platform/node_mark.h"

namespace morvex {

// Every process of the machine sees the device records' folder on Windows:
// nobody exchanges without the record, and no mark is needed.
bool readNodeMark(const std::string&, NodeMark*) { return false; }

bool leaveNodeMark(const std::string&) { return false; }

}  // namespace morvex
