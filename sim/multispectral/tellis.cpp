/*
 * Simulates raw Bayer frames together with the calibration block that describes their lighting.
 * MakeTellisCalibration fits a thin-plate spline to a seeded falloff model and writes it as scaled
 * 16-bit integers; BlockSurface evaluates those bytes again. MakeTellisCapture builds a
 * reflectance map, either flat or from a print plus a grey patch, and multiplies it by the surface
 * read back from the finished block, so the pixels carry the same rounding as the calibration.
 * Separate random streams of one seed keep the lighting and each plane's noise repeatable.
 */
#include "sim/multispectral/tellis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace msim {

namespace {

// 44 coefficients are 41 spline weights, then the constant, the x slope and the y slope. The
// design matrix, the solver and the block layout all rely on this order.
constexpr int kCentres = 41, kCoef = 44, kSets = 3;
constexpr int kCellCols = kTellisRawWidth / 2, kCellRows = kTellisRawHeight / 2;
constexpr int kOriginX = kCellCols / 2, kOriginY = kCellRows / 2;

// A splitmix64 generator. The stream number separates sequences of one seed: 101 draws the
// lighting, 200 plus the plane index draws the noise.
class Rng {
 public:
  Rng(uint64_t seed, uint64_t stream) : state_(seed * 0x9E3779B97F4A7C15ULL + stream * 0xC2B2AE3D27D4EB4FULL + 7) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // The top 53 bits fill a double's mantissa, giving a value from 0 up to but not including 1.
  double Uniform() { return (Next() >> 11) * (1.0 / 9007199254740992.0); }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
  double Normal() {
    // Taking 1 minus the draw moves the range to above 0 and up to 1, so the logarithm stays
    // finite.
    const double u1 = 1.0 - Uniform(), u2 = Uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }

 private:
  uint64_t state_;
};

// Stores the low 16 bits, low byte first; larger values would wrap, so callers scale with Exponent
// beforehand. Get16 restores the sign.
void Put16(uint8_t* p, int v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}
int Get16(const uint8_t* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

double Kernel(double dx, double dy) {
  const double t = dx * dx + dy * dy;
  // With t = r squared, half of t ln t equals r squared ln r without a square root. At t = 0 the
  // limit is 0, while the logarithm itself would not be finite.
  return t <= 0 ? 0.0 : 0.5 * t * std::log(t);  // r^2 ln r
}

// Solves the symmetric system a x = b (n x n, row-major) by Gaussian elimination with
// partial pivoting.
std::vector<double> Solve(std::vector<double> a, std::vector<double> b, int n) {
  // Both arguments are copies, so the caller can reuse its matrix for further right-hand sides.
  // The matrix must be non-singular, as each pivot is divided by.
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c])) p = r;
    if (p != c) {
      for (int k = 0; k < n; ++k) std::swap(a[c * n + k], a[p * n + k]);
      std::swap(b[c], b[p]);
    }
    for (int r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / a[c * n + c];
      for (int k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  for (int r = n - 1; r >= 0; --r) {
    double s = b[r];
    for (int k = r + 1; k < n; ++k) s -= a[r * n + k] * x[k];
    x[r] = s / a[r * n + r];
  }
  return x;
}

// Largest q (at most `cap`) with |v| * 2^q <= 32767 for every v.
int Exponent(const std::vector<double>& values, int cap) {
  double top = 0;
  for (double v : values) top = std::max(top, std::fabs(v));
  if (top <= 0) return cap;
  // For a largest magnitude of 200, 32767 / 200 is about 163.8, whose log2 is about 7.36, so q is
  // 7 and 200 is stored as 25600.
  const int q = static_cast<int>(std::floor(std::log2(32767.0 / top)));
  return std::min(q, cap);
}

}  // namespace

