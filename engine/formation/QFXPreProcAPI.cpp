/*
 * Turns a raw Bayer capture into a scaled grey image, with a flat-field form that corrects the
 * pixels first. The static call that builds scale images stores their shift in a value shared by
 * every instance, and initialisation refuses until that shift is set. Initialisation then fixes
 * the output grid, allocates the sum buffers and, for four regions, splits a half-size mask into
 * labels and planes. Calls that both flat-field and convert write the corrected pixels to a
 * temporary plane, which the colour conversion then reads.
 */
#include "engine/formation/QFXPreProcAPI.h"

#include <cstring>

#include "engine/formation/FlatFieldingINT16.h"
#include "engine/formation/QFXColorOperationINT16.h"
#include "engine/formation/QFXPreProcPixel.h"
#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXMathINT16.h"

short QFXPreProcAPI::m_nQScale = -1;
IQFXPreProcAPI* g_pPPAPI = nullptr;

namespace {

// Size of the calibration record's data area that the eight-argument form reads.
constexpr uint64_t kCalibrationDataBytes = sizeof(_K600_INTERFACE_CALIBRATION_TYPE::Data);

// A byte buffer for one call: the caller's, or a zeroed one of our own released at the end.
class Plane {
 public:
  // A null pointer selects a zeroed buffer of n bytes, so an absent input reads as all zeros and
  // an absent output is discarded. get() is null afterwards only when that allocation failed,
  // which is what the callers test.
  Plane(unsigned char* given, uint64_t n) : p_(given) {
    if (!p_) {
      own_ = QFX::AllocZeroedElements<unsigned char>(n);
      p_ = own_;
    }
  }
  ~Plane() { QFX::FreeBuffer(own_); }
  Plane(const Plane&) = delete;
  Plane& operator=(const Plane&) = delete;
  unsigned char* get() const { return p_; }

 private:
  unsigned char* p_ = nullptr;
  unsigned char* own_ = nullptr;
};

using preproc::FlatField;

bool Overlap(const void* a, uint64_t na, const void* b, uint64_t nb) {
  const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + nb && pb < pa + na;
}

}  // namespace

QFXPreProcAPI::~QFXPreProcAPI() { Release(); }

// Nulls each pointer after freeing it, because initialisation, its failure paths and the
// destructor may all run this on a state that is already released.
void QFXPreProcAPI::Release() {
  delete m_pQuadrants;
  delete m_pLabels;
  m_pQuadrants = nullptr;
  m_pLabels = nullptr;
  QFX::FreeBuffer(m_pSums);
  QFX::FreeBuffer(m_pSquareSums);
  QFX::FreeBuffer(m_pGrayPatchSums);
  QFX::FreeBuffer(m_pCounts);
  m_pSums = m_pSquareSums = nullptr;
  m_pGrayPatchSums = nullptr;
  m_pCounts = nullptr;
  m_nScaledRows = m_nScaledCols = 0;
  m_nWidth = m_nHeight = 0;
  m_bReady = false;
}

// ---- Scale images ----

int QFXPreProcAPI::PreProc_CreateScaleImages(unsigned width, unsigned height, unsigned sets, int dropLast,
                                             char* calibration, unsigned short* scaleImages, unsigned* sizeA,
                                             unsigned* sizeB) {
  return PreProc_CreateScaleImages(width, height, sets, dropLast, calibration, kCalibrationDataBytes, scaleImages,
                                   sizeA, sizeB);
}

int QFXPreProcAPI::PreProc_CreateScaleImages(unsigned width, unsigned height, unsigned sets, int dropLast,
                                             char* calibration, uint64_t calibrationSize,
                                             unsigned short* scaleImages, unsigned* sizeA, unsigned* sizeB) {
  if (sizeA) *sizeA = kMaxScaledCols;
  if (sizeB) *sizeB = kMaxScaledRows;
  // The block comes from the sensor's EEPROM: test its length and shifts before use.
  if (sets < 1 || sets > 1000 || !scaleImages ||
      !FlatFieldCoefficientsINT16::Check(calibration, calibrationSize, static_cast<int>(sets)))
    return -1;
  FlatFieldCoefficientsINT16 view;
  view.initialize(calibration, FlatFieldCoefficientsINT16::GetDataSize(static_cast<int>(sets)));
  // Four sets with dropLast 1 give three planes. One set with dropLast 1 asks for none, and the
  // PlaneCount test then stops planes[0] from being read.
  const unsigned planes = dropLast >= 1 ? sets - 1 : sets;
  QFXCube<short> cube;
  cube.Init(width, height, planes, reinterpret_cast<short*>(scaleImages));
  if (cube.PlaneCount() == 0 || !FlatFieldingINT16::MakeScaleImages(&cube, view)) return -1;
  m_nQScale = static_cast<short>(cube.planes[0]->qshift);
  return 0;
}

