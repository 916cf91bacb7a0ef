// The matcher adapter on the 80 images of fvc2002_db1_b (388 x 374, 500 ppi, 10 fingers x 8
// impressions), from the copy in testdata/:
//   BM_TarnicExtract       ms per TarnicV2_Extract;
//   BM_TarnicAccuracy      every unordered pair once, the lower-numbered image as probe
//                          (280 genuine, 2,880 impostor): EER, FNMR at FMR 1 % and 0.1 % and
//                          ZeroFMR of the raw score and of the calibrated score of each
//                          selection 1-4 (the figure to beat: EER 4.2 %, FNMR 6.8 % at 1 %);
//   BM_TarnicAnsiVerify    ANSI_VerifyMatch on these records, matches per second on one core
//                          (goal: above 1,700);
//   BM_TarnicElasticVerify the elastic matcher on the Morvex_CreateSearchTemplateEx2
//                          templates, matches per second and its EER;
//   BM_TarnicSearchRecord  each record's user record searched (speed 5) against the other
//                          79: rank-1 rate and searches per second per core.
// For a CSV report run one family at a time (--benchmark_filter=BM_TarnicAccuracy and so on)
// with --benchmark_out=adapter.csv --benchmark_out_format=csv.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/matcher/GrayImage.h"
#include "engine/matcher/MorvexVerification.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/matcher/TemplateCreation.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string imagePath(const std::string& name) {
  return std::string(READER_TESTDATA_DIR) + "/fvc2002_db1_b/" + name;
}

// Holds one image with everything derived from it, so the benchmarks below time matching and not
// preparation. An empty record, userRecord or search means that step failed, and the users of
// these fields test for that before passing them on.
struct Print {
  int finger = 0;
  int width = 0, height = 0;
  Bytes pixels;
  Bytes record;      // the adapter's ANSI record (empty when extraction failed)
  Bytes userRecord;  // its type-1 user record
  Bytes search;      // the builder's "QK1" template
};

// The images are loaded and converted once, on the first call, and the result is shared read-only
// by all benchmarks here. Each benchmark calls this before its timed loop, which keeps the
// preparation out of the figures. The order is finger, then impression, and the pair loops rely on
// it to make the lower-numbered image the probe.
const std::vector<Print>& prints() {
  static const std::vector<Print> all = [] {
    std::vector<Print> v;
    for (int finger = 101; finger <= 110; ++finger) {
      for (int impression = 1; impression <= 8; ++impression) {
        const std::string name = std::to_string(finger) + "_" + std::to_string(impression) + ".tif";
        std::unique_ptr<GrayImage> g(GrayImage::loadTiff(imagePath(name).c_str()));
        // An image that cannot be loaded is left out altogether, so the pair counts shrink. With
        // all 80 present there are 10 * 28 = 280 genuine pairs out of 80 * 79 / 2 = 3,160.
        if (!g) continue;
        Print p;
        p.finger = finger;
        p.width = g->getWidth();
        p.height = g->getHeight();
        // The pixels are copied because the image object is destroyed at the end of this pass.
        p.pixels.assign(g->getImageArray(), g->getImageArray() + size_t(p.width) * p.height);
        // The buffer starts at full capacity and is cut to the reported size after a successful
        // extraction.
        p.record.assign(2048, 0);
        uint32_t size = 0, tpl = 0;
        if (TarnicV2_Extract(uint32_t(p.width), uint32_t(p.height), p.pixels.data(), p.record.data(), &size, &tpl) ==
            1) {
          p.record.resize(size);
          p.userRecord.assign(2440, 0);
          uint32_t n = 0;
          if (TarnicV2_ANSI378ToProp(p.record.data(), size, p.userRecord.data(), 2440, &n) == 1)
            p.userRecord.resize(n);
          else
            p.userRecord.clear();
        } else {
          // Dropping the zero-filled buffer keeps "empty" as the sign of a failed extraction.
          p.record.clear();
        }
        // The lock covers the whole Morvex_Init to Morvex_Terminate bracket and is released at the
        // end of each pass. A caller must therefore not hold it when prints() runs for the first
        // time.
        std::lock_guard<std::mutex> lock(MatcherBracketLock());
        Morvex_Init(morvex_version{2, 0});
        morvex_fingerprint_image image{uint32_t(p.width), uint32_t(p.height), p.pixels.data()};
        morvex_data t{0, nullptr};
        // Success is 0 here, whereas the TarnicV2 calls above return 1. The template is copied out
        // before Morvex_FreeData releases it.
        if (Morvex_CreateSearchTemplateEx2(&image, &t, 2400, 0, 500, nullptr, nullptr, 3) == 0)
          p.search.assign(t.data, t.data + t.length);
        Morvex_FreeData(&t);
        Morvex_Terminate();
        v.push_back(std::move(p));
      }
    }
    return v;
  }();
  return all;
}

// Decisions are score > threshold.
struct Rates {
  // All four are fractions from 0 to 1; setRates turns them into percentages.
  double eer, fnmr1, fnmr01, zeroFmr;
};