// The set counts from 1. Bytes 16 and 98 start the centre coordinates; from byte 180 each colour
// takes 270 bytes: 44 coefficients for each of three sets, then three shared exponents, two bytes
// apiece.
double BlockSurface(const uint8_t* b, int set, int colour, double i, double j) {
  const double x = i - static_cast<int16_t>(Get32(b) & 0xFFFF), y = j - static_cast<int16_t>(Get32(b + 4) & 0xFFFF);
  const int n = kSets;
  const uint8_t* arr = b + 180 + colour * 2 * (44 * n + 3);
  const uint8_t* coef = arr + 2 * 44 * (set - 1);
  const uint8_t* shifts = arr + 2 * 44 * n;
  // Each stored exponent q means the integers were multiplied by 2^q, so multiplying by 2^-q
  // recovers the weights, the constant and the slopes.
  const double qw = std::ldexp(1.0, -Get16(shifts)), qc = std::ldexp(1.0, -Get16(shifts + 2)),
               ql = std::ldexp(1.0, -Get16(shifts + 4));
  double f = 0;
  for (int k = 0; k < kCentres; ++k)
    f += Get16(coef + 2 * k) * qw * Kernel(Get16(b + 16 + 2 * k) - x, Get16(b + 98 + 2 * k) - y);
  return f + Get16(coef + 82) * qc + Get16(coef + 84) * ql * x + Get16(coef + 86) * ql * y;
}

