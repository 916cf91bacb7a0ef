// Whole extractions on one thread, as the template builder runs them: every fixture image
// of fvc2002_db1_b adapted (border 24, 6 spare rows) and extracted in place. Per image:
// ms, the stage times and the minutiae count; over the set: mean, median and maximum ms.
// Run with --benchmark_format=csv for the CSV report.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/ImageAdaptor.h"
#include "engine/matcher/MinutiaeMatching.h"
#include "testsupport/testdata.h"

namespace {

struct Fixture {
  std::string name;
  std::unique_ptr<GrayImage> adapted;
  std::unique_ptr<FingerprintBorders> borders;
};

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> all = [] {
    std::vector<Fixture> v;
    for (int finger = 101; finger <= 110; ++finger)
      for (int impression = 1; impression <= 8; ++impression) {
        const std::string name = std::to_string(finger) + "_" + std::to_string(impression) + ".tif";
        GrayImage* raw =
            GrayImage::loadTiff(testsupport::testdataPath("fvc2002_db1_b/" + name).c_str());
        if (!raw) continue;
        FingerprintBorders* b = nullptr;
        GrayImage* a = ImageAdaptor::adaptImage(raw, 24, 6, b);
        if (!a) continue;
        v.push_back(Fixture{name, std::unique_ptr<GrayImage>(a), std::unique_ptr<FingerprintBorders>(b)});
      }
    return v;
  }();
  return all;
}

struct Result {
  double ms;
  ExtractionTimings stages;
  int minutiae;
};

