#!/usr/bin/env python3
"""Writes fuzz/seeds/<target>/: small inputs taken from each parser's tests, in the input form
of its fuzz target (see the comment at the top of fuzz/<target>.cpp). Run from anywhere; the
seeds are committed, so this is needed only when they change."""

import json
import os
import shutil
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SEEDS = os.path.join(HERE, "seeds")


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


def write(target, name, data):
    folder = os.path.join(SEEDS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- engine: device configuration ----

def doc(sections):
    return '<?xml version="1.0"?>\n<YDConfigSettings>\n' + sections + "</YDConfigSettings>\n"


def device_config():
    t = "device_config"
    write(t, "minimal.xml", doc("<General><SpoofEnabled>1</SpoofEnabled></General>\n"))
    write(t, "all-defaults.xml", doc(
        "<ConfigInfo><Version>4.00</Version></ConfigInfo>\n"
        "<General><SpoofEnabled>1</SpoofEnabled><ExtractorEnabled>1</ExtractorEnabled>"
        "<DefaultTimeout>0</DefaultTimeout><TemplateFormat>1</TemplateFormat>"
        "<PresenceDetection>1</PresenceDetection><LatentDetection>0</LatentDetection></General>\n"
        "<IDConfig><IDDBLocation>/data/iddb</IDDBLocation><SecurityLevel>3</SecurityLevel>"
        "<MaxUserFingersPerIdentifyDB>1000</MaxUserFingersPerIdentifyDB>"
        "<MaxTemplatesPerVerifyDB>5000</MaxTemplatesPerVerifyDB>"
        "<EnrollmentOpts><InterEnrlMatching>1</InterEnrlMatching><DuplicateCheck>0</DuplicateCheck></EnrollmentOpts>"
        "<VerificationOpts><MatchAll>0</MatchAll></VerificationOpts>"
        "<SpoofOpts><Enrollment>0</Enrollment><Verification>0</Verification>"
        "<Identification>0</Identification></SpoofOpts></IDConfig>\n"
        "<QNLogger><YDSLoggingEnabled>0</YDSLoggingEnabled><QNLoggingEnabled>0</QNLoggingEnabled>"
        "<LogFolder>/mnt/ramdisk</LogFolder><MaxLogFileSize>100</MaxLogFileSize>"
        "<MaxMsgQSize>500</MaxMsgQSize><Reserved>0</Reserved>"
        "<SeverityLevel>1537</SeverityLevel></QNLogger>\n"))
    write(t, "unknown-section.xml", doc(
        "<Vendor><Anything>1</Anything></Vendor>\n"
        "<General><Colour>blue</Colour><ExtractorEnabled>0</ExtractorEnabled></General>\n"))
    write(t, "empty-element-tag.xml", doc("<General><SpoofEnabled/></General>\n"))
    write(t, "entities-and-cdata.xml", doc(
        "<!-- comment --><IDConfig><IDDBLocation> /a&amp;b&#x41; </IDDBLocation>"
        "<SecurityLevel><![CDATA[2]]></SecurityLevel></IDConfig>\n"))
    write(t, "unclosed.xml", "<YDConfigSettings><General><SpoofEnabled>1</General></YDConfigSettings>")
    # The over-read of the earlier parser: a declaration without an encoding, text ending in a
    # UTF-8 lead byte.
    write(t, "lead-byte-at-end.xml", h(
        "3c3f786d6c2076657273696f6e3d22312e30223f3e3c5944436f6e66696753657474696e67733e3c514e4c6f67"
        "6765723e41d3"))


# ---- engine: BMP and TIFF ----

def bmp_headers(file_size, offset, width, height, planes, bpp, compression, image_size):
    return (b"BM" + struct.pack("<IIIIiiHHII", file_size, 0, offset, 40, width, height, planes, bpp,
                                compression, image_size) + bytes(16))


GREY_PALETTE = b"".join(bytes([i, i, i, 0]) for i in range(256))
CARD = bytes([0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 128, 200, 254, 255])


def bottom_up(px, width, height, bpp):
    row = width * bpp
    stride = (row + 3) & ~3
    out = b""
    for y in range(height - 1, -1, -1):
        out += px[y * row:(y + 1) * row] + bytes(stride - row)
    return out


def bmp_image():
    t = "bmp_image"
    rows = bottom_up(CARD, 5, 3, 1)
    write(t, "grey-5x3.bmp", bmp_headers(1078 + len(rows), 1078, 5, 3, 1, 8, 0, len(rows)) + GREY_PALETTE + rows)
    top = b"".join(CARD[5 * y:5 * y + 5] + bytes(3) for y in range(3))
    write(t, "grey-top-down.bmp", bmp_headers(1102, 1078, 5, -3, 1, 8, 0, 24) + GREY_PALETTE + top)
    rgb = b"".join(bytes([(i * 41) % 256, 255 - i * 3, i * 17]) for i in range(15))  # stored B, G, R
    rows = bottom_up(rgb, 5, 3, 3)
    write(t, "colour-24.bmp", bmp_headers(54 + len(rows), 54, 5, 3, 1, 24, 0, len(rows)) + rows)
    rgba = b"".join(bytes([(i * 41) % 256, 255 - i * 3, i * 17, 77]) for i in range(15))
    rows = bottom_up(rgba, 5, 3, 4)
    write(t, "colour-32.bmp", bmp_headers(54 + len(rows), 54, 5, 3, 1, 32, 0, len(rows)) + rows)


def tiff_image():
    t = "tiff_image"
    width, height = 5, 3
    entries = [(254, 4, 0), (256, 4, width), (257, 4, height), (258, 3, 8), (259, 3, 1), (262, 3, 1),
               (273, 4, 512), (277, 3, 1), (278, 4, height), (279, 4, width * height), (284, 3, 1)]
    b = b"II" + struct.pack("<HIH", 42, 8, len(entries))
    for tag, typ, value in entries:
        b += struct.pack("<HHII", tag, typ, 1, value)
    b += struct.pack("<I", 0) + bytes(366) + CARD
    write(t, "written-5x3.tif", b)
    # Directory after the pixels, the baseline tags only.
    tags = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
            (273, 4, 1, 8), (277, 3, 1, 1), (278, 4, 1, height)]
    d = b"II" + struct.pack("<HI", 42, 32) + CARD
    d = d.ljust(32, b"\0")
    d += struct.pack("<H", len(tags)) + b"".join(struct.pack("<HHII", *tg) for tg in tags) + struct.pack("<I", 0)
    write(t, "baseline-dir-last.tif", d)


