// 1:N record search: a fast first pass over the whole gallery on all processors, then the N
// best verified finger by finger (RecordVerification). Gallery records are read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/matcher/Morvex.h"
#include "engine/matcher/TemplateContainers.h"

class Minutiae;

// The search context: the caller's buffer for the probe views' feature maps, or null.
struct Morvex_SEARCH_CONTEXT {
  void* buffer;
};

// One finger view of a stored type-1/8 record, as the first pass reads it.
struct StoredView {
  const uint8_t* bytes;  // the view's first header byte
  size_t size;           // its stated length
  uint32_t offset;       // within the record
  int position;
  int quality;
  int count;
  const uint8_t* points;          // 6 bytes a minutia
  const uint8_t* featureVectors;  // 12 bytes a minutia
  const uint8_t* types;           // null without type bits
  const uint8_t* hist;            // the 22-byte histogram block, null when the record has none
};

// Checks a stored record once, in 64-bit arithmetic, before any view is walked: the magic,
// the stated length within the given one, then every view with its minutiae, feature
// vectors, type bits and histogram block inside it. Fills views (cleared first) when given.
bool checkStoredRecord(const uint8_t* record, size_t size, std::vector<StoredView>* views);

// The probe side of the first pass: per searched view (policy order) its finger position and
// its precalculated template.
struct SearchProbe {
  int viewCount;
  const uint8_t* positions;
  Minutiae* const* templates;
};

// The first pass: every gallery record scored against the probe views by the workers, a few
// records at a time (a gallery of fewer than 256 records at speeds 2 to 7 on the caller's
// thread alone), then one top list kept over the scores in record order: the same candidates
// as one worker finds, whatever the worker count. The probe views' feature maps are filled
// by all workers. Fills the N (index, score) pairs in merge order. Rotation in 1/256 turn;
// speed 1..7 (above 7 every pair is 0). featureBuffer: the context's buffer or null. 0, or 2
// when memory or a map runs out.
int parallelMassRecordSearch(const SearchProbe& probe, const uint8_t* const* gallery, const uint32_t* lengths,
                             int count, int rotation, int speed, int N, int* indexes, int* scores,
                             uint8_t* featureBuffer);

// The record score of one gallery record: 1 + the sum over runs of consecutive views with
// the same position 1..10 (a view of another position alone) of the run's best view score.
int recordScoreOfRuns(const uint8_t* positions, const int* viewScores, int viewCount);

// Worker top list of N pairs: slot 0 the lowest, slots 1..N-1 descending.
struct ScorePair {
  int score;
  int index;
};
void enterTopList(ScorePair* top, int N, int score, int index);
// Merges T lists of N (slot order) into lists[0], in the order worker 0 slots 1..N-1, then
// each further worker's slots 0..N-1, each behind every entry of equal or higher score.
void mergeScores(int** scoreLists, int** indexLists, int T, int N);

// The common body of the six search functions; details (N arrays) or null.
int Morvex_SearchRecord_internal(int numaNode, void* plugins, int pluginCount, int speed, const uint8_t* probe,
                                 size_t probeLength, const uint8_t* const* gallery, const uint32_t* galleryLengths,
                                 const uint8_t* const* gallery2, int galleryCount, int maxRotation, int mode,
                                 Morvex_RECORD_SEARCH_POLICY policy, int N, int* outIndexes, int* outScores,
                                 IntArray** details, int minFingers, int threshold, Morvex_SEARCH_CONTEXT* context);

// Test-only seams (not exported). Workers of the search and verifyRecord's P (0 = the
// processor count); the thread form (0 the build's default, 1 OpenMP, 2 the search's own
// std::thread workers); the calls the search made to verifyRecord.
void setRecordSearchThreadsForTesting(int workers, int verifyLimit);
void setRecordSearchThreadFormForTesting(int form);
bool recordSearchHasOpenMP();
int recordSearchVerifyCallsForTesting(bool reset);
