// What an SA capture is made of: the acquisition steps uploaded to the sensor and the
// interfaces through which the image servers read the acquired frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#pragma pack(push, 1)
struct Acq_Step {
  uint16_t StepIndex;
  uint16_t Gain;
  uint16_t Param1;
  uint16_t Param2;
  uint32_t LEDState;
  uint8_t Option1;
  uint8_t Option2;
  uint8_t HalfSize;
  uint8_t Option3;
};
#pragma pack(pop)
static_assert(sizeof(Acq_Step) == 16, "acquisition step");
static_assert(offsetof(Acq_Step, LEDState) == 8, "step LED state");

// LED states of the control steps; the last step of a table carries kAcqLastStep.
constexpr uint32_t kAcqControlStep = 0x1111;
constexpr uint32_t kAcqLastStep = 0x1112;

typedef std::vector<Acq_Step> AcqTable;

class IImage {
 public:
  virtual ~IImage() = default;
  virtual unsigned char* GetImage() const = 0;
  virtual uint32_t GetWidth() const = 0;
  virtual uint32_t GetHeight() const = 0;
  virtual uint32_t GetImageSize() const = 0;
  virtual uint32_t GetFrameNo() const = 0;
  virtual uint8_t GetAcqIndex() const = 0;
  virtual uint32_t GetLEDState() const = 0;
  virtual bool IsControlStep() const = 0;
};

class ISIATable {
 public:
  virtual uint32_t GetNumberOfSteps() const = 0;
  virtual std::vector<IImage*> Get_Acq_Frames() const = 0;
  virtual IImage* Get_Acq_Frame(uint32_t index) const = 0;
  virtual ~ISIATable() = default;
};
