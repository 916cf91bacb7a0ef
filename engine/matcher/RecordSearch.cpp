// 1:N record search over a gallery of user records. Not built yet: every search answers 11.
#include "engine/matcher/Morvex.h"

extern "C" {

QUINTOR_API int Morvex_SearchRecordWithPlugins_Numa(int, void*, int, int, const uint8_t*, uint32_t,
                                                    const uint8_t* const*, const uint32_t*,
                                                    const uint8_t* const*, int, int, int,
                                                    Morvex_RECORD_SEARCH_POLICY, int, int*, int*, int**, int*,
                                                    int, int, Morvex_SEARCH_CONTEXT*) {
  return 11;
}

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

QUINTOR_API int Morvex_SearchRecord_Numa(int, int, const uint8_t*, uint32_t, const uint8_t* const*,
                                         const uint32_t*, const uint8_t* const*, int, int, int,
                                         Morvex_RECORD_SEARCH_POLICY, int, int*, int*, int, int,
                                         Morvex_SEARCH_CONTEXT*) {
  return 11;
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

QUINTOR_API int Morvex_CreateContext(Morvex_SEARCH_CONTEXT**) { return 11; }
QUINTOR_API int Morvex_FreeContext(Morvex_SEARCH_CONTEXT*) { return 11; }
QUINTOR_API int Morvex_GetIntFromContext(Morvex_SEARCH_CONTEXT*, int, int*) { return 11; }
QUINTOR_API int Morvex_SetIntToContext(Morvex_SEARCH_CONTEXT*, int, int) { return 0; }
QUINTOR_API int Morvex_SetPointerToContext(Morvex_SEARCH_CONTEXT*, int, void*) { return 11; }
QUINTOR_API int Morvex_RetrieveParam() { return 11; }

}  // extern "C"
