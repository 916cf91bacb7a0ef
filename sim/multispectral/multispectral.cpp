#include "sim/multispectral/multispectral.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/matcher/GrayImage.h"

namespace msim {

namespace {

constexpr int kMeanRadius = 8;    // local mean over 17 x 17, about two ridge periods at 500 ppi
constexpr int kErosion = 16;      // agreement is measured this far inside the mask
constexpr double kEdgeWidth = 4;  // soft mask edge, pixels
// A print is textured where its local spread (standard deviation over 17 x 17) passes both
// limits; the finger's ellipse is fitted to that area. The floor: an 8-bit sensor's own noise
// on a bare platen spreads by a grey level or two, ridges by tens. The area: a patch of 100 pixels is 10 x 10, about one ridge period
// across; a finger's contact covers a hundred times that and more.
constexpr double kTextureFloor = 2;    // grey levels
constexpr double kTextureShare = 0.3;  // of the print's largest spread
constexpr size_t kMinTextured = 100;   // pixels
// Only texture at the scale of ridges makes a finger: ridges repeat every 5 to 15 pixels at
// 500 ppi, the light on a bare platen varies over tens to hundreds (a ramp, a vignette, a
// wave). The print's smooth trend (three box means of 9 pixels, about a Gaussian of sigma
// 4.5) is taken out, then the trend of what is left, five times in all: of a wave's swing a
// period of 32 pixels keeps 0.4 %, 24 pixels 4 %, 15 pixels half, 12 pixels 87 %, 10 and
// less all. Smooth light then spreads by its quantisation alone, 0.3 grey levels (0.45 for a
// wave of +-40 at 32 pixels), against the floor of 2; every print of the set, even at 1/16
// of its contrast and cut to 15 % of its area, spreads by 2.9 or more over 100 pixels. Past
// the edges the print runs on by point reflection, which carries a ramp on as it runs but
// bends a curved light, so the outermost 16 pixels do not count.
constexpr int kTrendBoxRadius = 4;  // pixels
constexpr int kTrendBoxes = 3;
constexpr int kTrendPasses = 5;
constexpr int kEdgeBand = 16;       // pixels

// splitmix64: a small generator whose output depends only on its seed.
class Rng {
 public:
  Rng(uint64_t seed, uint64_t stream) : state_(seed * 0x9E3779B97F4A7C15ULL + stream * 0xD1B54A32D192ED03ULL + 1) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double Uniform() { return (Next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
  double Normal() {
    const double u1 = 1.0 - Uniform(), u2 = Uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }

 private:
  uint64_t state_;
};

int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Mean over a (2r+1) square, edges clamped, by running sums along each axis.
std::vector<double> BoxMean(const std::vector<double>& in, int w, int h, int r) {
  std::vector<double> rows(in.size()), out(in.size());
  const double n = 2 * r + 1;
  for (int y = 0; y < h; ++y) {
    const double* src = in.data() + static_cast<size_t>(y) * w;
    double s = 0;
    for (int j = -r; j <= r; ++j) s += src[Clamp(j, 0, w - 1)];
    for (int x = 0; x < w; ++x) {
      rows[static_cast<size_t>(y) * w + x] = s / n;
      s += src[Clamp(x + r + 1, 0, w - 1)] - src[Clamp(x - r, 0, w - 1)];
    }
  }
  for (int x = 0; x < w; ++x) {
    double s = 0;
    for (int j = -r; j <= r; ++j) s += rows[static_cast<size_t>(Clamp(j, 0, h - 1)) * w + x];
    for (int y = 0; y < h; ++y) {
      out[static_cast<size_t>(y) * w + x] = s / n;
      s += rows[static_cast<size_t>(Clamp(y + r + 1, 0, h - 1)) * w + x] -
           rows[static_cast<size_t>(Clamp(y - r, 0, h - 1)) * w + x];
    }
  }
  return out;
}

std::vector<double> LocalMeanRemoved(const std::vector<double>& in, int w, int h) {
  const std::vector<double> mean = BoxMean(in, w, h, kMeanRadius);
  std::vector<double> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = in[i] - mean[i];
  return out;
}

std::vector<double> GaussianBlur(const std::vector<double>& in, int w, int h, double sigma) {
  if (sigma <= 0) return in;
  const int r = static_cast<int>(std::ceil(3 * sigma));
  std::vector<double> k(2 * r + 1);
  double sum = 0;
  for (int j = -r; j <= r; ++j) sum += k[j + r] = std::exp(-0.5 * j * j / (sigma * sigma));
  for (double& v : k) v /= sum;
  std::vector<double> rows(in.size()), out(in.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0;
      for (int j = -r; j <= r; ++j) s += k[j + r] * in[static_cast<size_t>(y) * w + Clamp(x + j, 0, w - 1)];
      rows[static_cast<size_t>(y) * w + x] = s;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0;
      for (int j = -r; j <= r; ++j) s += k[j + r] * rows[static_cast<size_t>(Clamp(y + j, 0, h - 1)) * w + x];
      out[static_cast<size_t>(y) * w + x] = s;
    }
  return out;
}

// Bilinear sample with clamped edges.
double Sample(const std::vector<double>& img, int w, int h, double x, double y) {
  x = std::min(std::max(x, 0.0), w - 1.0);
  y = std::min(std::max(y, 0.0), h - 1.0);
  const int x0 = std::min(static_cast<int>(x), w - 2 < 0 ? 0 : w - 2), y0 = std::min(static_cast<int>(y), h - 2 < 0 ? 0 : h - 2);
  const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const double fx = x - x0, fy = y - y0;
  auto at = [&](int xx, int yy) { return img[static_cast<size_t>(yy) * w + xx]; };
  return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) + fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
}

// Mean over 2r+1 along each row, then along each column, by running sums, in place (`rows`
// holds the mean along the rows). Past each edge the image runs on by point reflection about
// the edge sample (2 * v[0] - v[k]), which carries a ramp on as it runs.
void ReflectedBoxMean(std::vector<double>* img, std::vector<double>* rows, int w, int h, int r) {
  const double scale = 1.0 / (2 * r + 1);
  rows->resize(img->size());
  std::vector<double> line(static_cast<size_t>(w) + 2 * r);
  for (int y = 0; y < h; ++y) {
    const double* in = img->data() + static_cast<size_t>(y) * w;
    double* out = rows->data() + static_cast<size_t>(y) * w;
    std::copy(in, in + w, line.begin() + r);
    for (int k = 1; k <= r; ++k) {
      line[r - k] = 2 * in[0] - in[std::min(k, w - 1)];
      line[r + w - 1 + k] = 2 * in[w - 1] - in[std::max(w - 1 - k, 0)];
    }
    double s = 0;
    for (int j = 0; j < 2 * r; ++j) s += line[j];
    for (int x = 0; x < w; ++x) {
      s += line[x + 2 * r];
      out[x] = s * scale;
      s -= line[x];
    }
  }
  // Down the columns a whole row at a time: the sums of the window's rows, row t beyond an
  // edge being the reflection of the row as far inside.
  std::vector<double> sum(w, 0.0);
  const double* first = rows->data();
  const double* last = rows->data() + static_cast<size_t>(h - 1) * w;
  const auto add = [&](int t, double sign) {
    if (t >= 0 && t < h) {
      const double* row = rows->data() + static_cast<size_t>(t) * w;
      for (int x = 0; x < w; ++x) sum[x] += sign * row[x];
    } else {
      const double* edge = t < 0 ? first : last;
      const double* row = rows->data() + static_cast<size_t>(t < 0 ? std::min(-t, h - 1) : std::max(2 * (h - 1) - t, 0)) * w;
      for (int x = 0; x < w; ++x) sum[x] += sign * (2 * edge[x] - row[x]);
    }
  };
  for (int t = -r; t < r; ++t) add(t, 1);
  for (int y = 0; y < h; ++y) {
    add(y + r, 1);
    double* out = img->data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) out[x] = sum[x] * scale;
    add(y - r, -1);
  }
}

// The print's ellipse in source coordinates from the moments of its textured area.
struct Ellipse {
  double cx, cy, a, b, angle;
};

// False when too little of the print is textured at all (an even grey is the bare platen
// another sensor saw): nothing is made up in its place.
bool FitPrint(const Gray& src, Ellipse* out) {
  const int w = src.width, h = src.height;
  std::vector<double> v(src.pixels.begin(), src.pixels.end()), sq(v.size());
  for (size_t i = 0; i < v.size(); ++i) sq[i] = v[i] * v[i];
  const std::vector<double> mean = BoxMean(v, w, h, kMeanRadius), meanSq = BoxMean(sq, w, h, kMeanRadius);
  std::vector<double> sd(v.size());
  double top = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    sd[i] = std::sqrt(std::max(0.0, meanSq[i] - mean[i] * mean[i]));
    top = std::max(top, sd[i]);
  }
  double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (sd[static_cast<size_t>(y) * w + x] > kTextureShare * top && top > kTextureFloor) {
        n += 1;
        sx += x;
        sy += y;
        sxx += double(x) * x;
        syy += double(y) * y;
        sxy += double(x) * y;
      }
  if (n < kMinTextured) return false;
  const double cx = sx / n, cy = sy / n;
  const double vxx = sxx / n - cx * cx, vyy = syy / n - cy * cy, vxy = sxy / n - cx * cy;
  // A uniform ellipse has variance (semi-axis)^2 / 4 along each axis.
  const double tr = vxx + vyy, det = vxx * vyy - vxy * vxy;
  const double disc = std::sqrt(std::max(0.0, tr * tr / 4 - det));
  const double l1 = tr / 2 + disc, l2 = std::max(tr / 2 - disc, 1.0);
  *out = {cx, cy, 2 * std::sqrt(l1), 2 * std::sqrt(l2), 0.5 * std::atan2(2 * vxy, vxx - vyy)};
  return true;
}

struct PrintFit {
  bool finger = false;
  Ellipse ellipse{};
};

// Whether the print holds a finger, and its ellipse: a print holds one when 100 pixels of it
// vary at the scale of ridges by more than the floor, and its ellipse is fitted to where it
// varies at all.
PrintFit Fit(const Gray& print) {
  PrintFit f;
  f.finger = RidgeSpread(print) > kTextureFloor && FitPrint(print, &f.ellipse);
  return f;
}

// Fits already worked out, kept by content: a print is shown frame after frame (the presence
// form alone makes hundreds in one test), and its fit takes tens of milliseconds. Made on
// first use and never destroyed, since the finger feeder's thread makes frames until exit.
struct KeptFit {
  int width, height;
  uint64_t hash;
  std::vector<uint8_t> pixels;
  PrintFit fit;
};
constexpr size_t kKeptBytes = size_t{64} << 20;  // the oldest go first beyond this

uint64_t ContentHash(const std::vector<uint8_t>& p) {
  uint64_t h = 0xCBF29CE484222325ULL;
  size_t i = 0;
  for (; i + 8 <= p.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, p.data() + i, 8);
    h = (h ^ v) * 0x100000001B3ULL;
    h ^= h >> 29;
  }
  for (; i < p.size(); ++i) h = (h ^ p[i]) * 0x100000001B3ULL;
  return h;
}

