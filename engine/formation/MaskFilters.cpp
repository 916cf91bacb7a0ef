/*
 * Cleans, erodes, measures, crops and resamples byte masks and planes held in flat row-major
 * buffers. The two region filters share one routine that shrinks the mask, may erode it, keeps
 * regions above an area limit, fills their holes and enlarges the result. Its temporaries are
 * owned matrices, while the result goes straight into the caller's buffer when one is given. The
 * entry points keep no state between calls.
 */
#include "engine/formation/MaskFilters.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXMorph.h"
#include "engine/imgmath/QFXNumeric.h"

namespace {

using MB = QFXMatrix<unsigned char>;

// An owned zeroed matrix; false when it cannot be allocated.
bool Zeroed(MB& m, unsigned cols, unsigned rows) {
  m.Init(cols, rows, nullptr);
  return m.real != nullptr && m.cols == cols && m.rows == rows;
}

// The regions of w (0/1) larger than t, added to keep. Labelling stops after 254 regions,
// so the pixels it left at 1 are labelled again in further passes: a finger behind many
// specks is still kept.
bool KeepLargeRegions(MB& w, MB& keep, int t) {
  MB labels;
  if (!Zeroed(labels, w.cols, w.rows)) return false;
  for (;;) {
    int* areas = nullptr;
    int count = 0;
    if (!QFXMorph::BWLabel(&labels, &w, &areas, count)) return false;
    for (unsigned i = 0; i < labels.count; ++i) {
      const unsigned v = labels.real[i];
      // Labels start at 2, so the area of label 2 is areas[0]; a region of exactly t pixels is
      // dropped.
      if (v >= 2 && areas[v - 2] > t) keep.real[i] = 1;
    }
    QFX::FreeBuffer(areas);
    // 254 regions use up labels 2 to 255 of a byte, so a smaller count means nothing was left
    // over.
    if (count < 254) return true;
    bool left = false;
    for (unsigned i = 0; i < labels.count; ++i) {
      // w is consumed: labelled pixels are cleared, so each further pass works on fewer regions
      // and the loop ends.
      w.real[i] = labels.real[i] == 1 ? 1 : 0;
      left = left || w.real[i] != 0;
    }
    if (!left) return true;
  }
}

unsigned Filter(unsigned char* in, unsigned char* out, unsigned cols, unsigned rows, unsigned factor, unsigned* area,
                bool erode) {
  if (factor == 0) return 0;
  const unsigned wc = cols / factor, wr = rows / factor;
  if (wc == 0 || wr == 0) return 0;
  // Factor 1 gives 200, factor 2 gives 100 and factor 3 gives 66 working pixels; at factor 2 that
  // corresponds to 400 input pixels.
  const int t = QFX::TruncToInt<int>(2.0f / static_cast<float>(factor) * 100.0f);
  MB source, w, keep, filled, result;
  if (!Zeroed(w, wc, wr) || !Zeroed(keep, wc, wr) || !Zeroed(filled, wc, wr)) return 0;
  if (in != nullptr) {
    source.Init(cols, rows, in);
    if (!QFXMathINT16::Rescale(&w, &source)) return 0;
  }
  // Only bytes equal to 1 are foreground; any other value would pass for a label.
  for (unsigned i = 0; i < w.count; ++i) w.real[i] = w.real[i] == 1 ? 1 : 0;
  if (erode) {
    MB eroded;
    if (!Zeroed(eroded, wc, wr)) return 0;
    // ErodeMask clears its destination before it reads the source, so it cannot work in place and
    // the result is copied back.
    ErodeMask(&w, &eroded);
    std::memcpy(w.real, eroded.real, w.count);
  }
  if (!KeepLargeRegions(w, keep, t) || !QFXMorph::Imfillholes(&filled, &keep)) return 0;
  // The input has been reduced into w by now, so clearing out loses nothing even when it is the
  // same buffer as in.
  if (out != nullptr) {
    result.Init(cols, rows, out);
  } else if (!Zeroed(result, cols, rows)) {
    return 0;
  }
  // Every output byte is written: a resize by a factor that does not divide the size
  // leaves its last rows and columns to this clear.
  std::memset(result.real, 0, result.count);
  if (!QFXMathINT16::Rescale(&result, &filled)) return 0;
  unsigned n = 0;
  for (unsigned i = 0; i < result.count; ++i) n += result.real[i] != 0;
  if (area != nullptr) *area = n;
  return n;
}

}  // namespace

