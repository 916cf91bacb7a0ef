/*
 * Makes artificial fingers from seeds, for matching without real prints. master draws the minutiae
 * and ridges of a finger on one orientation field; impression turns, shifts, bends and damages a
 * copy; the pair functions combine two impressions of the same or of different masters. A finger
 * can be written as the engine's own template or as an ANSI record, and a view of such a record
 * loaded back. The random draws come from generators seeded by the arguments, so equal arguments
 * give equal fingers, and adding, removing or reordering a draw changes what the later draws of
 * that generator yield.
 */
#include "tools/gen/fingers/SyntheticFingers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/NumericalConstants.h"

namespace synth {

// The SplitMix64 generator: the state moves by a fixed odd constant, so it runs through all 2^64
// values before repeating and a zero seed needs no special care; the number returned is a
// scrambled copy of it.
uint64_t Random::next() {
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

namespace {

constexpr int kCentreX = kWidth / 2;
constexpr int kCentreY = kHeight / 2;
constexpr int kMinSpacing2 = 10 * 10;  // minutiae kept a few pixels apart

// Ridge orientation (0..511, half turns in 1024 steps) at (x, y): the singularity's
// half-angle field plus a slow bend.
int orientation(int x, int y, int sx, int sy, bool core, int bend) {
  const int a = lookupAngle((x - sx) * 64, (y - sy) * 64);  // 0..1023
  // A full turn around the singularity turns the ridges by only half a turn, one way for a core
  // and the opposite way otherwise: a = 256 gives 128 or 384.
  const int half = core ? a / 2 : (1024 - a) / 2;
  // The bend grows with the distance from the middle row: for a core with a = 256, bend 60 and y
  // 100 below the centre it is 128 + 256 + 30 = 414. The mask wraps sums outside 0..511, negative
  // ones too.
  return (half + 256 + (bend * (y - kCentreY)) / 200) & 511;
}

constexpr int kRidgeStep = 13;       // pixels between ridge points
constexpr int kRidgeGrid = 30;       // one ridge started per 30 x 30 pixels
constexpr int kRidgeHalfPoints = 4;  // points traced each way from the start
constexpr int kRidgeMargin = 8;

// Takes 1/1024 pixel units, the scale the traced points are kept in.
bool inside(int64_t x1024, int64_t y1024) {
  return x1024 >= kRidgeMargin * 1024 && y1024 >= kRidgeMargin * 1024 && x1024 < (kWidth - kRidgeMargin) * 1024 &&
         y1024 < (kHeight - kRidgeMargin) * 1024;
}

// Streamlines of the orientation field from a jittered grid of starts, each traced both
// ways in 13-pixel steps, the direction kept the way the last step went.
std::vector<std::vector<IntCouple>> traceRidges(uint64_t seed, int sx, int sy, bool core, int bend) {
  // A generator of its own, so the ridges do not depend on how many draws the minutiae took.
  Random r(seed * 0xD1B54A32D192ED03ull + 7);
  std::vector<std::vector<IntCouple>> out;
  for (int gy = kRidgeGrid / 2; gy < kHeight; gy += kRidgeGrid) {
    for (int gx = kRidgeGrid / 2; gx < kWidth; gx += kRidgeGrid) {
      const int x0 = gx + r.range(-6, 6), y0 = gy + r.range(-6, 6);
      if (!inside(int64_t{x0} * 1024, int64_t{y0} * 1024)) continue;
      std::vector<IntCouple> half[2];
      for (int way = 0; way < 2; ++way) {
        int64_t x = int64_t{x0} * 1024, y = int64_t{y0} * 1024;
        // The second way starts half a turn from the first, so the two halves leave the start in
        // opposite directions.
        int last = (orientation(x0, y0, sx, sy, core, bend) + 512 * way) & 1023;
        for (int k = 0; k < kRidgeHalfPoints; ++k) {
          const int o = orientation(static_cast<int>(x >> 10), static_cast<int>(y >> 10), sx, sy, core, bend);
          // An orientation has no sign, so of its two directions the one within a quarter turn of
          // the last step is taken; otherwise the line could double back. With last = 700 and o =
          // 200 the difference is 524, so d becomes 712.
          const int d = ((o - last) & 1023) <= 256 || ((o - last) & 1023) >= 768 ? o : (o + 512) & 1023;
          int c, s;
          lookupCosSin(d, c, s);
          // c and s are in 1024ths, so the product is already in 1/1024 pixel.
          x += int64_t{kRidgeStep} * c;
          y += int64_t{kRidgeStep} * s;
          if (!inside(x, y)) break;
          half[way].push_back(IntCouple{static_cast<int32_t>(x), static_cast<int32_t>(y)});
          last = d;
        }
      }
      // The second half reversed, the start, then the first half: one continuous line of at most 4
      // + 1 + 4 = 9 points.
      std::vector<IntCouple> ridge(half[1].rbegin(), half[1].rend());
      ridge.push_back(IntCouple{x0 * 1024, y0 * 1024});
      ridge.insert(ridge.end(), half[0].begin(), half[0].end());
      if (ridge.size() >= 3) out.push_back(std::move(ridge));
    }
  }
  return out;
}

// Points 13 pixels apart along a polyline (1/1024 pixel), the last one the polyline's end.
std::vector<IntCouple> resample(const std::vector<IntCouple>& in) {
  std::vector<IntCouple> out;
  if (in.empty()) return out;
  out.push_back(in[0]);
  const double step = kRidgeStep * 1024.0;
  double carry = 0;  // distance walked since the last point put out
  for (size_t i = 1; i < in.size(); ++i) {
    const double ax = in[i - 1].x, ay = in[i - 1].y;
    const double dx = in[i].x - ax, dy = in[i].y - ay;
    const double len = std::sqrt(dx * dx + dy * dy);
    // Distance from this segment's start to the next point. With two segments of 10 pixels, the
    // first gives no point and a carry of 10; the second gives one 3 pixels in and leaves a carry
    // of 7. The carry stays below a step, so `at` is above zero and a segment of no length never
    // reaches the division.
    double at = step - carry;
    while (at <= len) {
      out.push_back(IntCouple{static_cast<int32_t>(std::lround(ax + dx * at / len)),
                              static_cast<int32_t>(std::lround(ay + dy * at / len))});
      at += step;
    }
    carry = len - (at - step);
  }
  // An end closer than a quarter step (3.25 pixels) to the last point is left out, as it would
  // almost double it.
  if (carry > 0.25 * step) out.push_back(in.back());
  return out;
}

}  // namespace

Finger master(uint64_t seed, int count) {
  Random r(seed * 2654435761u + 17);
  Finger f;
  f.position = r.range(1, 10);
  f.quality = r.range(40, 95);
  const bool core = r.below(4) != 0;
  const int sx = r.range(kCentreX - 60, kCentreX + 60);
  const int sy = r.range(kCentreY - 80, kCentreY + 40);
  const int bend = r.range(-60, 60);
  // Drawn even when the caller gives a count, so that a seed yields the same minutiae in the same
  // order either way and a smaller count is simply a shorter list.
  const int drawn = r.range(19, 76);
  const int n = count > 0 ? count : drawn;
  int attempts = 0;
  // Places too near an earlier minutia are tried again; the limit ends the loop when the image is
  // too crowded, and the finger then has fewer than n.
  while (static_cast<int>(f.minutiae.size()) < n && attempts++ < 20000) {
    const int x = r.range(16, kWidth - 17);
    const int y = r.range(16, kHeight - 17);
    bool free = true;
    for (const Point& p : f.minutiae)
      if ((p.x - x) * (p.x - x) + (p.y - y) * (p.y - y) < kMinSpacing2) {
        free = false;
        break;
      }
    if (!free) continue;
    const int o = orientation(x, y, sx, sy, core, bend);             // 1024ths of a turn
    const int direction = (o + (r.below(2) ? 512 : 0)) & 1023;       // either way along it
    // Angles are stored in 256ths of a turn: 812 becomes 203. Braces also fix the order of the two
    // draws, which parentheses would not.
    Point p{x, y, (direction >> 2) & 255, r.below(2) == 0, r.range(40, 100)};
    f.minutiae.push_back(p);
  }
  // Given the same field as the minutiae, so that ridges and minutia directions agree.
  f.ridges = traceRidges(seed, sx, sy, core, bend);
  return f;
}

// Turns about the image centre, then shifts. The sine and cosine are in 1024ths, and adding 512
// before the shift rounds to the nearest pixel: dx = 100, dy = 0 and c = 887 give 87, where plain
// shifting would give 86.
void place(const Pose& pose, int x, int y, int& X, int& Y) {
  int c, s;
  lookupCosSin(pose.angle1024, c, s);
  const int dx = x - kCentreX, dy = y - kCentreY;
  X = kCentreX + pose.tx + ((dx * c - dy * s + 512) >> 10);
  Y = kCentreY + pose.ty + ((dx * s + dy * c + 512) >> 10);
}

Finger impression(const Finger& m, uint64_t seed, Pose* poseOut) {
  Random r(seed * 0x9E3779B1u + 101);
  Pose pose;
  // The mask turns a negative angle into its positive equal: -85 becomes 939.
  pose.angle1024 = r.range(-85, 85) & 1023;  // up to about 30 degrees either way
  pose.tx = r.range(-60, 60);
  pose.ty = r.range(-60, 60);
  // Smooth distortion of a few pixels: a slow wave across the finger.
  const int ampX = r.range(-4, 4), ampY = r.range(-4, 4);
  const int phase = r.below(1024);
  const int missed = r.range(10, 20);    // percent
  const int spurious = r.range(10, 20);  // percent
  Finger f;
  f.position = m.position;
  f.quality = std::clamp(m.quality + r.range(-15, 15), 1, 100);
  for (const Point& p : m.minutiae) {
    // Decided here but applied only after the other draws, so each minutia uses the same number of
    // draws whether it is kept or not.
    const bool drop = r.below(100) < missed;
    int X, Y;
    place(pose, p.x, p.y, X, Y);
    int c, s;
    // The wave depends on the position in the master, before the pose; the ridges below use the
    // same formula, so both are bent alike.
    lookupCosSin((phase + p.x * 3 + p.y * 2) & 1023, c, s);
    X += (ampX * s) / 1024 + r.range(-2, 2);
    Y += (ampY * c) / 1024 + r.range(-2, 2);
    // The pose angle is rounded to 256ths: 939 gives 235, and an angle of 100 becomes 335 & 255 =
    // 79, a turn of -21.
    const int angle = (p.angle + (pose.angle1024 + 2) / 4 + r.range(-4, 4)) & 255;
    const bool ending = r.below(100) < 8 ? !p.ending : p.ending;
    const int quality = std::clamp(p.quality + r.range(-20, 10), 1, 100);
    if (drop || X < 0 || Y < 0 || X >= kWidth || Y >= kHeight) continue;
    f.minutiae.push_back(Point{X, Y, angle, ending, quality});
  }
  // Rounded to the nearest whole: 40 minutiae at 15 percent give 650 / 100 = 6. The share is of
  // the master's count, not of what was kept.
  const int extra = (static_cast<int>(m.minutiae.size()) * spurious + 50) / 100;
  for (int i = 0; i < extra; ++i) {
    const Point p{r.range(8, kWidth - 9), r.range(8, kHeight - 9), r.below(256), r.below(2) == 0, r.range(20, 70)};
    // Put at random places in the list, so that order does not give the false ones away; in an
    // empty list the only place is 0.
    f.minutiae.insert(f.minutiae.begin() + r.below(static_cast<int>(f.minutiae.size()) + 1), p);
  }
  // Ridges under the same pose and distortion, resampled, some broken or cut short.
  Random rr(seed * 0x94D049BB133111EBull + 5);
  int c0, s0;
  lookupCosSin(pose.angle1024, c0, s0);
  for (const std::vector<IntCouple>& ridge : m.ridges) {
    std::vector<IntCouple> moved;
    for (const IntCouple& p : ridge) {
      const int64_t dx = p.x - int64_t{kCentreX} * 1024, dy = p.y - int64_t{kCentreY} * 1024;
      int64_t X = int64_t{kCentreX + pose.tx} * 1024 + ((dx * c0 - dy * s0) >> 10);
      int64_t Y = int64_t{kCentreY + pose.ty} * 1024 + ((dx * s0 + dy * c0) >> 10);
      int c, s;
      lookupCosSin((phase + static_cast<int>(p.x >> 10) * 3 + static_cast<int>(p.y >> 10) * 2) & 1023, c, s);
      // Already in 1/1024 pixel, so there is no division here as there is for the minutiae; the
      // random jitter of those is left out too.
      X += ampX * s;
      Y += ampY * c;
      moved.push_back(IntCouple{static_cast<int32_t>(X), static_cast<int32_t>(Y)});
    }
    std::vector<IntCouple> points = resample(moved);
    // A ridge too short for its fate falls through to the next branch: with fate 3, one of 4
    // points is cut short and one of 3 points is missed.
    const int fate = rr.below(100);
    std::vector<std::vector<IntCouple>> pieces;
    if (fate < 10 && points.size() >= 5) {  // broken: a point missing in the middle
      // The bounds leave at least two points on each side: of 5 points only index 2 can go, giving
      // pieces of 2 and 2.
      const size_t gap = static_cast<size_t>(rr.range(2, static_cast<int>(points.size()) - 3));
      pieces.emplace_back(points.begin(), points.begin() + static_cast<long>(gap));
      pieces.emplace_back(points.begin() + static_cast<long>(gap) + 1, points.end());
    } else if (fate < 25 && points.size() >= 4) {  // cut short at one end
      // One or two points go, so the shortest ridge allowed here, of 4 points, still keeps 2.
      const size_t cut = static_cast<size_t>(rr.range(1, 2));
      if (rr.below(2))
        pieces.emplace_back(points.begin() + static_cast<long>(cut), points.end());
      else
        pieces.emplace_back(points.begin(), points.end() - static_cast<long>(cut));
    } else if (fate < 30) {
      continue;  // missed
    } else {
      pieces.push_back(points);
    }
    for (auto& piece : pieces) {
      // Only the run inside the image, and at least two points.
      std::vector<IntCouple> kept;
      for (const IntCouple& p : piece) {
        const bool in = p.x >= 0 && p.y >= 0 && p.x < kWidth * 1024 && p.y < kHeight * 1024;
        if (in) kept.push_back(p);
        // Points outside before the run are skipped, and the first one outside after it ends it; a
        // line that comes back in is not picked up again.
        if (!in && !kept.empty()) break;
      }
      if (kept.size() >= 2) f.ridges.push_back(std::move(kept));
    }
  }
  if (poseOut) *poseOut = pose;
  return f;
}

// The length is asked for first and the buffer sized to it; a length of zero or less, or a failed
// save, gives an empty result. Ridges beyond kMaxRidges are dropped.
std::vector<uint8_t> proprietaryTemplate(const Finger& f) {
  Minutiae t(kWidth, kHeight, 255);
  for (const Point& p : f.minutiae)
    t.addMinutiae(p.x, p.y, static_cast<uint8_t>(p.angle), p.ending, static_cast<uint8_t>(p.quality));
  t.setFingerQuality(static_cast<uint8_t>(f.quality));
  t.setFingerPosition(static_cast<uint8_t>(f.position));
  t.createRidgeList();
  for (const auto& ridge : f.ridges)
    if (t.getRidgeCount() < Minutiae::kMaxRidges) t.addRidge(static_cast<int>(ridge.size()), ridge.data());
  const int length = t.getTemplateLength(1, true, true, false, 2);
  if (length <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(length));
  if (t.saveToMemory(out.data(), 1) != 0) return {};
  return out;
}

namespace {

// High byte first, the byte order of the record.
void put16(std::vector<uint8_t>& b, int v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::vector<uint8_t> ansiRecord(const Finger& f) {
  // The count is stored in one byte, so minutiae beyond 255 are left out.
  const int n = std::min<int>(static_cast<int>(f.minutiae.size()), 255);
  std::vector<uint8_t> b;
  for (char c : {'F', 'M', 'R', '\0', ' ', '2', '0', '\0'}) b.push_back(static_cast<uint8_t>(c));
  // 26 bytes of record header, 4 of view header, 6 per minutia and 2 for the extended data length:
  // 40 minutiae make 272. It must agree with the bytes pushed below.
  const int length = 26 + 4 + 6 * n + 2;
  put16(b, length);
  for (int i = 0; i < 4; ++i) b.push_back(0);  // CBEFF product identifier
  put16(b, 0);                                 // capture equipment
  put16(b, kWidth);
  put16(b, kHeight);
  put16(b, 197);  // 500 ppi in pixels per centimetre
  put16(b, 197);
  b.push_back(1);  // one view
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(f.position));
  b.push_back(0);  // view 0, live-scan plain
  b.push_back(static_cast<uint8_t>(f.quality));
  b.push_back(static_cast<uint8_t>(n));
  for (int i = 0; i < n; ++i) {
    const Point& p = f.minutiae[static_cast<size_t>(i)];
    const int type = p.ending ? 1 : 2;
    // The type takes the top two bits and x the lower 14: an ending at x = 300 is 0x412C.
    put16(b, (type << 14) | (p.x & 0x3FFF));
    put16(b, p.y & 0x3FFF);
    b.push_back(toAnsiAngle(MinutiaAngle{static_cast<uint8_t>(p.angle)}).units);
    b.push_back(static_cast<uint8_t>(p.quality));
  }
  put16(b, 0);  // no extended data
  return b;
}

// blockAt is the index of the view's minutia count, with the finger position three bytes before it
// and the quality one before. In a record from ansiRecord it is 29, after the position at 26 and
// the quality at 28. A failure at any step gives null.
std::unique_ptr<Minutiae> loadAnsiView(const std::vector<uint8_t>& rec, size_t blockAt, uint32_t flags) {
  // 20 bytes reach to the end of the image size at 16 to 19, and blockAt - 3 must not wrap below
  // zero.
  if (rec.size() < 20 || blockAt < 3 || blockAt >= rec.size()) return nullptr;
  const int width = (rec[16] << 8) | rec[17];
  const int height = (rec[18] << 8) | rec[19];
  auto t = std::make_unique<Minutiae>(width, height, 255);
  int pos = static_cast<int>(blockAt);
  if (t->loadMinutiae_ANSI_ISO(rec.data(), rec.size(), 1, &pos, true) != 0) return nullptr;
  t->setFingerPosition(rec[blockAt - 3]);
  t->setFingerQuality(rec[blockAt - 1]);
  if (t->precalculateInfo(flags) != 0) return nullptr;
  return t;
}

Pair genuinePair(uint64_t range, int k) {
  const Finger m = master(range + static_cast<uint64_t>(k));
  Pair p;
  p.genuine = true;
  // Seeds go in steps of four per index: genuine pairs take offsets 1 and 2, impostor pairs 3 and
  // 4, so no two impressions of neighbouring indexes share a seed.
  p.probe = impression(m, (range + k) * 4 + 1, &p.probePose);
  p.gallery = impression(m, (range + k) * 4 + 2, &p.galleryPose);
  return p;
}

Pair impostorPair(uint64_t range, int k, int masters) {
  const int a = k % masters;
  // The offset added to a runs from 1 to masters - 1, so b is never a; masters must be at least 2.
  // With 10 masters, k = 23 gives a = 3, offset 3 and b = 6, and a pairing of masters repeats only
  // after 90 values of k.
  const int b = (a + 1 + (k / masters) % (masters - 1)) % masters;
  Pair p;
  p.genuine = false;
  p.probe = impression(master(range + a), (range + k) * 4 + 3, &p.probePose);
  p.gallery = impression(master(range + b), (range + k) * 4 + 4, &p.galleryPose);
  return p;
}

}  // namespace synth
