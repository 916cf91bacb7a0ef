/*
 * Finds the N gallery records that best match a multi-view fingerprint record. A cheap first pass
 * scores the gallery in parallel, one score slot per record, and picks the candidates afterwards
 * in record order, so thread timing can't change them. The second pass verifies those candidates
 * one after another, best first, and sorts them again by the verified score. The probe's maps must
 * be built before the scan and are released after it, whether it succeeds or not. The exported
 * search functions at the end differ only in the arguments they fill in, and all lead to the same
 * internal search.
 */
#include "engine/matcher/RecordSearch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "engine/matcher/FastMassMatcher.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/ProbeMaps.h"
#include "engine/matcher/RecordVerification.h"
#include "engine/matcher/UserRecord.h"
#include "engine/runtime/ByteReader.h"

namespace {

// Overrides set by tests; 0 leaves the normal choice in place. They are process-wide, so they also
// affect searches running on other threads.
std::atomic<int> workersForTesting{0};
std::atomic<int> formForTesting{0};
std::atomic<int> verifyCalls{0};

// The first key asks for the size of the feature map buffer, the second hands in the buffer
// itself.
constexpr int kFeatureMapContextKey = 101;
constexpr int kBufferContextKey = 102;
// Bytes that a view gains when its record carries hist values.
constexpr int kHistBlock = 22;
// The first pass's scan: records a worker takes at a time (a record costs a few microseconds
// at speeds 2 to 7, about a millisecond at speed 1), and records a worker must have to be worth
// waking at speeds 2 to 7.
constexpr int kChunkRecords = 32;
// The division rounds down: 255 records still give one worker, 256 give two.
constexpr int kRecordsPerWorker = 128;
// Shares of the probe's feature maps that the workers take one at a time.
constexpr int kMapSlices = 32;

// Seeds and rotation spread of the fast matcher by speed 2..7.
constexpr int kSpeedSeeds[8] = {0, 0, 7, 6, 5, 4, 3, 2};
// Both tables are indexed by the speed itself. Speed 1 takes the elastic matcher instead and never
// reads them, and the search turns 0 and below into 6 before scanning.
constexpr int kSpeedSpread[8] = {0, 0, 2, 2, 2, 0, 0, 0};

// sysconf returns -1 when it can't tell, which the maximum turns into one processor.
int processorCount() { return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))); }

int workerCount() {
  const int t = workersForTesting.load();
  return t > 0 ? t : processorCount();
}

#ifdef _OPENMP
// Which workers a build with OpenMP runs on; without it there is no choice to make.
bool useOpenMP() {
  // 1 forces OpenMP and 2 forces the search's own threads; other values leave the choice to the
  // build macro.
  const int form = formForTesting.load();
  if (form == 1) return true;
  if (form == 2) return false;
#ifdef QUINTOR_SEARCH_OPENMP
  return true;
#else
  return false;
#endif
}
#endif

// The search's own workers, one set per calling thread (as each thread starting OpenMP
// regions gets its own team): started on first use, kept for later searches and asleep on a
// condition variable between them, so a search neither starts threads nor leaves any
// spinning. Worker k runs task k of a job; the caller runs task 0 and every task whose worker
// could not be started.
class SearchWorkers {
 public:
  SearchWorkers() = default;
  SearchWorkers(const SearchWorkers&) = delete;
  SearchWorkers& operator=(const SearchWorkers&) = delete;
  ~SearchWorkers() {
    // Without shared state no worker was ever started. In a forked child the threads don't exist,
    // so joining them could hang; the copied state is abandoned instead of destroyed.
    if (!shared_) return;
    if (owner_ != getpid()) {
      static_cast<void>(shared_.release());  // a forked child's copy of its parent's workers
      return;
    }
    {
      // The flag is set under the lock so that a worker between testing its condition and falling
      // asleep can't miss it.
      std::lock_guard<std::mutex> hold(shared_->lock);
      shared_->stop = true;
    }
    shared_->wake.notify_all();
    for (std::thread& t : shared_->helpers) t.join();
  }

  // task(0..T-1), each once; false when a task threw. A task that itself runs a job has it
  // run on its own thread.
  template <typename Task>
  bool run(int T, Task& task) {
    // Exceptions become a false result here, because one leaving a thread's function would end the
    // process.
    const std::function<bool(int)> job = [&task](int k) {
      try {
        task(k);
        return true;
      } catch (...) {
        return false;
      }
    };
    if (T <= 1) return job(0);
    // busy_ is set while the caller runs its own tasks. The shared state has room for one job
    // only, so a job started from inside such a task runs in place. The same path serves when the
    // state can't be allocated.
    Shared* s = busy_ ? nullptr : shared();
    if (!s) {
      bool ok = true;
      // job(k) stands before ok so that the remaining tasks still run after one has failed.
      for (int k = 0; k < T; ++k) ok = job(k) && ok;
      return ok;
    }
    int helpers = 0;
    {
      std::lock_guard<std::mutex> hold(s->lock);
      // The set grows to the largest T asked for and doesn't shrink. Ids start at 1 because task 0
      // is the caller's. A new worker blocks on the lock held here, so the first thing it sees is
      // the finished job description below. If a thread can't be started, the job goes on with
      // those there are.
      while (static_cast<int>(s->helpers.size()) < T - 1) {
        const int id = static_cast<int>(s->helpers.size()) + 1;
        try {
          s->helpers.emplace_back([s, id]() { loop(*s, id); });
        } catch (...) {
          break;
        }
      }
      // An earlier job may have left more workers than this one needs; the surplus is neither
      // given a task nor counted in pending.
      helpers = std::min(T - 1, static_cast<int>(s->helpers.size()));
      // A pointer to a local object: it stays valid only because run() waits for pending to reach
      // 0 before it returns.
      s->job = &job;
      s->tasks = helpers + 1;
      s->pending = helpers;
      s->failed = false;
      ++s->generation;
    }
    if (helpers > 0) s->wake.notify_all();
    busy_ = true;
    bool ok = job(0);
    // Tasks without a worker. With T = 4 and one worker started, the worker runs task 1 and the
    // caller runs 0, 2 and 3.
    for (int k = helpers + 1; k < T; ++k) ok = job(k) && ok;
    busy_ = false;
    std::unique_lock<std::mutex> hold(s->lock);
    // Needed even when the caller's own tasks failed, since the workers still use job and task,
    // which live on this stack.
    s->done.wait(hold, [s]() { return s->pending == 0; });
    s->job = nullptr;
    return ok && !s->failed;
  }

