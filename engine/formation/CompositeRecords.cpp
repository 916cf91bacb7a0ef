#include "engine/formation/CompositeRecords.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

QFXMatrix<unsigned char>* MaskCopy(uint32_t width, uint32_t height, const unsigned char* bytes, bool allOnes) {
  auto* m = new QFXMatrix<unsigned char>();
  if (m == nullptr) return nullptr;
  m->Init(width, height, nullptr);
  if (m->real == nullptr) {
    delete m;
    return nullptr;
  }
  if (bytes != nullptr) {
    std::memcpy(m->real, bytes, static_cast<size_t>(width) * height);
  } else if (allOnes) {
    std::memset(m->real, 1, static_cast<size_t>(width) * height);
  }
  return m;
}

}  // namespace

Config_V1INT16::Config_V1INT16(int32_t w, int32_t h, int32_t planes, int32_t levels, const unsigned char* maskBuffer)
    : width(static_cast<uint32_t>(w)),
      height(static_cast<uint32_t>(h)),
      planeCount(static_cast<uint32_t>(planes)),
      levelCount(static_cast<uint32_t>(levels)) {
  // Negative sizes make no mask rather than a huge one.
  if (w > 0 && h > 0) mask = MaskCopy(width, height, maskBuffer, true);
}

Config_V1INT16::Config_V1INT16(const Config_V1INT16* s)
    : width(s->width),
      height(s->height),
      planeCount(s->planeCount),
      levelCount(s->levelCount),
      orientationCount(s->orientationCount),
      droppedPlane(s->droppedPlane),
      requestValue(s->requestValue),
      setting0(s->setting0),
      setting1(s->setting1),
      setting2(s->setting2),
      setting3(s->setting3),
      epsilon(s->epsilon),
      setting4(s->setting4),
      setting5(s->setting5),
      setting6(s->setting6),
      setting7(s->setting7),
      invertOutput(s->invertOutput),
      qualityMapWanted(s->qualityMapWanted),
      startLevel(s->startLevel),
      spoofDetailsWanted(s->spoofDetailsWanted),
      setting8(s->setting8),
      flag0(s->flag0),
      generateMask(s->generateMask),
      flag1(s->flag1) {
  if (static_cast<uint64_t>(width) * height != 0 && s->mask != nullptr && s->mask->real != nullptr &&
      s->mask->count >= static_cast<uint64_t>(width) * height) {
    mask = MaskCopy(width, height, s->mask->real, false);
  }
  if (planeCount != 0 && s->planeSelection != nullptr && s->planeSelection->real != nullptr) {
    auto* sel = new QFXMatrix<unsigned char>();
    if (sel != nullptr) {
      sel->Init(s->planeSelection->cols, 1, nullptr);
      if (sel->real != nullptr) {
        std::memcpy(sel->real, s->planeSelection->real, sel->count);
        planeSelection = sel;
        ownsPlaneSelection_ = true;
      } else {
        delete sel;
      }
    }
  }
}

Config_V1INT16::~Config_V1INT16() {
  delete mask;
  mask = nullptr;
  delete auxiliaryByteMatrix;
  auxiliaryByteMatrix = nullptr;
  delete auxiliaryFloatMatrix;
  auxiliaryFloatMatrix = nullptr;
  delete ownedByte;
  ownedByte = nullptr;
  if (ownsPlaneSelection_) delete planeSelection;
  planeSelection = nullptr;
}

Details_V1INT16::Details_V1INT16() {
  levelBands = new (std::nothrow) QFXQuad<short>*[kLevelSlots]();
  if (levelBands == nullptr) levelSlotCount = 0;
}

Details_V1INT16::~Details_V1INT16() {
  if (levelBands != nullptr) {
    for (int32_t i = 0; i < levelSlotCount; ++i) delete levelBands[i];
    delete[] levelBands;
    levelBands = nullptr;
  }
  delete targetEnergy;
  targetEnergy = nullptr;
  if (targetMagnitudes != nullptr) {
    // The imaginary plane of the first cube is a buffer the quad does not own.
    QFXCube<short>* c0 = targetMagnitudes->cubes[0];
    if (!targetMagnitudes->owns && c0 != nullptr && c0->planes[0] != nullptr) std::free(c0->planes[0]->imag);
    delete targetMagnitudes;
    targetMagnitudes = nullptr;
  }
  delete auxiliaryMatrix;
  auxiliaryMatrix = nullptr;
  delete mask;
  mask = nullptr;
  if (output != nullptr) {
    if (!output->owns) std::free(output->imag);
    delete output;
    output = nullptr;
  }
  delete lowCube;
  lowCube = nullptr;
}

void Details_V1INT16::DestroyYHYL() {
  std::free(highRealBuffer);
  highRealBuffer = nullptr;
  std::free(highImagBuffer);
  highImagBuffer = nullptr;
  std::free(lowBuffer);
  lowBuffer = nullptr;
}
