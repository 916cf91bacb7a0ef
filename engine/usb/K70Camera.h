// The imager of the K70 line (400 x 624 window of a 480 x 752 array, 16-bit registers on the
// sensor board's I2C bus). Every register access is one vendor request; captures go through
// the line's video DMA thread and illumination through the LED component.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/usb/VideoCamera.h"

class K70VDMAThread;

class K70Camera : public VideoCamera<K70Camera, K70VDMAThread> {
 public:
  static constexpr const char* kLogFile = "K70Camera.cpp";

  // The owning board; nothing is sent until Camera_Detect.
  explicit K70Camera(IBSP* bsp);
  ~K70Camera() override = default;

  bool Acquire(unsigned char* buffer, int skip) override;
  bool Get_Exposure(unsigned short* exposure, unsigned short* gain, unsigned short* bin) override;
  bool EnableAECAGC(bool enable, int maxGain, bool ceilingFlag) override;
  bool EnableAEC(bool enable, int maxGain, int maxLines) override;
  bool Manual_Control(unsigned short exposure, unsigned short gain) override;
  bool SnapShot(unsigned char* buffer) override;
  void Video_Off() override;
  void Video_On(unsigned char** buffers, int count) override;
  bool Set_Boresight(unsigned short row, unsigned short column) override;
  bool Get_Boresight(unsigned short* row, unsigned short* column) override;
  bool Camera_Detect() override;
  bool Power(bool on) override;

  bool Init_Camera();
  bool Set_ImageSize(unsigned int rows, unsigned int columns);

  bool VideoOn() const { return m_bVideoOn.load(); }

  static constexpr uint8_t kWriteAddr = 0xB8;
  static constexpr uint8_t kReadAddr = 0xB9;

 private:
  bool Write(uint8_t reg, uint16_t value);
  bool Read(uint8_t reg, uint16_t& value);
  bool WriteWindowEdges();

  uint8_t m_RowStart = 4;
  uint8_t m_ColStart = 1;
  uint16_t m_AECWinWidth = 320;
  uint16_t m_AECWinHeight = 192;
  // The image-server thread and the LED component both reach video on and off.
  std::atomic<bool> m_bVideoOn{false};
};
