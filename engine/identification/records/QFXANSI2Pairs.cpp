/*
 * Runs a template through steps that hand work matrices to one another: minutiae are read, sorted
 * and thinned to one per point, joined by triangulation edges, widened to neighbour pairs, then
 * turned into a key and a direction per pair. Extract drives the steps for the ANSI2Pairs and
 * Packed2Pairs forms and stops at the first nonzero code. Later steps name a minutia by its row in
 * the sorted matrix, so the row order must not change after the first step. Results live in this
 * object's pools, and extractions with unchanged parameters share the pool room until it is freed.
 * The secondary form moves what it needs into a pool of the caller and takes the pair features
 * back.
 */
#include "engine/identification/records/QFXANSI2Pairs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "engine/identification/records/ANSI378TemplateUtils.h"
#include "engine/identification/records/QFXOneToNLookups.h"
#include "engine/identification/records/SHullDTriINT16.h"
#include "engine/runtime/QNMemoryManager.h"

namespace {

using U16Matrix = QFXMatrix<unsigned short>;
using I16Matrix = QFXMatrix<short>;

// cols x rows, zeroed; rows may be 0.
template <class T>
bool Make(QFXMatrix<T>* m, unsigned cols, unsigned rows) {
  // One row is requested even for an empty matrix, so a null real can be read as a failed
  // allocation; the Resize below then sets the row count to 0.
  m->Init(cols, rows == 0 ? 1 : rows, nullptr);
  if (m->real == nullptr) return false;
  if (rows == 0) m->Resize(cols, 0);
  return true;
}

// The work matrices of one extraction. The packed secondary-feature form has the engine's pool
// 0 check its heap after each release (the answer is not used).
class Work {
 public:
  explicit Work(bool checkHeap) : checkHeap_(checkHeap) {}
  // Runs on each early return of Extract too, so no step has to release the matrices itself.
  // Members still null are skipped by Release.
  ~Work() {
    U16Matrix* u[] = {xy, edges, pairs, coordinates};
    I16Matrix* s[] = {angles, pairAngles};
    for (U16Matrix* m : u) Release(m);
    for (I16Matrix* m : s) Release(m);
  }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  bool Allocate() {
    xy = new U16Matrix;
    edges = new U16Matrix;
    pairs = new U16Matrix;
    coordinates = new U16Matrix;
    angles = new I16Matrix;
    pairAngles = new I16Matrix;
    return xy && edges && pairs && coordinates && angles && pairAngles;
  }

  U16Matrix* xy = nullptr;
  U16Matrix* edges = nullptr;
  U16Matrix* pairs = nullptr;
  U16Matrix* coordinates = nullptr;
  I16Matrix* angles = nullptr;
  I16Matrix* pairAngles = nullptr;

 private:
  template <class M>
  void Release(M* m) {
    if (m == nullptr) return;
    delete m;
    if (checkHeap_) {
      QN::IMemMgr* pool = QN::IMemMgr::GetMemoryManager(0);
      if (pool != nullptr) (void)pool->CheckHeapIntegrity();
    }
  }
  bool checkHeap_;
};

// A usable minutia before sorting. The angle is in the units of pairAngleFromDegrees, the ones in
// which ExtractFeatures takes 128 as half a turn.
struct Minutia {
  uint16_t x, y;
  int16_t angle;
};

// Sorted by (x, y), the last of equal points kept, into the two matrices.
int StoreMinutiae(const std::vector<Minutia>& list, U16Matrix* xy, I16Matrix* angles) {
  // The index carries the angles along without moving them until the end: sorting writes the old
  // row numbers into it, UniqueRows drops the entries of dropped points, and SelectIDX then picks
  // the angles by what is left. With points (50,20), (10,30), (50,20) the index becomes 1, 0, 2,
  // then 1, 2, so the angles of the second and third minutia remain. An empty list gives empty
  // matrices and kPairsOk.
  const unsigned n = static_cast<unsigned>(list.size());
  U16Matrix index;
  if (!Make(xy, 2, n) || !Make(angles, 1, n) || !Make(&index, 1, n)) return kPairsNoMemory;
  for (unsigned i = 0; i < n; ++i) {
    xy->real[2 * i] = list[i].x;
    xy->real[2 * i + 1] = list[i].y;
    angles->real[i] = list[i].angle;
  }
  if (QFXANSI2Pairs::SortRowsByFirst2Cols(xy, &index) != 0 ||
      QFXANSI2Pairs::UniqueRows(xy, &index) != 0 || QFXANSI2Pairs::SelectIDX(angles, &index) != 0)
    return kPairsFailed;
  return kPairsOk;
}

// Appends every unordered pair of nb, so 5 neighbours give 10 pairs, repeats of pairs already in
// the list included. The room counts pairs, not entries, and covers what the list held before the
// call; full is set only when a further pair would not fit.
void AppendPairs(const std::vector<uint16_t>& nb, std::vector<uint16_t>& list, size_t room,
                 bool* full) {
  for (size_t i = 0; i < nb.size(); ++i)
    for (size_t j = i + 1; j < nb.size(); ++j) {
      if (list.size() / 2 >= room) {
        *full = true;
        return;
      }
      list.push_back(nb[i]);
      list.push_back(nb[j]);
    }
}

// One correction is enough for the difference of two angles in -128 .. 127, which lies in -255 ..
// 255: 178 becomes -78 and -255 becomes 1. A value outside -384 .. 383 would not come back into
// range.
int8_t Wrap(int32_t r) {
  if (r < -128) r += 256;
  if (r >= 128) r -= 256;
  return static_cast<int8_t>(r);
}

}  // namespace

