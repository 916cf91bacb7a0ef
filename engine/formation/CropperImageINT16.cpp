/*
 * Scales native finger frames and masks to a canvas and cuts a window of fixed size out of it. One
 * shared object holds the sizes, the QFXImage rescaler and the window's origin. Initialize comes
 * first because it builds the rescaler; in crop mode SetMask, ScaleMask or SetCentroid then moves
 * the origin that ScaleImage and ScaleImageStack read. MakePartialMasks and CropRegion leave the
 * origin alone and work on unscaled input.
 */
#include "engine/formation/CropperImageINT16.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/formation/MaskFilters.h"
#include "engine/imgmath/QFXImage.h"
#include "engine/imgmath/QFXNumeric.h"

namespace {
CropperImageINT16* pinstance = nullptr;
}

IMaskProcINT16* IMaskProcINT16::GetInterface() { return CropperImageINT16::GetInstance(); }
void IMaskProcINT16::Destroy() { CropperImageINT16::ReleaseInstance(); }

CropperImageINT16* CropperImageINT16::GetInstance() {
  if (pinstance == nullptr) pinstance = new CropperImageINT16();
  return pinstance;
}

// Clearing the pointer lets the next GetInstance build a new, uninitialised object; pointers
// obtained earlier are dead after this call.
void CropperImageINT16::ReleaseInstance() {
  if (pinstance == nullptr) return;
  delete pinstance;
  pinstance = nullptr;
}

CropperImageINT16::~CropperImageINT16() { delete m_image; }

int CropperImageINT16::Reset(bool bayer, unsigned int dpi, unsigned int inWidth, unsigned int inHeight,
                             unsigned int outWidth, unsigned int outHeight) {
  m_bayer = bayer;
  m_inWidth = inWidth;
  m_inHeight = inHeight;
  m_outWidth = outWidth;
  m_outHeight = outHeight;
  m_centroidShift = 60;
  delete m_image;
  // The output height goes in before the width because the rescaler's sides are those of the
  // picture before it is transposed.
  m_image = new QFXImage(m_inWidth, m_inHeight, dpi, m_outHeight, m_outWidth, false);
  return 0;
}

int CropperImageINT16::Initialize(bool bayer, unsigned int dpi, unsigned int inWidth, unsigned int inHeight,
                                  unsigned int outWidth, unsigned int outHeight, unsigned int cropWidth,
                                  unsigned int cropHeight) {
  m_crop = true;
  m_cropWidth = cropWidth;
  m_cropHeight = cropHeight;
  m_originX = m_originY = 0;
  return Reset(bayer, dpi, inWidth, inHeight, outWidth, outHeight);
}

int CropperImageINT16::Initialize(bool bayer, unsigned int dpi, unsigned int inWidth, unsigned int inHeight,
                                  unsigned int outWidth, unsigned int outHeight) {
  m_crop = false;
  m_cropWidth = m_cropHeight = 0;
  return Reset(bayer, dpi, inWidth, inHeight, outWidth, outHeight);
}

void CropperImageINT16::Crop(unsigned char* canvas, unsigned char* out) {
  const uint64_t cw = m_cropWidth, ch = m_cropHeight;
  // The sums are 64-bit so that a huge origin cannot wrap and appear to lie inside the canvas. If
  // the stack cropper does not return 0, the window is copied by hand below.
  if (uint64_t{m_originX} + cw <= m_outWidth && uint64_t{m_originY} + ch <= m_outHeight &&
      QFXCropImageStack(canvas, out, m_outWidth, m_outHeight, 1, m_originX, m_originY, m_cropWidth, m_cropHeight) ==
          0)
    return;
  // Part of the window lies outside the canvas (or is too small for the stack cropper).
  std::memset(out, 0, cw * ch);
  for (uint64_t y = 0; y < ch; ++y) {
    const uint64_t sy = uint64_t{m_originY} + y;
    if (sy >= m_outHeight) break;
    for (uint64_t x = 0; x < cw; ++x) {
      const uint64_t sx = uint64_t{m_originX} + x;
      if (sx >= m_outWidth) break;
      out[y * cw + x] = canvas[sy * m_outWidth + sx];
    }
  }
  // With ch = 5, rows 0, 1, 3 and 4 are zeroed and only row 2 keeps data; a crop of four or fewer
  // rows or columns becomes entirely zero.
  for (uint64_t y = 0; y < ch; ++y)
    for (uint64_t x = 0; x < cw; ++x)
      if (y < 2 || x < 2 || y + 2 >= ch || x + 2 >= cw) out[y * cw + x] = 0;
}

