/*
 * Builds repeatable matcher inputs: one generator state, seeded from the spec, feeds the minutiae,
 * then the ridges, then the cores and deltas, so changing an earlier count shifts the later draws.
 * Ridge points come from the tracer, and a finished template can be saved to bytes for comparison.
 * Two small helpers read a file whole and print bytes as hex.
 */
#include "template_test_support.h"

#include <cstdio>

#include "engine/matcher/MatcherUtils.h"
#include "engine/matcher/NumericalConstants.h"

namespace templatetest {

std::vector<IntCouple> tracedRidge(int x, int y, int direction, int turn, int points) {
  std::vector<IntCouple> out;
  int64_t px = static_cast<int64_t>(x) << 10;
  int64_t py = static_cast<int64_t>(y) << 10;
  for (int i = 0; i < points; ++i) {
    out.push_back(IntCouple{static_cast<int32_t>(px), static_cast<int32_t>(py)});
    int c = 0;
    int s = 0;
    lookupCosSin(direction, c, s);
    px += 13 * c;
    py += 13 * s;
    // The mask wraps turns in both directions: 2 with a turn of -4 gives -2, which becomes 1022.
    direction = (direction + turn) & 1023;
  }
  return out;
}

std::unique_ptr<Minutiae> makeTemplate(const Spec& spec) {
  std::unique_ptr<Minutiae> t(new Minutiae(spec.width, spec.height, std::max(spec.minutiae, 1)));
  uint32_t seed = spec.seed;
  auto below = [&](uint32_t n) { return rand31_next(&seed) % n; };
  for (int i = 0; i < spec.minutiae; ++i) {
    // A 20-pixel margin: width 388 gives x from 20 to 367. The width must exceed 40, or the
    // modulus is zero or wraps to a huge unsigned value.
    const int x = 20 + static_cast<int>(below(static_cast<uint32_t>(spec.width - 40)));
    const int y = 20 + static_cast<int>(below(static_cast<uint32_t>(spec.height - 40)));
    t->addMinutiae(x, y, static_cast<uint8_t>(below(256)), below(2) == 0,
                   static_cast<uint8_t>(1 + below(100)));
  }
  if (spec.ridges > 0) t->createRidgeList();
  for (int r = 0; r < spec.ridges; ++r) {
    const int x = 60 + static_cast<int>(below(static_cast<uint32_t>(spec.width - 120)));
    const int y = 60 + static_cast<int>(below(static_cast<uint32_t>(spec.height - 120)));
    const int turn = static_cast<int>(below(9)) - 4;
    const std::vector<IntCouple> pts =
        tracedRidge(x, y, static_cast<int>(below(1024)), turn, 4 + static_cast<int>(below(6)));
    t->addRidge(static_cast<int>(pts.size()), pts.data());
  }
  for (int c = 0; c < spec.coresDeltas; ++c)
    t->addCoreDelta(static_cast<int>(below(static_cast<uint32_t>(spec.width))),
                    static_cast<int>(below(static_cast<uint32_t>(spec.height))),
                    static_cast<uint8_t>(1 + c % 2), static_cast<uint8_t>(below(256)));
  return t;
}

std::vector<uint8_t> saved(Minutiae& t) {
  std::vector<uint8_t> out(static_cast<size_t>(t.getTemplateLength(1, true, true, false, 2)));
  // A failed save comes back as an empty vector.
  if (t.saveToMemory(out.data(), 1) != 0) out.clear();
  return out;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  // An int, so that EOF stays distinct from a 0xFF byte.
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return out;
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  // A space, two digits and the terminator.
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
    s += buf;
  }
  return s;
}

}  // namespace templatetest
