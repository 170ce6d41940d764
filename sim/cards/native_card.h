// The native ISO/IEC 7816-4 test card.
//
// Answer-to-reset (options "protocols" and "ta1", or a raw "atr"):
//   protocols=t1    (default) 3B 95 96 81 31 FE 45 80 53 4D 56 58 TCK
//                   TA1 = 96, TD1 = 81 (T=1, TD2 follows), TD2 = 31 (T=1,
//                   TA3 IFSC = FE, TB3 = 45)
//   protocols=t0    3B 95 96 00 80 53 4D 56 58 (TD1 = 00: T=0 only, no TCK)
//   protocols=t0t1  3B 95 96 80 31 FE 45 80 53 4D 56 58 TCK (TD1 = 80: T=0,
//                   TD2 = 31: T=1)
//   ta1=none        leaves TA1 out (T0 = 0x85); ta1=XX sets it to XX
//   atr=HEX         uses the given bytes as they stand
// The historical bytes are 80 53 4D 56 58 (category 80, compact TLV tag 5
// "MVX").
//
// Files: the master file 3F00, the test application (AID F0 4D 56 58 54 45
// 53 54, "\xF0MVXTEST") and one transparent elementary file E101 of
// "file_size" bytes (default 1024, all zero at first; its contents survive
// power cycles, the current selection does not).
//
// Commands (CLA 00 for ISO commands, 80 for the proprietary ones):
//   00 A4 04 00 [Lc AID]   SELECT by AID: no data selects the MF; the test
//                          AID → 90 00, any other AID → 6A 82
//   00 A4 00|02 0C|00 02 FID  SELECT by file id: 3F00, E101 → 90 00;
//                          others → 6A 82
//   00 B0 P1 P2 Le         READ BINARY of E101 at offset P1P2 (15 bits): up to
//                          Ne bytes + 90 00, fewer than Ne at the end of the
//                          file + 62 82; offset past the end 6B 00; no EF
//                          selected 69 86
//   00 D6 P1 P2 Lc data    UPDATE BINARY of E101: 90 00; past the end 6A 84
//   00 84 00 00 Le         GET CHALLENGE: Ne random bytes + 90 00
//   80 D0 P1 P2 [Le]       GENERATE: answers N bytes + 90 00, N = P1P2, or
//                          Ne when P1P2 is 0000 (extended Le 0000 = 65536).
//                          Byte i is (i + (i >> 8)) & 0xFF.
//   80 E0 P1 P2            WORK: on-card work of P1P2 ms (the "work_ms" option,
//                          default 1000, when P1P2 is 0000), then 90 00
//   80 F0 00 00 04 k1..k4  BEGIN MARK k: 90 00
//   80 F2 00 00 04 k1..k4  CHECK MARK k: 90 00 when the APDU before it was
//                          BEGIN MARK k or a successful CHECK MARK k, else
//                          6F 00. Any other APDU in between, or a power cycle,
//                          breaks the chain.
//   80 F4 00 00 04         COUNT: the number of APDUs since power-on (4 bytes
//                          big-endian, this one included) + 90 00
// Errors: malformed length fields 67 00, unknown CLA 6E 00, unknown INS 6D 00,
// wrong P1 P2 6A 86, wrong data 6A 80.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "model/card_backend.h"

namespace mvxsim {

class NativeTestCard : public CardBackend {
 public:
  // Options: protocols, ta1, atr, file_size, work_ms (see above). Unknown keys
  // are ignored; a bad value makes ok() false with the reason in error().
  explicit NativeTestCard(const std::map<std::string, std::string>& options = {});

  bool ok() const { return m_error.empty(); }
  const std::string& error() const { return m_error; }
  const std::vector<std::uint8_t>& atr() const { return m_atr; }

  std::vector<std::uint8_t> powerOn() override;
  std::vector<std::uint8_t> reset() override;
  void powerOff() override;
  std::vector<std::uint8_t> transmit(const std::vector<std::uint8_t>& apdu) override;
  // "stats" → "ok apdus=N powerons=M"
  std::string control(const std::vector<std::string>& args) override;

  static std::vector<std::uint8_t> buildAtr(const std::string& protocols, bool withTa1,
                                            std::uint8_t ta1);
  static const std::vector<std::uint8_t>& testAid();

 private:
  enum class Selected { None, MasterFile, Application, TransparentFile };

  std::vector<std::uint8_t> execute(const std::vector<std::uint8_t>& raw, unsigned& workMs);
  void clearVolatile();

  std::mutex m_lock;
  std::string m_error;
  std::vector<std::uint8_t> m_atr;
  std::vector<std::uint8_t> m_file;
  unsigned m_defaultWorkMs = 1000;
  bool m_powered = false;
  Selected m_selected = Selected::None;
  bool m_markValid = false;
  std::uint32_t m_mark = 0;
  std::uint32_t m_apduCount = 0;      // since power-on
  std::uint64_t m_totalApdus = 0;
  std::uint64_t m_powerOns = 0;
  std::mt19937 m_rng;
};

}  // namespace mvxsim