 private:
  struct Shared {
    std::mutex lock;
    std::condition_variable wake, done;
    std::vector<std::thread> helpers;
    const std::function<bool(int)>* job = nullptr;
    uint64_t generation = 0;
    int tasks = 0;
    int pending = 0;
    bool failed = false;
    bool stop = false;
  };

  // A worker's life: sleep until the generation changes, run the task with its own id, report,
  // sleep again. The lock is held except while the task runs.
  static void loop(Shared& s, int id) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(s.lock);
    for (;;) {
      // Comparing generations, not counting wake-ups, makes spurious wake-ups harmless and catches
      // a job posted before the worker got to sleep.
      s.wake.wait(hold, [&]() { return s.stop || s.generation != seen; });
      if (s.stop) return;
      seen = s.generation;
      // This job is too small for this worker. It isn't counted in pending, so it must not
      // decrement it.
      if (id >= s.tasks) continue;
      const std::function<bool(int)>* job = s.job;
      hold.unlock();
      const bool ok = (*job)(id);
      hold.lock();
      if (!ok) s.failed = true;
      // The last worker to finish wakes the caller, which sleeps on done with the same lock.
      if (--s.pending == 0) s.done.notify_one();
    }
  }

  // The state of this process's workers. A forked child has none of its parent's: their
  // state is left as it is (never touched again) and a new one begins.
  Shared* shared() {
    // The process id is compared at each job, because a fork can happen between two searches.
    const pid_t self = getpid();
    if (shared_ && owner_ != self) static_cast<void>(shared_.release());
    if (!shared_) {
      // A failed allocation gives null, and run() then does all tasks on the caller's thread.
      shared_.reset(new (std::nothrow) Shared());
      owner_ = self;
    }
    return shared_.get();
  }

  std::unique_ptr<Shared> shared_;
  pid_t owner_ = 0;
  bool busy_ = false;
};

// One set per thread means that shared() and busy_ are used by their own thread only and need no
// lock. The set's workers are joined when the thread ends.
SearchWorkers& callerWorkers() {
  thread_local SearchWorkers workers;
  return workers;
}

// Runs body(0..n-1) on up to T workers, each taking the next body not yet taken, so that a
// worker the machine holds back leaves the rest to the others; with one worker on the
// caller's thread alone, in order. A body's result must not depend on which worker ran it.
// False when a body threw.
template <typename Body>
bool parallelFor(int n, int T, Body&& body) {
  if (n <= 0) return true;
  // Never more workers than bodies: T = 8 with n = 3 becomes 3.
  T = std::max(1, std::min(T, n));
  if (T == 1) {
    try {
      for (int i = 0; i < n; ++i) body(i);
      return true;
    } catch (...) {
      return false;
    }
  }
  // fetch_add hands each index to exactly one worker. A body that throws ends its own worker's
  // share, while the others go on taking what is left.
  std::atomic<int> next{0};
  auto share = [&body, &next, n](int) {
    for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) body(i);
  };
#ifdef _OPENMP
  if (useOpenMP()) {
    // An exception may not leave an OpenMP region, so it's caught inside and carried out through
    // this flag.
    std::atomic<bool> failed{false};
    omp_set_dynamic(0);
#pragma omp parallel num_threads(T)
    {
      try {
        share(omp_get_thread_num());
      } catch (...) {
        failed = true;
      }
    }
    return !failed;
  }
#endif
  // The task number is ignored by share, so it doesn't matter which thread runs which task.
  return callerWorkers().run(T, share);
}


// Only neighbouring views at these positions are pooled by recordScoreOfRuns; views at other
// positions each count on their own.
bool groupedPosition(int p) { return p >= 1 && p <= 10; }

}  // namespace

// ---------------------------------------------------------------- stored records