// ---- CMemPool

CMemPool::~CMemPool() { Delete(); }

// Leaves the pool as newly constructed, so it can be called repeatedly and on a pool that was
// never created. Memory handed out before is gone afterwards.
void CMemPool::Delete() {
  for (uint32_t i = 0; i < blockCount_; ++i) std::free(blocks_[i]);
  std::free(blocks_);
  std::free(blockSizes_);
  blocks_ = nullptr;
  blockSizes_ = nullptr;
  next_ = nullptr;
  current_ = blockCount_ = 0;
  handedOut_ = lost_ = totalSize_ = 0;
  elementSize_ = 0;
}

// Splits total into full blocks and one last block with the remainder: 20000000 bytes give two
// blocks of 8388608 and one of 3222784. The blocks come from calloc, so elements start out zeroed.
bool CMemPool::Create(uint64_t total, uint32_t elementSize) {
  // Must come before the sizes are stored, because Delete clears them as well as freeing the old
  // blocks.
  Delete();
  elementSize_ = elementSize;
  totalSize_ = total;
  // A pool of 0 bytes counts as created but has no blocks, so GetMemory returns null for any
  // count. This is the state of the pools while maxPairs is 0.
  if (total == 0) return true;
  const uint64_t count = (total + kBlockSize - 1) / kBlockSize;
  blocks_ = static_cast<unsigned char**>(std::calloc(count, sizeof(unsigned char*)));
  blockSizes_ = static_cast<uint64_t*>(std::calloc(count, sizeof(uint64_t)));
  if (blocks_ == nullptr || blockSizes_ == nullptr) {
    Delete();
    return false;
  }
  // Set before the blocks are allocated so that Delete can free those already obtained when a
  // later one fails; the entries not yet filled are null, which free accepts.
  blockCount_ = static_cast<uint32_t>(count);
  for (uint64_t i = 0; i < count; ++i) {
    blockSizes_[i] = i + 1 < count ? kBlockSize : total - i * kBlockSize;
    blocks_[i] = static_cast<unsigned char*>(std::calloc(blockSizes_[i], 1));
    if (blocks_[i] == nullptr) {
      Delete();
      return false;
    }
  }
  totalSize_ = total;
  elementSize_ = elementSize;
  next_ = blocks_[0];
  return true;
}

// Serves from the current block or, if the request does not fit there, from the start of the next
// one; a request is never split across blocks and blocks further on are not tried. The division in
// the first test keeps count * elementSize_ from overflowing. A count of 0 yields a valid pointer
// without advancing, provided the pool has blocks.
void* CMemPool::GetMemory(uint64_t count) {
  if (elementSize_ == 0 || blockCount_ == 0 || count > UINT64_MAX / elementSize_) return nullptr;
  const uint64_t bytes = count * elementSize_;
  if (bytes % 4 != 0) return nullptr;
  const uint64_t offset = static_cast<uint64_t>(next_ - blocks_[current_]);
  if (offset + bytes <= blockSizes_[current_]) {
    void* p = next_;
    next_ += bytes;
    // A position from the start of the pool, which works because each block before the current one
    // has the full kBlockSize. It therefore includes tails counted in lost_.
    handedOut_ = current_ * kBlockSize + offset + bytes;
    return p;
  }
  if (current_ + 1 < blockCount_ && bytes <= blockSizes_[current_ + 1]) {
    // The unused tail of the block is given up until the next Free, since the pool does not go
    // back to an earlier block.
    lost_ += blockSizes_[current_] - offset;
    ++current_;
    void* p = blocks_[current_];
    next_ = blocks_[current_] + bytes;
    handedOut_ = current_ * kBlockSize + bytes;
    return p;
  }
  return nullptr;
}

// Keeps the blocks and both sizes, so PreparePool still finds the pool fitting and need not
// allocate again. Clearing everything means that GetMemory hands out zeroed bytes after a Free
// just as after Create.
void CMemPool::Free() {
  for (uint32_t i = 0; i < blockCount_; ++i) std::memset(blocks_[i], 0, blockSizes_[i]);
  current_ = 0;
  next_ = blockCount_ != 0 ? blocks_[0] : nullptr;
  handedOut_ = lost_ = 0;
}

