// What the K70 and R70 imagers share: the components Init binds, the log, the capture
// requests to the line's DMA thread and the operations neither imager has. Camera is the
// line's class (its kLogFile names the log's source), DMAThread its video DMA thread.
#pragma once

#include <cstdint>

#include "engine/usb/BoardSupport.h"

class IXServiceProvider;

template <class Camera, class DMAThread>
class VideoCamera : public ICamera {
 public:
  VideoCamera(const VideoCamera&) = delete;
  VideoCamera& operator=(const VideoCamera&) = delete;

  // Binds the board's DMA thread, LED and vendor components and the service provider.
  bool Init();

  bool Get_Image(unsigned char* buffer) override;
  bool Config_DMA(void* buffer, int skip) override;
  uint32_t GetNumRows() const override { return m_NumRows; }
  uint32_t GetNumCols() const override { return m_NumCols; }
  bool Test(unsigned char*) override { return false; }
  bool AEC_Control(bool) override { return false; }
  bool Config_Imager() override { return false; }
  bool Set_Raw(unsigned short, unsigned short, unsigned short) override { return false; }
  bool Get_Raw(unsigned short*, unsigned short*, unsigned short*) override { return false; }
  uint32_t GetValidBuffer() override { return 0; }
  void SetValidBuffer(uint32_t) override {}

  uint8_t ImagerAddr() const { return m_ImagerAddr; }

 protected:
  // Nothing is sent until Camera_Detect.
  VideoCamera(IBSP* bsp, uint32_t rows, uint32_t columns, uint32_t maxRows, uint32_t maxColumns)
      : m_pBSP(bsp), m_NumRows(rows), m_NumCols(columns), m_MaxRows(maxRows), m_MaxCols(maxColumns) {}
  ~VideoCamera() override = default;

  void Log(uint32_t level, const char* text);

  IBSP* m_pBSP;
  DMAThread* m_pDMAThread = nullptr;
  ILED* m_pLED = nullptr;
  IVEND* m_pVEND = nullptr;
  IXServiceProvider* m_pServiceProvider = nullptr;
  uint32_t m_NumRows;
  uint32_t m_NumCols;
  uint32_t m_MaxRows;
  uint32_t m_MaxCols;
  uint8_t m_ImagerAddr = 0;
};
