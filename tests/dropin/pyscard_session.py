"""A pyscard session over morvex: list readers, connect, transmit, wait.

Run by pyscard_test.sh with the simulator's devices; MVX_CTL names the
control command ("morvex-sim ctl") used to take the card out and put it
back while a status-change wait runs. Prints what pyscard returned and
exits non-zero at the first unexpected answer.
"""
import os
import subprocess
import sys
import threading
import time

from smartcard.System import readers
from smartcard.scard import (SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1, SCARD_S_SUCCESS,
                             SCARD_SCOPE_USER, SCARD_SHARE_SHARED, SCARD_STATE_EMPTY,
                             SCARD_STATE_PRESENT, SCARD_STATE_UNAWARE, SCardEstablishContext,
                             SCardGetStatusChange, SCardReleaseContext, SCardGetErrorMessage,
                             SCardConnect, SCardReconnect, SCardDisconnect, SCardTransmit,
                             SCARD_LEAVE_CARD, SCARD_RESET_CARD, SCARD_W_REMOVED_CARD,
                             SCARD_E_NO_SMARTCARD)
from smartcard.util import toHexString

TOKEN_ATR = "3B 95 96 81 31 FE 45 80 53 4D 56 58 98"
SELECT_TEST_APP = [0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x4D, 0x56, 0x58, 0x54, 0x45, 0x53, 0x54]
GENERATE_16 = [0x80, 0xD0, 0x00, 0x10]
failures = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + (": " + detail if detail else ""))
    sys.stdout.flush()
    if not ok:
        failures.append(what)


def ctl(*args):
    subprocess.run(os.environ["MVX_CTL"].split() + list(args), check=True,
                   stdout=subprocess.DEVNULL, timeout=10)


names = [str(r) for r in readers()]
print("readers:", names)
token = next((r for r in readers() if str(r).startswith("Morvex Token")), None)
check("the token is listed", token is not None, repr(names))
check("the contactless reader is listed", any(n.startswith("Morvex NFC Reader") for n in names))
if token is None:
    sys.exit(1)

conn = token.createConnection()
conn.connect()
atr = toHexString(conn.getATR())
print("ATR:", atr)
check("the ATR is the test card's", atr == TOKEN_ATR, atr)
data, sw1, sw2 = conn.transmit(SELECT_TEST_APP)
print("SELECT ->", toHexString(data), "%02X %02X" % (sw1, sw2))
check("SELECT of the test application answers 90 00", (sw1, sw2) == (0x90, 0x00))
data, sw1, sw2 = conn.transmit(GENERATE_16)
print("GENERATE 16 ->", toHexString(data), "%02X %02X" % (sw1, sw2))
check("GENERATE gives the 16 counting bytes", data == list(range(16)) and (sw1, sw2) == (0x90, 0x00))
conn.disconnect()

# The raw interface: a status-change wait that sees the card come back.
hresult, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
check("SCardEstablishContext", hresult == SCARD_S_SUCCESS, SCardGetErrorMessage(hresult))
name = str(token)
hresult, states = SCardGetStatusChange(ctx, 0, [(name, SCARD_STATE_UNAWARE)])
check("status of the token with a card", hresult == SCARD_S_SUCCESS and
      states[0][1] & SCARD_STATE_PRESENT, "0x%X" % states[0][1])

ctl("remove", "token")
deadline = time.time() + 10
state = states[0][1]
while time.time() < deadline and not state & SCARD_STATE_EMPTY:
    hresult, states = SCardGetStatusChange(ctx, 2000, [(name, state)])
    state = states[0][1] if hresult == SCARD_S_SUCCESS else state
check("the wait sees the card removed", state & SCARD_STATE_EMPTY, "0x%X" % state)

# Put the card back from another thread while the wait runs.
timer = threading.Timer(1.0, ctl, ("insert", "token"))
timer.start()
t0 = time.time()
hresult, states = SCardGetStatusChange(ctx, 10000, [(name, state)])
waited = time.time() - t0
timer.join()
print("wait ->", SCardGetErrorMessage(hresult).strip(), "state 0x%X after %.1f s" %
      (states[0][1], waited))
check("the wait returns with the card inserted", hresult == SCARD_S_SUCCESS and
      states[0][1] & SCARD_STATE_PRESENT, "0x%X" % states[0][1])
check("the wait did not return before the insertion", waited >= 0.5, "%.2f s" % waited)
check("the inserted card's ATR is reported", toHexString(states[0][2]) == TOKEN_ATR,
      toHexString(states[0][2]))
SCardReleaseContext(ctx)

# A second connection on the card that came back.
conn = token.createConnection()
conn.connect(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
data, sw1, sw2 = conn.transmit(SELECT_TEST_APP)
check("SELECT after the reinsertion answers 90 00", (sw1, sw2) == (0x90, 0x00))
conn.disconnect()

# A program's recovery loop: the card is pulled under a connection; every
# call says so; SCardReconnect is called until a card is back, and the
# handle then works on.
hresult, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
hresult, card, proto = SCardConnect(ctx, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
check("connect for the recovery loop", hresult == SCARD_S_SUCCESS, SCardGetErrorMessage(hresult))
ctl("remove", "token")
time.sleep(1.1)  # past the token's status cache
hresult, response = SCardTransmit(card, proto, SELECT_TEST_APP)
check("a transmit on the pulled card says it was removed", hresult == SCARD_W_REMOVED_CARD,
      "0x%08X" % (hresult & 0xFFFFFFFF))
timer = threading.Timer(1.0, ctl, ("insert", "token"))
timer.start()
tries, no_card = 0, 0
deadline = time.time() + 15
while time.time() < deadline:
    tries += 1
    hresult, proto = SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                    SCARD_RESET_CARD)
    if hresult != SCARD_E_NO_SMARTCARD:
        break
    no_card += 1
    time.sleep(0.2)
timer.join()
print("reconnect loop: %d calls, %d without a card, last 0x%08X" % (tries, no_card, hresult & 0xFFFFFFFF))
check("the reconnect loop ends with the card back", hresult == SCARD_S_SUCCESS,
      SCardGetErrorMessage(hresult))
check("the loop met the empty slot first", no_card >= 1, str(no_card))
hresult, response = SCardTransmit(card, proto, SELECT_TEST_APP)
check("the reconnected handle works", hresult == SCARD_S_SUCCESS and response[-2:] == [0x90, 0x00],
      "0x%08X" % (hresult & 0xFFFFFFFF))
hresult = SCardDisconnect(card, SCARD_LEAVE_CARD)
check("the handle is disconnected", hresult == SCARD_S_SUCCESS, SCardGetErrorMessage(hresult))
SCardReleaseContext(ctx)

print("pyscard session:", "FAILED " + ", ".join(failures) if failures else "all checks passed")
sys.exit(1 if failures else 0)
