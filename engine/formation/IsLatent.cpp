/*
 * Scores two frames for abrupt colour steps under the finger mask and compares the score with a
 * threshold. IsLatent samples the frames down by four, cuts a central horizontal and a central
 * vertical band, and converts both to green and blue shares. StepFilter turns a band into step
 * responses, GetFeatures reduces them to one ratio, and GetLatentScore weighs the eight ratios.
 * The mask goes through the same band cutting, but narrower by the shared nBorder on each side.
 */
#include "engine/formation/IsLatent.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXNumeric.h"

// Extra samples on each side of a colour band. The value 3 equals the reach of loc_filterb1D, so
// its window stays inside the band for columns under the mask; GetFeatures refuses bands whose
// widths differ by anything but 2 * nBorder.
int nBorder = 3;

namespace {

constexpr unsigned kMaskHalf = 40;

bool SameShape(const QFXMatrix<short>* a, const QFXMatrix<short>* b) {
  return a && b && a->real && b->real && a->rows == b->rows && a->cols == b->cols;
}

// dst = src transposed; dst takes src's element count.
bool Transpose(QFXMatrix<short>* src, QFXMatrix<short>* dst) {
  // Reshape takes columns first, so src's rows become dst's columns. The two need separate
  // storage, as cells are written while others are still unread.
  if (!src->real || !dst->real || src->count != dst->count || !dst->Reshape(src->rows, src->cols)) return false;
  for (unsigned r = 0; r < src->rows; ++r)
    for (unsigned c = 0; c < src->cols; ++c) dst->real[c * src->rows + r] = src->real[r * src->cols + c];
  return true;
}

}  // namespace

unsigned int GetColorPlanes(QFXMatrix<unsigned char>* frame, QFXCube<unsigned char>* planes) {
  if (frame == nullptr || planes == nullptr) return 1;
  // The order is red, green, blue, which RGBToChromaticities relies on.
  static const unsigned offsets[3][2] = {{1, 1}, {0, 1}, {0, 0}};  // column, row
  for (unsigned k = 0; k < 3; ++k) {
    if (planes->planes[k] == nullptr ||
        !QFXOperation<unsigned char, 4>::GetSubMatrix(planes->planes[k], frame, offsets[k][0], offsets[k][1]))
      return 1;
  }
  return 0;
}

// Copies the centre rows into horizontal and the centre columns into vertical. A source smaller
// than 2 * halfWidth + 1 gives 1; a missing buffer or a band that does not fit gives 3, and
// horizontal may already be filled by then.
unsigned int GetROIs(QFXMatrix<unsigned char>* src, QFXMatrix<unsigned char>* horizontal,
                     QFXMatrix<unsigned char>* vertical, unsigned int halfWidth) {
  if (!src || !horizontal || !vertical || !src->real || !horizontal->real || !vertical->real) return 3;
  const long long R = src->rows, C = src->cols, r = halfWidth;
  if (R < 2 * r + 1 || C < 2 * r + 1) return 1;
  // A band of exactly 2r + 1 would start one before the image: it does not fit.
  const long long firstRow = R / 2 - r - 1;
  if (horizontal->cols > C || firstRow < 0 || firstRow + horizontal->rows > R) return 3;
  for (unsigned y = 0; y < horizontal->rows; ++y)
    std::memcpy(horizontal->real + y * horizontal->cols, src->real + (firstRow + y) * C, horizontal->cols);
  const long long firstCol = C / 2 - r - 1;
  if (firstCol < 0 || firstCol + vertical->cols > C || vertical->rows > R) return 3;
  for (unsigned y = 0; y < vertical->rows; ++y)
    std::memcpy(vertical->real + y * vertical->cols, src->real + y * C + firstCol, vertical->cols);
  return 0;
}