// ---- row operations

namespace {

// The row numbers of an m x 2 matrix, stably sorted by (first, second) and, when asked, by the
// index entry next; false, nothing sorted, when rows is no m x 2 matrix or a given index no
// m x 1 one.
bool SortedRows(const U16Matrix* rows, const U16Matrix* index, bool byIndex,
                std::vector<unsigned>& order) {
  if (rows == nullptr || rows->cols != 2 || (rows->rows != 0 && rows->real == nullptr))
    return false;
  if (index != nullptr && (index->cols != 1 || index->rows != rows->rows)) return false;
  // The sort moves row numbers, not rows, so a caller can apply one permutation to the rows and to
  // the index alike.
  order.resize(rows->rows);
  std::iota(order.begin(), order.end(), 0u);
  const unsigned short* r = rows->real;
  const unsigned short* ix = byIndex && index != nullptr ? index->real : nullptr;
  std::stable_sort(order.begin(), order.end(), [r, ix](unsigned a, unsigned b) {
    if (r[2 * a] != r[2 * b]) return r[2 * a] < r[2 * b];
    if (r[2 * a + 1] != r[2 * b + 1]) return r[2 * a + 1] < r[2 * b + 1];
    return ix != nullptr && ix[a] < ix[b];
  });
  return true;
}

}  // namespace

// The old content of index is overwritten with the row number each sorted row came from, which is
// what UniqueRows and SelectIDX take next. The entries are 16 bits wide, so the numbers hold only
// for up to 65536 rows. The index must already have as many rows as the matrix.
int QFXANSI2Pairs::SortRowsByFirst2Cols(U16Matrix* rows, U16Matrix* index) {
  // Equal rows keep their order: the index takes no part in it.
  std::vector<unsigned> order;
  if (!SortedRows(rows, index, false, order)) return -1;
  const unsigned n = rows->rows;
  const unsigned short* r = rows->real;
  std::vector<unsigned short> sorted(2 * size_t(n));
  for (unsigned i = 0; i < n; ++i) {
    sorted[2 * i] = r[2 * order[i]];
    sorted[2 * i + 1] = r[2 * order[i] + 1];
  }
  if (n != 0) std::memcpy(rows->real, sorted.data(), sorted.size() * sizeof(unsigned short));
  if (index != nullptr)
    for (unsigned i = 0; i < n; ++i) index->real[i] = static_cast<unsigned short>(order[i]);
  return 0;
}

// Needs no sorted input, as it sorts for itself. Of a run of equal rows the last stays, which is
// the one with the largest index entry: for equal points with entries 0 and 2, entry 2 survives,
// the minutia listed later. Without an index equal rows are interchangeable and only the
// duplicates vanish.
int QFXANSI2Pairs::UniqueRows(U16Matrix* rows, U16Matrix* index) {
  // Sorted by (first, second, index entry); the index entries travel with their rows.
  std::vector<unsigned> order;
  if (!SortedRows(rows, index, true, order)) return -1;
  const unsigned n = rows->rows;
  const unsigned short* r = rows->real;
  const unsigned short* ix = index != nullptr ? index->real : nullptr;
  std::vector<unsigned short> kept, keptIndex;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned a = order[i];
    const bool lastOfRun = i + 1 == n || r[2 * order[i + 1]] != r[2 * a] ||
                           r[2 * order[i + 1] + 1] != r[2 * a + 1];
    if (!lastOfRun) continue;
    kept.push_back(r[2 * a]);
    kept.push_back(r[2 * a + 1]);
    if (ix != nullptr) keptIndex.push_back(ix[a]);
  }
  const unsigned m = static_cast<unsigned>(kept.size() / 2);
  // The kept rows never outnumber the old ones, so they fit the existing storage; the row count is
  // lowered only after the copy.
  if (m != 0) std::memcpy(rows->real, kept.data(), kept.size() * sizeof(unsigned short));
  rows->Resize(2, m);
  if (index != nullptr) {
    if (m != 0) std::memcpy(index->real, keptIndex.data(), m * sizeof(unsigned short));
    index->Resize(1, m);
  }
  return 0;
}

// Replaces the column by its entries at the index positions, in index order. The values are
// gathered in a separate vector first, because an entry may be needed after its place has been
// overwritten, and so that an index out of range returns -1 with the column unchanged.
int QFXANSI2Pairs::SelectIDX(I16Matrix* column, U16Matrix* index) {
  if (column == nullptr || index == nullptr || column->cols != 1 || index->cols != 1) return -1;
  std::vector<short> picked(index->rows);
  for (unsigned i = 0; i < index->rows; ++i) {
    if (index->real[i] >= column->rows) return -1;
    picked[i] = column->real[index->real[i]];
  }
  if (index->rows > column->count) {
    if (!Make(column, 1, index->rows)) return -1;
  }
  if (!picked.empty()) std::memcpy(column->real, picked.data(), picked.size() * sizeof(short));
  column->Resize(1, index->rows);
  return 0;
}