TellisCalibration MakeTellisCalibration(uint64_t seed) {
  Rng rng(seed, 101);
  // Centres: an 8 x 5 lattice over the frame and one at the origin, in centred cells.
  int X[kCentres], Y[kCentres];
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 8; ++c) {
      X[r * 8 + c] = -136 + 39 * c;
      Y[r * 8 + c] = -80 + 40 * r;
    }
  // The lattice's middle row has centres at x = -19 and x = 20, so this one coincides with
  // neither; a duplicate would give two identical design columns.
  X[40] = 0;
  Y[40] = 0;

  // Least-squares design over every third cell.
  std::vector<std::array<double, 2>> pts;
  for (int j = 1; j < kCellRows; j += 3)
    for (int i = 1; i < kCellCols; i += 3) pts.push_back({double(i - kOriginX), double(j - kOriginY)});
  const size_t m = pts.size();
  std::vector<double> design(m * kCoef);
  for (size_t p = 0; p < m; ++p) {
    for (int k = 0; k < kCentres; ++k) design[p * kCoef + k] = Kernel(X[k] - pts[p][0], Y[k] - pts[p][1]);
    design[p * kCoef + 41] = 1;
    design[p * kCoef + 42] = pts[p][0];
    design[p * kCoef + 43] = pts[p][1];
  }
  // Columns scaled to unit RMS; a small ridge on the spline weights keeps them modest.
  std::vector<double> scale(kCoef, 0);
  for (size_t p = 0; p < m; ++p)
    for (int k = 0; k < kCoef; ++k) scale[k] += design[p * kCoef + k] * design[p * kCoef + k];
  for (double& s : scale) s = std::sqrt(s / m);
  // The normal matrix depends only on the geometry, so one matrix serves each set and colour and
  // only the right-hand side changes.
  std::vector<double> normal(kCoef * kCoef, 0);
  for (size_t p = 0; p < m; ++p)
    for (int a = 0; a < kCoef; ++a)
      for (int b = 0; b < kCoef; ++b)
        normal[a * kCoef + b] += design[p * kCoef + a] / scale[a] * design[p * kCoef + b] / scale[b];
  // Scaled columns have a squared sum of m, so this adds 0.1 percent to the diagonal. The constant
  // and slopes at 41 to 43 stay unpenalised.
  for (int k = 0; k < kCentres; ++k) normal[k * kCoef + k] += 1e-3 * m;

  // Coefficients per set and colour (blue, green, green, red).
  double coef[kSets][4][kCoef];
  for (int s = 0; s < kSets; ++s) {
    const double green = rng.Uniform(190, 218);
    const double blue = green * rng.Uniform(0.8, 0.97), red = green * rng.Uniform(0.8, 0.97);
    const double peaks[4] = {blue, green, green, red};
    const double cx = rng.Uniform(-8, 8), cy = rng.Uniform(-6, 6), tilt = rng.Uniform(-0.05, 0.05);
    for (int c = 0; c < 4; ++c) {
      // Position 1 is already solved when position 2 is reached, so copying it makes both green
      // surfaces exactly equal.
      if (c == 2) {
        std::memcpy(coef[s][2], coef[s][1], sizeof coef[s][1]);
        continue;
      }
      std::vector<double> rhs(kCoef, 0);
      for (size_t p = 0; p < m; ++p) {
        const double dx = (pts[p][0] - cx) / 156.0, dy = (pts[p][1] - cy) / 100.0;
        // With no tilt and a centred peak, a corner has dx and dy near 1 in size, so a peak of 200
        // falls to about 200 * (1 - 0.25 * 2) = 100.
        const double v = peaks[c] * (1 - 0.25 * (dx * dx + dy * dy)) * (1 + tilt * pts[p][0] / 156.0);
        for (int k = 0; k < kCoef; ++k) rhs[k] += design[p * kCoef + k] / scale[k] * v;
      }
      const std::vector<double> x = Solve(normal, rhs, kCoef);
      // The solution belongs to the scaled columns; dividing by the scale gives coefficients for
      // the raw kernel and coordinates that BlockSurface uses.
      for (int k = 0; k < kCoef; ++k) coef[s][c][k] = x[k] / scale[k];
    }
  }

  TellisCalibration cal;
  cal.block.assign(kTellisBlockBytes, 0);
  uint8_t* b = cal.block.data();
  Put32(b, kOriginX);
  Put32(b + 4, kOriginY);
  Put32(b + 8, 0x33u);  // kept by the view, used by nothing
  Put32(b + 12, static_cast<uint32_t>(seed));
  for (int k = 0; k < kCentres; ++k) {
    Put16(b + 16 + 2 * k, X[k]);
    Put16(b + 98 + 2 * k, Y[k]);
  }
  int qw[4], qc[4], ql[4];
  for (int c = 0; c < 4; ++c) {
    // Values are pooled over the three sets because the block holds one exponent of each kind per
    // colour, which must fit the largest of them.
    std::vector<double> w, a0, lin;
    for (int s = 0; s < kSets; ++s) {
      for (int k = 0; k < kCentres; ++k) w.push_back(coef[s][c][k]);
      a0.push_back(coef[s][c][41]);
      lin.push_back(coef[s][c][42]);
      lin.push_back(coef[s][c][43]);
    }
    qw[c] = Exponent(w, 40);
    qc[c] = Exponent(a0, 20);
    ql[c] = Exponent(lin, 24);
  }
  // Keep every derived shift of the reader in 0..31.
  int mm = qw[0] - ql[0];
  for (int c = 1; c < 4; ++c) mm = std::min(mm, qw[c] - ql[c]);
  // Afterwards qw - mm - qc and qw - mm - ql are both non-negative for each colour. If qw is 18
  // and ql is 14 throughout, mm is 4 and qc is at most 14. Lowering qc costs fraction bits but
  // cannot overflow 16 bits.
  for (int c = 0; c < 4; ++c) qc[c] = std::min(qc[c], qw[c] - mm);
  for (int c = 0; c < 4; ++c) {
    uint8_t* arr = b + 180 + c * 270;
    for (int s = 0; s < kSets; ++s) {
      for (int k = 0; k < kCentres; ++k) Put16(arr + 2 * (44 * s + k), static_cast<int>(std::lround(std::ldexp(coef[s][c][k], qw[c]))));
      Put16(arr + 2 * (44 * s + 41), static_cast<int>(std::lround(std::ldexp(coef[s][c][41], qc[c]))));
      Put16(arr + 2 * (44 * s + 42), static_cast<int>(std::lround(std::ldexp(coef[s][c][42], ql[c]))));
      Put16(arr + 2 * (44 * s + 43), static_cast<int>(std::lround(std::ldexp(coef[s][c][43], ql[c]))));
    }
    Put16(arr + 264, qw[c]);
    Put16(arr + 266, qc[c]);
    Put16(arr + 268, ql[c]);
  }
  cal.record.assign(kTellisRecordBytes, 0);
  std::copy(cal.block.begin(), cal.block.end(), cal.record.begin() + kTellisBlockOffset);
  return cal;
}