unsigned int QFXFilterMask(unsigned char* in, unsigned char* out, unsigned int cols, unsigned int rows,
                           unsigned int factor, unsigned int* area) {
  return Filter(in, out, cols, rows, factor, area, false);
}

unsigned int QFXFilterMask2(unsigned char* in, unsigned char* out, unsigned int cols, unsigned int rows,
                            unsigned int factor, unsigned int* area) {
  return Filter(in, out, cols, rows, factor, area, true);
}

int ErodeMask(QFXMatrix<unsigned char>* src, QFXMatrix<unsigned char>* dst) {
  if (src == nullptr || dst == nullptr || dst->real == nullptr || dst->count != src->count) return 0;
  dst->qshift = 0;
  const size_t n = src->count, rows = src->rows, cols = src->cols;
  std::fill(dst->real, dst->real + n, 0);
  if (n < 3 || src->real == nullptr) return 0;
  const unsigned char* s = src->real;
  std::vector<unsigned char> c(n), v(n, 0), u(n);
  for (size_t r = 0; r < rows; ++r)
    for (size_t k = 0; k < cols; ++k) c[k * rows + r] = s[r * cols + k];
  for (size_t k = 1; k + 1 < n; ++k) v[k] = static_cast<unsigned char>(c[k - 1] + c[k] + c[k + 1]);
  for (size_t r = 0; r < rows; ++r)
    for (size_t k = 0; k < cols; ++k) u[r * cols + k] = v[k * rows + r];
  // Five ones are needed: the pixel, its two row neighbours and the two column neighbours already
  // summed in u, so one missing neighbour gives 4 and clears it. This holds for sources of 0 and 1
  // only. With 4 columns, pixel 4 has pixel 3, the end of the row above, as its left neighbour.
  for (size_t k = 1; k + 1 < n; ++k)
    dst->real[k] = static_cast<unsigned char>(s[k - 1] + s[k + 1] + u[k]) == 5 ? 1 : 0;
  return 0;
}

int QFXFindCentroid(unsigned char* mask, unsigned int cols, unsigned int rows, unsigned int cropW,
                    unsigned int cropH, unsigned int yOffset, unsigned int* x0, unsigned int* y0) {
  uint32_t n = 0, sx = 0, sy = 0;
  if (mask != nullptr) {
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c = 0; c < cols; ++c)
        if (mask[size_t(r) * cols + c] != 0) {
          ++n;
          sx += c;
          sy += r;
        }
  }
  // An empty or null mask gives centroid 0, 0; an empty one then has its first pixel set below.
  const uint32_t cx = n ? sx / n : 0, cy = n ? sy / n : 0;
  if (mask != nullptr && cx < cols && cy < rows) mask[size_t(cy) * cols + cx] = 1;
  // The subtraction wraps and is read back as signed: centroid 10 with a crop width of 100 gives
  // -40, which becomes 1.
  const uint32_t x = cx - cropW / 2, y = cy - cropH / 2 - yOffset;
  if (x0 != nullptr) *x0 = static_cast<int32_t>(x) < 1 ? 1 : x;
  if (y0 != nullptr) *y0 = static_cast<int32_t>(y) < 1 ? 1 : y;
  return 1;
}