// Dividing by the sum removes brightness and leaves colour. Red is not stored because the other
// two shares imply it. Values 100, 50 and 50 give 256 and 256 in Q10; a black pixel gets 0 to
// avoid dividing by zero.
unsigned int RGBToChromaticities(QFXCube<unsigned char>* rgb, QFXCube<short>* chroma) {
  if (!rgb || !chroma || !rgb->planes[0] || !rgb->planes[1] || !rgb->planes[2] || !chroma->planes[0] ||
      !chroma->planes[1])
    return 1;
  QFXMatrix<unsigned char>* in[3] = {rgb->planes[0], rgb->planes[1], rgb->planes[2]};
  QFXMatrix<short>* out[2] = {chroma->planes[0], chroma->planes[1]};
  for (auto* p : in)
    if (p->rows != in[0]->rows || p->cols != in[0]->cols || !p->real) return 1;
  for (auto* p : out)
    if (p->rows != in[0]->rows || p->cols != in[0]->cols || !p->real) return 1;
  const unsigned n = in[0]->rows * in[0]->cols;
  for (unsigned i = 0; i < n; ++i) {
    const int red = in[0]->real[i], green = in[1]->real[i], blue = in[2]->real[i];
    const int s = red + green + blue;
    out[0]->real[i] = static_cast<short>(s == 0 ? 0 : green * 1024 / s);
    out[1]->real[i] = static_cast<short>(s == 0 ? 0 : blue * 1024 / s);
  }
  out[0]->qshift = out[1]->qshift = 10;
  return 0;
}

// Takes the three samples ending at i minus the three after it, with zeros outside the row. A rise
// of 10 between i and i + 1 gives -30.
bool loc_filtera1D(QFXMatrix<short>* src, QFXMatrix<short>* dst) {
  if (!SameShape(src, dst)) return false;
  const int C = static_cast<int>(src->cols);
  std::vector<short> row(C);
  for (unsigned y = 0; y < src->rows; ++y) {
    std::memcpy(row.data(), src->real + y * src->cols, C * sizeof(short));
    auto x = [&](int i) { return (i < 0 || i >= C) ? 0 : static_cast<int>(row[i]); };
    for (int i = 0; i < C; ++i)
      dst->real[y * src->cols + i] =
          static_cast<short>(x(i - 2) + x(i - 1) + x(i) - x(i + 1) - x(i + 2) - x(i + 3));
  }
  return true;
}

// The minus sign turns the negative response of loc_filtera1D to a rise into a positive one: -30
// over seven samples ends as 210. Shares of at most 1024 give at most 3072 there and 21504 here,
// which still fits a short.
bool loc_filterb1D(QFXMatrix<short>* src, QFXMatrix<short>* dst) {
  if (!SameShape(src, dst)) return false;
  const int C = static_cast<int>(src->cols);
  std::vector<short> row(C);
  for (unsigned y = 0; y < src->rows; ++y) {
    std::memcpy(row.data(), src->real + y * src->cols, C * sizeof(short));
    for (int i = 0; i < C; ++i) {
      int s = 0;
      for (int j = std::max(0, i - 3); j <= std::min(C - 1, i + 3); ++j) s += row[j];
      dst->real[y * src->cols + i] = static_cast<short>(-s);
    }
  }
  return true;
}

// Filters for steps along the band, then sums across it. Both kinds of band end with one row per
// position along the band, the layout GetFeatures needs: a horizontal band comes out transposed,
// while a vertical one is turned for the first filter and turned back.
unsigned int StepFilter(QFXMatrix<short>* band, bool transposed) {
  if (band == nullptr || band->real == nullptr || band->count == 0) return 3;
  const unsigned R = band->rows, C = band->cols;
  QFXMatrix<short> work;
  work.Init(C, R, nullptr);
  if (work.real == nullptr || work.count != band->count) return 3;
  if (!transposed) {
    QFXMatrix<short> copy(*band);
    if (!SameShape(&copy, band) || !loc_filtera1D(&copy, band)) return 3;
    // band must take work's new shape before the next filter, which refuses matrices of unequal
    // shape.
    if (!Transpose(band, &work) || !band->Reshape(R, C) || !loc_filterb1D(&work, band)) return 3;
  } else {
    if (!Transpose(band, &work) || !band->Reshape(R, C) || !loc_filtera1D(&work, band)) return 3;
    if (!Transpose(band, &work) || !band->Reshape(C, R) || !loc_filterb1D(&work, band)) return 3;
  }
  return 0;
}

// Sorts values in place, which GetMaxMedian relies on to find the maximum last. An even count
// averages the middle two and rounds up: 3 and 4 give 4.
bool GetMedian(unsigned int* values, unsigned int count, unsigned int& median) {
  if (values == nullptr || count == 0) return false;
  std::sort(values, values + count);
  median = (count & 1) ? values[count / 2] : (values[count / 2] + 1u + values[count / 2 - 1]) >> 1;
  return true;
}

bool GetMaxMedian(unsigned int* values, unsigned int count, unsigned int& maximum, unsigned int& median) {
  if (!GetMedian(values, count, median)) return false;
  maximum = values[count - 1];
  return true;
}

