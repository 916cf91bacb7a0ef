// One input through every reader of standard finger records: the ANSI/INCITS 378 utilities, the
// minutiae list, the converter in four directions, finger image unpacking, the packed minutiae,
// the pair features and the L1N reader. Shared by the fuzz target and the suite, which replays
// the seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/identification/ANSI378Utils.h"
#include "engine/identification/records/ANSI378TemplateUtils.h"
#include "engine/identification/records/FIRecord.h"
#include "engine/identification/records/QFXANSI2Pairs.h"
#include "engine/identification/records/QFXOneToN.h"

namespace fuzzrecords {

// The volatile sum keeps the compiler from dropping the reads, so each of the n bytes is really
// loaded and a memory checker can see a bad one. With n of 0 nothing is read, and p may be null.
inline void Touch(const unsigned char* p, size_t n) {
  volatile unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum = sum + p[i];
}

inline void RunStandardRecords(const uint8_t* data, size_t size) {
  // The limit of 1 MiB also makes the narrowing of size to 32 bits below lossless.
  if (size > (1u << 20)) return;
  // An exact copy, so a read past the input lands outside its allocation.
  const std::vector<unsigned char> in(data, data + size);
  const unsigned char* r = in.data();
  const uint32_t n = static_cast<uint32_t>(size);

  // A nonzero size reported for an empty input would make this read one byte that does not exist.
  Touch(r, GetTemplateSize(r, n) ? 1 : 0);
  unsigned char* out = nullptr;
  uint32_t length = 0;
  // These six share one signature and hand back a malloc buffer. It is freed whatever the result,
  // so out must go back to null each round, or a call that leaves it alone would cause a second
  // free of the previous buffer.
  for (auto get : {GetHeader, GetMinutiaeData, GetExtendedData, RemoveExtendedDataSection,
                   ANSI378ToPacked, PackedToANSI378}) {
    out = nullptr;
    if (get(r, n, &out, &length) == 0 && out != nullptr) Touch(out, length);
    std::free(out);
  }
  std::vector<unsigned char> slot(2048);
  if (StripANSITemplate(r, n, slot.data(), 2048, &length) == 0) Touch(slot.data(), length);
  // Nine calls, each with its own copy of the budget, because the call overwrites it with the size
  // it produced. The slot holds 2048 bytes, so exceeding a budget of 400 or 512 need not leave the
  // allocation; the trap catches it by the reported size.
  for (int mode : {0, 1, 2})
    for (uint32_t budget : {512u, 400u, 2048u}) {
      uint32_t b = budget;
      if (TruncateANSITemplate(r, n, slot.data(), &b, mode) == 0 && b > budget) __builtin_trap();
    }
  unsigned char *left = nullptr, *right = nullptr, *top = nullptr, *bottom = nullptr;
  int cx = 0, cy = 0;
  if (SplitANSITemplate(r, n, 3, -2, &left, &right, &top, &bottom, &cx, &cy) == 0)
    for (unsigned char* part : {left, right, top, bottom}) std::free(part);
  (void)CompareTemplates(r, n, r, n);
  uint32_t count = 0;
  (void)GetANSIUtils()->GetNumberOfMinutiae(r, n, &count);
  {
    std::unique_ptr<MinutiaeList> list(GetANSIUtils()->GetMinutiaeList(r, n));
    for (const MinutiaeData& m : *list) Touch(reinterpret_cast<const unsigned char*>(&m), sizeof m);
  }
  // A failed conversion must leave out null, which the trap enforces.
  for (int from : {1, 2})
    for (int to : {1, 2}) {
      out = nullptr;
      if (FMR2FMR(r, n, from, 500, 500, to, &out, &length) == 0) Touch(out, length);
      else if (out != nullptr) __builtin_trap();
      FMR_Release(out);
    }
  // A fresh record for each standard, so nothing unpacked as ISO is still there for the ANSI
  // round.
  for (auto standard : {OPAL_FIR_ISO, OPAL_FIR_ANSI}) {
    FIRecord fir;
    if (fir.FIRecordUnpack(r, n, standard) == 0 && fir.FIRecordGet(&out, &length) == 0) {
      Touch(out, length);
      std::free(out);
    }
  }
  MinutiaeCoordinatesA* coordinates = nullptr;
  if (UnpackMinutia(r, n, &coordinates, &count) == 0) std::free(coordinates);

  QFXANSI2Pairs pairs;
  MPairFeatParam param;
  param.maxPairs = 250;
  pairs.SetMPairFeatParam(param);
  FeatIndex* index = nullptr;
  MPairFeat* features = nullptr;
  // The pairs object releases the index and features itself, after failed rounds too, and must do
  // so before the second round reuses both pointers.
  for (bool packed : {false, true}) {
    const int rc = packed ? pairs.Packed2Pairs(r, n, &count, &index, &features, true)
                          : pairs.ANSI2Pairs(r, n, &count, &index, &features, false);
    if (rc == 0) Touch(reinterpret_cast<const unsigned char*>(features), count * sizeof(MPairFeat));
    pairs.FreeFeatIndex();
    pairs.FreeMPairFeat();
  }
  // 2008 bytes for at most 250 pairs; a reported size above that traps.
  std::vector<unsigned char> tpl(8 + 8 * 250);
  uint16_t tplSize = 0;
  if (QFXOneToN::ConvertANSI(r, n, 1, 250, tpl.data(), tpl.size(), &tplSize) == 0 &&
      tplSize > tpl.size())
    __builtin_trap();
  L1NTplHdr header{};
  const unsigned char* first = nullptr;
  L1NTplData pair{};
  // The loop goes one past the end on purpose: with a count of 3, indexes 0 to 2 must give a pair
  // and 3 must be refused. With a count of 0 the single call must fail.
  if (QFXOneToN::ReadL1NTemplate(r, n, &header, &first) == 0)
    for (uint32_t i = 0; i <= header.count; ++i)
      if (QFXOneToN::GetL1NPair(first, header.count, i, pair) != (i < header.count)) __builtin_trap();
}

}  // namespace fuzzrecords
