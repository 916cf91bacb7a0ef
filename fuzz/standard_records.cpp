// Standard finger records from outside (host uploads, cards): every reader on one input. Seeds:
// the published ANSI/INCITS 378 and ISO/IEC 19794-2 example records, the ISO one with its length
// mended, finger image records and packed minutiae of ours (fuzz/make-seeds.py).
#include "fuzz/fuzz_support.h"
#include "fuzz/standard_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzzsupport::QuietLibraryOutput(), true);
  (void)quiet;
  fuzzrecords::RunStandardRecords(data, size);
  return 0;
}
