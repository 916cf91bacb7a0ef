#!/usr/bin/python3
"""Independent WSQ reference for the codec's tests, in double precision (numpy).

It stands in for another decoder and another encoder: written from the stream syntax and the
decomposition geometry, not from the engine's code.

  tables                      exact pow2 tables and constants, truncated to 31-bit mantissas
  selftest                    analysis then synthesis on random planes returns them (1e-9)
  decompose TIF OUT           the normalised plane decomposed, as float64 row-major
  decompose-dir SRC OUT       the same for every SRC/*.tif into OUT/*.f64
  decode-dir DIR              every DIR/*.wsq decoded to DIR/*.ref.raw (8-bit pixels)
  variants SRC OUT            for every SRC/*.tif a variant stream OUT/*.var.wsq written by
                              the reference encoder, and OUT/*.var.ref.raw its own decoding
"""

import glob
import math
import os
import sys
from decimal import Decimal, getcontext

import numpy as np

# ---------------------------------------------------------------- filters

H0 = [0.03782845550699, -0.02384946501938, -0.11062440441842, 0.37740285561265, 0.85269867900940,
      0.37740285561265, -0.11062440441842, -0.02384946501938, 0.03782845550699]
H1 = [0.06453888262893, -0.04068941760955, -0.41809227322221, 0.78848561640566, -0.41809227322221,
      -0.04068941760955, 0.06453888262893]


def mirror(i, n):
    if n == 1:
        return np.zeros_like(i)
    p = 2 * (n - 1)
    i = np.mod(i, p)
    return np.where(i < n, i, p - i)


def analysis(x, lo, hi, inv):
    """Rows of x (last axis) split into low and high halves; inv puts the high half first."""
    n = x.shape[-1]
    nlo, nhi = (n + 1) // 2, n // 2
    lh, hh = len(lo) // 2, len(hi) // 2
    low = np.zeros(x.shape[:-1] + (nlo,))
    for j, t in enumerate(lo):
        low += t * x[..., mirror(2 * np.arange(nlo) + j - lh, n)]
    high = np.zeros(x.shape[:-1] + (nhi,))
    for j, t in enumerate(hi):
        high += t * x[..., mirror(2 * np.arange(nhi) + 1 + j - hh, n)]
    return np.concatenate([high, low] if inv else [low, high], axis=-1)