int PreProc_CreateScaleImages(unsigned width, unsigned height, unsigned sets, int dropLast, char* calibration,
                              unsigned short* scaleImages, unsigned* sizeA, unsigned* sizeB) {
  return QFXPreProcAPI::PreProc_CreateScaleImages(width, height, sets, dropLast, calibration, scaleImages, sizeA,
                                                  sizeB);
}

short PreProc_GetQShift() { return QFXPreProcAPI::m_nQScale; }
void PreProc_SetQShift(short q) { QFXPreProcAPI::m_nQScale = q; }

// ---- Factory ----

IQFXPreProcAPI* GetQFXPreProc(void*) {
  delete g_pPPAPI;
  g_pPPAPI = new QFXPreProcAPI();
  return g_pPPAPI;
}

void DestroyQFXPreProc() {
  delete g_pPPAPI;
  g_pPPAPI = nullptr;
}

// ---- Initialisation ----

int QFXPreProcAPI::PreProc_Init(unsigned width, unsigned height, unsigned char* mask, unsigned regions,
                                unsigned inRes, unsigned outRes, unsigned) {
  // A repeated initialisation replaces the earlier state: its regions come from this mask.
  Release();
  // Release has already run, so a refusal here or below leaves the instance not ready even if it
  // was ready before.
  if (m_nQScale == -1) return -2;
  // The split writes four planes and the labelled sums exist for four regions; the sums
  // are defined for even sizes only.
  if ((regions != 1 && regions != 4) || width == 0 || height == 0 || (width & 1) || (height & 1)) return -2;
  if (uint64_t{width} * height > 0xFFFFFFFFull || width > 0xFFFF || height > 0xFFFF) return -2;
  m_nRegions = static_cast<uint16_t>(regions);
  // Four sums per region, so four regions take 16 entries. Each allocation is tried only if the
  // one before it succeeded, which lets a null m_pCounts stand for a failure of any of them.
  m_pSums = QFX::AllocZeroedElements<uint64_t>(4 * uint64_t{regions});
  if (m_pSums) m_pSquareSums = QFX::AllocZeroedElements<uint64_t>(4 * uint64_t{regions});
  if (m_pSquareSums) m_pGrayPatchSums = QFX::AllocZeroedElements<uint16_t>(4);
  if (m_pGrayPatchSums) m_pCounts = QFX::AllocZeroedElements<uint32_t>(regions);
  if (!m_pCounts) {
    Release();
    return -1;
  }
  // The reduction must lie strictly between one and four, the range the colour conversion accepts:
  // an outRes of 500 admits inRes 501 to 1999. Passing this test also rules out a zero inRes in
  // the division below.
  if (!(outRes < inRes && uint64_t{inRes} < 4 * uint64_t{outRes})) {
    Release();
    return -2;
  }
  // With inRes 1000 and outRes 500, 600 raw rows give 301 and 1000 raw columns give 501; anything
  // above 352 or 544 is then cut to that limit.
  const uint32_t rows = outRes * height / inRes + 1, cols = outRes * width / inRes + 1;
  m_nScaledRows = rows < kMaxScaledRows ? rows : kMaxScaledRows;
  m_nScaledCols = cols < kMaxScaledCols ? cols : kMaxScaledCols;
  m_nWidth = width;
  m_nHeight = height;
  if (regions == 1) {
    m_bReady = true;
    return 0;
  }

  const unsigned hw = width / 2, hh = height / 2;
  // A null mask becomes an all-zero one. The split then finds too few pixels and the result is 1,
  // yet the instance is still usable.
  Plane full(mask, uint64_t{width} * height);
  QFXMatrix<unsigned char> fullMask, half;
  if (full.get()) fullMask.Init(width, height, full.get());
  half.Init(hw, hh, static_cast<unsigned char*>(nullptr));
  m_pQuadrants = new QFXCube<unsigned char>();
  m_pLabels = new QFXMatrix<unsigned char>();
  if (m_pQuadrants) m_pQuadrants->Init(hw, hh, regions, static_cast<unsigned char*>(nullptr));
  if (m_pLabels) m_pLabels->Init(hw, hh, static_cast<unsigned char*>(nullptr));
  if (!full.get() || !half.real || !m_pQuadrants || m_pQuadrants->PlaneCount() != regions || !m_pLabels ||
      !m_pLabels->real) {
    Release();
    return -1;
  }
  // Half-size pixel (r, c) takes the mask pixel (2r + 1, 2c + 1).
  QFXMathINT16::Rescale(&half, &fullMask);
  // Both calls run the same split on the same half-size mask, so only the labels' result is
  // returned.
  PreProc_GetMaskQuadrants(m_pQuadrants, &half);
  const int result = PreProc_GetMaskLabels(m_pLabels, &half);
  // A failed split leaves the labels zero: the capture is still flat-fielded and converted.
  m_bReady = true;
  return result;
}

