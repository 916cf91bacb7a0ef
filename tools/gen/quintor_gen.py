#!/usr/bin/python3
"""Seeded generator of the engine's open constants and of its shipped spoof model files.

Everything it writes is a pure function of its arguments: the same arguments give the same
bytes on every machine (its own splitmix64 generator and CRC-32, no platform randomness).

Subcommands
  model    --version V --rows R --pairs P --seed S [--features F] -o FILE
           A spoof model file of three sections. Each section is a 28-byte little-endian
           header {word0 = 0, version V, word2 = 0, CRC-32 of the model and table bytes,
           M = 16 R, T = 8 P, kind 0x00C0FFEE}, then R model rows {feature index 1..F,
           threshold, value below, value at or above; four f32} and a table of P thresholds
           (f32, ascending) followed by P values (f32, ascending 0..1000).
           T must stay at or below 20480 bytes; R is not limited, so files larger than the
           engine's 262,144-byte model buffer can be made on purpose.
  usb-ids  --seed S -o FILE
           The C++ header of the sensor lines' USB vendor id, product ids (one per line, all
           distinct) and hardware revisions: stand-ins for the values a deployment provides.
           Drawn after them, so the earlier values stay: the run product id that the two SA
           controllers share, distinct from the line ids and never one above or below one
           (each controller boots under its run id - 1).
  dtree    --seed S -o FILE
           The C++ source of the built-in decision tree SpoofDTreeBuffer: u32 N = 61, then 61
           records of 12 bytes {u16 feature 1..173, f32 threshold, i16 below child, i16 at or
           above child (-1 a leaf), byte below decision, byte at or above decision}. Rows 1 to 5
           are the given ones; rows 6 to 61 are drawn: each node 10 to 61 takes a free child
           side of a lower-numbered node among 6 to its own number - 1, so every node 2 to 61
           has exactly one parent of a lower number and no walk can cycle; a side with a child
           carries decision 255, a leaf side 1 (spoof) or 0; features 1 to 173, and one drawn
           node carries 173 so that the tree needs all 173 features.
  ridge-classes --seed S -o FILE
           The C++ table of the 192 sequence classes of form-2 ridge records (version 1):
           rows of three cumulative direction offsets in 1/262144 of a turn. The rows that
           the template format fixes (0, 1-11, 91, 191) are copied as given. Each other row
           is a centre of three-step turns of generated ridges: 178 x 48 ridges are drawn,
           each with a turn per 13-pixel step of k + r*j 1024ths (k in -48..48, r in -12..12,
           j = 0, 1, 2) plus a jitter of -128..127 on each offset; the ridges are sorted by
           their offsets and split into 178 runs of 48, and each run's floor mean is a row.
           Frozen once released: a stored template decodes only with the table that
           encoded it, so a changed table needs a new version.
  wsq-software --seed S -o FILE
           The C++ header of the 16-bit software implementation number that every WSQ frame
           header of the engine carries (1 .. 65535).
  score-tables -o FILE
           The C++ source of the six calibration tables of the 1:1 score transforms (entry i
           for raw score i + 1). The given anchors (raw 1, 18, 19, 20, 50, 100 and the last
           entry) stand exactly. The ramp continues the zero value: a ramp ending at raw 18 is
           the rounded straight line from the zero value at raw 0 to the raw-18 anchor; a
           shorter one (R6X and Tellis cropped to 17, Tellis full to 15) takes whole steps of
           (raw-1 anchor - zero value); the R6X mixed table (zero value 0) runs straight from
           its raw-1 to its raw-18 anchor. After the ramp a monotone cubic Hermite curve
           (Fritsch-Carlson slopes) passes through the ramp's last point and the anchors,
           rounded half up; the result is checked non-decreasing.
  cbeff-owner --seed S -o FILE
           The C++ header of the CBEFF product owner code that the engine's standard records
           (finger minutiae and finger image records) carry: one non-zero 16-bit value, a
           stand-in until a registered owner code is given.
  nmatcher3-tables [--seed S] [--trainer EXE] -o FILE
           The C++ tables of the elastic final model MinutiaeNeuralMatcher3, fitted by the
           trainer program (built as quintor_nmatcher3_trainer; its path from --trainer or
           QUINTOR_NMATCHER3_TRAINER) on generated fingers with ridges, and marked trained
           (nmatcher3Trained = true); the fixed rows (nmatcher3Bias2b) are checked. all and
           check make this output only when the trainer is named.
  nmatcher-tables --seed S [--trainer EXE] -o FILE
           The C++ tables of the score networks MinutiaeNeuralMatcher and MinutiaeNeuralMatcher2,
           fitted by the trainer program (built as quintor_nmatcher_trainer; its path from
           --trainer or QUINTOR_NMATCHER_TRAINER) on generated fingers; the fixed rows are
           checked. all and check make this output only when the trainer is named; check says
           so when it skips it.
  gabor-bank -o FILE
           The C++ source of the Gabor filter bank gaborFilters: 117 filters of 91 signed bytes,
           filter f = o + 9 k for orientation class o = 0..8 and period class k = 0..12, each the
           upper 7 rows of a point-symmetric 13 x 13 kernel. Deterministic, nothing is drawn:
           an even Gabor per class, g(dx, dy) = exp(-(dx^2 + dy^2) / (2 s^2)) *
           cos(2 pi (-dx sin t + dy cos t) / L) with dx the column and dy the row (downward)
           from the centre, ridges at t = o * 11.25 degrees (o = 0 along x, the wave along y),
           period L = 3.6 + k pixels and s = 5 pixels (so every tap stays above -128); the mean
           over the 169 taps is
           removed, the kernel scaled so its largest tap is 127 and rounded half away from 0.
           Filter 4 is then replaced by the given one; the generated class (4, 0) filter is
           also written (gaborGeneratedFilter4) so its closeness to the given one is checked.
  frame-keys --seed S -o FILE
           The C++ header frame_keys.h of the frame scrambling of the K70 and R70 streams and
           the K70 SA stream: the K70 start key and the K70 SA stream key, each drawn in
           1..0xFFFF, redrawn while equal; the fixed shift-register taps (24, 23, 22, 17: a
           maximal-length 24-bit register), a fixed low seed byte 0xA5 (the register is never
           all zeros) and the eight mask bits, drawn without repeats from bits 8..23.
  composite-tables --seed S -o FILE
           The C++ source B10Tables.cpp: the generation-10 gain tables g_Values1[i] = (i/75)^2
           and g_Values2[i] = 1 + exp(-i^2 / (2 * 22.5^2)), i = 0..75, to six decimals (the
           entries the documentation lists are copied as listed: g_Values2[3] = 1.99115); and
           the 9 x 48 projection M of CalculateMahal, each weight drawn by SplitMix64(S) as
           a uniform value in -5..5 to six decimals, with the quoted weights (row 0 begins
           3.881964, 4.187532, 3.849031, 3.465029; row 8 ends 1.454608) put in place.
  ridge-combi -o FILE
           The C++ table MatcherData_probRidgesCombi of the elastic matcher: 16 x 32 signed
           likelihoods (1/1024) of a probe ridge point against its best gallery ridge, by
           distance index d (half pixels) and angle index a ((difference + 4) >> 3). Nothing
           is drawn. The given starts of rows 0 and 15 stand exactly; each of the two rows
           goes on geometrically from its sixth value towards a floor (row 0 -3200, row 15
           -2000) at the ratio its fifth and sixth values give. Column 0 of rows 1..14 follows
           the phase table's shape (MatcherData_probRidgesPhase) scaled between the two given
           corners; the other columns add the angle profile of rows 0 and 15 (value minus
           column 0), blended linearly in d. Every value is rounded half away from 0 and held
           within -3200..2598.
  core-bank -o FILE
           The C++ source of the extractor's singular-point template bank: coreFilters (980
           templates of 7 x 6 orientation bytes, 256 steps a half turn, row-major), coreOffsets
           (dx, dy of the singular point in the 84 x 72-pixel window) and filterAngles
           (direction, 256 steps a turn). Nothing is drawn. Template f: cores 0..511 with
           direction d = 96 + (f mod 256) / 4 and offsets (42, 42), (48, 42), (42, 48),
           (48, 48) by f mod 4 (templates 256..511 six pixels lower: (42, 48), (48, 48),
           (42, 54), (48, 54)); deltas 512..851 with d = 86 + (f - 512) / 4 and the offsets
           of the first cores; the third kind 852..979 with d = 96 + (f - 852) / 2 and the
           offsets (42, 54), (48, 54), drawn as cores. With a = d - 64 (the direction the
           loop opens to, which the template stores as its core direction), a core's byte at
           the block centre (12 i + 6, 12 j + 6) is (1/2) arg(z - z0) + a half-turn steps and
           a delta's -(1/2) arg(z - z0) + 3 a, z0 = (dx, dy), x right and y down, rounded
           half up modulo 256. Template 0 is then replaced by the given one; the generated
           template 0 is also written (coreGeneratedTemplate0) so its closeness is checked.
  svm-model --seed S -o FILE
           The C++ source of the curvature classifier SVMModel_nfp: 41 support vectors of 18
           values and 41 coefficients, 16.16, with count 41, dimension 18, kernel 2, gamma 655
           and rho -1380904 as given. Each vector value is drawn by SplitMix64(S) uniformly in
           -65536..65536 (features are -1..1); each coefficient c_i drawn in -1..1 and then
           shifted by one common s so that the model's decision at the all-zero feature vector
           is 0 (score 5000): sum (c_i + s) K_i = rho, K_i = exp(-gamma |sv_i|^2).
  fv-prototypes --seed S -o FILE
           The C++ source of the fast record's 16,384 neighbour-descriptor prototypes
           (a, b, c) (version 1, frozen) and FvPrototypes_prototypeIndexes: 64 per group b.
           In group b, slot k (0..63) has c = 4k + u (u drawn in 0..3, so c ascends) and
           a = 3 + floor(252 x^2) with x drawn uniformly in [0, 1) (neighbour distances are
           mostly short); drawn by SplitMix64(S) group by group, c before a. The given rows
           then replace slots 0..3 of group 0 and slot 63 of group 255.
  all      --root DIR
           Writes every committed output below DIR, at its path in the repository, with the
           arguments recorded in OUTPUTS.
  check    --root DIR
           Regenerates every committed output into a temporary folder and compares it byte for
           byte with the one under DIR; exit status 1 names each difference.
"""

