/*
 * Scores one probe record against one stored gallery record by running the elastic matcher on
 * pairs of finger views, each pair on its own thread. The Morvex_MatchRecord entry points check
 * their arguments, load the probe and precalculate its listed views, then hand over to
 * verifyRecord, which needs that done. verifyRecord launches the pairs group by group, joins them
 * all, and only then reads the results in launch order. View scores become a best score per probe
 * finger, finger scores a sum with a penalty, and that sum the record score. The thread limit, the
 * failing start and the running counts are process-wide atomics, shared by concurrent calls.
 */
#include "engine/matcher/RecordVerification.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/UserRecord.h"

namespace {

std::atomic<int> threadLimitForTesting{0};
std::atomic<int> failingStartForTesting{0};
// Workers between entry and exit, over all verifyRecord calls in the process; maxRunning keeps the
// highest value seen until it is reset.
std::atomic<int> running{0};
std::atomic<int> maxRunning{0};

constexpr size_t kWorkerStack = 1048576;
constexpr int kMaxImageSide = 3000;

// Input and output of one worker. The pointers are borrowed: the probe view and the gallery bytes
// must outlive the thread, which verifyRecord ensures by joining before it returns.
struct WorkerBlock {
  Minutiae* probe;
  const uint8_t* view;
  size_t viewSize;
  int32_t width;
  int32_t height;
  uint8_t quality;
  uint8_t withTypes;
  uint8_t withHist;
  int32_t rotation;
  int32_t mode;
  int32_t result;
};

// One launched comparison. probeListIndex counts within policy.viewIndexes, not within the probe's
// views; the collect pass translates it for the details.
struct Pairing {
  int probeGroup;
  int probeListIndex;
  int galleryView;
  WorkerBlock block;
  pthread_t thread;
  bool started;
  bool joined;
};

struct GalleryView {
  const uint8_t* bytes;
  size_t size;
  int position;
  int quality;
};

// Only positions 1 to 10 identify a finger, so only they may group views; the same range keeps
// countFingers inside its seen array.
bool groupedPosition(int p) { return p >= 1 && p <= 10; }

}  // namespace

// Loads its own copy of the gallery view and matches the shared probe view against it. A view that
// cannot be loaded or precalculated leaves the result at 0, so it counts as a non-match and does
// not fail the record.
void* elasticMatch_body_thread(void* argument) {
  WorkerBlock* b = static_cast<WorkerBlock*>(argument);
  const int now = running.fetch_add(1) + 1;
  int seen = maxRunning.load();
  // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once this
  // count is stored or another worker has stored one at least as high.
  while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
  }
  b->result = 0;
  Minutiae* g = Minutiae::quickLoadFromFingerView(b->view, b->viewSize, b->width, b->height, b->withTypes != 0,
                                                  b->withHist != 0);
  if (g) {
    if (g->precalculateInfo(180) == 0) {
      g->setFingerQuality(b->quality);
      b->result = b->probe->elasticMatch(g, b->rotation, b->mode, nullptr, nullptr, nullptr);
    }
    g->clearAssociations();
    delete g;
  }
  running.fetch_sub(1);
  return nullptr;
}

void setRecordVerificationThreadLimitForTesting(int limit) { threadLimitForTesting = limit; }
void setRecordVerificationFailingStartForTesting(int k) { failingStartForTesting = k; }
int recordVerificationMaxRunningForTesting(bool reset) {
  const int v = maxRunning.load();
  if (reset) maxRunning = 0;
  return v;
}

int combineViewScores(const IntArray& scores) {
  int best = 0;
  for (int i = 0; i < scores.getSize(); ++i) best = std::max(best, static_cast<int>(scores.get(i)));
  return best;
}

// The first score counts in full whatever its size, so the order of the groups matters. With
// scores 100, 50, 5 and n = 3 the total is 100 + 40 + 0, less 8, which gives 132. A lone score is
// returned without any penalty.
int combineFingerScores(const IntArray& scores, int n) {
  if (scores.getSize() == 0) return 0;
  if (scores.getSize() == 1) return scores.get(0);
  int total = scores.get(0);
  for (int i = 1; i < scores.getSize(); ++i) total += std::max(scores.get(i) - 10, 0);
  // The penalty stops growing at ten fingers: n = 10 costs 8 * 8 + 4 * 3 = 76, the same 64 + 12
  // taken here.
  if (n > 10) return total - 64 - 12;
  if (n >= 2) {
    total -= (n - 2) * 8;
    if (n >= 6) total -= (n - 6) * 3;
  }
  return total;
}