Result extractOnce(const Fixture& fx) {
  const int w = fx.adapted->getWidth(), h = fx.adapted->getHeight();
  GrayImage* copy = new GrayImage(w, h, 6);
  std::memcpy(copy->getImageArray(), fx.adapted->getImageArray(), static_cast<size_t>(w) * h);
  Result r{};
  const auto t0 = std::chrono::steady_clock::now();
  Fingerprint f(copy, fx.borders->clone());
  f.setTimings(&r.stages);
  f.setTempDataBuffer(nullptr);
  f.setFingerProcess(new FingerProcess());
  f.analyzeQuality();
  f.analyzeFingerprint();
  r.minutiae = f.getMinutiae()->getMinutiaeCount();
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

void setStageCounters(benchmark::State& state, const ExtractionTimings& t, double n) {
  const double k = 1e-6 / n;  // ns summed over n extractions -> ms each
  state.counters["front_ms"] = t.frontHalf * k;
  state.counters["thinning_ms"] = t.thinning * k;
  state.counters["points_cleanup_ms"] = t.featurePoints * k;
  state.counters["finalisation_ms"] = t.finalisation * k;
  state.counters["ridges_ms"] = t.ridges * k;
  state.counters["cores_deltas_ms"] = t.coresDeltas * k;
}

void add(ExtractionTimings& sum, const ExtractionTimings& t) {
  sum.frontHalf += t.frontHalf;
  sum.thinning += t.thinning;
  sum.featurePoints += t.featurePoints;
  sum.finalisation += t.finalisation;
  sum.ridges += t.ridges;
  sum.coresDeltas += t.coresDeltas;
}

// The same counters on every row, as the CSV report needs: per-image ms statistics and
// minutiae counts, and the mean stage times.
void setCounters(benchmark::State& state, std::vector<double> ms, const std::vector<int>& minutiae,
                 const ExtractionTimings& sum, double extractions) {
  std::sort(ms.begin(), ms.end());
  const size_t n = ms.size();
  double mean = 0, count = 0;
  for (double v : ms) mean += v;
  for (int v : minutiae) count += v;
  state.counters["images"] = static_cast<double>(n);
  state.counters["mean_ms"] = mean / static_cast<double>(n);
  state.counters["median_ms"] = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  state.counters["max_ms"] = ms.back();
  state.counters["minutiae_mean"] = count / static_cast<double>(minutiae.size());
  state.counters["minutiae_min"] = *std::min_element(minutiae.begin(), minutiae.end());
  state.counters["minutiae_max"] = *std::max_element(minutiae.begin(), minutiae.end());
  setStageCounters(state, sum, extractions);
}

// All 80 images per iteration; per-image statistics of the last iteration.
void BM_ExtractAllImages(benchmark::State& state) {
  const auto& all = fixtures();
  if (all.empty()) {
    state.SkipWithError("fixtures missing");
    return;
  }
  std::vector<double> ms;
  std::vector<int> minutiae;
  ExtractionTimings sum{};
  double extractions = 0;
  for (auto _ : state) {
    ms.clear();
    minutiae.clear();
    for (const Fixture& fx : all) {
      const Result r = extractOnce(fx);
      ms.push_back(r.ms);
      minutiae.push_back(r.minutiae);
      add(sum, r.stages);
      extractions += 1;
    }
  }
  setCounters(state, ms, minutiae, sum, extractions);
}
BENCHMARK(BM_ExtractAllImages)->Unit(benchmark::kMillisecond)->Iterations(3);

// One row per image (labelled with its name): its times, stage times and minutiae count.
void BM_ExtractImage(benchmark::State& state) {
  const auto& all = fixtures();
  const size_t i = static_cast<size_t>(state.range(0));
  if (i >= all.size()) {
    state.SkipWithError("fixture missing");
    return;
  }
  std::vector<double> ms;
  std::vector<int> minutiae;
  ExtractionTimings sum{};
  double n = 0;
  for (auto _ : state) {
    const Result r = extractOnce(all[i]);
    ms.push_back(r.ms);
    minutiae.push_back(r.minutiae);
    add(sum, r.stages);
    n += 1;
  }
  state.SetLabel(all[i].name);
  setCounters(state, ms, minutiae, sum, n);
}
BENCHMARK(BM_ExtractImage)->DenseRange(0, 79)->Unit(benchmark::kMillisecond);

// The rigid matcher on these templates, FVC style: the 280 genuine pairs (impressions of one
// finger, each pair once) and the 2,880 impostor pairs (impressions of different fingers,
// each pair once); EER and FNMR at FMR 1 % of the raw scores. Extraction is not timed.
void BM_FvcAccuracy(benchmark::State& state) {
  const auto& all = fixtures();
  if (all.size() != 80) {
    state.SkipWithError("fixtures missing");
    return;
  }
  std::vector<std::vector<uint8_t>> stored;
  for (const Fixture& fx : all) {
    const int w = fx.adapted->getWidth(), h = fx.adapted->getHeight();
    GrayImage* copy = new GrayImage(w, h, 6);
    std::memcpy(copy->getImageArray(), fx.adapted->getImageArray(), static_cast<size_t>(w) * h);
    Fingerprint f(copy, fx.borders->clone());
    f.setFingerProcess(new FingerProcess());
    f.analyzeQuality();
    f.analyzeFingerprint();
    std::vector<uint8_t> bytes(20000, 0);
    Minutiae* m = f.getMinutiae();
    if (m->saveToMemory(bytes.data(), 1, static_cast<int>(bytes.size())) != 0) {
      state.SkipWithError("template not stored");
      return;
    }
    bytes.resize(static_cast<size_t>(m->getTemplateLength(1, true, true, false, 2)));
    stored.push_back(std::move(bytes));
  }
  std::vector<std::unique_ptr<Minutiae>> probes, galleries;
  for (const auto& b : stored) {
    probes.emplace_back(Minutiae::loadFromMemory(b.data(), b.size(), matching::kProbeFlags, 1));
    galleries.emplace_back(Minutiae::loadFromMemory(b.data(), b.size(), matching::kGalleryFlags, 1));
    if (!probes.back() || !galleries.back()) {
      state.SkipWithError("template not loaded");
      return;
    }
  }
  auto score = [&](size_t i, size_t j) {
    return probes[i]->matchMinutiae(galleries[j].get(), 128, 0, 8, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  };
  std::vector<int> genuine, impostor;
  for (auto _ : state) {
    genuine.clear();
    impostor.clear();
    for (size_t i = 0; i < 80; ++i)
      for (size_t j = i + 1; j < 80; ++j) (i / 8 == j / 8 ? genuine : impostor).push_back(score(i, j));
  }
  std::sort(genuine.begin(), genuine.end());
  std::sort(impostor.begin(), impostor.end());
  // A pair matches when its score exceeds the threshold.
  auto fnmr = [&](int t) {
    return double(std::upper_bound(genuine.begin(), genuine.end(), t) - genuine.begin()) / genuine.size();
  };
  auto fmr = [&](int t) {
    return double(impostor.end() - std::upper_bound(impostor.begin(), impostor.end(), t)) / impostor.size();
  };
  std::vector<int> thresholds = genuine;
  thresholds.insert(thresholds.end(), impostor.begin(), impostor.end());
  thresholds.push_back(-1);
  double eer = 1.0, fnmr1 = 1.0;
  for (int t : thresholds) {
    eer = std::min(eer, std::max(fnmr(t), fmr(t)));
    if (fmr(t) <= 0.01) fnmr1 = std::min(fnmr1, fnmr(t));
  }
  state.counters["genuine_pairs"] = static_cast<double>(genuine.size());
  state.counters["impostor_pairs"] = static_cast<double>(impostor.size());
  state.counters["EER_percent"] = 100 * eer;
  state.counters["FNMR_at_FMR1_percent"] = 100 * fnmr1;
}
BENCHMARK(BM_FvcAccuracy)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
