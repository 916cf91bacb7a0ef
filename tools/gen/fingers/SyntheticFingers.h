// Seeded synthetic fingerprints for training and measuring the minutiae matcher: master
// fingers (minutiae and traced ridges that follow a smooth orientation field with a core or a
// delta) and impressions of them (rotation, translation, smooth distortion, jitter, missed and
// spurious minutiae, type flips, quality, crop; ridges resampled at 13 pixels, some broken or
// cut short), written as one-view ANSI/INCITS 378 records or as "QK1" templates.
//
// Everything comes from one integer generator (splitmix64) and the matcher's integer
// trigonometry, so the same seeds give the same records on every machine.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/matcher/Minutiae.h"

namespace synth {

constexpr int kWidth = 388;
constexpr int kHeight = 374;

class Random {
 public:
  explicit Random(uint64_t seed) : state(seed) {}
  uint64_t next();
  // 0 .. n - 1 (n > 0).
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  // lo .. hi inclusive.
  int range(int lo, int hi) { return lo + below(hi - lo + 1); }

 private:
  uint64_t state;
};

struct Point {
  int x, y;
  int angle;  // 256 steps a turn
  bool ending;
  int quality;
};

struct Finger {
  std::vector<Point> minutiae;
  // Ridges along the orientation field, 1/1024 pixel, points 13 pixels apart; drawn from
  // generators of their own, so the minutiae are those of fingers without ridges.
  std::vector<std::vector<IntCouple>> ridges;
  int quality = 60;
  int position = 1;
};

// Where an impression put the master: rotation about the field's centre, then translation.
struct Pose {
  int angle1024 = 0;  // transformation angle
  int tx = 0, ty = 0;
};

// `count` > 0 asks for that many minutiae in place of the drawn 19..76 (for benchmarks of
// template sizes; the field may hold fewer).
Finger master(uint64_t seed, int count = 0);
// `pose` (may be null) receives the rigid part of the impression.
Finger impression(const Finger& master, uint64_t seed, Pose* pose);
// The master point (x, y) as the impression placed it, without distortion.
void place(const Pose& pose, int x, int y, int& X, int& Y);

// The finger as a "QK1" template (kind 1) with its ridge block, by the template model's
// writer; empty when it cannot be written.
std::vector<uint8_t> proprietaryTemplate(const Finger& f);
// One-view ANSI/INCITS 378 record, 500 ppi, field by field.
std::vector<uint8_t> ansiRecord(const Finger& f);
// The first view of an ANSI/INCITS 378 record (minutiae block at byte 29, size at 16..19,
// finger position and quality from the view header), precalculated with `flags`; null when
// the bytes do not hold it.
std::unique_ptr<Minutiae> loadAnsiView(const std::vector<uint8_t>& record, size_t blockAt, uint32_t flags);

// Data split by master-finger seed ranges; the trainer never reads the held-out range.
constexpr uint64_t kTrainMasters = 1000000;     // training
constexpr uint64_t kStopMasters = 2000000;      // choosing when to stop
constexpr uint64_t kHeldOutMasters = 3000000;   // tests and benchmarks only
// The k-th genuine pair of a range (two impressions of master range + k) and the k-th
// impostor pair (impressions of two different masters of the range).
struct Pair {
  Finger probe, gallery;
  Pose probePose, galleryPose;
  bool genuine;
};
Pair genuinePair(uint64_t range, int k);
Pair impostorPair(uint64_t range, int k, int masters);

}  // namespace synth