// Takes both lists by value because it sorts them, then tries each candidate threshold and keeps
// the best rate that meets each condition.
Rates ratesOf(std::vector<int> genuine, std::vector<int> impostor) {
  // Starting at 1, the worst rate, lets std::min work from the first threshold on. It is also what
  // an empty list reports: 100 % for every figure.
  Rates r{1, 1, 1, 1};
  if (genuine.empty() || impostor.empty()) return r;
  std::sort(genuine.begin(), genuine.end());
  std::sort(impostor.begin(), impostor.end());
  // Share of impostor scores strictly above t. For scores 0, 0, 3, 5 and t = 3 only the 5 counts,
  // which gives 0.25.
  auto fmr = [&](int t) {
    return double(impostor.end() - std::upper_bound(impostor.begin(), impostor.end(), t)) / impostor.size();
  };
  // Share of genuine scores at or below t, since a score equal to the threshold is rejected. For
  // 3, 7, 9, 9 and t = 3 this is 0.25.
  auto fnmr = [&](int t) {
    return double(std::upper_bound(genuine.begin(), genuine.end(), t) - genuine.begin()) / genuine.size();
  };
  // The rates change only at scores that occur, so no other thresholds need testing. The highest
  // score always gives an FMR of 0, so the ZeroFMR condition is met at least once; -1 adds the
  // threshold at which a score of 0 is still accepted.
  std::vector<int> thresholds = genuine;
  thresholds.insert(thresholds.end(), impostor.begin(), impostor.end());
  thresholds.push_back(-1);
  for (int t : thresholds) {
    const double a = fmr(t), b = fnmr(t);
    // The rates seldom meet exactly, so the EER is the smallest value of the larger one, without
    // interpolation. From the points (0.06, 0.03) and (0.04, 0.05) it is 0.05.
    r.eer = std::min(r.eer, std::max(a, b));
    // With 2,880 impostor pairs, 1 % allows at most 28 false matches, and the 0.1 % below allows
    // 2.
    if (a <= 0.01) r.fnmr1 = std::min(r.fnmr1, b);
    if (a <= 0.001) r.fnmr01 = std::min(r.fnmr01, b);
    if (a == 0) r.zeroFmr = std::min(r.zeroFmr, b);
  }
  return r;
}

void setRates(benchmark::State& state, const std::string& prefix, const Rates& r) {
  state.counters[prefix + "_EER_percent"] = 100 * r.eer;
  state.counters[prefix + "_FNMR_at_FMR1_percent"] = 100 * r.fnmr1;
  state.counters[prefix + "_FNMR_at_FMR0.1_percent"] = 100 * r.fnmr01;
  state.counters[prefix + "_ZeroFMR_percent"] = 100 * r.zeroFmr;
}

void BM_TarnicExtract(benchmark::State& state) {
  const std::vector<Print>& all = prints();
  Bytes out(2048);
  double ms = 0;
  int64_t n = 0, extracted = 0;
  for (auto _ : state) {
    for (const Print& p : all) {
      uint32_t size = 0, tpl = 0;
      // The clock is read right around the call, so ms_per_extract leaves out the loop's own work,
      // unlike the time the framework reports.
      const auto t0 = std::chrono::steady_clock::now();
      extracted += TarnicV2_Extract(uint32_t(p.width), uint32_t(p.height), p.pixels.data(), out.data(), &size, &tpl);
      ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      ++n;
    }
  }
  state.counters["ms_per_extract"] = n ? ms / double(n) : 0;
  state.counters["extracted_share"] = n ? double(extracted) / double(n) : 0;
}
BENCHMARK(BM_TarnicExtract)->Unit(benchmark::kMillisecond)->Iterations(2);

// Every unordered pair once, the lower-numbered image as probe; a print without a record
// scores 0 against everything.
template <typename Score>
void pairs(const std::vector<Print>& all, Score score, std::vector<int>& genuine, std::vector<int>& impostor) {
  for (size_t i = 0; i < all.size(); ++i)
    for (size_t j = i + 1; j < all.size(); ++j)
      (all[i].finger == all[j].finger ? genuine : impostor).push_back(score(all[i], all[j]));
}

