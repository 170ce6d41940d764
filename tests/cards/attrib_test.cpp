// SCardGetAttrib over both simulated readers: every attribute answered, in a
// caller's buffer, as a length query and with SCARD_AUTOALLOCATE; the rest,
// and SCardSetAttrib, unsupported.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cards_util.h"
#include "testing/sim_harness.h"

using namespace cardstest;

namespace {

struct AttrCase {
  const char* name;
  DWORD id;
  DWORD size;  // 0: variable
};

const AttrCase kAttrs[] = {
    {"ATR_STRING", 0x00090303, 0},          {"VENDOR_NAME", 0x00010100, 0},
    {"VENDOR_IFD_TYPE", 0x00010101, 0},     {"VENDOR_IFD_VERSION", 0x00010102, 4},
    {"FRIENDLY_NAME_A", 0x7FFF0003, 0},     {"FRIENDLY_NAME_W", 0x7FFF0005, 0},
    {"CHANNEL_ID", 0x00020110, 4},          {"MAXINPUT", 0x0007A007, 4},
    {"CURRENT_PROTOCOL_TYPE", 0x00080201, 4}, {"ICC_PRESENCE", 0x00090300, 1},
    {"ICC_INTERFACE_STATUS", 0x00090301, 1},
};

Bytes attr(SCARDHANDLE h, DWORD id, LONG* rv) {
  DWORD len = 0;
  *rv = SCardGetAttrib(h, id, nullptr, &len);
  if (*rv != SCARD_S_SUCCESS) return {};
  Bytes out(len);
  *rv = SCardGetAttrib(h, id, out.data(), &len);
  out.resize(len);
  return out;
}

std::uint32_t dword(const Bytes& b) {
  std::uint32_t v = 0;
  if (b.size() == 4) std::memcpy(&v, b.data(), 4);
  return v;
}

}  // namespace

TEST(CardAttributes, EveryAttributeInEveryFormOnBothReaders) {
  mvxsim::SimDaemon sim;
  Context ctx;
  for (const char* reader : {kToken, kNfc}) {
    SCOPED_TRACE(reader);
    DWORD proto = 0;
    SCARDHANDLE h = connectOk(ctx.get(), reader, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_SHARE_SHARED, &proto);
    BYTE atr[36];
    DWORD atrLen = sizeof atr;
    ASSERT_EQ(SCardStatusA(h, nullptr, nullptr, nullptr, nullptr, atr, &atrLen), SCARD_S_SUCCESS);
    for (const AttrCase& c : kAttrs) {
      SCOPED_TRACE(c.name);
      LONG rv = 0;
      const Bytes value = attr(h, c.id, &rv);
      ASSERT_EQ(rv, SCARD_S_SUCCESS);
      if (c.size != 0) {
        EXPECT_EQ(value.size(), c.size);
      }
      // A buffer one byte short: the length needed, nothing else.
      if (!value.empty()) {
        Bytes small(value.size(), 0xA5);  // never empty: data() is a buffer
        DWORD len = small.size() - 1;
        EXPECT_EQ(SCardGetAttrib(h, c.id, small.data(), &len), SCARD_E_INSUFFICIENT_BUFFER);
        EXPECT_EQ(len, value.size());
        for (BYTE b : small) {
          EXPECT_EQ(b, 0xA5);
        }
      }
      // An allocated block holds the same value.
      BYTE* block = nullptr;
      DWORD len = SCARD_AUTOALLOCATE;
      ASSERT_EQ(SCardGetAttrib(h, c.id, reinterpret_cast<BYTE*>(&block), &len), SCARD_S_SUCCESS);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(Bytes(block, block + len), value);
      EXPECT_EQ(SCardFreeMemory(ctx.get(), block), SCARD_S_SUCCESS);
    }
    LONG rv = 0;
    EXPECT_EQ(attr(h, 0x00090303, &rv), Bytes(atr, atr + atrLen));
    const std::string name = reader;
    const Bytes friendly = attr(h, 0x7FFF0003, &rv);
    EXPECT_EQ(std::string(friendly.begin(), friendly.end()), name + std::string(1, '\0'));
    const Bytes wide = attr(h, 0x7FFF0005, &rv);
    ASSERT_EQ(wide.size(), 2 * (name.size() + 1));
    for (std::size_t i = 0; i < name.size(); ++i) {
      EXPECT_EQ(wide[2 * i], static_cast<BYTE>(name[i]));
    }
    EXPECT_EQ(dword(attr(h, 0x00080201, &rv)), proto);
    EXPECT_EQ(dword(attr(h, 0x0007A007, &rv)), 65535u);
    EXPECT_EQ(dword(attr(h, 0x00020110, &rv)) >> 16, 0x0020u);
    EXPECT_EQ(attr(h, 0x00090300, &rv), Bytes{2});
    // Unsupported: the rest, and every SetAttrib.
    DWORD len = 8;
    BYTE buf[8];
    EXPECT_EQ(SCardGetAttrib(h, 0x00090302, buf, &len), SCARD_E_UNSUPPORTED_FEATURE);  // ICC_TYPE_PER_ATR
    EXPECT_EQ(SCardGetAttrib(h, 0x7FFF0001, buf, &len), SCARD_E_UNSUPPORTED_FEATURE);  // DEVICE_UNIT
    EXPECT_EQ(SCardSetAttrib(h, 0x00010100, buf, 4), SCARD_E_UNSUPPORTED_FEATURE);
    EXPECT_EQ(SCardGetAttrib(h, 0x00010100, buf, nullptr), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(SCardGetAttrib(h + 1000, 0x00010100, buf, &len), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }
}
