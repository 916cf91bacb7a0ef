// The matcher adapter over the flat interface: the fixed choices (500 dpi, 2,048-byte
// records, 180 and 60 degrees), the score families and the bracket lock.
#include "engine/matcher/TarnicV2.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/imgmath/QFXTimingLog.h"
#include "engine/matcher/Morvex.h"
#include "engine/matcher/MorvexVerification.h"
#include "engine/matcher/ScoreTransforms.h"
#include "engine/matcher/TemplateCreation.h"

namespace {

// Zero means no score family is chosen, and matchLocked and searchRecordLocked then return 0. It
// is atomic because TarnicV2_SetScoreTransformTable stores it without taking the bracket lock.
std::atomic<int> g_Selection{0};
// The default 3 is 1 | 2, the no-cores-or-deltas bit plus preset B of the option bits in
// TemplateCreation.cpp. It is read once per extraction, so a change takes effect at the next one.
std::atomic<uint32_t> g_ExtractorOptions{3};

constexpr morvex_version kVersion{2, 0};
// 197 pixels per centimetre: 500 dpi.
constexpr morvex_user_record_header kHeader{0, 0, 0, 197, 197, 0, 0};
constexpr uint32_t kRecordLimit = 2048;
// Above the 767 bytes up to which the search template creator refuses a budget, but also above
// kRecordLimit, so extractLocked must be ready for a record that comes out too large.
constexpr int kExtractionBudget = 2400;
constexpr int kMinMinutiae = 8;
constexpr int kMatchRotation = 180;
constexpr int kSearchRotation = 60;
// Capacity of each converted record in TarnicV2_Search; a record that needs more makes that search
// fail.
constexpr uint32_t kUserRecordSlot = 2440;
// Both the distance between gallery records in TarnicV2_Search and the buffer size in viewRecord.
constexpr uint32_t kAnsiSlot = 2048;
// One pointer, so the timing log keeps one site per line.
const char* const kTimingSource = "XPlat/TarnicOptV2/src/MorvexV2";

// Both records carry the adapter's CBEFF product type 0x0017.
bool sameSource(const unsigned char* a, uint32_t la, const unsigned char* b, uint32_t lb) {
  // The length tests must come first, since bytes 12 and 13 exist only from 14 bytes up. A shorter
  // record counts as a different source and so gets the mixed transform.
  return la >= 14 && lb >= 14 && a[12] == 0x00 && a[13] == 0x17 && b[12] == 0x00 && b[13] == 0x17;
}

// The source comparison matters for selections 1 and 2 only; 3 and 4 use one curve for either
// case. An unknown selection gives 0.
uint32_t matchTransform(int selection, bool same, uint32_t raw) {
  uint32_t out = 0;
  switch (selection) {
    case 1: same ? TarnicR6XScoreTransform(raw, &out) : TarnicR6XMixedScoreTransform(raw, &out); break;
    case 2: same ? TarnicR7XScoreTransform(raw, &out) : TarnicR7XMixedScoreTransform(raw, &out); break;
    case 3: TarnicTellisFullScoreTransform(raw, &out); break;
    case 4: TarnicTellisCroppedScoreTransform(raw, &out); break;
    default: break;
  }
  return out;
}

// Selections 3 and 4 are tested first and ignore enrolments. The others share the curves chosen by
// enrolments, where 0, negative numbers and 4 or more all fall to the three-enrolment curve.
uint32_t searchTransform(int selection, int enrolments, uint32_t raw) {
  uint32_t out = 0;
  if (selection == 3) {
    TarnicTellisFullScoreTransform(raw, &out);
  } else if (selection == 4) {
    TarnicTellisCroppedScoreTransform(raw, &out);
  } else if (enrolments == 1) {
    TarnicRQXXScoreTransform_1ToN_1Enrolls(raw, &out);
  } else if (enrolments == 2) {
    TarnicRQXXScoreTransform_1ToN_2Enrolls(raw, &out);
  } else {
    TarnicRQXXScoreTransform_1ToN_3Enrolls(raw, &out);
  }
  return out;
}

// Only the count is asked for, so the list pointer is null. A failed read gives -1, which is below
// kMinMinutiae and so fails the same test as a record with too few minutiae.
int minutiaeCount(const uint8_t* record, uint32_t length) {
  int count = -1;
  if (ANSI_GetMinutiae(record, length, nullptr, &count) != 0) return -1;
  return count;
}

// Writes the template as a type-4 record into work; its size, or 0.
uint32_t toRecord(const morvex_data& tpl, std::vector<uint8_t>& work) {
  // The buffer is reused by shrinkRidges, so it is cleared first to keep bytes of a longer,
  // earlier record from remaining behind a shorter one.
  std::fill(work.begin(), work.end(), 0);
  // Goes in as the capacity of work and comes back as the size of the record.
  uint32_t size = static_cast<uint32_t>(work.size());
  if (Morvex_ConvertToPropANSI(&tpl, kHeader, 0, 0, &size, work.data()) != 0) return 0;
  return size;
}

// A record the minutiae cut would leave with fewer than 8: the template is written again
// with its ridge room reduced by the excess, every minutia kept, until the record fits.
uint32_t shrinkRidges(const morvex_data& tpl, int count, uint32_t recordSize, std::vector<uint8_t>& work) {
  // The budget falls by the current excess at each attempt, while the conversion starts from the
  // full tpl again, so losses do not build up. With a template of 2,300 bytes and a record of
  // 2,200, the excess is 152 and the next budget 2,148.
  int budget = static_cast<int>(tpl.length);
  for (int attempt = 0; attempt < 8 && recordSize > kRecordLimit; ++attempt) {
    budget -= static_cast<int>(recordSize - kRecordLimit);
    // 768 is also the smallest explicit budget the search template creators accept.
    if (budget < 768) return 0;
    morvex_data reduced{0, nullptr};
    if (Morvex_ConvertProprietaryTemplate(&tpl, 1, budget, &reduced) != 0) return 0;
    recordSize = toRecord(reduced, work);
    // Released before the checks below, so their early return leaks nothing; the record is already
    // in work.
    Morvex_FreeData(&reduced);
    // A reduced template that lost even one minutia is refused, because this path exists to keep
    // all of them.
    if (recordSize == 0 || minutiaeCount(work.data(), recordSize) != count) return 0;
  }
  return recordSize <= kRecordLimit ? recordSize : 0;
}

// The caller holds the bracket lock. The image becomes a proprietary template, then a record, and
// an oversized record is cut down by minutiae or by ridges. outputSize is written only when a
// record was stored in output.
int extractLocked(uint32_t width, uint32_t height, const unsigned char* pixels, unsigned char* output,
                  uint32_t* outputSize, uint32_t* templateSize) {
  if (Morvex_Init(kVersion) != 0) return 0;
  morvex_fingerprint_image image{width, height, const_cast<uint8_t*>(pixels)};
  morvex_data tpl{0, nullptr};
  if (Morvex_CreateSearchTemplateEx2(&image, &tpl, kExtractionBudget, 0, 500, nullptr, nullptr,
                                     g_ExtractorOptions.load()) != 0) {
    Morvex_FreeData(&tpl);
    Morvex_Terminate();
    return 0;
  }
  // Set before the record is built, so the caller gets the template size even when the capture is
  // then refused for too few minutiae.
  if (templateSize) *templateSize = tpl.length;
  std::vector<uint8_t> work(std::max<uint32_t>(tpl.length, kRecordLimit), 0);
  int ok = 0;
  uint32_t size = toRecord(tpl, work);
  const int count = size ? minutiaeCount(work.data(), size) : -1;
  if (count >= kMinMinutiae && output && outputSize) {
    if (size <= kRecordLimit) {
      std::memcpy(output, work.data(), size);
      *outputSize = size;
      ok = 1;
    } else {
      // A minutia takes 6 bytes, and adding 5 rounds the number to drop upwards. For 2,100 bytes
      // the excess is 52, (52 + 5) / 6 gives 9, and 40 minutiae become 31.
      const int keep = count - static_cast<int>((size - kRecordLimit + 5) / 6);
      // Dropping minutiae is used only while 8 remain. With 12 minutiae in 2,100 bytes keep would
      // be 3, so shrinkRidges gives up ridge data instead.
      if (keep >= kMinMinutiae) {
        // Passed in as the room in output and returned as the size after the cut.
        uint32_t cut = kRecordLimit;
        if (ANSI_RemoveMinutiae(work.data(), size, keep, &cut, output) == 0 && cut <= kRecordLimit) {
          *outputSize = cut;
          ok = 1;
        }
      } else if ((size = shrinkRidges(tpl, count, size, work)) != 0) {
        std::memcpy(output, work.data(), size);
        *outputSize = size;
        ok = 1;
      }
    }
  }
  Morvex_FreeData(&tpl);
  // A failed terminate turns the result into 0 even though output may already hold a record, so
  // callers must go by the return value.
  if (Morvex_Terminate() != 0) return 0;
  return ok;
}

// The caller holds the bracket lock. Both scores are cleared first and set only after the matcher
// has compared and terminated, so each failure leaves them at 0.
int matchLocked(const unsigned char* probe, uint32_t probeLength, const unsigned char* gallery,
                uint32_t galleryLength, int* calibratedScore, int* rawScore) {
  if (calibratedScore) *calibratedScore = 0;
  if (rawScore) *rawScore = 0;
  // Loaded once, so a concurrent change of family cannot affect a match already under way.
  const int selection = g_Selection.load();
  if (selection == 0) return 0;
  if (Morvex_Init(kVersion) != 0) return 0;
  int raw = 0;
  if (ANSI_VerifyMatch(probe, probeLength, gallery, galleryLength, kMatchRotation, &raw) != 0) {
    Morvex_Terminate();
    return 0;
  }
  if (Morvex_Terminate() != 0) return 0;
  const bool same = sameSource(probe, probeLength, gallery, galleryLength);
  // A negative raw score is raised to 0 before the cast, since -1 would become 4,294,967,295 as
  // unsigned. rawScore still reports the unclamped value.
  const uint32_t calibrated = matchTransform(selection, same, static_cast<uint32_t>(std::max(raw, 0)));
  if (rawScore) *rawScore = raw;
  if (calibratedScore) *calibratedScore = static_cast<int>(calibrated);
  return 1;
}

// View 0 of a user record as an adapter ANSI record in a zeroed 2,048-byte buffer.
bool viewRecord(const unsigned char* record, uint32_t length, std::vector<uint8_t>& out, uint32_t* size) {
  morvex_data view{0, nullptr};
  if (Morvex_LoadFingerView(record, length, 0, &view, nullptr) != 0) return false;
  // Gives the buffer exactly kAnsiSlot bytes, which is the capacity passed to the conversion
  // below.
  out.assign(kAnsiSlot, 0);
  *size = kAnsiSlot;
  const int rc = Morvex_ConvertToPropANSI(&view, kHeader, 0, 0, size, out.data());
  Morvex_FreeData(&view);
  return rc == 0;
}

// The caller holds the bracket lock. The matcher's search names one candidate, selections 3 and 4
// compare that candidate once more 1:1, and the resulting raw score goes through searchTransform.
int searchRecordLocked(int speed, const unsigned char* probe, uint32_t probeLength,
                       const unsigned char* const* gallery, const uint32_t* galleryLengths, int galleryCount,
                       int enrolments, int* bestIndex, int* calibratedScore) {
  Stopwatch watch;
  const int selection = g_Selection.load();
  if (selection == 0) return 0;
  int probeView = 0;
  // The policy points at probeView, so that local has to live until the search call has returned.
  Morvex_RECORD_SEARCH_POLICY policy{1, &probeView, 1, 0, 0};
  if (Morvex_Init(kVersion) != 0) return 0;
  // The search leaves both untouched for an empty gallery.
  int index = 0;
  int raw = 0;
  if (Morvex_SearchRecord(speed, probe, probeLength, gallery, galleryLengths, nullptr, galleryCount,
                          kSearchRotation, 0, policy, 1, &index, &raw, 0, 0, nullptr) != 0)
    return 0;
  LogTime(kTimingSource, 438, "Identify", "Morvex_SearchRecord", "", static_cast<int64_t>(watch.interval()));
  // The index is checked against the gallery because it is used as a subscript below. An empty
  // gallery skips the second comparison and keeps raw at 0.
  if ((selection == 3 || selection == 4) && galleryCount > 0 && index >= 0 && index < galleryCount) {
    std::vector<uint8_t> probeRecord, candidateRecord;
    uint32_t probeSize = 0, candidateSize = 0;
    int second = 0;
    // The order matters: gallery and galleryLengths are tested before they are indexed. This
    // comparison allows 180 degrees, where the search allowed 60.
    if (!viewRecord(probe, probeLength, probeRecord, &probeSize) || !gallery || !galleryLengths ||
        !viewRecord(gallery[index], galleryLengths[index], candidateRecord, &candidateSize) ||
        ANSI_VerifyMatch(probeRecord.data(), probeSize, candidateRecord.data(), candidateSize, kMatchRotation,
                         &second) != 0)
      return 0;
    // The second comparison can raise the score but not lower it: 40 from the search and 65 here
    // give 65, while 40 and 20 stay at 40. The chosen index does not change.
    raw = std::max(raw, second);
    LogTime(kTimingSource, 527, "Identify", "TemporaryFix", "", static_cast<int64_t>(watch.interval()));
  }
  const uint32_t calibrated = searchTransform(selection, enrolments, static_cast<uint32_t>(std::max(raw, 0)));
  if (bestIndex) *bestIndex = index;
  if (calibratedScore) *calibratedScore = static_cast<int>(calibrated);
  if (Morvex_Terminate() != 0) return 0;
  LogTime(kTimingSource, 540, "Identify", "ScoreTransform", "", static_cast<int64_t>(watch.interval()));
  return 1;
}

// The caller holds the bracket lock. The record is read into a proprietary template and wrapped as
// a user record in two calls, one to learn the size and one to write.
int toPropLocked(const unsigned char* record, uint32_t length, unsigned char* output, uint32_t capacity,
                 uint32_t* size) {
  // The length test protects the four-byte comparison that follows it.
  if (!record || length < 4 || std::memcmp(record, "FMR\0", 4) != 0) return 0;
  if (Morvex_Init(kVersion) != 0) return 0;
  morvex_data tpl{0, nullptr};
  if (ANSI_ConvertToPropTemplate(record, length, &tpl) != 0) return 0;
  const uint8_t viewInfo[2] = {0, 0};
  uint32_t needed = 0;
  int ok = 0;
  // With a null buffer the expected answer is 2 together with the needed size; other answers count
  // as failure. Checking that size against capacity here keeps a record that does not fit from
  // being written in part.
  if (Morvex_MakeUserRecord(&tpl, 1, viewInfo, kHeader, 2, 0, nullptr, 0, nullptr, &needed) == 2 && output &&
      size && needed <= capacity) {
    uint32_t written = needed;
    // The arguments must stay the same as in the sizing call, or needed no longer describes what
    // is written.
    if (Morvex_MakeUserRecord(&tpl, 1, viewInfo, kHeader, 2, 0, nullptr, 0, output, &written) == 0) {
      *size = written;
      ok = 1;
    }
  }
  Morvex_FreeData(&tpl);
  if (!ok) return 0;
  return Morvex_Terminate() == 0 ? 1 : 0;
}

// ANSI to ISO (toIso) or back, into a new buffer of the input size (+ 6 towards ANSI).
int convertStandard(bool toIso, const unsigned char* record, uint32_t size, unsigned char** out,
                    uint32_t* outSize) {
  // Cleared before the other checks, so the caller holds null, not an old pointer, after a
  // failure.
  if (out) *out = nullptr;
  if (!record || size == 0 || !out || !outSize) return 0;
  // Unlike the Locked helpers this takes the lock itself, so it must not be called with the lock
  // held.
  std::lock_guard<std::mutex> lock(MatcherBracketLock());
  if (Morvex_Init(kVersion) != 0) return 0;
  morvex_data tpl{0, nullptr};
  const int read = toIso ? ANSI_ConvertToPropTemplate(record, size, &tpl) : ISO_ConvertToPropTemplate(record, size, &tpl);
  int ok = 0;
  if (read == 0) {
    // Computed in 64 bits so that the extra 6 cannot wrap: 4,294,967,292 + 6 is over UINT32_MAX
    // and leads to a null buffer and a result of 0.
    const uint64_t capacity = uint64_t(size) + (toIso ? 0 : 6);
    unsigned char* buffer = capacity <= UINT32_MAX ? static_cast<unsigned char*>(std::malloc(capacity)) : nullptr;
    uint32_t written = static_cast<uint32_t>(capacity);
    // On success the malloc buffer passes to the caller; otherwise the else branch frees it, which
    // does nothing for null.
    if (buffer && (toIso ? Morvex_ConvertToPropISO(&tpl, kHeader, 0, 0, &written, buffer)
                         : Morvex_ConvertToPropANSI(&tpl, kHeader, 0, 0, &written, buffer)) == 0) {
      *out = buffer;
      *outSize = written;
      ok = 1;
    } else {
      std::free(buffer);
    }
  }
  Morvex_FreeData(&tpl);
  Morvex_Terminate();
  return ok;
}

}  // namespace