// The clamp to 16 bits keeps the score clear of the finger count above it. A score of 132 with 2
// fingers above the threshold gives 2 * 65536 + 132 = 131204, or 0 if minFingers is 3. With
// threshold 0 both above and minFingers are ignored.
int finishRecordScore(const IntArray& fingerScores, int n, int above, int threshold, int minFingers) {
  int result = std::max(0, std::min(combineFingerScores(fingerScores, n), 65535));
  if (threshold > 0) {
    result += above * 65536;
    if (above < minFingers) result = 0;
  }
  return result;
}

// Positions 1, 1, 2, 0, 0 count as 4: fingers 1 and 2 once each, and both views of position 0.
int countFingers(const int* positions, int count) {
  bool seen[11] = {};
  int n = 0;
  for (int i = 0; i < count; ++i) {
    const int p = positions[i];
    if (!groupedPosition(p)) {
      ++n;
    } else if (!seen[p]) {
      seen[p] = true;
      ++n;
    }
  }
  return n;
}

// The plugin arguments are ignored. An empty view list is accepted: no thread starts and the score
// is 0, though the gallery is still checked. On a nonzero return neither score nor details has
// been written.
int verifyRecord(void*, int, UserRecord* probe, const uint8_t* gallery, size_t gallerySize,
                 const Morvex_RECORD_SEARCH_POLICY& policy, int rotation, int mode, int* score, IntArray* details,
                 int minFingers, int threshold) {
  if (!probe || !gallery || !score || policy.viewCount < 0 || (policy.viewCount > 0 && !policy.viewIndexes))
    return 11;
  // The gallery's views, each checked to lie inside the record before any is read.
  const int G = SearchUserRecord::getFingerViewCount(gallery, gallerySize);
  if (G < 0) return 15;
  std::vector<GalleryView> views;
  views.reserve(static_cast<size_t>(G));
  int offset = 0;
  for (int g = 0; g < G; ++g) {
    int position = 0;
    int quality = 0;
    const int at = SearchUserRecord::getNextFingerView(gallery, gallerySize, &offset, &position, &quality);
    if (at < 0) return 15;
    // The walk leaves offset at the end of the view, so offset - at is its size. The bytes stay in
    // the caller's record.
    views.push_back({gallery + at, static_cast<size_t>(offset - at), position, quality});
  }
  int width = 0;
  int height = 0;
  if (SearchUserRecord::getDimension(gallery, gallerySize, &width, &height) < 0) return 15;
  width = std::min(width, kMaxImageSide);
  height = std::min(height, kMaxImageSide);
  const bool withTypes = SearchUserRecord::containsMinutiaeType(gallery, gallerySize);
  const bool withHist = SearchUserRecord::containsHistValues(gallery, gallerySize);

  const int V = policy.viewCount;
  std::vector<int> probePositions(static_cast<size_t>(V));
  std::vector<Minutiae*> probeViews(static_cast<size_t>(V));
  for (int i = 0; i < V; ++i) {
    if (policy.viewIndexes[i] < 0 || policy.viewIndexes[i] >= probe->getFingerViewCount()) return 11;
    FingerView* v = probe->getFingerView(policy.viewIndexes[i]);
    if (!v || !v->getMinutiae()) return 11;
    probePositions[i] = v->getPosition();
    probeViews[i] = v->getMinutiae();
  }

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 2;
  if (pthread_attr_setstacksize(&attr, kWorkerStack) != 0) {
    pthread_attr_destroy(&attr);
    return 2;
  }
  int P = threadLimitForTesting.load();
  if (P <= 0) P = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  // A matchesPerFinger of 0 stands for 255, not for no comparisons.
  const int limit = policy.matchesPerFinger == 0 ? 255 : policy.matchesPerFinger;

  // Launch pass. Blocks live in a list whose addresses never move.
  std::vector<std::unique_ptr<Pairing>> pairings;
  // Indexed by place in the policy list, so a view listed twice is compared twice.
  std::vector<bool> probeUsed(static_cast<size_t>(V), false);
  int groups = 0;
  bool failed = false;
  auto joinAll = [&]() {
    for (auto& p : pairings)
      if (p->started && !p->joined) {
        pthread_join(p->thread, nullptr);
        p->joined = true;
      }
  };
  for (int i = 0; i < V && !failed; ++i) {
    if (probeUsed[i]) continue;
    const int group = groups++;
    // Gathers the later listed views with the same position into the group of view i; a view
    // outside 1 to 10 forms a group alone.
    for (int j = i; j < V && !failed; ++j) {
      if (probeUsed[j]) continue;
      if (j != i && (!groupedPosition(probePositions[i]) || probePositions[j] != probePositions[i])) continue;
      probeUsed[j] = true;
      // Each probe view walks the whole gallery afresh.
      std::vector<bool> galleryUsed(static_cast<size_t>(G), false);
      for (int g = 0; g < G && !failed; ++g) {
        if (galleryUsed[g]) continue;
        int started = 0;
        // Visits gallery views finger by finger, so positions 1, 2, 1 are taken in the order 0, 2,
        // 1. The limit applies per probe view and gallery finger: with a limit of 1, the second
        // view of position 1 is skipped.
        for (int h = g; h < G && !failed; ++h) {
          if (galleryUsed[h]) continue;
          if (h != g && (!groupedPosition(views[g].position) || views[h].position != views[g].position)) continue;
          // Marked before the tests below, so a view passed over as incompatible or beyond the
          // limit is not taken up again as the start of another group.
          galleryUsed[h] = true;
          if (!Minutiae::isCompatiblePosition(probePositions[j], views[h].position) || started >= limit) continue;
          ++started;
          std::unique_ptr<Pairing> p(new Pairing());
          p->probeGroup = group;
          p->probeListIndex = j;
          p->galleryView = h;
          p->block = WorkerBlock{probeViews[j], views[h].bytes, views[h].size, width, height,
                                 static_cast<uint8_t>(views[h].quality), static_cast<uint8_t>(withTypes),
                                 static_cast<uint8_t>(withHist), rotation, mode, 0};
          const size_t k = pairings.size();
          // A sliding window holds this call to P live threads: before start k, pairing k - P is
          // joined. With P = 4 the fifth pairing waits for the first, even if a later one has
          // already finished.
          if (k >= static_cast<size_t>(P)) {
            Pairing& old = *pairings[k - static_cast<size_t>(P)];
            if (old.started && !old.joined) {
              pthread_join(old.thread, nullptr);
              old.joined = true;
            }
          }
          const int failing = failingStartForTesting.load();
          const bool refuse = failing > 0 && static_cast<int>(k) + 1 == failing;
          // A pairing that did not start is never added to the list, so joinAll meets only real
          // threads.
          if (refuse || pthread_create(&p->thread, &attr, elasticMatch_body_thread, &p->block) != 0) {
            failed = true;
            break;
          }
          p->started = true;
          pairings.push_back(std::move(p));
        }
      }
    }
  }
  pthread_attr_destroy(&attr);
  // Also runs after a failed start, since the workers already launched still write into their
  // blocks. The join is what makes block.result readable here.
  joinAll();
  if (failed) return 2;

  // Collect pass, in launch order, group by group.
  IntArray viewScores(16);
  IntArray fingerScores(16);
  int above = 0;
  size_t at = 0;
  for (int group = 0; group < groups; ++group) {
    viewScores.clear();
    // Group numbers ascend in launch order, so one index running through the list is enough. Each
    // pairing adds three numbers to the details: probe view, gallery view, score.
    for (; at < pairings.size() && pairings[at]->probeGroup == group; ++at) {
      const Pairing& p = *pairings[at];
      viewScores.add(p.block.result);
      if (details) {
        details->add(policy.viewIndexes[p.probeListIndex]);
        details->add(p.galleryView);
        details->add(p.block.result);
      }
    }
    // A group without a compatible gallery view adds no finger score, not even a 0.
    if (viewScores.getSize() > 0) {
      const int s = combineViewScores(viewScores);
      fingerScores.add(s);
      if (s > threshold) ++above;
    }
  }

  std::vector<int> galleryPositions;
  for (const GalleryView& v : views) galleryPositions.push_back(v.position);
  std::vector<int> allProbePositions;
  for (int i = 0; i < probe->getFingerViewCount(); ++i)
    if (FingerView* v = probe->getFingerView(i)) allProbePositions.push_back(v->getPosition());
  // The mean finger count of both records, rounded down: 3 and 10 give 6. The probe side counts
  // all its views, not just those in the policy.
  const int n = (countFingers(galleryPositions.data(), static_cast<int>(galleryPositions.size())) +
                 countFingers(allProbePositions.data(), static_cast<int>(allProbePositions.size()))) /
                2;
  const int result = finishRecordScore(fingerScores, n, above, threshold, minFingers);
  *score = result;
  return 0;
}