# ---- varnel: OSDP ----

def crc_osdp(data):
    r = 0x1D0F
    for byte in data:
        r ^= byte << 8
        for _ in range(8):
            r = ((r << 1) ^ 0x1021) & 0xFFFF if r & 0x8000 else (r << 1) & 0xFFFF
    return r


def osdp_frame(address, control, code, data=b""):
    f = bytearray([0x53, address, 0, 0, control, code]) + data
    crc = control & 0x04
    length = len(f) + (2 if crc else 1)
    f[2], f[3] = length & 0xFF, length >> 8
    if crc:
        c = crc_osdp(f)
        f += bytes([c & 0xFF, c >> 8])
    else:
        f.append((0x100 - sum(f) % 256) % 256)
    return bytes(f)


def records(*fields):
    return b"".join(bytes([len(f)]) + f for f in fields)


def osdp_pd_command():
    t = "osdp_pd_command"
    led = h("00 00 02 05 05 01 02 00 00 01 01 00 01 00")
    plain = {
        "poll": osdp_frame(0, 0x04, 0x60),
        "id": osdp_frame(0, 0x04, 0x61, b"\0"),
        "cap": osdp_frame(0, 0x04, 0x62, b"\0"),
        "lstat": osdp_frame(0, 0x04, 0x64),
        "istat": osdp_frame(0, 0x04, 0x65),
        "ostat": osdp_frame(0, 0x04, 0x66),
        "rstat": osdp_frame(0, 0x04, 0x67),
        "out": osdp_frame(0, 0x04, 0x68, h("00 05 0A 00")),
        "led": osdp_frame(0, 0x04, 0x69, led),
        "buz": osdp_frame(0, 0x04, 0x6A, h("00 02 05 05 03")),
        "text": osdp_frame(0, 0x04, 0x6B, h("00 01 05 01 01 03") + b"abc"),
        "bioread": osdp_frame(0, 0x04, 0x73, h("00 00 02 50")),
        "mfg": osdp_frame(0, 0x04, 0x80, h("5C 26 0A 01 02")),
        "keyset-plain": osdp_frame(0, 0x04, 0x75, h("01 10") + bytes(range(16))),
        "chlng": osdp_frame(0, 0x04, 0x76, h("B0 B1 B2 B3 B4 B5 B6 B7")),
    }
    # Each input starts a fresh peripheral: its first frame has sequence number 0.
    for name, f in plain.items():
        write(t, name, b"\0" + f)
    # The standard's annex frames, lead-in and all, with CRC and with checksum, in one burst.
    write(t, "annex-burst", b"\0" + h("FF 53 7F 0D 00 04 6E 00 80 25 00 00 6E 38 FF 53 00 09 00 04 61 00 C0 66"
                                      " 53 7F 0C 00 00 6E 00 80 25 00 00 0F 53 00 08 00 00 61 00 44"))
    # Closed by the target: plain, then through a secure channel.
    write(t, "closed-plain", b"\x02" + records(h("00 04 60"), h("00 05 62 00"), h("00 06 6E 00 80 25 00 00")))
    write(t, "closed-secure", b"\x03" + records(
        h("00 0F 02 15 60"),                                  # POLL, MAC only
        h("00 0D 02 17 69") + led + h("80 00"),               # LED, encrypted, padded
        h("00 0E 02 17 75 01 10") + bytes(range(16)) + h("80") + bytes(13),  # KEYSET
        h("00 0F 02 15 64")))
    write(t, "closed-secure-clear", b"\x07" + records(h("00 0F 02 17 6A 00 02 05 05 03")))


def osdp_cp_reply():
    t = "osdp_cp_reply"
    replies = {
        "ack": osdp_frame(0x80, 0x04, 0x40),
        "nak": osdp_frame(0x80, 0x05, 0x41, b"\x06"),
        "pdid": osdp_frame(0x80, 0x05, 0x45, h("5C 26 0A 41 01 CC DD EE FF 00 03 20")),
        "pdcap": h("53 80 23 00 05 46 01 03 02 02 03 01 03 01 00 04 04 01 05 02 01 06 00 00 07 02 00 08 01 00 09 01 01 05 75"),
        "lstatr": osdp_frame(0x80, 0x06, 0x48, h("01 00")),
        "istatr": osdp_frame(0x80, 0x07, 0x49, h("00 01")),
        "ostatr": osdp_frame(0x80, 0x05, 0x4A, h("01")),
        "rstatr": osdp_frame(0x80, 0x06, 0x4B, h("00")),
        "raw": osdp_frame(0x80, 0x07, 0x50, h("00 00 1A 00 02 AB CD EF")),
        "fmt": osdp_frame(0x80, 0x05, 0x51, h("00 00 03") + b"123"),
        "keypad": osdp_frame(0x80, 0x06, 0x53, h("00 02 31 32")),
        "com": osdp_frame(0x80, 0x07, 0x54, h("00 80 25 00 00")),
        "bioreadr": osdp_frame(0x80, 0x05, 0x57, h("00 00 02 50 04 00 01 02 03 04")),
        "biomatchr": osdp_frame(0x80, 0x06, 0x58, h("00 01 60")),
        "busy": osdp_frame(0x80, 0x07, 0x79),
        "mfgrep": osdp_frame(0x80, 0x05, 0x90, h("5C 26 0A 01 AA BB")),
        "checksum-ack": osdp_frame(0x80, 0x00, 0x40),
    }
    for name, f in replies.items():
        write(t, name, b"\0" + b"\xFF" + f)
    write(t, "closed-plain", b"\x02" + records(h("80 05 50 00 00 1A 00 02 AB CD EF"), h("80 06 41 01")))
    write(t, "closed-secure", b"\x03" + records(
        h("80 0D 02 16 40"),                                           # ACK, MAC only
        h("80 0D 02 18 50 00 00 1A 00 02 AB CD EF 80") + bytes(7),     # RAW, encrypted, padded
        h("80 0D 02 16 48 00 00")))