bool checkStoredRecord(const uint8_t* r, size_t size, std::vector<StoredView>* views) {
  // Walks the views by their stated lengths and checks each bound before reading behind it. The
  // list is cleared first, but after a failure it may hold the views that came before the bad one,
  // so it counts only when the result is true.
  if (views) views->clear();
  if (!SearchUserRecord::isValidHeader(r, size)) return false;
  // The record's stated length must cover the 24 bytes before the first view and fit in the given
  // size. Bytes beyond it are ignored.
  const int64_t stated = QN::ByteReader(r, size).Be32At(6);
  if (stated < 24 || stated > static_cast<int64_t>(size)) return false;
  const bool withTypes = SearchUserRecord::containsMinutiaeType(r, size);
  const bool withHist = SearchUserRecord::containsHistValues(r, size);
  const int G = r[10];
  int64_t o = 24;
  for (int g = 0; g < G; ++g) {
    if (o + 6 > stated) return false;
    // Big-endian length with the top bit masked off: bytes 0x81 0x2C give 0x12C, or 300.
    const int64_t length = ((r[o + 3] & 0x7F) << 8) | r[o + 4];
    if (length < 6 || o + length > stated) return false;
    const int n = r[o + 5];
    // The parts follow one another: 6 header bytes, 6 bytes per minutia, 12 bytes per minutia,
    // then optionally one type byte per started group of eight and the hist block. With 30
    // minutiae and both options that is 6 + 180 + 360 + 4 + 22 = 572 bytes.
    int64_t at = 6;
    const int64_t points = at;
    at += 6 * static_cast<int64_t>(n);
    const int64_t vectors = at;
    at += 12 * static_cast<int64_t>(n);
    const int64_t types = at;
    if (withTypes) at += n > 0 ? (n - 1) / 8 + 1 : 0;
    const int64_t hist = at;
    if (withHist) at += kHistBlock;
    // A view may be longer than its parts. The surplus is skipped, because the next view starts at
    // the stated length.
    if (at > length) return false;
    if (views) {
      // The entries point into the record and copy nothing, so the record must outlive the list.
      const uint8_t* v = r + o;
      views->push_back(StoredView{v, static_cast<size_t>(length), static_cast<uint32_t>(o), v[0], v[2], n,
                                  v + points, v + vectors, withTypes ? v + types : nullptr,
                                  withHist ? v + hist : nullptr});
    }
    o += length;
  }
  return true;
}

// ---------------------------------------------------------------- first pass

int recordScoreOfRuns(const uint8_t* positions, const int* viewScores, int V) {
  // Starting at 1 keeps a readable record without any match above 0, the score of an unusable one.
  // Positions 2, 2, 7 with scores 40, 55, 10 give 1 + 55 + 10 = 66. Only adjacent views pool: in
  // the order 2, 7, 2 all three would be added.
  int total = 1;
  for (int v = 0; v < V;) {
    int best = viewScores[v];
    int w = v + 1;
    if (groupedPosition(positions[v]))
      for (; w < V && positions[w] == positions[v]; ++w) best = std::max(best, viewScores[w]);
    total += best;
    v = w;
  }
  return total;
}

// Keeps the N best pairs with the smallest in top[0]; the rest are in no particular order. The
// loop carries the smaller pair onward and leaves it in front: 40 entered into 10, 20, 30 gives
// 20, 40, 30. A score equal to the smallest is refused, so earlier records win ties.
void enterTopList(ScorePair* top, int N, int score, int index) {
  if (N < 1 || score <= top[0].score) return;
  ScorePair carry{score, index};
  for (int k = 1; k < N; ++k)
    if (top[k].score < carry.score) std::swap(top[k], carry);
  top[0] = carry;
}

// Merges T lists of N into the first one, sorted by falling score. With T = 1 it simply sorts that
// list.
void mergeScores(int** scoreLists, int** indexLists, int T, int N) {
  if (T < 1 || N < 1) return;
  std::vector<ScorePair> merged;
  merged.reserve(static_cast<size_t>(N) + 1);
  merged.push_back(ScorePair{scoreLists[0][0], indexLists[0][0]});
  // Goes in behind equal scores, so the pair inserted first stays ahead. The list never keeps more
  // than N entries.
  auto insert = [&](int score, int index) {
    size_t at = 0;
    while (at < merged.size() && merged[at].score >= score) ++at;
    if (at >= static_cast<size_t>(N)) return;
    merged.insert(merged.begin() + static_cast<std::ptrdiff_t>(at), ScorePair{score, index});
    if (merged.size() > static_cast<size_t>(N)) merged.pop_back();
  };
  for (int k = 1; k < N; ++k) insert(scoreLists[0][k], indexLists[0][k]);
  for (int t = 1; t < T; ++t)
    for (int k = 0; k < N; ++k) insert(scoreLists[t][k], indexLists[t][k]);
  for (int k = 0; k < N; ++k) {
    const bool have = static_cast<size_t>(k) < merged.size();
    scoreLists[0][k] = have ? merged[static_cast<size_t>(k)].score : 0;
    indexLists[0][k] = have ? merged[static_cast<size_t>(k)].index : 0;
  }
}

