// Mask regions of the pre-processing API: the half-size finger mask is split by its
// major-axis line and the cross line through its centroid into labels 1..4 (1 below left,
// 2 above left, 3 above right, 4 below right; "above" = smaller row numbers) and into
// four quadrant planes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/formation/QFXPreProcAPI.h"
#include "engine/imgmath/QFXMorph.h"
#include "engine/imgmath/QFXNumeric.h"

namespace {

using MB = QFXMatrix<unsigned char>;
using MU = QFXMatrix<unsigned short>;

// floor(v + 0.5) as unsigned, negative values giving 0.
unsigned RoundIndex(float v) { return QFX::TruncToInt<unsigned>(static_cast<double>(v) + 0.5); }

// Writes labels: mask * region.
struct LabelPainter {
  MB* labels;
  MB* mask;
  void Two(unsigned row, unsigned x, unsigned left, unsigned right) const {
    const unsigned cols = mask->cols, n = std::min(x + 1, cols);
    unsigned char* d = labels->real + uint64_t{row} * cols;
    const unsigned char* s = mask->real + uint64_t{row} * cols;
    QFXPreProcAPI::MaskLineCopy(d, s, n, static_cast<unsigned char>(left));
    QFXPreProcAPI::MaskLineCopy(d + n, s + n, cols - n, static_cast<unsigned char>(right));
  }
  // Regions are numbered 1 to 4 here, but Label3Col takes them from 0 and adds the one back. The
  // casts lose nothing, since Split refuses masks of more than 65535 rows or columns.
  int Three(unsigned row, unsigned c1, unsigned r1, unsigned c2, unsigned r2, unsigned c3, unsigned r3) const {
    return QFXPreProcAPI::Label3Col(labels, mask, static_cast<unsigned short>(row), static_cast<unsigned short>(c1),
                                    static_cast<unsigned char>(r1 - 1), static_cast<unsigned short>(c2),
                                    static_cast<unsigned char>(r2 - 1), static_cast<unsigned short>(c3),
                                    static_cast<unsigned char>(r3 - 1));
  }
};

// Copies the mask bytes into plane region - 1.
struct QuadrantPainter {
  QFXCube<unsigned char>* quadrants;
  MB* mask;
  void Two(unsigned row, unsigned x, unsigned left, unsigned right) const {
    const unsigned cols = mask->cols, n = std::min(x + 1, cols);
    const uint64_t at = uint64_t{row} * cols;
    std::memcpy(quadrants->planes[left - 1]->real + at, mask->real + at, n);
    std::memcpy(quadrants->planes[right - 1]->real + at + n, mask->real + at + n, cols - n);
  }
  int Three(unsigned row, unsigned c1, unsigned r1, unsigned c2, unsigned r2, unsigned c3, unsigned r3) const {
    return QFXPreProcAPI::Paint3Col(quadrants, mask, static_cast<unsigned short>(row), static_cast<unsigned short>(c1),
                                    r1 - 1, static_cast<unsigned short>(c2), r2 - 1, static_cast<unsigned short>(c3),
                                    r3 - 1);
  }
};

}  // namespace

// Fits an axis to the nonzero pixels from their second moments. The slope is rows climbed per
// column to the right, so it is positive when row numbers fall. Ten pixels are the minimum; below
// that it returns 1 with slope 0 and the centroid outputs unwritten.
int QFXPreProcAPI::CalcOrientation(unsigned* rowCentroid, unsigned* colCentroid, float* slope, MB* mask) {
  if (slope) *slope = 0;
  if (!mask || !mask->real) return 1;
  uint64_t n = 0, sr = 0, sc = 0, srr = 0, scc = 0, src = 0;
  for (unsigned r = 0; r < mask->rows; ++r)
    for (unsigned c = 0; c < mask->cols; ++c)
      if (mask->real[uint64_t{r} * mask->cols + c]) {
        ++n;
        sr += r;
        sc += c;
        srr += uint64_t{r} * r;
        scc += uint64_t{c} * c;
        src += uint64_t{r} * c;
      }
  if (n <= 9) return 1;
  const float fn = static_cast<float>(n);
  const float mr = static_cast<float>(sr) / fn, mc = static_cast<float>(sc) / fn;
  const float err = static_cast<float>(srr) / fn, ecc = static_cast<float>(scc) / fn;
  const float erc = static_cast<float>(src) / fn;
  const unsigned cr = QFX::TruncToInt<unsigned>(static_cast<double>(mr) + 0.5);
  const unsigned cc = QFX::TruncToInt<unsigned>(static_cast<double>(mc) + 0.5);
  if (rowCentroid) *rowCentroid = cr;
  if (colCentroid) *colCentroid = cc;
  const float fr = static_cast<float>(cr), fc = static_cast<float>(cc);
  // Second moments about the rounded centroid.
  const float urr = err - 2 * mr * fr + fr * fr;
  const float ucc = ecc - 2 * mc * fc + fc * fc;
  const float urc = erc - mr * fc - mc * fr + fr * fc;
  const float T = urr + ucc, D = urr * ucc - urc * urc;
  // Rounding may push the discriminant of a symmetric spread just below zero.
  const float disc = std::max(T * T - 4 * D, 0.0f);
  const auto l1 = static_cast<float>((static_cast<double>(T) + std::sqrt(static_cast<double>(disc))) / 2);
  float s = 0;
  if (l1 != 0) {
    const float l2 = D / l1;
    // Spreads that differ by less than a thousandth of their sum count as round. When l1 nearly
    // equals urr the divisor l1 - urr vanishes, so 1000 stands in. Otherwise, urr = ucc = 5 and
    // urc = -3 give T = 10, D = 16, l1 = 8, l2 = 2 and slope 3 / 3 = 1.
    if (std::fabs(l1 - l2) * 1000 < std::fabs(l1 + l2))
      s = 0;  // no dominant direction
    else if (std::fabs(l1 - urr) * 1000 < std::fabs(urr))
      s = 1000;  // the major axis is vertical
    else
      s = -urc / (l1 - urr);
  }
  if (slope) *slope = s;
  return 0;
}