int Morvex_MatchRecord_internal(void* plugins, int pluginCount, const uint8_t* probe, size_t probeLength,
                                const uint8_t* gallery, size_t galleryLength, int maxRotation, int mode,
                                Morvex_RECORD_SEARCH_POLICY policy, int* score, IntArray* details, void*) {
  if (!score) return morvex::kInvalidParameter;
  if (policy.mode != 1) return morvex::kInvalidParameter;
  if (!SearchUserRecord::isValidHeader(probe, probeLength) || !SearchUserRecord::isValidHeader(gallery, galleryLength))
    return morvex::kInvalidData;
  // An empty view list passes only when plugins is not null.
  if (policy.viewCount < 0 || (policy.viewCount == 0 && !plugins) || (policy.viewCount > 0 && !policy.viewIndexes))
    return morvex::kInvalidParameter;
  std::unique_ptr<UserRecord> record(UserRecord::load(probe, probeLength));
  if (!record) return morvex::kInvalidData;
  // The range check comes first because the next loop dereferences the views by these indexes.
  for (int i = 0; i < policy.viewCount; ++i)
    if (policy.viewIndexes[i] < 0 || policy.viewIndexes[i] >= record->getFingerViewCount())
      return morvex::kInvalidParameter;
  for (int i = 0; i < policy.viewCount; ++i) {
    Minutiae* m = record->getFingerView(policy.viewIndexes[i])->getMinutiae();
    if (!m || m->precalculateInfo(54) != 0) return morvex::kInvalidData;
  }
  // With minFingers and threshold both 0, the score carries no finger count in its upper bits.
  return verifyRecord(plugins, pluginCount, record.get(), gallery, galleryLength, policy,
                      rotationLimitFromDegrees(maxRotation), mode, score, details, 0, 0);
}