// The rescaled mask lives only in a temporary canvas; what survives is the origin used by later
// ScaleImage calls.
int CropperImageINT16::SetMask(unsigned char* mask) {
  if (mask == nullptr || m_image == nullptr) return 1;
  std::vector<unsigned char> t(static_cast<size_t>(m_outWidth) * m_outHeight, 0);
  unsigned int area = 0;
  if (m_bayer) {
    m_image->Bayer2GrayBilinearRescaleFlipAndRotate(mask, t.data());
    QFXFilterMask(t.data(), t.data(), m_outWidth, m_outHeight, 4, &area);
    QFXFindCentroid(t.data(), m_outWidth, m_outHeight, m_cropWidth, m_cropHeight, m_centroidShift, &m_originX,
                    &m_originY);
  } else {
    m_image->BilinearRescale(mask, t.data());
    // This canvas has not been transposed, so its sides and the window's are passed swapped.
    QFXFindCentroid(t.data(), m_outHeight, m_outWidth, m_cropHeight, m_cropWidth, 0, &m_originX, &m_originY);
    m_originX -= 60;
  }
  return 0;
}

// x and y become the window's top-left corner, not its centre, and need no range check because
// Crop clips to the canvas.
int CropperImageINT16::SetCentroid(unsigned int x, unsigned int y) {
  if (m_image == nullptr) return 1;
  m_originX = x;
  m_originY = y;
  return 0;
}

// out needs cropWidth * cropHeight bytes in crop mode, outWidth * outHeight otherwise. The crop
// uses the origin set last, so a finger's mask goes before its image.
int CropperImageINT16::ScaleImage(unsigned char* in, unsigned char* out) {
  if (in == nullptr || out == nullptr || m_image == nullptr) return 1;
  if (!m_crop) {
    m_image->BilinearRescaleFlipAndRotate(in, out, 0, 0);
    return 0;
  }
  std::vector<unsigned char> t(static_cast<size_t>(m_outWidth) * m_outHeight, 0);
  m_image->BilinearRescaleFlipAndRotate(in, t.data(), 0, 0);
  Crop(t.data(), out);
  return 0;
}

// In crop mode this also moves the shared origin, so later images are cut at the same place as
// this mask. Without cropping the origin stays as it was.
int CropperImageINT16::ScaleMask(unsigned char* in, unsigned char* out) {
  if (in == nullptr || out == nullptr || m_image == nullptr) return 1;
  unsigned int area = 0;
  if (!m_crop) {
    m_image->Bayer2GrayBilinearRescaleFlipAndRotate(in, out);
    QFXFilterMask(out, out, m_outWidth, m_outHeight, 4, &area);
    return 0;
  }
  std::vector<unsigned char> t(static_cast<size_t>(m_outWidth) * m_outHeight, 0);
  m_image->Bayer2GrayBilinearRescaleFlipAndRotate(in, t.data());
  QFXFilterMask(t.data(), t.data(), m_outWidth, m_outHeight, 4, &area);
  QFXFindCentroid(t.data(), m_outWidth, m_outHeight, m_cropWidth, m_cropHeight, m_centroidShift, &m_originX,
                  &m_originY);
  Crop(t.data(), out);
  return 0;
}

