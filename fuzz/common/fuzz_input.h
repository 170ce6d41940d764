// A cursor over a fuzz input: takes bytes, small integers and byte runs
// from the front. Past the end every read yields zeros or empty runs, so a
// target never has to check the remaining size before it asks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mvxfuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

  std::size_t remaining() const { return m_size - m_pos; }
  bool empty() const { return m_pos >= m_size; }

  std::uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  bool flag() { return (byte() & 1) != 0; }
  std::uint16_t u16() {
    const std::uint16_t hi = byte();
    return static_cast<std::uint16_t>((hi << 8) | byte());
  }
  std::uint32_t u32() {
    const std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }

  // Up to n bytes (fewer when the input runs out).
  std::vector<std::uint8_t> bytes(std::size_t n) {
    if (n > remaining()) n = remaining();
    std::vector<std::uint8_t> out(m_data + m_pos, m_data + m_pos + n);
    m_pos += n;
    return out;
  }
  // A run with a one-byte length in front.
  std::vector<std::uint8_t> shortRun() { return bytes(byte()); }
  // A run with a two-byte length in front.
  std::vector<std::uint8_t> longRun() { return bytes(u16()); }
  // Everything that is left.
  std::vector<std::uint8_t> rest() { return bytes(remaining()); }

  // A text of up to n bytes that ends at the first NUL of the input (the
  // NUL is taken too).
  std::string text(std::size_t n) {
    std::string out;
    while (out.size() < n && !empty()) {
      const char c = static_cast<char>(byte());
      if (c == '\0') break;
      out.push_back(c);
    }
    return out;
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_pos = 0;
};

}  // namespace mvxfuzz