PrintFit KeptFitOf(const Gray& print) {
  static std::mutex* lock = new std::mutex;
  static std::deque<KeptFit>* kept = new std::deque<KeptFit>;
  static size_t* keptBytes = new size_t(0);
  const uint64_t hash = ContentHash(print.pixels);
  {
    std::lock_guard<std::mutex> lk(*lock);
    for (const KeptFit& k : *kept)
      if (k.hash == hash && k.width == print.width && k.height == print.height && k.pixels == print.pixels)
        return k.fit;
  }
  const PrintFit fit = Fit(print);
  std::lock_guard<std::mutex> lk(*lock);
  kept->push_back({print.width, print.height, hash, print.pixels, fit});
  *keptBytes += print.pixels.size();
  while (*keptBytes > kKeptBytes && kept->size() > 1) {
    *keptBytes -= kept->front().pixels.size();
    kept->pop_front();
  }
  return fit;
}

}  // namespace

bool HoldsFinger(const Gray& print) {
  return print.width > 0 && print.height > 0 &&
         print.pixels.size() == static_cast<size_t>(print.width) * print.height && KeptFitOf(print).finger;
}

double RidgeSpread(const Gray& src) {
  const int w = src.width, h = src.height;
  if (w <= 2 * kEdgeBand || h <= 2 * kEdgeBand || src.pixels.size() != static_cast<size_t>(w) * h) return 0;
  std::vector<double> rest(src.pixels.begin(), src.pixels.end()), trend, rows;
  for (int pass = 0; pass < kTrendPasses; ++pass) {
    trend = rest;
    for (int box = 0; box < kTrendBoxes; ++box) ReflectedBoxMean(&trend, &rows, w, h, kTrendBoxRadius);
    for (size_t i = 0; i < rest.size(); ++i) rest[i] -= trend[i];
  }
  std::vector<double>& sq = trend;
  for (size_t i = 0; i < rest.size(); ++i) sq[i] = rest[i] * rest[i];
  const std::vector<double> mean = BoxMean(rest, w, h, kMeanRadius), meanSq = BoxMean(sq, w, h, kMeanRadius);
  std::vector<double> spread;
  spread.reserve(static_cast<size_t>(w - 2 * kEdgeBand) * (h - 2 * kEdgeBand));
  for (int y = kEdgeBand; y < h - kEdgeBand; ++y)
    for (int x = kEdgeBand; x < w - kEdgeBand; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      spread.push_back(std::sqrt(std::max(0.0, meanSq[i] - mean[i] * mean[i])));
    }
  if (spread.size() < kMinTextured) return 0;
  const auto nth = spread.begin() + (kMinTextured - 1);
  std::nth_element(spread.begin(), nth, spread.end(), std::greater<double>());
  return *nth;
}