// ---- extraction

QFXANSI2Pairs::~QFXANSI2Pairs() {
  DeleteFeatIndex();
  DeleteMPairFeat();
  DeletePriFeat();
}

// Takes effect with the next extraction. If maxPairs changes, PreparePool rebuilds the pools then,
// and features handed out before become invalid.
int QFXANSI2Pairs::SetMPairFeatParam(const MPairFeatParam& p) {
  param_ = p;
  return 0;
}

int QFXANSI2Pairs::GetMPairFeatParam(MPairFeatParam* p) const {
  if (p != nullptr) *p = param_;
  return 0;
}

// A pool of the right size is reused as it stands, without rewinding, so successive extractions
// share room for maxPairs elements in total. With maxPairs 1000, two templates of 600 pairs do not
// both fit unless the caller frees the pools in between. A pool of another size is replaced, which
// ends the life of its features.
bool QFXANSI2Pairs::PreparePool(CMemPool& pool, uint32_t elementSize) {
  const uint64_t size = uint64_t(param_.maxPairs) * elementSize;
  if (pool.TotalSize() == size && pool.ElementSize() == elementSize) return true;
  return pool.Create(size, elementSize);
}

int QFXANSI2Pairs::ExtractANSITemplate(const unsigned char* record, uint64_t length, U16Matrix* xy,
                                       I16Matrix* angles) {
  ansi378::RecordShape shape;
  if (xy == nullptr || angles == nullptr || !ansi378::ParseRecord(record, length, &shape))
    return kPairsInvalid;
  const MinutiaeList list(record, length);
  // A list shorter than the count found by ParseRecord is reported as lack of memory rather than
  // processed in part.
  if (list.size() != shape.count) return kPairsNoMemory;
  std::vector<Minutia> kept;
  for (const MinutiaeData& m : list) {
    // Minutiae at or beyond the limit are left out without an error. Coordinates up to 749 keep a
    // squared distance at 1122002 or less, well within the 32-bit arithmetic of the later steps.
    if (m.x >= kCoordinateLimit || m.y >= kCoordinateLimit) continue;
    kept.push_back({static_cast<uint16_t>(m.x), static_cast<uint16_t>(m.y),
                    pairAngleFromDegrees(Degrees{m.angle}).units});
  }
  return StoreMinutiae(kept, xy, angles);
}

// Differs from ExtractANSITemplate only in reading: the unpacked angle is still the ANSI byte and
// has to become degrees first. The unpacked list belongs to this method and is freed once its
// values are copied.
int QFXANSI2Pairs::ExtractPackedTemplate(const unsigned char* packed, uint64_t length,
                                         U16Matrix* xy, I16Matrix* angles) {
  if (xy == nullptr || angles == nullptr) return kPairsInvalid;
  MinutiaeCoordinatesA* list = nullptr;
  uint32_t n = 0;
  if (UnpackMinutia(packed, length, &list, &n) != 0) return kPairsInvalid;
  std::vector<Minutia> kept;
  for (uint32_t i = 0; i < n; ++i) {
    if (list[i].x >= kCoordinateLimit || list[i].y >= kCoordinateLimit) continue;
    const Degrees d = toDegrees(AnsiAngle{static_cast<uint8_t>(list[i].angle)});
    kept.push_back({list[i].x, list[i].y, pairAngleFromDegrees(d).units});
  }
  std::free(list);
  return StoreMinutiae(kept, xy, angles);
}

// Edges refer to rows of xy. Each is stored with the smaller row number first and the rows are
// then sorted, because GetExpandedList finds the larger neighbours of a vertex as one consecutive
// run and its smaller neighbours in the rows before that run.
int QFXANSI2Pairs::GetDTList(U16Matrix* xy, U16Matrix* edges) {
  if (xy == nullptr || edges == nullptr || xy->cols != 2) return kPairsInvalid;
  const unsigned n = xy->rows;
  std::vector<uint16_t> points(xy->real, xy->real + 2 * size_t(n));
  SHullDTriINT16Wrapper dt;
  uint16_t* list = nullptr;
  int count = 0;
  const int rc = dt.GetTemplateTriangulationEdgeList(points.data(), int(n), &list, &count);
  if (rc != 0) {
    SHullDTriINT16Wrapper::ReleaseMem(list);
    return kPairsFailed;
  }
  if (!Make(edges, 2, unsigned(count))) {
    SHullDTriINT16Wrapper::ReleaseMem(list);
    return kPairsNoMemory;
  }
  for (int i = 0; i < count; ++i) {
    edges->real[2 * i] = std::min(list[2 * i], list[2 * i + 1]);
    edges->real[2 * i + 1] = std::max(list[2 * i], list[2 * i + 1]);
  }
  SHullDTriINT16Wrapper::ReleaseMem(list);
  return SortRowsByFirst2Cols(edges) == 0 ? kPairsOk : kPairsFailed;
}

