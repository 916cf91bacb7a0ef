// The Tellis line's mask processor: native frames and finger masks rescaled to 500 ppi and
// transposed by QFXImage, optionally cropped to a window placed around the finger's
// centroid, and a finger mask cut into the five partial masks (a core square centred on
// the centroid and four quadrants sharing its row and column).
//
// Every operation but the two Initialize forms gives 1 and writes nothing until the first
// Initialize. A crop window reaching past the output canvas copies only its part inside
// the canvas; the rest of the crop is cleared.
#pragma once

#include "engine/runtime/QNMemoryBase.h"

class QFXImage;

class IMaskProcINT16 : public QN::MemoryBase_1 {
 public:
  static IMaskProcINT16* GetInterface();
  static void Destroy();

  virtual int Initialize(bool bayer, unsigned int dpi, unsigned int inWidth, unsigned int inHeight,
                         unsigned int outWidth, unsigned int outHeight, unsigned int cropWidth,
                         unsigned int cropHeight) = 0;
  virtual int Initialize(bool bayer, unsigned int dpi, unsigned int inWidth, unsigned int inHeight,
                         unsigned int outWidth, unsigned int outHeight) = 0;
  virtual int SetMask(unsigned char* mask) = 0;
  virtual int SetCentroid(unsigned int x, unsigned int y) = 0;
  virtual int ScaleImage(unsigned char* in, unsigned char* out) = 0;
  virtual int ScaleMask(unsigned char* in, unsigned char* out) = 0;
  virtual int ScaleImageStack(unsigned char* in, unsigned char* out, int planes) = 0;
  virtual int MakePartialMasks(unsigned char* mask, unsigned char* out, int p) = 0;
  virtual ~IMaskProcINT16() = default;
  virtual int GetVersion(int* major, int* minor) = 0;
};

class CropperImageINT16 : public IMaskProcINT16 {
 public:
  static CropperImageINT16* GetInstance();
  static void ReleaseInstance();

  CropperImageINT16() = default;
  CropperImageINT16(const CropperImageINT16&) = delete;
  CropperImageINT16& operator=(const CropperImageINT16&) = delete;

  int Initialize(bool bayer, unsigned int dpi, unsigned int inWidth, unsigned int inHeight, unsigned int outWidth,
                 unsigned int outHeight, unsigned int cropWidth, unsigned int cropHeight) override;
  int Initialize(bool bayer, unsigned int dpi, unsigned int inWidth, unsigned int inHeight, unsigned int outWidth,
                 unsigned int outHeight) override;
  int SetMask(unsigned char* mask) override;
  int SetCentroid(unsigned int x, unsigned int y) override;
  int ScaleImage(unsigned char* in, unsigned char* out) override;
  int ScaleMask(unsigned char* in, unsigned char* out) override;
  int ScaleImageStack(unsigned char* in, unsigned char* out, int planes) override;
  int MakePartialMasks(unsigned char* mask, unsigned char* out, int p) override;
  ~CropperImageINT16() override;
  int GetVersion(int* major, int* minor) override;

  // Copies height rows of width bytes from (x, y) of src into dst, packed. 1 with nothing
  // written when the block leaves the source or a buffer is null.
  int CropRegion(unsigned char* src, unsigned char* dst, unsigned int srcWidth, unsigned int srcHeight,
                 unsigned int x, unsigned int y, unsigned int width, unsigned int height);

  unsigned int m_inWidth = 0, m_inHeight = 0;
  unsigned int m_outWidth = 0, m_outHeight = 0;
  unsigned int m_cropWidth = 0, m_cropHeight = 0;
  unsigned int m_centroidShift = 0;
  bool m_crop = false;
  unsigned int m_originX = 0, m_originY = 0;
  bool m_bayer = false;
  QFXImage* m_image = nullptr;

 private:
  int Reset(bool bayer, unsigned int dpi, unsigned int inWidth, unsigned int inHeight, unsigned int outWidth,
            unsigned int outHeight);
  // The crop window of a canvas into out, clipped to the canvas, with its 2-pixel frame cleared.
  void Crop(unsigned char* canvas, unsigned char* out);
};
