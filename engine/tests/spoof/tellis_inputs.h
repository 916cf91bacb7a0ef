// What the Tellis glue hands the processor for one synthesised capture: the raw planes and
// mask, the processed stack and its mask, the line's colour calibration and exposures, room
// for the composite and the spoof features, and the spoof models. Not copyable: the records
// point into it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/spoof/ProcINT16Imp.h"
#include "engine/spoof/QFXESpoofPredictINT16.h"
#include "sim/multispectral/multispectral.h"
#include "sim/multispectral/tellis.h"

namespace spooftest {

struct TellisInputs {
  static constexpr int kFeatureCount = 887;

  unsigned char cal[12] = {150, 170, 168, 160, 155, 172, 170, 165, 160, 175, 171, 168};
  std::vector<float> features;
  std::vector<unsigned char> composite;
  ProcData data;
  eSpoofData spoof;

  TellisInputs(msim::TellisCapture& raw, msim::Stack& stack, const SpoofModelSet& models)
      : features(kFeatureCount, -9.0f),
        composite(static_cast<size_t>(msim::kTellisWidth) * msim::kTellisHeight, 0) {
    data.width = raw.width;
    data.height = raw.height;
    data.planeCount = 4;
    data.levelCount = 3;
    data.rawPlanes = raw.pixels.data();
    data.rawMask = raw.mask.data();
    data.procWidth = stack.width;
    data.procHeight = stack.height;
    data.imageStack = stack.pixels.data();
    data.procMask = stack.truth.mask.data();
    data.compositeImage = composite.data();
    data.spoofEnabled = true;
    data.colourCal = cal;
    const int32_t exposures[4] = {40, 45, 50, 55};
    std::memcpy(data.exposures, exposures, sizeof exposures);
    spoof.features = features.data();
    spoof.featureCount = kFeatureCount;
    spoof.models = models.models;
    spoof.modelLength = models.modelLength;
    spoof.scoreTables = models.tables;
    spoof.tableLength = static_cast<int32_t>(models.tableLength);
  }
  TellisInputs(const TellisInputs&) = delete;
  TellisInputs& operator=(const TellisInputs&) = delete;
};

}  // namespace spooftest
