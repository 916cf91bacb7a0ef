#!/usr/bin/python3
"""An OSDP control panel on a pty, for testing a peripheral on the other end.

Written from the published OSDP standard: framing (mark, SOM, address, length, control,
security block, code, data, MAC, CRC-16/AUG-CCITT or checksum), the secure channel
(SCBK, S-ENC, S-MAC1, S-MAC2, client and server cryptograms, initial R-MAC, chained
AES-CBC MAC, AES-CBC data encryption with 0x80 padding).

It creates a pty and prints "pty <slave path>" and then "ready". Commands arrive one per
line on standard input; every command prints exactly one result line beginning "> ":

  raw <hex>                              send the bytes as they are, read the reply
  cmd <addr> <seq> <code> <crc|sum> [hex] a plain command
  chlng <addr> <seq> <selector> <rnd.a> <key>
                                         the challenge; checks the client cryptogram
  scrypt <addr> <seq>                    the server cryptogram; checks the initial R-MAC
  secure <addr> <seq> <code> <15|17> [hex] [badmac]
                                         a secured command; checks the reply MAC
  listen <ms>                            reports anything the peripheral sends unasked
  timeout <ms>                           how long later commands wait for a reply (1000 at
                                         first); a reply ends the wait as soon as it is whole
  quit

Results: "> reply <frame>", "> secure <code> <plain data|-> raw <frame>", "> ccrypt
<cuid> <rnd.b> raw <frame>", "> rmaci raw <frame>", "> timeout <ms>", "> none" (no reply in time), "> error
<what is wrong>". Every reply byte is checked: mark, SOM, reply flag and address, length,
the control byte's unused bits and check kind, the check character, the security block,
and in a session the MAC.
"""

import os
import select
import sys
import time
import tty

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

REPLY_TIMEOUT_S = 1.0


def crc16(data):
    crc = 0x1D0F
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def checksum(data):
    return (-sum(data)) & 0xFF


def aes_ecb(key, block):
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(block) + enc.finalize()


def aes_cbc(key, iv, data, encrypt=True):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def invert(b):
    return bytes((~x) & 0xFF for x in b)


def hexs(b):
    return " ".join("%02X" % x for x in b)


def close_frame(f):
    """Fills the length and appends the check named by control bit 2."""
    f = bytearray(f)
    crc = bool(f[4] & 0x04)
    n = len(f) + (2 if crc else 1)
    f[2], f[3] = n & 0xFF, n >> 8
    if crc:
        c = crc16(f)
        f += bytes([c & 0xFF, c >> 8])
    else:
        f.append(checksum(f))
    return bytes(f)


class Session:
    def __init__(self, key, rnd_a):
        self.key, self.rnd_a = key, rnd_a
        self.s_enc = aes_ecb(key, bytes([1, 0x82]) + rnd_a[:6] + bytes(8))
        self.s_mac1 = aes_ecb(key, bytes([1, 0x01]) + rnd_a[:6] + bytes(8))
        self.s_mac2 = aes_ecb(key, bytes([1, 0x02]) + rnd_a[:6] + bytes(8))
        self.rnd_b = None
        self.rmac = None
        self.open = False

    def mac(self, data):
        """The chained MAC: S-MAC1 for all blocks but the last, S-MAC2 for the last, padded
        with 0x80 and zeros when short. The result becomes the chaining value."""
        iv = self.rmac
        while len(data) > 16:
            iv = aes_ecb(self.s_mac1, xor(data[:16], iv))
            data = data[16:]
        block = data + (b"\x80" + bytes(15 - len(data)) if len(data) < 16 else b"")
        self.rmac = aes_ecb(self.s_mac2, xor(block, iv))
        return self.rmac