// Adds to the edges each pair of vertices with a common neighbour, removes duplicates and keeps
// the pairs whose length is in the band. It relies on edges in the order GetDTList leaves them.
// The three output matrices have matching rows: row i of pairs, coordinates and pairAngles
// describes the same pair.
int QFXANSI2Pairs::GetExpandedList(U16Matrix* xy, I16Matrix* angles, U16Matrix* edges,
                                   U16Matrix* pairs, U16Matrix* coordinates,
                                   I16Matrix* pairAngles) {
  if (xy == nullptr || angles == nullptr || edges == nullptr || pairs == nullptr ||
      coordinates == nullptr || pairAngles == nullptr || xy->cols != 2 || angles->cols != 1 ||
      edges->cols != 2 || angles->rows != xy->rows)
    return kPairsInvalid;
  const unsigned m = edges->rows, n = xy->rows;
  const unsigned short* E = edges->real;
  // The edge entries are used as row numbers of xy and angles below, so they are checked once
  // here.
  for (unsigned r = 0; r < m; ++r)
    if (E[2 * r] >= n || E[2 * r + 1] >= n) return kPairsInvalid;
  // The edges themselves take m places, which leaves kAppendRoom for neighbour pairs, counted
  // before duplicates are removed. Exceeding it ends the step with kPairsNoMemory instead of a
  // shortened list.
  const size_t room = size_t(m) + kAppendRoom;
  std::vector<uint16_t> list(E, E + 2 * size_t(m));
  std::vector<uint16_t> nb;
  bool full = false;
  // A vertex with more neighbours than the buffer holds fails the step instead of overrunning.
  auto pairUp = [&]() -> int {
    if (nb.size() > kNeighbourRoom) return kPairsFailed;
    AppendPairs(nb, list, room, &full);
    return full ? kPairsNoMemory : kPairsOk;
  };
  // v is the vertex whose neighbours are collected and p the last row of the latest run found. A
  // run of rows starting with v gives its larger neighbours; smaller ones have v in second place.
  // For edges (0,1), (0,2), (1,2), vertex 1 takes 2 from its run and 0 from the first row, which
  // adds the pair (2,0).
  unsigned v = 0, p = 0;
  if (m >= 2 && n > 0) {
    for (;;) {
      nb.clear();
      unsigned s = p;
      while (s < m && E[2 * s] < v) ++s;
      if (s < m && E[2 * s] == v) {
        unsigned e = s;
        while (e + 1 < m && E[2 * (e + 1)] == v) ++e;
        for (unsigned r = s; r <= e; ++r) nb.push_back(E[2 * r + 1]);
        for (unsigned r = 0; r < s; ++r)
          if (E[2 * r + 1] == v) nb.push_back(E[2 * r]);
        p = e;
      } else {
        // No edge starts at v, so it can only have smaller neighbours, and their rows end at p at
        // the latest.
        for (unsigned r = 0; r <= p && r < m; ++r)
          if (E[2 * r + 1] == v) nb.push_back(E[2 * r]);
      }
      const int rc = pairUp();
      if (rc != kPairsOk) return rc;
      ++v;
      // Once the last run is used up, no later vertex has a larger neighbour. In a full
      // triangulation of points sorted by (x, y) each vertex but the last has an edge to a later
      // one, so only the last vertex is left and the single step after the loop handles it.
      if (p == m - 1 || v >= n) break;
    }
  }
  nb.clear();
  for (unsigned r = 0; r < m; ++r)
    if (E[2 * r + 1] == v) nb.push_back(E[2 * r]);
  int rc = pairUp();
  if (rc != kPairsOk) return rc;

  // Neighbour pairs come in either order. With the smaller row first, (7,3) and (3,7) become
  // equal, and equal to an edge (3,7), so UniqueRows can drop the repeats.
  for (size_t i = 2 * size_t(m); i < list.size(); i += 2)
    if (list[i] > list[i + 1]) std::swap(list[i], list[i + 1]);
  U16Matrix all;
  if (!Make(&all, 2, unsigned(list.size() / 2))) return kPairsNoMemory;
  if (!list.empty()) std::memcpy(all.real, list.data(), list.size() * sizeof(uint16_t));
  if (UniqueRows(&all) != 0) return kPairsFailed;

  // Lengths are compared as squares, which avoids the root; the defaults give 100 .. 90000, both
  // ends included. Even 65535 squared fits in 32 bits.
  const uint32_t lo = uint32_t(param_.minLength) * param_.minLength;
  const uint32_t hi = uint32_t(param_.maxLength) * param_.maxLength;
  std::vector<unsigned> keep;
  // The limit counts pairs that passed the length test and cuts in sorted order, so the pairs kept
  // are those whose first minutia has the smallest x.
  for (unsigned r = 0; r < all.rows && keep.size() < param_.maxCandidates; ++r) {
    const unsigned a = all.real[2 * r], b = all.real[2 * r + 1];
    if (a == b) continue;
    const int32_t dx = int32_t(xy->real[2 * b]) - xy->real[2 * a];
    const int32_t dy = int32_t(xy->real[2 * b + 1]) - xy->real[2 * a + 1];
    const uint32_t d2 = uint32_t(dx * dx + dy * dy);
    if (d2 >= lo && d2 <= hi) keep.push_back(r);
  }
  const unsigned k = static_cast<unsigned>(keep.size());
  if (!Make(pairs, 2, k) || !Make(coordinates, 4, k) || !Make(pairAngles, 2, k))
    return kPairsNoMemory;
  for (unsigned i = 0; i < k; ++i) {
    const unsigned a = all.real[2 * keep[i]], b = all.real[2 * keep[i] + 1];
    pairs->real[2 * i] = static_cast<unsigned short>(a);
    pairs->real[2 * i + 1] = static_cast<unsigned short>(b);
    coordinates->real[4 * i] = xy->real[2 * a];
    coordinates->real[4 * i + 1] = xy->real[2 * a + 1];
    coordinates->real[4 * i + 2] = xy->real[2 * b];
    coordinates->real[4 * i + 3] = xy->real[2 * b + 1];
    pairAngles->real[2 * i] = angles->real[a];
    pairAngles->real[2 * i + 1] = angles->real[b];
  }
  return kPairsOk;
}

