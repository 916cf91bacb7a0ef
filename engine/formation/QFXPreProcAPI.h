// Per-capture pre-processing of the Tellis line: flat field of the raw Bayer planes with
// the Q12 scale images, spoof sums in the regions of the finger mask and over the grey
// reference patch, and the grey image at the output resolution, transposed and centred.
//
// Results: 0 done, 1 region split or colour conversion failed, -1 out of memory (and a
// failed conversion in PreProc_CBRRF), -2 refused. Operations that need the initialised
// state (scaled sizes, sum buffers, labels) refuse with -2 and write nothing before a
// successful PreProc_Init or after a failed one. One instance at a time, one thread.
#pragma once

#include <cstdint>

#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/runtime/DeviceRecords.h"
#include "engine/runtime/QNMemoryBase.h"
#include "engine/runtime/QuintorExport.h"

class IQFXPreProcAPI {
 public:
  // The declaration order below is the virtual slot order; do not reorder.
  virtual int PreProc_Init(unsigned width, unsigned height, unsigned char* mask, unsigned regions, unsigned inRes,
                           unsigned outRes, unsigned ignored) = 0;
  virtual int PreProc_CBRFF(unsigned char* in, unsigned char* mask, unsigned width, unsigned height,
                            unsigned short* scale, unsigned short* grayPatch, unsigned char* out, unsigned outWidth,
                            unsigned outHeight) = 0;
  virtual int PreProc_CBRFF(unsigned char* in, unsigned width, unsigned height, unsigned short* scale,
                            unsigned char* out, unsigned outWidth, unsigned outHeight) = 0;
  virtual int PreProc_CBR(unsigned char* in, unsigned width, unsigned height, unsigned char* out, unsigned outWidth,
                          unsigned outHeight) = 0;
  virtual int PreProc_CBRRF(unsigned char* in, unsigned width, unsigned height, unsigned char* out,
                            unsigned outWidth, unsigned outHeight) = 0;
  virtual int PreProc_GetSpoofSums(long* sums, long long* squareSums, unsigned* counts) = 0;
  virtual int PreProc_GPSums(unsigned short* sums) = 0;
  virtual int PreProc_CalcFact(unsigned char* in, unsigned char* mask, unsigned width, unsigned height,
                               unsigned short* scale, unsigned* factors, unsigned short* grayPatch) = 0;
  virtual int PreProc_OnlyFF(unsigned char* in, unsigned char* mask, unsigned width, unsigned height,
                             unsigned short* scale, unsigned char* out) = 0;
  virtual int PreProc_FF(unsigned char* in, unsigned width, unsigned height, unsigned short* scale,
                         unsigned char* out) = 0;
  virtual int PreProc_SpoofMetric(unsigned char* in, unsigned char* mask, unsigned width, unsigned height,
                                  unsigned short* scale, unsigned short* grayPatch) = 0;
  virtual void GetScaledDims(unsigned& cols, unsigned& rows) = 0;
  virtual ~IQFXPreProcAPI() = default;
};

class QFXPreProcAPI : public IQFXPreProcAPI, public QN::MemoryBase_1 {
 public:
  static constexpr unsigned kMaxScaledRows = 352;  // along the raw rows
  static constexpr unsigned kMaxScaledCols = 544;  // along the raw columns

  QFXPreProcAPI() = default;
  ~QFXPreProcAPI() override;
  QFXPreProcAPI(const QFXPreProcAPI&) = delete;
  QFXPreProcAPI& operator=(const QFXPreProcAPI&) = delete;

