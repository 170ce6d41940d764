// A second process on the simulated token, for the tests of serialised
// exchanges. Opens the token (hidapi substitute, MORVEX_SIM_SOCKET from the
// environment) and obeys line commands on stdin:
//
//   start       card found, powered, T=1 selected     -> "ok" | "fail"
//   loop N      N x (GENERATE 200, GET CHALLENGE 8),
//               every answer checked                   -> "done F" (F answers
//                                                         that were wrong)
//   work MS     "sending", then the card's WORK of MS ms -> "ok" | "fail"
//   exit
#include <hidapi.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "card/card.h"
#include "readers/hkey_reader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

LONG transmit(morvex::HKeyReader& reader, const Bytes& apdu, Bytes* response) {
  response->assign(0xFFFF, 0);
  std::uint16_t len = 0xFFFF;
  const LONG rc = reader.transmitCard(SCARD_PROTOCOL_T1, apdu.data(), static_cast<std::uint16_t>(apdu.size()),
                                      response->data(), &len, 0xFFFF);
  response->resize(rc == SCARD_S_SUCCESS ? len : 0);
  return rc;
}

bool generateOk(const Bytes& r, std::size_t n) {
  if (r.size() != n + 2 || r[n] != 0x90 || r[n + 1] != 0x00) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (r[i] != static_cast<std::uint8_t>((i + (i >> 8)) & 0xFF)) return false;
  }
  return true;
}

}  // namespace

int main() {
  if (hid_init() != 0) return 2;
  hid_device_info* list = hid_enumerate(0x1209, 0x4d01);
  if (list == nullptr) return 2;
  std::unique_ptr<morvex::HKeyReader> reader;
  try {
    reader = std::make_unique<morvex::HKeyReader>(nullptr, list, -1, "", "");
  } catch (int) {
    return 2;
  }
  hid_free_enumeration(list);
  std::cout << "open" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "start") {
      SCARD_READERSTATE rs{};
      reader->getStatus(&rs);
      bool ok = reader->getCard() != nullptr;
      if (ok) {
        reader->getCard()->m_activeProtocol = SCARD_PROTOCOL_T1;
        ok = reader->selectProtocol();
      }
      std::cout << (ok ? "ok" : "fail") << std::endl;
    } else if (cmd == "loop") {
      int n = 0;
      in >> n;
      int failed = 0;
      Bytes r;
      for (int i = 0; i < n; ++i) {
        if (transmit(*reader, {0x80, 0xD0, 0x00, 0xC8}, &r) != SCARD_S_SUCCESS || !generateOk(r, 200)) ++failed;
        if (transmit(*reader, {0x00, 0x84, 0x00, 0x00, 0x08}, &r) != SCARD_S_SUCCESS || r.size() != 10) ++failed;
      }
      std::cout << "done " << failed << std::endl;
    } else if (cmd == "work") {
      unsigned ms = 0;
      in >> ms;
      std::cout << "sending" << std::endl;
      Bytes r;
      const LONG rc = transmit(*reader, {0x80, 0xE0, static_cast<std::uint8_t>(ms >> 8), static_cast<std::uint8_t>(ms)}, &r);
      std::cout << (rc == SCARD_S_SUCCESS ? "ok" : "fail") << std::endl;
    } else if (cmd == "exit") {
      break;
    }
  }
  reader.reset();
  hid_exit();
  return 0;
}
