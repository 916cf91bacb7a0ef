/*
 * Holds the memory handling of a composite run's two records and the stages the generations share.
 * A run passes CompositeConfigAcceptable, gets its buffers from AllocateRunBuffers, fills them in
 * DecomposeStack and ends in ReconstructComposite, which writes the image into the details record;
 * the soft mask helpers serve the work in between. The high and low bands lie in three plain
 * buffers, and the level quads and low cube only point into them. Buffers and views are therefore
 * released by separate calls, and whoever ends a run has to see to both.
 */
#include "engine/formation/CompositeRecords.h"

#include "engine/formation/QFXWaveletINT16.h"
#include "engine/imgmath/QFXMathINT16.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Given bytes win over allOnes, which counts only when bytes is null. A null return means no mask,
// which CompositeConfigAcceptable later refuses.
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

// The sizes are stored unsigned, so -8 would become 4294967288; that is why the test below looks
// at the signed arguments. A negative plane count likewise turns huge and fails the limit of 100
// in CompositeConfigAcceptable.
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
  // A source mask smaller than width x height is not copied, since MaskCopy would read past its
  // end; the new record then has no mask.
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
        // Set only for the copy made here, so that the destructor frees this one and never a
        // selection assigned from outside.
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
  // A plane selection that was put into the field by someone else stays theirs to free.
  if (ownsPlaneSelection_) delete planeSelection;
  planeSelection = nullptr;
}

