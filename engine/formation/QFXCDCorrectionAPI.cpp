/*
 * Remaps source frames onto an output grid through a distortion map, and cuts masks into a core
 * and four quadrants around their centroid. CDInit must come first: it fills m_mapX and m_mapY for
 * the interior pixels of one output size, and CDProcess and CDProcessMask sample through them.
 * CDInit2 stores the mask's rectangles, projects them onto the output grid and bakes the map into
 * m_lut for one source size, so a new CDInit calls for a new CDInit2. CDProcessMask2 then works
 * through that table by rectangle, and CDMakePartialMask2 cuts with the stored rectangles.
 */
#include "engine/formation/QFXCDCorrectionAPI.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "engine/formation/QFXColorOperationINT16.h"
#include "engine/imgmath/ParallelScheduler.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXNumeric.h"

// The shared instance, created on the first request and owned by this file until
// DestroyQFXCDCorrectionAPI deletes it.
QFXCDCorrectionAPI* g_pCDCorrection = nullptr;

namespace {

// If set, it is called with the quadrant number just before CDMakePartialMask2 writes that
// quadrant, on the thread that does the work.
void (*g_quadrantHook)(int) = nullptr;

// The engine's pool when it runs, else the calling thread alone.
void RunRange(int begin, int end, const std::function<void(int, int)>& body) {
  // An empty range returns without calling body. Otherwise body may run on several parts at once,
  // so it has to keep its writes to its own part.
  if (begin >= end) return;
  if (parallel::s) {
    parallel::s->run(begin, end, [&](unsigned, int first, int last) { body(first, last); });
  } else {
    body(begin, end);
  }
}

// The maps and the table store the interior pixels column after column, without the border, so c
// runs from 1 to W - 2 and r from 1 to H - 2. With H = 10, column 3 and row 2 give 2 * 8 + 1 = 17.
inline size_t Entry(int c, int r, int H) { return static_cast<size_t>(c - 1) * static_cast<size_t>(H - 2) + (r - 1); }

inline int SaturateInt(__int128 v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Bilinear sample at (yi, xi) + (fy, fx)/1024; a neighbour with weight 0 is not read.
inline int Bilinear(const unsigned char* s, size_t o, int Ws, int fx, int fy) {
  // T and B are the upper and lower rows interpolated in Q10. For p00 = 100, p01 = 200, fx = 512
  // and fy = 0, T is 102400 + 51200 = 153600 and the result is 150. The last shift rounds down.
  const int p00 = s[o];
  const int p01 = fx ? s[o + 1] : p00;
  const int T = (p00 << 10) + (p01 - p00) * fx;
  int B = T;
  if (fy) {
    const int p10 = s[o + Ws];
    const int p11 = fx ? s[o + Ws + 1] : p10;
    B = (p10 << 10) + (p11 - p10) * fx;
  }
  return (T + ((fy * (B - T)) >> 10)) >> 10;
}

// A frame size, the centroid that separates the quadrants, and the core as half-open ranges.
// CutFrom keeps kx0 <= kx1 and ky0 <= ky1, so an empty core is an empty range and not a negative
// length.
struct Cut {
  int W, H, cx, cy;
  int kx0, ky0, kx1, ky1;  // core, clipped to the frame
};

// Takes a 64-bit value so that sums beyond int are limited before they are narrowed.
int Clip(long long v, int lo, int hi) { return static_cast<int>(std::min<long long>(std::max<long long>(v, lo), hi)); }

// Centroid rounding and clamp shared by every variant; cx, cy end inside the frame.
void ClampCentroid(uint32_t a, uint32_t b, uint32_t c, int W, int H, int p, int* cx, int* cy) {
  long long x = 0, y = 0;
  // An empty mask would divide by zero. It keeps 0, which the window below lifts to its lower
  // bound.
  if (c != 0) {
    x = QFX::TruncToInt<long long>(static_cast<double>(static_cast<float>(a) / static_cast<float>(c) + 0.5f));
    y = QFX::TruncToInt<long long>(static_cast<double>(static_cast<float>(b) / static_cast<float>(c) + 0.5f));
  }
  // The centroid may lie at most P from the frame centre. With W = 500 and p = 100 the window is
  // 150 to 350, so an empty mask ends at 150.
  const long long P = 2LL * (p / 2);
  x = std::min<long long>(std::max<long long>(x, W / 2 - P), W / 2 + P);
  y = std::min<long long>(std::max<long long>(y, H / 2 - P), H / 2 + P);
  *cx = Clip(x, 0, W - 1);
  *cy = Clip(y, 0, H - 1);
}

// First moments and total of the mask values. The sums are unsigned and wrap modulo 2^32, so they
// do not depend on the order of the additions and match those of the parallel version.
void SerialSums(const unsigned char* mask, int W, int H, uint32_t* a, uint32_t* b, uint32_t* c) {
  uint32_t sa = 0, sb = 0, sc = 0;
  for (int y = 0; y < H; ++y) {
    const unsigned char* row = mask + static_cast<size_t>(y) * W;
    for (int x = 0; x < W; ++x) {
      sa += row[x] * static_cast<uint32_t>(x);
      sb += row[x] * static_cast<uint32_t>(y);
      sc += row[x];
    }
  }
  *a = sa;
  *b = sb;
  *c = sc;
}

// Rectangle 0 is the core, p wide and high around the centroid and clipped to the frame; 1 to 4
// are the quadrants. All are half-open.
void MakeRects(int W, int H, int cx, int cy, int p, rect<short> (&r)[5]) {
  const long long x0 = cx + 1LL - p / 2, y0 = cy + 1LL - p / 2;
  const int kx0 = Clip(x0, 0, W), ky0 = Clip(y0, 0, H);
  r[0] = {static_cast<short>(kx0), static_cast<short>(ky0), static_cast<short>(std::max(kx0, Clip(x0 + p, 0, W))),
          static_cast<short>(std::max(ky0, Clip(y0 + p, 0, H)))};
  const short sx = static_cast<short>(cx), sy = static_cast<short>(cy), sw = static_cast<short>(W),
              sh = static_cast<short>(H);
  // The quadrants cover the frame without overlap, because the left side splits above row cy and
  // the right side below it. With W = H = 10 and cx = cy = 4, the lower left is {0, 4, 5, 10} and
  // the upper right {5, 0, 10, 5}.
  r[1] = {0, sy, static_cast<short>(sx + 1), sh};
  r[2] = {0, 0, static_cast<short>(sx + 1), sy};
  r[3] = {static_cast<short>(sx + 1), 0, sw, static_cast<short>(sy + 1)};
  r[4] = {static_cast<short>(sx + 1), static_cast<short>(sy + 1), sw, sh};
}

// The cut of rectangles made for a frame, brought inside a W x H frame.
Cut CutFrom(const rect<short> (&r)[5], int W, int H) {
  Cut k;
  k.W = W;
  k.H = H;
  // Undoes MakeRects: the upper right rectangle starts at cx + 1 and the lower left one at cy.
  k.cx = Clip(r[3].x0 - 1, 0, W - 1);
  k.cy = Clip(r[1].y0, 0, H - 1);
  k.kx0 = Clip(r[0].x0, 0, W);
  k.kx1 = std::max(k.kx0, Clip(r[0].x1, 0, W));
  k.ky0 = Clip(r[0].y0, 0, H);
  k.ky1 = std::max(k.ky0, Clip(r[0].y1, 0, H));
  return k;
}

void WriteCore(const unsigned char* mask, unsigned char* dst, const Cut& k) {
  const size_t W = static_cast<size_t>(k.W);
  // The whole plane is cleared first, so dst needs no preparation but must hold W * H bytes.
  std::memset(dst, 0, W * k.H);
  for (int y = k.ky0; y < k.ky1; ++y)
    std::memcpy(dst + y * W + k.kx0, mask + y * W + k.kx0, static_cast<size_t>(k.kx1 - k.kx0));
}

// Quadrant plane q (1 lower left, 2 upper left, 3 upper right, 4 lower right) outside the
// core, in row bands: each band is cleared or cut once by CopyErase, and a band crossing a
// core that does not reach the quadrant's inner edge gets its second run copied.
void WriteQuadrant(int q, const unsigned char* mask, unsigned char* dst, const Cut& k) {
  const bool left = q == 1 || q == 2;
  const int qx0 = left ? 0 : k.cx + 1, qx1 = left ? k.cx + 1 : k.W;
  // Rows follow the split of MakeRects: the centroid's row belongs to the lower left and the upper
  // right quadrant.
  const int qy0 = q == 1 ? k.cy : q == 4 ? k.cy + 1 : 0;
  const int qy1 = q == 2 ? k.cy : q == 3 ? k.cy + 1 : k.H;
  // Sorting the limits of quadrant and core gives up to five bands in which neither changes. With
  // H = 10, cy = 4, core rows 3 to 6 and q = 1, the edges are 0, 3, 4, 7, 10, 10: two bands to
  // clear, one beside the core and one plain.
  int edges[6] = {0, qy0, qy1, k.ky0, k.ky1, k.H};
  std::sort(edges, edges + 6);
  const size_t W = static_cast<size_t>(k.W);
  const short w = static_cast<short>(k.W);
  for (int i = 0; i < 5; ++i) {
    const int s = edges[i], e = edges[i + 1];
    if (s >= e) continue;
    unsigned char* d = dst + s * W;
    const unsigned char* m = mask + s * W;
    const short rows = static_cast<short>(e - s);
    // Bands outside the quadrant's rows are cleared, so together the bands write the whole plane.
    if (s < qy0 || s >= qy1) {
      std::memset(d, 0, W * (e - s));
      continue;
    }
    const bool core = s >= k.ky0 && s < k.ky1 && k.kx1 > k.kx0;
    if (left) {
      // A left quadrant keeps the columns before the split, which moves back to the core's left
      // edge in core rows. The erased rest includes the core.
      const int split = core ? std::min(qx1, k.kx0) : qx1;
      CopyErase<0>(d, m, w, rows, static_cast<short>(split));
      if (core && k.kx1 < qx1)
        for (int y = 0; y < e - s; ++y) std::memcpy(d + y * W + k.kx1, m + y * W + k.kx1, qx1 - k.kx1);
    } else {
      // The mirror case: the right quadrants erase up to the core's right edge and keep what
      // follows.
      const int split = core ? std::max(qx0, k.kx1) : qx0;
      CopyErase<1>(d, m, w, rows, static_cast<short>(std::min(split, k.W)));
      if (core && k.kx0 > qx0)
        for (int y = 0; y < e - s; ++y) std::memcpy(d + y * W + qx0, m + y * W + qx0, k.kx0 - qx0);
    }
  }
}

}  // namespace

// Type 1 clears each row before split and copies the rest; type 0 copies before split and clears
// the rest. The whole row is written either way. A split outside the row is clamped, and the
// buffers must not overlap, because memcpy is used.
template <int copy_erase_type>
void CopyErase(unsigned char* dst, const unsigned char* src, short width, short rows, short split) {
  if (rows <= 0 || width <= 0) return;
  const int s = std::min<int>(std::max<int>(split, 0), width);
  for (int y = 0; y < rows; ++y) {
    unsigned char* d = dst + static_cast<size_t>(y) * width;
    const unsigned char* m = src + static_cast<size_t>(y) * width;
    if (copy_erase_type == 1) {
      std::memset(d, 0, s);
      std::memcpy(d + s, m + s, width - s);
    } else {
      std::memcpy(d, m, s);
      std::memset(d + s, 0, width - s);
    }
  }
}
// The template's body is in this source file, so the two types in use are instantiated here for
// other files to link against.
template void CopyErase<0>(unsigned char*, const unsigned char*, short, short, short);
template void CopyErase<1>(unsigned char*, const unsigned char*, short, short, short);

// Gives a source position in 1/1024 pixel from a map value relative to the centre; the y map
// points upwards and is therefore subtracted. With Ws = 100 and mx = 2048, X is 51200 + 2048 =
// 53248, column 52. The lower limit of one whole pixel lets Sites step one column back, and at the
// upper limit the fraction is 0, so Bilinear reads nothing past the edge.
void CDSourcePosition(int mx, int my, int Ws, int Hs, int* X, int* Y) {
  const long long x = static_cast<long long>(Ws / 2) * 1024 + mx;
  const long long y = static_cast<long long>(Hs / 2) * 1024 - my;
  *X = static_cast<int>(std::min<long long>(std::max<long long>(x, 1024), (Ws - 1) * 1024LL));
  *Y = static_cast<int>(std::min<long long>(std::max<long long>(y, 1024), (Hs - 1) * 1024LL));
}

namespace {

// CDSourcePosition for one source size in 32-bit arithmetic: the map value is clamped
// before the centre is added, which gives the same position. Sizes whose positions do not
// fit 32 bits take the 64-bit form.
class SourcePosition {
 public:
  // Below 65536 the centre and the limits fit 32 bits. With Ws = 100 the map value is limited to
  // -50176 to 50176 and the centre 51200 is added, so 60000 gives 101376, column 99. Saturated map
  // values cannot overflow the addition for this reason.
  SourcePosition(int Ws, int Hs)
      : Ws_(Ws), Hs_(Hs), fast_(Ws >= 1 && Hs >= 1 && Ws < 65536 && Hs < 65536) {
    if (!fast_) return;
    bx_ = (Ws / 2) * 1024;
    by_ = (Hs / 2) * 1024;
    lox_ = 1024 - bx_;
    hix_ = (Ws - 1) * 1024 - bx_;
    // The y limits are mirrored because the map value is subtracted: the largest my gives the
    // topmost row.
    loy_ = by_ - (Hs - 1) * 1024;
    hiy_ = by_ - 1024;
  }
  void operator()(int mx, int my, int* X, int* Y) const {
    if (!fast_) return CDSourcePosition(mx, my, Ws_, Hs_, X, Y);
    *X = std::min(std::max(mx, lox_), hix_) + bx_;
    *Y = by_ - std::max(std::min(my, hiy_), loy_);
  }

