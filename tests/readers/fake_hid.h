// A scripted stand-in for the hidapi calls of the report transport, linked
// into a unit test in place of libhidapi's (the executable's definitions
// win). One device, path "fake:0". Reads never wait: an empty queue is a
// time-out at once, so a test of a 1025-report answer runs in milliseconds.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

namespace fakehid {

using Bytes = std::vector<std::uint8_t>;

struct Device {
  std::deque<Bytes> queue;          // input reports waiting to be read
  std::vector<Bytes> written;       // output reports, as written
  std::vector<Bytes> answer;        // queued once answerAfterWrites writes came
  std::size_t answerAfterWrites = 1;
  int shortWriteAt = -1;            // this write (0-based) reports 10 bytes
  int failReadAt = -1;              // this read (0-based, counted from the
                                    // first read after the answer) gives -1
  bool productStringFails = false;
  bool opened = false;
  // Internal counters.
  std::size_t writes = 0;
  int readsAfterAnswer = -1;
};

Device& device();
void reset();

// The input reports of a response frame: byte 0 code, status, M (two
// bytes), data; cut into 64-byte reports, the last zero-padded.
std::vector<Bytes> responseReports(std::uint8_t code, std::uint8_t status, const Bytes& data);

}  // namespace fakehid