namespace {

// What the workers share during the scan. It's filled completely before they start and only read
// afterwards, so it needs no lock.
struct FirstPass {
  const SearchProbe* probe;
  std::vector<FastProbeView> fast;
  // Per gallery position 0..255 the compatible probe views, policy order.
  std::vector<uint8_t> compatible[256];
  const uint8_t* const* gallery;
  const uint32_t* lengths;
  int count;
  RotationSteps rotation;
  int speed;
  int N;
};

// One worker's buffers for scoring records, made once a search.
struct ScanScratch {
  // A record's view count is one byte, so 255 reserved views are enough to avoid growing the list
  // during the scan.
  explicit ScanScratch(int V) : best(static_cast<size_t>(V), 0), scratch(256, 0) { views.reserve(255); }
  std::vector<int> best;
  std::vector<uint16_t> scratch;
  std::vector<StoredView> views;
};

// The record score of gallery entry idx; 0 for a null record or one that does not lie inside
// its length, which is never a candidate.
int scoreRecord(const FirstPass& s, int idx, ScanScratch& w) {
  const uint8_t* r = s.gallery[idx];
  // This return comes before best is touched, so the scratch stays zeroed for the next record.
  if (!r || !checkStoredRecord(r, s.lengths[idx], &w.views)) return 0;
  const int V = s.probe->viewCount;
  int width = 0;
  int height = 0;
  const bool withTypes = SearchUserRecord::containsMinutiaeType(r, s.lengths[idx]);
  const bool withHist = SearchUserRecord::containsHistValues(r, s.lengths[idx]);
  // Only the elastic matcher at speed 1 needs the image size.
  if (s.speed == 1) SearchUserRecord::getDimension(r, s.lengths[idx], &width, &height);
  for (const StoredView& view : w.views) {
    const std::vector<uint8_t>& list = s.compatible[view.position];
    if (list.empty()) continue;
    if (s.speed == 1) {
      Minutiae g(width, height, 0);
      int score = 0;
      // The && keeps precalculateInfo from running on a view that couldn't be associated. Such a
      // view scores 0 and the record's other views still count.
      const bool ready = g.associateSearchFingerViewPositions(view.bytes, view.size, withTypes, withHist) == 0 &&
                         g.precalculateInfo(180) == 0;
      g.setFingerQuality(static_cast<uint8_t>(view.quality));
      for (uint8_t v : list) {
        // The first pass compares in mode 0 whatever the caller's mode.
        score = ready ? s.probe->templates[v]->elasticMatch(&g, s.rotation.steps, 0, nullptr, nullptr, nullptr, 8)
                      : 0;
        w.best[v] = std::max(w.best[v], score);
      }
      g.clearAssociations();
    } else if (s.speed <= 7) {
      // The points are read in place as MinutiaePoint, whose layout must therefore match the
      // stored 6-byte entries. Speeds above 7 compare nothing: each readable record then scores 1,
      // and the first N of them become the candidates.
      const FastGalleryView gv{reinterpret_cast<const MinutiaePoint*>(view.points), view.count, view.featureVectors};
      for (uint8_t v : list) {
        const int score =
            fastMassMatch(gv, s.fast[v], s.rotation, w.scratch.data(), kSpeedSeeds[s.speed], kSpeedSpread[s.speed]);
        w.best[v] = std::max(w.best[v], score);
      }
    }
  }
  // best now holds, per probe view, the highest score over the record's compatible views. It must
  // be zeroed afterwards, or this record's matches would leak into the next one's score.
  const int score = recordScoreOfRuns(s.probe->positions, w.best.data(), V);
  std::fill(w.best.begin(), w.best.end(), 0);
  return score;
}

}  // namespace

