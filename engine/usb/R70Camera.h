// The imager of the R70 line (416 x 528 window of a 480 x 640 array, 8-bit registers on the
// sensor head's two-wire bus at 0x42). Every register access is one vendor request; captures
// go through the line's video DMA thread and illumination through the LED component.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/usb/VideoCamera.h"

class R70VDMAThread;

class R70Camera : public VideoCamera<R70Camera, R70VDMAThread> {
 public:
  static constexpr const char* kLogFile = "R70Camera.cpp";

  // The owning board; nothing is sent until Camera_Detect.
  explicit R70Camera(IBSP* bsp);
  ~R70Camera() override = default;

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

  static constexpr uint8_t kImagerAddr = 0x42;

 private:
  bool Write(uint8_t reg, uint8_t value);
  bool Read(uint8_t reg, uint8_t& value);
  // Writes one register; on failure logs the text at Error.
  bool WriteOrLog(uint8_t reg, uint8_t value, const char* failure);
  bool RestoreTargets();

  uint8_t m_AEW = 0;
  uint8_t m_AEB = 0;
  uint8_t m_VPT = 0;
  uint8_t m_ManualGain = 0x54;
  uint8_t m_ManualExpLSB = 0x00;
  uint8_t m_ManualExpMSB = 0x01;
  // The image-server thread and the LED component (code 4 calls Video_Off) both reach it.
  std::atomic<bool> m_bVideoOn{false};
};
