// The Quenby SA server's view of the board-run acquisition: the step table it uploads, the
// data manager's image slots mapped to steps, and the four presence-detection planes the
// board delivers, collected for the placement check.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/runtime/DataMgr.h"
#include "engine/usb/SIATable.h"

// The line's default sequence; gains stay 0 until the sensor's calibration fills them in.
constexpr int kVeskDefaultStepCount = 14;
extern const Acq_Step g_veskDefaultAcqSteps[kVeskDefaultStepCount];

namespace vesk {
constexpr uint32_t kBinnedWidth = 264, kBinnedHeight = 208;
constexpr uint32_t kFullWidth = 528, kFullHeight = 416;
constexpr uint32_t kPDPlanes = 4;
constexpr uint32_t kNoStep = 0xFFFFFFFFu;
constexpr uint32_t kLedPresence = 3, kLedDark = 4;
}  // namespace vesk

class veskSIA {
 public:
  veskSIA();
  ~veskSIA();
  veskSIA(const veskSIA&) = delete;
  veskSIA& operator=(const veskSIA&) = delete;

  bool Set_Acq_Sequence(const Acq_Step* table, int n);
  bool Clear();
  bool Update_AcqTable_Gains(uint16_t g1, uint16_t g2, uint16_t g3);
  uint32_t Get_SA_Index(_K600_IMAGE_TYPE slot) const;
  unsigned char* Get_SA_Image(unsigned char plane) const;
  bool Set_SA_Image(const IImage* frame);
  unsigned char* Get_SA_PD_Stack(uint32_t& size) const;
  void Invalidate_PD_Stack();
  bool HasValidPDStack() const;

  const AcqTable& Steps() const { return steps; }
  uint32_t Width() const { return pdWidth; }
  uint32_t Height() const { return pdHeight; }
  bool Ready() const { return pdReady; }
  uint32_t PlaneSize(uint32_t plane) const {
    return pdPlaneSizes != nullptr && plane < vesk::kPDPlanes ? pdPlaneSizes[plane] : 0;
  }

 private:
  AcqTable steps;
  unsigned char* pdStack = nullptr;
  uint32_t pdStackSize = 0;
  uint32_t* pdPlaneSizes = nullptr;
  uint32_t pdWidth = 0, pdHeight = 0;
  bool pdReady = false;
};

// A plain frame of the same interface; nothing in the engine makes one, the board's frames
// are its own AcquiredFrame objects.
class ImageCnt : public IImage {
 public:
  // Takes a zero-filled buffer of width x height bytes.
  ImageCnt(uint32_t width, uint32_t height, uint32_t acqIndex);
  ~ImageCnt() override;
  ImageCnt(const ImageCnt&) = delete;
  ImageCnt& operator=(const ImageCnt&) = delete;

  unsigned char* GetImage() const override { return m_pImage; }
  uint32_t GetWidth() const override { return m_Width; }
  uint32_t GetHeight() const override { return m_Height; }
  uint32_t GetImageSize() const override { return m_Width * m_Height; }
  uint32_t GetFrameNo() const override { return 0; }
  uint8_t GetAcqIndex() const override { return static_cast<uint8_t>(m_AcqIndex); }
  uint32_t GetLEDState() const override { return 0; }
  bool IsControlStep() const override { return false; }

 private:
  unsigned char* m_pImage = nullptr;
  uint32_t m_Width = 0;
  uint32_t m_Height = 0;
  [[maybe_unused]] uint32_t m_Unused = 0;
  uint32_t m_AcqIndex = 0;
};
