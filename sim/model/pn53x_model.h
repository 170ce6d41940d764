// The PN53x contactless reader behind its HID wrapper (framing in
// pn53x_frame.h), with the tags and cards of iso14443_card.h in its field.
//
// Scenario options (ModelOptions::opts):
//   field=ENTRY[;ENTRY...]   the tags in the field at start, each "KIND
//                            [key=value ...]" (see makeFieldTag); default
//                            "typeA;mifare1k"; "none" for an empty field
//   force-extended=off|on|exchange   answer every command (on) or only
//                            InDataExchange (exchange) in extended frames
//   checksum-error=error|silent      a frame with a bad LCS or DCS: the
//                            wrapper answers status 0xFE (error) or nothing
//   mifare-halt=on|off       a failed or refused Mifare command halts the tag
//                            (on, as real tags do) or leaves it selected
//   autopoll-types=host|TT[,TT...]   poll for these target types instead of
//                            the ones InAutoPoll asks for
//   autopoll-delay=off|on    an InAutoPoll that finds nothing takes its
//                            polling time, as the controller does: PollNr x
//                            the number of types x Period x 150 ms (off by
//                            default, so that tests of other things run
//                            quickly; benchmarks and timing tests turn it on)
//
// Controls: see docs/contactless-sim.md.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/factory.h"
#include "model/iso14443_card.h"

namespace mvxsim {

class Pn53xModel : public HidModel {
 public:
  // Check ok() after construction; a bad option leaves the reason in error().
  explicit Pn53xModel(const ModelOptions& options);

  bool ok() const { return m_error.empty(); }
  const std::string& error() const { return m_error; }

  const DeviceInfo& info() const override { return m_info; }
  void onOutputReport(const std::uint8_t* data, std::size_t len) override;
  std::string control(const std::vector<std::string>& args) override;

 private:
  enum class Extended { Off, On, Exchange };
  struct Target {
    int tagId = 0;
    std::uint8_t tg = 0;
    bool isoDepActive = false;  // RATS / ATTRIB done
    bool deselected = false;
  };
  struct Answer {
    bool silent = false;             // nothing goes back
    std::uint8_t wrapperStatus = 0;
    Bytes body;                      // D5 ...; empty with status 0: syntax error
    bool exchange = false;
    bool extended = false;           // answer in an extended frame
    unsigned delayMs = 0;
    std::uint8_t slot = 0;
    std::uint8_t seq = 0;
  };

  Answer handleRequest(const Bytes& request);
  Answer handleCommand(const Bytes& body);
  Bytes inAutoPoll(const Bytes& p, unsigned& delayMs);
  Bytes inListPassiveTarget(const Bytes& p);
  Bytes inDataExchange(const Bytes& p);
  Bytes diagnose(const Bytes& p);
  Bytes inSelect(std::uint8_t cmd, const Bytes& p);
  Bytes getGeneralStatus();
  std::uint8_t mifareCommand(FieldTag& tag, const Bytes& data, Bytes& out);
  std::uint8_t type2Command(Type2Tag& tag, const Bytes& data, Bytes& out);

  FieldTag* tagById(int id);
  Target* targetByTg(std::uint8_t tg);
  void makeCurrent(Target& t);
  void wakeField();
  bool matches(const FieldTag& tag, std::uint8_t type) const;
  Bytes targetData(const FieldTag& tag, std::uint8_t type, std::uint8_t tg, bool& isoDep) const;

  std::string addTag(TagKind kind, const std::vector<std::string>& args);
  FieldTag* findTag(const std::string& which);
  std::string setOption(const std::string& key, const std::string& value);

  std::mutex m_lock;
  DeviceInfo m_info;
  std::string m_error;
  Bytes m_in;  // request being reassembled
  std::chrono::steady_clock::time_point m_lastReport;

  std::vector<std::unique_ptr<FieldTag>> m_field;
  int m_nextId = 1;
  std::vector<Target> m_targets;  // listed by the last poll, Tg 1 and 2
  int m_current = -1;             // index into m_targets
  bool m_autoRats = true;
  Bytes m_chainIn;                // host data chained with the MI bit
  Bytes m_chainOut;               // answer bytes still to fetch
  std::uint8_t m_chainOutTg = 0;

  Extended m_extended = Extended::Off;
  bool m_silentOnChecksum = false;
  bool m_mifareHalt = true;
  bool m_autopollDelay = false;
  Bytes m_autopollTypes;          // empty: the host's
  int m_leaveAfter = -1;
  int m_faultStatusCount = 0;
  std::uint8_t m_faultStatus = 0;
  std::vector<Bytes> m_commands;  // requests received, oldest first
};

}  // namespace mvxsim
