// A block of memory that ends right where an inaccessible page begins, so a
// read or write one byte past it faults in any build (the corpus replay in
// a plain build catches overruns too, not only the sanitizer builds).
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mvxfuzz {

class GuardedBlock {
 public:
  explicit GuardedBlock(std::size_t size) : m_size(size) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t dataPages = (size + page - 1) / page;
    m_mapped = (dataPages + 1) * page;
    void* base = ::mmap(nullptr, m_mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) std::abort();
    m_base = static_cast<std::uint8_t*>(base);
    if (::mprotect(m_base + dataPages * page, page, PROT_NONE) != 0) std::abort();
    m_data = m_base + dataPages * page - size;
  }
  GuardedBlock(const std::vector<std::uint8_t>& bytes) : GuardedBlock(bytes.size()) {
    if (!bytes.empty()) std::memcpy(m_data, bytes.data(), bytes.size());
  }
  ~GuardedBlock() { ::munmap(m_base, m_mapped); }
  GuardedBlock(const GuardedBlock&) = delete;
  GuardedBlock& operator=(const GuardedBlock&) = delete;

  // Null for an empty block, as callers pass an empty buffer.
  std::uint8_t* data() { return m_size ? m_data : nullptr; }
  std::size_t size() const { return m_size; }

 private:
  std::uint8_t* m_base = nullptr;
  std::size_t m_mapped = 0;
  std::uint8_t* m_data = nullptr;
  std::size_t m_size;
};

}  // namespace mvxfuzz
