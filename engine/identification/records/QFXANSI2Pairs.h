// Minutia-pair features of the own 1:N engine: the pairs of a template are its Delaunay edges
// and every two minutiae sharing a Delaunay neighbour, within a length band; each pair gets a
// hash key of three bins (length, the two relative angles) and its direction and midpoint.
#pragma once

#include <cstdint>

#include "engine/identification/records/PairFeatureTypes.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/runtime/QNMemoryBase.h"

// A bump allocator over blocks of at most 8 MiB.
class CMemPool : public QN::MemoryBase_1 {
 public:
  static constexpr uint64_t kBlockSize = 8388608;

  CMemPool() = default;
  ~CMemPool();
  CMemPool(const CMemPool&) = delete;
  CMemPool& operator=(const CMemPool&) = delete;

  // Blocks for total bytes of elements of elementSize bytes; false when they cannot be had.
  bool Create(uint64_t total, uint32_t elementSize);
  // Null when the element size is 0, the bytes are not a multiple of 4 or there is no room.
  void* GetMemory(uint64_t count);
  // Zeroes every block and rewinds to the first; handed-out memory becomes invalid.
  void Free();
  void Delete();
  uint64_t TotalSize() const { return totalSize_; }
  uint32_t ElementSize() const { return elementSize_; }
  uint64_t HandedOut() const { return handedOut_; }
  uint64_t Lost() const { return lost_; }

 private:
  unsigned char** blocks_ = nullptr;
  unsigned char* next_ = nullptr;
  uint64_t* blockSizes_ = nullptr;
  uint32_t current_ = 0;
  uint32_t blockCount_ = 0;
  uint64_t handedOut_ = 0;
  uint64_t lost_ = 0;
  uint64_t totalSize_ = 0;
  uint32_t elementSize_ = 0;
};

// Engine codes of the extraction.
enum QFXPairsErr : int { kPairsOk = 0, kPairsNoMemory = 1, kPairsInvalid = 3, kPairsFailed = 4 };

class QFXANSI2Pairs : public QN::MemoryBase_1 {
 public:
  static constexpr uint32_t kNeighbourRoom = 100;
  static constexpr uint32_t kAppendRoom = 4096;
  static constexpr uint16_t kCoordinateLimit = 750;

  QFXANSI2Pairs() = default;
  ~QFXANSI2Pairs();
  QFXANSI2Pairs(const QFXANSI2Pairs&) = delete;
  QFXANSI2Pairs& operator=(const QFXANSI2Pairs&) = delete;

  int SetMPairFeatParam(const MPairFeatParam& p);
  int GetMPairFeatParam(MPairFeatParam* p) const;

  // ANSI-378 record (pointer, length).
  int ANSI2Pairs(const unsigned char* record, uint64_t length, uint32_t* count, FeatIndex** index,
                 MPairFeat** features, bool truncate);
  int ANSI2Pairs(const unsigned char* record, uint64_t length, uint32_t* count, PriFeat** primary,
                 FeatIndex** index, MPairFeat** features, bool truncate);
  int ANSI2Pairs(const unsigned char* record, uint64_t length, uint16_t entry, uint32_t* count,
                 FeatIndex** index, SecFeat** secondary, CMemPool* secondaryPool, bool truncate);
  // Packed minutiae (pointer, length).
  int Packed2Pairs(const unsigned char* packed, uint64_t length, uint32_t* count,
                   FeatIndex** index, MPairFeat** features, bool truncate);
  int Packed2Pairs(const unsigned char* packed, uint64_t length, uint16_t entry, uint32_t* count,
                   FeatIndex** index, SecFeat** secondary, CMemPool* secondaryPool, bool truncate);

  // Step 1: (x, y) rows and angles in units, sorted by (x, y), one minutia per point.
  int ExtractANSITemplate(const unsigned char* record, uint64_t length,
                          QFXMatrix<unsigned short>* xy, QFXMatrix<short>* angles);
  int ExtractPackedTemplate(const unsigned char* packed, uint64_t length,
                            QFXMatrix<unsigned short>* xy, QFXMatrix<short>* angles);
  // Step 2: Delaunay edges as sorted (smaller, larger) rows.
  int GetDTList(QFXMatrix<unsigned short>* xy, QFXMatrix<unsigned short>* edges);
  // Step 3: edges and neighbour pairs within the length band.
  int GetExpandedList(QFXMatrix<unsigned short>* xy, QFXMatrix<short>* angles,
                      QFXMatrix<unsigned short>* edges, QFXMatrix<unsigned short>* pairs,
                      QFXMatrix<unsigned short>* coordinates, QFXMatrix<short>* pairAngles);
  // Step 4 for every row of the matrices.
  int ExtractFeatures(QFXMatrix<unsigned short>* coordinates, QFXMatrix<short>* pairAngles,
                      FeatIndex* index, MPairFeat* features, bool truncate,
                      PriFeat* primary = nullptr);
  int GetIndicesByPriFeatures(const PriFeat& primary, FeatIndex* index, bool truncate) const;

  void FreeFeatIndex() { featIndexPool_.Free(); }
  void FreeMPairFeat() { mPairFeatPool_.Free(); }
  void FreePriFeat() { priFeatPool_.Free(); }
  void DeleteFeatIndex() { featIndexPool_.Delete(); }
  void DeleteMPairFeat() { mPairFeatPool_.Delete(); }
  void DeletePriFeat() { priFeatPool_.Delete(); }

  // Row operations on m x 2 matrices; -1 for a wrong width or a mismatched index vector.
  static int SortRowsByFirst2Cols(QFXMatrix<unsigned short>* rows,
                                  QFXMatrix<unsigned short>* index = nullptr);
  static int UniqueRows(QFXMatrix<unsigned short>* rows, QFXMatrix<unsigned short>* index = nullptr);
  static int SelectIDX(QFXMatrix<short>* column, QFXMatrix<unsigned short>* index);

 private:
  enum class Source { kAnsi, kPacked };
  int Extract(Source source, const unsigned char* bytes, uint64_t length, uint32_t* count,
              PriFeat** primary, FeatIndex** index, MPairFeat** features, bool truncate,
              bool checkHeap);
  // The same into secondary features from the pool; the pair features are freed after.
  int ExtractSecondary(Source source, const unsigned char* bytes, uint64_t length, uint16_t entry,
                       uint32_t* count, FeatIndex** index, SecFeat** secondary,
                       CMemPool* secondaryPool, bool truncate, bool checkHeap);
  bool PreparePool(CMemPool& pool, uint32_t elementSize);

  MPairFeatParam param_;
  CMemPool featIndexPool_;
  CMemPool mPairFeatPool_;
  CMemPool priFeatPool_;
};
