// The elastic final model: its trainer regenerates the committed tables, and on held-out
// generated pairs with ridges the elastic matcher separates genuine from impostor pairs at
// least as well as the rigid matcher, with the same scores on every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/matcher/ElasticMatching.h"
#include "engine/matcher/MinutiaeNeuralMatcher.h"
#include "engine/tests/matcher/matcher_test_support.h"
#include "testsupport/temp_dir.h"
#include "tools/gen/fingers/SyntheticFingers.h"

namespace READER_UNITY_ID {

namespace {

struct Scores {
  int elastic = 0, rigid = 0;
};

// Each call serialises both fingers and loads them again, so every score comes from freshly built
// templates. The probe and the gallery are loaded with different flags, and both matchers then run
// on the same two objects, the elastic one first. If either template fails to load, both scores
// stay 0.
Scores scores(const synth::Pair& p) {
  const std::vector<uint8_t> a = synth::proprietaryTemplate(p.probe), b = synth::proprietaryTemplate(p.gallery);
  std::unique_ptr<Minutiae> probe(Minutiae::loadFromMemory(a.data(), a.size(), elastic::kProbeFlags, 1));
  std::unique_ptr<Minutiae> gallery(Minutiae::loadFromMemory(b.data(), b.size(), elastic::kGalleryFlags, 1));
  Scores s;
  if (!probe || !gallery) return s;
  s.elastic = probe->elasticMatch(gallery.get(), 128, 0, nullptr, nullptr, nullptr);
  s.rigid = probe->matchMinutiae(gallery.get(), 128, 0, 8, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, 0, nullptr, nullptr);
  return s;
}

// Scores must exceed the threshold.
double equalErrorRate(std::vector<int> genuine, std::vector<int> impostor) {
  std::sort(genuine.begin(), genuine.end());
  std::sort(impostor.begin(), impostor.end());
  // Neither list may be empty, because back() and the divisions below need at least one score on
  // each side.
  const int top = std::max(genuine.back(), impostor.back());
  double eer = 1.0;
  // Starting at -1 lets a score of 0 pass the first threshold, so non-negative scores begin with
  // every pair accepted. At top every pair is rejected.
  for (int t = -1; t <= top; ++t) {
    // upper_bound counts the scores up to and including t, which are the rejected ones. With
    // genuine {5, 9} and impostor {0, 5}, t = 4 gives fnmr 0 and fmr 1/2, and t = 5 gives 1/2 and
    // 0, so the result is 0.5.
    const double fnmr = double(std::upper_bound(genuine.begin(), genuine.end(), t) - genuine.begin()) / genuine.size();
    const double fmr = double(impostor.end() - std::upper_bound(impostor.begin(), impostor.end(), t)) / impostor.size();
    // The two rates move in steps and may never be equal, so the smallest value of the larger rate
    // stands in for their crossing.
    eer = std::min(eer, std::max(fnmr, fmr));
  }
  return eer;
}

TEST(ElasticModel, TrainedTablesKeepTheirFixedRows) {
  EXPECT_TRUE(nmatcher3Trained);
  const int32_t b2b[8] = {-6972, -11521, -7019, -56, 1238, -8062, 2249, 1511};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(nmatcher3Bias2b[i], b2b[i]);
  EXPECT_EQ(MinutiaeNeuralMatcher3::builtInTables().outputBias, 41344);
  EXPECT_EQ(MinutiaeNeuralMatcher3::builtInTables().globalCount, 47);
}

TEST(ElasticModel, HeldOutGeneratedSetElasticAtLeastAsGoodAsRigid) {
  std::vector<int> ge, gr, ie, ir;
  for (int k = 0; k < 1000; ++k) {
    const Scores s = scores(synth::genuinePair(synth::kHeldOutMasters, k));
    ge.push_back(s.elastic);
    gr.push_back(s.rigid);
  }
  // Impostor pairs outnumber genuine ones ten to one. Each rate is divided by its own list size,
  // so the imbalance doesn't weight the result.
  for (int k = 0; k < 10000; ++k) {
    const Scores s = scores(synth::impostorPair(synth::kHeldOutMasters, k, 1000));
    ie.push_back(s.elastic);
    ir.push_back(s.rigid);
  }
  // Rebuilds the first 20 genuine pairs from their index and scores them again. Both the generator
  // and the elastic matcher must be repeatable for this to hold.
  for (int k = 0; k < 20; ++k) ASSERT_EQ(scores(synth::genuinePair(synth::kHeldOutMasters, k)).elastic, ge[size_t(k)]);
  for (int v : ge) ASSERT_TRUE(v >= 0 && v <= 1001);
  const double elastic = equalErrorRate(ge, ie), rigid = equalErrorRate(gr, ir);
  RecordProperty("elastic_eer", std::to_string(elastic));
  RecordProperty("rigid_eer", std::to_string(rigid));
  // The bound is relative: both rates come from the same pairs, and no absolute error rate is
  // required. The recorded properties carry the actual figures into the test report.
  EXPECT_LE(elastic, rigid);
}

TEST(ElasticModel, TrainerRegeneratesTheCommittedTables) {
  const char* source = std::getenv("READER_SOURCE_DIR");
  const char* python = std::getenv("READER_PYTHON");
  ASSERT_TRUE(source && python);
  testsupport::TempDir dir;
  const std::string out = dir.file("tables.cpp");
  // Starts as a failure, so the assertion below can't pass on a status that was never set.
  int status = -1;
  // The trainer's path reaches the script as an environment assignment in front of the command.
  // The seed must stay the one the committed tables were made with, since the comparison below is
  // byte for byte.
  matchertest::run("QUINTOR_NMATCHER3_TRAINER=" + matchertest::quoted(QUINTOR_NMATCHER3_TRAINER) + " " +
                       matchertest::quoted(python) + " " +
                       matchertest::quoted(std::string(source) + "/tools/gen/quintor_gen.py") +
                       " nmatcher3-tables --seed 41 -o " + matchertest::quoted(out),
                   &status);
  ASSERT_EQ(status, 0);
  // Binary mode avoids newline translation, so a difference in line endings alone also fails the
  // comparison.
  auto bytes = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  EXPECT_EQ(bytes(out), bytes(std::string(source) + "/engine/matcher/MinutiaeNeuralTables3.cpp"));
}

}  // namespace

}  // namespace READER_UNITY_ID
