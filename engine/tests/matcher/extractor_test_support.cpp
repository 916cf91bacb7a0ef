/*
 * Builds synthetic or loaded grey images for the extractor tests and wraps one in a Fingerprint
 * whose working arrays are allocated, so that a test can call a single stage without running the
 * whole analysis.
 */
#include "engine/tests/matcher/extractor_test_support.h"

#include <cmath>
#include <cstdlib>

#include "engine/matcher/ImageAdaptor.h"
#include "engine/tests/matcher/matcher_test_support.h"

namespace extractortest {

GrayImage* grating(int width, int height, double thetaDegrees, double period, double phase) {
  GrayImage* img = new GrayImage(width, height, 6);
  const double t = thetaDegrees * M_PI / 180.0;
  uint8_t* p = img->getImageArray();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The phase is constant along (cos t, sin t), so 0 degrees gives horizontal ridges and 90
      // vertical ones. Values stay within 28 to 228 and fit a byte.
      const double v =
          128.0 + 100.0 * std::cos(2 * M_PI * (-x * std::sin(t) + y * std::cos(t)) / period + phase);
      p[y * width + x] = static_cast<uint8_t>(std::lround(v));
    }
  }
  return img;
}

GrayImage* uniform(int width, int height, uint8_t value) {
  GrayImage* img = new GrayImage(width, height, 6);
  for (int i = 0; i < width * height; ++i) img->getImageArray()[i] = value;
  return img;
}

GrayImage* adaptedFixture(const std::string& name, FingerprintBorders*& borders) {
  GrayImage* raw = GrayImage::loadTiff(matchertest::fpdataPath(name).c_str());
  // A fixture that fails to load gives null and leaves borders as the caller set it.
  if (!raw) return nullptr;
  return ImageAdaptor::adaptImage(raw, 24, 6, borders);
}

std::unique_ptr<Fingerprint> prepared(GrayImage* image, FingerprintBorders* borders,
                                      FingerProcess* settings) {
  auto f = std::make_unique<Fingerprint>(image, borders);
  f->setFingerProcess(settings ? settings : new FingerProcess());
  f->initTempData();
  f->setMemoryInitialized(1);
  return f;
}

int byteDistance(int a, int b) {
  // The shorter way round counts: 254 and 2 differ by 252, so the distance is 256 - 252 = 4.
  const int d = std::abs(a - b) & 255;
  return std::min(d, 256 - d);
}

}  // namespace extractortest
