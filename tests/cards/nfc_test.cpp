// The contactless reader through the production library: the type A card
// and a Mifare Classic pseudo-APDU (the NFC tests cover Mifare in depth).
#include <gtest/gtest.h>

#include "cards_util.h"
#include "testing/sim_harness.h"

using namespace cardstest;

TEST(NfcCards, ConnectToTheTypeACardReadItsAtrAndExchangeAnApdu) {
  mvxsim::SimDaemon sim;
  Context ctx;
  DWORD proto = kSentinel;
  SCARDHANDLE h = connectOk(ctx.get(), kNfc, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_SHARE_SHARED, &proto);
  EXPECT_TRUE(proto == SCARD_PROTOCOL_T0 || proto == SCARD_PROTOCOL_T1) << proto;
  BYTE atr[36];
  DWORD atrLen = sizeof atr, state = 0;
  ASSERT_EQ(SCardStatusA(h, nullptr, nullptr, &state, nullptr, atr, &atrLen), SCARD_S_SUCCESS);
  ASSERT_GE(atrLen, 4u);
  EXPECT_EQ(atr[0], 0x3B);  // a synthesised contactless ATR
  EXPECT_EQ(state, static_cast<DWORD>(SCARD_POWERED | SCARD_PRESENT));
  // The type A card answers as the native test card.
  EXPECT_EQ(sw(transmit(h, hex("00 A4 04 00 08 F0 4D 56 58 54 45 53 54"))), "90 00");
  Bytes challenge = transmit(h, hex("00 84 00 00 08"));
  EXPECT_EQ(challenge.size(), 10u);
  EXPECT_EQ(sw(challenge), "90 00");
  // The reader's one control code is the feature list, which is empty; the
  // token's codes are not the reader's. No code returns data.
  struct ControlCase {
    DWORD code;
    LONG expected;
  };
  for (const ControlCase& c : {ControlCase{CM_IOCTL_GET_FEATURE_REQUEST, SCARD_S_SUCCESS},
                               ControlCase{0x00313520, SCARD_S_SUCCESS},  // its WinSCard form
                               ControlCase{0x00312000, SCARD_E_INVALID_PARAMETER},
                               ControlCase{SCARD_CTL_CODE(2048), SCARD_E_INVALID_PARAMETER}}) {
    BYTE out[16] = {0xA5};
    DWORD returned = kSentinel;
    EXPECT_EQ(SCardControl(h, c.code, nullptr, 0, out, sizeof out, &returned), c.expected) << std::hex << c.code;
    EXPECT_EQ(returned, 0u) << std::hex << c.code;
    EXPECT_EQ(out[0], 0xA5);
  }
  EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST(NfcCards, AMifarePseudoApduReachesTheMifareCommands) {
  mvxsim::SimDaemon sim;
  Context ctx;
  SCARDHANDLE h = connectOk(ctx.get(), kNfc);
  // FF FF 10 00: list the tags in the field; the answer ends in a status word.
  LONG rv = 0;
  Bytes answer = transmit(h, hex("FF FF 10 00 00"), &rv);
  ASSERT_EQ(rv, SCARD_S_SUCCESS);
  ASSERT_GE(answer.size(), 3u);
  EXPECT_EQ(sw(answer), "90 00");
  EXPECT_GE(answer[0], 1u) << toHex(answer);  // at least the Mifare tag
  // A pseudo-APDU too short for its command is refused by the Mifare layer,
  // not sent to the card as an APDU.
  Bytes buf(64);
  DWORD len = buf.size();
  const Bytes shortRead = hex("FF FF 10 30 00");
  EXPECT_NE(SCardTransmit(h, nullptr, shortRead.data(), shortRead.size(), nullptr, buf.data(), &len),
            SCARD_S_SUCCESS);
}
