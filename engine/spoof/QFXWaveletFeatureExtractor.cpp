/*
 * Builds a table of six statistic records for each of two extractor classes and runs the enabled
 * ones, each into its own range of the caller's feature vector. BuildRecords turns a constant
 * table into heap records when getInstance creates the instance; extract reads them on each call
 * to place the ranges and checks their sizes with Writes. The INT16 class runs the statistics in
 * order and stops at the first failure, while the MINT16 class queues them as tasks that pool
 * workers empty. Both use DivideEnergy to rescale the energy range, and each keeps one instance
 * until Destroy.
 */
#include "engine/spoof/QFXWaveletFeatureExtractor.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXPool.h"
#include "engine/imgmath/QFXTimingLog.h"

using spoofwavelet::kOrientations;
using spoofwavelet::kRecords;

namespace {

// The values index the spec tables and the record array, so their order is also the order of the
// ranges in the feature vector. Reordering them without both tables would pair a statistic with
// another one's sizes.
enum Record : unsigned { kPhase = 0, kMagFrac, kEnergy, kRelDirMag, kRelEnergy, kEdge };

// The features value is stated by hand and must equal what Writes gives for the expected inputs,
// or the statistic does not run. For energy with four images and five regions that is 4 * 3 + 4 *
// 5 * 2 = 52.
struct RecordSpec {
  uint32_t count;
  uint32_t pairs[12];  // index list: pairs for phase, images otherwise
  // Entries of pairs in use, at most 12, since BuildRecords copies this many. 0 leaves the record
  // without an index list.
  uint32_t listLength;
  uint32_t regionStats;
  uint32_t features;
};

// The caller owns the result and releases it with FreeRecords. After a null return total must not
// be used: it may be untouched or a partial sum.
WFEParameter* BuildRecords(const RecordSpec (&spec)[kRecords], uint32_t& total) {
  auto* params = static_cast<WFEParameter*>(QFX::AllocZeroed(kRecords, sizeof(WFEParameter)));
  if (params == nullptr) return nullptr;
  total = 0;
  for (unsigned r = 0; r < kRecords; ++r) {
    WFEParameter& p = params[r];
    p = WFEParameter{};
    p.nCount = spec[r].count;
    if (spec[r].listLength > 0) {
      p.pIndex = QFX::AllocZeroedElements<uint32_t>(spec[r].listLength);
      if (p.pIndex == nullptr) {
        // Record r has no list yet, so freeing those before it and then the array releases
        // everything allocated so far.
        for (unsigned q = 0; q < r; ++q) QFX::FreeBuffer(params[q].pIndex);
        QFX::FreeBuffer(params);
        return nullptr;
      }
      for (uint32_t i = 0; i < spec[r].listLength; ++i) p.pIndex[i] = spec[r].pairs[i];
    }
    // These counts are the factors ms and rs in Writes, so a change here also means new feature
    // counts in both tables.
    p.nMaskStats = 3;
    p.pfnMaskStats = &Get3Moments<short>;
    p.nRegionStats = spec[r].regionStats;
    p.pfnRegionStats = spec[r].regionStats ? &Get2Moments<short> : nullptr;
    p.bEnabled = true;
    p.nFeatures = spec[r].features;
    total += p.nFeatures;
  }
  return params;
}

// Accepts null, which is what the destructor passes on when Build has failed.
void FreeRecords(WFEParameter* params) {
  if (params == nullptr) return;
  for (unsigned r = 0; r < kRecords; ++r) QFX::FreeBuffer(params[r].pIndex);
  QFX::FreeBuffer(params);
}

// What a statistic writes with these inputs; it must fill its range exactly, so that no
// statistic reaches past the feature vector.
uint64_t Writes(unsigned r, const WFEParameter& p, QFXQuad<short>* coef, QFXQuad<short>* frac,
                QFXCube<unsigned char>* regions) {
  // A null cube or quad counts as zero planes or images. Totals that depend on it then miss the
  // record's size, which keeps that statistic from running.
  const uint64_t R = regions ? regions->PlaneCount() : 0;
  const uint64_t ms = p.nMaskStats, rs = p.nRegionStats, P = p.nCount;
  const uint64_t Lc = coef ? coef->CubeCount() : 0, Lf = frac ? frac->CubeCount() : 0;
  switch (r) {
    // Three pairs, six orientations and five regions give 2 * (3 * 6 * 3 + 3 * 5 * 2) = 168; six
    // pairs give 336.
    case kPhase: return 2 * (P * kOrientations * ms + P * R * rs);
    case kMagFrac: return 2 * (P * ms + P * R * rs);
    case kEnergy: return P * ms + Lc * R * rs;
    // The image count comes from frac, not from nCount, which is 3 in the INT16 table although its
    // range of 52 needs four images.
    case kRelDirMag: return Lf * ms + Lf * R * rs;
    case kRelEnergy: return 2 * (Lf * ms + Lf * R * rs);
    default: return 3;
  }
}

// Divides the first two statistics of each mask and region group by the divisor of their image;
// null divisors leave the range as computed. The third mask value is not touched: Get3Moments puts
// the skew there, and scaling the data by a positive factor does not change a skew.
template <class D>
void DivideEnergy(const WFEParameter& p, QFXQuad<short>* coef, QFXCube<unsigned char>* regions, float* out,
                  const D* divisors) {
  if (divisors == nullptr) return;
  const unsigned L = coef->CubeCount();
  const unsigned R = regions->PlaneCount();
  for (unsigned i = 0; i < L; ++i) {
    const float d = static_cast<float>(divisors[i]);
    out[i * p.nMaskStats] /= d;
    out[i * p.nMaskStats + 1] /= d;
    for (unsigned r = 0; r < R; ++r) {
      // Region values follow the mask values, ordered by image and then by region. With nCount 4
      // and five regions, image 1 and region 2 start at 12 + (1 * 5 + 2) * 2 = 26.
      float* b = out + p.nCount * p.nMaskStats + (i * R + r) * p.nRegionStats;
      b[0] /= d;
      b[1] /= d;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- Tellis

QFXWaveletFeatureExtractorINT16* QFXWaveletFeatureExtractorINT16::m_Instance = nullptr;

// Creates the instance on first use. When Build fails nothing is kept, so a later call tries
// again.
QFXWaveletFeatureExtractorINT16* QFXWaveletFeatureExtractorINT16::getInstance() {
  if (m_Instance == nullptr) {
    auto* e = new QFXWaveletFeatureExtractorINT16();
    if (e != nullptr && !e->Build()) {
      delete e;
      e = nullptr;
    }
    m_Instance = e;
  }
  return m_Instance;
}

// Pointers handed out earlier dangle after this call. The next getInstance builds fresh records,
// so changes made through GetParameterList are lost.
int QFXWaveletFeatureExtractorINT16::Destroy() {
  delete m_Instance;
  m_Instance = nullptr;
  return 1;
}

QFXWaveletFeatureExtractorINT16::~QFXWaveletFeatureExtractorINT16() { FreeRecords(m_pParams); }

// The feature counts add up to 168 + 104 + 52 + 52 + 104 + 3 = 483.
bool QFXWaveletFeatureExtractorINT16::Build() {
  static const RecordSpec spec[kRecords] = {
      {3, {0, 1, 0, 2, 1, 2}, 6, 2, 168}, {4, {0, 1, 2, 3}, 4, 2, 104}, {4, {}, 0, 2, 52},
      {3, {0, 1, 2}, 3, 2, 52},           {0, {}, 0, 2, 104},           {0, {}, 0, 0, 3}};
  m_pParams = BuildRecords(spec, m_nFeatures);
  return m_pParams != nullptr;
}

uint32_t QFXWaveletFeatureExtractorINT16::extract(QFXQuad<short>* coef, QFXQuad<short>* mag, QFXQuad<short>* frac,
                                                  QFXCube<short>* images, QFXMatrix<unsigned char>* mask,
                                                  QFXCube<unsigned char>* regions, float* features,
                                                  const int32_t* divisors) {
  using A = QFXWaveletFeatureAlgosINT16;
  if (features == nullptr) return 1;
  WFEParameter* p = m_pParams;
  uint64_t offset = 0;
  Stopwatch watch;
  // Runs record r when enabled and its range fits; the offset moves past enabled ranges.
  auto step = [&](unsigned r, const std::function<uint32_t(float*, float*)>& run) -> uint32_t {
    // A disabled record takes no space: with phase off, the magnitude fraction range starts at 0
    // instead of 168. getNumberOfFeatures still reports the full total, because m_nFeatures is set
    // in Build alone.
    if (!p[r].bEnabled) return 0;
    float* at = features + offset;
    offset += p[r].nFeatures;
    if (Writes(r, p[r], coef, frac, regions) != p[r].nFeatures) return 1;
    // The second pointer is the middle of the range, for statistics that take two output blocks.
    // For the 104 values of magnitude fraction it is at + 52.
    return run(at, at + p[r].nFeatures / 2);
  };
  uint32_t r;
  r = step(kPhase, [&](float* a, float*) { return A::GetPhaseStats(coef, mask, regions, &p[kPhase], a); });
  // Logged before the result is tested, so a failing step leaves its entry too.
  LogTime(__FILE__, __LINE__, "eSpoof", "WaveletFeatureExtract", "Phase", static_cast<int64_t>(watch.interval()));
  if (r != 0) return r;
  r = step(kMagFrac, [&](float* a, float* b) { return A::GetMagFracStats(frac, mask, regions, &p[kMagFrac], a, b); });
  LogTime(__FILE__, __LINE__, "eSpoof", "WaveletFeatureExtract", "MagFrac", static_cast<int64_t>(watch.interval()));
  if (r != 0) return r;
  r = step(kEnergy, [&](float* a, float*) {
    const uint32_t e = A::GetEnergyStats(coef, mask, regions, &p[kEnergy], a);
    if (e == 0) DivideEnergy(p[kEnergy], coef, regions, a, divisors);
    return e;
  });
  LogTime(__FILE__, __LINE__, "eSpoof", "WaveletFeatureExtract", "Energy", static_cast<int64_t>(watch.interval()));
  if (r != 0) return r;
  r = step(kRelDirMag, [&](float* a, float*) {
    return A::GetRelDirMagStats(mag, frac, images, mask, regions, &p[kRelDirMag], a);
  });
  LogTime(__FILE__, __LINE__, "eSpoof", "WaveletFeatureExtract", "RelDirMag", static_cast<int64_t>(watch.interval()));
  if (r != 0) return r;
  r = step(kRelEnergy, [&](float* a, float* b) {
    return A::GetRelEngStats(mag, frac, images, mask, regions, &p[kRelEnergy], a, b);
  });
  LogTime(__FILE__, __LINE__, "eSpoof", "WaveletFeatureExtract", "RelEnergy", static_cast<int64_t>(watch.interval()));
  if (r != 0) return r;
  // The edge statistic is given the relative-energy record, which it does not read.
  r = step(kEdge, [&](float* a, float*) { return A::GetEdgeStats(mag, images, mask, &p[kRelEnergy], a); });
  LogTime(__FILE__, __LINE__, "eSpoof", "WaveletFeatureExtract", "Edge", static_cast<int64_t>(watch.interval()));
  return r;
}

// ---------------------------------------------------------------- Quenby

QFXWaveletFeatureExtractorMINT16* QFXWaveletFeatureExtractorMINT16::m_Instance = nullptr;

QFXWaveletFeatureExtractorMINT16* QFXWaveletFeatureExtractorMINT16::getInstance() {
  if (m_Instance == nullptr) {
    auto* e = new QFXWaveletFeatureExtractorMINT16();
    if (e != nullptr && !e->Build()) {
      delete e;
      e = nullptr;
    }
    m_Instance = e;
  }
  return m_Instance;
}

int QFXWaveletFeatureExtractorMINT16::Destroy() {
  delete m_Instance;
  m_Instance = nullptr;
  return 1;
}

QFXWaveletFeatureExtractorMINT16::~QFXWaveletFeatureExtractorMINT16() { FreeRecords(m_pParams); }

// Phase covers the six pairs of four images, two index entries each, hence a list of 12 and 336
// values. The other ranges are as large as in the INT16 table, for a total of 651.
bool QFXWaveletFeatureExtractorMINT16::Build() {
  static const RecordSpec spec[kRecords] = {
      {6, {0, 1, 0, 2, 0, 3, 1, 2, 1, 3, 2, 3}, 12, 2, 336},
      {4, {0, 1, 2, 3}, 4, 2, 104},
      {4, {}, 0, 2, 52},
      {4, {0, 1, 2, 3}, 4, 2, 52},
      {0, {}, 0, 2, 104},
      {0, {}, 0, 0, 3}};
  m_pParams = BuildRecords(spec, m_nFeatures);
  return m_pParams != nullptr;
}

namespace {

// One queue entry, whose run is called once for each item in [next, end). Workers advance next
// under cursorLock but call run outside it.
struct Task {
  std::function<uint32_t(int)> run;
  int next;
  int end;
};

}  // namespace

uint32_t QFXWaveletFeatureExtractorMINT16::extract(QFXQuad<short>* coef, QFXQuad<short>* mag, QFXQuad<short>* frac,
                                                   QFXCube<short>* images, QFXMatrix<unsigned char>* mask,
                                                   QFXCube<unsigned char>* regions, float* features,
                                                   const float* divisors) {
  using A = QFXWaveletFeatureAlgosMINT16;
  if (features == nullptr) return 1;
  WFEParameter* p = m_pParams;
  Stopwatch watch;
  // Start addresses are fixed before any task exists, so the order in which tasks finish cannot
  // move a range. With every record enabled the offsets are 0, 336, 440, 492, 544 and 648.
  float* at[kRecords] = {};
  uint64_t offset = 0;
  for (unsigned r = 0; r < kRecords; ++r) {
    if (!p[r].bEnabled) continue;
    at[r] = features + offset;
    offset += p[r].nFeatures;
  }
  // Atomic because workers may set it at the same time. Nothing clears it, so a single failure
  // decides the return value.
  std::atomic<bool> failed{false};
  // A statistic whose range the inputs would not fill exactly does not run.
  auto fits = [&](unsigned r) {
    if (Writes(r, p[r], coef, frac, regions) == p[r].nFeatures) return true;
    failed = true;
    return false;
  };
  std::deque<Task> tasks;
  // bEnabled is tested first because fits marks the whole call as failed on a mismatch, which a
  // disabled record must not do. The undivided statistics go to the front, so relative energy,
  // relative direction and energy are handed out before the tasks queued at the back.
  if (p[kEnergy].bEnabled && fits(kEnergy)) {
    tasks.push_front({[&](int) {
                        const uint32_t e = A::GetEnergyStats(coef, mask, regions, &p[kEnergy], at[kEnergy]);
                        if (e == 0) DivideEnergy(p[kEnergy], coef, regions, at[kEnergy], divisors);
                        return e;
                      },
                      0, 1});
  }
  if (p[kRelDirMag].bEnabled && fits(kRelDirMag)) {
    tasks.push_front({[&](int) {
                        return A::GetRelDirMagStats(mag, frac, images, mask, regions, &p[kRelDirMag], at[kRelDirMag]);
                      },
                      0, 1});
  }
  if (p[kRelEnergy].bEnabled && fits(kRelEnergy)) {
    tasks.push_front({[&](int) {
                        return A::GetRelEngStats(mag, frac, images, mask, regions, &p[kRelEnergy], at[kRelEnergy],
                                                 at[kRelEnergy] + p[kRelEnergy].nFeatures / 2);
                      },
                      0, 1});
  }
  if (p[kPhase].bEnabled && fits(kPhase)) {
    // One item per image pair, so several workers can share this statistic.
    tasks.push_back({[&](int k) {
                       return A::GetPhaseStats_par(static_cast<uint32_t>(k), coef, mask, regions, &p[kPhase], at[kPhase]);
                     },
                     0, static_cast<int>(p[kPhase].nCount)});
  }
  if (p[kMagFrac].bEnabled && fits(kMagFrac)) {
    tasks.push_back({[&](int k) {
                       return A::GetMagFracStats_par(static_cast<uint32_t>(k), frac, mask, regions, &p[kMagFrac],
                                                     at[kMagFrac], at[kMagFrac] + p[kMagFrac].nFeatures / 2);
                     },
                     0, static_cast<int>(p[kMagFrac].nCount)});
  }
  if (p[kEdge].bEnabled && fits(kEdge)) {
    tasks.push_back({[&](int) { return A::GetEdgeStats(mag, images, mask, &p[kRelEnergy], at[kEdge]); }, 0, 1});
  }
  LogTime(__FILE__, __LINE__, "eSpoof", "WaveletFeatureExtract", "prepare", static_cast<int64_t>(watch.interval()));

  std::mutex cursorLock;
  size_t cursor = 0;
  // Takes one item at a time until none is left, so a single worker can finish the queue and a
  // later call returns at once. With every record enabled there are 3 + 6 + 4 + 1 = 14 items.
  auto drain = [&]() {
    for (;;) {
      Task* t = nullptr;
      int item = 0;
      {
        std::lock_guard<std::mutex> hold(cursorLock);
        while (cursor < tasks.size() && tasks[cursor].next >= tasks[cursor].end) ++cursor;
        if (cursor == tasks.size()) return;
        // The pointer stays valid after the lock is released because the deque does not change
        // while workers run.
        t = &tasks[cursor];
        item = t->next++;
      }
      if (t->run(item) != 0) failed = true;
    }
  };
  const int cores = parallel::s ? static_cast<int>(parallel::s->cores()) : 1;
  // The closures refer to locals of this function, so the workers must be done with them before it
  // returns.
  QFX::RunOnPool(0, cores, [&](unsigned, int first, int end) {
    for (int i = first; i < end; ++i) drain();
  });
  tasks.clear();
  LogTime(__FILE__, __LINE__, "eSpoof", "WaveletFeatureExtract", "calc", static_cast<int64_t>(watch.interval()));
  return failed ? 1 : 0;
}