// Runs the first pass: build the probe's maps, list the compatible views per position, score the
// records, keep the best N. The two output arrays are written only on success.
int parallelMassRecordSearch(const SearchProbe& probe, const uint8_t* const* gallery, const uint32_t* lengths,
                             int count, int rotation, int speed, int N, int* indexes, int* scores,
                             uint8_t* featureBuffer) {
  if (N < 1 || probe.viewCount < 1) return morvex::kInvalidParameter;
  // The maps are built with all workers, the scan with T of them. At speed 6, 1000 records on 16
  // processors give 1000 / 128 = 7 scanning workers; at speed 1 there may be one per record.
  const int workers = workerCount();
  // A small gallery at speeds 2 to 7 is scanned on the caller's thread alone.
  const int T = std::max(1, std::min(workers, speed == 1 ? count : count / kRecordsPerWorker));
  const int V = probe.viewCount;
  std::unique_ptr<FirstPass> s(new (std::nothrow) FirstPass());
  if (!s) return morvex::kMemory;
  s->probe = &probe;
  s->gallery = gallery;
  s->lengths = lengths;
  s->count = count;
  s->rotation = RotationSteps{rotation};
  s->speed = speed;
  s->N = N;

  int code = morvex::kOk;
  try {
    std::vector<std::atomic<int>> mapFailed(static_cast<size_t>(V));
    const bool maps = speed >= 2 && speed <= 7;
    if (maps) {
      if (!parallelFor(V, workers, [&](int i) {
            // The feature map is prepared only when the minutiae map succeeded. Each body writes
            // just its own flag, and the flags are read after all bodies have ended.
            Minutiae* m = probe.templates[i];
            mapFailed[static_cast<size_t>(i)] =
                m->precalculateMinutiaeMap() != 0 || m->prepareMinutiaeFeatureMap2(i, featureBuffer) != 0;
          }))
        code = morvex::kMemory;
      for (int i = 0; i < V; ++i)
        if (mapFailed[static_cast<size_t>(i)]) code = morvex::kMemory;
      // The feature maps carry most of a small search: the workers fill them a few planes at a
      // time, whatever the gallery's size.
      const int slices = workers > 1 ? std::max(1, kMapSlices / V) : 1;
      auto fill = [&](int j) { probe.templates[j / slices]->fillMinutiaeFeatureMap2(j % slices, slices); };
      if (code == morvex::kOk && !parallelFor(V * slices, workers, fill)) code = morvex::kMemory;
      // Added in view order, because scoreRecord uses the same index for fast, templates and best.
      for (int i = 0; i < V; ++i) s->fast.push_back(fastProbeView(*probe.templates[i]));
    }
    // Testing each position once here saves the test for each stored view. The view index is kept
    // in a byte, so V must not exceed 256.
    for (int p = 0; p < 256; ++p)
      for (int v = 0; v < V; ++v)
        if (Minutiae::isCompatiblePosition(probe.positions[v], p)) s->compatible[p].push_back(static_cast<uint8_t>(v));

    // The workers score the gallery a few records at a time, each taking the next records not
    // yet taken, so that a worker the machine holds back leaves the rest to the others; the
    // top list is then kept over the scores in record order, as one worker keeps it, so that
    // every worker count gives the same candidates.
    std::vector<int> recordScores(static_cast<size_t>(count), 0);
    if (code == morvex::kOk) {
      // Records at speed 1 are slow enough to be handed out singly. Otherwise 70 records make (70
      // + 31) / 32 = 3 chunks, the last one cut off at record 70.
      const int chunk = speed == 1 ? 1 : kChunkRecords;
      const int chunks = (count + chunk - 1) / chunk;
      std::atomic<int> next{0};
      std::atomic<bool> workerFailed{false};
      // Each body is a whole worker loop, so its buffers are made once and not per chunk. No lock
      // is needed for the scores, as each record has its own slot and belongs to one chunk.
      const bool ran = parallelFor(T, T, [&](int) {
        try {
          ScanScratch w(V);
          for (int c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
            const int end = std::min(count, (c + 1) * chunk);
            for (int idx = c * chunk; idx < end; ++idx)
              recordScores[static_cast<size_t>(idx)] = scoreRecord(*s, idx, w);
          }
        } catch (...) {
          workerFailed = true;
        }
      });
      if (!ran || workerFailed) code = morvex::kMemory;
    }
    if (code == morvex::kOk) {
      // Slots that no record fills keep score 0 and index 0; the score, not the index, marks them
      // as empty.
      std::vector<ScorePair> top(static_cast<size_t>(N), ScorePair{0, 0});
      for (int idx = 0; idx < count; ++idx)
        if (recordScores[static_cast<size_t>(idx)] > 0)
          enterTopList(top.data(), N, recordScores[static_cast<size_t>(idx)], idx);
      std::vector<int> scoreList(static_cast<size_t>(N));
      std::vector<int> indexList(static_cast<size_t>(N));
      for (int k = 0; k < N; ++k) {
        scoreList[static_cast<size_t>(k)] = top[static_cast<size_t>(k)].score;
        indexList[static_cast<size_t>(k)] = top[static_cast<size_t>(k)].index;
      }
      // The top list is unordered apart from its first entry, so this one-list merge puts it in
      // falling order.
      int* sp = scoreList.data();
      int* ip = indexList.data();
      mergeScores(&sp, &ip, 1, N);
      std::copy(scoreList.begin(), scoreList.end(), scores);
      std::copy(indexList.begin(), indexList.end(), indexes);
    }
  } catch (...) {
    code = morvex::kMemory;
  }
  // Runs after failures too: the maps hang on the probe's templates, which outlive this call. The
  // workers have finished by now, so nobody reads the maps any more.
  for (int i = 0; i < V; ++i) {
    probe.templates[i]->freeMinutiaeMap();
    probe.templates[i]->freeMinutiaeFeatureMap2(featureBuffer);
  }
  return code;
}

// ---------------------------------------------------------------- the search