// A function-local static is built at its first use, in a thread-safe way, so code running during
// static initialisation can take the lock too.
std::mutex& MatcherBracketLock() {
  static std::mutex lock;
  return lock;
}

extern "C" {

// Nothing to set up or tear down here, because each operation initialises and terminates the
// matcher itself.
int TarnicV2_Init() { return 1; }
int TarnicV2_Close() { return 1; }

// A refused value also drops the earlier choice, so matches and searches fail until a valid table
// is set.
int TarnicV2_SetScoreTransformTable(int table) {
  const bool ok = table >= 1 && table <= 4;
  g_Selection.store(ok ? table : 0);
  return ok ? 1 : 0;
}

void TarnicV2_SetExtractorOptions(uint32_t options) { g_ExtractorOptions.store(options); }

int TarnicV2_GPV(uint32_t* major) {
  morvex_version v{0, 0};
  Morvex_GetMorvexVersion(&v);
  if (major) *major = v.major;
  return 1;
}

int TarnicV2_Extract(uint32_t width, uint32_t height, const unsigned char* pixels, unsigned char* output,
                     uint32_t* outputSize, uint32_t* templateSize) {
  std::lock_guard<std::mutex> lock(MatcherBracketLock());
  return extractLocked(width, height, pixels, output, outputSize, templateSize);
}

int TarnicV2_Match(const unsigned char* probe, uint32_t probeLength, const unsigned char* gallery,
                   uint32_t galleryLength, int* calibratedScore, int* rawScore) {
  std::lock_guard<std::mutex> lock(MatcherBracketLock());
  return matchLocked(probe, probeLength, gallery, galleryLength, calibratedScore, rawScore);
}

int TarnicV2_SearchRecord(int speed, const unsigned char* probe, uint32_t probeLength,
                          const unsigned char* const* gallery, const uint32_t* galleryLengths, int galleryCount,
                          int enrolments, int* bestIndex, int* calibratedScore) {
  std::lock_guard<std::mutex> lock(MatcherBracketLock());
  return searchRecordLocked(speed, probe, probeLength, gallery, galleryLengths, galleryCount, enrolments,
                            bestIndex, calibratedScore);
}

int TarnicV2_ANSI378ToProp(const unsigned char* record, uint32_t length, unsigned char* output, uint32_t capacity,
                           uint32_t* size) {
  std::lock_guard<std::mutex> lock(MatcherBracketLock());
  return toPropLocked(record, length, output, capacity, size);
}

int Tarnic2_ANSI378ToISO(const unsigned char* record, uint32_t size, unsigned char** out, uint32_t* outSize) {
  return convertStandard(true, record, size, out, outSize);
}

int Tarnic2_ISOToANSI378(const unsigned char* record, uint32_t size, unsigned char** out, uint32_t* outSize) {
  return convertStandard(false, record, size, out, outSize);
}

// Holds the lock across all conversions and the search, and therefore calls the Locked helpers;
// the public entry points would try to take the same mutex again.
int TarnicV2_Search(int speed, const unsigned char* probe, uint32_t probeLength, const unsigned char* gallery,
                    int galleryCount, int enrolments, int* bestIndex, int* calibratedScore) {
  std::lock_guard<std::mutex> lock(MatcherBracketLock());
  // A negative count is treated as an empty gallery, for which a null gallery pointer is accepted.
  const size_t count = galleryCount > 0 ? static_cast<size_t>(galleryCount) : 0;
  if (count > 0 && !gallery) return 0;
  // All buffers or none.
  std::vector<std::vector<uint8_t>> records;
  std::vector<uint8_t> probeRecord;
  try {
    records.assign(count, std::vector<uint8_t>(kUserRecordSlot, 0));
    probeRecord.assign(kUserRecordSlot, 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // The spare entry keeps data() pointing at a real element when the gallery is empty.
  std::vector<const unsigned char*> pointers(count + 1, nullptr);
  std::vector<uint32_t> lengths(count + 1, 0);
  // One slot that cannot be converted fails the whole search, before either output is touched. The
  // stored pointers stay valid because records is not resized after this.
  for (size_t i = 0; i < count; ++i) {
    if (!toPropLocked(gallery + i * kAnsiSlot, kAnsiSlot, records[i].data(), kUserRecordSlot, &lengths[i]))
      return 0;
    pointers[i] = records[i].data();
  }
  uint32_t probeSize = 0;
  if (!toPropLocked(probe, probeLength, probeRecord.data(), kUserRecordSlot, &probeSize)) return 0;
  // Set only after the conversions, so a search that fails early, for example with no family
  // selected, leaves -1 in both outputs.
  if (bestIndex) *bestIndex = -1;
  if (calibratedScore) *calibratedScore = -1;
  return searchRecordLocked(speed, probeRecord.data(), probeSize, pointers.data(), lengths.data(),
                            static_cast<int>(count), enrolments, bestIndex, calibratedScore);
}

}  // extern "C"
