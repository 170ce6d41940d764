// Plays the reader library's side against the simulated PN53x reader:
// writes requests in 65-byte output reports and reassembles the answer from
// the captured 64-byte input reports.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/factory.h"
#include "model/iso14443_card.h"
#include "model/pn53x_frame.h"

namespace mvxsim {
namespace testing_pn53x {

using pn53x::Bytes;
using Opts = std::map<std::string, std::string>;

inline Bytes hex(const std::string& s) {
  Bytes b;
  EXPECT_TRUE(parseHexBytes(s, b)) << s;
  return b;
}

struct Reply {
  std::size_t reports = 0;     // input reports emitted
  Bytes wire;                  // their bytes, concatenated
  std::uint8_t wrapper = 0xFF; // wrapper status (wire[1])
  bool extended = false;
  Bytes body;                  // D5 CMD+1 ... when a PN53x frame came back
  bool syntaxError = false;
};

class Host {
 public:
  explicit Host(Opts opts = {}) {
    ModelOptions o;
    o.opts = std::move(opts);
    model = makePn53xModel(o);
    if (model) attach();
  }

  // (Re)installs the capturing emitter.
  void attach() {
    model->setEmitter([this](const std::uint8_t* r, std::size_t n) { m_out.emplace_back(r, r + n); });
  }

  // Writes `frame` as the library does: 64-byte pieces, each behind report
  // number 0, the last one padded with zeros.
  Reply sendRaw(const Bytes& frame) {
    m_out.clear();
    for (std::size_t off = 0; off < frame.size(); off += 64) {
      std::uint8_t report[65] = {};
      for (std::size_t i = 0; i < 64 && off + i < frame.size(); ++i) report[1 + i] = frame[off + i];
      model->onOutputReport(report, sizeof report);
    }
    Reply r;
    r.reports = m_out.size();
    for (const auto& rep : m_out) {
      EXPECT_EQ(rep.size(), 64u);
      r.wire.insert(r.wire.end(), rep.begin(), rep.end());
    }
    if (r.wire.size() < 14) return r;
    r.wrapper = r.wire[1];
    const std::size_t m = (static_cast<std::size_t>(r.wire[2]) << 8) | r.wire[3];
    EXPECT_LE(m + 4, r.wire.size());
    EXPECT_EQ((m + 4 + 63) / 64, r.reports) << "answer spans exactly the reports it needs";
    if (r.wrapper != 0) return r;
    const Bytes pn(r.wire.begin() + 14, r.wire.begin() + static_cast<std::ptrdiff_t>(std::min(m + 4, r.wire.size())));
    if (pn == pn53x::syntaxErrorFrame()) {
      r.syntaxError = true;
      return r;
    }
    const auto f = pn53x::parseFrame(pn.data(), pn.size());
    EXPECT_EQ(f.error, pn53x::FrameError::None);
    r.extended = f.extended;
    r.body = f.body;
    return r;
  }

  // One PN53x command body (D4 CMD ...); the answer's body.
  Reply send(const Bytes& body) { return sendRaw(pn53x::buildRequest(body)); }
  Bytes cmd(const std::string& body) { return send(hex(body)).body; }

  std::string ctl(const std::string& line) {
    std::vector<std::string> args;
    std::string cur;
    for (char c : line + " ") {
      if (c == ' ') {
        if (!cur.empty()) args.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return model->control(args);
  }

  // The library's polling sequence for ISO-DEP type A cards.
  Bytes autoPoll() {
    cmd("D4 14 01 FF");
    cmd("D4 12 34");
    return cmd("D4 60 0E 01 20");
  }
  // The library's Mifare listing: RATS off, up to two type A targets.
  Bytes listTargets() {
    cmd("D4 12 04");
    return cmd("D4 4A 02 00");
  }

  std::unique_ptr<HidModel> model;

 private:
  std::vector<Bytes> m_out;
};

}  // namespace testing_pn53x
}  // namespace mvxsim
