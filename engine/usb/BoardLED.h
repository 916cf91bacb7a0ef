// LEDs and general-purpose outputs of the K70 and R70 boards. The K70 board keeps one LED
// register (illumination code in bits 0-2, user red in 3, user green in 4) sent as an XI LED
// write; the R70 board switches its LEDs through a port expander on the sensor head's
// two-wire bus. The LED objects tell the video DMA thread which illumination the next frames
// carry and own the camera's power sequences.
#pragma once

#include <cstdint>
#include <mutex>

#include "engine/usb/BoardSupport.h"

class IXServiceProvider;
class VDMAThread;

class K70LED : public ILED {
 public:
  explicit K70LED(IBSP* bsp) : m_pBSP(bsp) {}
  // Binds the board's DMA thread, vendor requests and provider; nothing is sent.
  bool Init();

  bool Test() override { return false; }
  bool Camera_Power_On() override;
  bool Camera_Power_Off() override;
  bool Camera_Reset() override;
  bool Off() override;
  bool PD_Enable() override;
  bool State_1_Enable() override;
  bool State_2_Enable() override;
  bool State_3_Enable() override;
  bool TIR() override;
  bool User_LED(int state, bool on) override;
  bool User_Red(bool on) override;
  bool User_Green(bool on) override;
  bool LED_Control(unsigned int code) override;
  bool PCA9554_Detect() override { return false; }

  uint8_t Register() const;

 private:
  // New register = (old & keep) | set, stored and sent; the write's result.
  bool Update(uint8_t keep, uint8_t set);

  IBSP* m_pBSP;
  VDMAThread* m_pDMAThread = nullptr;
  IVEND* m_pVEND = nullptr;
  IXServiceProvider* m_pServiceProvider = nullptr;
  // Image servers and camera paths switch the LEDs from their own threads: the register
  // copy and its write go together.
  mutable std::mutex m_Lock;
  uint8_t m_LEDState = 0;
};

class R70LED : public ILED {
 public:
  explicit R70LED(IBSP* bsp) : m_pBSP(bsp) {}
  bool Init();

  bool Test() override { return false; }
  bool Camera_Power_On() override;
  bool Camera_Power_Off() override;
  bool Camera_Reset() override;
  bool Off() override;
  bool PD_Enable() override;
  bool State_1_Enable() override;
  bool State_2_Enable() override;
  // The R70 board has no state 3, no TIR and no user LEDs.
  bool State_3_Enable() override { return false; }
  bool TIR() override { return false; }
  bool User_LED(int, bool) override { return false; }
  bool User_Red(bool) override { return false; }
  bool User_Green(bool) override { return false; }
  bool LED_Control(unsigned int code) override;
  bool PCA9554_Detect() override { return false; }

  static constexpr uint8_t kExpander = 0x70;
  static constexpr uint8_t kOutputOff = 0x88;
  static constexpr uint8_t kOutputState1 = 0x89;
  static constexpr uint8_t kOutputState2 = 0x8A;
  static constexpr uint8_t kOutputPD = 0x9C;

 private:
  bool Output(uint8_t value);

  IBSP* m_pBSP;
  IVEND* m_pVEND = nullptr;
  uint8_t m_ExpanderAddress = 0;
  IXServiceProvider* m_pServiceProvider = nullptr;
};

// Lines 1 (bit 3) and 2 (bit 4) are active-low outputs sent as the XI LED register; lines 4,
// 8, 16 and 32 are accepted without action; every other line is refused.
class BoardGPIO : public IGPIO {
 public:
  explicit BoardGPIO(IBSP* bsp) : m_pBSP(bsp) {}
  bool Init();
  // Nothing on these boards can be read back.
  bool Read(unsigned char, unsigned char*) override { return false; }
  bool Write(unsigned char line, bool level) override;
  uint8_t State() const;

 private:
  IBSP* m_pBSP;
  mutable std::mutex m_Lock;
  uint8_t m_GPIOState = 0;
};

// The two lines' GPIO objects behave alike (R70 finds the vendor requests at each call,
// which is the same object).
class K70GPIO : public BoardGPIO {
 public:
  using BoardGPIO::BoardGPIO;
};
class R70GPIO : public BoardGPIO {
 public:
  using BoardGPIO::BoardGPIO;
};

// Shared by both lines: power-up of the camera through the ports, the expander and the
// DSM EEPROM, ending with detection.
bool CameraPowerOn(IBSP* bsp, IVEND* vend, IXServiceProvider* provider);