bool LoadTiff(const std::string& path, Gray* out, std::string* error) {
  const char* reason = nullptr;
  std::unique_ptr<GrayImage> img(GrayImage::loadTiff(path.c_str(), &reason));
  if (!img) {
    if (error) *error = path + ": " + (reason ? reason : "cannot read");
    return false;
  }
  out->width = img->getWidth();
  out->height = img->getHeight();
  const uint8_t* p = img->getImageArray();
  out->pixels.assign(p, p + static_cast<size_t>(out->width) * out->height);
  return true;
}

namespace {

std::string& PrintFolder() {
  static std::string folder;
  return folder;
}

}  // namespace

void SetPrintFolder(const std::string& folder) { PrintFolder() = folder; }

// Without a folder the path says so, and reading it fails with that in the reason.
std::string FpdataPath(const std::string& name) {
  const std::string& folder = PrintFolder();
  return (folder.empty() ? std::string("(no print folder set)") : folder) + "/" + name;
}

std::vector<std::string> FpdataNames() {
  std::vector<std::string> names;
  for (int finger = 101; finger <= 110; ++finger)
    for (int impression = 1; impression <= 8; ++impression)
      names.push_back(std::to_string(finger) + "_" + std::to_string(impression) + ".tif");
  return names;
}

PlaneParams DrawPlaneParams(uint64_t seed, int plane) {
  Rng rng(seed, 2 * static_cast<uint64_t>(plane) + 1);
  PlaneParams p;
  p.contrast = rng.Uniform(5, 60);
  p.offset = rng.Uniform(60, 190);
  p.polarity = rng.Uniform() < 0.5 ? 1 : -1;
  p.blur = rng.Uniform(0.5, 2);
  p.shiftX = rng.Uniform(0, 1);
  p.shiftY = rng.Uniform(0, 1);
  p.vignetting = rng.Uniform(0, 0.3);
  p.shotNoise = rng.Uniform(0.02, 0.3);
  p.noise = rng.Uniform(0.5, 3);
  return p;
}

