#!/usr/bin/env python3
"""Writes the hand-made seed inputs of every fuzz target into corpus/<target>/.

The seeds follow each target's input layout (see the comment at the top of
each fuzz_*.cpp). Inputs the fuzzer found are added beside them (by
scripts/fuzz --merge); this script only rewrites the files named seed-*.
Run it from anywhere: python3 fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(bytes(data))


def u16(v):
    return struct.pack(">H", v)


# ---- configuration ----------------------------------------------------------
CONF = {
    "typical": b"# morvex\ntokndriver=vid_1209&pid_4d01=Morvex Token,vid_1209&pid_4d05\n"
               b"nfctokndriver=vid_1209&pid_4e01=Morvex NFC Reader\ndebug_level=3\nname_prefix=Office\n",
    "crlf": b"tokndriver=vid_1209&pid_4d02\r\ndebug_level=1\r\n",
    "empty-values": b"tokndriver=\nname_prefix=\n=nothing\nno equals sign\n;comment\n_comment\n#comment\n",
    "upper-keys": b"TOKNDRIVER=vid_ABCD&pid_ef01=Name=With=Equals\nDebug_Level=12\n",
    "bad-lists": b"tokndriver=vid_&pid_,vid_12345&pid_1,vid_1209pid_4d01,,vid_1&pid_2=x\n",
    "long-line": b"name_prefix=" + b"x" * 300 + b"\n" + b"k=" + b"y" * 1100 + b"\n",
    "many-entries": b"".join(b"k%d=v\n" % i for i in range(60)),
    "blank-lines": b"\n\n\ntokndriver=vid_1209&pid_4d01\n\n",
}
for name, content in CONF.items():
    write("fuzz_config", "signed-" + name, [0x03] + list(content))  # MAC appended, read back
write("fuzz_config", "raw-lowercase-mac", [0x00] + list(b"debug_level=2\n0123456789abcdef\n"))
write("fuzz_config", "raw-mac-only", [0x00] + list(b"0123456789ABCDEF\n"))
write("fuzz_config", "raw-blank-after-mac", [0x00] + list(b"a=b\n0123456789ABCDEF\n\n"))
write("fuzz_config", "raw-nul", [0x00] + list(b"a=b\x00\n0123456789ABCDEF"))
write("fuzz_config", "raw-300-lines", [0x00] + list(b"a\n" * 300 + b"0123456789ABCDEF"))

# ---- log ------------------------------------------------------------------------
# mode: bit0 folder, bit1 wipe, (mode>>2)%4: 0 dump, 1 logMessage, 2 formatLogText, 3 hex dump
def log_input(mode, fmt, rest=b"", level=1, cap=8192, filt=0):
    return [mode, level] + list(u16(cap)) + [filt] + list(fmt) + [0] + list(rest)

CALLER_FORMATS = [
    b"SCardEstablishContext():", b"SCardReleaseContext (0x%08X):",
    b"CSCardContext::updateListReaders(): iRes=%d", b"Creating named mutex (%s) for reader (%s)",
    b"Sending Raw Command: %d", b"HID report delivers info about error condition: %02X",
    b"HidD_GetProductString: %ls", b"NFCReader->getStatus(), state=0x%p",
    b"NFCReader->getStatus(), target=%d, type=0x%02X, len=%d", b"name %S and %.3S and %-10S|",
    b"Error initializing HID library: (%d) - GetLastError: (0x%08X)",
    b"%5.2f %e %g %a %Lf %c %lc %zu %lld %hhd %jd %td %%", b"%*d %-*.*s %n %q %1$d",
    b"%0+ #'12.8x|%-#o|%+i", b"trailing %", b"%l", b"%99999999999d %.99999999s",
]
for i, f in enumerate(CALLER_FORMATS):
    write("fuzz_log", "message-%02d" % i, log_input(0x05, f, b"text\x00more"))
    write("fuzz_log", "format-%02d" % i, log_input(0x08, f, b"\x41\x00\x42\x00\x00\x00", cap=64))
write("fuzz_log", "message-no-folder", log_input(0x04, b"SCardConnectA(): %s", b"reader"))
write("fuzz_log", "message-filtered", log_input(0x05, b"below the level %d", level=1, filt=5))
write("fuzz_log", "format-tiny-buffer", log_input(0x08, b"%s%s%d", b"abcdef", cap=1))
# dump: after the format, per conversion: %s: flag (0 = null), text; %d: 4 bytes;
# %b: how (0 = null + 4-byte count), length, bytes
write("fuzz_log", "dump-hex", log_input(0x01, b"%s: %b", b"\x01label\x00\x05\x04\xde\xad\xbe\xef"))
write("fuzz_log", "dump-all", log_input(0x03, b"%d %D %x %X %s %S %p %P %b %B %% %c %",
                                        b"\x00\x00\x00\x07" * 4 + b"\x01a\x00\x00" +
                                        b"\x01\x02ab\x00\x00\x00\x00\x09\x02\x01\x03xyz\x05\x01z"))
write("fuzz_log", "dump-null-data", log_input(0x01, b"%s: %b", b"\x01x\x00\x00\x00\x00\x10\x00"))
write("fuzz_log", "dump-no-folder", log_input(0x00, b"%s: %b", b"\x01label\x00\x03\x02\x00\xff"))
write("fuzz_log", "hexdump", [0x0d, 1, 0, 16, 0, 0] + list(b"response\x00") + list(u16(70)) + list(range(70)))

# ---- ATR ---------------------------------------------------------------------------
ATRS = {
    "t0": "3B 02 14 50", "t1": "3B 8E 80 01 80 31 80 66 B1 84 0C 01 6E 01 83 00 90 00 1C",
    "t0-t1-ta1": "3B D6 18 00 80 B1 80 6D 1F 03 80 51 00 61 10 30 9E",
    "td-chain": "3F FF 95 00 FF 91 81 71 FE 47 00 44 4E 41 53 50 31 31 30 20 52 65 76 42 30 36 35",
    "cut-td": "3B 80", "long": " ".join(["3B FF"] + ["11"] * 40), "ts-only": "3B",
}
for name, hexs in ATRS.items():
    write("fuzz_atr", "contact-" + name, [0x00] + list(bytes.fromhex(hexs)))
ATS = {"typical": "06 75 77 81 02 80", "no-hb": "05 78 80 70 02", "tl-past-end": "20 78 80 70 02 41 42",
       "tl-short": "02 78", "ta-tb-tc": "0B 78 33 44 55 01 02 03 04 05 06", "long-hb": "1A 00" + " 41" * 24}
for name, hexs in ATS.items():
    write("fuzz_atr", "typeA-" + name, [0x01] + list(bytes.fromhex(hexs)))
ATQB = {"with-attrib": "50 11 22 33 44 AA BB CC DD 00 81 E1 01 00",
        "no-attrib": "50 11 22 33 44 AA BB CC DD 00 81 E1 00", "short": "50 11 22 33 44",
        "attrib-len-no-byte": "50 11 22 33 44 AA BB CC DD 00 81 E1 05"}
for name, hexs in ATQB.items():
    write("fuzz_atr", "typeB-" + name, [0x02] + list(bytes.fromhex(hexs)))
write("fuzz_atr", "all-typical", [0x03] + list(bytes.fromhex(ATRS["t1"])))

# ---- PN53x ---------------------------------------------------------------------------
def pn_body(cmd, data, extended=False):
    return [0x02 if extended else 0x01, cmd] + list(data)

POLL_A = bytes.fromhex("01 20 10 01 00 04 20 04 11 22 33 44 06 75 77 81 02 80")
POLL_MIFARE_THEN_A = bytes.fromhex("02 10 09 01 00 04 08 04 DE AD BE EF 20 10 02 00 04 20 04 11 22 33 44 06 75 77 81 02 80")
POLL_B = bytes.fromhex("01 23 0F 01 50 11 22 33 44 AA BB CC DD 00 81 E1 01 00")
write("fuzz_pn53x", "autopoll-typeA", pn_body(0x60, POLL_A))
write("fuzz_pn53x", "autopoll-mifare-then-A", pn_body(0x60, POLL_MIFARE_THEN_A))
write("fuzz_pn53x", "autopoll-typeB", pn_body(0x60, POLL_B))
write("fuzz_pn53x", "autopoll-cut", pn_body(0x60, bytes.fromhex("03 20 10 01 00 04 20 04 11")))
write("fuzz_pn53x", "autopoll-none", pn_body(0x60, b"\x00"))
LIST = bytes.fromhex("02 01 00 04 08 04 DE AD BE EF 02 00 44 20 07 04 11 22 33 44 55 66 05 78 80 70 02")
write("fuzz_pn53x", "list-two", pn_body(0x4A, LIST))
write("fuzz_pn53x", "list-no-ats", pn_body(0x4A, bytes.fromhex("01 01 00 04 28 04 DE AD BE EF")))
write("fuzz_pn53x", "exchange-ok", pn_body(0x40, bytes.fromhex("00 90 00")))
write("fuzz_pn53x", "exchange-read", pn_body(0x40, bytes([0]) + bytes(range(16))))
write("fuzz_pn53x", "exchange-extended", pn_body(0x40, bytes([0]) + bytes(300) + b"\x90\x00", True))
write("fuzz_pn53x", "exchange-timeout", pn_body(0x40, b"\x01"))
write("fuzz_pn53x", "exchange-auth-error", pn_body(0x40, b"\x14"))
write("fuzz_pn53x", "diagnose", pn_body(0x00, b"\x13"))
write("fuzz_pn53x", "select", pn_body(0x54, b"\x00"))
write("fuzz_pn53x", "sam", pn_body(0x14, b""))
# raw answers: error frame, ACK, bad checksum, M shorter than the frame
hdr = [0x00, 0x00]
def raw(cmd, frame, m=None):
    body = [0] * 10 + frame
    m = len(body) if m is None else m
    return [0x00, cmd] + hdr + list(u16(m)) + body
write("fuzz_pn53x", "raw-error-frame", raw(0x40, [0x00, 0x00, 0xFF, 0x01, 0xFF, 0x7F, 0x81, 0x00]))
write("fuzz_pn53x", "raw-ack", raw(0x40, [0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00]))
write("fuzz_pn53x", "raw-bad-dcs", raw(0x40, [0x00, 0x00, 0xFF, 0x03, 0xFD, 0xD5, 0x41, 0x00, 0x00, 0x00]))
write("fuzz_pn53x", "raw-m-short", raw(0x40, [0x00, 0x00, 0xFF, 0x03, 0xFD, 0xD5, 0x41, 0x00, 0xEA, 0x00], m=14))
write("fuzz_pn53x", "raw-status-error", [0x00, 0x40, 0x00, 0x01, 0x00, 0x04])
write("fuzz_pn53x", "request-fixed", [0x03, 0x00, 0xD4, 0x14, 0x01, 0xFF])
write("fuzz_pn53x", "request-sized", [0x07, 0x00, 0xD4, 0x40, 0x01] + [0x11] * 300)

# ---- HID transport -------------------------------------------------------------------
# mode, length(2), then the device script (common/fake_hid.h)
def token_answer(status, data):
    return [3, status, len(data)] + list(data)
write("fuzz_hid_transport", "one-report", [0, 0, 5] + token_answer(0, b"\x3b\x02\x14\x50"))
write("fuzz_hid_transport", "three-reports", [0, 0, 100] + token_answer(0, bytes(range(150))))
write("fuzz_hid_transport", "exchange", [3, 0, 5] + token_answer(0, bytes(range(200))))
write("fuzz_hid_transport", "error-status", [0, 0, 5] + token_answer(0x6A, b""))
write("fuzz_hid_transport", "silence", [0, 0, 5, 1])
write("fuzz_hid_transport", "read-error", [0, 0, 5, 2])
write("fuzz_hid_transport", "write-error", [0, 1, 0, 7])
write("fuzz_hid_transport", "short-first", [0, 0, 5, 0, 3, 0, 0, 0])
write("fuzz_hid_transport", "declares-more", [3, 0, 5, 0, 64, 0, 0, 1, 0] + [0x55] * 60 + [1])
write("fuzz_hid_transport", "short-then-more", [0, 0, 5, 0, 10, 0, 0, 0, 200] + [0] * 6 + [0, 64] + [1] * 64)
write("fuzz_hid_transport", "no-response", [2, 0, 70])
write("fuzz_hid_transport", "dropped", [1, 0, 5] + token_answer(0, bytes(100)))

# ---- token reader ----------------------------------------------------------------------
# n-1, ops, APDU (length, bytes), buffer size (2), device script
def ops_input(ops, apdu=b"", buffer=258, script=()):
    return [len(ops) - 1] + list(ops) + [len(apdu)] + list(apdu) + list(u16(buffer)) + list(script)

OK = token_answer(0, b"")
ATR = bytes.fromhex("3B D6 18 00 80 B1 80 6D 1F 03 80 51 00 61 10 30 9E")
STATUS_ON = token_answer(0, bytes(15) + b"\x03")
STATUS_OFF = token_answer(0, bytes(15) + b"\x01")
STATUS_EMPTY = token_answer(0, bytes(16))
STARTUP = OK * 3 + token_answer(0, ATR)
SELECT = bytes.fromhex("00 A4 04 00 07 A0 00 00 02 47 10 01")
write("fuzz_token", "startup-status", ops_input([0x00, 0x01], script=STARTUP + STATUS_ON))
write("fuzz_token", "status-insert", ops_input([0x01], script=STATUS_ON + STARTUP + STATUS_ON))
write("fuzz_token", "status-unpowered-reset", ops_input([0x00, 0x01], script=STARTUP + STATUS_OFF + OK +
                                                        token_answer(0, ATR) + STATUS_ON))
write("fuzz_token", "transmit-t0", ops_input([0x00, 0x07], SELECT, script=STARTUP + token_answer(0, b"\x61\x10")))
write("fuzz_token", "transmit-t1-long", ops_input([0x00, 0x17], SELECT, script=STARTUP + token_answer(0, bytes(250) + b"\x90\x00")))
write("fuzz_token", "transmit-small-buffer", ops_input([0x00, 0x27], SELECT, buffer=1, script=STARTUP + token_answer(0, b"\x90\x00")))
write("fuzz_token", "pps-t1", ops_input([0x03, 0x16], script=token_answer(0, ATR) + OK + OK))
write("fuzz_token", "control", ops_input([0x08, 0x18, 0x28, 0x38], script=OK + OK))
write("fuzz_token", "removed", ops_input([0x00, 0x01, 0x0c, 0x01], script=STARTUP + STATUS_ON + STATUS_EMPTY))
write("fuzz_token", "power-cycle", ops_input([0x03, 0x04, 0x05, 0x0a, 0x09, 0x0b, 0x1b],
                                             script=token_answer(0, ATR) + OK + OK + token_answer(0, ATR) + STATUS_ON))
write("fuzz_token", "status-short", ops_input([0x12], script=token_answer(0, b"\x01\x02")))
write("fuzz_token", "status-error", ops_input([0x12], script=token_answer(0x6F, b"")))

# ---- contactless reader ------------------------------------------------------------------
def pn(data=b"", extended=False):
    return [5 if extended else 4, len(data)] + list(data)

POLL = pn() + pn() + pn(POLL_A)           # SAMConfiguration, SetParameters, InAutoPoll
POLL_MIF = pn() + pn() + pn(POLL_MIFARE_THEN_A)
LISTED = bytes.fromhex("01 01 00 04 08 04 DE AD BE EF")
write("fuzz_nfc", "poll-typeA", ops_input([0x01], script=POLL))
write("fuzz_nfc", "poll-typeB", ops_input([0x01], script=pn() + pn() + pn(POLL_B)))
write("fuzz_nfc", "poll-none", ops_input([0x01], script=pn() + pn() + pn(b"\x00")))
write("fuzz_nfc", "poll-sam-error-frame", ops_input([0x01], script=[6, 1, 0x7F]))
write("fuzz_nfc", "apdu", ops_input([0x01, 0x08], SELECT, script=POLL + pn(b"\x00\x90\x00")))
write("fuzz_nfc", "apdu-extended", ops_input([0x01, 0x08], SELECT, script=POLL + pn(b"\x00" + bytes(240) + b"\x90\x00", True)))
write("fuzz_nfc", "apdu-tag-error", ops_input([0x01, 0x08], SELECT, script=POLL + pn(b"\x01")))
write("fuzz_nfc", "apdu-small-buffer", ops_input([0x01, 0x18], SELECT, buffer=1, script=POLL + pn(b"\x00\x90\x00")))
write("fuzz_nfc", "raw-diagnose", ops_input([0x01, 0x09], b"\x00\x06", script=POLL + [6, 3, 0xD5, 0x01, 0x00]))
write("fuzz_nfc", "presence", ops_input([0x01, 0x0c, 0x03, 0x0c, 0x03, 0x04],
                                        script=POLL + pn(b"\x00") + pn(b"\x13") + POLL))
write("fuzz_nfc", "presence-gone", ops_input([0x01, 0x0c, 0x03, 0x01], script=POLL + pn(b"\x01") + pn() + pn() + pn(b"\x00")))
MIFARE_LIST = POLL_MIF + pn() + pn() + pn(POLL_MIFARE_THEN_A) + pn() + pn() + pn(LISTED)
write("fuzz_nfc", "mifare-list", ops_input([0x01, 0x0a], script=MIFARE_LIST))
write("fuzz_nfc", "mifare-list-two", ops_input([0x0a], buffer=64, script=pn() + pn() + pn(POLL_MIFARE_THEN_A) + pn() + pn() +
                                               pn(POLL_MIFARE_THEN_A) + pn() + pn() + pn(LIST)))
write("fuzz_nfc", "mifare-read", ops_input([0x01, 0x3a], buffer=18, script=POLL_MIF + pn(b"\x00" + bytes(range(16)))))
write("fuzz_nfc", "mifare-read-short", ops_input([0x01, 0x3a], buffer=18, script=POLL_MIF + pn(b"\x00\x01\x02")))
write("fuzz_nfc", "mifare-auth", ops_input([0x01, 0x4a], bytes.fromhex("FF FF FF FF FF FF DE AD BE EF"), buffer=2,
                                           script=POLL_MIF + pn(b"\x14")))
write("fuzz_nfc", "mifare-write-timeout", ops_input([0x01, 0x6a], bytes(16), buffer=2,
                                                    script=POLL_MIF + pn(b"\x01") + POLL_MIF))
write("fuzz_nfc", "mifare-value-error", ops_input([0x01, 0x8a, 0x9a, 0x7a], b"\x01\x00\x00\x00", buffer=2,
                                                  script=POLL_MIF + pn(b"\x27") + POLL_MIF + pn(b"\x00") + pn(b"\x00")))
write("fuzz_nfc", "mifare-select-disable", ops_input([0x01, 0x2a, 0x1a], buffer=2, script=POLL_MIF + pn(b"\x00") + POLL))
write("fuzz_nfc", "mifare-cut", ops_input([0x3a], b"\x09", buffer=18, script=POLL_MIF))
write("fuzz_nfc", "control", ops_input([0x0b, 0x0d], script=[]))

# ---- the PC/SC surface -------------------------------------------------------------------
# n-1, ops, parameter block (length, bytes), device script
def api_input(ops, params=b"", script=()):
    return [len(ops) - 1] + list(ops) + [len(params)] + list(params) + list(script)

TOKEN_SESSION = STATUS_ON + STARTUP + STATUS_ON + STATUS_ON + token_answer(0, b"\x90\x00") + STATUS_ON * 4
# connect (listed name 0, shared, T0|T1), transmit (APDU, buffer), status (autoalloc), begin, end, disconnect
CONNECT = b"\x00\x02\x03\x00"
TRANSMIT = bytes([len(SELECT)]) + SELECT + u16(258)
write("fuzz_api", "token-session", api_input([0x00, 0x21, 0x02, 0x03, 0x25, 0x06, 0x07, 0x08, 0x0b],
                                             CONNECT + TRANSMIT + b"\x00\x00", [*pn(), *TOKEN_SESSION]))
write("fuzz_api", "token-session-nfc-first", api_input([0x00, 0x21, 0x02, 0x03, 0x08],
                                                       b"\x01\x02\x03\x00" + TRANSMIT + b"\x00",
                                                       [*pn(), *POLL, *pn(b"\x00\x90\x00"), *POLL]))
write("fuzz_api", "wide-and-sizes", api_input([0x00, 0x31, 0x41, 0x01, 0x12, 0x15, 0x55, 0x05, 0x0e, 0x0b],
                                              b"\x05" + CONNECT + b"\x03\x10" + b"\x00" * 8,
                                              [*pn(), *TOKEN_SESSION]))
write("fuzz_api", "status-change", api_input([0x00, 0x21, 0x0a, 0x0f, 0x0a, 0x0b],
                                             b"\x00\x00\x00\x10\x00\x10\x00\x00\x03" + b"\x00\x20" * 4 + b"\x04",
                                             [*pn(), *STATUS_ON, *STARTUP, *STATUS_ON, *POLL, *STATUS_ON, *POLL]))
write("fuzz_api", "bad-handles", api_input([0x81, 0x82, 0x83, 0x84, 0x86, 0x87, 0x88, 0x89, 0x8b, 0x8c, 0x8d, 0x8e],
                                           b"made up reader\x00" + b"\x01" * 20))
write("fuzz_api", "handshake", api_input([0x80, 0x00, 0x80, 0x0b], bytes(range(16)), [*pn()]))
write("fuzz_api", "control-reconnect", api_input([0x00, 0x21, 0x02, 0x04, 0x14, 0x09, 0x0c, 0x0b],
                                                 CONNECT + b"\x00\x00\x00\x01\x00\x00\x02\x02\x03\x01",
                                                 [*pn(), *TOKEN_SESSION, *OK, *OK, *STARTUP, *STATUS_ON]))
write("fuzz_api", "two-contexts", api_input([0x00, 0x00, 0x21, 0x12, 0x1b, 0x03, 0x0b, 0x0b],
                                            CONNECT + TRANSMIT, [*pn(), *TOKEN_SESSION]))
