#include <memory>

#include "model/factory.h"
#include "model/pn53x_frame.h"

namespace mvxsim {

namespace {

// First cut: the wrapper framing and SAMConfiguration; the rest answers the
// syntax-error frame.
class Pn53xModel : public HidModel {
 public:
  explicit Pn53xModel(const ModelOptions& o) : m_info(o.info) {}
  const DeviceInfo& info() const override { return m_info; }

  void onOutputReport(const std::uint8_t* data, std::size_t len) override {
    if (len < 2) return;
    m_pending.insert(m_pending.end(), data + 1, data + len);
    if (m_pending.size() < 4) return;
    const std::size_t total = 4 + ((static_cast<std::size_t>(m_pending[2]) << 8) | m_pending[3]);
    if (m_pending.size() < total) return;
    Bytes req(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(total));
    m_pending.clear();
    Bytes answer;
    if (req.size() < pn53x::kRequestHeader) {
      answer = pn53x::buildAnswer(pn53x::kWrapperBadRequest, {}, 0, 0);
    } else {
      auto f = pn53x::parseFrame(req.data() + pn53x::kRequestHeader, req.size() - pn53x::kRequestHeader);
      if (f.error != pn53x::FrameError::None) {
        answer = pn53x::buildAnswer(pn53x::kWrapperNoAnswer, {}, req[9], req[10]);
      } else if (f.body.size() >= 2 && f.body[1] == 0x14) {
        answer = pn53x::buildAnswer(pn53x::kWrapperOk, pn53x::buildFrame({0xD5, 0x15}, false), req[9], req[10]);
      } else {
        answer = pn53x::buildAnswer(pn53x::kWrapperOk, pn53x::syntaxErrorFrame(), req[9], req[10]);
      }
    }
    for (std::size_t off = 0; off < answer.size(); off += 64) {
      std::uint8_t report[64] = {};
      for (std::size_t i = 0; i < 64 && off + i < answer.size(); ++i) report[i] = answer[off + i];
      emit(report, sizeof report);
    }
  }

  std::string control(const std::vector<std::string>&) override { return "error: unsupported"; }

 private:
  DeviceInfo m_info;
  Bytes m_pending;
};

}  // namespace

std::unique_ptr<HidModel> makePn53xModel(const ModelOptions& options) {
  return std::make_unique<Pn53xModel>(options);
}

}  // namespace mvxsim
