/*
 * Puts sizes, storage and Q labels around the KALQB transform routines. An 8-bit stack goes
 * through KALQBDecom, or plane by plane through KALQBDecomPlane, into ylData, yhReal and yhImag;
 * on the way back, sub-bands held in AllocateHigh's cubes go through KALQBRecon into an image. An
 * Init must come first, because the other steps size their work from the recorded width and
 * height, and startLevel must be set before storage is laid out. Sub-bands are stored by level,
 * then by plane, then by orientation, and the offset sums in several methods rely on that order.
 */
#include "engine/formation/QFXWaveletINT16.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/formation/KALQBDecompose.h"
#include "engine/formation/KALQBMemory.h"
#include "engine/formation/KALQBReconstruct.h"

using kalqb::AllocValues;
using kalqb::AllocZeroedValues;
using kalqb::FreeValues;
using kalqb::ReturnValues;
using kalqb::TakeValues;

namespace {

constexpr int kShift = 12;  // top and high shift of every composite decomposition

// Sides that are multiples of 8 keep the three halvings exact, so w >> 3 loses nothing and the
// sizes from BandSize add up to the real layout.
bool GoodStack(int w, int h, int planes, int levels) {
  return levels == 3 && planes >= 1 && planes <= 100 && w >= 48 && h >= 48 && w % 8 == 0 && h % 8 == 0 &&
         w <= (1 << 15) && h <= (1 << 15);
}

// Values of one sub-band of level l (1-based).
size_t BandSize(int w, int h, int l) { return static_cast<size_t>(w >> l) * static_cast<size_t>(h >> l); }

bool Aligned8(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 7u) == 0; }

}  // namespace

QFXWaveletINT16::~QFXWaveletINT16() {
  DestroyMemory();
  ReleaseOwnBuffers();
}

// Buffers recorded from the caller leave the flag false and are not touched. Clearing the pointers
// and the flag makes a second call harmless.
void QFXWaveletINT16::ReleaseOwnBuffers() {
  if (!ownsCoefficients_) return;
  FreeValues(ylData);
  FreeValues(yhReal);
  FreeValues(yhImag);
  ylData = yhReal = yhImag = nullptr;
  ownsCoefficients_ = false;
}

bool QFXWaveletINT16::Init(int w, int h, int planes, int levels, int orientations, QFXQuad<short>** quads,
                           QFXCube<short>** lowCube, short* lowBuffer, short* bandReal, short* bandImag) {
  // Must run before the pointers are overwritten, or buffers from an earlier self-allocating Init
  // would be lost. The sizes are recorded without a check here.
  ReleaseOwnBuffers();
  width = w;
  height = h;
  planeCount = planes;
  levelCount = levels;
  orientationCount = orientations;
  yhQuads = quads;
  ylCube = lowCube;
  ylData = lowBuffer;
  yhReal = bandReal;
  yhImag = bandImag;
  return true;
}

bool QFXWaveletINT16::Init(int w, int h, int planes, int levels, QFXQuad<short>** quads, QFXCube<short>** lowCube) {
  if (!quads || !lowCube || !GoodStack(w, h, planes, levels)) return false;
  // With levels fixed at 3 by GoodStack, only start levels 2 and 3 pass.
  if (startLevel != static_cast<uint32_t>(levels) && startLevel != static_cast<uint32_t>(levels - 1)) return false;
  short* yl = nullptr;
  short* re = nullptr;
  short* im = nullptr;
  // The buffers stay in locals until everything has succeeded, so a failure leaves the object's
  // earlier state and the caller's locations as they were.
  if (KALQBDalloc(w, h, planes, &yl, &re, &im, levels, static_cast<int>(startLevel)) != 0) return false;
  auto fail = [&] {
    FreeValues(yl);
    FreeValues(re);
    FreeValues(im);
    return false;
  };
  if (!Aligned8(yl) || !Aligned8(re) || !Aligned8(im)) return fail();

  QFXCube<short>* cube = new QFXCube<short>;
  QFXQuad<short>* made[3] = {nullptr, nullptr, nullptr};
  bool ok = cube != nullptr;
  if (ok) {
    cube->Init(w / 4, h / 4, planes, yl);
    ok = cube->PlaneCount() == static_cast<unsigned>(planes);
  }
  // Steps through the shared buffers level by level. For 64 x 64, 2 planes and start level 2,
  // level 2 takes 2 * 6 * 256 = 3072 values, so level 3 starts at 3072.
  size_t offset = 0;
  for (int l = static_cast<int>(startLevel); ok && l <= levels; ++l) {
    made[l - 1] = new QFXQuad<short>;
    if (!made[l - 1]) {
      ok = false;
      break;
    }
    made[l - 1]->InitComplex(w >> l, h >> l, 6, planes, re + offset, im + offset);
    ok = made[l - 1]->CubeCount() == static_cast<unsigned>(planes);
    offset += static_cast<size_t>(planes) * 6 * BandSize(w, h, l);
  }
  if (!ok) {
    delete cube;
    for (QFXQuad<short>* q : made) delete q;
    return fail();
  }

  // From here nothing can fail. The old buffers go first, while the members still point at them.
  ReleaseOwnBuffers();
  width = w;
  height = h;
  planeCount = planes;
  levelCount = levels;
  orientationCount = 6;
  ylData = yl;
  yhReal = re;
  yhImag = im;
  ownsCoefficients_ = true;
  *lowCube = cube;
  // Levels below startLevel get null, which SetYQ skips.
  for (int l = 0; l < levels; ++l) quads[l] = made[l];
  // The address of the caller's array is kept, not its contents, and the same holds for lowCube.
  // Both are read again after each decomposition, so they must stay alive as long as the object
  // decomposes.
  yhQuads = quads;
  ylCube = lowCube;
  return true;
}