  int PreProc_Init(unsigned width, unsigned height, unsigned char* mask, unsigned regions, unsigned inRes,
                   unsigned outRes, unsigned ignored) override;
  int PreProc_CBRFF(unsigned char* in, unsigned char* mask, unsigned width, unsigned height, unsigned short* scale,
                    unsigned short* grayPatch, unsigned char* out, unsigned outWidth, unsigned outHeight) override;
  int PreProc_CBRFF(unsigned char* in, unsigned width, unsigned height, unsigned short* scale, unsigned char* out,
                    unsigned outWidth, unsigned outHeight) override;
  int PreProc_CBR(unsigned char* in, unsigned width, unsigned height, unsigned char* out, unsigned outWidth,
                  unsigned outHeight) override;
  int PreProc_CBRRF(unsigned char* in, unsigned width, unsigned height, unsigned char* out, unsigned outWidth,
                    unsigned outHeight) override;
  int PreProc_GetSpoofSums(long* sums, long long* squareSums, unsigned* counts) override;
  int PreProc_GPSums(unsigned short* sums) override;
  int PreProc_CalcFact(unsigned char* in, unsigned char* mask, unsigned width, unsigned height, unsigned short* scale,
                       unsigned* factors, unsigned short* grayPatch) override;
  int PreProc_OnlyFF(unsigned char* in, unsigned char* mask, unsigned width, unsigned height, unsigned short* scale,
                     unsigned char* out) override;
  int PreProc_FF(unsigned char* in, unsigned width, unsigned height, unsigned short* scale,
                 unsigned char* out) override;
  int PreProc_SpoofMetric(unsigned char* in, unsigned char* mask, unsigned width, unsigned height,
                          unsigned short* scale, unsigned short* grayPatch) override;
  // The same operation under its second name.
  int PreProc_SpoofMetric_Quad(unsigned char* in, unsigned char* mask, unsigned width, unsigned height,
                               unsigned short* scale, unsigned short* grayPatch) {
    return PreProc_SpoofMetric(in, mask, width, height, scale, grayPatch);
  }
  void GetScaledDims(unsigned& cols, unsigned& rows) override;

  // ---- Scale images (flat-field calibration) ----
  // Writes 544 and 352 first, then builds the Q12 scale images of the calibration block
  // (planes = sets - 1 when dropLast >= 1, else sets; at most three computed) and sets
  // m_nQScale. 0 done; -1, with no scale image written and m_nQScale kept, for a missing
  // block or buffer, a block shorter than GetDataSize(sets) of calibrationSize bytes, or
  // shifts out of range. The eight-argument form takes the block as the calibration
  // record's data area (4096 bytes) from its start.
  static int PreProc_CreateScaleImages(unsigned width, unsigned height, unsigned sets, int dropLast,
                                       char* calibration, unsigned short* scaleImages, unsigned* sizeA,
                                       unsigned* sizeB);
  static int PreProc_CreateScaleImages(unsigned width, unsigned height, unsigned sets, int dropLast,
                                       char* calibration, uint64_t calibrationSize, unsigned short* scaleImages,
                                       unsigned* sizeA, unsigned* sizeB);
  static short m_nQScale;  // -1 until scale images are built, then 12

  // ---- Spoof sums and records ----
  static int PreProc_ConvertV2toV1(const _K600_SPOOF_METRICS_V2* v2, _K600_SPOOF_METRICS* v1);
  // One region: the mask is full size; sums ee, oe, eo, oo.
  void FFSumloop(const unsigned char* in, const unsigned char* mask, unsigned width, unsigned height,
                 const unsigned short* scale, unsigned char* out);
  // Four regions from half-size labels 0..4; sums in blocks ee, eo, oe, oo of 4 regions.
  void FFSumloop_Labeled(const unsigned char* in, const unsigned char* labels, unsigned width, unsigned height,
                         const unsigned short* scale, unsigned char* out);
  // Four regions from four half-size quadrant planes back to back.
  void FFSumloop_Quad(const unsigned char* in, const unsigned char* quadrants, unsigned width, unsigned height,
                      const unsigned short* scale, unsigned char* out);
  // Descriptor: raw column, raw row, size in cells. Row r of the patch sums its cells 0..r.
  void GrayPatchSum(const unsigned char* in, unsigned width, unsigned height, const unsigned short* descriptor);
  static void FindGrayPatch(const unsigned char* in, unsigned width, unsigned height, unsigned short* descriptor);
  void GetPuckAvg(unsigned short avg[4]);