void QFXPreProcAPI::GetScaledDims(unsigned& cols, unsigned& rows) {
  if (!m_bReady) return;
  cols = m_nScaledCols;
  rows = m_nScaledRows;
}

bool QFXPreProcAPI::SizesMatch(unsigned width, unsigned height) const {
  if ((width & 1) || (height & 1)) return false;
  // The labels are half the initialised size; the one-region sums take the call's mask.
  return m_nRegions == 1 || (width == m_nWidth && height == m_nHeight);
}

// ---- Flat field ----

void QFXPreProcAPI::FFloopScalar(const unsigned char* in, const unsigned short* scale, unsigned char* out, uint64_t n,
                                 int q) {
  for (uint64_t i = 0; i < n; ++i) out[i] = FlatField(in[i], scale[i], q);
}

void QFXPreProcAPI::FFloop16(const unsigned char* in, const unsigned short* scale, unsigned char* out, uint64_t n,
                             int q) {
  // The block loop reads 16 pixels before storing any, so with shared memory it could read bytes
  // the scalar loop would already have replaced. The scalar order is used then, including for
  // in-place work; scale counts 2 * n bytes.
  if (Overlap(in, n, out, n) || Overlap(scale, 2 * n, out, n)) {
    FFloopScalar(in, scale, out, n, q);
    return;
  }
  uint64_t i = 0;
  if (q >= 1 && q <= 16) {
    // Clamping at 511 * half before the shift gives 255 at most. At q = 12, half is 2048 and top
    // is 1046528: input 200 with scale 6144 reaches 1230848 and is cut to 255, while scale 4096
    // gives 821248 >> 12 = 200. No value passes 32 bits for q up to 16.
    const uint32_t half = 1u << (q - 1), top = 511u * half;
    for (; i + 16 <= n; i += 16) {
      uint32_t v[16];
      for (int k = 0; k < 16; ++k) {
        const uint32_t x = uint32_t{in[i + k]} * scale[i + k] + half;
        v[k] = (x < top ? x : top) >> q;
      }
      for (int k = 0; k < 16; ++k) out[i + k] = static_cast<unsigned char>(v[k]);
    }
  } else if (q < 1) {
    for (; i + 16 <= n; i += 16)
      for (int k = 0; k < 16; ++k) out[i + k] = static_cast<unsigned char>(uint32_t{in[i + k]} * scale[i + k]);
  }
  // Finishes the last n % 16 pixels, or all of them when q is above 16, where neither block loop
  // ran.
  FFloopScalar(in + i, scale + i, out + i, n - i, q);
}

void QFXPreProcAPI::FFloop(const unsigned char* in, unsigned width, unsigned height, const unsigned short* scale,
                           unsigned char* out) {
  for (unsigned r = 0; r < height; ++r) {
    const uint64_t at = uint64_t{r} * width;
    FFloop16(in + at, scale + at, out + at, width, m_nQScale);
  }
}

int QFXPreProcAPI::PreProc_FF(unsigned char* in, unsigned width, unsigned height, unsigned short* scale,
                              unsigned char* out) {
  const uint64_t n = uint64_t{width} * height;
  // An empty image succeeds before the pointers are looked at, so null buffers are accepted with
  // it.
  if (n == 0) return 0;
  if (!in || !scale || !out) return -2;
  FFloop16(in, scale, out, n, m_nQScale);
  return 0;
}

// ---- Conversions ----