int QFXCropImageStack(unsigned char* src, unsigned char* dst, unsigned int srcCols, unsigned int srcRows,
                      unsigned int planes, unsigned int x0, unsigned int y0, unsigned int cropW, unsigned int cropH) {
  if (planes == 0) return 0;
  if (src == nullptr || dst == nullptr || cropH < 3 || cropW < 2 || uint64_t(x0) + cropW > srcCols ||
      uint64_t(y0) + cropH > srcRows)
    return 1;
  const size_t srcPlane = size_t(srcCols) * srcRows, dstPlane = size_t(cropW) * cropH;
  for (unsigned p = 0; p < planes; ++p) {
    const unsigned char* s = src + p * srcPlane;
    unsigned char* d = dst + p * dstPlane;
    for (unsigned r = 0; r < cropH; ++r) std::memcpy(d + size_t(r) * cropW, s + size_t(y0 + r) * srcCols + x0, cropW);
    // With cropH 3 the list is 0, 1, 1, 2; clearing a row twice does no harm.
    for (unsigned r : {0u, 1u, cropH - 2, cropH - 1}) std::memset(d + size_t(r) * cropW, 0, cropW);
    for (unsigned r = 2; r + 2 < cropH; ++r)
      for (unsigned c : {0u, 1u, cropW - 2, cropW - 1}) d[size_t(r) * cropW + c] = 0;
  }
  return 0;
}

bool QFXRescale(unsigned char* src, unsigned int srcCols, unsigned int srcRows, unsigned char* dst,
                unsigned int dstCols, unsigned int dstRows) {
  MB s, d;
  if (src != nullptr) {
    s.Init(srcCols, srcRows, src);
  } else if (!Zeroed(s, srcCols, srcRows)) {
    return false;
  }
  if (dst != nullptr) {
    d.Init(dstCols, dstRows, dst);
  } else if (!Zeroed(d, dstCols, dstRows)) {
    return false;
  }
  return QFXMathINT16::Rescale(&d, &s);
}

int QFXRescaleBil(unsigned char* src, unsigned int srcCols, unsigned int srcRows, unsigned char* dst, int dstRows,
                  int dstCols, int x0, int y0, int ppi) {
  if (dstCols <= 0) return 0;
  if (src == nullptr || dst == nullptr || ppi <= 0 || x0 < 0 || y0 < 0 || dstRows <= 0) return 1;
  const float s = 500.0f / static_cast<float>(ppi);
  const int scaledCols = QFX::TruncToInt<int>(static_cast<float>(srcCols) * s);
  const int scaledRows = QFX::TruncToInt<int>(static_cast<float>(srcRows) * s);
  if (scaledCols <= 0 || scaledRows <= 0) return 1;
  // 16.16 steps; the product wraps in 32 bits as the fixed-point form has it.
  const int32_t stepX = static_cast<int32_t>(uint32_t(srcCols) * 65536u) / scaledCols + 1;
  // The added 1 offsets the truncated division: 800 columns scaled to 400 step by 131073, a hair
  // over 2.0, and 10 scaled to 3 step by 218454, so three steps reach 10 and not 9.
  const int32_t stepY = static_cast<int32_t>(uint32_t(srcRows) * 65536u) / scaledRows + 1;
  // The last samples must lie inside the source, with every product inside 32 bits.
  const int64_t lastX = int64_t(dstRows - 1) * stepX, lastY = int64_t(dstCols - 1) * stepY;
  if (stepX <= 0 || stepY <= 0 || lastX > INT32_MAX || lastY > INT32_MAX || x0 + (lastX >> 16) >= int64_t(srcCols) ||
      y0 + (lastY >> 16) >= int64_t(srcRows))
    return 1;
  for (int j = 0; j < dstCols; ++j) {
    const size_t row = size_t(y0 + ((j * stepY) >> 16)) * srcCols;
    // Transposes while sampling: i walks along a source row but selects the output row, so dstRows
    // counts source columns and dstCols source rows.
    for (int i = 0; i < dstRows; ++i) dst[size_t(i) * dstCols + j] = src[row + x0 + ((i * stepX) >> 16)];
  }
  return 0;
}