namespace {

double Bilinear(const std::vector<float>& img, int w, int h, double x, double y) {
  if (x < 0 || y < 0 || x > w - 1 || y > h - 1) return 0;
  // On the last column or row the base index steps back by one and the fraction becomes 1, so the
  // edge pixel is read without passing the end. Both sides must be at least 2.
  const int x0 = std::min(static_cast<int>(x), w - 2), y0 = std::min(static_cast<int>(y), h - 2);
  const double fx = x - x0, fy = y - y0;
  auto at = [&](int xx, int yy) { return static_cast<double>(img[static_cast<size_t>(yy) * w + xx]); };
  return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) + fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
}

}  // namespace

// The output is assigned only at the end, so a failure in MakeStack leaves the caller's capture as
// it was.
bool MakeTellisCapture(const Gray& source, const TellisOptions& o, TellisCapture* out, std::string* error) {
  TellisCapture cap;
  cap.calibration = MakeTellisCalibration(o.seed);
  const int W = cap.width, H = cap.height;
  const size_t n = static_cast<size_t>(W) * H;
  std::vector<double> reflect(n, 1.0);
  cap.mask.assign(n, 0);
  if (o.finger) {
    // The print on the composite grid, then laid in native orientation at 603 dpi.
    StackOptions so;
    so.width = kTellisWidth;
    so.height = kTellisHeight;
    so.planes = 1;
    so.seed = o.seed;
    Stack st;
    if (!MakeStack(source, so, &st, error)) return false;
    const Truth& t = st.truth;
    double ss = 0, cnt = 0;
    for (size_t i = 0; i < t.ridge.size(); ++i)
      if (t.mask[i]) {
        ss += double(t.ridge[i]) * t.ridge[i];
        cnt += 1;
      }
    // Dividing by the ridge signal's RMS inside the mask makes contrast independent of the
    // source's strength; an empty mask or flat signal falls back to 1.
    const double rms = cnt > 0 && ss > 0 ? std::sqrt(ss / cnt) : 1.0;
    const double k = 500.0 / kTellisRawDpi;
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        // Raw columns run along composite rows, which makes the transpose. Both centres coincide,
        // and one raw pixel moves about 0.829 composite pixels.
        const double gy = (c - (W - 1) / 2.0) * k + (t.height - 1) / 2.0;  // composite row
        const double gx = (r - (H - 1) / 2.0) * k + (t.width - 1) / 2.0;   // composite column
        const double soft = Bilinear(t.softMask, t.width, t.height, gx, gy);
        const double ridge = std::max(-2.0, std::min(2.0, Bilinear(t.ridge, t.width, t.height, gx, gy) / rms));
        const size_t i = static_cast<size_t>(r) * W + c;
        // Bare platen gives 0.22. Where soft is 1, the clamped ridge term spans 0.40 to 0.88.
        reflect[i] = 0.22 + soft * (0.42 + 0.12 * ridge);
        cap.mask[i] = soft >= 0.5 ? 1 : 0;
      }
    // The grey reference patch lies off the finger.
    for (int r = kGrayPatchRow - 8; r < H; ++r)
      for (int c = 0; c < kGrayPatchCols + 16; ++c) {
        const size_t i = static_cast<size_t>(r) * W + c;
        cap.mask[i] = 0;
        reflect[i] = (r >= kGrayPatchRow && c < kGrayPatchCols) ? 0.5 : 0.22;
      }
  }
  cap.pixels.resize(n * cap.planes);
  const uint8_t* block = cap.calibration.block.data();
  for (int p = 0; p < cap.planes; ++p) {
    // Planes 2 and 3 both use set 3, so they differ only by their noise.
    const int set = std::min(p, kSets - 1) + 1;
    Rng noise(o.seed, 200 + static_cast<uint64_t>(p));
    uint8_t* dst = cap.pixels.data() + n * p;
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        const int colour = (r & 1) * 2 + (c & 1);
        const size_t i = static_cast<size_t>(r) * W + c;
        // Integer division gives the four pixels of a 2 x 2 cell the same coordinates; their
        // lighting differs only through the colour's coefficients.
        double v = BlockSurface(block, set, colour, c / 2, r / 2) * reflect[i];
        if (o.noise > 0) v += o.noise * noise.Normal();
        // Clamping comes before the cast because noise can push a value outside 0 to 255, which
        // would otherwise wrap.
        dst[i] = static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v))));
      }
  }
  *out = std::move(cap);
  return true;
}

}  // namespace msim