int Morvex_SearchRecord_internal(int, void* plugins, int pluginCount, int speed, const uint8_t* probe,
                                 size_t probeLength, const uint8_t* const* gallery, const uint32_t* galleryLengths,
                                 const uint8_t* const*, int galleryCount, int maxRotation, int mode,
                                 Morvex_RECORD_SEARCH_POLICY policy, int N, int* outIndexes, int* outScores,
                                 IntArray** details, int minFingers, int threshold, Morvex_SEARCH_CONTEXT* context) {
  // The unnamed parameters, the NUMA node and the second gallery, have no effect. The checks run
  // in a fixed order that decides which code a caller with several bad arguments gets.
  if (policy.mode != 1) return morvex::kInvalidParameter;
  if (!gallery || !galleryLengths) return morvex::kInvalidInput;
  // Comes before the probe is examined, so an empty gallery succeeds even with an unreadable
  // probe.
  if (galleryCount == 0) return morvex::kOk;  // outputs untouched
  if (!SearchUserRecord::isValidHeader(probe, probeLength)) return morvex::kInvalidData;
  if (N < 1 || galleryCount < N || !outIndexes || !outScores) return morvex::kInvalidParameter;
  // The layout is checked in full before load() parses it.
  if (!checkStoredRecord(probe, probeLength, nullptr)) return morvex::kInvalidData;
  std::unique_ptr<UserRecord> record(UserRecord::load(probe, probeLength));
  if (!record) return morvex::kInvalidData;
  const int V = policy.viewCount;
  if (V < 1 || !policy.viewIndexes) return morvex::kInvalidParameter;
  // Each policy entry must name an existing view, and none twice: 0, 2, 0 is refused at the third
  // entry.
  for (int i = 0; i < V; ++i) {
    const int v = policy.viewIndexes[i];
    if (v < 0 || v >= record->getFingerViewCount()) return morvex::kInvalidParameter;
    for (int j = 0; j < i; ++j)
      if (policy.viewIndexes[j] == v) return morvex::kInvalidParameter;
  }
  // The candidate limit (0 meaning 255) is handed on in the policy; nothing reads it.
  const int givenSpeed = speed;
  // Zero and negative speeds mean 6.
  if (speed <= 0) speed = 6;
  const int rotation = rotationLimitFromDegrees(maxRotation);

  try {
    std::vector<uint8_t> positions(static_cast<size_t>(V));
    std::vector<Minutiae*> templates(static_cast<size_t>(V));
    std::vector<std::atomic<int>> failed(static_cast<size_t>(V));
    for (int i = 0; i < V; ++i) {
      // The templates belong to record, which therefore has to live until verification is over.
      FingerView* view = record->getFingerView(policy.viewIndexes[i]);
      if (!view || !view->getMinutiae()) return morvex::kInvalidData;
      positions[static_cast<size_t>(i)] = view->getPosition();
      templates[static_cast<size_t>(i)] = view->getMinutiae();
    }
    // A body that throws is reported as lack of memory, a nonzero result as bad probe data.
    if (!parallelFor(V, workerCount(), [&](int i) {
          failed[static_cast<size_t>(i)] = templates[static_cast<size_t>(i)]->precalculateInfo(50) != 0;
        }))
      return morvex::kMemory;
    for (int i = 0; i < V; ++i)
      if (failed[static_cast<size_t>(i)]) return morvex::kInvalidData;

    std::vector<int> indexes(static_cast<size_t>(N), 0);
    std::vector<int> scores(static_cast<size_t>(N), 0);
    const SearchProbe sp{V, positions.data(), templates.data()};
    // Without a context, or before a buffer is set in it, a null buffer is handed on.
    const int first = parallelMassRecordSearch(sp, gallery, galleryLengths, galleryCount, rotation, speed, N,
                                               indexes.data(), scores.data(),
                                               context ? static_cast<uint8_t*>(context->buffer) : nullptr);
    if (first != morvex::kOk) return first;

    std::vector<ScorePair> pairs(static_cast<size_t>(N));
    for (int k = 0; k < N; ++k) pairs[static_cast<size_t>(k)] = ScorePair{scores[static_cast<size_t>(k)],
                                                                          indexes[static_cast<size_t>(k)]};
    // Equal scores: the lower record index first, so the outputs depend only on the records.
    auto byScore = [](const ScorePair& a, const ScorePair& b) {
      return a.score != b.score ? a.score > b.score : a.index < b.index;
    };
    std::sort(pairs.begin(), pairs.end(), byScore);

    std::vector<std::unique_ptr<IntArray>> own(static_cast<size_t>(N));
    std::vector<bool> verified(static_cast<size_t>(N), false);
    int code = morvex::kOk;
    // Candidates are verified in order of their first-pass score, which the early stop below
    // relies on.
    for (int k = 0; k < N; ++k) {
      ScorePair& c = pairs[static_cast<size_t>(k)];
      if (c.score == 0) break;
      // From the eleventh candidate on, two results in a row without a score end the verification.
      // The rest are set to 0, not just left, because their first-pass scores would otherwise
      // reach the output. Each zero also makes the next candidate meet this test.
      if (k >= 10 && pairs[static_cast<size_t>(k) - 1].score <= 0 && pairs[static_cast<size_t>(k) - 2].score <= 0) {
        c.score = 0;
        continue;
      }
      const uint8_t* r = gallery[c.index];
      const size_t rl = galleryLengths[c.index];
      // At speed 1 with one view on each side, the first pass has already compared that pair
      // elastically, so its score stands. A caller who wants details still needs the verification,
      // which collects them.
      if (!details && givenSpeed == 1 && V == 1 && SearchUserRecord::getFingerViewCount(r, rl) == 1) continue;
      if (details) own[static_cast<size_t>(k)].reset(new IntArray(32));
      int verifiedScore = 0;
      verifyCalls.fetch_add(1);
      const int v = verifyRecord(plugins, pluginCount, record.get(), r, rl, policy, rotation, mode, &verifiedScore,
                                 own[static_cast<size_t>(k)].get(), minFingers, threshold);
      // An error ends the verification but not the function. This candidate and the later ones
      // keep their first-pass scores, the lists are still written, and the code is returned with
      // them.
      if (v != 0) {
        own[static_cast<size_t>(k)].reset();
        code = v;
        break;
      }
      c.score = verifiedScore;
      verified[static_cast<size_t>(k)] = true;
    }
    // The details travel with their candidate through the second sort.
    std::vector<int> order(static_cast<size_t>(N));
    // Positions are sorted instead of the pairs, so own[] and verified[] keep matching pairs[] by
    // index.
    for (int k = 0; k < N; ++k) order[static_cast<size_t>(k)] = k;
    std::sort(order.begin(), order.end(), [&](int a, int b) {
      return byScore(pairs[static_cast<size_t>(a)], pairs[static_cast<size_t>(b)]);
    });
    int k = 0;
    // Scores fall along order, so the first zero ends the list; the remaining slots get -1 and 0.
    for (; k < N && pairs[static_cast<size_t>(order[static_cast<size_t>(k)])].score != 0; ++k) {
      const ScorePair& c = pairs[static_cast<size_t>(order[static_cast<size_t>(k)])];
      outIndexes[k] = c.index;
      outScores[k] = c.score;
    }
    const int filled = k;
    for (; k < N; ++k) {
      outIndexes[k] = -1;
      outScores[k] = 0;
    }
    if (details) {
      // Details are found by record index, which is unique among real candidates. Empty slots also
      // carry index 0 but were never verified, so they can't be mistaken for record 0. Values are
      // appended to the caller's arrays, one per slot.
      for (int slot = 0; slot < filled; ++slot)
        for (int j = 0; j < N; ++j) {
          const IntArray* a = own[static_cast<size_t>(j)].get();
          if (!verified[static_cast<size_t>(j)] || !a || pairs[static_cast<size_t>(j)].index != outIndexes[slot])
            continue;
          for (int e = 0; e < a->getSize(); ++e) details[slot]->add(a->get(e));
        }
    }
    return code;
  } catch (...) {
    return morvex::kMemory;
  }
}

