/*
 * Makes fingerprint captures for tests and answers the pipeline's formation calls with made-up
 * results. SynthFrames turns one image into a plane stack, its mask and five partial masks. The
 * formation double counts its calls and answers from public fields that a test sets beforehand;
 * both composite entry points share Fill, which also records what the caller asked for. The mask
 * calls go through the same CutPartialMasks and Resample helpers that tests can call directly, so
 * expected and returned planes follow one rule. MakePartialMasks and ScaleImageStack take their
 * sizes from the raw and processed size fields, which must be set before the pipeline runs.
 */
#include "engine/tests/spoof/capture_support.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/tests/spoof/spoof_test_support.h"
#include "sim/multispectral/multispectral.h"

namespace spooftest {

// Aborts when the image cannot be loaded or the stack cannot be made, so a caller never sees
// half-filled frames. The central square's side is a quarter of the shorter side: 100 x 80 gives
// 20.
Frames SynthFrames(int width, int height, int planes, uint64_t seed, const std::string& name) {
  Frames f;
  msim::Gray src;
  std::string err;
  if (!msim::LoadTiff(msim::FpdataPath(name), &src, &err)) std::abort();
  msim::StackOptions o;
  o.width = width;
  o.height = height;
  o.planes = planes;
  o.seed = seed;
  msim::Stack s;
  if (!msim::MakeStack(src, o, &s, &err)) std::abort();
  f.width = width;
  f.height = height;
  f.planes = planes;
  f.pixels = s.pixels;
  f.mask = s.truth.mask;
  f.partial = CutPartialMasks(f.mask, width, height, std::min(width, height) / 4);
  return f;
}

// Every nonzero mask pixel lands in exactly one of the five planes, so the planes are disjoint and
// together cover the mask. Output pixels are 0 or 1 whatever nonzero value the mask holds.
std::vector<unsigned char> CutPartialMasks(const std::vector<unsigned char>& mask, int w, int h, int p) {
  double cx = w / 2.0, cy = h / 2.0;
  msim::MaskCentroid(mask.data(), w, h, &cx, &cy);
  // The centroid is truncated before half the side is taken off. With cx = 50.7 and p = 20 the
  // square covers columns 40 to 59. It may reach past the image, as it is only compared with
  // pixels and never used as an index.
  const int x0 = static_cast<int>(cx) - p / 2, y0 = static_cast<int>(cy) - p / 2;
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<unsigned char> out(5 * n, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      if (mask[i] == 0) continue;
      const bool core = x >= x0 && x < x0 + p && y >= y0 && y < y0 + p;
      int plane;
      if (core) {
        plane = 0;
      } else if (x >= cx && y >= cy) {
        // Quadrants compare with the untruncated centroid, and a pixel exactly on it counts as the
        // larger-x, larger-y side.
        plane = 1;
      } else if (x < cx && y >= cy) {
        plane = 2;
      } else if (x < cx) {
        plane = 3;
      } else {
        plane = 4;
      }
      out[plane * n + i] = 1;
    }
  }
  return out;
}

std::vector<unsigned char> Resample(const unsigned char* in, int w, int h, int W, int H, int planes) {
  std::vector<unsigned char> out(static_cast<size_t>(W) * H * planes);
  for (int k = 0; k < planes; ++k) {
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        // The product is taken in 64 bits so large sizes cannot overflow it. Division rounds down,
        // so y < H keeps sy below h: going from 4 rows to 8, row 5 reads row 2.
        const int sy = static_cast<int>(static_cast<int64_t>(y) * h / H);
        const int sx = static_cast<int>(static_cast<int64_t>(x) * w / W);
        out[(static_cast<size_t>(k) * H + y) * W + x] = in[(static_cast<size_t>(k) * h + sy) * w + sx];
      }
    }
  }
  return out;
}

