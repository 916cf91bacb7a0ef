/*
 * Holds the table of acquisition steps and collects the frames of the first four, the presence
 * planes, into one contiguous stack. Set_Acq_Sequence sizes the stack from the table, Set_SA_Image
 * files each frame under its acquisition index, and HasValidPDStack tells whether all planes have
 * arrived. Replacing the table frees the stack, so pointers from Get_SA_Image and Get_SA_PD_Stack
 * end there.
 */
#include "engine/imageservers/veskSIA.h"

#include <cstring>
#include <new>

namespace {
constexpr Acq_Step Step(uint16_t index, uint16_t exposure, uint32_t led, uint8_t binned) {
  return Acq_Step{index, 0, exposure, 200, led, 0, 0, binned, 0};
}
}  // namespace

const Acq_Step g_veskDefaultAcqSteps[kVeskDefaultStepCount] = {
    Step(0, 320, 3, 1),  Step(1, 320, 4, 1),  Step(2, 320, 3, 1),
    Step(3, 320, 4, 1),  Step(4, 320, kAcqControlStep, 1),
    Step(5, 508, 0, 0),  Step(6, 508, 0, 0),  Step(7, 508, 1, 0),
    Step(8, 508, 1, 0),  Step(9, 508, 4, 0),  Step(10, 508, 4, 0),
    Step(11, 508, 0, 0), Step(12, 508, 0, 0), Step(13, 508, kAcqLastStep, 0),
};

veskSIA::veskSIA() { Set_Acq_Sequence(g_veskDefaultAcqSteps, kVeskDefaultStepCount); }

veskSIA::~veskSIA() { Clear(); }

// The new table stays in steps even when false is returned; only the stack is then absent.
bool veskSIA::Set_Acq_Sequence(const Acq_Step* table, int n) {
  steps.clear();
  if (table != nullptr && n > 0) steps.assign(table, table + n);
  Clear();
  // Steps 0 to 3 are the presence planes; a shorter table has no stack to describe.
  if (steps.size() < vesk::kPDPlanes) return false;
  const uint8_t binned = steps[0].HalfSize == 1 ? 1 : 0;
  pdWidth = binned ? vesk::kBinnedWidth : vesk::kFullWidth;
  pdHeight = binned ? vesk::kBinnedHeight : vesk::kFullHeight;
  // Planes are addressed with a single width and height, so a table that mixes sizes among them
  // gets no stack.
  for (size_t i = 1; i < vesk::kPDPlanes; ++i) {
    if (steps[i].HalfSize != binned) return false;
  }
  const uint32_t size = vesk::kPDPlanes * pdWidth * pdHeight;
  pdStack = new (std::nothrow) unsigned char[size]();
  if (pdStack == nullptr) return false;
  pdStackSize = size;
  // Without plane sizes the stack never reads as valid, but it exists.
  pdPlaneSizes = new (std::nothrow) uint32_t[vesk::kPDPlanes]();
  return true;
}

bool veskSIA::Clear() {
  delete[] pdStack;
  pdStack = nullptr;
  delete[] pdPlaneSizes;
  pdPlaneSizes = nullptr;
  pdStackSize = 0;
  pdWidth = pdHeight = 0;
  pdReady = false;
  return true;
}

// Steps 0 to 4 take g1; 5, 6, 11 and 12 take g2; 7 to 10 take g3. The first step missing from the
// table ends the loop with earlier gains already changed: a table of 10 steps stops at 11, and 7
// to 9 keep their old gains.
bool veskSIA::Update_AcqTable_Gains(uint16_t g1, uint16_t g2, uint16_t g3) {
  static const struct {
    uint8_t step, gain;
  } kOrder[] = {{0, 1}, {1, 1}, {2, 1},  {3, 1},  {4, 1}, {5, 2}, {6, 2},
                {11, 2}, {12, 2}, {7, 3}, {8, 3}, {9, 3}, {10, 3}};
  for (const auto& o : kOrder) {
    if (o.step >= steps.size()) return false;
    steps[o.step].Gain = o.gain == 1 ? g1 : o.gain == 2 ? g2 : g3;
  }
  return true;
}

// In the default table, steps 6, 8 and 10 are each the second of two steps with the same LED
// setting.
uint32_t veskSIA::Get_SA_Index(_K600_IMAGE_TYPE slot) const {
  switch (static_cast<uint32_t>(slot)) {
    case 1: return 6;
    case 2: return 8;
    case 6: return 0;
    case 7: return 10;
    default: return vesk::kNoStep;
  }
}

unsigned char* veskSIA::Get_SA_Image(unsigned char plane) const {
  if (pdStack == nullptr || plane >= vesk::kPDPlanes) return nullptr;
  return pdStack + static_cast<size_t>(plane) * pdWidth * pdHeight;
}

bool veskSIA::Set_SA_Image(const IImage* frame) {
  if (pdStack == nullptr || frame == nullptr) return false;
  pdReady = false;
  const uint32_t i = frame->GetAcqIndex();
  // Frames of later steps are no error but are not kept; pdReady is already cleared for them.
  if (i >= vesk::kPDPlanes) return true;
  const uint32_t size = frame->GetImageSize();
  const unsigned char* pixels = frame->GetImage();
  if (size != pdWidth * pdHeight || pixels == nullptr) return false;
  std::memcpy(Get_SA_Image(static_cast<unsigned char>(i)), pixels, size);
  if (pdPlaneSizes != nullptr) pdPlaneSizes[i] = size;
  // Tells only that the latest plane was taken with the LED dark, not that the others are filled.
  pdReady = frame->GetLEDState() == vesk::kLedDark;
  return true;
}

unsigned char* veskSIA::Get_SA_PD_Stack(uint32_t& size) const {
  size = pdStackSize;
  return pdStack;
}

// Keeps the allocation; the zeroed sizes make HasValidPDStack false until every plane is filed
// again.
void veskSIA::Invalidate_PD_Stack() {
  if (pdStack != nullptr) std::memset(pdStack, 0, pdStackSize);
  if (pdPlaneSizes != nullptr) std::memset(pdPlaneSizes, 0, vesk::kPDPlanes * sizeof(uint32_t));
}

bool veskSIA::HasValidPDStack() const {
  if (pdStack == nullptr || pdPlaneSizes == nullptr) return false;
  for (uint32_t i = 0; i < vesk::kPDPlanes; ++i) {
    if (pdPlaneSizes[i] == 0) return false;
  }
  return true;
}

// A failed allocation leaves a 0 x 0 image. This relies on m_pImage being declared before the size
// members, as initialisers run in declaration order.
ImageCnt::ImageCnt(uint32_t width, uint32_t height, uint32_t acqIndex)
    : m_pImage(new (std::nothrow) unsigned char[static_cast<size_t>(width) * height]()),
      m_Width(m_pImage != nullptr ? width : 0),
      m_Height(m_pImage != nullptr ? height : 0),
      m_AcqIndex(acqIndex) {}

ImageCnt::~ImageCnt() { delete[] m_pImage; }
