// The spoof model files as the engine reads them: the Quenby SA line's through the processing
// glue's model step of its start-up (the model file of the data manager), the
// Tellis line's through its reader, then the prediction over the models and tables read; and
// the decision-tree classifier's node buffer.
//
// Input: a mode byte, then the file. Mode 0: a Quenby SA model file; 1: a Tellis model file;
// 2: a decision-tree buffer. Mode bit 2: the target writes each section's CRC-32 into its
// header (where the header's lengths fit), so what lies behind the check is reached.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/imageservers/QuenbySAProcessDLL.h"
#include "engine/runtime/QNMemoryManager.h"
#include "engine/usb/EEPROMRecords.h"
#include "engine/spoof/QFXESpoofPredictINT16.h"
#include "engine/spoof/QFXSpoofDTree.h"
#include "fuzz/fuzz_support.h"

namespace {

uint32_t U32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void FillInCrcs(std::vector<unsigned char>& file) {
  const uint64_t size = file.size();
  if (size < spoofmodel::kHeaderBytes) return;
  const uint64_t section = spoofmodel::kHeaderBytes + static_cast<uint64_t>(U32(file.data() + 16)) + U32(file.data() + 20);
  for (uint64_t k = 0; k < 3 && (k + 1) * section <= size; ++k) {
    unsigned char* s = file.data() + k * section;
    const uint32_t crc = Get_CRC32(s + spoofmodel::kHeaderBytes, static_cast<uint32_t>(section - spoofmodel::kHeaderBytes));
    for (int i = 0; i < 4; ++i) s[12 + i] = static_cast<unsigned char>(crc >> (8 * i));
  }
}

// A calibration block as the SA boards carry one.
EEPROM_SA_Cal_Format_Type Calibration() {
  EEPROM_SA_Cal_Format_Type c;
  std::memset(&c, 0, sizeof c);
  c.Gain_Codes[0] = 0x10;
  c.Gain_Codes[1] = 0x10;
  c.Gain_Codes[2] = 0x18;
  c.Exposure[1] = 508;
  c.Exposure[2] = 400;
  const unsigned char white[6] = {150, 180, 160, 140, 170, 150};
  std::memcpy(c.Color_Cal, white, sizeof white);
  return c;
}

void Predict(const SpoofModelSet& set, SpoofEvaluator evaluator) {
  std::vector<float> features(QFXESpoofPredictINT16::kPlainFeatureCount, 0.5f);
  eSpoofData d;
  d.features = features.data();
  d.featureCount = static_cast<uint32_t>(features.size());
  d.models = set.models;
  d.modelLength = set.modelLength;
  d.scoreTables = set.tables;
  d.tableLength = static_cast<int32_t>(set.tableLength);
  d.score = 0;
  PredictSpoofScore(&d, evaluator);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzzsupport::QuietLibraryOutput(), true);
  (void)quiet;
  if (size < 1 || size > (1u << 18)) return 0;
  const uint8_t mode = data[0];
  // An exact copy, so a read past the file lands outside its allocation.
  std::vector<unsigned char> file(data + 1, data + size);
  if (mode & 4) FillInCrcs(file);
  unsigned char* bytes = file.empty() ? nullptr : file.data();
  switch (mode & 3) {
    case 0: {
      // The glue is set up once with the sensor's calibration (the distortion tables cost the
      // same for every model); each file then goes through the model step of its start-up.
      static QuenbySAProcessDLL* glue = [] {
        auto* g = new QuenbySAProcessDLL();
        const EEPROM_SA_Cal_Format_Type cal = Calibration();
        int distortion[2] = {-2, 1505};
        uint32_t version = 0;
        g->Init(280, 352, distortion, &cal, nullptr, 0, version);
        return g;
      }();
      uint32_t version = 0;
      if (glue->ParseSpoofModel(bytes, static_cast<uint32_t>(file.size()), version)) {
        SpoofModelSet set;
        set.models = glue->models;
        set.tables = glue->scoreTables;
        set.modelLength = glue->modelLength;
        set.tableLength = glue->tableLength;
        Predict(set, SpoofEvaluator::Ratios);
        set.models = set.tables = nullptr;  // the glue's
      }
      glue->ReleaseSpoofModelBuffers();
      break;
    }
    case 1: {
      SpoofModelSet set;
      if (ReadTellisSpoofModel(bytes, file.size(), set) == 0) Predict(set, SpoofEvaluator::Plain);
      break;
    }
    default: {
      QFXSpoofDTree tree;
      if (tree.SetDTree(bytes, file.size()) == 0) {
        std::vector<float> features(tree.LargestFeature() + 1, 0.25f);
        bool spoof = false;
        tree.TraverseTreeAndGetDecision(features.data(), static_cast<uint32_t>(features.size()), spoof);
      }
      break;
    }
  }
  return 0;
}