  // ---- Mask regions ----
  static int CalcOrientation(unsigned* rowCentroid, unsigned* colCentroid, float* slope,
                             QFXMatrix<unsigned char>* mask);
  int PreProc_GetMaskLabels(QFXMatrix<unsigned char>* labels, QFXMatrix<unsigned char>* mask);
  int PreProc_GetMaskQuadrants(QFXCube<unsigned char>* quadrants, QFXMatrix<unsigned char>* mask);
  static int Label3Col(QFXMatrix<unsigned char>* labels, QFXMatrix<unsigned char>* mask, unsigned short row,
                       unsigned short c1, unsigned char l1, unsigned short c2, unsigned char l2, unsigned short c3,
                       unsigned char l3);
  static int Paint3Col(QFXCube<unsigned char>* quadrants, QFXMatrix<unsigned char>* mask, unsigned short row,
                       unsigned short c1, unsigned q1, unsigned short c2, unsigned q2, unsigned short c3, unsigned q3);
  static void MaskLineCopy(unsigned char* dst, const unsigned char* src, unsigned n, unsigned char factor);
  static unsigned short FindRow(QFXMatrix<unsigned short>* a, QFXMatrix<unsigned short>* b, unsigned short value);

  // ---- Flat field ----
  // out = in * scale rounded at m_nQScale and saturated at 255 (q >= 1), or the low 8 bits
  // of the product (q < 1). The 16-pixel form gives the scalar form's bytes.
  static void FFloopScalar(const unsigned char* in, const unsigned short* scale, unsigned char* out, uint64_t n, int q);
  static void FFloop16(const unsigned char* in, const unsigned short* scale, unsigned char* out, uint64_t n, int q);

  // Read-only views for callers and tests.
  bool Ready() const { return m_bReady; }
  unsigned short Regions() const { return m_nRegions; }
  const QFXMatrix<unsigned char>* Labels() const { return m_pLabels; }
  const QFXCube<unsigned char>* Quadrants() const { return m_pQuadrants; }

 protected:
  void FFloop(const unsigned char* in, unsigned width, unsigned height, const unsigned short* scale,
              unsigned char* out);

 private:
  void Release();
  // The grey conversion of a flat-fielded or raw plane into out (null: computed, dropped).
  int Convert(unsigned char* plane, unsigned width, unsigned height, unsigned char* out, unsigned outWidth,
              unsigned outHeight, bool* converted);
  bool SizesMatch(unsigned width, unsigned height) const;
  template <class Paint>
  int Split(QFXMatrix<unsigned char>* mask, Paint paint);

  QFXCube<unsigned char>* m_pQuadrants = nullptr;
  QFXMatrix<unsigned char>* m_pLabels = nullptr;
  uint32_t m_nScaledRows = 0;
  uint32_t m_nScaledCols = 0;
  uint64_t* m_pSums = nullptr;
  uint64_t* m_pSquareSums = nullptr;
  uint16_t* m_pGrayPatchSums = nullptr;
  uint16_t m_nRegions = 0;
  uint32_t* m_pCounts = nullptr;
  // The raw size given to the initialisation: the labels are half of it.
  unsigned m_nWidth = 0;
  unsigned m_nHeight = 0;
  bool m_bReady = false;
};

// The live instance of the factory, or null.
extern IQFXPreProcAPI* g_pPPAPI;
// Deletes the instance of g_pPPAPI (invalidating pointers to it) and makes a new one.
IQFXPreProcAPI* GetQFXPreProc(void* ignored);
void DestroyQFXPreProc();

// The second-form spoof-metrics record as the Tellis glue fills it, field by field.
namespace TellisSpoofRecord {
// The gray-patch descriptor at bytes 8, 12 and 16 (low 16 bits of each word).
void ReadGrayPatch(const _K600_SPOOF_METRICS_V2* r, unsigned short descriptor[3]);
// Zeroes plane p's sums, square sums and gray sums and the counts (p = 0..2).
void ClearPlane(_K600_SPOOF_METRICS_V2* r, unsigned plane);
// Copies the instance's sums of the last plane into plane p's fields; -2 when refused.
int StorePlane(IQFXPreProcAPI* api, _K600_SPOOF_METRICS_V2* r, unsigned plane);
}  // namespace TellisSpoofRecord

QUINTOR_API int PreProc_CreateScaleImages(unsigned width, unsigned height, unsigned sets, int dropLast,
                                          char* calibration, unsigned short* scaleImages, unsigned* sizeA,
                                          unsigned* sizeB);
QUINTOR_API short PreProc_GetQShift();
QUINTOR_API void PreProc_SetQShift(short q);
QUINTOR_API int PreProc_ConvertV2toV1(const _K600_SPOOF_METRICS_V2* v2, _K600_SPOOF_METRICS* v1);