// Quantizes a length and two relative angles into key bins, by rounding or, with truncate, by
// rounding down. Enrolled and searched templates need the same parameters and the same truncate
// for their keys to agree. A zero step or scale leaves index untouched although 0 is returned.
int QFXANSI2Pairs::GetIndicesByPriFeatures(const PriFeat& primary, FeatIndex* index,
                                           bool truncate) const {
  if (index == nullptr || param_.distStep == 0 || param_.angleScale == 0) return 0;
  const int32_t rnd = truncate ? 0 : 512;
  // The Q10 length divided by distStep is the distance in 1/1024 bin, hence the shift by 10. With
  // a step of 10 pixels, 100 pixels are 102400, then 10240, so q is 10 and the bin is 9, as bins
  // count from q = 1. Lengths beyond the last bin share it.
  const uint32_t q = (primary.length / param_.distStep + uint32_t(rnd)) >> 10;
  const uint32_t top = param_.distBins == 0 ? 0 : param_.distBins - 1u;
  // The bins of half a turn, added so that a relative angle of -128 falls in bin 0. The default
  // scale gives 30.
  const int32_t base = (1 << 17) / param_.angleScale;
  auto bin = [&](int32_t r) {
    // For r = -78 and scale 4369, s is -18720: rounding gives -18 and bin 12, truncating gives -19
    // and bin 11, since the shift rounds towards minus infinity.
    const int32_t s = (r * (1 << 20)) / int32_t(param_.angleScale);
    uint8_t b = static_cast<uint8_t>(base + ((s + rnd) >> 10));
    // Closes the circle: 127 rounds to bin 60, which is bin 0 again. This holds while angleScale *
    // angleBins is about 2^18, as with 4369 and 60, so the two must be changed together.
    if (b >= param_.angleBins) b = static_cast<uint8_t>(b - param_.angleBins);
    return b;
  };
  index->dist = static_cast<uint8_t>(std::min<uint32_t>(static_cast<uint8_t>(q - 1), top));
  index->angle1 = bin(primary.angle1);
  index->angle2 = bin(primary.angle2);
  index->unused = 0;
  return 0;
}

