// Record verification: one probe user record against one stored gallery record, finger by
// finger with the elastic matcher on worker threads; the second pass of the record search.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/matcher/Morvex.h"
#include "engine/matcher/TemplateContainers.h"

class UserRecord;

// The highest view score, 0 when empty.
int combineViewScores(const IntArray& scores);
// s0 + the others less 10 each (at least 0), less the finger-count penalty; not clamped.
int combineFingerScores(const IntArray& scores, int n);
// The record score: the combination clamped to 0..65,535; with a threshold above 0 the
// fingers above it in bits 16 and up, and 0 when fewer than minFingers.
int finishRecordScore(const IntArray& fingerScores, int n, int above, int threshold, int minFingers);
// Distinct positions 1..10 plus every view of another position.
int countFingers(const int* positions, int count);

// The probe's listed views are precalculated (54). The gallery is a type-1/8 record of
// gallerySize bytes, read in place; rotation in 1/256 turn. 0, 2 when threads cannot be
// started, 11 for a bad view index, 15 when the gallery's views do not lie inside it.
int verifyRecord(void* plugins, int pluginCount, UserRecord* probe, const uint8_t* gallery, size_t gallerySize,
                 const Morvex_RECORD_SEARCH_POLICY& policy, int rotation, int mode, int* score, IntArray* details,
                 int minFingers, int threshold);

// The checks, the probe's loading and precalculation (54) and verifyRecord with no
// minimum-finger rule; rotation in degrees.
int Morvex_MatchRecord_internal(void* plugins, int pluginCount, const uint8_t* probe, size_t probeLength,
                                const uint8_t* gallery, size_t galleryLength, int maxRotation, int mode,
                                Morvex_RECORD_SEARCH_POLICY policy, int* score, IntArray* details, void* context);

// Test-only seams (not exported): the worker limit P (0 = processor count), a launch that
// fails (0 = none, k = the k-th start), and the most workers seen running at once.
void setRecordVerificationThreadLimitForTesting(int limit);
void setRecordVerificationFailingStartForTesting(int k);
int recordVerificationMaxRunningForTesting(bool reset);