bool MakeStack(const Gray& source, const StackOptions& o, Stack* out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (o.width < 8 || o.height < 8 || o.width % 8 || o.height % 8 || o.width > 4096 || o.height > 4096)
    return fail("sides must be multiples of 8 from 8 to 4096");
  if (o.planes < 1 || o.planes > kMaxPlanes) return fail("1 to 22 planes");
  if (!o.params.empty() && static_cast<int>(o.params.size()) != o.planes) return fail("one parameter set per plane");
  if (source.width < 1 || source.height < 1 ||
      source.pixels.size() != static_cast<size_t>(source.width) * source.height)
    return fail("empty source image");

  const int W = o.width, H = o.height, sw = source.width, sh = source.height;
  const size_t n = static_cast<size_t>(W) * H;
  const int ox = (W - sw) / 2, oy = (H - sh) / 2;  // source (x - ox, y - oy) under frame (x, y)
  std::vector<double> src(source.pixels.begin(), source.pixels.end());
  const std::vector<double> ridgeSrc = LocalMeanRemoved(src, sw, sh);
  const PrintFit fit = KeptFitOf(source);
  const Ellipse e = fit.ellipse;
  const bool finger = fit.finger;

  Stack s;
  s.width = W;
  s.height = H;
  s.planes = o.planes;
  Truth& t = s.truth;
  t.width = W;
  t.height = H;
  t.ridge.assign(n, 0.f);
  t.softMask.assign(n, 0.f);
  t.mask.assign(n, 0);
  const double ca = std::cos(e.angle), sa = std::sin(e.angle);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const size_t i = static_cast<size_t>(y) * W + x;
      const int sx = x - ox, sy = y - oy;
      const bool onSource = sx >= 0 && sx < sw && sy >= 0 && sy < sh;
      if (onSource) t.ridge[i] = static_cast<float>(ridgeSrc[static_cast<size_t>(sy) * sw + sx]);
      double soft = 0;
      if (onSource && finger) {
        const double dx = sx - e.cx, dy = sy - e.cy;
        const double u = (dx * ca + dy * sa) / e.a, v = (-dx * sa + dy * ca) / e.b;
        const double dist = (1 - std::sqrt(u * u + v * v)) * std::min(e.a, e.b);  // about the distance inside
        soft = 1 / (1 + std::exp(-dist / (kEdgeWidth / 4)));
      }
      t.softMask[i] = static_cast<float>(soft);
      t.mask[i] = soft >= 0.5 ? 1 : 0;
    }
  // Without a finger the mask stays empty and every plane shows the bare platen.
  if (!MaskCentroid(t.mask.data(), W, H, &t.centroidX, &t.centroidY) && finger)
    return fail("the print misses the frame");

  // The pattern every plane shows: the ridges at unit RMS inside the mask.
  double ss = 0, cnt = 0;
  for (size_t i = 0; i < n; ++i)
    if (t.mask[i]) {
      ss += double(t.ridge[i]) * t.ridge[i];
      cnt += 1;
    }
  const double rms = cnt > 0 && ss > 0 ? std::sqrt(ss / cnt) : 1.0;
  std::vector<double> pattern(n);
  for (size_t i = 0; i < n; ++i) pattern[i] = t.ridge[i] / rms;

  s.params = o.params;
  if (s.params.empty())
    for (int k = 0; k < o.planes; ++k) s.params.push_back(DrawPlaneParams(o.seed, k));
  s.pixels.resize(n * o.planes);
  const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0, rmax2 = cx * cx + cy * cy;
  for (int k = 0; k < o.planes; ++k) {
    const PlaneParams& p = s.params[k];
    std::vector<double> shifted(n);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) shifted[static_cast<size_t>(y) * W + x] = Sample(pattern, W, H, x - p.shiftX, y - p.shiftY);
    const std::vector<double> blurred = GaussianBlur(shifted, W, H, p.blur);
    Rng noise(o.seed, 2 * static_cast<uint64_t>(k) + 2);
    uint8_t* dst = s.pixels.data() + n * k;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const size_t i = static_cast<size_t>(y) * W + x;
        const double r2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / rmax2;
        double v = (p.offset + p.polarity * p.contrast * t.softMask[i] * blurred[i]) * (1 - p.vignetting * r2);
        const double var = p.shotNoise * std::max(v, 0.0) + p.noise * p.noise;
        v += std::sqrt(var) * noise.Normal();
        dst[i] = static_cast<uint8_t>(std::lround(std::min(std::max(v, 0.0), 255.0)));
      }
  }
  *out = std::move(s);
  return true;
}