// The arrays passed in need room for one element per row of coordinates; primary may be null when
// the unquantized values are not wanted. Zero steps are refused here, before any element is
// written.
int QFXANSI2Pairs::ExtractFeatures(U16Matrix* coordinates, I16Matrix* pairAngles,
                                   FeatIndex* index, MPairFeat* features, bool truncate,
                                   PriFeat* primary) {
  if (coordinates == nullptr || pairAngles == nullptr || coordinates->cols != 4 ||
      pairAngles->cols != 2 || pairAngles->rows != coordinates->rows ||
      param_.distStep == 0 || param_.angleScale == 0)
    return kPairsInvalid;
  if (coordinates->rows != 0 && (index == nullptr || features == nullptr)) return kPairsInvalid;
  for (unsigned i = 0; i < coordinates->rows; ++i) {
    const int32_t x1 = coordinates->real[4 * i], y1 = coordinates->real[4 * i + 1];
    const int32_t x2 = coordinates->real[4 * i + 2], y2 = coordinates->real[4 * i + 3];
    const int32_t t1 = pairAngles->real[2 * i], t2 = pairAngles->real[2 * i + 1];
    const uint32_t d = LookupSqrt(uint32_t((y1 - y2) * (y1 - y2) + (x2 - x1) * (x2 - x1)), nullptr);
    // y1 - y2 instead of y2 - y1, because y grows downwards in the record while minutia angles
    // count counterclockwise.
    const int16_t alpha = LookupATan2(y1 - y2, x2 - x1, nullptr);
    // The opposite direction, seen from the second minutia, kept within -128 .. 127. Each minutia
    // angle is thus measured against the line towards its partner.
    const int32_t reverse = alpha >= 0 ? alpha - 128 : alpha + 128;
    const int8_t r1 = Wrap(t1 - alpha), r2 = Wrap(t2 - reverse);
    PriFeat p{d, 0, 0, 1, 0};
    FeatIndex f{};
    int32_t direction;
    // The smaller relative angle goes first and the direction follows it, so the key does not
    // depend on which minutia was listed first when the two differ in size. With angles 10 and 50
    // and alpha 0, reverse is -128, r1 is 10 and r2 is 178 wrapped to -78, so the direction stays
    // 0. Equal sizes take the reverse direction.
    if (std::abs(int32_t(r1)) >= std::abs(int32_t(r2))) {
      direction = reverse;
      p.angle1 = r2;
      p.angle2 = r1;
    } else {
      direction = alpha;
      p.angle1 = r1;
      p.angle2 = r2;
    }
    GetIndicesByPriFeatures(p, &f, truncate);
    index[i] = f;
    features[i] = MPairFeat{static_cast<int8_t>(direction), 0,
                            static_cast<uint16_t>((x1 + x2) >> 1),
                            static_cast<uint16_t>((y1 + y2) >> 1), 0};
    if (primary != nullptr) primary[i] = p;
  }
  return kPairsOk;
}

// The output pointers are written only at the end, so a failure leaves them as they were. A
// template without a pair in the length band is still a success, with a count of 0. A null primary
// means the primary features are not wanted and their pool is not touched.
int QFXANSI2Pairs::Extract(Source source, const unsigned char* bytes, uint64_t length,
                           uint32_t* count, PriFeat** primary, FeatIndex** index,
                           MPairFeat** features, bool truncate, bool checkHeap) {
  if (bytes == nullptr || count == nullptr || index == nullptr || features == nullptr)
    return kPairsInvalid;
  if (source == Source::kAnsi && (length < 4 || std::memcmp(bytes, "FMR\0", 4) != 0))
    return kPairsInvalid;
  if (!PreparePool(featIndexPool_, sizeof(FeatIndex)) ||
      !PreparePool(mPairFeatPool_, sizeof(MPairFeat)) ||
      (primary != nullptr && !PreparePool(priFeatPool_, sizeof(PriFeat))))
    return kPairsNoMemory;
  Work w(checkHeap);
  if (!w.Allocate()) return kPairsNoMemory;
  int rc = source == Source::kAnsi ? ExtractANSITemplate(bytes, length, w.xy, w.angles)
                                   : ExtractPackedTemplate(bytes, length, w.xy, w.angles);
  if (rc != kPairsOk) return rc;
  // Fewer than three usable minutiae have no triangulation.
  if (w.xy->rows < 3) return kPairsFailed;
  rc = GetDTList(w.xy, w.edges);
  if (rc != kPairsOk) return rc;
  rc = GetExpandedList(w.xy, w.angles, w.edges, w.pairs, w.coordinates, w.pairAngles);
  if (rc != kPairsOk) return rc;
  uint32_t n = w.coordinates->rows;
  // The surplus is cut from the end of the sorted pairs. With maxPairs 0 nothing is cut here, but
  // the empty pools make GetMemory fail and the result is kPairsNoMemory.
  if (param_.maxPairs != 0 && n > param_.maxPairs) n = param_.maxPairs;
  auto* fi = static_cast<FeatIndex*>(featIndexPool_.GetMemory(n));
  auto* mf = static_cast<MPairFeat*>(mPairFeatPool_.GetMemory(n));
  auto* pf = primary != nullptr ? static_cast<PriFeat*>(priFeatPool_.GetMemory(n)) : nullptr;
  if (fi == nullptr || mf == nullptr || (primary != nullptr && pf == nullptr)) {
    // Free takes back a whole pool, not just this request, so a failure from here on also
    // invalidates features of earlier extractions that a caller still holds.
    FreeFeatIndex();
    FreeMPairFeat();
    if (primary != nullptr) FreePriFeat();
    return kPairsNoMemory;
  }
  // ExtractFeatures works through all rows of the matrices, so they are shortened to the n
  // elements that were obtained.
  w.coordinates->Resize(4, n);
  w.pairAngles->Resize(2, n);
  rc = ExtractFeatures(w.coordinates, w.pairAngles, fi, mf, truncate, pf);
  if (rc != kPairsOk) {
    FreeFeatIndex();
    FreeMPairFeat();
    if (primary != nullptr) FreePriFeat();
    return rc;
  }
  *count = n;
  *index = fi;
  *features = mf;
  if (primary != nullptr) *primary = pf;
  return kPairsOk;
}

