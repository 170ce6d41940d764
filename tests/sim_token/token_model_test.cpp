#include <gtest/gtest.h>

#include "model/token_model.h"

using namespace mvxsim;

TEST(TokenModel, AnswersStatus) {
  ModelOptions o;
  auto m = makeTokenModel(o);
  std::vector<Bytes> out;
  m->setEmitter([&](const std::uint8_t* r, std::size_t n) { out.emplace_back(r, r + n); });
  std::uint8_t rep[65] = {0, 0x01, 0x01, 0x00, 0x00, 0x00};
  m->onOutputReport(rep, sizeof rep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][1], 0);
  EXPECT_EQ(out[0][3], 16);
  EXPECT_EQ(out[0][4 + 15], 1);
}