# ---- tarsel: reader-module replies ----

def crc_kermit(data):
    r = 0
    for byte in data:
        r ^= byte
        for _ in range(8):
            r = (r >> 1) ^ 0x8408 if r & 1 else r >> 1
    return r


def module_frame(address2, address3, channel, body):
    length = len(body) + 6
    f = bytes([length >> 8, length & 0xFF, address2, address3, 0x44, 0, 0, channel]) + body
    c = crc_kermit(f)
    return f + bytes([c & 0xFF, c >> 8])


def tlv(tag, content):
    return bytes([tag, len(content)]) + content


def reader_reply():
    t = "reader_reply"

    def scan(type_digit, serial, type_value):
        content = bytes([0x01, type_digit]) + tlv(0x81, serial) + tlv(0x82, type_value)
        return tlv(0xBD, tlv(0x8A, tlv(0x80, content)))

    def pacs(elements):
        return tlv(0xBD, tlv(0xB3, tlv(0xA0, elements)))

    write(t, "scan-mifare", module_frame(0x0A, 0x44, 0, scan(0x02, h("04 A1 B2 C3"), h("08"))))
    write(t, "scan-dravo", module_frame(0x0A, 0x44, 0, scan(0x03, bytes(range(1, 8)), h("78 77 80 02 01"))))
    write(t, "pacs-dravo", module_frame(0x0A, 0x44, 0, pacs(h("81 03 00 AB CD 82 01 07 80 05 06 BD 88 EB 80"))))
    write(t, "pacs-72-bits", module_frame(0x0A, 0x44, 0, pacs(h("80 0A 00 01 02 03 04 05 06 07 08 09"))))
    write(t, "pacs-overlong", module_frame(0x0A, 0x44, 0, h("BD 06 B3 04 A0 7F 80 05 00 00")))
    write(t, "error-reply", module_frame(0x0A, 0x44, 0, h("BE 07 80 01 06 81 02 64 F1")))
    secured = h("00 28 0A 44 44 00 00 05 BD 81 22 8A 20") + bytes(range(32))
    c = crc_kermit(secured)
    write(t, "secured-reply", secured + bytes([c & 0xFF, c >> 8]))


# ---- brevane: host frames ----

def crc_buypass(data):
    r = 0
    for byte in data:
        for bit in range(7, -1, -1):
            top = bool(r & 0x8000)
            r = (r << 1) & 0xFFFF
            if top != bool((byte >> bit) & 1):
                r ^= 0x8005
    return r


def host_frame():
    t = "host_frame"
    commands = ["01", "02" "0000", "06", "0A", "0E" "00000000", "0F" "7E540F181E00", "10", "16" "000000000001",
                "1A" "2" "0064", "2E" "7E5" "4" "01020304" "05", "2F", "3A" "4" "0064" "0000000", "3B" "A1B2C3D4E5F6",
                "47", "60", "930002", "94" "05", "95" "07" "12345678" "00", "9F02", "A5" "03E8000000000000",
                "A6", "A7" "0E10" "00000010" "00000005", "B6" "00", "C7CC0A", "C7CB01010312345678",
                "C7CD" "0010" "00000000", "C7CE" "2710", "E1", "E2"]
    for i, cmd in enumerate(commands):
        body = "@0100010100" + "%04X" % (i + 1) + cmd
        name = "cmd-" + cmd[:4].lower()
        write(t, name, b"\0" + (body + "%04X" % crc_buypass(body.encode()) + "\r").encode())
        write(t, name + "-closed", b"\x01" + body.encode())
    everyone = "@010001FF00" + "0040" + "0A"
    write(t, "global", b"\0" + (everyone + "%04X" % crc_buypass(everyone.encode()) + "\r").encode())


# ---- tovelink: BER and SNMPv3 ----

PLAIN_GET = ("30510201033011020411223344020202F4040100020201010418301604040301070502010002010004040301070404000400"
             "301F04000400A019020401020304020100020100300B3009060503010701090400")
SCOPED_GET = "301F04000400A019020401020304020100020100300B3009060503010701090400"


def ber_tlv():
    t = "ber_tlv"
    # First byte: search tag and path length (low three bits), then the path.
    write(t, "plain-get", b"\x30" + h(PLAIN_GET))
    write(t, "scoped-get-path", b"\xA3" + h("30 A0 30") + h(SCOPED_GET))
    write(t, "long-form", b"\x02" + h("30 81 05 02 03 01 00 01"))
    write(t, "long-tag", b"\x3A" + h("BF 81 05") + h("BF 81 05 04 02 01 02 80 00"))
    write(t, "integers", b"\x02" + h("02 01 7F 02 02 00 80 02 05 00 FF FF FF FF 01 01 FF 06 03 2B 06 01"))


# Requests of every security flag and both model families, packed by tovelink itself with the
# keys the target presets (unpack opens them as it opens replies).
SNMP_PACKER = r"""
#include <cstdio>
#include <initializer_list>
#include "tovelink/tovelink.h"
int main(int, char** argv) {
  u1 engineId[4] = {0x03, 0x01, 0x07, 0x05}, user[4] = {0x03, 0x01, 0x07, 0x04};
  u1 msgId[4] = {0x11, 0x22, 0x33, 0x44}, oid[5] = {0x03, 0x01, 0x07, 0x01, 0x09};
  u1 authKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  u1 privKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EngineId engine{};
  Username u{};
  snmp_createEngineId(&engine, engineId, sizeof engineId);
  snmp_addUsername(&u, &engine, user, sizeof user, privKey, authKey);
  engine.usernameList = &u;
  for (u4 model : {0x0101u, 3u})
    for (u1 flags = 0; flags < 4; ++flags) {
      SnmpV3_MessageInfo m{};
      m.engineId = &engine; m.username = &u; m.msgId = msgId; m.msgIdLength = sizeof msgId;
      m.requestId = 0x01020304; m.securityModel = model; m.requestType = flags & 1 ? SNMP_SET_REQUEST : SNMP_GET_REQUEST;
      m.responseOid = oid; m.responseOidLength = sizeof oid; m.responseValue = oid;
      m.responseValueLength = flags & 1 ? sizeof oid : 0; m.responseTag = ASN1_TAG_OCTETSTRING;
      m.protocolFlags = flags;
      u1 out[756];
      const u2 n = snmpV3_pack(&m, out, sizeof out);
      char name[512];
      std::snprintf(name, sizeof name, "%s/model-%u-flags-%u", argv[1], model, flags);
      FILE* f = std::fopen(name, "wb");
      std::fwrite(out, 1, n, f);
      std::fclose(f);
    }
}
"""