unsigned FakeFormation::Fill(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* d) {
  // The request is recorded before the failure return below, so a test can inspect it even when
  // the composite reports an error. In that case d is left untouched.
  seenPlanes = config->planeCount;
  seenDropped = config->droppedPlane;
  seenRequest = config->requestValue;
  seenSpoof = config->spoofDetailsWanted;
  seenQuality = config->qualityMapWanted;
  seenGenerate = config->generateMask;
  seenStack.assign(stack, stack + static_cast<size_t>(config->width) * config->height * config->planeCount);
  if (compositeCode != 0) return compositeCode;
  // The generator restarts from the seed on each call. Draws run in order through the level bands,
  // magnitudes and low-pass cube, so dropping level 3 also shifts the values drawn after it.
  Rng rng(seed);
  // Zero means the size is derived: a 256 x 320 request gives a 32 x 40 grid, with level 1 and the
  // low-pass cube at 64 x 80.
  const unsigned C = gridCols ? gridCols : config->width / 8, R = gridRows ? gridRows : config->height / 8;
  const unsigned LC = lowCols ? lowCols : 2 * C, LR = lowRows ? lowRows : 2 * R;
  auto complexSet = [&](unsigned cols, unsigned rows, int q) {
    auto* quad = new QFXQuad<short>();
    quad->InitComplex(cols, rows, 6, images, nullptr, nullptr);
    for (unsigned i = 0; i < quad->count; ++i) {
      quad->real[i] = static_cast<short>(rng.Range(-2000, 2000));
      quad->imag[i] = static_cast<short>(rng.Range(-2000, 2000));
    }
    quad->SetQshift(q);
    return quad;
  };
  d->levelBands[1] = complexSet(2 * C, 2 * R, 5);
  d->levelBands[2] = dropLevel3 ? nullptr : complexSet(C, R, 5);
  d->targetMagnitudes = new QFXQuad<short>();
  d->targetMagnitudes->Init(C, R, 6, images, nullptr);
  for (unsigned i = 0; i < d->targetMagnitudes->count; ++i) d->targetMagnitudes->real[i] = static_cast<short>(rng.Range(1, 3000));
  d->targetMagnitudes->SetQshift(5);
  d->lowCube = new QFXCube<short>();
  d->lowCube->Init(LC, LR, images, nullptr);
  for (unsigned i = 0; i < d->lowCube->count; ++i) d->lowCube->real[i] = static_cast<short>(rng.Range(0, 2040));
  d->lowCube->SetQshift(3);
  d->output = new QFXMatrix<short>();
  const unsigned oc = outCols ? outCols : config->width, orow = outRows ? outRows : config->height;
  d->output->Init(oc, orow, nullptr);
  for (unsigned i = 0; i < d->output->count; ++i) {
    // Given values repeat to fill the output: with three of them, element 4 takes the second. The
    // default ramp restarts at 0 after 255.
    d->output->real[i] = outValues.empty() ? static_cast<short>(i % 256) : outValues[i % outValues.size()];
  }
  d->outputColumnOffset = xOffset;
  d->outputRowOffset = yOffset;
  return 0;
}

unsigned FakeFormation::RunB9(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details) {
  ++b9Calls;
  return Fill(stack, config, details);
}

unsigned FakeFormation::RunB11(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details) {
  ++b11Calls;
  return Fill(stack, config, details);
}

unsigned FakeFormation::QualityMap(unsigned char* out, Details_V1INT16*) {
  ++qualityCalls;
  // Only the first byte is written, as a mark that the call reached the buffer; a null buffer or a
  // failure code leaves it alone.
  if (out != nullptr && qualityCode == 0) out[0] = 200;
  return qualityCode;
}

// out must hold five planes of the raw size. A nonzero maskCode returns before out is written.
int FakeFormation::MakePartialMasks(unsigned char* mask, unsigned char* out, int p) {
  ++maskCalls;
  if (maskCode != 0) return maskCode;
  const std::vector<unsigned char> m(mask, mask + static_cast<size_t>(rawWidth) * rawHeight);
  const std::vector<unsigned char> cut = CutPartialMasks(m, rawWidth, rawHeight, p);
  std::memcpy(out, cut.data(), cut.size());
  return 0;
}

int FakeFormation::ScaleImageStack(unsigned char* in, unsigned char* out, int planes) {
  const std::vector<unsigned char> s = Resample(in, rawWidth, rawHeight, procWidth, procHeight, planes);
  std::memcpy(out, s.data(), s.size());
  return 0;
}

bool FakeFormation::HasCorrection2() {
  // The correction calls share one counter, this query included, so a count of zero shows that the
  // whole correction path stayed unused.
  ++correctionCalls;
  return correction;
}

bool FakeFormation::CDInit2(const unsigned char*, int, int, int, int, const int*, int) {
  ++correctionCalls;
  return cdInitResult;
}

void FakeFormation::CDMakePartialMask2(const unsigned char* mask, int W, int H, unsigned char* out, int p) {
  ++correctionCalls;
  // Sizes come from the arguments here, not from the raw size fields.
  const std::vector<unsigned char> m(mask, mask + static_cast<size_t>(W) * H);
  const std::vector<unsigned char> cut = CutPartialMasks(m, W, H, p);
  std::memcpy(out, cut.data(), cut.size());
}

spoofseam::Area FakeFormation::GetScaledMapProcessArea(unsigned) {
  ++correctionCalls;
  spoofseam::Area a;
  a.x1 = static_cast<short>(procHeight);
  a.y1 = static_cast<short>(procWidth);
  return a;
}

void FakeFormation::CDProcessMask2(const unsigned char* src, int Ws, int Hs, unsigned char* dst, int W, int H,
                                   const spoofseam::Area&) {
  ++correctionCalls;
  // Scales the whole source plane to W x H; the area passed in has no effect on the result.
  const std::vector<unsigned char> s = Resample(src, Ws, Hs, W, H, 1);
  std::memcpy(dst, s.data(), s.size());
}

void FakeFormation::CDRelease2() { ++correctionCalls; }

}  // namespace spooftest