void BM_TarnicAccuracy(benchmark::State& state) {
  const std::vector<Print>& all = prints();
  for (auto _ : state) {
    for (int selection = 0; selection <= 4; ++selection) {
      // Selection 0 stands for the raw score and is not passed on as a table; table 2 is set for
      // that round. The selected table stays in force across calls, hence the reset after the
      // loop.
      TarnicV2_SetScoreTransformTable(selection == 0 ? 2 : selection);
      std::vector<int> genuine, impostor;
      pairs(all,
            [selection](const Print& a, const Print& b) {
              int calibrated = 0, raw = 0;
              // The pair still enters its list with score 0, so a failed extraction counts as a
              // false non-match in genuine pairs instead of vanishing from the rates.
              if (a.record.empty() || b.record.empty()) return 0;
              TarnicV2_Match(a.record.data(), uint32_t(a.record.size()), b.record.data(), uint32_t(b.record.size()),
                             &calibrated, &raw);
              return selection == 0 ? raw : calibrated;
            },
            genuine, impostor);
      setRates(state, selection == 0 ? "raw" : "sel" + std::to_string(selection), ratesOf(genuine, impostor));
      state.counters["genuine_pairs"] = double(genuine.size());
      state.counters["impostor_pairs"] = double(impostor.size());
    }
  }
  TarnicV2_SetScoreTransformTable(0);
}
BENCHMARK(BM_TarnicAccuracy)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TarnicAnsiVerify(benchmark::State& state) {
  const std::vector<Print>& all = prints();
  // Taken only after prints() has returned, because its first call locks the same mutex and
  // std::mutex cannot be locked twice by one thread.
  std::lock_guard<std::mutex> lock(MatcherBracketLock());
  Morvex_Init(morvex_version{2, 0});
  int64_t matches = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < all.size(); ++i) {
      for (size_t j = i + 1; j < all.size(); ++j) {
        // Skipped pairs are not counted in matches, so the rate covers real matcher calls only.
        if (all[i].record.empty() || all[j].record.empty()) continue;
        int score = 0;
        ANSI_VerifyMatch(all[i].record.data(), uint32_t(all[i].record.size()), all[j].record.data(),
                         uint32_t(all[j].record.size()), 180, &score);
        benchmark::DoNotOptimize(score);
        ++matches;
      }
    }
  }
  Morvex_Terminate();
  state.counters["matches_per_s"] = benchmark::Counter(double(matches), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TarnicAnsiVerify)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_TarnicElasticVerify(benchmark::State& state) {
  const std::vector<Print>& all = prints();
  std::lock_guard<std::mutex> lock(MatcherBracketLock());
  Morvex_Init(morvex_version{2, 0});
  int64_t matches = 0;
  std::vector<int> genuine, impostor;
  for (auto _ : state) {
    // Clearing keeps the score lists to one pass over the pairs, while matches runs on over all
    // passes for the rate.
    genuine.clear();
    impostor.clear();
    pairs(all,
          [&matches](const Print& a, const Print& b) {
            // Scores 0 for the EER but is not counted as a match, so missing templates do not
            // inflate the speed.
            if (a.search.empty() || b.search.empty()) return 0;
            // morvex_data has a non-const pointer, hence the cast. The bytes belong to the shared
            // prints, so a matcher call that wrote to them would alter the input of later
            // benchmarks.
            morvex_data p{uint32_t(a.search.size()), const_cast<uint8_t*>(a.search.data())};
            morvex_data g{uint32_t(b.search.size()), const_cast<uint8_t*>(b.search.data())};
            int score = 0;
            Morvex_VerifyMatch(&p, &g, 180, 0, &score, nullptr, nullptr, nullptr);
            ++matches;
            return score;
          },
          genuine, impostor);
  }
  Morvex_Terminate();
  state.counters["matches_per_s"] = benchmark::Counter(double(matches), benchmark::Counter::kIsRate);
  setRates(state, "elastic", ratesOf(genuine, impostor));
}
BENCHMARK(BM_TarnicElasticVerify)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_TarnicSearchRecord(benchmark::State& state) {
  const std::vector<Print>& all = prints();
  TarnicV2_SetScoreTransformTable(2);
  int64_t searches = 0, hits = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].userRecord.empty()) continue;
      std::vector<const unsigned char*> gallery;
      std::vector<uint32_t> lengths;
      // Maps a gallery position back to its print, as the probe and prints without a user record
      // are skipped. With probe 3 and no gaps, gallery position 3 is print 4.
      std::vector<size_t> owner;
      for (size_t j = 0; j < all.size(); ++j) {
        if (j == i || all[j].userRecord.empty()) continue;
        gallery.push_back(all[j].userRecord.data());
        lengths.push_back(uint32_t(all[j].userRecord.size()));
        owner.push_back(j);
      }
      int index = -1, calibrated = 0;
      // A hit needs a successful search, an index inside the gallery and the same finger. A failed
      // search still counts in searches, so it lowers the rank-1 rate.
      if (TarnicV2_SearchRecord(5, all[i].userRecord.data(), uint32_t(all[i].userRecord.size()), gallery.data(),
                                lengths.data(), int(gallery.size()), 1, &index, &calibrated) == 1 &&
          index >= 0 && size_t(index) < owner.size() && all[owner[size_t(index)]].finger == all[i].finger)
        ++hits;
      ++searches;
    }
  }
  TarnicV2_SetScoreTransformTable(0);
  state.counters["rank1_percent"] = searches ? 100.0 * double(hits) / double(searches) : 0;
  // The lower bound of 1 keeps the divisor valid should the core count come back as 0.
  state.counters["searches_per_s_per_core"] =
      benchmark::Counter(double(searches) / double(std::max(getNumaCoresCount(0), 1)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TarnicSearchRecord)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