int QFXANSI2Pairs::ANSI2Pairs(const unsigned char* record, uint64_t length, uint32_t* count,
                              FeatIndex** index, MPairFeat** features, bool truncate) {
  return Extract(Source::kAnsi, record, length, count, nullptr, index, features, truncate, false);
}

int QFXANSI2Pairs::ANSI2Pairs(const unsigned char* record, uint64_t length, uint32_t* count,
                              PriFeat** primary, FeatIndex** index, MPairFeat** features,
                              bool truncate) {
  // Extract would take a null primary as a wish to go without, so this form refuses it first.
  if (primary == nullptr) return kPairsInvalid;
  return Extract(Source::kAnsi, record, length, count, primary, index, features, truncate, false);
}

namespace {

// The secondary features of each pair, from its MPairFeat; the MPairFeat pool is freed after.
int FillSecondary(QFXANSI2Pairs& self, int rc, uint16_t entry, uint32_t count,
                  const MPairFeat* features, SecFeat** secondary, CMemPool* pool) {
  // Extract has already dealt with its pools in this case, so there is nothing to free.
  if (rc != kPairsOk) return rc;
  if (secondary == nullptr || pool == nullptr) {
    self.FreeFeatIndex();
    self.FreeMPairFeat();
    return kPairsInvalid;
  }
  // The size of the request follows from the pool's own element size, so the caller must have
  // created it with sizeof(SecFeat).
  auto* s = static_cast<SecFeat*>(pool->GetMemory(count));
  if (s == nullptr) {
    self.FreeFeatIndex();
    self.FreeMPairFeat();
    return kPairsNoMemory;
  }
  for (uint32_t i = 0; i < count; ++i) {
    s[i].key = GetSecFeatHash(features[i].x, features[i].y, entry);
    // The features are not linked to one another here; chaining them into buckets is left to
    // whoever enters them in the tables.
    s[i].next = nullptr;
    s[i].direction = features[i].direction;
  }
  *secondary = s;
  // Only the pair features are given up; the FeatIndex elements stay valid, as the caller needs
  // them beside the secondary features. All pair features of this object go, including those from
  // earlier calls.
  self.FreeMPairFeat();
  return kPairsOk;
}

}  // namespace

// Element i of index and of secondary belongs to the same pair. index is already set when the
// secondary step fails, and its memory has then been taken back, so the outputs may be used only
// after kPairsOk.
int QFXANSI2Pairs::ExtractSecondary(Source source, const unsigned char* bytes, uint64_t length,
                                    uint16_t entry, uint32_t* count, FeatIndex** index,
                                    SecFeat** secondary, CMemPool* secondaryPool, bool truncate,
                                    bool checkHeap) {
  MPairFeat* features = nullptr;
  uint32_t n = 0;
  const int rc = Extract(source, bytes, length, &n, nullptr, index, &features, truncate, checkHeap);
  const int out = FillSecondary(*this, rc, entry, n, features, secondary, secondaryPool);
  if (out == kPairsOk && count != nullptr) *count = n;
  return out;
}

int QFXANSI2Pairs::ANSI2Pairs(const unsigned char* record, uint64_t length, uint16_t entry,
                              uint32_t* count, FeatIndex** index, SecFeat** secondary,
                              CMemPool* secondaryPool, bool truncate) {
  return ExtractSecondary(Source::kAnsi, record, length, entry, count, index, secondary,
                          secondaryPool, truncate, false);
}

int QFXANSI2Pairs::Packed2Pairs(const unsigned char* packed, uint64_t length, uint32_t* count,
                                FeatIndex** index, MPairFeat** features, bool truncate) {
  return Extract(Source::kPacked, packed, length, count, nullptr, index, features, truncate,
                 false);
}

int QFXANSI2Pairs::Packed2Pairs(const unsigned char* packed, uint64_t length, uint16_t entry,
                                uint32_t* count, FeatIndex** index, SecFeat** secondary,
                                CMemPool* secondaryPool, bool truncate) {
  return ExtractSecondary(Source::kPacked, packed, length, entry, count, index, secondary,
                          secondaryPool, truncate, true);
}