// Start level 3 gives shifts {0, 0, 5} and start level 2 gives {0, 5, 5}; with another start level
// the sub-band shifts keep their values.
void QFXWaveletINT16::SetQFields() {
  if (startLevel == static_cast<uint32_t>(levelCount)) {
    yhQShift[0] = 0;
    yhQShift[1] = 0;
    yhQShift[2] = 5;
  } else if (startLevel + 1 == static_cast<uint32_t>(levelCount)) {
    yhQShift[0] = 0;
    yhQShift[1] = 5;
    yhQShift[2] = 5;
  }
  ylQShift = 3;
}

bool QFXWaveletINT16::KALQBDecom(const uint8_t* stack) {
  if (width <= 0 || height <= 0 || planeCount <= 0) return false;
  const size_t plane = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Room for 5/4 of the stack plus one more plane: 64 x 64 with 2 planes needs 10240 + 4096 =
  // 14336 values.
  const size_t values = static_cast<size_t>(planeCount) * plane * 5 / 4 + plane;
  short* scratch = TakeValues(values);
  if (!scratch) return false;
  const int rc = KALQBDecompose(stack, width, height, planeCount, levelCount, static_cast<int>(startLevel), kShift,
                                kShift, ylData, yhReal, yhImag, scratch);
  SetQFields();
  SetYQ(yhQuads, ylCube ? *ylCube : nullptr);
  ReturnValues(scratch, values);
  return rc == 0;
}

bool QFXWaveletINT16::SetYQ(QFXQuad<short>** quads, QFXCube<short>* lowCube) {
  if (lowCube) {
    for (unsigned p = 0; p < QFXCube<short>::kMaxPlanes && lowCube->planes[p]; ++p)
      lowCube->planes[p]->qshift = ylQShift;
  }
  if (quads && levelCount >= 1 && levelCount <= 3) {
    // One shift serves each stored level, which works because SetQFields gives levels 2 and 3 the
    // same value.
    const int q = yhQShift[levelCount - 1];
    // Start level 0 counts as 1, which keeps the index l - 1 from going below zero.
    const int lowest = startLevel < 1 ? 1 : static_cast<int>(startLevel);
    for (int l = levelCount; l >= lowest; --l) {
      QFXQuad<short>* quad = quads[l - 1];
      if (!quad) continue;
      for (unsigned c = 0; c < QFXQuad<short>::kMaxCubes && quad->cubes[c]; ++c)
        quad->cubes[c]->SetQshift(q);
    }
  }
  return true;
}

bool QFXWaveletINT16::AllocateHigh(QFXCube<short>** cubes) {
  if (startLevel < 1 || startLevel > 3) startLevel = 2;
  if (!cubes || levelCount != 3 || width < 8 || height < 8 || orientationCount < 1 || orientationCount > 100)
    return false;
  size_t total = 0;
  for (int l = static_cast<int>(startLevel); l <= levelCount; ++l)
    total += static_cast<size_t>(orientationCount) * BandSize(width, height, l);
  // Comes after the argument checks, so a refused call keeps the earlier pair.
  DestroyMemory();
  highReal = AllocZeroedValues(total);
  if (!highReal) return false;
  // If this allocation fails, highReal stays with the object and is released by the next
  // DestroyMemory.
  highImag = AllocZeroedValues(total);
  if (!highImag) return false;
  size_t offset = 0;
  for (int l = 1; l <= levelCount; ++l) {
    if (l < static_cast<int>(startLevel)) {
      cubes[l - 1] = nullptr;
      continue;
    }
    QFXCube<short>* cube = new QFXCube<short>;
    cubes[l - 1] = cube;
    if (!cube) return false;
    cube->InitComplex(width >> l, height >> l, orientationCount, highReal + offset, highImag + offset);
    offset += static_cast<size_t>(orientationCount) * BandSize(width, height, l);
  }
  return true;
}