def synthesis_taps(lo, hi):
    """Synthesis filters from analysis filters of odd lengths: modulated by (-1)^m."""
    g0 = [t * (-1) ** (m - len(hi) // 2) for m, t in enumerate(hi)]
    g1 = [t * (-1) ** (m - len(lo) // 2) for m, t in enumerate(lo)]
    return g0, g1


def synthesis(y, lo, hi, inv):
    n = y.shape[-1]
    nlo, nhi = (n + 1) // 2, n // 2
    if inv:
        high, low = y[..., :nhi], y[..., nhi:]
    else:
        low, high = y[..., :nlo], y[..., nlo:]
    g0, g1 = synthesis_taps(lo, hi)
    out = np.zeros(y.shape)
    pos = np.arange(n)
    for k, t in enumerate(g0):
        m = k - len(g0) // 2
        p = pos - m
        q = mirror(p, n)
        ok = (p % 2 == 0) & (q % 2 == 0)
        out[..., ok] += t * low[..., q[ok] // 2]
    for k, t in enumerate(g1):
        m = k - len(g1) // 2
        p = pos - m
        q = mirror(p, n)
        ok = (p % 2 == 1) & (q % 2 == 1)
        out[..., ok] += t * high[..., q[ok] // 2]
    return out

# ---------------------------------------------------------------- geometry


def split(n, larger_second=False):
    a = n // 2 if larger_second else (n + 1) // 2
    return a, n - a


def wtree(width, height):
    """20 nodes (x, y, dx, dy, ir, ic) of the decomposition."""
    nodes = [None] * 20
    irs = {2, 4, 7, 9, 11, 13, 16, 18}
    ics = {3, 5, 8, 9, 12, 13, 17, 18}

    def quad(a, b, dx, dy, x, y, stop):
        nodes[a] = [x, y, dx, dy]
        fx, sx = split(dx, a == 4)
        fy, sy = split(dy, a == 5)
        nodes[b] = [x, y, fx, fy]
        nodes[b + 1] = [x + fx, y, sx, fy]
        nodes[b + 2] = [x, y + fy, fx, sy]
        if not stop:
            nodes[b + 3] = [x + fx, y + fy, sx, sy]

    quad(0, 1, width, height, 0, 0, True)
    hx1, hx2 = split(nodes[1][2])
    hy1, hy2 = split(nodes[1][3])
    quad(4, 6, hx2, hy1, hx1, 0, False)
    quad(5, 10, hx1, hy2, 0, hy1, False)
    quad(14, 15, hx1, hy1, 0, 0, False)
    nodes[19] = [0, 0, (nodes[15][2] + 1) // 2, (nodes[15][3] + 1) // 2]
    return [tuple(nd) + (int(i in irs), int(i in ics)) for i, nd in enumerate(nodes)]


def qtree(w):
    q = [None] * 64

    def grid16(start, nd, rw, cl):
        x, y, dx, dy = nd[:4]
        h1, h2 = split(dx, cl)
        v1, v2 = split(dy, rw)
        c = list(split(h1)) + list(split(h2, True))
        r = list(split(v1)) + list(split(v2, True))
        cx = [x, x + c[0], x + h1, x + h1 + c[2]]
        ry = [y, y + r[0], y + v1, y + v1 + r[2]]
        for quad in range(4):
            for k in range(4):
                ci = (quad & 1) * 2 + (k & 1)
                ri = (quad >> 1) * 2 + (k >> 1)
                q[start + quad * 4 + k] = (cx[ci], ry[ri], c[ci], r[ri])

    grid16(3, w[14], False, False)
    grid16(19, w[4], False, True)
    grid16(48, w[0], False, False)
    grid16(35, w[5], True, False)
    x, y, dx, dy = w[19][:4]
    h1, h2 = split(dx)
    v1, v2 = split(dy)
    q[0], q[1], q[2], q[3] = (x, y, h1, v1), (x + h1, y, h2, v1), (x, y + v1, h1, v2), (x + h1, y + v1, h2, v2)
    return q


def decompose(plane, lo=H0, hi=H1):
    plane = plane.copy()
    h, w = plane.shape
    for (x, y, dx, dy, ir, ic) in wtree(w, h):
        r = plane[y:y + dy, x:x + dx]
        r = analysis(r, lo, hi, ir)
        r = analysis(r.T, lo, hi, ic).T
        plane[y:y + dy, x:x + dx] = r
    return plane


def reconstruct(plane, lo, hi):
    plane = plane.copy()
    h, w = plane.shape
    for (x, y, dx, dy, ir, ic) in reversed(wtree(w, h)):
        r = plane[y:y + dy, x:x + dx]
        r = synthesis(r.T, lo, hi, ic).T
        r = synthesis(r, lo, hi, ir)
        plane[y:y + dy, x:x + dx] = r
    return plane


def normalise(pix):
    p = pix.astype(np.float64)
    m = p.mean()
    r = max(m - p.min(), p.max() - m) / 128.0
    return (p - m) / r, m, r

# ---------------------------------------------------------------- bit allocation


def variances(plane, q):
    def var(x, y, lx, ly):
        a = plane[y:y + ly, x:x + lx].ravel()
        if a.size < 2:
            return 0.0
        return float((np.sum(a * a) - np.sum(a) ** 2 / a.size) / (a.size - 1))

    def central(k):
        x, y, lx, ly = q[k]
        return var(x + lx // 8, y + 9 * ly // 32, 3 * lx // 4, 7 * ly // 16)

    v = [central(k) for k in range(4)]
    if sum(v) < 20000.0:
        return [var(*q[k]) for k in range(60)]
    return v + [central(k) for k in range(4, 60)]


def allocate(var, rate):
    A = [1.0] * 52 + [1.32, 1.08, 1.42, 1.08, 1.32, 1.42, 1.08, 1.08]
    m = [1 / 1024] * 4 + [1 / 256] * 47 + [1 / 16] * 9
    K0 = [k for k in range(60) if var[k] >= 1.01]
    qp = [1.0 if k < 4 else 10.0 / (A[k] * math.log(var[k])) if var[k] >= 1.01 else 0.0 for k in range(60)]
    sigma = [math.sqrt(v) if v > 0 else 0.0 for v in var]
    K = list(K0)
    while True:
        S = sum(m[k] for k in K)
        P = 1.0
        for k in K:
            P *= (sigma[k] / qp[k]) ** m[k]
        q = (2 ** (rate / S - 1.0) / 2.5) / P ** (1.0 / S)
        bad = [k for k in K if qp[k] / q >= 5.0 * sigma[k]]
        if not bad:
            break
        K = [k for k in K if k not in bad]
    Q = [qp[k] / q if k in K0 else 0.0 for k in range(64)]
    return Q, [1.2 * x for x in Q]

# ---------------------------------------------------------------- decimal scaling


def scaled16(v):
    if v == 0:
        return 0, 0
    s = 0
    while v * 10 < 65535 and s < 20:
        v *= 10
        s += 1
    return s, int(round(v))


def from_scaled(value, scale):
    return value / 10.0 ** scale

# ---------------------------------------------------------------- Huffman


def huff_lengths(counts):
    """Code lengths limited to 16 from 256 counts plus a reserved point (JPEG procedure)."""
    freq = list(counts) + [1]
    size = [0] * 257
    others = [-1] * 257
    while True:
        live = [i for i in range(257) if freq[i] > 0]
        if len(live) < 2:
            break
        live.sort(key=lambda i: (freq[i], -i))
        v1, v2 = live[0], live[1]
        freq[v1] += freq[v2]
        freq[v2] = 0
        for v in (v1, v2):
            size[v] += 1
            while others[v] != -1:
                v = others[v]
                size[v] += 1
        v = v1
        while others[v] != -1:
            v = others[v]
        others[v] = v2
    bits = [0] * 300
    for i in range(257):
        if size[i]:
            bits[size[i]] += 1
    i = 299
    while i > 16:
        while bits[i] > 0:
            j = i - 2
            while bits[j] == 0:
                j -= 1
            bits[i] -= 2
            bits[i - 1] += 1
            bits[j + 1] += 2
            bits[j] -= 1
        i -= 1
    while bits[i] == 0:
        i -= 1
    bits[i] -= 1
    order = sorted((s for s in range(256) if size[s]), key=lambda s: (size[s], s))
    return bits[1:17], order


def canonical(bits, values):
    codes = {}
    code = 0
    k = 0
    for length in range(1, 17):
        for _ in range(bits[length - 1]):
            codes[values[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


def symbols(block, max_coeff=74, max_zrun=100, force16=False):
    """(symbol, extra value, extra bits) of one block."""
    out = []
    run = 0

    def flush():
        nonlocal run
        while run:
            n = min(run, 65535)
            if n <= max_zrun:
                out.append((n, 0, 0))
            elif n <= 255:
                out.append((105, n, 8))
            else:
                out.append((106, n, 16))
            run -= n

    for v in block:
        v = int(v)
        if v == 0:
            run += 1
            continue
        flush()
        if force16 and abs(v) > max_coeff:
            out.append((103 if v > 0 else 104, abs(v), 16))
        elif v > max_coeff:
            out.append((101, v, 8) if v <= 255 else (103, v, 16))
        elif v < -(max_coeff - 1):
            out.append((102, -v, 8) if v >= -255 else (104, -v, 16))
        else:
            out.append((180 + v, 0, 0))
    flush()
    return out


def code_block(syms, codes):
    bits = []
    for s, extra, n in syms:
        c, length = codes[s]
        bits.append(format(c, "0%db" % length))
        if n:
            bits.append(format(extra, "0%db" % n))
    s = "".join(bits)
    s += "1" * (-len(s) % 8)
    raw = int(s, 2).to_bytes(len(s) // 8, "big") if s else b""
    return raw.replace(b"\xff", b"\xff\x00")

# ---------------------------------------------------------------- stream writer


def u16(v):
    return bytes([(v >> 8) & 255, v & 255])


def segment(marker, body):
    return u16(marker) + u16(len(body) + 2) + body


def dtt_body(lo, hi):
    body = bytes([len(lo), len(hi)])
    for t in lo[len(lo) // 2:] + hi[len(hi) // 2:]:
        a = abs(t)
        s = 0
        while a * 10 < 4294967295 and s < 20:
            a *= 10
            s += 1
        body += bytes([1 if t < 0 else 0, s]) + int(a).to_bytes(4, "big")
    return body


def encode(pix, ppi, rate, variant):
    """A stream of the reference encoder; variant: a set of option names."""
    h, w = pix.shape
    plane, mshift, rscale = normalise(pix)
    coef = decompose(plane)
    q = qtree(wtree(w, h))
    Q, Z = allocate(variances(coef, q), rate)
    center = 0.35 if "center" in variant else 0.44
    cs, cv = scaled16(center)
    dqt = bytes([cs]) + u16(cv)
    Qt, Zt = [0.0] * 64, [0.0] * 64
    for k in range(64):
        qs, qv = scaled16(Q[k]) if k < 60 else (0, 0)
        zs, zv = scaled16(Z[k]) if k < 60 else (0, 0)
        Qt[k], Zt[k] = from_scaled(qv, qs), from_scaled(zv, zs)
        dqt += bytes([qs]) + u16(qv) + bytes([zs]) + u16(zv)
    blocks = [[], [], []]
    for k in range(60):
        if Qt[k] == 0:
            continue
        x, y, lx, ly = q[k]
        a = coef[y:y + ly, x:x + lx].ravel()
        v = np.where(np.abs(a) <= Zt[k] / 2, 0,
                     np.sign(a) * np.floor((np.abs(a) - Zt[k] / 2) / Qt[k] + 1)).astype(np.int64)
        v = np.clip(v, -32767, 32767)
        blocks[0 if k < 19 else 1 if k < 52 else 2].append(v)
    blocks = [np.concatenate(b) if b else np.zeros(0, np.int64) for b in blocks]
    limits = dict(max_coeff=20, max_zrun=15, force16=True) if "escapes" in variant else {}
    syms = [symbols(b, **limits) for b in blocks]

    def table(ss):
        counts = [0] * 256
        for s, _, _ in ss:
            counts[s] += 1
        bits, order = huff_lengths(counts)
        if "ff" in variant:
            # The frequent symbols take the longest codes, which are mostly ones.
            order = sorted(order, key=lambda s: (counts[s], s))
        return bits, order

    ms, mv = scaled16(mshift)
    rs, rv = scaled16(rscale)
    sof = bytes([0, 255]) + u16(h) + u16(w) + bytes([ms]) + u16(mv) + bytes([rs]) + u16(rv)
    sof += bytes([1 if "encoder1" in variant else 2]) + u16(0x1234)
    rate_text = "%f" % rate
    lines = ["PIX_WIDTH %d" % w, "PIX_HEIGHT %d" % h, "PIX_DEPTH 8",
             ("PPI" if "emptyppi" in variant else "PPI %d" % ppi), "LOSSY 1"]
    if "extra" in variant:
        lines += ["COLORSPACE GRAY", "COMPRESSION WSQ", "WSQ_BITRATE " + rate_text, "SD_ID 4", "HISTORY reference"]
    nist = "\n".join(["NIST_COM %d" % (len(lines) + 1)] + lines).encode()
    out = u16(0xFFA0)
    tables = []
    if "comments" in variant:
        out += segment(0xFFA8, b"reference encoder comment")
    tables.append(segment(0xFFA8, nist))
    tables.append(segment(0xFFA4, dtt_body(H0, H1)))
    tables.append(segment(0xFFA5, dqt))
    if "reorder" in variant:
        tables.reverse()
    out += b"".join(tables)
    out += segment(0xFFA2, sof)
    if "perblock" in variant:
        ids = [3, 5, 7]
        tabs = [table(s) for s in syms]
    else:
        ids = [0, 1, 1]
        t0 = table(syms[0])
        t1 = table(syms[1] + syms[2])
        tabs = [t0, t1, t1]
    written = set()
    if "twoinone" in variant and "perblock" not in variant:
        body = b""
        for tid, (bits, order) in ((0, tabs[0]), (1, tabs[1])):
            body += bytes([tid]) + bytes(bits) + bytes(order)
        out += segment(0xFFA6, body)
        written = {0, 1}
    for b in range(3):
        if "comments" in variant and b == 1:
            out += segment(0xFFA8, b"between blocks")
        bits, order = tabs[b]
        if ids[b] not in written:
            out += segment(0xFFA6, bytes([ids[b]]) + bytes(bits) + bytes(order))
            written.add(ids[b])
        out += segment(0xFFA3, bytes([ids[b]]))
        out += code_block(syms[b], canonical(bits, order))
    out += u16(0xFFA1)
    return out

# ---------------------------------------------------------------- decoder


class Stream:
    def __init__(self, data):
        self.d = data
        self.i = 0

    def u8(self):
        v = self.d[self.i]
        self.i += 1
        return v

    def u16(self):
        v = (self.d[self.i] << 8) | self.d[self.i + 1]
        self.i += 2
        return v

    def u32(self):
        v = int.from_bytes(self.d[self.i:self.i + 4], "big")
        self.i += 4
        return v

    def body(self):
        n = self.u16()
        b = self.d[self.i:self.i + n - 2]
        self.i += n - 2
        return b


def decode(data):
    s = Stream(data)
    assert s.u16() == 0xFFA0
    lo = hi = None
    Q = Z = None
    center = None
    tables = {}
    frame = None
    coeffs = []
    ppi = -1

    def read_table(marker):
        nonlocal lo, hi, Q, Z, center, ppi
        b = Stream(s.body())
        if marker == 0xFFA4:
            nl, nh = b.u8(), b.u8()
            vals = []
            for _ in range((nl + 1) // 2 + (nh + 1) // 2):
                sign, scale, v = b.u8(), b.u8(), b.u32()
                vals.append((-1 if sign else 1) * v / 10.0 ** scale)
            lh, hh = vals[:(nl + 1) // 2], vals[(nl + 1) // 2:]
            lo = lh[:0:-1] + lh
            hi = hh[:0:-1] + hh
        elif marker == 0xFFA5:
            sc = b.u8()
            center = b.u16() / 10.0 ** sc
            Q, Z = [], []
            for _ in range(64):
                qs = b.u8()
                qv = b.u16()
                zs = b.u8()
                zv = b.u16()
                Q.append(qv / 10.0 ** qs)
                Z.append(zv / 10.0 ** zs)
        elif marker == 0xFFA6:
            first = True
            while b.i < len(b.d):
                tid = b.u8()
                bits = list(b.d[b.i:b.i + 16])
                b.i += 16
                vals = list(b.d[b.i:b.i + sum(bits)])
                b.i += sum(bits)
                if not first:
                    assert tid not in tables
                tables[tid] = {v: k for k, v in canonical(bits, vals).items()}
                first = False
        elif marker == 0xFFA8:
            text = bytes(b.d).decode("latin-1")
            if text.startswith("NIST_COM"):
                for line in text.split("\n"):
                    parts = line.split(None, 1)
                    if parts and parts[0] == "PPI":
                        ppi = int(parts[1]) if len(parts) > 1 and parts[1].strip() else -1
        else:
            raise ValueError("table %x" % marker)

    marker = s.u16()
    while marker != 0xFFA2:
        read_table(marker)
        marker = s.u16()
    f = Stream(s.body())
    f.u8()
    f.u8()
    height, width = f.u16(), f.u16()
    ms, mv, rs, rv = f.u8(), f.u16(), f.u8(), f.u16()
    mshift, rscale = mv / 10.0 ** ms, rv / 10.0 ** rs
    marker = s.u16()
    while marker != 0xFFA1:
        if marker != 0xFFA3:
            read_table(marker)
            marker = s.u16()
            continue
        table = tables[s.body()[0]]
        # Coded data up to the next marker, unstuffed.
        j = s.i
        raw = bytearray()
        while True:
            c = data[j]
            if c == 0xFF:
                if data[j + 1] == 0:
                    raw.append(0xFF)
                    j += 2
                    continue
                break
            raw.append(c)
            j += 1
        s.i = j
        bits = "".join(format(c, "08b") for c in raw)
        pos = 0
        n = len(bits)
        while pos < n:
            code, length = 0, 0
            sym = None
            while length < 16 and pos < n:
                code = (code << 1) | (bits[pos] == "1")
                pos += 1
                length += 1
                sym = table.get((code, length))
                if sym is not None:
                    break
            if sym is None:
                break
            if 1 <= sym <= 100:
                coeffs.extend([0] * sym)
            elif 101 <= sym <= 106:
                nb = 8 if sym in (101, 102, 105) else 16
                extra = int(bits[pos:pos + nb], 2)
                pos += nb
                if sym in (105, 106):
                    coeffs.extend([0] * extra)
                else:
                    coeffs.append(extra if sym in (101, 103) else -extra)
            else:
                coeffs.append(sym - 180)
        marker = s.u16()
    q = qtree(wtree(width, height))
    plane = np.zeros((height, width))
    at = 0
    coeffs = np.array(coeffs, dtype=np.float64)
    for k in range(60):
        if Q[k] == 0:
            continue
        x, y, lx, ly = q[k]
        v = coeffs[at:at + lx * ly]
        at += lx * ly
        v = np.concatenate([v, np.zeros(lx * ly - len(v))])
        r = np.where(v == 0, 0.0, np.sign(v) * ((np.abs(v) - center) * Q[k] + Z[k] / 2))
        plane[y:y + ly, x:x + lx] = r.reshape(ly, lx)
    img = reconstruct(plane, lo, hi) * rscale + mshift
    return np.clip(np.floor(img + 0.5), 0, 255).astype(np.uint8), ppi

# ---------------------------------------------------------------- commands


def exact_tables():
    getcontext().prec = 80

    def trunc(v):
        neg = v < 0
        a = abs(v)
        e = 0
        while a >= 2:
            a /= 2
            e += 1
        while a < 1:
            a *= 2
            e -= 1
        m = int(a * (1 << 30))
        return (-m if neg else m) & 0xFFFFFFFF, e

    for i in range(34):
        k = Decimal(2) ** (i - 26)
        print("pow2 %d %08x %d" % ((i,) + trunc(Decimal(2) ** k)))
        print("pow2neg %d %08x %d" % ((i,) + trunc(Decimal(2) ** (-k))))
    for name, v in (("0.1", "0.1"), ("0.132", "0.132"), ("0.108", "0.108"), ("0.142", "0.142"),
                    ("1.01", "1.01"), ("1.2", "1.2")):
        print("const %s %08x %d" % ((name,) + trunc(Decimal(v))))
    print("ln2q31 %d" % int(Decimal(2).ln() * (1 << 31)))
    for i, t in enumerate(H0):
        print("lofilt %d %08x %d" % ((i,) + trunc(Decimal(repr(t)))))
    for i, t in enumerate(H1):
        print("hifilt %d %08x %d" % ((i,) + trunc(Decimal(repr(t)))))


def selftest():
    rng = np.random.default_rng(47)
    worst = 0.0
    for n in (7, 8, 11, 12, 97, 100):
        x = rng.standard_normal((3, n))
        for inv in (0, 1):
            y = synthesis(analysis(x, H0, H1, inv), H0, H1, inv)
            worst = max(worst, float(np.max(np.abs(y - x))))
    for (w, h) in ((97, 101), (120, 98)):
        p = rng.standard_normal((h, w))
        worst = max(worst, float(np.max(np.abs(reconstruct(decompose(p), H0, H1) - p))))
    print("worst %.3g" % worst)
    return 0 if worst < 1e-9 else 1


def read_tif(path):
    from PIL import Image
    return np.array(Image.open(path).convert("L"))


VARIANTS = [
    {"reorder", "twoinone"},
    {"perblock", "comments"},
    {"escapes", "extra"},
    {"ff", "center"},
    {"emptyppi", "encoder1", "reorder"},
    {"comments", "twoinone", "escapes"},
    {"perblock", "ff", "extra"},
    {"center", "encoder1", "comments"},
]


def main(argv):
    cmd = argv[1]
    if cmd == "tables":
        exact_tables()
        return 0
    if cmd == "selftest":
        return selftest()
    if cmd == "decompose":
        pix = read_tif(argv[2])
        plane, _, _ = normalise(pix)
        decompose(plane).astype("<f8").tofile(argv[3])
        return 0
    if cmd == "decompose-dir":
        for path in sorted(glob.glob(os.path.join(argv[2], "*.tif"))):
            name = os.path.splitext(os.path.basename(path))[0]
            plane, _, _ = normalise(read_tif(path))
            decompose(plane).astype("<f8").tofile(os.path.join(argv[3], name + ".f64"))
        return 0
    if cmd == "decode-dir":
        for path in sorted(glob.glob(os.path.join(argv[2], "*.wsq"))):
            img, ppi = decode(open(path, "rb").read())
            img.tofile(path[:-4] + ".ref.raw")
            print("%s %d %d %d" % (os.path.basename(path), img.shape[1], img.shape[0], ppi))
        return 0
    if cmd == "variants":
        for i, path in enumerate(sorted(glob.glob(os.path.join(argv[2], "*.tif")))):
            name = os.path.splitext(os.path.basename(path))[0]
            variant = VARIANTS[i % len(VARIANTS)]
            data = encode(read_tif(path), 500, 0.75, variant)
            out = os.path.join(argv[3], name + ".var.wsq")
            open(out, "wb").write(data)
            img, ppi = decode(data)
            img.tofile(os.path.join(argv[3], name + ".var.ref.raw"))
            print("%s %s %d" % (name, ",".join(sorted(variant)), ppi))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
