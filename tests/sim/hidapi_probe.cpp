// A hidapi client that uses nothing but hidapi's public interface; the sim
// tests run it beside themselves as a second process.
//
//   sim_hidapi_probe enum
//   sim_hidapi_probe exchange PATH HEX        write HEX (report number
//                                             first), print the answer's
//                                             reports, one hex line each
//   sim_hidapi_probe listen PATH COUNT MS     print "ready", then up to COUNT
//                                             reports read with MS time-out
//   sim_hidapi_probe rounds PATH LOCK N TAG   N exchanges with a loopback
//                                             device of two reports an
//                                             answer, each under an flock of
//                                             the file LOCK: empty the input
//                                             queue with zero-time-out reads,
//                                             write TAG and the round, read
//                                             both answer reports; prints
//                                             "ok N" or the first mismatch
#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> fromHex(const std::string& s) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

void printHex(const unsigned char* p, int n) {
  for (int i = 0; i < n; ++i) std::printf("%02x", p[i]);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || hid_init() != 0) return 2;
  const std::string cmd = argv[1];
  if (cmd == "enum") {
    hid_device_info* devs = hid_enumerate(0, 0);
    for (hid_device_info* d = devs; d; d = d->next) {
      std::printf("%s %04x:%04x %04x %ls|%ls\n", d->path, d->vendor_id, d->product_id, d->release_number,
                  d->manufacturer_string ? d->manufacturer_string : L"", d->product_string ? d->product_string : L"");
    }
    hid_free_enumeration(devs);
    return 0;
  }
  if (argc < 3) return 2;
  hid_device* dev = hid_open_path(argv[2]);
  if (!dev) {
    std::printf("open failed: %ls\n", hid_error(nullptr));
    return 1;
  }
  int rc = 0;
  unsigned char buf[64];
  if (cmd == "exchange" && argc == 4) {
    const auto out = fromHex(argv[3]);
    if (hid_write(dev, out.data(), out.size()) != static_cast<int>(out.size())) {
      rc = 1;
    } else {
      int n = hid_read_timeout(dev, buf, sizeof buf, 2000);
      if (n <= 0) {
        rc = 1;
      } else {
        printHex(buf, n);
        long left = n >= 4 ? static_cast<long>((buf[2] << 8) | buf[3]) + 4 - n : 0;
        while (left > 0 && (n = hid_read_timeout(dev, buf, sizeof buf, 1000)) > 0) {
          printHex(buf, n);
          left -= n;
        }
      }
    }
  } else if (cmd == "listen" && argc == 5) {
    const int count = std::atoi(argv[3]);
    const int ms = std::atoi(argv[4]);
    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = 0; i < count; ++i) {
      const int n = hid_read_timeout(dev, buf, sizeof buf, ms);
      if (n <= 0) break;
      printHex(buf, n);
    }
  } else if (cmd == "rounds" && argc == 6) {
    const int lock = open(argv[3], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const long n = std::atol(argv[4]);
    const unsigned char tag = static_cast<unsigned char>(std::atoi(argv[5]));
    long done = 0;
    std::printf("ready\n");
    std::fflush(stdout);
    for (; lock >= 0 && done < n; ++done) {
      if (flock(lock, LOCK_EX) != 0) break;
      while (hid_read_timeout(dev, buf, sizeof buf, 0) > 0) {
      }
      unsigned char out[65] = {0x00, tag, static_cast<unsigned char>(done >> 8), static_cast<unsigned char>(done)};
      bool ok = hid_write(dev, out, sizeof out) == 65;
      for (int k = 0; ok && k < 2; ++k) {
        const int got = hid_read_timeout(dev, buf, sizeof buf, k == 0 ? 5000 : 1000);
        ok = got == 64 && buf[0] == static_cast<unsigned char>(tag + k) && buf[1] == out[2] && buf[2] == out[3];
        if (!ok) {
          std::printf("round %ld report %d: got %d bytes ", done, k, got);
          printHex(buf, got > 0 ? 3 : 0);
        }
      }
      flock(lock, LOCK_UN);
      if (!ok) {
        rc = 1;
        break;
      }
    }
    if (rc == 0) std::printf("ok %ld\n", done);
    std::fflush(stdout);
    if (lock >= 0) close(lock);
  } else {
    rc = 2;
  }
  hid_close(dev);
  hid_exit();
  return rc;
}