// Sums the responses under the mask for each row and divides the sum of largest magnitude, sign
// kept, by the median magnitude, so a lone strong step stands out. Sums of 10, -12, 300 and 11
// have median 12 and give 25. Without rows GetMedian fails and the result is 3.
unsigned int GetFeatures(QFXMatrix<short>* response, QFXMatrix<unsigned char>* maskBand, float& feature) {
  if (!response || !maskBand || !response->real || !maskBand->real || nBorder < 0 ||
      maskBand->cols + 2ull * nBorder != response->cols || maskBand->rows != response->rows)
    return 1;
  const unsigned N = response->rows;
  std::unique_ptr<unsigned int[]> counters(new (std::nothrow) unsigned int[N == 0 ? 1 : N]());
  if (!counters) return 2;
  int minimum = 65536, maximum = -65536;
  for (unsigned r = 0; r < N; ++r) {
    int s = 0;
    for (unsigned c = 0; c < maskBand->cols; ++c)
      if (maskBand->real[r * maskBand->cols + c] != 0) s += response->real[r * response->cols + c + nBorder];
    counters[r] = static_cast<unsigned>(s < 0 ? -s : s);
    minimum = std::min(minimum, s);
    maximum = std::max(maximum, s);
  }
  const int extreme = N == 0 ? -65536 : (std::abs(minimum) > std::abs(maximum) ? minimum : maximum);
  unsigned median = 0;
  if (!GetMedian(counters.get(), N, median)) return 3;
  // A median of 0 gives a feature of 0, even if a few rows did respond.
  feature = median == 0 ? 0.0f : static_cast<float>(extreme) / static_cast<float>(median);
  return 0;
}

// Features must come in the order IsLatent stores them. If they are all zero, t is 4.245645, u
// about 3.04 and the score 3. Negative scores become 0, there is no upper limit, and 60 is the
// lowest score that counts as latent.
unsigned int GetLatentScore(float* features, int& score, bool& isLatent) {
  static const float w[8] = {0.035704f, 0.013963f, -0.025896f, -0.026787f,
                             0.002533f, 0.03385f,  -0.003949f, 0.015446f};
  float t = 4.245645f;
  for (int i = 0; i < 8; ++i) t = std::fma(w[i], features[i], t);
  const float u = std::fma(t, -11.060267f, 50.0f);
  score = std::max(0, QFX::TruncToInt<int>(static_cast<double>(u) + 0.5));
  isLatent = score > 59;
  return 0;
}

// The kernel is applied without reversal, samples outside the row count as 0, and the sum wraps at
// 16 bits.
bool Convolve1D(QFXMatrix<short>* src, QFXMatrix<short>* dst, QFXVector<short>* kernel) {
  if (!SameShape(src, dst) || !kernel || !kernel->real || kernel->count == 0) return false;
  const int C = static_cast<int>(src->cols), n = static_cast<int>(kernel->count), h = (n - 1) >> 1;
  std::vector<short> row(C);
  for (unsigned y = 0; y < src->rows; ++y) {
    std::memcpy(row.data(), src->real + y * src->cols, C * sizeof(short));
    for (int i = 0; i < C; ++i) {
      uint16_t acc = 0;
      for (int j = 0; j < n; ++j) {
        const int k = i + j - h;
        if (k >= 0 && k < C) acc = static_cast<uint16_t>(acc + row[k] * kernel->real[j]);
      }
      dst->real[y * src->cols + i] = static_cast<short>(acc);
    }
  }
  return true;
}

// Unlike Convolve1D, this reverses the kernel and treats the matrix as one long run, so windows
// cross row ends. The first h and last n - 1 - h values have no full window and keep the copied
// source.
bool Convolve1D2(QFXMatrix<short>* src, QFXMatrix<short>* dst, QFXVector<short>* kernel) {
  if (!src || !dst || !src->real || !dst->real || !kernel || !kernel->real || kernel->count == 0) return false;
  const size_t N = static_cast<size_t>(dst->rows) * dst->cols;
  if (src->count < N) return false;
  const size_t n = kernel->count, h = (n - 1) >> 1;
  std::vector<short> x(src->real, src->real + N);
  std::memcpy(dst->real, x.data(), N * sizeof(short));
  for (size_t m = 0; m + n <= N; ++m) {
    uint16_t acc = 0;
    for (size_t j = 0; j < n; ++j) acc = static_cast<uint16_t>(acc + x[m + j] * kernel->real[n - 1 - j]);
    dst->real[m + h] = static_cast<short>(acc);
  }
  return true;
}