class Simulator:
    def __init__(self):
        self.master, slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(slave)
        self.slave_name = os.ttyname(slave)
        # The slave stays open here too, so the master never sees a hang-up between opens.
        self.slave = slave
        self.session = None
        self.pending = bytearray()
        self.reply_timeout = REPLY_TIMEOUT_S

    # -- the line -------------------------------------------------------------------
    def write(self, data):
        os.write(self.master, data)

    def read_reply(self, timeout=None):
        """One frame from the mark through its length, or None; bytes after it are kept."""
        deadline = time.monotonic() + (self.reply_timeout if timeout is None else timeout)
        buf = self.pending
        while True:
            start = buf.find(b"\x53")
            if start >= 0 and len(buf) >= start + 4:
                n = buf[start + 2] | (buf[start + 3] << 8)
                if n >= 7 and len(buf) >= start + n:
                    lead = buf[:start]
                    frame = bytes(buf[start:start + n])
                    self.pending = bytearray(buf[start + n:])
                    return bytes(lead) + frame
            left = deadline - time.monotonic()
            if left <= 0:
                self.pending = buf
                return None if not buf else bytes(buf)
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                try:
                    buf += os.read(self.master, 4096)
                except OSError:
                    time.sleep(0.01)

    def drain(self):
        self.pending = bytearray()
        while select.select([self.master], [], [], 0.05)[0]:
            try:
                os.read(self.master, 4096)
            except OSError:
                break

    # -- checks ---------------------------------------------------------------------
    def check(self, cmd, reply, need_mac):
        """Every byte of the reply to `cmd` (from SOM); returns (error text or None, frame)."""
        if reply is None:
            return None, None
        if len(reply) < 1 or reply[0] != 0xFF:
            return "no mark before the reply", reply
        frame = reply[1:]
        if len(frame) < 7 or frame[0] != 0x53:
            return "no start of message", reply
        addr = cmd[1]
        want = 0xFF if addr == 0x7F else (addr | 0x80)
        if frame[1] != want:
            return "address byte %02X, expected %02X" % (frame[1], want), reply
        n = frame[2] | (frame[3] << 8)
        if n != len(frame):
            return "length field %d, frame of %d bytes" % (n, len(frame)), reply
        ctrl = frame[4]
        if ctrl & 0xF0:
            return "control byte %02X has unused bits set" % ctrl, reply
        if ctrl & 0x04:
            if crc16(frame[:-2]) != frame[-2] | (frame[-1] << 8):
                return "bad CRC", reply
            body_end = n - 2
        else:
            if checksum(frame[:-1]) != frame[-1]:
                return "bad checksum", reply
            body_end = n - 1
        if bool(ctrl & 0x04) != bool(cmd[4] & 0x04) and not (frame[5] == 0x41 and frame[6] in (1, 4)):
            return "check kind differs from the command's", reply
        code_at = 5
        if ctrl & 0x08:
            s = frame[5]
            if s < 2 or 5 + s >= body_end:
                return "security block does not fit", reply
            stype = frame[6]
            if stype not in (0x12, 0x14, 0x16, 0x18):
                return "security block type %02X in a reply" % stype, reply
            code_at = 5 + s
            if stype in (0x16, 0x18):
                if body_end - 4 <= code_at:
                    return "no room for the MAC", reply
        elif need_mac:
            if not (frame[5] == 0x41):
                return "plain reply inside a session", reply
        return None, reply

    def result(self, cmd, reply, need_mac=False):
        err, reply = self.check(cmd, reply, need_mac)
        if reply is None:
            return "> none"
        if err:
            return "> error %s: %s" % (err, hexs(reply))
        return "> reply " + hexs(reply)

    # -- commands -------------------------------------------------------------------
    def plain(self, addr, seq, code, crc, data=b""):
        ctrl = (seq & 3) | (0x04 if crc else 0)
        return close_frame(bytes([0x53, addr, 0, 0, ctrl, code]) + data)

    def exchange(self, frame):
        self.drain()
        self.write(b"\xFF" + frame)
        return self.read_reply()

    def do_raw(self, args):
        data = bytes.fromhex("".join(args))
        self.drain()
        self.write(data)
        som = data.find(b"\x53")
        cmd = data[som:] if som >= 0 else data
        reply = self.read_reply()
        if len(cmd) < 5:
            return "> reply " + hexs(reply) if reply else "> none"
        return self.result(cmd, reply)

    def do_cmd(self, args):
        addr, seq, code = int(args[0], 16), int(args[1]), int(args[2], 16)
        crc = args[3] == "crc"
        data = bytes.fromhex("".join(args[4:])) if len(args) > 4 else b""
        frame = self.plain(addr, seq, code, crc, data)
        return self.result(frame, self.exchange(frame))

    def handshake(self, frame):
        """Sends a handshake command; (reply frame without the mark, or the result line)."""
        reply = self.exchange(frame)
        err, reply = self.check(frame, reply, False)
        if reply is None:
            return None, "> none"
        if err:
            return None, "> error %s: %s" % (err, hexs(reply))
        if reply[6] == 0x41:
            return None, "> reply " + hexs(reply)
        return reply[1:], None

    def do_chlng(self, args):
        addr, seq, selector = int(args[0], 16), int(args[1]), int(args[2], 16)
        rnd_a, key = bytes.fromhex(args[3]), bytes.fromhex(args[4])
        frame = close_frame(bytes([0x53, addr, 0, 0, 0x0C | (seq & 3), 3, 0x11, selector, 0x76]) + rnd_a)
        f, line = self.handshake(frame)
        if f is None:
            return line
        reply = b"\xFF" + f
        if len(f) != 6 + 3 + 32 + 2:
            return "> error osdp_CCRYPT of %d bytes: %s" % (len(f), hexs(reply))
        if f[4] & 0x08 == 0 or f[5] != 3 or f[6] != 0x12 or f[7] != selector or f[8] != 0x76:
            return "> error not an osdp_CCRYPT with block 03 12 %02X: %s" % (selector, hexs(reply))
        cuid, rnd_b, client = f[9:17], f[17:25], f[25:41]
        self.session = Session(key, rnd_a)
        if aes_ecb(self.session.s_enc, rnd_a + rnd_b) != client:
            self.session = None
            return "> error wrong client cryptogram: %s" % hexs(reply)
        self.session.rnd_b = rnd_b
        self.session.addr = addr
        return "> ccrypt %s %s raw %s" % (cuid.hex(), rnd_b.hex(), hexs(reply))

    def do_scrypt(self, args):
        addr, seq = int(args[0], 16), int(args[1])
        s = self.session
        if s is None or s.rnd_b is None:
            return "> error no challenge answered"
        server = aes_ecb(s.s_enc, s.rnd_b + s.rnd_a)
        selector = 1 if len(args) > 2 and args[2] == "1" else 0
        frame = close_frame(bytes([0x53, addr, 0, 0, 0x0C | (seq & 3), 3, 0x13, selector, 0x77]) + server)
        f, line = self.handshake(frame)
        if f is None:
            return line
        reply = b"\xFF" + f
        if f[5:9] != bytes([3, 0x14, 1, 0x78]) or len(f) != 6 + 3 + 16 + 2:
            return "> error not an osdp_RMAC_I with block 03 14 01: %s" % hexs(reply)
        expected = aes_ecb(s.s_mac2, aes_ecb(s.s_mac1, server))
        if f[9:25] != expected:
            return "> error wrong initial R-MAC: %s" % hexs(reply)
        s.rmac = expected
        s.open = True
        return "> rmaci raw " + hexs(reply)

    def do_secure(self, args):
        s = self.session
        if s is None or not s.open:
            return "> error no session"
        addr, seq, code, kind = int(args[0], 16), int(args[1]), int(args[2], 16), args[3]
        rest = args[4:]
        bad = "badmac" in rest
        rest = [a for a in rest if a != "badmac"]
        data = bytes.fromhex("".join(rest)) if rest else b""
        encrypt = kind == "17" and data
        body = data
        if encrypt:
            padded = data + b"\x80" + bytes((15 - len(data)) % 16)
            body = aes_cbc(s.s_enc, invert(s.rmac), padded)
        stype = 0x17 if encrypt else 0x15
        head = bytes([0x53, addr, 0, 0, 0x0C | (seq & 3), 2, stype, code]) + body
        n = len(head) + 4 + 2
        head = bytearray(head)
        head[2], head[3] = n & 0xFF, n >> 8
        mac = s.mac(bytes(head))[:4]
        if bad:
            mac = bytes([mac[0] ^ 1]) + mac[1:]
        c = crc16(bytes(head) + mac)
        frame = bytes(head) + mac + bytes([c & 0xFF, c >> 8])
        reply = self.exchange(frame)
        err, reply = self.check(frame, reply, True)
        if reply is None:
            return "> none"
        if err:
            return "> error %s: %s" % (err, hexs(reply))
        f = reply[1:]
        if not f[4] & 0x08:
            # A plain reply (NAK) ends the session.
            s.open = False
            return "> reply " + hexs(reply)
        stype = f[6]
        s_len = f[5]
        body_end = len(f) - (2 if f[4] & 0x04 else 1)
        mac_at = body_end - 4
        cmd_mac = s.rmac  # the reply's data is encrypted under the complement of the command MAC
        if s.mac(f[:mac_at])[:4] != f[mac_at:body_end]:
            s.rmac = cmd_mac
            return "> error wrong reply MAC: %s" % hexs(reply)
        rcode = f[5 + s_len]
        plain = f[6 + s_len:mac_at]
        if stype == 0x18:
            if not plain or len(plain) % 16:
                return "> error encrypted data not in whole blocks: %s" % hexs(reply)
            plain = aes_cbc(s.s_enc, invert(cmd_mac), plain, encrypt=False).rstrip(b"\x00")
            if not plain.endswith(b"\x80"):
                return "> error bad padding: %s" % hexs(reply)
            plain = plain[:-1]
        return "> secure %02X %s raw %s" % (rcode, plain.hex() if plain else "-", hexs(reply))

    def do_listen(self, args):
        reply = self.read_reply(int(args[0]) / 1000.0)
        return "> none" if reply is None else "> reply " + hexs(reply)

    def do_timeout(self, args):
        ms = int(args[0])
        if ms <= 0:
            return "> error timeout must be above 0"
        self.reply_timeout = ms / 1000.0
        return "> timeout %d" % ms

    def run(self):
        print("pty " + self.slave_name, flush=True)
        print("ready", flush=True)
        for line in sys.stdin:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "quit":
                break
            handler = getattr(self, "do_" + parts[0], None)
            if handler is None:
                print("> error unknown command " + parts[0], flush=True)
                continue
            try:
                print(handler(parts[1:]), flush=True)
            except Exception as e:  # a bad test line must not end the simulator
                print("> error %s: %s" % (type(e).__name__, e), flush=True)


if __name__ == "__main__":
    Simulator().run()