double RidgeAgreement(const uint8_t* image, const Truth& t) {
  const int W = t.width, H = t.height;
  const size_t n = static_cast<size_t>(W) * H;
  if (!image || n == 0) return 0;
  const std::vector<double> a = LocalMeanRemoved(std::vector<double>(image, image + n), W, H);
  // Integral image of the mask: a pixel is kept when its whole (2 * 16 + 1) square is finger.
  std::vector<long long> sum((W + 1) * static_cast<size_t>(H + 1), 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      sum[(y + 1) * static_cast<size_t>(W + 1) + x + 1] = t.mask[static_cast<size_t>(y) * W + x] +
                                                          sum[y * static_cast<size_t>(W + 1) + x + 1] +
                                                          sum[(y + 1) * static_cast<size_t>(W + 1) + x] -
                                                          sum[y * static_cast<size_t>(W + 1) + x];
  const long long full = (2 * kErosion + 1) * (2 * kErosion + 1);
  double n1 = 0, sa = 0, st = 0, saa = 0, stt = 0, sat = 0;
  for (int y = kErosion; y < H - kErosion; ++y)
    for (int x = kErosion; x < W - kErosion; ++x) {
      const int x0 = x - kErosion, y0 = y - kErosion, x1 = x + kErosion + 1, y1 = y + kErosion + 1;
      const long long box = sum[y1 * static_cast<size_t>(W + 1) + x1] - sum[y0 * static_cast<size_t>(W + 1) + x1] -
                            sum[y1 * static_cast<size_t>(W + 1) + x0] + sum[y0 * static_cast<size_t>(W + 1) + x0];
      if (box != full) continue;
      const size_t i = static_cast<size_t>(y) * W + x;
      const double av = a[i], tv = t.ridge[i];
      n1 += 1;
      sa += av;
      st += tv;
      saa += av * av;
      stt += tv * tv;
      sat += av * tv;
    }
  if (n1 < 2) return 0;
  const double cov = sat - sa * st / n1, va = saa - sa * sa / n1, vt = stt - st * st / n1;
  if (va <= 0 || vt <= 0) return 0;
  return cov / std::sqrt(va * vt);
}

double MaskIoU(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t inter = 0, uni = 0;
  for (size_t i = 0; i < n; ++i) {
    inter += (a[i] && b[i]);
    uni += (a[i] || b[i]);
  }
  return uni == 0 ? 1.0 : double(inter) / double(uni);
}

double CentroidError(double ax, double ay, double bx, double by) { return std::hypot(ax - bx, ay - by); }

bool MaskCentroid(const uint8_t* mask, int width, int height, double* x, double* y) {
  double n = 0, sx = 0, sy = 0;
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      if (mask[static_cast<size_t>(r) * width + c]) {
        n += 1;
        sx += c;
        sy += r;
      }
  if (n == 0) return false;
  *x = sx / n;
  *y = sy / n;
  return true;
}

bool WritePgm(const std::string& path, int width, int height, const uint8_t* pixels) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fprintf(f, "P5\n%d %d\n255\n", width, height);
  const size_t n = static_cast<size_t>(width) * height;
  const bool ok = std::fwrite(pixels, 1, n, f) == n;
  return std::fclose(f) == 0 && ok;
}

bool WritePng(const std::string& path, int width, int height, const uint8_t* pixels) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  if (png && info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
      png_write_row(png, const_cast<png_bytep>(pixels + static_cast<size_t>(y) * width));
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> TruthPicture(const Truth& t) {
  double ss = 0;
  for (float v : t.ridge) ss += double(v) * v;
  const double rms = t.ridge.empty() || ss <= 0 ? 1 : std::sqrt(ss / t.ridge.size());
  std::vector<uint8_t> out(t.ridge.size());
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, 128 + 40 * t.ridge[i] / rms))));
  return out;
}

std::vector<uint8_t> MaskPicture(const Truth& t) {
  std::vector<uint8_t> out(t.mask.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = t.mask[i] ? 255 : 0;
  return out;
}

}  // namespace msim