// The inverse receives only two base pointers and finds the later levels by offset, so the cubes
// are checked for size and position before it runs.
bool QFXWaveletINT16::KALQBRecon(QFXCube<short>** cubes, QFXMatrix<short>* lowMatrix, QFXMatrix<short>* output) {
  if (!cubes || !output || !output->real || levelCount != 3 || startLevel < 1 ||
      startLevel > static_cast<uint32_t>(levelCount) || width <= 0 || height <= 0)
    return false;
  const size_t plane = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (output->count < plane) return false;
  const int sl = static_cast<int>(startLevel);
  // The stored levels must lie end to end from the start cube, as AllocateHigh lays them.
  const short* re = nullptr;
  const short* im = nullptr;
  size_t offset = 0;
  for (int l = sl; l <= levelCount; ++l) {
    QFXCube<short>* cube = cubes[l - 1];
    if (!cube || cube->PlaneCount() < 6 || cube->cols != static_cast<unsigned>(width >> l) ||
        cube->rows != static_cast<unsigned>(height >> l) || !cube->planes[0]->real || !cube->planes[0]->imag)
      return false;
    if (l == sl) {
      re = cube->planes[0]->real;
      im = cube->planes[0]->imag;
    } else if (cube->planes[0]->real != re + offset || cube->planes[0]->imag != im + offset) {
      return false;
    }
    // Counts six planes per level. With two stored levels, cubes allocated for seven orientations
    // put level 3 further on and fail the pointer test above.
    offset += 6 * BandSize(width, height, l);
  }
  // The low-pass is optional: without it the inverse gets null. When present it must hold a
  // sixteenth of the image's values.
  const short* low = lowMatrix ? lowMatrix->real : nullptr;
  if (low && lowMatrix->count < BandSize(width, height, 2)) return false;
  const size_t values = plane * 13 / 4 + 70;
  short* scratch = TakeValues(values);
  if (!scratch) return false;
  const int rc = KALQBReconstruct(low, re, im, sl, levelCount, width, height, output->real, scratch);
  ReturnValues(scratch, values);
  if (rc != 0) return false;
  output->qshift = cubes[sl - 1]->planes[0]->qshift;
  return true;
}

// Nulling the pointers lets AllocateHigh, the caller and the destructor each call this without a
// double release.
bool QFXWaveletINT16::DestroyMemory() {
  FreeValues(highReal);
  FreeValues(highImag);
  highReal = nullptr;
  highImag = nullptr;
  return true;
}

void QFXWaveletINT16::GetLastYScaleValues(short** a, short** b, short** c, unsigned* na, unsigned* nb,
                                          unsigned* nc) {
  KALQBGetLastYScaleValues(a, b, c, na, nb, nc);
}

bool QFXWaveletINT16::KALQBBench(const uint8_t*) { return true; }

bool QFXWaveletINT16::KALQBDecomPlane(const uint8_t* image, int index) {
  if (!GoodStack(width, height, planeCount, levelCount) || index < 0 || index >= planeCount || !yhReal || !yhImag ||
      startLevel < 1 || startLevel > 3)
    return false;
  const size_t plane = static_cast<size_t>(width) * static_cast<size_t>(height);
  const size_t band2 = plane / 16, band3 = plane / 64;
  const bool level2 = startLevel <= 2;
  const size_t bands = (level2 ? 6 * band2 : 0) + 6 * band3;
  const size_t work = 2 * plane + plane / 4;
  // One block holds the work area, then this plane's low-pass, real and imaginary bands. For 64 x
  // 64 from level 2 that is 9216 + 256 + 2 * 1920 = 13312 values.
  short* scratch = AllocValues(work + band2 + 2 * bands);
  if (!scratch) return false;
  short* yl = scratch + work;
  short* re = yl + band2;
  short* im = re + bands;
  const int rc = KALQBDecomposePlane(image, width, height, levelCount, static_cast<int>(startLevel), kShift, kShift,
                                     yl, re, im, scratch);
  // The recorded buffers are written only after success, so a refused plane leaves the stack's
  // coefficients unchanged.
  if (rc == 0) {
    const size_t p = static_cast<size_t>(index);
    const size_t planes = static_cast<size_t>(planeCount);
    if (ylData) std::memcpy(ylData + p * band2, yl, band2 * sizeof(short));
    size_t level3 = 0;
    if (level2) {
      std::memcpy(yhReal + p * 6 * band2, re, 6 * band2 * sizeof(short));
      std::memcpy(yhImag + p * 6 * band2, im, 6 * band2 * sizeof(short));
      // In the stack, level 3 follows the level-2 bands of the whole set of planes, the same place
      // Init gives it.
      level3 = planes * 6 * band2;
    }
    // In the scratch, level 3 follows this one plane's level-2 bands. For 64 x 64, 2 planes and
    // index 1, it is copied from 1536 to 3072 + 384 = 3456.
    const size_t from = level2 ? 6 * band2 : 0;
    std::memcpy(yhReal + level3 + p * 6 * band3, re + from, 6 * band3 * sizeof(short));
    std::memcpy(yhImag + level3 + p * 6 * band3, im + from, 6 * band3 * sizeof(short));
    SetQFields();
    SetYQ(yhQuads, ylCube ? *ylCube : nullptr);
  }
  FreeValues(scratch);
  return rc == 0;
}

// A refused size leaves the earlier values in place.
int QFXWaveletPlane::Init(int width, int height, int a, int b, int c) {
  if (width % 8 != 0 || height % 8 != 0) return 3;
  values[0] = a;
  values[1] = b;
  values[2] = c;
  return 0;
}