Details_V1INT16::Details_V1INT16() {
  // The trailing parentheses clear the slots, so the destructor can delete every one, even those
  // no run has filled.
  levelBands = new (std::nothrow) QFXQuad<short>*[kLevelSlots]();
  // With no array the count drops to 0, which keeps loops over the slots from running and makes
  // CompositeConfigAcceptable refuse the record.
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
    // When the matrix does not own its storage, its imaginary buffer is freed by hand, and before
    // the delete, while the pointer can still be read.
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

// Checks run from cheap to derived: the pointers, the fixed transform shape, the sizes, then the
// products built from them. The side limit comes before the product, so wh is at most 2^30 and the
// 64-bit arithmetic below cannot overflow.
bool CompositeConfigAcceptable(const unsigned char* stack, const Config_V1INT16* c, const Details_V1INT16* d) {
  constexpr uint32_t kMaxPlanes = 100;
  constexpr uint32_t kMaxSide = 1u << 15;
  if (!stack || !c || !d || !d->levelBands || d->levelSlotCount < 3) return false;
  if (c->levelCount != 3 || (c->startLevel != 2 && c->startLevel != 3) || c->orientationCount != 6) return false;
  if (c->planeCount == 0 || c->planeCount > kMaxPlanes) return false;
  // Three halvings need sides divisible by 8 to come out even; the smallest side, 48, gives 6 at
  // level 3.
  if (c->width < 48 || c->height < 48 || c->width % 8 || c->height % 8) return false;
  if (c->width > kMaxSide || c->height > kMaxSide) return false;
  // The transform's scratch (planes x w x h x 5/4 + w x h values) must stay within 31 bits.
  const uint64_t wh = static_cast<uint64_t>(c->width) * c->height;
  // For 8192 x 8192, 24 planes give 31 x 2^26 and pass, while 25 give 32.25 x 2^26 and are
  // refused.
  if (wh * c->planeCount * 5 / 4 + wh > 0x7fffffffull) return false;
  const QFXMatrix<unsigned char>* m = c->mask;
  // The count must match exactly; a mask left over from another frame size is refused, even a
  // larger one.
  return m && m->real && m->count == wh;
}

namespace {

// Both branches come from the C heap because DestroyYHYL releases these buffers with std::free;
// memory from new must not be put in their place.
short* AllocShorts(uint64_t n, bool zeroed) {
  return static_cast<short*>(zeroed ? std::calloc(n, sizeof(short)) : std::malloc(n * sizeof(short)));
}

}  // namespace

bool AllocateRunBuffers(Details_V1INT16* d, uint32_t width, uint32_t height, uint32_t P, uint32_t L, uint32_t O,
                        uint32_t startLevel, bool zeroed) {
  const uint32_t C = width >> 3, R = height >> 3;
  uint64_t S = 0;
  // Adds up the coefficients of all kept levels. For 64 x 64, one plane, six orientations and
  // levels 2 to 3 this is 6 x 256 + 6 x 64 = 1920 shorts in each buffer.
  for (uint32_t k = startLevel; k <= L; ++k) S += uint64_t{O} * P * ((static_cast<uint64_t>(width) * height) >> (2 * k));
  // A second run over the same record replaces its buffers instead of leaking them.
  d->DestroyYHYL();
  d->highRealBuffer = AllocShorts(S, zeroed);
  d->highImagBuffer = AllocShorts(S, zeroed);
  if (!d->highRealBuffer || !d->highImagBuffer) return false;

  uint64_t pos = 0;
  for (uint32_t k = 1; k <= L; ++k) {
    // Slots below startLevel are cleared as well, so no quad of an earlier run with a lower start
    // level survives. The slot index is k - 1, so levels must not exceed levelSlotCount.
    DeleteAndClear(d->levelBands[k - 1]);
    if (k < startLevel) continue;
    const uint32_t cols = width >> k, rows = height >> k;
    auto* q = new QFXQuad<short>;
    if (!q) return false;
    d->levelBands[k - 1] = q;
    q->InitComplex(cols, rows, O, P, d->highRealBuffer + pos, d->highImagBuffer + pos);
    // A cube count other than the plane count shows that InitComplex did not build the quad.
    if (q->CubeCount() != P) return false;
    // Moves to the next level's share. In the 64 x 64 example level 2 starts at 0 and level 3 at
    // 1536, and the end is 1920, exactly the size allocated.
    pos += uint64_t{O} * P * cols * rows;
  }

  DeleteAndClear(d->targetMagnitudes);
  d->targetMagnitudes = new QFXQuad<short>;
  if (!d->targetMagnitudes) return false;
  // The null buffer makes the quad allocate its own storage, unlike the level quads above, so
  // DestroyYHYL does not touch it.
  d->targetMagnitudes->Init(C, R, O, P, nullptr);
  if (!d->targetMagnitudes->real) return false;

  DeleteAndClear(d->targetEnergy);
  d->targetEnergy = new QFXCube<short>;
  if (!d->targetEnergy) return false;
  d->targetEnergy->Init(C, R, P, nullptr);
  if (!d->targetEnergy->real) return false;

  DeleteAndClear(d->lowCube);
  // One shift less than the level count: with three levels a width of 64 gives 16 low-pass
  // columns, against 8 in the level-3 bands.
  const uint32_t lc = width >> (L - 1), lr = height >> (L - 1);
  d->lowBuffer = AllocShorts(static_cast<uint64_t>(lc) * lr * P, zeroed);
  if (!d->lowBuffer) return false;
  d->lowCube = new QFXCube<short>;
  if (!d->lowCube) return false;
  d->lowCube->Init(lc, lr, P, d->lowBuffer);

  DeleteAndClear(d->mask);
  d->mask = new QFXMatrix<unsigned char>;
  if (!d->mask) return false;
  d->mask->Init(width, height, nullptr);
  if (!d->mask->real) return false;

  if (d->output) {
    if (!d->output->owns) std::free(d->output->imag);
    d->output->imag = nullptr;
    DeleteAndClear(d->output);
  }
  d->output = new QFXMatrix<short>;
  if (!d->output) return false;
  d->output->Init(width, height, nullptr);
  return d->output->real != nullptr;
}

unsigned DecomposeStack(QFXWaveletINT16* wavelet, QFXCube<unsigned char>* stack, QFXQuad<short>** levels,
                        QFXCube<short>*& lowCube, uint32_t width, uint32_t height, uint32_t planes,
                        uint32_t levelCount, uint32_t orientations, uint32_t startLevel,
                        QFXCube<short>**& compositeBands, uint32_t levelArraySize) {
  if (!wavelet || !stack || !levels || !lowCube || startLevel < 1) return 1;
  wavelet->startLevel = startLevel;
  // The quad of startLevel was laid at offset 0, so its real and imaginary pointers are the starts
  // of the two high-band buffers that Init is given.
  QFXQuad<short>* first = levels[startLevel - 1];
  if (!first) return 1;
  if (!wavelet->Init(static_cast<int>(width), static_cast<int>(height), static_cast<int>(planes),
                     static_cast<int>(levelCount), static_cast<int>(orientations), levels, &lowCube, lowCube->real,
                     first->real, first->imag))
    return 1;
  if (!wavelet->KALQBDecom(stack->real)) return 4;
  if (!wavelet->SetYQ(levels, lowCube)) return 4;
  QFXQuad<short>** noLevels = nullptr;
  ReleaseCompositeBands(compositeBands, levelArraySize, noLevels);
  // From here the array has levelCount entries, while the release above used levelArraySize for
  // the old one; the caller must release the new array with the new size. Cleared entries let that
  // work even if AllocateHigh stops halfway.
  compositeBands = new (std::nothrow) QFXCube<short>*[levelCount]();
  if (!compositeBands) return 1;
  if (!wavelet->AllocateHigh(compositeBands)) return 1;
  return 0;
}

void ReleaseCompositeBands(QFXCube<short>**& compositeBands, uint32_t levelArraySize, QFXQuad<short>**& levels) {
  if (compositeBands) {
    for (uint32_t l = 0; l < levelArraySize; ++l) delete compositeBands[l];
    delete[] compositeBands;
    compositeBands = nullptr;
  }
  delete[] levels;
  levels = nullptr;
}

bool StartSoftMask(QFXMatrix<short>*& softMask, const QFXMatrix<unsigned char>* targetMask, uint32_t columns,
                   uint32_t rows) {
  DeleteAndClear(softMask);
  softMask = new QFXMatrix<short>;
  if (!softMask) return false;
  softMask->Init(columns, rows, nullptr);
  if (!softMask->real) return false;
  // Reads one target value for each soft mask value, so targetMask must be set and hold at least
  // columns x rows entries.
  for (uint32_t i = 0; i < softMask->count; ++i) softMask->real[i] = targetMask->real[i];
  softMask->qshift = 0;
  return true;
}

bool SmoothSoftMask(QFXMatrix<short>* softMask, uint32_t size) {
  // Smoothing has to come first, as squaring a mask of only 0 and 1 changes nothing. Afterwards a
  // weight of one half becomes one quarter, while 0 and 1 stay. If the filter fails, the squaring
  // is skipped.
  return QFXMathINT16::BoxFilterRS(softMask, size) && QFXMathINT16::MultByFrac(softMask, softMask);
}

unsigned ReconstructComposite(QFXWaveletINT16* wavelet, QFXCube<short>** compositeBands, uint32_t levelCount,
                              uint32_t startLevel, Details_V1INT16* d, const Config_V1INT16* config) {
  if (!wavelet) return 2;
  if (!d || !d->output || !compositeBands) return 4;
  QFXMathINT16::NormData(compositeBands, static_cast<int>(levelCount), startLevel);
  // Left empty on purpose: it takes the low-pass place in the call, so no brightness level from
  // the stack gets into the output.
  QFXMatrix<short> low;
  if (!wavelet->KALQBRecon(compositeBands, &low, d->output)) return 4;
  if (config && config->invertOutput) d->output->MultBy(static_cast<short>(-1));
  // The image is already complete here, so a return of 1 concerns only the transform's memory.
  if (!wavelet->DestroyMemory()) return 1;
  return 0;
}

void DropLevelViews(Details_V1INT16* d) {
  if (!d) return;
  if (d->levelBands) {
    // Only the slots are emptied; the array stays for a later AllocateRunBuffers, and the
    // coefficient buffers stay until DestroyYHYL.
    for (int32_t k = 0; k < d->levelSlotCount; ++k) DeleteAndClear(d->levelBands[k]);
  }
  DeleteAndClear(d->lowCube);
}