 private:
  int Ws_, Hs_;
  bool fast_;
  int bx_ = 0, by_ = 0, lox_ = 0, hix_ = 0, loy_ = 0, hiy_ = 0;
};

// Where one output pixel samples the source: the lattice of site A (even row and column)
// and of site B (the other parity on its own row), each as the top-left offset, the
// steps to the right and lower neighbours (0 past the last row or column) and the Q11
// weights.
struct SitePair {
  // Offsets and steps are in bytes of one plane, so a pair found once can be used on all planes of
  // the same size. Weights run from 0 to 2047, the distance to a lattice neighbour two pixels
  // away.
  size_t oA, oB;
  int dxA, dyA, dxB, dyB;
  int txA, tyA, txB, tyB;
};

inline SitePair Sites(const SourcePosition& position, int mx, int my, int Ws, int Hs) {
  int X, Y;
  position(mx, my, &X, &Y);
  const int xi = X >> 10, yi = Y >> 10, fy = Y & 1023;
  // Site A takes the even row and column at or before the position, so xi = 5, yi = 6 gives column
  // 4, row 6.
  const int ya = yi - (yi & 1), xa = xi - (xi & 1);
  // Site B needs a column whose parity differs from that of its row. For xi = 5, yi = 6 that is
  // column 5 itself; for xi = 4, yi = 6 it is column 3. The column stays at 0 or above because xi
  // is at least 1.
  const int xb = ((xi + yi) & 1) ? xi : xi - 1;
  SitePair p;
  p.oA = static_cast<size_t>(ya) * Ws + xa;
  p.oB = static_cast<size_t>(yi) * Ws + xb;
  // A neighbour past the edge gets step 0, so Site reads the same sample again and stays inside
  // the plane.
  p.dxA = xa + 2 <= Ws - 1 ? 2 : 0;
  p.dyA = ya + 2 <= Hs - 1 ? 2 * Ws : 0;
  p.dxB = xb + 2 <= Ws - 1 ? 2 : 0;
  p.dyB = yi + 2 <= Hs - 1 ? 2 * Ws : 0;
  p.txA = X - 1024 * xa;
  p.tyA = Y - 1024 * ya;
  p.txB = X - 1024 * xb;
  // Site B's upper row is the position's own row, so this weight stays below 1024.
  p.tyB = fy;
  return p;
}

// One colour-site value: the lattice neighbours lie two pixels apart, weights in 1/2048.
// A neighbour beyond the last row or column repeats the last sample of the same lattice
// (its step is 0).
inline int Site(const unsigned char* s, size_t o, int dx, int dy, int tx, int ty) {
  // The halved difference matches the spacing of two pixels. For a = 100, b = 200 and tx = 1024,
  // one pixel of the way, T is 102400 + 51200 = 153600, which ends as 150.
  const int a = s[o], b = s[o + dx], c = s[o + dy], d = s[o + dy + dx];
  const int T = 1024 * a + ((((1024 * b - 1024 * a) >> 1) * tx) >> 10);
  const int B = 1024 * c + ((((1024 * d - 1024 * c) >> 1) * tx) >> 10);
  return (T + ((ty * ((B - T) >> 1)) >> 10)) >> 10;
}

// Output columns [first, end) of n planes at once: the source position of each pixel is
// found once for all planes, and a band of columns is walked row by row so that each
// output row gets a run of adjacent bytes rather than one byte per column.
template <class T>
void CorrectColumns(int first, int end, const unsigned char* const* src, int n, int Ws, int Hs, T* const* outA,
                    T* const* outB, int W, int H, const int* mapX, const int* mapY) {
  constexpr int kBand = 16;
  const SourcePosition position(Ws, Hs);
  for (int c0 = first; c0 < end; c0 += kBand) {
    const int c1 = std::min(end, c0 + kBand);
    // Rows 0 and H - 1 have no map entries and are not written; callers pass columns 1 to W - 2
    // for the same reason.
    for (int r = 1; r < H - 1; ++r) {
      const size_t row = static_cast<size_t>(r) * W;
      for (int c = c0; c < c1; ++c) {
        const size_t e = Entry(c, r, H);
        const SitePair q = Sites(position, mapX[e], mapY[e], Ws, Hs);
        for (int p = 0; p < n; ++p) {
          outA[p][row + c] = static_cast<T>(Site(src[p], q.oA, q.dxA, q.dyA, q.txA, q.tyA));
          outB[p][row + c] = static_cast<T>(Site(src[p], q.oB, q.dxB, q.dyB, q.txB, q.tyB));
        }
      }
    }
  }
}

}  // namespace

// The one-plane form of CorrectColumns, with sizes taken from the matrices. The return value is
// constant and carries no status.
template <class T>
bool QFXColorOperationINT16::ColorAndDistortionCorrection_par(int first, int end, QFXMatrix<T>* in,
                                                              QFXMatrix<T>* outA, QFXMatrix<T>* outB, int* mapX,
                                                              int* mapY) {
  const unsigned char* s = in->real;
  T* a = outA->real;
  T* b = outB->real;
  CorrectColumns<T>(first, end, &s, 1, static_cast<int>(in->cols), static_cast<int>(in->rows), &a, &b,
                    static_cast<int>(outA->cols), static_cast<int>(outA->rows), mapX, mapY);
  return false;
}

// Interpolates between directly adjacent pixels, unlike the colour correction with its two-pixel
// lattices, because a mask has no colour sites. Columns in [first, end) must be interior ones.
template <class T>
bool QFXColorOperationINT16::ApplyBarrelCorrection_par(int first, int end, QFXMatrix<T>* out, QFXMatrix<T>* in,
                                                       int* mapX, int* mapY) {
  const int Ws = static_cast<int>(in->cols), Hs = static_cast<int>(in->rows);
  const int W = static_cast<int>(out->cols), H = static_cast<int>(out->rows);
  const SourcePosition position(Ws, Hs);
  // Bands of columns walked row by row, as in the colour correction.
  constexpr int kBand = 16;
  for (int c0 = first; c0 < end; c0 += kBand) {
    const int c1 = std::min(end, c0 + kBand);
    for (int r = 1; r < H - 1; ++r) {
      T* o = out->real + static_cast<size_t>(r) * W;
      for (int c = c0; c < c1; ++c) {
        const size_t e = Entry(c, r, H);
        int X, Y;
        position(mapX[e], mapY[e], &X, &Y);
        // The upper bits of X and Y select the top-left pixel and the lower ten are the blend
        // weights.
        const size_t at = static_cast<size_t>(Y >> 10) * Ws + (X >> 10);
        o[c] = static_cast<T>(Bilinear(in->real, at, Ws, X & 1023, Y & 1023));
      }
    }
  }
  return true;
}

template bool QFXColorOperationINT16::ColorAndDistortionCorrection_par<unsigned char>(
    int, int, QFXMatrix<unsigned char>*, QFXMatrix<unsigned char>*, QFXMatrix<unsigned char>*, int*, int*);
template bool QFXColorOperationINT16::ApplyBarrelCorrection_par<unsigned char>(int, int, QFXMatrix<unsigned char>*,
                                                                               QFXMatrix<unsigned char>*, int*,
                                                                               int*);

// Creation takes no lock, so the first call must not run at the same time as another call or the
// destruction.
IQFXCDCorrectionAPI* GetQFXCDCorrectionAPI() {
  if (g_pCDCorrection == nullptr) g_pCDCorrection = new QFXCDCorrectionAPI();
  return g_pCDCorrection;
}

// Pointers handed out earlier become invalid here. Clearing the global lets a later request create
// a fresh object without maps.
void DestroyQFXCDCorrectionAPI() {
  if (g_pCDCorrection == nullptr) return;
  delete g_pCDCorrection;
  g_pCDCorrection = nullptr;
}

namespace cdtesting {
void SetQuadrantTaskHook(void (*hook)(int)) { g_quadrantHook = hook; }
}  // namespace cdtesting

QFXCDCorrectionAPI::~QFXCDCorrectionAPI() {
  std::free(m_mapX);
  std::free(m_mapY);
  // The table belongs to the CDInit2 ... CDRelease2 cycle; a cycle left open is closed here.
  std::free(m_lut);
}

// Checks that maps exist for exactly this output size, that the grid has interior pixels, and that
// the source is large enough for a valid clamp range and small enough for the 32-bit positions.
bool QFXCDCorrectionAPI::MapsFit(int Ws, int Hs, int W, int H) const {
  return m_mapX && m_mapY && W == m_W && H == m_H && W >= 3 && H >= 3 && Ws >= 2 && Hs >= 2 && Ws < 65536 &&
         Hs < 65536;
}

// Builds the maps for a W x H output grid from the pair k: k[0] weighs the radial term, k[1] the
// linear one. Returns 1 on success and 0 on failure. The stored size is zeroed first and set last,
// so MapsFit refuses the maps after a failed call.
int QFXCDCorrectionAPI::CDInit(int W, int H, int* k) {
  // A grid the rectangles cannot describe, or no pair, leaves the object without maps.
  m_W = m_H = 0;
  if (k == nullptr || W < 3 || H < 3 || W > 32767 || H > 32767) return 0;
  std::free(m_mapX);
  std::free(m_mapY);
  const size_t n = static_cast<size_t>(W - 2) * static_cast<size_t>(H - 2);
  m_mapX = static_cast<int*>(std::malloc(n * sizeof(int)));
  m_mapY = m_mapX ? static_cast<int*>(std::malloc(n * sizeof(int))) : nullptr;
  if (m_mapX == nullptr || m_mapY == nullptr) return 0;
  const long long kr = k[0], ks = k[1];
  int* mx = m_mapX;
  int* my = m_mapY;
  // Products in 64 (and 128) bits: a calibration pair far from the defaults would wrap 32.
  RunRange(1, W - 1, [&](int first, int end) {
    for (int c = first; c < end; ++c) {
      for (int r = 1; r < H - 1; ++r) {
        // The row offset u feeds the x map and the column offset v the y map, so output rows run
        // along source columns. With W = H = 100, r = 70, c = 60 and the pair (0, 1024), mx is
        // 20480 and my is -10240; in a 200 x 200 source that is column 120, row 110.
        const int u = r - H / 2, v = W / 2 - c;
        const int theta = QFXMathINT16::ATanINT16(v, u);
        const long long rho = static_cast<long long>(u) * u + static_cast<long long>(v) * v;
        // The correction grows with the squared distance from the centre and is split along the
        // angle; the division by 10000 is the unit of k[0].
        const __int128 radial = static_cast<__int128>(rho) * kr;
        const size_t e = Entry(c, r, H);
        mx[e] = SaturateInt(static_cast<__int128>(u) * ks + radial * QFXMathINT16::CosINT16(theta) / 10000);
        my[e] = SaturateInt(static_cast<__int128>(v) * ks + radial * QFXMathINT16::SinINT16(theta) / 10000);
      }
    }
  });
  m_W = W;
  m_H = H;
  return 1;
}

namespace {

// Bounds the pointer arrays that CDProcess keeps on the stack for the joint pass.
constexpr int kJointPlanes = 8;

bool Apart(const unsigned char* p, size_t np, const unsigned char* q, size_t nq) {
  // The addresses are compared as integers, since relational comparison of pointers into different
  // arrays has no defined order. Ranges that merely touch count as apart.
  const auto x = reinterpret_cast<uintptr_t>(p), y = reinterpret_cast<uintptr_t>(q);
  return x + np <= y || y + nq <= x;
}

}  // namespace

// Resamples n consecutive planes into two outputs, one for each colour site. Unusable arguments
// return 0, the same value as a finished run; kCDBuffersOverlap means that an output overlaps the
// input and nothing was written. The border pixels of the outputs keep their old content.
int QFXCDCorrectionAPI::CDProcess(unsigned char* in, int Ws, int Hs, int n, unsigned char* outSiteA,
                                  unsigned char* outSiteB, int W, int H) {
  if (in == nullptr || outSiteA == nullptr || outSiteB == nullptr || n < 1 || !MapsFit(Ws, Hs, W, H)) return 0;
  const size_t source = static_cast<size_t>(Ws) * Hs, output = static_cast<size_t>(W) * H;
  if (!Apart(in, source * n, outSiteA, output * n) || !Apart(in, source * n, outSiteB, output * n))
    return kCDBuffersOverlap;
  // Outputs apart from each other too: every plane in one pass, with the same result as
  // plane after plane.
  if (n <= kJointPlanes && Apart(outSiteA, output * n, outSiteB, output * n)) {
    const unsigned char* src[kJointPlanes];
    unsigned char* a[kJointPlanes];
    unsigned char* b[kJointPlanes];
    for (int p = 0; p < n; ++p) {
      src[p] = in + p * source;
      a[p] = outSiteA + p * output;
      b[p] = outSiteB + p * output;
    }
    RunRange(1, W - 1, [&](int first, int end) {
      CorrectColumns<unsigned char>(first, end, src, n, Ws, Hs, a, b, W, H, m_mapX, m_mapY);
    });
    return 0;
  }
  // Taken when there are more than kJointPlanes planes or the two outputs overlap each other:
  // planes are then finished strictly in order.
  for (int p = 0; p < n; ++p) {
    QFXMatrix<unsigned char> src, a, b;
    src.Init(Ws, Hs, in + p * source);
    a.Init(W, H, outSiteA + p * output);
    b.Init(W, H, outSiteB + p * output);
    RunRange(1, W - 1, [&](int first, int end) {
      QFXColorOperationINT16::ColorAndDistortionCorrection_par<unsigned char>(first, end, &src, &a, &b, m_mapX,
                                                                             m_mapY);
    });
  }
  return 0;
}

// The single-plane counterpart for masks, with the same return values and the same untouched
// border as CDProcess.
int QFXCDCorrectionAPI::CDProcessMask(unsigned char* mask, int Ws, int Hs, unsigned char* out, int W, int H) {
  if (mask == nullptr || out == nullptr || !MapsFit(Ws, Hs, W, H)) return 0;
  if (!Apart(mask, static_cast<size_t>(Ws) * Hs, out, static_cast<size_t>(W) * H)) return kCDBuffersOverlap;
  QFXMatrix<unsigned char> src, dst;
  src.Init(Ws, Hs, mask);
  dst.Init(W, H, out);
  RunRange(1, W - 1, [&](int first, int end) {
    QFXColorOperationINT16::ApplyBarrelCorrection_par<unsigned char>(first, end, &dst, &src, m_mapX, m_mapY);
  });
  return 0;
}

int QFXCDCorrectionAPI::CDGetColorPlanes(unsigned char*, int, int, int, unsigned char*, unsigned char*,
                                         unsigned char*) {
  return 0;
}

// Writes five planes of W * H bytes to out: the core first, then quadrants 1 to 4. The rectangles
// are local, so this works without CDInit2 and leaves the stored ones unchanged.
int QFXCDCorrectionAPI::CDMakePartialMask(unsigned char* mask, int W, int H, void* out, int p) {
  if (mask == nullptr || out == nullptr || W < 1 || H < 1 || W > 32767 || H > 32767) return 0;
  uint32_t a, b, c;
  SerialSums(mask, W, H, &a, &b, &c);
  int cx, cy;
  ClampCentroid(a, b, c, W, H, p, &cx, &cy);
  rect<short> r[5];
  MakeRects(W, H, cx, cy, p, r);
  const Cut k = CutFrom(r, W, H);
  unsigned char* planes = static_cast<unsigned char*>(out);
  const size_t plane = static_cast<size_t>(W) * H;
  WriteCore(mask, planes, k);
  for (int q = 1; q <= 4; ++q) WriteQuadrant(q, mask, planes + q * plane, k);
  return 0;
}

// Computes the rectangles alone, with the sums spread over the pool. Without a mask or with an
// empty frame, rects keeps its old values.
void QFXCDCorrectionAPI::CDMakePartialMaskRects(const unsigned char* mask, const size<short>& frame, int p,
                                                rect<short> (&rects)[5]) {
  const int W = frame.width, H = frame.height;
  if (mask == nullptr || W < 1 || H < 1) return;
  // Each range sums in locals and touches the shared atomics once at its end. Unsigned wrapping
  // makes the totals independent of how the rows were divided.
  std::atomic<uint32_t> ta{0}, tb{0}, tc{0};
  RunRange(0, H, [&](int first, int end) {
    uint32_t sa = 0, sb = 0, sc = 0;
    for (int y = first; y < end; ++y) {
      const unsigned char* row = mask + static_cast<size_t>(y) * W;
      for (int x = 0; x < W; ++x) {
        sa += row[x] * static_cast<uint32_t>(x);
        sb += row[x] * static_cast<uint32_t>(y);
        sc += row[x];
      }
    }
    ta += sa;
    tb += sb;
    tc += sc;
  });
  int cx, cy;
  ClampCentroid(ta.load(), tb.load(), tc.load(), W, H, p, &cx, &cy);
  MakeRects(W, H, cx, cy, p, rects);
}

// Finds, for each source rectangle, the box of output pixels whose source position falls into it.
// In the resulting boxes x counts output rows and y output columns, the opposite of the input
// rectangles; ApplyBarrelCorrection2 reads them that way.
void QFXCDCorrectionAPI::CalculateBarrelCorrectionScaledRects(const size<short>& source, const size<short>& output,
                                                              const rect<short> (&in)[5], rect<short> (&out)[5]) {
  // The boxes start inverted so that the first hit sets both ends. A box without hits stays
  // inverted after the final increment and is treated as empty later.
  for (rect<short>& b : out) b = {32767, 32767, -32768, -32768};
  if (MapsFit(source.width, source.height, output.width, output.height)) {
    const int Ws = source.width, Hs = source.height, Wo = output.width, Ho = output.height;
    const SourcePosition position(Ws, Hs);
    // The boxes grow in locals: grid rows and columns fit the 16-bit bounds.
    const int cx0 = in[0].x0, cx1 = in[0].x1, cy0 = in[0].y0, cy1 = in[0].y1;
    // These are cx + 1, cy and cy + 1, the same uneven split of the left and right sides as in
    // MakeRects.
    const int splitX = in[3].x0, splitUpper = in[1].y0, splitLower = in[4].y0;
    int x0[5], y0[5], x1[5], y1[5];
    for (int q = 0; q < 5; ++q) {
      x0[q] = y0[q] = 32767;
      x1[q] = y1[q] = -32768;
    }
    for (int c = 1; c < Wo - 1; ++c) {
      // Within a column only the rows change; the column joins each box it hit.
      int r0[5] = {32767, 32767, 32767, 32767, 32767}, r1[5] = {-32768, -32768, -32768, -32768, -32768};
      // Interior rows of one column lie next to each other in the maps, so one pointer serves the
      // whole column.
      const int* mx = m_mapX + Entry(c, 1, Ho);
      const int* my = m_mapY + Entry(c, 1, Ho);
      for (int r = 1; r < Ho - 1; ++r) {
        int X, Y;
        position(mx[r - 1], my[r - 1], &X, &Y);
        const int xi = X >> 10, yi = Y >> 10;
        // The core is tested separately from the quadrants, so a pixel can grow box 0 and one of
        // the boxes 1 to 4.
        if (cx0 <= xi && xi < cx1 && cy0 <= yi && yi < cy1) {
          r0[0] = std::min(r0[0], r);
          r1[0] = std::max(r1[0], r);
        }
        const int q = xi < splitX ? (yi < splitUpper ? 2 : 1) : (yi >= splitLower ? 4 : 3);
        r0[q] = std::min(r0[q], r);
        r1[q] = std::max(r1[q], r);
      }
      for (int q = 0; q < 5; ++q) {
        if (r1[q] < r0[q]) continue;
        x0[q] = std::min(x0[q], r0[q]);
        x1[q] = std::max(x1[q], r1[q]);
        y0[q] = std::min(y0[q], c);
        y1[q] = std::max(y1[q], c);
      }
    }
    for (int q = 0; q < 5; ++q)
      out[q] = {static_cast<short>(x0[q]), static_cast<short>(y0[q]), static_cast<short>(x1[q]),
                static_cast<short>(y1[q])};
  }
  for (rect<short>& b : out) {
    // Minimum and maximum are inclusive; adding one makes the end exclusive, as in the other
    // rectangles.
    b.x1 = static_cast<short>(b.x1 + 1);
    b.y1 = static_cast<short>(b.y1 + 1);
  }
}

// Needs maps from CDInit for the same W and H. The mask rectangles are stored even if the maps do
// not fit, but the result is then false and no new table is built.
bool QFXCDCorrectionAPI::CDInit2(const unsigned char* mask, int Ws, int Hs, int W, int H, const int*, int p) {
  if (mask == nullptr || Ws < 2 || Hs < 2 || Ws > 32767 || Hs > 32767) return false;
  const size<short> source{static_cast<short>(Ws), static_cast<short>(Hs)};
  CDMakePartialMaskRects(mask, source, p, m_maskRects);
  const bool fits = MapsFit(Ws, Hs, W, H);
  // A size of zero fails the check in the next call, which leaves all scaled boxes empty.
  const size<short> output{static_cast<short>(fits ? W : 0), static_cast<short>(fits ? H : 0)};
  CalculateBarrelCorrectionScaledRects(source, output, m_maskRects, m_scaledRects);
  if (!fits) return false;
  CDRelease2();
  const int n = (W - 2) * (H - 2);
  m_lut = static_cast<BarrelLutEntry*>(std::malloc(static_cast<size_t>(n) * sizeof(BarrelLutEntry)));
  if (m_lut == nullptr) return false;
  BarrelLutEntry* lut = m_lut;
  const SourcePosition position(Ws, Hs);
  RunRange(0, n, [&](int first, int end) {
    // e runs in the order of Entry, so ApplyBarrelCorrection2 can look up a pixel by column and
    // row.
    for (int e = first; e < end; ++e) {
      int X, Y;
      position(m_mapX[e], m_mapY[e], &X, &Y);
      // The source sides are at most 32767 here, so the offset fits 32 bits.
      lut[e].offset = static_cast<uint32_t>(Ws) * static_cast<uint32_t>(Y >> 10) + static_cast<uint32_t>(X >> 10);
      lut[e].fx = static_cast<uint16_t>(X & 1023);
      lut[e].fy = static_cast<uint16_t>(Y & 1023);
    }
  });
  m_lutWs = Ws;
  m_lutHs = Hs;
  return true;
}

// Clearing the pointer makes a repeated call harmless and ApplyBarrelCorrection2 return at once
// until the next CDInit2.
void QFXCDCorrectionAPI::CDRelease2() {
  std::free(m_lut);
  m_lut = nullptr;
  m_lutWs = m_lutHs = 0;
}

void QFXCDCorrectionAPI::CDProcessMask2(const unsigned char* src, int Ws, int Hs, unsigned char* dst, int W, int H,
                                        const rect<short>& area) {
  ApplyBarrelCorrection2(src, Ws, Hs, dst, W, H, area);
}

void QFXCDCorrectionAPI::ApplyBarrelCorrection2(const unsigned char* src, int Ws, int Hs, unsigned char* dst, int W,
                                                int H, rect<short> area) {
  // The table's offsets hold only for the source it was built for.
  // A destination over the source would feed written samples back in.
  if (src == nullptr || dst == nullptr || m_lut == nullptr || Ws != m_lutWs || Hs != m_lutHs ||
      !MapsFit(Ws, Hs, W, H) || !Apart(src, static_cast<size_t>(Ws) * Hs, dst, static_cast<size_t>(W) * H))
    return;
  // x bounds are output rows and y bounds output columns. Border pixels have no table entry, so
  // starts move up to 1 and ends down to H - 1 and W - 1: with W = 100, a y1 of 100 becomes 99.
  // Pixels outside the area keep their content.
  const int x0 = area.x0 <= 0 ? 1 : area.x0, y0 = area.y0 <= 0 ? 1 : area.y0;
  const int x1 = std::min<int>(area.x1, H - 1), y1 = std::min<int>(area.y1, W - 1);
  if (x1 <= x0 || y1 <= y0) return;
  const BarrelLutEntry* lut = m_lut;
  RunRange(y0, y1, [&](int first, int end) {
    // Bands of columns walked row by row, as in the colour correction.
    constexpr int kBand = 16;
    for (int c0 = first; c0 < end; c0 += kBand) {
      const int c1 = std::min(end, c0 + kBand);
      for (int r = x0; r < x1; ++r) {
        unsigned char* o = dst + static_cast<size_t>(r) * W;
        for (int c = c0; c < c1; ++c) {
          const BarrelLutEntry& t = lut[Entry(c, r, H)];
          o[c] = static_cast<unsigned char>(Bilinear(src, t.offset, Ws, t.fx, t.fy));
        }
      }
    }
  });
}

// Cuts the mask with the rectangles CDInit2 stored, without measuring the centroid again, so
// CDInit2 has to come first. out takes five planes, laid out as in CDMakePartialMask.
void QFXCDCorrectionAPI::CDMakePartialMask2(const unsigned char* mask, int W, int H, unsigned char* out, int) {
  if (mask == nullptr || out == nullptr || W < 1 || H < 1 || W > 32767 || H > 32767) return;
  // Rectangles of another frame size are brought inside this one: nothing is written outside.
  const Cut k = CutFrom(m_maskRects, W, H);
  const size_t plane = static_cast<size_t>(W) * H;
  WriteCore(mask, out, k);
  auto quadrant = [&](int q) {
    if (g_quadrantHook) g_quadrantHook(q);
    // Quadrant q has plane q to itself, so the four can be written at the same time.
    WriteQuadrant(q, mask, out + q * plane, k);
  };
  if (parallel::s) {
    parallel::scheduler::work_list tasks;
    tasks.push_back({quadrant, 1, 5});
    parallel::s->run_tasks(tasks, true);
  } else {
    for (int q = 1; q <= 4; ++q) quadrant(q);
  }
}

// An index above 4 falls back to the core. The reference is to a member, so the next CDInit2
// changes what it shows.
const rect<short>& QFXCDCorrectionAPI::GetNonEmptyPartialMaskArea(unsigned i) { return m_maskRects[i < 5 ? i : 0]; }

// The boxes use x for output rows and y for output columns, the form CDProcessMask2 expects as its
// area.
const rect<short>& QFXCDCorrectionAPI::GetScaledMapProcessArea(unsigned i) { return m_scaledRects[i < 5 ? i : 0]; }