int QFXPreProcAPI::Convert(unsigned char* plane, unsigned width, unsigned height, unsigned char* out,
                           unsigned outWidth, unsigned outHeight, bool* converted) {
  *converted = false;
  Plane dst(out, uint64_t{outWidth} * outHeight);
  if (!dst.get()) return -1;
  QFXMatrix<unsigned char> s, d;
  s.Init(width, height, plane);
  d.Init(outWidth, outHeight, dst.get());
  *converted = QFXColorOperationINT16::ColorBalanceRescaleRotateAndFlip(&s, m_nScaledRows, m_nScaledCols, &d);
  // A refused conversion is reported only through converted, since the callers give it different
  // codes: 1 with a flat field, -1 in PreProc_CBRRF.
  return 0;
}

int QFXPreProcAPI::PreProc_CBRFF(unsigned char* in, unsigned char* mask, unsigned width, unsigned height,
                                 unsigned short* scale, unsigned short* grayPatch, unsigned char* out,
                                 unsigned outWidth, unsigned outHeight) {
  if (!m_bReady || !scale || !SizesMatch(width, height)) return -2;
  const uint64_t n = uint64_t{width} * height;
  // Only the one-region form substitutes a zero mask for a null one; with four regions the
  // caller's pointer is handed on unchanged.
  Plane raw(in, n), maskPlane(m_nRegions == 1 ? mask : nullptr, m_nRegions == 1 ? n : 0);
  unsigned char* work = QFX::AllocZeroedElements<unsigned char>(n);
  if (!raw.get() || !work || (m_nRegions == 1 && !maskPlane.get())) {
    QFX::FreeBuffer(work);
    return -1;
  }
  GrayPatchSum(raw.get(), width, height, grayPatch);
  const int result = PreProc_OnlyFF(raw.get(), m_nRegions == 1 ? maskPlane.get() : mask, width, height, scale, work);
  bool converted = false;
  // A refused flat field leaves nothing to convert, so out is not touched; work is still freed
  // once before any return.
  const int rc = result == -2 ? 0 : Convert(work, width, height, out, outWidth, outHeight, &converted);
  QFX::FreeBuffer(work);
  if (result == -2) return -2;
  if (rc != 0) return rc;
  return result + (converted ? 0 : 1);
}

int QFXPreProcAPI::PreProc_CBRFF(unsigned char* in, unsigned width, unsigned height, unsigned short* scale,
                                 unsigned char* out, unsigned outWidth, unsigned outHeight) {
  if (!m_bReady || !scale) return -2;
  const uint64_t n = uint64_t{width} * height;
  Plane raw(in, n);
  unsigned char* work = QFX::AllocZeroedElements<unsigned char>(n);
  if (!raw.get() || !work) {
    QFX::FreeBuffer(work);
    return -1;
  }
  FFloop(raw.get(), width, height, scale, work);
  bool converted = false;
  const int rc = Convert(work, width, height, out, outWidth, outHeight, &converted);
  QFX::FreeBuffer(work);
  if (rc != 0) return rc;
  return converted ? 0 : 1;
}

int QFXPreProcAPI::PreProc_CBRRF(unsigned char* in, unsigned width, unsigned height, unsigned char* out,
                                 unsigned outWidth, unsigned outHeight) {
  // Convert takes its grid from the initialised state, so that state is needed even without a flat
  // field.
  if (!m_bReady) return -2;
  Plane raw(in, uint64_t{width} * height);
  if (!raw.get()) return -1;
  bool converted = false;
  const int rc = Convert(raw.get(), width, height, out, outWidth, outHeight, &converted);
  if (rc != 0) return rc;
  return converted ? 0 : -1;
}

int QFXPreProcAPI::PreProc_CBR(unsigned char* in, unsigned width, unsigned height, unsigned char* out,
                               unsigned outWidth, unsigned outHeight) {
  Plane raw(in, uint64_t{width} * height);
  Plane dst(out, uint64_t{outWidth} * outHeight);
  if (!raw.get() || !dst.get()) return -1;
  QFXMatrix<unsigned char> s, d;
  s.Init(width, height, raw.get());
  d.Init(outWidth, outHeight, dst.get());
  // The output size itself serves as the grid, so no initialisation is needed and the image stays
  // upright.
  return QFXColorOperationINT16::ColorBalanceAndRescale(&s, outWidth, outHeight, &d) ? 0 : 1;
}