import argparse
import os
import struct
import sys
import tempfile

KIND_WORD = 0x00C0FFEE
MAX_TABLE_BYTES = 20480
MASK64 = (1 << 64) - 1

# The committed outputs: repository path -> arguments of the subcommand that makes it.
OUTPUTS = [
    ("tools/gen/out/SPM/eSPM_1.bin",
     ["model", "--version", "9", "--rows", "2000", "--pairs", "256", "--seed", "1",
      "--features", "887"]),
    ("tools/gen/out/SPM/eMSPM.bin",
     ["model", "--version", "9", "--rows", "2000", "--pairs", "256", "--seed", "2",
      "--features", "855"]),
    ("engine/runtime/usb_ids.h", ["usb-ids", "--seed", "17"]),
    ("engine/identification/wsq/wsq_software.h", ["wsq-software", "--seed", "47"]),
    ("engine/spoof/SpoofDTreeBuffer.cpp", ["dtree", "--seed", "36"]),
    ("engine/matcher/RidgeSequenceClasses.cpp", ["ridge-classes", "--seed", "38"]),
    ("engine/matcher/cbeff_owner.h", ["cbeff-owner", "--seed", "40"]),
    ("engine/matcher/ScoreTables.cpp", ["score-tables"]),
    ("engine/matcher/MinutiaeNeuralTables3.cpp", ["nmatcher3-tables", "--seed", "41"]),
    ("engine/matcher/ElasticRidgeTables.cpp", ["ridge-combi"]),
    ("engine/matcher/MinutiaeNeuralTables.cpp", ["nmatcher-tables", "--seed", "39"]),
    ("engine/usb/frame_keys.h", ["frame-keys", "--seed", "27"]),
    ("engine/matcher/GaborFilters.cpp", ["gabor-bank"]),
    ("engine/formation/B10Tables.cpp", ["composite-tables", "--seed", "32"]),
    ("engine/matcher/CoresDeltasBank.cpp", ["core-bank"]),
    ("engine/matcher/CoresDeltasModel.cpp", ["svm-model", "--seed", "44"]),
    ("engine/matcher/FvPrototypeTable.cpp", ["fv-prototypes", "--seed", "45"]),
]
# Outputs that need a built program, by the variable that names it; check regenerates them
# only when it is named.
NEEDS_TRAINER = {"engine/matcher/MinutiaeNeuralTables.cpp": "QUINTOR_NMATCHER_TRAINER",
                 "engine/matcher/MinutiaeNeuralTables3.cpp": "QUINTOR_NMATCHER3_TRAINER"}


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & MASK64

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n


def _crc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return table


_CRC_TABLE = _crc_table()


def crc32(data):
    """CRC-32/ISO-HDLC (reflected 0x04C11DB7, init and final xor 0xFFFFFFFF)."""
    c = 0xFFFFFFFF
    for b in data:
        c = _CRC_TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def f32(x):
    return struct.pack("<f", x)


