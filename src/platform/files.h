// Reading small files whole, the way the library reads its configuration:
// never blocking on a FIFO or a device, and reading only regular files.
#pragma once
#include <cstddef>
#include <string>

namespace morvex {

enum class FileRead {
  kOk,
  kCannotOpen,  // missing, no access, ...
  kNotRegular,  // a FIFO, a device, a folder, a socket: not read
  kFailed,      // a read error
};

// Reads at most maxBytes + 1 bytes of the regular file at path (links
// followed) into bytes, so that a caller can tell a file longer than
// maxBytes. Opening and reading never wait for a writer or a device.
FileRead readRegularFile(const std::string& path, std::size_t maxBytes, std::string& bytes);

}  // namespace morvex