def snmpv3_unpack():
    import glob
    import subprocess
    import tempfile
    t = "snmpv3_unpack"
    write(t, "plain-get", h(PLAIN_GET))
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "pack.cpp")
        with open(source, "w") as f:
            f.write(SNMP_PACKER)
        subprocess.run(["g++", "-std=c++17", "-O1", "-I", ROOT, source] + sorted(glob.glob(os.path.join(ROOT, "tovelink", "*.cpp")))
                       + ["-o", os.path.join(tmp, "pack")], check=True)
        subprocess.run([os.path.join(tmp, "pack"), os.path.join(SEEDS, t)], check=True)


# ---- dovane: user configuration ----

def server_config():
    t = "server_config"
    with open(os.path.join(ROOT, "server", "dovane-sample.json"), "rb") as f:
        write(t, "dovane-sample.json", f.read())
    write(t, "nested.json", json.dumps({"DEVICE": {"name": "door", "led": {"idle": 3, "list": [1, 2]}},
                                        "SNMP": {"user": "u", "keys": {"auth": "00", "priv": None}}}))
    write(t, "not-an-object.json", "[1, 2, 3]")
    write(t, "section-not-object.json", '{"A": 1}')
    write(t, "escapes.json", '{"A": {"k\\u00e9y.dot": "v\\n", "": {}}}')


# ---- engine: command packets of stream 1000 (the challenges of the protocol tests) ----

def command_packet():
    t = "command_packet"
    write(t, "get-status.bin", h("0D 56 4A 00 00 00 00 00 00 00 00 00 00 00"))
    write(t, "get-status-arg5.bin", h("0D 56 4A 00 00 00 05 00 00 00 00 00 00 00"))
    write(t, "get-config.bin", h("0D 56 49 00 00 00 00 00 04 00 00 00 80 00 00 00 00 00"))
    write(t, "get-config-0x10049.bin", h("0D 56 49 00 01 00 00 00 04 00 00 00 80 00 00 00 00 00"))
    write(t, "get-cmd.bin", h("0D 56 4C 00 00 00 00 00 00 00 00 00 00 00"))
    write(t, "set-cmd.bin", h("0D 56 4D 00 00 00 00 00 44 00 00 00 40 00 00 00")
          + h("00 00 0A 00 00 00 00 00 00 00 00 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00")
          + bytes(38) + b"\0\0")
    write(t, "get-system-state.bin", h("0D 56 91 00 00 00 49 98 00 00 00 00 00 00"))
    write(t, "spoof-details-v2.bin", h("0D 56 97 00 00 00 00 00 00 00 00 00 00 00"))
    write(t, "spoof-template.bin", h("0D 56 61 00 00 00 01 00 07 00 00 00 03 00 00 00 01 02 03 00 00"))
    write(t, "error-reply.bin", h("0D 56 E0 00 00 00 A6 00 00 00 00 00 00 00"))
    write(t, "get-status-reply.bin", h("0D 56 4A 00 00 00 00 00 24 00 00 00 20 00 00 00") + bytes(34))


# ---- engine: standard finger records ----

