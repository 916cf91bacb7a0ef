// QFXImage: resampling of 8-bit sensor frames to 500 ppi, built once per frame geometry.
//
// The constructor fixes the scaled size (DW x DH) and precomputes, in binary128, one
// bilinear factor (fraction in 1/128 units, source index) per scaled column and row; the
// rescales then use integer arithmetic only. Scaled rows and columns 0 and D - 1 have no
// factor and are never written: a destination keeps what it held there.
//
// Every operation returns false, writing nothing, when a table is absent (failed
// allocation, or a scaled size the tables cannot describe: below 500 ppi), when the
// scaled image does not fit the output or the source region does not fit the frame, and
// for the mosaic forms when frames are wider than 1024 bytes. The plain and transposing
// rescales may run concurrently on one object; the mosaic forms share one scratch area
// and are serialised by a lock.
#pragma once

#include <cstdint>

#include "engine/runtime/QNMemoryBase.h"

class QFXImage : public QN::MemoryBase_1 {
 public:
  // Frame W x H at R ppi; output buffer O1 x O2. Not fixed: the whole frame is scaled to
  // W * 500 / R x H * 500 / R (rounded down to even). Fixed: a region of R * O1 / 500 x
  // R * O2 / 500 source pixels is scaled to O1 x O2.
  QFXImage(unsigned W, unsigned H, unsigned R, unsigned O1, unsigned O2, bool fixed);
  ~QFXImage();
  QFXImage(const QFXImage&) = delete;
  QFXImage& operator=(const QFXImage&) = delete;

  // Scaled frame into out (O2 rows of O1 bytes), centred.
  bool BilinearRescale(unsigned char* in, unsigned char* out);
  // Transposed scaled frame into out (O1 rows of O2 bytes), centred; the source region
  // starts at column x0 and row y0.
  bool BilinearRescaleFlipAndRotate(unsigned char* in, unsigned char* out, unsigned x0, unsigned y0);
  // Mosaic frame to grey (3 x 3 weights 1 2 1 / 2 4 2 / 1 2 1 over 16) fused with the
  // transposing rescale.
  bool Bayer2GrayBilinearRescaleFlipAndRotate(unsigned char* in, unsigned char* out);
  // Grey conversion alone into a W x H buffer (rows 1 .. H - 2, columns 1 .. W - 3).
  bool Bayer2Gray(unsigned char* in, unsigned char* out);
  // One scaled row (columns 1 .. DW - 2) from two source rows and a row fraction.
  bool RescaleBilLine(unsigned char* row0, unsigned char* row1, unsigned char* out, int fy);
  // Grey conversion fused with the non-transposed rescale, walking the source rows once.
  bool B2GBilinearRescale(unsigned char* in, unsigned char* out);

  unsigned W, H, R;    // frame geometry and resolution
  unsigned SW, SH;     // source region
  unsigned DW, DH;     // scaled size
  unsigned target;     // 500
  unsigned O1, O2;     // output buffer geometry
  bool fixed;
  uint16_t* colFactors = nullptr;  // W pairs (fx, ix), entry x - 1 for scaled column x
  uint16_t* rowFactors = nullptr;  // H pairs (fy, iy), entry y - 1 for scaled row y
  uint16_t* rowMap = nullptr;      // H ordinals: scaled row entry starting at source row k

 private:
  bool Usable() const;
  bool FitsOutput() const;
  bool usable_ = false;
};

namespace QFX {
// The grey rows of the mosaic forms: two rows of 1024 bytes (3072 bytes reserved).
extern unsigned char scratchDst1[3072];
}  // namespace QFX