// A worker count of 0 or less returns to the number of processors.
void setRecordSearchThreadsForTesting(int workers, int verifyLimit) {
  workersForTesting = workers;
  setRecordVerificationThreadLimitForTesting(verifyLimit);
}
void setRecordSearchThreadFormForTesting(int form) { formForTesting = form; }
bool recordSearchHasOpenMP() {
#ifdef _OPENMP
  return true;
#else
  return false;
#endif
}
// Returns the count from before the reset. It covers all searches in the process.
int recordSearchVerifyCallsForTesting(bool reset) {
  const int v = verifyCalls.load();
  if (reset) verifyCalls = 0;
  return v;
}

// ---------------------------------------------------------------- flat interface

extern "C" {

// Collects the details in one array per candidate, then lays them end to end in a single block.
// Sizes 3, 0 and 2 give a block of 5 with counts 3, 0, 2, so the third candidate's values start at
// offset 3.
QUINTOR_API int Morvex_SearchRecordWithPlugins_Numa(int numaNode, void* plugins, int pluginCount, int speed,
                                                    const uint8_t* probe, uint32_t probeLength,
                                                    const uint8_t* const* gallery, const uint32_t* galleryLengths,
                                                    const uint8_t* const* gallery2, int galleryCount,
                                                    int maxRotation, int mode, Morvex_RECORD_SEARCH_POLICY policy,
                                                    int candidateCount, int* outIndexes, int* outScores,
                                                    int** details, int* detailsCounts, int minFingers,
                                                    int threshold, Morvex_SEARCH_CONTEXT* context) {
  if (!details)
    return Morvex_SearchRecord_internal(numaNode, plugins, pluginCount, speed, probe, probeLength, gallery,
                                        galleryLengths, gallery2, galleryCount, maxRotation, mode, policy,
                                        candidateCount, outIndexes, outScores, nullptr, minFingers, threshold,
                                        context);
  // Slots only for a candidate count the search can accept: a larger one is refused there,
  // before any slot would be used.
  const int slots = candidateCount >= 1 && candidateCount <= galleryCount ? candidateCount : 0;
  std::vector<std::unique_ptr<IntArray>> arrays;
  std::vector<IntArray*> pointers;
  try {
    for (int k = 0; k < slots; ++k) {
      arrays.emplace_back(new IntArray(32));
      pointers.push_back(arrays.back().get());
    }
  } catch (...) {
    return morvex::kMemory;
  }
  const int code = Morvex_SearchRecord_internal(numaNode, plugins, pluginCount, speed, probe, probeLength, gallery,
                                                galleryLengths, gallery2, galleryCount, maxRotation, mode, policy,
                                                candidateCount, outIndexes, outScores,
                                                slots > 0 ? pointers.data() : nullptr, minFingers, threshold,
                                                context);
  // This runs whatever the search returned, so the caller receives a block from new[] even with an
  // error code and has to release it. At least one element is allocated, even without details.
  // Only the two kMemory returns in this function leave *details unset.
  size_t total = 0;
  for (const auto& a : arrays) total += static_cast<size_t>(a->getSize());
  int* out = new (std::nothrow) int[std::max<size_t>(total, 1)];
  if (!out) return morvex::kMemory;
  size_t at = 0;
  for (int k = 0; k < slots; ++k) {
    const IntArray& a = *arrays[static_cast<size_t>(k)];
    for (int e = 0; e < a.getSize(); ++e) out[at++] = a.get(e);
    // Only the slots' entries are written; with a refused candidate count there are none.
    if (detailsCounts) detailsCounts[k] = a.getSize();
  }
  *details = out;
  return code;
}

// Passes -1 as the node, as do the other variants without a node parameter.
QUINTOR_API int Morvex_SearchRecordWithPlugins(void* plugins, int pluginCount, int speed, const uint8_t* probe,
                                               uint32_t probeLength, const uint8_t* const* gallery,
                                               const uint32_t* galleryLengths, const uint8_t* const* gallery2,
                                               int galleryCount, int maxRotation, int mode,
                                               Morvex_RECORD_SEARCH_POLICY policy, int candidateCount,
                                               int* outIndexes, int* outScores, int** details,
                                               int* detailsCounts, int minFingers, int threshold,
                                               Morvex_SEARCH_CONTEXT* context) {
  return Morvex_SearchRecordWithPlugins_Numa(-1, plugins, pluginCount, speed, probe, probeLength, gallery,
                                             galleryLengths, gallery2, galleryCount, maxRotation, mode, policy,
                                             candidateCount, outIndexes, outScores, details, detailsCounts,
                                             minFingers, threshold, context);
}

// The same search without plugins.
QUINTOR_API int Morvex_SearchRecordEx_Numa(int numaNode, int speed, const uint8_t* probe, uint32_t probeLength,
                                           const uint8_t* const* gallery, const uint32_t* galleryLengths,
                                           const uint8_t* const* gallery2, int galleryCount, int maxRotation,
                                           int mode, Morvex_RECORD_SEARCH_POLICY policy, int candidateCount,
                                           int* outIndexes, int* outScores, int** details, int* detailsCounts,
                                           int minFingers, int threshold, Morvex_SEARCH_CONTEXT* context) {
  return Morvex_SearchRecordWithPlugins_Numa(numaNode, nullptr, 0, speed, probe, probeLength, gallery,
                                             galleryLengths, gallery2, galleryCount, maxRotation, mode, policy,
                                             candidateCount, outIndexes, outScores, details, detailsCounts,
                                             minFingers, threshold, context);
}

QUINTOR_API int Morvex_SearchRecordEx(int speed, const uint8_t* probe, uint32_t probeLength,
                                      const uint8_t* const* gallery, const uint32_t* galleryLengths,
                                      const uint8_t* const* gallery2, int galleryCount, int maxRotation, int mode,
                                      Morvex_RECORD_SEARCH_POLICY policy, int candidateCount, int* outIndexes,
                                      int* outScores, int** details, int* detailsCounts, int minFingers,
                                      int threshold, Morvex_SEARCH_CONTEXT* context) {
  return Morvex_SearchRecordEx_Numa(-1, speed, probe, probeLength, gallery, galleryLengths, gallery2,
                                    galleryCount, maxRotation, mode, policy, candidateCount, outIndexes,
                                    outScores, details, detailsCounts, minFingers, threshold, context);
}

// Passes no details, which is what allows a search at speed 1 to skip verifying single-view pairs.
QUINTOR_API int Morvex_SearchRecord_Numa(int numaNode, int speed, const uint8_t* probe, uint32_t probeLength,
                                         const uint8_t* const* gallery, const uint32_t* galleryLengths,
                                         const uint8_t* const* gallery2, int galleryCount, int maxRotation,
                                         int mode, Morvex_RECORD_SEARCH_POLICY policy, int candidateCount,
                                         int* outIndexes, int* outScores, int minFingers, int threshold,
                                         Morvex_SEARCH_CONTEXT* context) {
  return Morvex_SearchRecord_internal(numaNode, nullptr, 0, speed, probe, probeLength, gallery, galleryLengths,
                                      gallery2, galleryCount, maxRotation, mode, policy, candidateCount, outIndexes,
                                      outScores, nullptr, minFingers, threshold, context);
}

QUINTOR_API int Morvex_SearchRecord(int speed, const uint8_t* probe, uint32_t probeLength,
                                    const uint8_t* const* gallery, const uint32_t* galleryLengths,
                                    const uint8_t* const* gallery2, int galleryCount, int maxRotation, int mode,
                                    Morvex_RECORD_SEARCH_POLICY policy, int candidateCount, int* outIndexes,
                                    int* outScores, int minFingers, int threshold, Morvex_SEARCH_CONTEXT* context) {
  return Morvex_SearchRecord_Numa(-1, speed, probe, probeLength, gallery, galleryLengths, gallery2, galleryCount,
                                  maxRotation, mode, policy, candidateCount, outIndexes, outScores, minFingers,
                                  threshold, context);
}

// The new context has no buffer. On failure *context is left as it was.
QUINTOR_API int Morvex_CreateContext(Morvex_SEARCH_CONTEXT** context) {
  if (!context) return morvex::kInvalidParameter;
  Morvex_SEARCH_CONTEXT* c = new (std::nothrow) Morvex_SEARCH_CONTEXT{nullptr};
  if (!c) return morvex::kMemory;
  *context = c;
  return morvex::kOk;
}

QUINTOR_API int Morvex_FreeContext(Morvex_SEARCH_CONTEXT* context) {
  if (!context) return morvex::kInvalidParameter;
  delete context;  // the buffer stays the caller's
  return morvex::kOk;
}

// Answers only the size key and doesn't look at the context, which may be null. The caller asks
// for the size, allocates that much, sets the pointer and then searches.
QUINTOR_API int Morvex_GetIntFromContext(Morvex_SEARCH_CONTEXT*, int key, int* value) {
  if (key != kFeatureMapContextKey || !value) return morvex::kInvalidParameter;
  *value = static_cast<int>(kFeatureMapBytes);
  return morvex::kOk;
}

// Accepts any key and value and stores nothing.
QUINTOR_API int Morvex_SetIntToContext(Morvex_SEARCH_CONTEXT*, int, int) { return morvex::kOk; }

// Only the pointer is stored, so the buffer must stay valid for as long as searches use this
// context. A null pointer removes it again.
QUINTOR_API int Morvex_SetPointerToContext(Morvex_SEARCH_CONTEXT* context, int key, void* pointer) {
  if (!context || key != kBufferContextKey) return morvex::kInvalidParameter;
  context->buffer = pointer;
  return morvex::kOk;
}

// Takes no arguments and reports kInvalidParameter on each call.
QUINTOR_API int Morvex_RetrieveParam() { return morvex::kInvalidParameter; }

}  // extern "C"