// Gives 1 for a null argument or a sampled image smaller than a band, 2 when the feature array
// cannot be allocated, and 3 for other failures. isLatent is written only at the end, so a failure
// leaves the caller's value.
unsigned int IsLatent(unsigned char* frame0, unsigned char* frame1, unsigned char* mask, unsigned int width,
                      unsigned int height, int* score, bool* isLatent) {
  if (frame0 == nullptr || frame1 == nullptr || mask == nullptr || score == nullptr || isLatent == nullptr) return 1;
  *score = -1;
  // The sub-sampling writes more columns than a size that is not a multiple of 4 holds.
  if ((width & 3) != 0 || (height & 3) != 0 || nBorder < 0 || nBorder > 1024) return 3;
  const unsigned ws = width >> 2, hs = height >> 2;
  // With nBorder = 3 the bands are 81 and 87 wide, and GetROIs then needs 88 samples per side,
  // which is 352 pixels.
  const unsigned maskWide = 2 * kMaskHalf + 1, colourHalf = kMaskHalf + nBorder, colourWide = 2 * colourHalf + 1;

  QFXMatrix<unsigned char> maskM, sub;
  maskM.Init(width, height, mask);
  sub.Init(ws, hs, nullptr);
  if (!sub.real || !QFXOperation<unsigned char, 4>::GetSubMatrix(&sub, &maskM, 0, 0)) return 3;
  QFXMatrix<unsigned char> maskH, maskV, maskHT;
  maskH.Init(ws, maskWide, nullptr);
  maskV.Init(maskWide, hs, nullptr);
  if (!maskH.real || !maskV.real) return 3;
  if (unsigned rc = GetROIs(&sub, &maskH, &maskV, kMaskHalf)) return rc;
  maskHT.Init(maskWide, ws, nullptr);
  if (!maskHT.real || maskHT.count != maskH.count) return 3;
  // StepFilter leaves the horizontal band transposed, so its mask is transposed to match row for
  // row.
  for (unsigned r = 0; r < maskH.rows; ++r)
    for (unsigned c = 0; c < maskH.cols; ++c) maskHT.real[c * maskWide + r] = maskH.real[r * maskH.cols + c];

  std::unique_ptr<float[]> features(new (std::nothrow) float[8]());
  if (!features) return 2;

  unsigned char* frames[2] = {frame0, frame1};
  for (int f = 0; f < 2; ++f) {
    QFXMatrix<unsigned char> frame;
    frame.Init(width, height, frames[f]);
    QFXCube<unsigned char> planes, bandsH, bandsV;
    planes.Init(ws, hs, 3, nullptr);
    bandsH.Init(ws, colourWide, 3, nullptr);
    bandsV.Init(colourWide, hs, 3, nullptr);
    if (!planes.real || !bandsH.real || !bandsV.real || GetColorPlanes(&frame, &planes) != 0) return 3;
    for (int k = 0; k < 3; ++k)
      if (unsigned rc = GetROIs(planes.planes[k], bandsH.planes[k], bandsV.planes[k], colourHalf)) return rc;
    QFXCube<short> chromaH, chromaV;
    chromaH.Init(ws, colourWide, 2, nullptr);
    chromaV.Init(colourWide, hs, 2, nullptr);
    if (!chromaH.real || !chromaV.real || RGBToChromaticities(&bandsH, &chromaH) != 0 ||
        RGBToChromaticities(&bandsV, &chromaV) != 0)
      return 3;
    for (int c = 0; c < 2; ++c) {
      // Own matrices: the step filter reshapes its band.
      QFXMatrix<short> h(*chromaH.planes[c]), v(*chromaV.planes[c]);
      if (!h.real || !v.real) return 3;
      if (unsigned rc = StepFilter(&h, false)) return rc;
      if (unsigned rc = StepFilter(&v, true)) return rc;
      float fh = 0, fv = 0;
      if (GetFeatures(&h, &maskHT, fh) != 0 || GetFeatures(&v, &maskV, fv) != 0) return 3;
      // Vertical ratios fill slots 0 to 3 and horizontal ones 4 to 7, green before blue within a
      // frame; green of the second frame goes to 2 and 6.
      features[f * 2 + c] = fv;
      features[4 + f * 2 + c] = fh;
    }
  }
  int s = -1;
  bool latent = false;
  const unsigned rc = GetLatentScore(features.get(), s, latent);
  *score = s;
  *isLatent = latent;
  return rc;
}