def fir_record(width, height, ansi, position=3):
    pixels = bytes((i * 31 + i // 7) & 0xFF for i in range(width * height))
    view = struct.pack(">IBBBBBHHB", 14 + len(pixels), position, 1, 1, 254 if ansi else 100, 0,
                       width, height, 0) + pixels
    header = 36 if ansi else 32
    out = b"FIR\0" b"010\0" + struct.pack(">HI", 0, header + len(view))
    if ansi:
        out += struct.pack(">HH", 0x825E, 0)
    out += struct.pack(">HHBBHHHHBBH", 0, 31, 1, 1, 500, 500, 500, 500, 8, 0, 0)
    return out + view


def standard_records():
    t = "standard_records"
    vectors = os.path.join(ROOT, "testdata", "vectors")
    with open(os.path.join(vectors, "ansi378-2004-annexB2-example.fmr"), "rb") as f:
        ansi = f.read()
    with open(os.path.join(vectors, "iso19794-2-2005-annexC2-example.fmr"), "rb") as f:
        iso = f.read()
    write(t, "ansi378-annexB2.fmr", ansi)
    write(t, "iso19794-2-annexC2.fmr", iso)
    write(t, "iso19794-2-annexC2-length-341.fmr", iso[:8] + struct.pack(">I", len(iso)) + iso[12:])
    write(t, "fir-iso-16x8.fir", fir_record(16, 8, False))
    write(t, "fir-ansi-16x8.fir", fir_record(16, 8, True))
    # The first view's minutiae of the ANSI example in the packed 9-bit form.
    n = ansi[29]
    minutiae = [ansi[30 + 6 * i:36 + 6 * i] for i in range(n)]
    high = bytearray(n // 4 + 1)
    low = b""
    for i, m in enumerate(minutiae):
        x, y = ((m[0] & 0x3F) << 8) | m[1], ((m[2] & 0x3F) << 8) | m[3]
        high[i // 4] |= ((x >> 8) & 1) << (7 - 2 * (i % 4)) | ((y >> 8) & 1) << (6 - 2 * (i % 4))
        low += bytes([x & 0xFF, y & 0xFF, m[4]])
    write(t, "packed-annexB2-view1.bin", bytes([1, n]) + bytes(high) + low)
    # An L1N template header with two pairs.
    write(t, "l1n-two-pairs.bin", struct.pack("<IHBB", 7, 2, 1, 0) + struct.pack("<IIII", 122619, 0x7F00C04, 0, 0))


# ---- brevane: broker intake and terminal link ----

BROKER_TOPICS = ["to", "tarsel/event", "dovane/event", "pellam/event", "tarsel/request", "brevane/request",
                 "brevane/response", "gpio/event", "lpc/event"]

BROKER_MESSAGES = [
    ("grant", "dovane/event", '{"subSystem":"ACCESS_CONTROL","event":{"grant":true,"credential":{"pacsBits":26,"pacsData":"02ABCDEF"},"reason":{}}}'),
    ("duress", "dovane/event", '{"subSystem":"ACCESS_CONTROL","event":{"grant":true,"reason":{"duress":true}}}'),
    ("denied", "dovane/event", '{"subSystem":"ACCESS_CONTROL","event":{"grant":false,"reason":{"credentialFound":true,"lockdown":true}}}'),
    ("lockdown", "dovane/event", '{"subSystem":"STATUS","event":{"lockdown":true}}'),
    ("door-held", "dovane/event", '{"subSystem":"STATUS","event":{"doorForced":false,"doorHeld":true}}'),
    ("relay", "gpio/event", '{"event":{"name":"relay_1","value":"ON","subType":"relay"}}'),
    ("rex", "lpc/event", '{"name":"LPC_INPUT_STATUS","attributes":{"input":"REX","inputNo":2,"code":1}}'),
    ("dos", "lpc/event", '{"name":"LPC_INPUT_STATUS","attributes":{"input":"DOS","inputNo":1,"code":17}}'),
    ("identified", "pellam/event", '{"event":{"status":"STATUS_ID_USER_FOUND","pacsBits":26,"pacsData":"1234"}}'),
    ("card-write", "tarsel/request",
     '{"correlationId":"a","from":"dovane/app/tarsel","to":"tarsel/request","type":"request","request":{"name":"WRITE_CARD_DATA","params":[],"options":{}}}'),
    ("response", "brevane/response",
     '{"correlationId":"b","from":"tarsel","to":"brevane/response","type":"response","response":{"name":"ACTIVATE_BUZZER","params":[],"result":0,"return":0}}'),
    ("card-pacs", "tarsel/event",
     '{"correlationId":"1","from":"tarsel","to":"event","type":"event","event":{"description":"CARD_DETECTED_IN_FIELD","cardNum":"11259375","rawBits":26,"rawPacsData":"02abcdef","userCode":11259375,"readType":"PACS","cardType":"PROX","cardStatus":"COMPLETE_READ"}}'),
    ("card-csn", "tarsel/event",
     '{"correlationId":"2","from":"tarsel","to":"event","type":"event","event":{"description":"CARD_DETECTED_IN_FIELD","rawBits":35,"rawPacsData":"0123456789","facilityCode":12,"readType":"CSN","cardType":"MIFARE","cardStatus":"INCOMPLETE READ"}}'),
    ("system-config", "brevane/request",
     '{"type":"event","name":"CONFIGURATION_CHANGED","attributes":{"name":"SYSTEM_CONFIGURATION","value":{"systemMode":"READER","wiegandOut":{"enabled":true,"pulseWidth":40,"pulseInterval":2000}}}}'),
    ("modes", "brevane/request",
     '{"type":"event","name":"CONFIGURATION_CHANGED","attributes":{"name":"READER_MODE_AUTHENTICATION","value":{"modeName":["ONE_TO_N","CARD_ONLY","ONE_TO_ONE_TEMPLATE_ON_CARD","ONE_TO_ONE_TEMPLATE_ON_DEVICE","FACE"]}}}'),
    ("modes-odd", "dovane/event",
     '{"type":"event","name":"CONFIGURATION_CHANGED","attributes":{"name":"READER_MODE_AUTHENTICATION","value":{"modeName":[null,"SOMETHING"]}}}'),
    ("truncated", "dovane/event", '{"subSystem":'),
    ("trailing", "dovane/event", '{"a":1} trailing'),
]


def broker_intake():
    t = "broker_intake"
    for name, topic, payload in BROKER_MESSAGES:
        write(t, name, bytes([BROKER_TOPICS.index(topic)]) + payload.encode())
    body = "@0100010100" "0001" "0A"
    write(t, "host-frame", b"\0" + (body + "%04X" % crc_buypass(body.encode()) + "\r").encode())


def terminal_link():
    t = "terminal_link"
    # Mode bit 0: the target adds the CRC; bits 2..7: terminal - 1; then the command of the frame sent.
    lines = {
        "poll-reply-empty": (0, 0x16, "%0001000005000100"),
        "poll-reply-status": (0, 0x16, "%0001000105000101"),
        "poll-reply-card": (4, 0x16, "%0001000205000300" "01" "41" "0000" "00" "00FA" "00000000001E240" "00"),
        "reply-parameters": (8, 0x01, "%0001000303000100" "7E540F181E00"),
        "reply-auth": (0, 0x0E, "%0001000105000A00" "AABBCCDDEEFF"),
        "pass-through": (0, 0x02, "%0100010205000200"),
        "other-host": (0, 0x16, "%F000010500000105"),
    }
    for name, (mode, command, line) in lines.items():
        write(t, name, bytes([mode | 1, command]) + line.encode())
        write(t, name + "-crc", bytes([mode, command]) + (line + "%04X" % crc_buypass(line.encode()) + "\r").encode())
    write(t, "noise-then-reply", bytes([1, 0x16]) + b"xx\r%00010000050001" )


# ---- engine: spoof models, EEPROM images, record conversions ----

def spoof_section(rows, thresholds, values, version=9):
    body = b"".join(struct.pack("<ffff", *r) for r in rows)
    m = len(body)
    table = b"".join(struct.pack("<f", v) for v in thresholds + values)
    body += table
    import zlib
    return struct.pack("<IIIIIII", 0, version, 0, zlib.crc32(body), m, len(table), 0x00C0FFEE) + body


def spoof_model():
    t = "spoof_model"
    spm = os.path.join(ROOT, "tools", "gen", "out", "SPM")
    for name in sorted(os.listdir(spm)):
        with open(os.path.join(spm, name), "rb") as f:
            model = f.read()
        write(t, "sa-" + name, b"\0" + model)
        write(t, "tellis-" + name, b"\x01" + model)
    rows = [(1.0, 0.5, -1.0, 1.0), (887.0, 0.25, 0.5, -0.5), (3.0, 0.0, 0.0, 2.0)]
    small = spoof_section(rows, [-1.0, 0.0, 1.0], [10.0, 50.0, 90.0]) * 3
    write(t, "sa-small", b"\0" + small)
    write(t, "tellis-small", b"\x01" + small)
    ratios = [(1.0, 0.5, -1.0, 1.0), (2 * 65536 + 3.0, 1.0, 0.0, 1.0)]
    write(t, "sa-ratios-crc-by-target", b"\x04" + spoof_section(ratios, [0.0, 1.0], [20.0, 80.0]) * 3)
    write(t, "sa-old-version", b"\0" + spoof_section(rows, [0.0, 1.0], [1.0, 2.0], version=8) * 3)
    with open(os.path.join(ROOT, "engine", "spoof", "SpoofDTreeBuffer.cpp")) as f:
        text = f.read()
    start = text.index("{", text.index("SpoofDTreeBuffer["))
    tree = bytes(int(x, 16) for x in __import__("re").findall(r"0x([0-9A-Fa-f]{2})", text[start:text.index("};", start)]))
    write(t, "dtree-built-in", b"\x02" + tree)
    write(t, "dtree-one-leaf", b"\x02" + struct.pack("<I", 1) + struct.pack("<HfhhBB", 0, 0.5, -1, -1, 0, 1))


def dsm_image(product_id, serial=12345, boresight=(40, 10), colour=True, tag=b""):
    b = bytearray(1812)
    struct.pack_into("<I", b, 8, serial)
    struct.pack_into("<H", b, 20, product_id)
    struct.pack_into("<HH", b, 24, *boresight)
    struct.pack_into("<HH", b, 32, 500, 2)
    if colour:
        b[1364:1372] = b"COLORCAL"
        for i, v in enumerate([133, 209, 209, 156, 120, 188, 188, 141, 114, 187, 187, 139, 84, 84, 230, 400]):
            struct.pack_into("<H", b, 1372 + 2 * i, v)
    b[1556] = len(tag)
    b[1557:1557 + len(tag)] = tag
    return bytes(b)


def pd_head():
    b = bytearray(72)
    struct.pack_into("<I", b, 0, 768)
    words = {18: 119, 20: 33, 22: 127, 24: 162, 26: 21, 28: 49, 40: 216, 42: 262, 44: 128, 46: 110, 48: 2, 52: 116}
    for at, v in words.items():
        struct.pack_into("<H", b, at, v)
    return bytes(b)


def sa_image():
    b = bytearray(410)
    struct.pack_into("<IIHHH", b, 8, 4242, 1, 0x7ED1, 0, 3)
    b[22] = 4
    b[23:27] = b"tag!"
    struct.pack_into("<HH", b, 294 + 2 * 5, 21, 49)
    struct.pack_into("<h", b, 294 + 2 * 8, -2)
    struct.pack_into("<h", b, 294 + 2 * 10, 1505)
    cal = bytearray(54)
    cal[1:4] = bytes([0x10, 0x10, 0x18])
    struct.pack_into("<HHH", cal, 4, 0, 508, 400)
    cal[40:46] = bytes([150, 180, 160, 140, 170, 150])
    b[356:410] = cal
    return bytes(b)


def eeprom_images():
    t = "eeprom_images"
    write(t, "k70", b"\0" + dsm_image(0x268C))
    write(t, "k70-no-colour-odd-boresight", b"\0" + dsm_image(0x268C, boresight=(41, 11), colour=False, tag=b"site 7"))
    write(t, "k70-stamped-short", b"\x04" + dsm_image(0x268C)[:64])
    write(t, "r70", b"\x01" + pd_head() + dsm_image(0x7ED1))
    write(t, "r70-wrong-imager", b"\x01" + bytes(72) + dsm_image(0x7ED1))
    write(t, "sa", b"\x02" + sa_image())
    write(t, "sa-stamped-short", b"\x06" + sa_image()[:300])


def record_conversions():
    t = "record_conversions"
    for source in ("user_record", "standard_records"):
        folder = os.path.join(SEEDS, source)
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                write(t, name, f.read())
# ---- engine: identification database files ----

IDDB = os.path.join(ROOT, "testdata", "iddb")
IDDB_GROUP_FILES = ["Dir.bin", "378Table.bin", "1ToNT.bin", "TarnicPropRecordTable.bin", "RecordCheck.bin"]


def iddb_read(*parts):
    with open(os.path.join(IDDB, *parts), "rb") as f:
        return f.read()


def iddb_checks(files, group, slot_size, enrolls):
    """RecordCheck.bin for a group of testdata/iddb/unchecked, as new groups keep it: "IDCK",
    version 1, three values a slot, the Dir.bin header, then for each slot the CRC-32 of the
    slot, of its record in the first table and in the 1:N table."""
    d = files["Set%d/Dir.bin" % group]
    instances, fingers, users = struct.unpack_from("<3I", d, 4)
    slots = fingers * users
    first = files["Set%d/%s" % (group, "TarnicPropRecordTable.bin" if slot_size == 2440 else "378Table.bin")]
    l1n = files.get("Set%d/1ToNT.bin" % group)
    out = b"IDCK" + struct.pack("<2I", 1, 3) + d[:28]
    for k in range(slots):
        rec = instances * slot_size
        one = enrolls * 2008
        out += struct.pack("<3I", zlib.crc32(d[28 + 34 * k:62 + 34 * k]), zlib.crc32(first[rec * k:rec * (k + 1)]),
                           zlib.crc32(l1n[one * k:one * (k + 1)]) if l1n else 0)
    return out


def iddb_pack(choices, files, probe=None):
    names = {}
    for g in (1, 2, 3):
        for i, n in enumerate(IDDB_GROUP_FILES):
            names["Set%d/%s" % (g, n)] = 5 * (g - 1) + i
    names["GroupDir.bin"], names["GroupDir.tmp"] = 15, 16
    out = bytes([choices])
    items = sorted(files.items(), key=lambda kv: names[kv[0]])
    if probe is not None:
        items.append((None, probe))
    for name, data in items:
        out += bytes([names[name] if name is not None else 17]) + struct.pack("<I", len(data))[:3] + data
    return out


def iddb_files():
    """Seeds from the database that testdata/iddb/unchecked holds (enrolled through the facade),
    as it is and with the record checks new groups keep; the probes are enrolled templates."""
    t = "iddb_files"
    files = {"GroupDir.bin": iddb_read("unchecked", "GroupDir.bin")}
    for g, names in ((1, ["Dir.bin", "378Table.bin", "1ToNT.bin"]), (2, ["Dir.bin", "378Table.bin"]),
                     (3, ["Dir.bin", "TarnicPropRecordTable.bin"])):
        for n in names:
            files["Set%d/%s" % (g, n)] = iddb_read("unchecked", "Set%d" % g, n)
    own, matcher = iddb_read("probes", "own-U0.fmr"), iddb_read("probes", "matcher-user0.fmr")
    checked = dict(files)
    checked["Set1/RecordCheck.bin"] = iddb_checks(files, 1, 512, 1)
    checked["Set2/RecordCheck.bin"] = iddb_checks(files, 2, 512, 0)
    checked["Set3/RecordCheck.bin"] = iddb_checks(files, 3, 2440, 0)
    gd = bytearray(files["GroupDir.bin"])
    for k in range(4):
        if gd[8 + 36 * k]:
            gd[9 + 36 * k] = 1  # the group keeps its record checks
    checked["GroupDir.bin"] = bytes(gd)

    def only(source, group):
        # The group directory cut to the one group's entry, and that group's files.
        g = source["GroupDir.bin"]
        entry = next(g[8 + 36 * k:44 + 36 * k] for k in range(4)
                     if struct.unpack_from("<I", g, 12 + 36 * k)[0] == group)
        picked = {n: v for n, v in source.items() if n.startswith("Set%d/" % group)}
        picked["GroupDir.bin"] = struct.pack("<2I", 1, 1) + entry
        return picked

    write(t, "unchecked-own-probe.bin", iddb_pack(0, files, own))
    write(t, "unchecked-matcher-probe-enrol-delete.bin", iddb_pack(3, files, matcher))
    write(t, "checked-own-probe-enrol.bin", iddb_pack(1, checked, own))
    write(t, "checked-matcher-probe-delete.bin", iddb_pack(2, checked, matcher))
    write(t, "checked-group1.bin", iddb_pack(1, only(checked, 1), own))
    write(t, "checked-group2-verify-only.bin", iddb_pack(3, only(checked, 2), own))
    write(t, "checked-group3-matcher.bin", iddb_pack(1, only(checked, 3), matcher))
    write(t, "unchecked-group3-matcher.bin", iddb_pack(2, only(files, 3), matcher))
    # A kill inside the group directory's making: its temporary file whole, itself short.
    killed = only(checked, 2)
    killed["GroupDir.tmp"] = struct.pack("<2I", 1, 0)
    killed["GroupDir.bin"] = killed["GroupDir.tmp"][:4]
    write(t, "group-directory-made-again.bin", iddb_pack(1, killed, own))
    write(t, "empty-root.bin", iddb_pack(1, {}, own))


# ---- pellam: broker requests ----

def pellam_request():
    t = "pellam_request"
    seeds = [  # (file, correlation id, request name, params, options[, message type])
        ("get-num-usb", 1, "K600_Get_Num_USB_Devices", [0], {}),
        ("get-config", 2, "K600_Get_Config", [0], {}),
        ("get-config-no-params", 3, "K600_Get_Config", [], {}),
        ("get-cmd", 4, "K600_Get_Cmd", [0], {}),
        ("set-cmd", 5, "K600_Set_Cmd", [0, {"TimeOut": 5, "Gain4": 2}], {}),
        ("set-cmd-array", 6, "K600_Set_Cmd", [0, [1, 2]], {}),
        ("set-cmd-wide", 7, "K600_Set_Cmd", [0, {"TimeOut": 70000}], {}),
        ("set-option", 8, "K600_Set_Option", [0, {"_K600_OPTION_TYPE": "OPTION_SET_LATENT_DETECTION_MODE",
                                                  "value": "LATENT_DETECTION_ON"}], {}),
        ("set-option-lift", 9, "K600_Set_Option", [0, {"_K600_OPTION_TYPE": "OPTION_SET_FORCE_FINGER_LIFT_MODE",
                                                       "value": "FORCE_FINGER_LIFT_MODE_ON"}], {}),
        ("set-option-text", 10, "K600_Set_Option", [0, "x"], {}),
        ("get-parameters", 11, "K600_ID_Get_Parameters", [0], {}),
        ("set-parameters", 12, "K600_ID_Set_Parameters",
         [0, {"FLAG_FAIL_VERIFY_ON_SPOOF": False, "nSecurityLevel": 3}], {}),
        ("system-metrics", 13, "K600_ID_Get_System_Metrics", [0], {}),
        ("delete-db", 14, "K600_ID_Delete_DB", [0, 1], {}),
        ("create-db", 15, "K600_ID_Create_DB", [0, {"DB_INIT_FLAG_ID_DEFAULT": True, "nGroupID": 1, "nUsers": 100,
                                                    "nFingersPerUser": 1, "nInstancesPerFinger": 3}], {}),
        ("create-db-two-flags", 16, "K600_ID_Create_DB",
         [0, {"DB_INIT_FLAG_ID_DEFAULT": True, "DB_INIT_FLAG_VERIFY_ONLY": True}], {}),
        ("enrol", 17, "K600_ID_Enroll_User_Record", [0, 1, 3, "u1", "RIGHT_INDEX_FINGER"], {}),
        ("enrol-all-options", 18, "K600_ID_Enroll_User_Record", [0, 1, 3, "u2", "RIGHT_INDEX_FINGER"],
         {"triggerId": "t9", "returnTemplate": True, "returnTruncatedTemplate": True, "truncatedTemplateSize": 300,
          "returnCompositeImage": True, "returnMinutaePoints": True}),
        ("enrol-options-text", 19, "K600_ID_Enroll_User_Record", [0, 1, 3, "u3", "RIGHT_INDEX_FINGER"], "x"),
        ("enrol-bad-finger", 20, "K600_ID_Enroll_User_Record", [0, 1, 3, "u4", "left_thumb"], {}),
        ("working-db", 21, "K600_ID_Set_Working_DB", [0, 1], {}),
        ("working-db-float", 22, "K600_ID_Set_Working_DB", [0, 6e12], {}),  # a fraction-less float too wide
        ("delete-user", 23, "K600_ID_Delete_User_Record",
         [0, {"nGroupID": 1, "szUserID": "bob", "nFinger": "RIGHT_INDEX_FINGER"}, False], {}),
        ("delete-user-all", 24, "K600_ID_Delete_User_Record",
         [0, {"nGroupID": 1, "szUserID": "bob", "nFinger": "RIGHT_INDEX_FINGER"}, True], {}),
        ("identify-378", 25, "K600_ID_Identify_378", [0, [0] * 2048, 1], {}),
        ("identify-378-float", 26, "K600_ID_Identify_378", [0, [0], 6e6], {}),
        ("identify-from-template", 27, "Identify_From_Template", [0, [0] * 4096, 2], {}),
        ("set-user-record", 28, "K600_ID_Set_User_Record",
         [0, {"nGroupID": 1, "szUserID": "alice", "nFinger": "RIGHT_INDEX_FINGER", "nInstances": 1}, [1] * 64], {}),
        ("set-user-record-float", 29, "K600_ID_Set_User_Record", [0, {}, [6e6]], {}),
        ("set-user-record-999", 30, "K600_ID_Set_User_Record", [0, {"nInstances": 1}, [999]], {}),
        ("identify", 31, "K600_ID_Identify", [0], {"timeout": 1000}),
        ("identify-indefinite", 32, "K600_ID_Identify", [0], {"indefinite": True}),
        ("continuous", 33, "Continuos_Identification", [0], {}),
        ("abort", 34, "Abort_Command", [0], {}),
        ("verify-templates", 35, "Verify_Template_Capture", [0, [[1] * 32, [2] * 32]], {"timeout": 500}),
        ("verify-templates-empty", 36, "Verify_Template_Capture", [0, []], {}),
        ("truncate", 37, "Truncate_Template", [0, 1, 500, [0] * 2048], {}),
        ("truncate-fraction", 38, "Truncate_Template", [0, 1, -1.5, [0] * 2048], {}),
        ("verify-user", 39, "Verify_User_ID", [0, 1, "alice", 3], {}),
        ("list-users", 40, "List_Users", [0, 1], {}),
        ("status", 41, "Application_Status", [0], {}),
        ("device-4", 42, "K600_Get_Config", [4], {}),
        ("unknown", 43, "k600_Get_Config", [0], {}),
        ("name-number", 44, 42, [0], {}),
        ("event-named-abort", 45, "Abort_Command", [0], {}, "event"),
        ("abort-device-2-64", 46, "Abort_Command", [2 ** 64], {}),
        ("abort-device-minus-1", 47, "Abort_Command", [-1], {}),
        ("abort-device-1e308", 48, "Abort_Command", [1e308], {}),
        ("abort-device-text", 49, "Abort_Command", ["NaN"], {}),
    ]
    for name, cid, request, params, options, *kind in seeds:
        message = {"correlationId": str(cid), "from": "t/reply", "to": "pellam/request",
                   "type": kind[0] if kind else "request",
                   "request": {"name": request, "params": params, "options": options}}
        write(t, name, json.dumps(message, separators=(",", ":")))
    write(t, "not-json", "not json")
    # Payloads that are no clean JSON: bytes that are not UTF-8 in a string, between members and
    # after an element, one in a member that a later one of the same name overwrites, and bytes
    # after the object, a NUL among them.
    head = '{"correlationId":"%d","from":"t/reply","to":"pellam/request","type":"request","request":'
    raw = [
        ("utf8-in-string", 50, '{"name":"Verify_User_ID","params":[0,1,"al\xffce",3],"options":{}}}'),
        ("utf8-between-members", 51, '{"name":"List_Users",\xff"params":[0,1],"options":{}}}'),
        ("utf8-after-element", 52, '{"name":"List_Users","params":[0,1\xff],"options":{}}}'),
        ("utf8-in-number", 53, '{"name":"List_Users","params":[0,1\xff2],"options":{}}}'),
    ]
    for name, cid, rest in raw:
        write(t, name, head % cid + rest)
    write(t, "utf8-overwritten-member", '{"correlationId":"24","from":"t/reply","to":"pel\xc3lam/request",'
                                        '"type":"request","to":"pellam","request":{"name":"Get_Version"}}')
    write(t, "nul-after-object", '{"correlationId":"54","from":"t/reply","type":"request",'
                                 '"request":{"name":"K600_Set_Cmd"}}\x00"\x80x"')
    write(t, "text-after-object", head % 55 + '{"name":"K600_Get_Config","params":[0],"options":{}}} x')


TARGETS = [device_config, command_packet, bmp_image, tiff_image, osdp_pd_command, osdp_cp_reply, reader_reply, host_frame,
           ber_tlv, snmpv3_unpack, server_config, standard_records,
           broker_intake, terminal_link, spoof_model, eeprom_images, record_conversions,
           iddb_files, pellam_request]


def main():
    wanted = set(sys.argv[1:])
    for target in TARGETS:
        if wanted and target.__name__ not in wanted:
            continue
        shutil.rmtree(os.path.join(SEEDS, target.__name__), ignore_errors=True)
        target()


if __name__ == "__main__":
    main()
