// The imager of the K70 line (400 x 624 window of a 480 x 752 array, 16-bit registers on the
// sensor board's I2C bus). Every register access is one vendor request; captures go through
// the line's video DMA thread and illumination through the LED component.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/usb/BoardSupport.h"

class IXServiceProvider;
class K70VDMAThread;

class K70Camera : public ICamera {
 public:
  // The owning board; nothing is sent until Camera_Detect.
  explicit K70Camera(IBSP* bsp);
  ~K70Camera() override = default;
  K70Camera(const K70Camera&) = delete;
  K70Camera& operator=(const K70Camera&) = delete;

  // Binds the board's DMA thread, LED and vendor components and the service provider.
  bool Init();

  bool Test(unsigned char* buffer) override;
  bool Acquire(unsigned char* buffer, int skip) override;
  bool Get_Image(unsigned char* buffer) override;
  bool Get_Exposure(unsigned short* exposure, unsigned short* gain, unsigned short* bin) override;
  bool AEC_Control(bool on) override;
  bool EnableAECAGC(bool enable, int maxGain, bool ceilingFlag) override;
  bool EnableAEC(bool enable, int maxGain, int maxLines) override;
  bool Manual_Control(unsigned short exposure, unsigned short gain) override;
  uint32_t GetNumRows() const override { return m_NumRows; }
  uint32_t GetNumCols() const override { return m_NumCols; }
  bool SnapShot(unsigned char* buffer) override;
  bool Config_DMA(void* buffer, int skip) override;
  void Video_Off() override;
  void Video_On(unsigned char** buffers, int count) override;
  bool Set_Boresight(unsigned short row, unsigned short column) override;
  bool Get_Boresight(unsigned short* row, unsigned short* column) override;
  bool Config_Imager() override;
  bool Set_Raw(unsigned short, unsigned short, unsigned short) override;
  bool Get_Raw(unsigned short*, unsigned short*, unsigned short*) override;
  uint32_t GetValidBuffer() override;
  void SetValidBuffer(uint32_t index) override;
  bool Camera_Detect() override;
  bool Power(bool on) override;

  bool Init_Camera();
  bool Set_ImageSize(unsigned int rows, unsigned int columns);

  uint8_t ImagerAddr() const { return m_ImagerAddr; }
  bool VideoOn() const { return m_bVideoOn.load(); }

  static constexpr uint8_t kWriteAddr = 0xB8;
  static constexpr uint8_t kReadAddr = 0xB9;

 private:
  bool Write(uint8_t reg, uint16_t value);
  bool Read(uint8_t reg, uint16_t& value);
  bool WriteWindowEdges();
  void Log(uint32_t level, const char* text);

  IBSP* m_pBSP;
  K70VDMAThread* m_pDMAThread = nullptr;
  ILED* m_pLED = nullptr;
  IVEND* m_pVEND = nullptr;
  IXServiceProvider* m_pServiceProvider = nullptr;
  uint32_t m_NumRows = 400;
  uint32_t m_NumCols = 624;
  uint32_t m_MaxRows = 480;
  uint32_t m_MaxCols = 752;
  uint8_t m_ImagerAddr = 0;
  uint8_t m_RowStart = 4;
  uint8_t m_ColStart = 1;
  uint16_t m_AECWinWidth = 320;
  uint16_t m_AECWinHeight = 192;
  // The image-server thread and the LED component both reach video on and off.
  std::atomic<bool> m_bVideoOn{false};
};
