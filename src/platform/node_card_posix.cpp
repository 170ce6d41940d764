#include "platform/node_card.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ofd_lock_posix.h"

namespace morvex {

namespace {

// The told bytes: their count, the bytes, a CRC-16 of both, zeros up to
// kPayloadSize. Each lane carries 6 of them as the place of one lock in a
// span of 2^48 bytes; the lanes lie far above the device's lock bytes.
constexpr std::size_t kMaxTold = kNodeCardMaxBytes;
constexpr std::size_t kLaneBytes = 6;
constexpr std::size_t kLanes = 11;
constexpr std::size_t kPayloadSize = kLaneBytes * kLanes;
static_assert(1 + kMaxTold + 2 <= kPayloadSize, "the payload holds the longest description");
constexpr off_t kLaneBase = static_cast<off_t>(1) << 56;
constexpr off_t kLaneSpan = static_cast<off_t>(1) << 49;
constexpr off_t kValueSpan = static_cast<off_t>(1) << 48;

std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
  // CRC-16/CCITT-FALSE.
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ (p[i] << 8));
    for (int b = 0; b < 8; ++b)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

off_t laneStart(std::size_t lane) { return kLaneBase + static_cast<off_t>(lane) * kLaneSpan; }

int openNode(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
}

// The one value told in a lane: 1 with it, 0 when the lane is empty, -1 when
// it holds more than one value (or cannot be read).
int laneValue(int fd, std::size_t lane, std::uint64_t* value) {
  const off_t base = laneStart(lane);
  struct flock seen {};
  if (ofdLockRange(fd, F_OFD_GETLK, F_WRLCK, base, kValueSpan, &seen) != 0) return -1;
  if (seen.l_type == F_UNLCK) return 0;
  if (seen.l_len != 1 || seen.l_start < base || seen.l_start >= base + kValueSpan) return -1;
  const off_t at = seen.l_start - base;
  // Others in the lane, below or above it, tell something else.
  if (at > 0) {
    if (ofdLockRange(fd, F_OFD_GETLK, F_WRLCK, base, at, &seen) != 0 || seen.l_type != F_UNLCK) return -1;
  }
  // (A length of 0 would reach to the end of every lane.)
  if (at + 1 < kValueSpan && (ofdLockRange(fd, F_OFD_GETLK, F_WRLCK, base + at + 1, kValueSpan - at - 1, &seen) != 0 ||
                              seen.l_type != F_UNLCK))
    return -1;
  *value = static_cast<std::uint64_t>(at);
  return 1;
}

}  // namespace

NodeCardNotice::NodeCardNotice(std::string nodePath) : m_path(std::move(nodePath)) {}

NodeCardNotice::~NodeCardNotice() {
  if (m_fd >= 0) close(m_fd);
}

void NodeCardNotice::tell(const std::uint8_t* atr, std::size_t length) {
  // (atr: whatever the reader kind tells of its card, kNodeCardMaxBytes at most)
  if (m_failed) return;
  if (atr == nullptr || length > kMaxTold) length = 0;
  if (m_told.size() == length && (length == 0 || std::memcmp(m_told.data(), atr, length) == 0)) return;
  if (m_fd < 0) {
    if (length == 0) return;
    m_fd = openNode(m_path);
    if (m_fd < 0) {
      m_failed = true;
      return;
    }
  }
  ofdLockRange(m_fd, F_OFD_SETLK, F_UNLCK, kLaneBase, static_cast<off_t>(kLanes) * kLaneSpan);
  m_told.clear();
  if (length == 0) return;
  std::uint8_t payload[kPayloadSize] = {};
  payload[0] = static_cast<std::uint8_t>(length);
  std::memcpy(payload + 1, atr, length);
  const std::uint16_t crc = crc16(payload, 1 + length);
  payload[1 + length] = static_cast<std::uint8_t>(crc >> 8);
  payload[2 + length] = static_cast<std::uint8_t>(crc);
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < kLaneBytes; ++i) value = (value << 8) | payload[lane * kLaneBytes + i];
    if (ofdLockRange(m_fd, F_OFD_SETLK, F_RDLCK, laneStart(lane) + static_cast<off_t>(value), 1) != 0) {
      // Somebody keeps a lane from us: nothing half told.
      ofdLockRange(m_fd, F_OFD_SETLK, F_UNLCK, kLaneBase, static_cast<off_t>(kLanes) * kLaneSpan);
      return;
    }
  }
  m_told.assign(atr, atr + length);
}

NodeCardSeen readNodeCard(const std::string& nodePath, std::vector<std::uint8_t>* atr) {
  atr->clear();
  const int fd = openNode(nodePath);
  if (fd < 0) return NodeCardSeen::kNothing;
  std::uint8_t payload[kPayloadSize] = {};
  NodeCardSeen seen = NodeCardSeen::kCard;
  for (std::size_t lane = 0; lane < kLanes && seen == NodeCardSeen::kCard; ++lane) {
    std::uint64_t value = 0;
    const int found = laneValue(fd, lane, &value);
    if (found == 0 && lane == 0) {
      seen = NodeCardSeen::kNothing;
    } else if (found != 1) {
      seen = NodeCardSeen::kUnclear;
    } else {
      for (std::size_t i = 0; i < kLaneBytes; ++i)
        payload[lane * kLaneBytes + i] = static_cast<std::uint8_t>(value >> (8 * (kLaneBytes - 1 - i)));
    }
  }
  close(fd);
  if (seen != NodeCardSeen::kCard) return seen;
  const std::size_t length = payload[0];
  if (length == 0 || length > kMaxTold) return NodeCardSeen::kUnclear;
  const std::uint16_t crc = crc16(payload, 1 + length);
  if (payload[1 + length] != static_cast<std::uint8_t>(crc >> 8) || payload[2 + length] != static_cast<std::uint8_t>(crc))
    return NodeCardSeen::kUnclear;
  atr->assign(payload + 1, payload + 1 + length);
  return NodeCardSeen::kCard;
}

}  // namespace morvex