def model_bytes(version, rows, pairs, seed, features):
    if rows < 0 or pairs < 0 or features < 1:
        raise ValueError("rows and pairs must not be negative, features must be positive")
    if pairs * 8 > MAX_TABLE_BYTES:
        raise ValueError("a table of %d pairs exceeds %d bytes" % (pairs, MAX_TABLE_BYTES))
    if not 0 <= version <= 0xFFFFFFFF:
        raise ValueError("version must fit 32 bits")
    rng = SplitMix64(seed)
    out = bytearray()
    for _section in range(3):
        body = bytearray()
        for _ in range(rows):
            index = 1 + rng.below(features)
            threshold = (rng.below(20001) - 10000) / 1000.0
            below = (rng.below(2001) - 1000) / 1000.0
            above = (rng.below(2001) - 1000) / 1000.0
            body += f32(float(index)) + f32(threshold) + f32(below) + f32(above)
        thresholds = []
        t = -4.0
        for _ in range(pairs):
            t += (1 + rng.below(100)) / 1000.0
            thresholds.append(t)
        for t in thresholds:
            body += f32(t)
        for i in range(pairs):
            body += f32(float(i * 1000 // max(1, pairs - 1)))
        header = struct.pack("<7I", 0, version, 0, crc32(body), rows * 16, pairs * 8, KIND_WORD)
        out += header + body
    return bytes(out)


def frame_keys_text(seed):
    rng = SplitMix64(seed)
    start = 1 + rng.below(0xFFFF)
    stream = start
    while stream == start:
        stream = 1 + rng.below(0xFFFF)
    bits = []
    while len(bits) < 8:
        b = 8 + rng.below(16)
        if b not in bits:
            bits.append(b)
    text = [
        "// Generated by tools/gen/quintor_gen.py frame-keys --seed %d; do not edit." % seed,
        "// Frame scrambling of the K70, R70 and K70 SA streams: the two fixed keys (defaults of",
        "// their settings), the 24-bit shift register's taps and low seed byte, and the register",
        "// bits that make each pixel's 8-bit mask (bit i of the mask from register bit",
        "// kMaskBits[i]). The scrambling is no security control: the key travels in clear.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace frame_keys {",
        "",
        "constexpr uint16_t kK70StartKey = 0x%04X;" % start,
        "constexpr uint16_t kK70SAStreamKey = 0x%04X;" % stream,
        "constexpr unsigned kTaps[4] = {24, 23, 22, 17};",
        "constexpr uint32_t kSeedLow = 0xA5;",
        "constexpr unsigned kMaskBits[8] = {%s};" % ", ".join(str(b) for b in bits),
        "",
        "}  // namespace frame_keys",
        "",
    ]
    return "\n".join(text).encode("ascii")


def usb_ids_text(seed):
    rng = SplitMix64(seed)
    vendor = 0x1000 + rng.below(0xEFFF)
    products = []
    while len(products) < 4:
        p = 0x0100 + rng.below(0xFE00)
        if p not in products:
            products.append(p)
    # 371 marks the Tellis board variant with the CRSN block; no default may take it.
    revisions = [1 + rng.below(255) for _ in range(4)]
    lines = ["Quenby", "Tellis", "QuenbySA", "TellisSA"]
    text = [
        "// Generated by tools/gen/quintor_gen.py usb-ids --seed %d; do not edit." % seed,
        "// USB identity defaults of the four sensor lines. The deployment gives the real values",
        "// through Configuration::SetDeviceIdentity; these stand in for them.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace usb_ids {",
        "",
        "constexpr uint16_t kVendorId = 0x%04X;" % vendor,
    ]
    for name, p in zip(lines, products):
        text.append("constexpr uint16_t k%sProductId = 0x%04X;" % (name, p))
    for name, r in zip(lines, revisions):
        text.append("constexpr uint16_t k%sHardwareRev = %d;" % (name, r))
    while True:
        shared = 0x0100 + rng.below(0xFE00)
        if all(abs(shared - p) > 1 for p in products):
            break
    text += [
        "",
        "// Run product id of the SA controllers, shared by the R50 and K70 SA lines (the sensor",
        "// type picks the line); every controller boots under its run id - 1.",
        "constexpr uint16_t kSAControllerProductId = 0x%04X;" % shared,
    ]
    text += ["", "}  // namespace usb_ids", ""]
    return "\n".join(text).encode("ascii")


DTREE_NODES = 61
DTREE_FEATURES = 173
# The given first rows: (feature, threshold, below, at or above, below decision, above decision).
DTREE_GIVEN = [
    (49, 0.60965, 2, 3, 255, 255),
    (162, 83.5312, 4, 5, 255, 255),
    (162, 32.5059, 6, 7, 255, 255),
    (3, 0.471512, 8, 9, 255, 255),
    (133, 91.2168, -1, -1, 1, 0),
]


def dtree_rows(seed):
    rng = SplitMix64(seed)
    rows = [list(r) for r in DTREE_GIVEN]
    for _ in range(len(DTREE_GIVEN), DTREE_NODES):
        rows.append([0, 0.0, -1, -1, 0, 0])
    drawn = range(len(DTREE_GIVEN), DTREE_NODES)  # 0-based rows of nodes 6..61
    for i in drawn:
        rows[i][0] = 1 + rng.below(DTREE_FEATURES)
        rows[i][1] = (rng.below(200001) - 100000) / 1000.0
    rows[len(DTREE_GIVEN) + rng.below(len(drawn))][0] = DTREE_FEATURES
    # Nodes 10..61: a free side of a lower-numbered drawn node (6 .. own - 1).
    for node in range(10, DTREE_NODES + 1):
        free = [(p, side) for p in range(6, node) for side in (2, 3) if rows[p - 1][side] == -1]
        p, side = free[rng.below(len(free))]
        rows[p - 1][side] = node
    for i in drawn:
        for side, decision in ((2, 4), (3, 5)):
            rows[i][decision] = 255 if rows[i][side] != -1 else rng.below(2)
    return rows


def dtree_source(seed):
    rows = dtree_rows(seed)
    data = struct.pack("<I", len(rows))
    text = [
        "// Generated by tools/gen/quintor_gen.py dtree --seed %d; do not edit." % seed,
        "// The built-in spoof decision tree: rows 1 to 5 as given, rows 6 to 61 drawn by the",
        "// seeded generator (a proper tree over features 1 to 173).",
        '#include "engine/spoof/QFXSpoofDTree.h"',
        "",
        "const unsigned char SpoofDTreeBuffer[736] = {",
        "    0x%02X, 0x%02X, 0x%02X, 0x%02X,  // N" % tuple(data),
    ]
    for n, (feature, threshold, below, above, db, da) in enumerate(rows, 1):
        rec = struct.pack("<HfhhBB", feature, threshold, below, above, db, da)
        data += rec
        text.append("    " + ", ".join("0x%02X" % b for b in rec) +
                    ",  // %d: feature %d, %r, %d, %d, %d/%d" % (n, feature, threshold, below, above, db, da))
    assert len(data) == 736
    text += ["};", ""]
    return "\n".join(text).encode("ascii")


RIDGE_CLASS_VERSION = 1
RIDGE_CLASS_ROWS = 192
# Rows the template format fixes.
RIDGE_CLASS_GIVEN = {0: (101328, -124879, -119767), 1: (-62058, -114102, -127408),
                     91: (1738, 1033, -1888), 191: (52317, 85047, 106127)}
for _k in range(2, 12):
    RIDGE_CLASS_GIVEN[_k] = (-62057, -114099, -127405)


def ridge_class_rows(seed):
    rng = SplitMix64(seed)
    free = [k for k in range(RIDGE_CLASS_ROWS) if k not in RIDGE_CLASS_GIVEN]
    per_row = 48
    samples = []
    for _ in range(len(free) * per_row):
        k = rng.below(97) - 48
        r = rng.below(25) - 12
        offsets = []
        total = 0
        for j in range(3):
            total += k + r * j
            offsets.append(total * 256 + rng.below(256) - 128)
        samples.append(tuple(offsets))
    samples.sort()
    rows = dict(RIDGE_CLASS_GIVEN)
    for i, k in enumerate(free):
        run = samples[i * per_row:(i + 1) * per_row]
        rows[k] = tuple(sum(s[j] for s in run) // per_row for j in range(3))
    return [rows[k] for k in range(RIDGE_CLASS_ROWS)]


def ridge_classes_text(seed):
    text = [
        "// Generated by tools/gen/quintor_gen.py ridge-classes --seed %d; do not edit." % seed,
        "// Sequence classes of form-2 ridge records: three cumulative direction offsets per row,",
        "// in 1/262144 of a turn. Frozen: stored templates decode only with this table.",
        '#include "engine/matcher/RidgeSequenceClasses.h"',
        "",
        "const int32_t kRidgeSequenceClassesVersion = %d;" % RIDGE_CLASS_VERSION,
        "",
        "const int32_t kRidgeSequenceClasses[kRidgeSequenceClassCount][3] = {",
    ]
    for k, row in enumerate(ridge_class_rows(seed)):
        text.append("    {%d, %d, %d},  // %d" % (row[0], row[1], row[2], k))
    text += ["};", ""]
    return "\n".join(text).encode("ascii")


def wsq_software_text(seed):
    number = 1 + SplitMix64(seed).below(0xFFFF)
    text = [
        "// Generated by tools/gen/quintor_gen.py wsq-software --seed %d; do not edit." % seed,
        "// The 16-bit software implementation number every WSQ frame header of ours carries.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace wsq {",
        "",
        "constexpr uint16_t kWsqSoftwareNumber = 0x%04X;" % number,
        "",
        "}  // namespace wsq",
        "",
    ]
    return "\n".join(text).encode("ascii")


# ---------------------------------------------------------------- score tables
# name, entries N, zero value, ramp end, anchors {raw: value} (1, 18, 19, 20, 50, 100, N).
SCORE_TABLES = [
    ("R7X_Mixed_Score_Table", 117, 2756, 18,
     {1: 3021, 18: 7528, 19: 7555, 20: 7633, 50: 16595, 100: 26541, 117: 29418}),
    ("R6X_Mixed_Score_Table", 114, 0, 18,
     {1: 118, 18: 6845, 19: 7329, 20: 7629, 50: 16838, 100: 26851, 114: 29474}),
    ("R6X_Score_Table", 104, 318, 17,
     {1: 670, 18: 6756, 19: 7120, 20: 7362, 50: 16337, 100: 26550, 104: 27300}),
    ("R7X_Score_Table", 106, 4139, 18,
     {1: 4357, 18: 8064, 19: 8072, 20: 8092, 50: 17237, 100: 28024, 106: 29447}),
    ("Tellis_Full_Sized_Score_Table", 127, 2224, 15,
     {1: 2462, 18: 6570, 19: 6790, 20: 7002, 50: 13484, 100: 21092, 127: 24801}),
    ("Tellis_Cropped_Score_Table", 113, 1052, 17,
     {1: 1362, 18: 6682, 19: 6885, 20: 7170, 50: 15709, 100: 25133, 113: 27491}),
]


def _pchip_slopes(xs, ys):
    """Fritsch-Carlson slopes: the cubic Hermite pieces stay monotone between the knots."""
    n = len(xs)
    h = [xs[i + 1] - xs[i] for i in range(n - 1)]
    d = [(ys[i + 1] - ys[i]) / h[i] for i in range(n - 1)]
    m = [0.0] * n
    m[0], m[-1] = d[0], d[-1]
    for i in range(1, n - 1):
        if d[i - 1] * d[i] <= 0:
            m[i] = 0.0
        else:
            w1, w2 = 2 * h[i] + h[i - 1], h[i] + 2 * h[i - 1]
            m[i] = (w1 + w2) / (w1 / d[i - 1] + w2 / d[i])
    return m


def score_table(entries, zero, ramp_end, anchors):
    """Entries for raw 1..N. The ramp: for a ramp ending at raw 18 (an anchor) the straight
    line from the zero value at raw 0 to that anchor, rounded; for a shorter ramp, whole steps
    of (raw 1 - zero value) from the zero value; the R6X mixed ramp (zero value 0) runs from
    its raw-1 anchor to its raw-18 anchor instead. After the ramp, a monotone cubic (PCHIP)
    through the ramp's last point and the anchors, rounded half up. Anchors stand exactly."""
    table = {}
    if zero == 0:
        a1, a18 = anchors[1], anchors[18]
        for x in range(1, 19):
            table[x] = a1 + ((a18 - a1) * (x - 1) * 2 + 17) // 34
    elif ramp_end == 18:
        for x in range(1, 19):
            table[x] = zero + ((anchors[18] - zero) * x * 2 + 18) // 36
    else:
        step = anchors[1] - zero
        for x in range(1, ramp_end + 1):
            table[x] = zero + step * x
    xs = [ramp_end] + sorted(k for k in anchors if k > ramp_end)
    ys = [float(table[ramp_end] if ramp_end not in anchors else anchors[ramp_end])] + \
         [float(anchors[k]) for k in xs[1:]]
    m = _pchip_slopes(xs, ys)
    for i in range(len(xs) - 1):
        x0, x1 = xs[i], xs[i + 1]
        hgt = x1 - x0
        for x in range(x0 + 1, x1):
            t = (x - x0) / hgt
            h00 = (1 + 2 * t) * (1 - t) ** 2
            h10 = t * (1 - t) ** 2
            h01 = t * t * (3 - 2 * t)
            h11 = t * t * (t - 1)
            v = h00 * ys[i] + h10 * hgt * m[i] + h01 * ys[i + 1] + h11 * hgt * m[i + 1]
            table[x] = int(v + 0.5)
    for k, v in anchors.items():
        table[k] = v
    out = [table[x] for x in range(1, entries + 1)]
    for a, b in zip(out, out[1:]):
        if b < a:
            raise ValueError("score table is not monotone")
    return out


def score_tables_text():
    text = [
        "// Generated by tools/gen/quintor_gen.py score-tables; do not edit.",
        "// Calibration tables of the 1:1 score transforms: entry i is the calibrated score of raw",
        "// score i + 1. The given anchors stand exactly; the ramp continues the zero value and a",
        "// monotone cubic (PCHIP) joins the anchors after it.",
        '#include "engine/matcher/ScoreTransforms.h"',
        "",
    ]
    for name, entries, zero, ramp_end, anchors in SCORE_TABLES:
        values = score_table(entries, zero, ramp_end, anchors)
        text.append("const uint16_t %s[%d] = {" % (name, entries))
        for i in range(0, entries, 10):
            text.append("    " + ", ".join(str(v) for v in values[i:i + 10]) + ",")
        text += ["};", ""]
    return "\n".join(text).encode("ascii")


def cbeff_owner_text(seed):
    owner = 1 + SplitMix64(seed).below(0xFFFF)
    text = [
        "// Generated by tools/gen/quintor_gen.py cbeff-owner --seed %d; do not edit." % seed,
        "// The CBEFF product owner code of every standard record the engine writes.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "constexpr uint16_t kCbeffProductOwner = 0x%04X;" % owner,
        "",
    ]
    return "\n".join(text).encode("ascii")


# ---------------------------------------------------------------- elastic ridge likelihoods
RIDGE_PHASE = [1503, 1024, -132, -1290, -1949, -2284, -2413, -2450, -2345, -2160, -1825, -1442,
               -1032, -647, -326, 115]
RIDGE_COMBI_ROW0 = [2598, 2077, 864, -77, -823, -1401]
RIDGE_COMBI_ROW15 = [1228, 1021, 561, 133, -230, -604]


def _round_half_away(v):
    return int(v + 0.5) if v >= 0 else -int(-v + 0.5)


def _combi_row(given, floor):
    ratio = (given[5] - floor) / (given[4] - floor)
    row = [float(v) for v in given]
    for c in range(6, 32):
        row.append(floor + (given[5] - floor) * ratio ** (c - 5))
    return row


def ridge_combi_rows():
    row0 = _combi_row(RIDGE_COMBI_ROW0, -3200.0)
    row15 = _combi_row(RIDGE_COMBI_ROW15, -2000.0)
    scale = (row15[0] - row0[0]) / (RIDGE_PHASE[15] - RIDGE_PHASE[0])
    rows = []
    for d in range(16):
        w = d / 15.0
        col0 = row0[0] + (RIDGE_PHASE[d] - RIDGE_PHASE[0]) * scale
        row = []
        for c in range(32):
            if d == 0:
                v = row0[c]
            elif d == 15:
                v = row15[c]
            else:
                v = col0 + (1 - w) * (row0[c] - row0[0]) + w * (row15[c] - row15[0])
            row.append(max(-3200, min(2598, _round_half_away(v))))
        rows.append(row)
    for given, row in ((RIDGE_COMBI_ROW0, rows[0]), (RIDGE_COMBI_ROW15, rows[15])):
        if row[:6] != given:
            raise ValueError("the given combined values moved")
    return rows


def ridge_combi_text():
    rows = ridge_combi_rows()
    text = ["// Generated by tools/gen/quintor_gen.py ridge-combi; do not edit.",
            "// Likelihoods (1/1024) of a probe ridge point by distance (half pixels) and direction",
            "// difference ((difference + 4) >> 3) from its best gallery ridge. The starts of rows 0",
            "// and 15 are given; the rest follows the rule written in the generator.",
            '#include "engine/matcher/ElasticMatching.h"',
            "",
            "const int32_t MatcherData_probRidgesCombi[16][32] = {"]
    for row in rows:
        text.append("    {" + ", ".join(str(v) for v in row[:16]) + ",")
        text.append("     " + ", ".join(str(v) for v in row[16:]) + "},")
    text += ["};", ""]
    return "\n".join(text).encode("ascii")


# ---------------------------------------------------------------- score networks
# Shapes of the score networks' tables (Q16 int32), in the order they are written.
NMATCHER_SHAPES = {
    1: [("nmatcher1Weights2", 20 * 23), ("nmatcher1Bias2", 20), ("nmatcher1Weights1", 20 * 39),
        ("nmatcher1Bias1", 20), ("nmatcher1Weights3", 8 * 20), ("nmatcher1Bias3", 8),
        ("nmatcher1Weights4", 16), ("nmatcher1SvmWeights1", 29), ("nmatcher1SvmWeights2", 28)],
    2: [("nmatcher2Weights2", 20 * 23), ("nmatcher2Bias2", 20), ("nmatcher2Weights2b", 8 * 17),
        ("nmatcher2Bias2b", 8), ("nmatcher2Weights1", 20 * 39), ("nmatcher2Bias1", 20),
        ("nmatcher2Weights3", 8 * 36), ("nmatcher2Bias3", 8), ("nmatcher2Weights4", 16),
        ("nmatcher2SvmWeights1", 45), ("nmatcher2SvmWeights2", 75)],
    3: [("nmatcher3Weights2", 20 * 23), ("nmatcher3Bias2", 20), ("nmatcher3Weights2b", 8 * 17),
        ("nmatcher3Bias2b", 8), ("nmatcher3Weights1", 20 * 47), ("nmatcher3Bias1", 20),
        ("nmatcher3Weights3", 8 * 36), ("nmatcher3Bias3", 8), ("nmatcher3Weights4", 16)],
}
# Rows the score models fix; the trainer keeps them frozen.
NMATCHER_FIXED = {
    "nmatcher1Weights4": [35641, 36987, -36818, 40023],
    "nmatcher1Bias3": [7874, 7115, -4040, 4627, -2666, -2991],
    "nmatcher2Bias2b": [5206, 6318, -7641, 1183, 2433, -237],
    "nmatcher3Bias2b": [-6972, -11521, -7019, -56, 1238, -8062, 2249, 1511],
}


def neural_tables_text(model, tables, command, notes, trained=True):
    text = ["// Generated by tools/gen/quintor_gen.py %s; do not edit." % command]
    text += ["// " + n for n in notes]
    text += ['#include "engine/matcher/MinutiaeNeuralMatcher.h"', ""]
    if model == 3:
        text += ["const bool nmatcher3Trained = %s;" % ("true" if trained else "false"), ""]
    for name, size in NMATCHER_SHAPES[model]:
        values = tables[name]
        if len(values) != size:
            raise ValueError("%s holds %d values, not %d" % (name, len(values), size))
        for i, v in enumerate(NMATCHER_FIXED.get(name, [])):
            if values[i] != v:
                raise ValueError("%s[%d] is not the fixed value %d" % (name, i, v))
        text.append("const int32_t %s[%d] = {" % (name, size))
        for i in range(0, size, 10):
            text.append("    " + ", ".join(str(v) for v in values[i:i + 10]) + ",")
        text += ["};", ""]
    return "\n".join(text).encode("ascii")


def run_trainer(trainer, seed):
    """The tables a trainer program writes ("name v0 v1 ..." lines) and its fixed-point report."""
    import subprocess
    run = subprocess.run([trainer, "--seed", str(seed)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         check=False)
    if run.returncode != 0:
        raise ValueError("the trainer failed: %s" % run.stderr.decode(errors="replace"))
    tables = {}
    for row in run.stdout.decode("ascii").splitlines():
        parts = row.split()
        tables[parts[0]] = [int(v) for v in parts[1:]]
    report = [l for l in run.stderr.decode("ascii", errors="replace").splitlines() if "fixed-point" in l]
    return tables, report


def nmatcher3_tables_text(seed, trainer):
    """Runs the elastic model's trainer (tools/gen/fingers/nmatcher3_trainer.cpp, built as
    quintor_nmatcher3_trainer) and writes the tables of MinutiaeNeuralMatcher3 it fits."""
    if not trainer:
        raise ValueError("nmatcher3-tables needs --trainer or QUINTOR_NMATCHER3_TRAINER")
    tables, report = run_trainer(trainer, seed)
    notes = ["The elastic final model, fitted on generated fingers with ridges by",
             "tools/gen/fingers/nmatcher3_trainer.cpp (seed %d); output bias +-41344 lives in the" % seed,
             "model, the fixed non-match biases nmatcher3Bias2b are copied as given."]
    notes += report
    return neural_tables_text(3, tables, "nmatcher3-tables --seed %d" % seed, notes, trained=True)


def nmatcher_tables_text(seed, trainer):
    """Runs the score-network trainer (tools/gen/fingers/nmatcher_trainer.cpp, built as
    quintor_nmatcher_trainer) and writes the tables of MinutiaeNeuralMatcher and
    MinutiaeNeuralMatcher2 that it fits."""
    import subprocess
    if not trainer:
        raise ValueError("nmatcher-tables needs --trainer or QUINTOR_NMATCHER_TRAINER")
    run = subprocess.run([trainer, "--seed", str(seed)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         check=False)
    if run.returncode != 0:
        raise ValueError("the trainer failed: %s" % run.stderr.decode(errors="replace"))
    tables = {}
    for row in run.stdout.decode("ascii").splitlines():
        parts = row.split()
        tables[parts[0]] = [int(v) for v in parts[1:]]
    report = [l for l in run.stderr.decode("ascii", errors="replace").splitlines() if "fixed-point" in l]
    notes = ["Score networks of the minutiae matcher, fitted on generated fingers by",
             "tools/gen/fingers/nmatcher_trainer.cpp (seed %d); the fixed rows are copied as given." % seed]
    notes += report
    one = neural_tables_text(1, tables, "nmatcher-tables --seed %d" % seed, notes).decode("ascii")
    two = neural_tables_text(2, tables, "", []).decode("ascii").split("\n", 3)[3]
    return (one + two).encode("ascii")


# The given filter 4 (ridges at 45 degrees, period class 0), rows 0 to 6.
GABOR_FILTER4 = [
    29, 12, -36, -45, 12, 62, 28, -47, -58, 6, 51, 24, -24,
    12, 46, 18, -51, -62, 16, 79, 34, -55, -65, 6, 53, 24,
    -36, 18, 67, 25, -68, -78, 20, 93, 39, -60, -68, 6, 51,
    -45, -51, 25, 88, 32, -82, -92, 23, 101, 40, -60, -65, 6,
    12, -62, -68, 32, 108, 37, -93, -100, 24, 101, 39, -55, -58,
    62, 16, -78, -82, 37, 122, 41, -97, -100, 23, 93, 34, -47,
    28, 79, 20, -92, -93, 41, 127, 41, -93, -92, 20, 79, 28,
]


def gabor_filter(o, k):
    """The upper 7 rows of the class (o, k) kernel, 91 ints."""
    import math
    t = math.radians(o * 11.25)
    period = 3.6 + k
    sigma = 5.0
    g = []
    for r in range(13):
        for c in range(13):
            dx, dy = c - 6, r - 6
            g.append(math.exp(-(dx * dx + dy * dy) / (2 * sigma * sigma)) *
                     math.cos(2 * math.pi * (-dx * math.sin(t) + dy * math.cos(t)) / period))
    mean = sum(g) / len(g)
    g = [v - mean for v in g]
    top = max(g)
    out = []
    for v in g[:91]:
        x = v * 127.0 / top
        out.append(int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1))
    return out


def gabor_bank_text():
    bank = [gabor_filter(f % 9, f // 9) for f in range(117)]
    generated4 = bank[4]
    bank[4] = list(GABOR_FILTER4)
    lines = ["// Generated by tools/gen/quintor_gen.py gabor-bank; do not edit.",
             "// Even Gabor kernels, upper 7 rows of 13 taps; filter o + 9 k for orientation class o",
             "// and period class k. Filter 4 is the given one.",
             "#include \"engine/matcher/GaborFilters.h\"",
             "",
             "const int8_t gaborFilters[117][91] = {"]
    for f, taps in enumerate(bank):
        lines.append("    {  // %d: o = %d, k = %d" % (f, f % 9, f // 9))
        for r in range(7):
            lines.append("        " + ", ".join("%d" % v for v in taps[13 * r:13 * r + 13]) + ",")
        lines.append("    },")
    lines.append("};")
    lines.append("")
    lines.append("const int8_t gaborGeneratedFilter4[91] = {")
    for r in range(7):
        lines.append("    " + ", ".join("%d" % v for v in generated4[13 * r:13 * r + 13]) + ",")
    lines.append("};")
    return ("\n".join(lines) + "\n").encode("ascii")


def _six(v):
    """v to six decimals as a C++ literal without trailing zeros."""
    t = ("%.6f" % v).rstrip("0")
    if t.endswith("."):
        t += "0"
    return "0.0" if t in ("-0.0",) else t


# Entries copied as the documentation lists them.
G_VALUES2_LISTED = {3: 1.99115}
MAHAL_LISTED = {(0, 0): 3.881964, (0, 1): 4.187532, (0, 2): 3.849031, (0, 3): 3.465029, (8, 47): 1.454608}


def composite_tables_text(seed):
    import math
    v1 = [(i / 75.0) ** 2 for i in range(76)]
    v2 = [1.0 + math.exp(-(i * i) / (2 * 22.5 * 22.5)) for i in range(76)]
    for i, v in G_VALUES2_LISTED.items():
        v2[i] = v
    rng = SplitMix64(seed)
    m = []
    for r in range(9):
        row = []
        for c in range(48):
            w = rng.below(10000001) / 1000000.0 - 5.0
            row.append(MAHAL_LISTED.get((r, c), w))
        m.append(row)
    lines = ["// Generated by tools/gen/quintor_gen.py composite-tables; do not edit.",
             "// Gain curve tables of generation 10 and the projection of CalculateMahal.",
             "#include \"engine/formation/B10Tables.h\"",
             "",
             "const float g_Values1[76] = {"]
    for k in range(0, 76, 8):
        lines.append("    " + ", ".join(_six(v) + "f" for v in v1[k:k + 8]) + ",")
    lines.append("};")
    lines.append("")
    lines.append("const float g_Values2[76] = {")
    for k in range(0, 76, 8):
        lines.append("    " + ", ".join(_six(v) + "f" for v in v2[k:k + 8]) + ",")
    lines.append("};")
    lines.append("")
    lines.append("namespace Mahal {")
    lines.append("")
    lines.append("const double M[9][48] = {")
    for r in range(9):
        lines.append("    {")
        for k in range(0, 48, 8):
            lines.append("        " + ", ".join(_six(v) for v in m[r][k:k + 8]) + ",")
        lines.append("    },")
    lines.append("};")
    lines.append("")
    lines.append("}  // namespace Mahal")
    return ("\n".join(lines) + "\n").encode("ascii")


# The given first template of the bank (a core at (42, 42), direction 96).
CORE_TEMPLATE0 = [
    203, 221, 238, 2, 16, 22, 27,
    188, 208, 233, 5, 22, 28, 32,
    166, 185, 218, 10, 28, 33, 37,
    145, 151, 173, 15, 38, 42, 44,
    126, 123, 113, 64, 51, 51, 52,
    110, 105, 95, 75, 63, 63, 64,
]
CORE_OFFSETS_LOW = [(42, 42), (48, 42), (42, 48), (48, 48)]
CORE_OFFSETS_HIGH = [(42, 48), (48, 48), (42, 54), (48, 54)]
THIRD_OFFSETS = [(42, 54), (48, 54)]


def core_template_spec(f):
    """(kind, direction, dx, dy) of template f: kind 1 core, 2 delta, 3 the third kind."""
    if f < 512:
        offsets = CORE_OFFSETS_LOW if f < 256 else CORE_OFFSETS_HIGH
        dx, dy = offsets[f % 4]
        return 1, 96 + (f % 256) // 4, dx, dy
    if f < 852:
        dx, dy = CORE_OFFSETS_LOW[(f - 512) % 4]
        return 2, 86 + (f - 512) // 4, dx, dy
    dx, dy = THIRD_OFFSETS[(f - 852) % 2]
    return 3, 96 + (f - 852) // 2, dx, dy


def singular_field(kind, direction, dx, dy):
    """42 orientation bytes of a core (kind 1 or 3) or delta (2) model."""
    import math
    a = direction - 64
    out = []
    for j in range(6):
        for i in range(7):
            arg = math.atan2(12 * j + 6 - dy, 12 * i + 6 - dx) * 128.0 / math.pi  # half-turn steps x 1/2
            v = (-arg + 3 * a) if kind == 2 else (arg + a)
            out.append(int(math.floor(v + 0.5)) % 256)
    return out


def core_bank_text():
    specs = [core_template_spec(f) for f in range(980)]
    bank = [singular_field(k, d, dx, dy) for (k, d, dx, dy) in specs]
    generated0 = bank[0]
    bank[0] = list(CORE_TEMPLATE0)
    lines = ["// Generated by tools/gen/quintor_gen.py core-bank; do not edit.",
             "// Orientation templates of cores (0..511), deltas (512..851) and the third kind",
             "// (852..979): 7 x 6 bytes each, the singular point's offset and its direction.",
             "// Template 0 is the given one.",
             "#include \"engine/matcher/CoresDeltas.h\"",
             "",
             "const uint8_t coreFilters[kCoreTemplateCount * 42] = {"]
    for f, t in enumerate(bank):
        lines.append("    " + ", ".join("%d" % v for v in t) + ",  // %d" % f)
    lines.append("};")
    lines.append("")
    lines.append("const uint8_t coreOffsets[kCoreTemplateCount * 2] = {")
    for f0 in range(0, 980, 8):
        lines.append("    " + " ".join("%d, %d," % (specs[f][2], specs[f][3])
                                       for f in range(f0, min(f0 + 8, 980))))
    lines.append("};")
    lines.append("")
    lines.append("const uint8_t filterAngles[kCoreTemplateCount] = {")
    for f0 in range(0, 980, 16):
        lines.append("    " + " ".join("%d," % specs[f][1] for f in range(f0, min(f0 + 16, 980))))
    lines.append("};")
    lines.append("")
    lines.append("const uint8_t coreGeneratedTemplate0[42] = {")
    for r in range(6):
        lines.append("    " + ", ".join("%d" % v for v in generated0[7 * r:7 * r + 7]) + ",")
    lines.append("};")
    return ("\n".join(lines) + "\n").encode("ascii")


SVM_COUNT = 41
SVM_DIM = 18
SVM_GAMMA = 655
SVM_RHO = -1380904


def svm_model_text(seed):
    import math
    rng = SplitMix64(seed)
    vectors = [[rng.below(131073) - 65536 for _ in range(SVM_DIM)] for _ in range(SVM_COUNT)]
    raw = [rng.below(131073) / 65536.0 - 1.0 for _ in range(SVM_COUNT)]
    gamma = SVM_GAMMA / 65536.0
    k = [math.exp(-gamma * sum((v / 65536.0) ** 2 for v in sv)) for sv in vectors]
    shift = (SVM_RHO / 65536.0 - sum(c * ki for c, ki in zip(raw, k))) / sum(k)
    coefs = [int(math.floor((c + shift) * 65536.0 + 0.5)) for c in raw]
    lines = ["// Generated by tools/gen/quintor_gen.py svm-model; do not edit.",
             "// The curvature classifier: 41 support vectors of 18 features and their",
             "// coefficients, 16.16; count, dimension, kernel, gamma and rho as given.",
             "#include \"engine/matcher/CoresDeltas.h\"",
             "",
             "namespace {",
             "",
             "const int32_t kVectors[%d * %d] = {" % (SVM_COUNT, SVM_DIM)]
    for sv in vectors:
        lines.append("    " + ", ".join("%d" % v for v in sv) + ",")
    lines.append("};")
    lines.append("")
    lines.append("const int32_t kCoefficients[%d] = {" % SVM_COUNT)
    for i in range(0, SVM_COUNT, 8):
        lines.append("    " + ", ".join("%d" % c for c in coefs[i:i + 8]) + ",")
    lines.append("};")
    lines.append("")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("const SVMModel SVMModel_nfp = {%d, %d, 2, %d, %d, kVectors, kCoefficients};"
                 % (SVM_COUNT, SVM_DIM, SVM_GAMMA, SVM_RHO))
    return ("\n".join(lines) + "\n").encode("ascii")


FV_PROTOTYPES_VERSION = 1
FV_PROTOTYPES_PER_GROUP = 64
FV_PROTOTYPES_GIVEN_FIRST = [(139, 0, 4), (38, 0, 8), (156, 0, 14), (88, 0, 15)]
FV_PROTOTYPES_GIVEN_LAST = (77, 255, 255)


def fv_prototype_rows(seed):
    rng = SplitMix64(seed)
    rows = []
    for b in range(256):
        for k in range(FV_PROTOTYPES_PER_GROUP):
            c = 4 * k + rng.below(4)
            x = rng.below(1 << 30) / float(1 << 30)
            a = 3 + int(252 * x * x)
            rows.append((a, b, c))
    rows[0:4] = FV_PROTOTYPES_GIVEN_FIRST
    rows[-1] = FV_PROTOTYPES_GIVEN_LAST
    return rows


def fv_prototypes_text(seed):
    rows = fv_prototype_rows(seed)
    lines = ["// Generated by tools/gen/quintor_gen.py fv-prototypes --seed %d; do not edit." % seed,
             "// Neighbour-descriptor prototypes (a, b, c), grouped by b, c ascending in a group.",
             "// Frozen: fast records store prototype numbers.",
             '#include "engine/matcher/ProbeMaps.h"',
             "",
             "const int32_t kFvPrototypesVersion = %d;" % FV_PROTOTYPES_VERSION,
             "",
             "const int32_t FvPrototypes_prototypeIndexes[257] = {"]
    idx = [FV_PROTOTYPES_PER_GROUP * b for b in range(257)]
    for i in range(0, 257, 16):
        lines.append("    " + ", ".join("%d" % v for v in idx[i:i + 16]) + ",")
    lines.append("};")
    lines.append("")
    lines.append("const uint8_t FvPrototypes::prototypes[kFvPrototypeCount][3] = {")
    for i in range(0, len(rows), 8):
        lines.append("    " + ", ".join("{%d, %d, %d}" % r for r in rows[i:i + 8]) + ",")
    lines.append("};")
    return ("\n".join(lines) + "\n").encode("ascii")


def produce(argv):
    """Bytes of one output from its subcommand arguments."""
    p = argparse.ArgumentParser(prog="quintor_gen.py")
    sub = p.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("model")
    m.add_argument("--version", type=int, required=True)
    m.add_argument("--rows", type=int, required=True)
    m.add_argument("--pairs", type=int, required=True)
    m.add_argument("--seed", type=int, required=True)
    m.add_argument("--features", type=int, default=887)
    m.add_argument("-o", "--output")
    fk = sub.add_parser("frame-keys")
    fk.add_argument("--seed", type=int, required=True)
    fk.add_argument("-o", "--output")
    u = sub.add_parser("usb-ids")
    u.add_argument("--seed", type=int, required=True)
    u.add_argument("-o", "--output")
    d = sub.add_parser("dtree")
    d.add_argument("--seed", type=int, required=True)
    d.add_argument("-o", "--output")
    rc = sub.add_parser("ridge-classes")
    rc.add_argument("--seed", type=int, required=True)
    rc.add_argument("-o", "--output")
    ws = sub.add_parser("wsq-software")
    ws.add_argument("--seed", type=int, required=True)
    ws.add_argument("-o", "--output")
    st = sub.add_parser("score-tables")
    st.add_argument("-o", "--output")
    co = sub.add_parser("cbeff-owner")
    co.add_argument("--seed", type=int, required=True)
    co.add_argument("-o", "--output")
    rcb = sub.add_parser("ridge-combi")
    rcb.add_argument("-o", "--output")
    n3 = sub.add_parser("nmatcher3-tables")
    n3.add_argument("--seed", type=int, default=41)
    n3.add_argument("--trainer", default=os.environ.get("QUINTOR_NMATCHER3_TRAINER"))
    n3.add_argument("-o", "--output")
    nt = sub.add_parser("nmatcher-tables")
    nt.add_argument("--seed", type=int, required=True)
    nt.add_argument("--trainer", default=os.environ.get("QUINTOR_NMATCHER_TRAINER"))
    nt.add_argument("-o", "--output")
    gb = sub.add_parser("gabor-bank")
    gb.add_argument("-o", "--output")
    ct = sub.add_parser("composite-tables")
    ct.add_argument("--seed", type=int, required=True)
    ct.add_argument("-o", "--output")
    cb = sub.add_parser("core-bank")
    cb.add_argument("-o", "--output")
    sv = sub.add_parser("svm-model")
    sv.add_argument("--seed", type=int, required=True)
    sv.add_argument("-o", "--output")
    fv = sub.add_parser("fv-prototypes")
    fv.add_argument("--seed", type=int, required=True)
    fv.add_argument("-o", "--output")
    for name in ("all", "check"):
        a = sub.add_parser(name)
        a.add_argument("--root", required=True)
    args = p.parse_args(argv)
    if args.cmd == "model":
        return args, model_bytes(args.version, args.rows, args.pairs, args.seed, args.features)
    if args.cmd == "frame-keys":
        return args, frame_keys_text(args.seed)
    if args.cmd == "usb-ids":
        return args, usb_ids_text(args.seed)
    if args.cmd == "wsq-software":
        return args, wsq_software_text(args.seed)
    if args.cmd == "cbeff-owner":
        return args, cbeff_owner_text(args.seed)
    if args.cmd == "ridge-classes":
        return args, ridge_classes_text(args.seed)
    if args.cmd == "dtree":
        return args, dtree_source(args.seed)
    if args.cmd == "score-tables":
        return args, score_tables_text()
    if args.cmd == "ridge-combi":
        return args, ridge_combi_text()
    if args.cmd == "nmatcher3-tables":
        return args, nmatcher3_tables_text(args.seed, args.trainer)
    if args.cmd == "nmatcher-tables":
        return args, nmatcher_tables_text(args.seed, args.trainer)
    if args.cmd == "gabor-bank":
        return args, gabor_bank_text()
    if args.cmd == "composite-tables":
        return args, composite_tables_text(args.seed)
    if args.cmd == "core-bank":
        return args, core_bank_text()
    if args.cmd == "svm-model":
        return args, svm_model_text(args.seed)
    if args.cmd == "fv-prototypes":
        return args, fv_prototypes_text(args.seed)
    return args, None


def write_file(path, data):
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    try:
        args, data = produce(argv)
    except ValueError as e:
        print("quintor_gen.py: %s" % e, file=sys.stderr)
        return 2
    if data is not None:
        if not args.output:
            print("quintor_gen.py: -o FILE is required", file=sys.stderr)
            return 2
        write_file(args.output, data)
        return 0
    def untrained(rel):
        return rel in NEEDS_TRAINER and not os.environ.get(NEEDS_TRAINER[rel])

    if args.cmd == "all":
        for rel, sub_argv in OUTPUTS:
            if untrained(rel):
                continue
            write_file(os.path.join(args.root, rel), produce(sub_argv)[1])
        return 0
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for rel, sub_argv in OUTPUTS:
            if untrained(rel):
                print("%s: not regenerated (%s names no trainer)" % (rel, NEEDS_TRAINER[rel]),
                      file=sys.stderr)
                continue
            fresh = os.path.join(tmp, rel)
            write_file(fresh, produce(sub_argv)[1])
            try:
                with open(os.path.join(args.root, rel), "rb") as f:
                    committed = f.read()
            except OSError as e:
                print("%s: cannot read the committed file (%s)" % (rel, e), file=sys.stderr)
                failures += 1
                continue
            with open(fresh, "rb") as f:
                if f.read() != committed:
                    print("%s: differs from a fresh generation" % rel, file=sys.stderr)
                    failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