namespace {

int matchWithDetails(void* plugins, int pluginCount, const uint8_t* probe, uint32_t probeLength,
                     const uint8_t* gallery, uint32_t galleryLength, int maxRotation, int mode,
                     const Morvex_RECORD_SEARCH_POLICY* policy, int* score, int** details, int* detailsCount,
                     void* context) {
  if (!policy) return morvex::kInvalidParameter;
  if (!details)
    return Morvex_MatchRecord_internal(plugins, pluginCount, probe, probeLength, gallery, galleryLength,
                                       maxRotation, mode, *policy, score, nullptr, context);
  IntArray collected(32);
  const int code = Morvex_MatchRecord_internal(plugins, pluginCount, probe, probeLength, gallery, galleryLength,
                                               maxRotation, mode, *policy, score, &collected, context);
  // At least one element is allocated, so the caller receives an array even when nothing was
  // collected. A failing code comes with a count of 0, as details are added only once all the
  // workers have succeeded. The array is the caller's to release.
  int* out = new (std::nothrow) int[static_cast<size_t>(std::max(collected.getSize(), 1))];
  if (!out) return morvex::kMemory;
  for (int i = 0; i < collected.getSize(); ++i) out[i] = collected.get(i);
  *details = out;
  if (detailsCount) *detailsCount = collected.getSize();
  return code;
}

}  // namespace

int Morvex_MatchRecord(const uint8_t* probe, uint32_t probeLength, const uint8_t* gallery, uint32_t galleryLength,
                       int maxRotation, int mode, const Morvex_RECORD_SEARCH_POLICY* policy, int* score) {
  // No plugins are passed from here, so at least one view must be listed.
  if (!policy || policy->viewCount < 1) return morvex::kInvalidParameter;
  return Morvex_MatchRecord_internal(nullptr, 0, probe, probeLength, gallery, galleryLength, maxRotation, mode,
                                     *policy, score, nullptr, nullptr);
}

int Morvex_MatchRecordEx(const uint8_t* probe, uint32_t probeLength, const uint8_t* gallery, uint32_t galleryLength,
                         int maxRotation, int mode, const Morvex_RECORD_SEARCH_POLICY* policy, int* score,
                         int** details, int* detailsCount, void* context) {
  return matchWithDetails(nullptr, 0, probe, probeLength, gallery, galleryLength, maxRotation, mode, policy, score,
                          details, detailsCount, context);
}

int Morvex_MatchRecordWithPlugins(void* plugins, int pluginCount, const uint8_t* probe, uint32_t probeLength,
                                  const uint8_t* gallery, uint32_t galleryLength, int maxRotation, int mode,
                                  const Morvex_RECORD_SEARCH_POLICY* policy, int* score, int** details,
                                  int* detailsCount, void* context) {
  return matchWithDetails(plugins, pluginCount, probe, probeLength, gallery, galleryLength, maxRotation, mode, policy,
                          score, details, detailsCount, context);
}