// A 0/1 mask yields the factor itself or 0. Larger mask values are multiplied and keep the low 8
// bits: 4 * 255 is stored as 252.
void QFXPreProcAPI::MaskLineCopy(unsigned char* dst, const unsigned char* src, unsigned n, unsigned char factor) {
  unsigned i = 0;
  for (; i + 16 <= n; i += 16)
    for (unsigned k = 0; k < 16; ++k) dst[i + k] = static_cast<unsigned char>(factor * src[i + k]);
  for (; i < n; ++i) dst[i] = static_cast<unsigned char>(factor * src[i]);
}

unsigned short QFXPreProcAPI::FindRow(MU* a, MU* b, unsigned short value) {
  if (!a || !b || !a->real || !b->real) return 0;
  const unsigned n = std::min(a->count, b->count);
  unsigned first = 0;
  while (first < n && b->real[first] != value) ++first;
  if (first == n) return 0;
  unsigned last = first;
  while (last + 1 < n && b->real[last + 1] == value) ++last;
  // A shallow line holds several columns on one row, and the middle one is returned: with b = 5,
  // 5, 5, 6 and a = 10, 11, 12, 13, value 5 gives index 1 and so 11. This relies on equal entries
  // of b being adjacent.
  return a->real[(first + last) / 2];
}

int QFXPreProcAPI::Label3Col(MB* labels, MB* mask, unsigned short row, unsigned short c1, unsigned char l1,
                             unsigned short c2, unsigned char l2, unsigned short c3, unsigned char l3) {
  // The columns are exclusive ends in rising order: 3, 7, 10 paint columns 0 to 2, 3 to 6 and 7 to
  // 9. Equal ends give an empty span; falling ones would turn a length into a huge unsigned count.
  if (c2 < c1 || c3 < c2) return 1;
  if (!labels || !mask || row >= mask->rows || c3 > mask->cols || labels->count != mask->count) return 1;
  const uint64_t at = uint64_t{row} * mask->cols;
  unsigned char* d = labels->real + at;
  const unsigned char* s = mask->real + at;
  MaskLineCopy(d, s, c1, static_cast<unsigned char>(l1 + 1));
  MaskLineCopy(d + c1, s + c1, c2 - c1, static_cast<unsigned char>(l2 + 1));
  MaskLineCopy(d + c2, s + c2, c3 - c2, static_cast<unsigned char>(l3 + 1));
  return 0;
}

int QFXPreProcAPI::Paint3Col(QFXCube<unsigned char>* quadrants, MB* mask, unsigned short row, unsigned short c1,
                             unsigned q1, unsigned short c2, unsigned q2, unsigned short c3, unsigned q3) {
  if (c2 < c1 || c2 > c3) return 1;
  if (!quadrants || !mask || row >= mask->rows || c3 > mask->cols) return 1;
  const unsigned planes = quadrants->PlaneCount();
  if (q1 >= planes || q2 >= planes || q3 >= planes || quadrants->planes[0]->count != mask->count) return 1;
  const uint64_t at = uint64_t{row} * mask->cols;
  const unsigned char* s = mask->real + at;
  std::memcpy(quadrants->planes[q1]->real + at, s, c1);
  std::memcpy(quadrants->planes[q2]->real + at + c1, s + c1, c2 - c1);
  std::memcpy(quadrants->planes[q3]->real + at + c2, s + c2, c3 - c2);
  return 0;
}

