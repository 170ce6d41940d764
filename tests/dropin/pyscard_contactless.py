"""pyscard, unchanged, on morvex's contactless reader: the standard reader
commands that contactless programs send.

Run by pyscard_contactless_test.sh with a simulated contactless reader whose
field starts empty; MVX_CTL names the control command ("morvex-sim ctl")
that puts a tag of each kind into the field and takes it out again. For
each kind: wait for the tag with a CardRequest, read its UID with
FF CA 00 00 00; then read and write a Mifare Classic block (LOAD KEYS,
GENERAL AUTHENTICATE, READ BINARY, UPDATE BINARY) and an NTAG page.
Exits non-zero at the first unexpected answer.
"""
import os
import subprocess
import sys

from smartcard.CardRequest import CardRequest
from smartcard.CardType import AnyCardType
from smartcard.System import readers
from smartcard.util import toHexString

failures = []

UIDS = {
    "mifare1k": "4D 56 58 01",
    "mifare4k": "4D 56 58 04",
    "ultralight": "04 4D 56 58 55 4C 80",
    "ntag213": "04 4D 56 58 32 31 80",
    "typeA": "08 4D 56 58",
    "typeB": "4D 56 58 42",
}
GET_UID = [0xFF, 0xCA, 0x00, 0x00, 0x00]


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + (": " + detail if detail else ""))
    sys.stdout.flush()
    if not ok:
        failures.append(what)


def ctl(*args):
    subprocess.run(os.environ["MVX_CTL"].split() + list(args), check=True,
                   stdout=subprocess.DEVNULL, timeout=10)


def transmit(connection, apdu):
    data, sw1, sw2 = connection.transmit(apdu)
    return toHexString(data), "%02X %02X" % (sw1, sw2)


def with_tag(reader, kind, body):
    ctl("model", "nfc", "insert", kind)
    try:
        service = CardRequest(timeout=10, readers=[reader], cardType=AnyCardType()).waitforcard()
        connection = service.connection
        connection.connect()
        try:
            body(connection)
        finally:
            connection.disconnect()
    finally:
        ctl("model", "nfc", "remove")


def uid_check(kind):
    def body(connection):
        data, sw = transmit(connection, GET_UID)
        check("the UID of %s" % kind, (data, sw) == (UIDS[kind], "90 00"), "%s %s" % (data, sw))
    return body


def classic_block(connection):
    block = 6
    written = [0x50, 0x59, 0x53, 0x43, 0x41, 0x52, 0x44] + [0x00] * 8 + [block]
    steps = [
        ("LOAD KEYS", [0xFF, 0x82, 0x00, 0x00, 0x06, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5], ""),
        ("GENERAL AUTHENTICATE", [0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, block, 0x61, 0x00], ""),
        ("UPDATE BINARY", [0xFF, 0xD6, 0x00, block, 0x10] + written, ""),
        ("READ BINARY", [0xFF, 0xB0, 0x00, block, 0x10], toHexString(written)),
    ]
    for what, apdu, expected in steps:
        data, sw = transmit(connection, apdu)
        check("Mifare Classic: " + what, (data, sw) == (expected, "90 00"), "%s %s" % (data, sw))


def ntag_page(connection):
    page = 6
    written = [0xCA, 0xFE, 0xF0, 0x0D]
    data, sw = transmit(connection, [0xFF, 0xD6, 0x00, page, 0x04] + written)
    check("NTAG: UPDATE BINARY of a page", sw == "90 00", sw)
    data, sw = transmit(connection, [0xFF, 0xB0, 0x00, page, 0x04])
    check("NTAG: READ BINARY of the page", (data, sw) == (toHexString(written), "90 00"), "%s %s" % (data, sw))
    data, sw = transmit(connection, [0xFF, 0xB0, 0x00, 0x03, 0x10])
    check("NTAG: the capability container", data.startswith("E1 10 12 00") and sw == "90 00", "%s %s" % (data, sw))


contactless = next((r for r in readers() if str(r).startswith("Morvex NFC Reader")), None)
check("the contactless reader is listed", contactless is not None, repr([str(r) for r in readers()]))
if contactless is None:
    sys.exit(1)

for kind in UIDS:
    with_tag(contactless, kind, uid_check(kind))
with_tag(contactless, "mifare1k", classic_block)
with_tag(contactless, "ntag213", ntag_page)

if failures:
    print("pyscard contactless: %d checks failed" % len(failures))
    sys.exit(1)
print("pyscard contactless: all checks passed")
