/*
 * Builds inputs for the transform tests and wraps the forward and inverse calls with buffers of
 * the right size. A test makes a stack from a print, random bytes or a grating, passes it to
 * Decompose, and can hand the resulting coefficients on to Reconstruct. Both wrappers report the
 * return code and do not check it, so refusals can be tested too.
 */
#include "engine/tests/formation/formation_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/formation/KALQBDecompose.h"
#include "engine/formation/KALQBReconstruct.h"

namespace formationtest {

msim::Stack SynthStack(const std::string& print, int w, int h, int planes, uint64_t seed,
                       const std::vector<msim::PlaneParams>& params) {
  msim::Gray src;
  std::string err;
  msim::Stack s;
  // EXPECT is used because ASSERT needs a function returning void. After a failed load the code
  // goes on with the source as it is.
  EXPECT_TRUE(msim::LoadTiff(msim::FpdataPath(print), &src, &err)) << err;
  msim::StackOptions o;
  o.width = w;
  o.height = h;
  o.planes = planes;
  o.seed = seed;
  o.params = params;
  EXPECT_TRUE(msim::MakeStack(src, o, &s, &err)) << err;
  return s;
}

// Six sub-bands at 1/64 of the plane make up level 3, and six at 1/16 add 24/64 for level 2. A 64
// x 64 plane gives 1920 values from level 2 and 384 from level 3.
size_t BandValues(int w, int h, int planes, int startLevel) {
  const size_t wh = static_cast<size_t>(w) * h;
  return static_cast<size_t>(planes) * (startLevel <= 2 ? wh * 30 / 64 : wh * 6 / 64);
}

Coefficients Decompose(const std::vector<uint8_t>& stack, int w, int h, int planes, int startLevel) {
  Coefficients c;
  const size_t wh = static_cast<size_t>(w) * h;
  c.yl.assign(planes * wh / 16, 0);
  c.re.assign(BandValues(w, h, planes, startLevel), 0);
  c.im.assign(c.re.size(), 0);
  // For one plane this is 9/4 of the plane size.
  std::vector<short> scratch(planes * wh * 5 / 4 + wh);
  c.rc = KALQBDecompose(stack.data(), w, h, planes, 3, startLevel, 12, 12, c.yl.data(), c.re.data(), c.im.data(),
                        scratch.data());
  return c;
}

std::vector<short> Reconstruct(const std::vector<short>& yl, const std::vector<short>& re,
                               const std::vector<short>& im, int startLevel, int w, int h, int* rc) {
  const size_t wh = static_cast<size_t>(w) * h;
  std::vector<short> out(wh, 0);
  std::vector<short> scratch(wh * 13 / 4 + 70);
  // An empty vector is passed as null, which lets a test leave out an input.
  const int r = KALQBReconstruct(yl.empty() ? nullptr : yl.data(), re.empty() ? nullptr : re.data(),
                                 im.empty() ? nullptr : im.data(), startLevel, 3, w, h, out.data(), scratch.data());
  if (rc) *rc = r;
  return out;
}

std::vector<uint8_t> RandomPlanes(int w, int h, int planes, uint32_t seed) {
  // The standard fixes this generator's sequence, so a seed gives the same planes on every
  // platform.
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(static_cast<size_t>(w) * h * planes);
  for (auto& p : v) p = static_cast<uint8_t>(rng() & 0xFF);
  return v;
}

// The angle is the direction in which brightness changes, so 0 degrees gives vertical stripes.
// Values stay between 28 and 228 and never clip.
std::vector<uint8_t> Grating(int w, int h, double degrees, double period, double phase) {
  const double t = degrees * M_PI / 180.0;
  std::vector<uint8_t> v(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      v[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(
          std::lround(128.0 + 100.0 * std::cos(2.0 * M_PI * (x * std::cos(t) + y * std::sin(t)) / period + phase)));
  return v;
}

}  // namespace formationtest