// Draws the major axis and its perpendicular through the centroid from border to border, then
// hands the rows to paint as two or three spans. Labels and planes share this code, so they agree
// on the boundaries.
template <class Paint>
int QFXPreProcAPI::Split(MB* mask, Paint paint) {
  const unsigned rows = mask->rows, cols = mask->cols;
  if (rows == 0 || cols == 0 || rows > 0xFFFF || cols > 0xFFFF) return 1;
  unsigned cr = 0, cc = 0;
  float slope = 0;
  // Too few pixels leave the centroid unset: the regions stay empty.
  if (CalcOrientation(&cr, &cc, &slope, mask) != 0) return 1;
  const float fr = static_cast<float>(cr), fc = static_cast<float>(cc);
  // The major line is row = cr - slope * (col - cc), the cross line col = cc + slope * (row - cr),
  // each taken at the image borders. For 100 rows, 80 columns, centroid (50, 40) and slope 0.5
  // this gives R0 = 70, R1 = 31, C0 = 15 and C1 = 65. Ends outside the image are moved to its
  // border.
  const unsigned R0 = std::min(rows - 1, RoundIndex(fr + slope * fc));
  const unsigned R1 = std::min(rows - 1, RoundIndex(fr - slope * static_cast<float>(cols - 1 - cc)));
  const unsigned C0 = std::min(cols - 1, RoundIndex(fc - fr * slope));
  const unsigned C1 = std::min(cols - 1, RoundIndex(fc + slope * static_cast<float>(rows - 1 - cr)));
  MU majorRows, majorCols, crossRows, crossCols;
  using U = unsigned short;
  if (!QFXMorph::BresenhamLine<U>(&majorRows, &majorCols, static_cast<U>(R0), 0, static_cast<U>(R1),
                                  static_cast<U>(cols - 1)) ||
      !QFXMorph::BresenhamLine<U>(&crossRows, &crossCols, 0, static_cast<U>(C0), static_cast<U>(rows - 1),
                                  static_cast<U>(C1)))
    return 1;
  const unsigned rStart = majorRows.real[0], rEnd = majorRows.real[majorRows.count - 1];
  const unsigned lo = std::min(rStart, rEnd), hi = std::max(rStart, rEnd);
  // Rows up to lo lie above the major line across the whole width and rows past hi below it, so
  // only the cross line divides them. A level line has lo == hi, and these two loops then paint
  // everything.
  for (unsigned row = 0; row <= lo; ++row) paint.Two(row, FindRow(&crossCols, &crossRows, static_cast<U>(row)), 2, 3);
  for (unsigned row = hi + 1; row < rows; ++row)
    paint.Two(row, FindRow(&crossCols, &crossRows, static_cast<U>(row)), 1, 4);
  int result = 0;
  // The centroid lies between the line's end rows; the bounds only keep the loops there.
  const unsigned upper = std::min(cr, hi);
  for (unsigned row = lo + 1; row <= upper && result == 0; ++row) {
    // Adding one turns the last column of a span into its exclusive end. On a falling line (rStart
    // < rEnd) the major line is met first above the centroid, giving 1, 2, 3; on a rising one the
    // cross line comes first, giving 2, 3, 4. The min and max keep the ends in order where
    // rounding would swap them.
    const unsigned x2 = FindRow(&crossCols, &crossRows, static_cast<U>(row)) + 1u;
    const unsigned x1 = FindRow(&majorCols, &majorRows, static_cast<U>(row)) + 1u;
    result = rStart < rEnd ? paint.Three(row, std::min(x1, x2), 1, x2, 2, cols, 3)
                           : paint.Three(row, x2, 2, std::max(x1, x2), 3, cols, 4);
  }
  // Below the centroid the two lines are met in the opposite order, so the regions run 1, 4, 3 or
  // 2, 1, 4. Starting past both cr and lo keeps rows from being painted twice.
  for (unsigned row = std::max(cr + 1, lo + 1); row <= hi && result == 0; ++row) {
    const unsigned x2 = FindRow(&crossCols, &crossRows, static_cast<U>(row)) + 1u;
    const unsigned x1 = FindRow(&majorCols, &majorRows, static_cast<U>(row)) + 1u;
    result = rStart < rEnd ? paint.Three(row, x2, 1, std::max(x1, x2), 4, cols, 3)
                           : paint.Three(row, std::min(x1, x2), 2, x2, 1, cols, 4);
  }
  return result == 0 ? 0 : 1;
}

int QFXPreProcAPI::PreProc_GetMaskLabels(MB* labels, MB* mask) {
  if (!labels || !mask || !labels->real || !mask->real || labels->rows != mask->rows || labels->cols != mask->cols)
    return 1;
  return Split(mask, LabelPainter{labels, mask});
}

// m_nRegions must be set before this call, because the cube has to hold exactly that many planes.
// An empty cube counts as success only for a mask without columns.
int QFXPreProcAPI::PreProc_GetMaskQuadrants(QFXCube<unsigned char>* quadrants, MB* mask) {
  if (!quadrants || !mask || !mask->real) return 1;
  const unsigned planes = quadrants->PlaneCount();
  if (planes == 0) return mask->cols != 0 ? 1 : 0;
  if (quadrants->planes[0]->rows != mask->rows || quadrants->planes[0]->cols != mask->cols) return 1;
  // The split paints four planes.
  if (planes != m_nRegions || planes < 4) return 1;
  return Split(mask, QuadrantPainter{quadrants, mask});
}
