// Rigid minutiae matching: the seed search and its limits, the candidate list, the top list,
// the final verdict's non-match lines, the published Annex B.2 record (itself, a quarter
// turn of it, its second view), missing tables, oversized templates, and the accuracy on the
// held-out generated pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/matcher/MinutiaeMatching.h"
#include "engine/tests/matcher/matcher_test_support.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"
#include "tools/gen/fingers/SyntheticFingers.h"

namespace READER_UNITY_ID {

namespace {

std::vector<uint8_t> annex() {
  std::ifstream f(testsupport::testdataPath("vectors/ansi378-2004-annexB2-example.fmr"), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::unique_ptr<Minutiae> annexView(int view, uint32_t flags) {
  return synth::loadAnsiView(annex(), view == 0 ? 29 : 197, flags);
}

// A copy of a template under (x, y) -> f(x, y), directions turned by `turn`, and extras.
template <class F>
std::unique_ptr<Minutiae> mapped(const Minutiae& t, F f, int turn, uint32_t flags,
                                 const std::vector<std::array<int, 3>>& extra = {}) {
  auto out = std::make_unique<Minutiae>(512, 512, 255);
  for (int i = 0; i < t.getCount(); ++i) {
    const MinutiaePoint& m = t.getMinutia(i);
    int x, y;
    f(m.x(), m.y(), x, y);
    out->addMinutiae(x, y, static_cast<uint8_t>(m.angle() + turn), t.isEnding(i), m.quality());
  }
  for (const auto& e : extra) out->addMinutiae(e[0], e[1], static_cast<uint8_t>(e[2]), true, 50);
  out->setFingerQuality(t.getFingerQuality());
  EXPECT_EQ(out->precalculateInfo(flags), 0);
  return out;
}

struct Result {
  int raw = -1, tx = -99, ty = -99, rotation = -99, pairs = -1, topCount = -1;
  std::vector<IntCouple> top;
};

Result match(Minutiae& probe, Minutiae& gallery, int maxRotation = 128, int mode = 0, int candidates = 8,
             int capacity = 0) {
  Result r;
  r.top.assign(static_cast<size_t>(std::max(capacity, 1)), IntCouple{0, 0});
  uint8_t pi[256], gi[256], pc[256];
  r.raw = probe.matchMinutiae(&gallery, maxRotation, mode, candidates, &r.tx, &r.ty, &r.rotation, &r.pairs, pi, gi, pc,
                              capacity ? r.top.data() : nullptr, capacity, &r.topCount, nullptr);
  r.top.resize(static_cast<size_t>(std::max(r.topCount, 0)));
  return r;
}

// Records what the matcher evaluates and emits.
struct Watch : MatchObserver {
  std::vector<std::array<int, 4>> seen;  // probe seed, gallery seed, rotation, angle of T
  int nonMatchLines = 0;
  std::vector<int> scripted;  // scores to hand back, in order
  size_t next = 0;
  int onHypothesis(int p, int g, int r, int, const PairRecord*, int, const int32_t*, const SimpleTransformation& T,
                   int score) override {
    seen.push_back({p, g, r, T.getAngle()});
    return next < scripted.size() ? scripted[next++] : score;
  }
  void onFinalLine(int kind, const int32_t*) override { nonMatchLines += kind == 1; }
};

struct Watching {
  explicit Watching(Watch& w) { setMatchObserverForTesting(&w); }
  ~Watching() { setMatchObserverForTesting(nullptr); }
};

TEST(MinutiaeMatching, AnnexRecordAgainstItselfTurnedAndItsOtherView) {
  auto probe = annexView(0, matching::kProbeFlags);
  auto self = annexView(0, matching::kGalleryFlags);
  auto other = annexView(1, matching::kGalleryFlags);
  ASSERT_TRUE(probe && self && other);
  const Result same = match(*probe, *self);
  EXPECT_EQ(same.rotation, 0);
  EXPECT_EQ(same.tx, 0);
  EXPECT_EQ(same.ty, 0);
  EXPECT_GE(same.pairs, probe->getCount() - 1);  // gallery minutia 0 is in no lookup cell
  const Result different = match(*probe, *other);
  EXPECT_GT(same.raw, different.raw);
  EXPECT_GT(same.raw, 0);

  // A quarter turn: (x, y) -> (300 - y, x + 50), directions + 64.
  auto turned = mapped(*probe, [](int x, int y, int& X, int& Y) { X = 300 - y; Y = x + 50; }, 64,
                       matching::kGalleryFlags);
  Watch w;
  Result q;
  {
    Watching on(w);
    q = match(*probe, *turned);
  }
  EXPECT_EQ(q.rotation, 64);
  EXPECT_EQ(q.tx, 300);
  EXPECT_EQ(q.ty, 50);
  for (const auto& s : w.seen)
    if (s[2] == 64) {
      EXPECT_EQ(s[3], 256);  // rotation 64 is transformation angle 256
    }
  EXPECT_EQ(match(*probe, *turned).raw, q.raw);  // the observer only watched
}

TEST(MinutiaeMatching, TooFewMinutiaeMissingTablesAndNoCandidates) {
  auto full = annexView(0, matching::kGalleryFlags);
  auto five = std::make_unique<Minutiae>(512, 512, 255);
  for (int i = 0; i < 5; ++i) {
    const MinutiaePoint& m = full->getMinutia(i);
    five->addMinutiae(m.x(), m.y(), m.angle(), true, 50);
  }
  ASSERT_EQ(five->precalculateInfo(matching::kGalleryFlags), 0);
  for (int order = 0; order < 2; ++order) {
    const Result r = order ? match(*five, *full, 128, 0, 8, 15) : match(*full, *five, 128, 0, 8, 15);
    EXPECT_EQ(r.raw, 0);
    EXPECT_EQ(r.topCount, 0);
    EXPECT_EQ(r.rotation, -99);  // nothing evaluated, nothing written
  }
  // A gallery without its minutiae lookup, a probe without its hull.
  auto noLookup = annexView(0, matching::kProbeFlags);
  auto noHull = annexView(0, Minutiae::kExtendedFeatureVectors);
  auto probe = annexView(0, matching::kProbeFlags);
  EXPECT_EQ(match(*probe, *noLookup).raw, 0);
  EXPECT_EQ(match(*noHull, *full).raw, 0);
  // Candidate count 0 in the plain and the refinement mode.
  Watch w;
  {
    Watching on(w);
    EXPECT_EQ(match(*probe, *full, 128, 0, 0).raw, 0);
    EXPECT_EQ(match(*probe, *full, 128, 4, 0).raw, 0);
    EXPECT_EQ(match(*probe, *full, 128, 0, -1).raw, 0);
  }
  EXPECT_TRUE(w.seen.empty());
}

TEST(MinutiaeMatching, SeedSearchRotationLimitAndOffsets) {
  auto probe = annexView(0, matching::kProbeFlags);
  auto other = annexView(1, matching::kGalleryFlags);
  Watch w;
  {
    Watching on(w);
    match(*probe, *other, 0);
  }
  ASSERT_FALSE(w.seen.empty());
  for (size_t i = 0; i < w.seen.size(); i += 3) {
    const auto& s = w.seen[i + 1];  // offsets -2, 0, +2 in this order
    EXPECT_EQ(probe->getMinutia(s[0]).angle(), other->getMinutia(s[1]).angle());
    EXPECT_EQ(w.seen[i][2], (s[2] - 2) & 255);
    EXPECT_EQ(w.seen[i + 2][2], (s[2] + 2) & 255);
  }
  // Opposite directions cost 12 more than D = 127 before the ladder.
  EXPECT_EQ(matching::rotationPenalty(128, 128) - matching::rotationPenalty(127, 128), 12);
  // The ladder at R = 64: 72 above 32, 48 above 16, 24 above 8, 12 above 4.
  const int ladder[][2] = {{33, 72}, {32, 48}, {17, 48}, {16, 24}, {9, 24}, {8, 12}, {5, 12}, {4, 0}};
  for (const auto& l : ladder) EXPECT_EQ(matching::rotationPenalty(l[0], 64), l[1]) << l[0];
  // From R = 4096 every rung lies past any D, up to the largest limit a caller may give.
  for (const int R : {4096, 1527099482, INT_MAX - 8, INT_MAX - 1, INT_MAX})
    for (int D = 0; D <= 128; ++D) EXPECT_EQ(matching::rotationPenalty(D, R), D == 128 ? 12 : 0) << D << " " << R;

  // Mode 4: regular entries at offset 0 only, then the best one again at -2 and +2.
  Watch m4;
  {
    Watching on(m4);
    match(*probe, *other, 128, 4, 8);
  }
  ASSERT_GE(m4.seen.size(), 3u);
  const auto& a = m4.seen[m4.seen.size() - 2];
  const auto& b = m4.seen[m4.seen.size() - 1];
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ((b[2] - a[2]) & 255, 4);
}

TEST(MinutiaeMatching, CandidateListKeepsTheFirstOfEqualCosts) {
  matching::Candidate list[4];
  std::fill(list, list + 4, matching::Candidate{matching::kEmptyKey, matching::kEmptyCost});
  // Found in this order: cost 900 (key 5), 800 (key 4), 900 (key 3), 700 (key 2), 900 (key 1).
  const int found[][2] = {{5, 900}, {4, 800}, {3, 900}, {2, 700}, {1, 900}};
  for (const auto& f : found) matching::insertCandidate(list, 3, static_cast<uint32_t>(f[0]), f[1]);
  EXPECT_EQ(list[0].key, 2u);
  EXPECT_EQ(list[1].key, 4u);
  EXPECT_EQ(list[2].key, 5u);  // the first 900 stays; later equal costs do not enter
  EXPECT_EQ(list[3].key, matching::kEmptyKey);  // the refinement slot is untouched
  matching::insertCandidate(list, 0, 9, 1);     // no regular entries: nothing enters
}

TEST(MinutiaeMatching, TopListOrderDuplicatesAndCapacity) {
  IntCouple list[15];
  int count = 0;
  auto key = [](int p, int g, int rot) { return static_cast<uint32_t>(p | (g << 8) | (rot << 16)); };
  const int scores[] = {500, 400, 600, 550};
  for (int i = 0; i < 4; ++i) matching::updateTopList(list, 15, &count, key(i, i, 0), scores[i]);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(list[0].y, 600);
  EXPECT_EQ(list[1].y, 550);
  EXPECT_EQ(list[2].y, 500);
  // The same seeds: a lower score changes nothing, a higher one replaces entry and rotation.
  matching::updateTopList(list, 15, &count, key(0, 0, 7), 450);
  EXPECT_EQ(list[2].x, static_cast<int32_t>(key(0, 0, 0)));
  matching::updateTopList(list, 15, &count, key(0, 0, 9), 580);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(list[1].x, static_cast<int32_t>(key(0, 0, 9)));
  EXPECT_EQ(list[1].y, 580);
  // A full list drops its last entry.
  for (int i = 10; i < 30; ++i) matching::updateTopList(list, 15, &count, key(i, 1, 0), 1000 + i);
  EXPECT_EQ(count, 15);
  EXPECT_EQ(list[0].y, 1029);
  EXPECT_EQ(list[14].y, 1015);

  // A real search: capacity 15, descending, never one seed pair twice.
  auto probe = annexView(0, matching::kProbeFlags);
  auto other = annexView(1, matching::kGalleryFlags);
  const Result r = match(*probe, *other, 128, 0, 8, 15);
  ASSERT_GT(r.topCount, 0);
  std::set<int> seeds;
  for (int i = 0; i < r.topCount; ++i) {
    EXPECT_TRUE(seeds.insert(r.top[static_cast<size_t>(i)].x & 0xFFFF).second);
    if (i) {
      EXPECT_GE(r.top[static_cast<size_t>(i - 1)].y, r.top[static_cast<size_t>(i)].y);
    }
  }
}

TEST(MinutiaeMatching, PublicationFollowsOnlyHigherScores) {
  auto probe = annexView(0, matching::kProbeFlags);
  auto other = annexView(1, matching::kGalleryFlags);
  // The first hypothesis scores 700 and every later one 700 too: the outputs stay the first's.
  Watch w;
  w.scripted.assign(100, 700);
  Result r;
  {
    Watching on(w);
    r = match(*probe, *other, 128, 0, 8, 15);
  }
  ASSERT_FALSE(w.seen.empty());
  EXPECT_EQ(r.rotation, w.seen[0][2]);
  // A later, higher score takes over.
  Watch up;
  up.scripted = {100, 200, 300, 900};
  up.scripted.resize(200, 50);
  {
    Watching on(up);
    r = match(*probe, *other);
  }
  EXPECT_EQ(r.rotation, up.seen[3][2]);
}

TEST(MinutiaeMatching, UnpairedMinutiaJustOutsideTheHullAddsNoNonMatchLine) {
  auto gallery = annexView(0, matching::kGalleryFlags);
  const ConvexHull& hull = gallery->getConvexHull();
  ASSERT_GE(hull.count, 3);
  // Beside the middle of hull edge 0, outside and inside; directions turned so it never pairs.
  const double mx = (hull.points[0] + hull.points[2]) / 2.0, my = (hull.points[1] + hull.points[3]) / 2.0;
  const double ex = hull.points[2] - hull.points[0], ey = hull.points[3] - hull.points[1];
  const double len = std::sqrt(ex * ex + ey * ey);
  int lines[2];
  for (int side = 0; side < 2; ++side) {
    const double off = side == 0 ? -1.0 : 3.0;  // inward normal of a hull kept on its inner side
    const int x = static_cast<int>(std::lround(mx - ey / len * off));
    const int y = static_cast<int>(std::lround(my + ex / len * off));
    const int d = gallery->convexHullDistance(x, y, 256);
    ASSERT_EQ(side == 0, d + 512 <= 1023) << d;
    auto probe = mapped(*gallery, [](int a, int b, int& X, int& Y) { X = a; Y = b; }, 0, matching::kProbeFlags,
                        {{x, y, 128}});
    Watch w;
    {
      Watching on(w);
      match(*probe, *gallery);
    }
    lines[side] = w.nonMatchLines;
  }
  EXPECT_EQ(lines[1], lines[0] + 1);
}

TEST(MinutiaeMatching, OnlyTheFirst256MinutiaeTakePart) {
  synth::Random r(256);
  auto big = std::make_unique<Minutiae>(2000, 2000, 300);
  for (int i = 0; i < 300; ++i) big->addMinutiae(r.range(0, 1999), r.range(0, 1999), static_cast<uint8_t>(r.below(256)), r.below(2), 50);
  ASSERT_EQ(big->precalculateInfo(matching::kGalleryFlags), 0);
  auto probe = std::make_unique<Minutiae>(2000, 2000, 300);
  for (int i = 0; i < 300; ++i) {
    const MinutiaePoint& m = big->getMinutia(i);
    probe->addMinutiae(m.x(), m.y(), m.angle(), big->isEnding(i), 50);
  }
  ASSERT_EQ(probe->precalculateInfo(matching::kProbeFlags), 0);
  const Result res = match(*probe, *big);
  EXPECT_GE(res.raw, 0);
  EXPECT_LE(res.pairs, 256);
  EXPECT_EQ(res.rotation, 0);
}

TEST(MinutiaeMatching, HeldOutGeneratedSetEqualErrorRate) {
  auto raw = [](const synth::Pair& p) {
    auto probe = synth::loadAnsiView(synth::ansiRecord(p.probe), 29, matching::kProbeFlags);
    auto gallery = synth::loadAnsiView(synth::ansiRecord(p.gallery), 29, matching::kGalleryFlags);
    return probe->matchMinutiae(gallery.get(), 128, 0, 8, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, 0, nullptr, nullptr);
  };
  std::vector<int> genuine, impostor;
  for (int k = 0; k < 1000; ++k) genuine.push_back(raw(synth::genuinePair(synth::kHeldOutMasters, k)));
  for (int k = 0; k < 10000; ++k) impostor.push_back(raw(synth::impostorPair(synth::kHeldOutMasters, k, 1000)));
  // Identical on another run.
  for (int k = 0; k < 50; ++k) ASSERT_EQ(raw(synth::genuinePair(synth::kHeldOutMasters, k)), genuine[static_cast<size_t>(k)]);
  std::sort(genuine.begin(), genuine.end());
  std::sort(impostor.begin(), impostor.end());
  double eer = 1.0;  // scores must exceed the threshold
  for (int t = 0; t <= 1002; ++t) {
    const double fnmr = double(std::upper_bound(genuine.begin(), genuine.end(), t) - genuine.begin()) / genuine.size();
    const double fmr = double(impostor.end() - std::upper_bound(impostor.begin(), impostor.end(), t)) / impostor.size();
    eer = std::min(eer, std::max(fnmr, fmr));
  }
  EXPECT_LE(eer, 0.02);
}

TEST(MinutiaeMatching, TrainerRegeneratesTheCommittedTables) {
  const char* source = std::getenv("READER_SOURCE_DIR");
  const char* python = std::getenv("READER_PYTHON");
  ASSERT_TRUE(source && python);
  testsupport::TempDir dir;
  const std::string out = dir.file("tables.cpp");
  int status = -1;
  matchertest::run("QUINTOR_NMATCHER_TRAINER=" + matchertest::quoted(QUINTOR_NMATCHER_TRAINER) + " " +
                       matchertest::quoted(python) + " " + matchertest::quoted(std::string(source) + "/tools/gen/quintor_gen.py") +
                       " nmatcher-tables --seed 39 -o " + matchertest::quoted(out),
                   &status);
  ASSERT_EQ(status, 0);
  auto bytes = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  EXPECT_EQ(bytes(out), bytes(std::string(source) + "/engine/matcher/MinutiaeNeuralTables.cpp"));
}

}  // namespace

}  // namespace READER_UNITY_ID