int CropperImageINT16::ScaleImageStack(unsigned char* in, unsigned char* out, int planes) {
  if (in == nullptr || out == nullptr || m_image == nullptr) return 1;
  const size_t inPlane = static_cast<size_t>(m_inWidth) * m_inHeight;
  const size_t outPlane =
      m_crop ? static_cast<size_t>(m_cropWidth) * m_cropHeight : static_cast<size_t>(m_outWidth) * m_outHeight;
  // The planes share one origin and so stay aligned with one another. A count of zero or less
  // writes nothing and still gives 0.
  for (int k = 0; k < planes; ++k) ScaleImage(in + k * inPlane, out + k * outPlane);
  return 0;
}

// The centroid is weighted by mask value and rounded to the nearest pixel. out holds five planes
// of native size, core first, and must not overlap mask, which is read again after out is cleared.
int CropperImageINT16::MakePartialMasks(unsigned char* mask, unsigned char* out, int p) {
  if (mask == nullptr || out == nullptr || m_image == nullptr || m_inWidth == 0 || m_inHeight == 0) return 1;
  const int64_t W = m_inWidth, H = m_inHeight;
  uint32_t a = 0, b = 0, c = 0;
  for (int64_t y = 0; y < H; ++y)
    for (int64_t x = 0; x < W; ++x) {
      const uint32_t v = mask[y * W + x];
      a += v * static_cast<uint32_t>(x);
      b += v * static_cast<uint32_t>(y);
      c += v;
    }
  int64_t cx = 0, cy = 0;
  if (c != 0) {
    cx = QFX::TruncToInt<int64_t>(static_cast<double>(static_cast<float>(a) / static_cast<float>(c) + 0.5f));
    cy = QFX::TruncToInt<int64_t>(static_cast<double>(static_cast<float>(b) / static_cast<float>(c) + 0.5f));
  }
  // P is p rounded down to an even number. With p = 45 and W = 200, P is 44 and cx is held to
  // 56..144.
  const int64_t P = 2 * (p / 2);
  cx = std::min(std::max(cx, W / 2 - P), W / 2 + P);
  cy = std::min(std::max(cy, H / 2 - P), H / 2 + P);
  // The centroid stays inside the frame and the core is clipped to it.
  cx = std::min(std::max<int64_t>(cx, 0), W - 1);
  cy = std::min(std::max<int64_t>(cy, 0), H - 1);
  // The upper ends are exclusive: p = 45 and cx = 100 cover columns 78 to 122.
  const int64_t kx0 = cx - p / 2, ky0 = cy - p / 2, kx1 = kx0 + p, ky1 = ky0 + p;
  const size_t plane = static_cast<size_t>(W * H);
  std::memset(out, 0, 5 * plane);
  for (int64_t y = 0; y < H; ++y) {
    for (int64_t x = 0; x < W; ++x) {
      const unsigned char v = mask[y * W + x];
      if (v == 0) continue;
      const size_t i = static_cast<size_t>(y * W + x);
      if (x >= kx0 && x < kx1 && y >= ky0 && y < ky1) {
        out[i] = v;
        continue;
      }
      // These tests are not exclusive, so a pixel on the centre row right of the core lands in
      // both plane 1 and plane 4.
      if (x >= cx && y >= cy) out[plane + i] = v;
      if (x <= cx && y >= cy) out[2 * plane + i] = v;
      if (x <= cx && y <= cy) out[3 * plane + i] = v;
      if (x >= cx && y <= cy) out[4 * plane + i] = v;
    }
  }
  return 0;
}

// Neither argument is written; the result only tells whether Initialize has run.
int CropperImageINT16::GetVersion(int*, int*) { return m_image == nullptr ? 1 : 0; }

int CropperImageINT16::CropRegion(unsigned char* src, unsigned char* dst, unsigned int srcWidth,
                                  unsigned int srcHeight, unsigned int x, unsigned int y, unsigned int width,
                                  unsigned int height) {
  if (src == nullptr || dst == nullptr || m_image == nullptr) return 1;
  if (uint64_t{x} + width > srcWidth || uint64_t{y} + height > srcHeight) return 1;
  for (uint64_t r = 0; r < height; ++r)
    std::memcpy(dst + r * width, src + (uint64_t{y} + r) * srcWidth + x, width);
  return 0;
}
