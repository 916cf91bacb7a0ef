// Trainer of the elastic matcher's final model MinutiaeNeuralMatcher3, run by
// tools/gen/quintor_gen.py nmatcher3-tables.
//
// Data: generated pairs only, as "QK1" templates with ridges, from disjoint master-finger seed
// ranges (synth::kTrainMasters to fit, synth::kStopMasters to choose the ridge strength); the
// held-out range is never read. Each pair runs the elastic matcher; its final lines (pair,
// non-match and the 39 rigid global values) and its eight elastic values are recorded.
//
// Shapes are the model's, built like the rigid trainer's: pass-through layers (the global layer
// reads the eight elastic values, each lifted by 4.0 so none is cut at 0, and the first two
// global picks of the rigid final model; the pair layer the rigid model's pair picks; the
// non-match units counts, distances and score sums under the fixed biases nmatcher3Bias2b).
// What follows the pooling is linear, so the hidden and output layers realise one linear
// function of the 36 pooled values, fitted by ridge regression of genuine (output difference
// 40.0) against impostor (-4.0) pairs, classes weighted alike. The pooled values are read from
// the fixed-point model itself. Double precision in a fixed order, then Q16; the fixed-point
// result (equal error rate of the stop set) goes to standard error. Standard output: one line
// per table, "name v0 v1 ...".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/matcher/ElasticMatching.h"
#include "engine/matcher/MinutiaeNeuralMatcher.h"
#include "tools/gen/fingers/SyntheticFingers.h"
#include "tools/gen/fingers/TrainerSupport.h"

namespace {

using Table = std::vector<int32_t>;
using trainer::equalErrorRate;
using trainer::print;
using Vec = std::vector<double>;

constexpr double kQ = 65536.0;
constexpr int kPooled = 36;
constexpr int32_t kOutputBias = 41344;
const Table kFixedNonMatchBias = {-6972, -11521, -7019, -56, 1238, -8062, 2249, 1511};
constexpr int kNonMatchPick[8] = {0, 1, 3, 4, 5, 7, 8, 13};
// Offsets of the eight elastic values (-1.2 or -0.2), lifted by 4.0 in the pass-through.
constexpr double kElasticOffset[8] = {1.2, 1.2, 1.2, 1.2, 0.2, 1.2, 0.2, 1.2};

int32_t q16(double v) {
  const double r = std::floor(v * kQ + 0.5);
  return static_cast<int32_t>(std::clamp(r, -2147483647.0, 2147483647.0));
}

// Solves (A + lambda I) x = b for a symmetric positive matrix by Cholesky; n x n row-major.
Vec solve(std::vector<double> A, Vec b, int n, double lambda) {
  auto at = [n](int i, int j) { return static_cast<size_t>(i * n + j); };
  for (int i = 0; i < n; ++i) A[at(i, i)] += lambda;
  for (int j = 0; j < n; ++j) {
    double d = A[at(j, j)];
    for (int k = 0; k < j; ++k) d -= A[at(j, k)] * A[at(j, k)];
    d = std::sqrt(std::max(d, 1e-12));
    A[at(j, j)] = d;
    for (int i = j + 1; i < n; ++i) {
      double s = A[at(i, j)];
      for (int k = 0; k < j; ++k) s -= A[at(i, k)] * A[at(j, k)];
      A[at(i, j)] = s / d;
    }
  }
  for (int i = 0; i < n; ++i) {
    double s = b[static_cast<size_t>(i)];
    for (int k = 0; k < i; ++k) s -= A[at(i, k)] * b[static_cast<size_t>(k)];
    b[static_cast<size_t>(i)] = s / A[at(i, i)];
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = b[static_cast<size_t>(i)];
    for (int k = i + 1; k < n; ++k) s -= A[at(k, i)] * b[static_cast<size_t>(k)];
    b[static_cast<size_t>(i)] = s / A[at(i, i)];
  }
  return b;
}

struct Verdict {
  bool genuine = false;
  std::vector<std::vector<int32_t>> pairs, nonMatch;
  int32_t global[neural::kGlobalLine];
  int32_t elastic[8];
  bool complete = false;
};

class Collector : public MatchObserver {
 public:
  Verdict v;
  void onFinalLine(int kind, const int32_t* line) override {
    if (kind == 0) v.pairs.emplace_back(line, line + neural::kPairLine);
    if (kind == 1) v.nonMatch.emplace_back(line, line + neural::kNonMatchLine);
    if (kind == 2) std::copy(line, line + neural::kGlobalLine, v.global);
  }
  void onElasticValues(const int32_t* values) override {
    std::copy(values, values + 8, v.elastic);
    v.complete = true;
  }
};

bool runPair(const synth::Pair& p, Verdict& out) {
  const std::vector<uint8_t> a = synth::proprietaryTemplate(p.probe), b = synth::proprietaryTemplate(p.gallery);
  std::unique_ptr<Minutiae> probe(
      Minutiae::loadFromMemory(a.data(), a.size(), static_cast<int>(elastic::kProbeFlags), 1));
  std::unique_ptr<Minutiae> gallery(
      Minutiae::loadFromMemory(b.data(), b.size(), static_cast<int>(elastic::kGalleryFlags), 1));
  if (!probe || !gallery) return false;
  Collector c;
  c.v.genuine = p.genuine;
  setMatchObserverForTesting(&c);
  probe->elasticMatch(gallery.get(), 128, 0, nullptr, nullptr, nullptr);
  setMatchObserverForTesting(nullptr);
  if (!c.v.complete) return false;
  out = std::move(c.v);
  return true;
}

// The rigid final model's pass-through picks: the input each unit of a layer reads.
std::vector<int> picks(const int32_t* weights, int inputs) {
  std::vector<int> out;
  for (int m = 0; m < 10; ++m)
    for (int k = 0; k < inputs; ++k)
      if (weights[m * inputs + k] == 65536) out.push_back(k);
  return out;
}

struct Net {
  Table w2, b2, w2b, b2b, w1, b1, w3, b3, w4;
  NeuralTables tables() const {
    return NeuralTables{w2.data(), b2.data(), w2b.data(), b2b.data(), w1.data(), b1.data(),
                        w3.data(), b3.data(), w4.data(), kOutputBias, neural::kElasticGlobalLine, kPooled};
  }
};

// Output weights: eight drawn magnitudes, the second row their negatives.
Table outputWeights(synth::Random& r) {
  Table w4(16, 0);
  for (int n = 0; n < 8; ++n) {
    w4[static_cast<size_t>(n)] = (r.below(2) ? 1 : -1) * r.range(35000, 41000);
    w4[static_cast<size_t>(8 + n)] = -w4[static_cast<size_t>(n)];
  }
  return w4;
}

// Hidden rows that realise d = v . z + c with the output rows w4.
void realise(const Vec& v, double c, Net& net) {
  double wd[8], norm = 0;
  for (int n = 0; n < 8; ++n) {
    wd[n] = (net.w4[static_cast<size_t>(8 + n)] - net.w4[static_cast<size_t>(n)]) / kQ;
    norm += wd[n] * wd[n];
  }
  net.w3.assign(static_cast<size_t>(8 * kPooled), 0);
  for (int n = 0; n < 8; ++n)
    for (int i = 0; i < kPooled; ++i)
      net.w3[static_cast<size_t>(n * kPooled + i)] = q16(v[static_cast<size_t>(i)] * wd[n] / norm);
  net.b3.assign(8, 0);
  const double rest = c + 2 * kOutputBias / kQ;
  const double tail = wd[6] * wd[6] + wd[7] * wd[7];
  net.b3[6] = q16(rest * wd[6] / tail);
  net.b3[7] = q16(rest * wd[7] / tail);
}

// The model on one verdict: its pooled values (real units) and its normalised score.
int score(const Net& net, const Verdict& v, Vec* pooled) {
  MinutiaeNeuralMatcher3 m(net.tables());
  for (const auto& l : v.pairs) m.addLocalLine(l.data());
  for (const auto& l : v.nonMatch) m.addLocalNonMatchLine(l.data());
  m.addGlobalLine_part1(v.global);
  m.addGlobalLine_part2(v.elastic, nullptr, nullptr, nullptr);
  if (pooled) {
    pooled->resize(kPooled);
    for (int i = 0; i < kPooled; ++i) (*pooled)[static_cast<size_t>(i)] = m.getPooled()[i] / kQ;
  }
  return std::max(m.getNormalizedScore(), 0);
}


}  // namespace

int main(int argc, char** argv) {
  uint64_t seed = 41;
  int genuinePairs = 400, impostorPairs = 800, stopGenuine = 150, stopImpostor = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (a == "--seed")
      seed = static_cast<uint64_t>(v);
    else if (a == "--genuine")
      genuinePairs = static_cast<int>(v);
    else if (a == "--impostor")
      impostorPairs = static_cast<int>(v);
    else {
      std::fprintf(stderr, "usage: %s [--seed S] [--genuine N] [--impostor N]\n", argv[0]);
      return 2;
    }
  }
  synth::Random rng(seed);

  auto collect = [](uint64_t range, int genuine, int impostor, int masters) {
    std::vector<Verdict> out;
    Verdict v;
    for (int k = 0; k < genuine; ++k)
      if (runPair(synth::genuinePair(range, k), v)) out.push_back(v);
    for (int k = 0; k < impostor; ++k)
      if (runPair(synth::impostorPair(range, k, masters), v)) out.push_back(v);
    return out;
  };
  const std::vector<Verdict> train = collect(synth::kTrainMasters, genuinePairs, impostorPairs, genuinePairs);
  const std::vector<Verdict> stop = collect(synth::kStopMasters, stopGenuine, stopImpostor, stopGenuine);

  // Pass-through layers.
  Net net;
  std::vector<int> globalPick = {39, 40, 41, 42, 43, 44, 45, 46};
  for (int k : picks(nmatcher2Weights1, neural::kGlobalLine))
    if (globalPick.size() < 10) globalPick.push_back(k);
  const std::vector<int> pairPick = picks(nmatcher2Weights2, neural::kPairLine);
  net.w1.assign(20 * neural::kElasticGlobalLine, 0);
  net.b1.assign(20, 0);
  for (int m = 0; m < 10; ++m) {
    const int k = globalPick[static_cast<size_t>(m)];
    net.w1[static_cast<size_t>(m * neural::kElasticGlobalLine + k)] = 65536;
    net.b1[static_cast<size_t>(m)] = k >= 39 ? q16(kElasticOffset[k - 39] + 4.0) : 13107;
    net.b1[static_cast<size_t>(m + 10)] = -524288;
  }
  net.w2.assign(20 * neural::kPairLine, 0);
  net.b2.assign(20, 0);
  for (int m = 0; m < 10 && m < static_cast<int>(pairPick.size()); ++m) {
    net.w2[static_cast<size_t>(m * neural::kPairLine + pairPick[static_cast<size_t>(m)])] = 65536;
    net.b2[static_cast<size_t>(m)] = 13107;
    net.b2[static_cast<size_t>(m + 10)] = -524288;
  }
  net.w2b.assign(8 * neural::kNonMatchLine, 0);
  net.b2b = kFixedNonMatchBias;
  for (int i = 0; i < 8; ++i) net.w2b[static_cast<size_t>(i * neural::kNonMatchLine + kNonMatchPick[i])] = 65536;
  net.w4 = outputWeights(rng);
  net.w3.assign(8 * kPooled, 0);
  net.b3.assign(8, 0);

  // The pooled values of every verdict, read from the fixed-point model.
  std::vector<Vec> zTrain(train.size());
  for (size_t i = 0; i < train.size(); ++i) score(net, train[i], &zTrain[i]);

  // Ridge fit of the output difference on the pooled values and a constant.
  const int F = kPooled + 1;
  std::vector<double> G(static_cast<size_t>(F * F), 0.0);
  Vec b(static_cast<size_t>(F), 0.0);
  double genuineCount = 0, total = 0;
  for (const Verdict& v : train) genuineCount += v.genuine ? 1 : 0;
  total = static_cast<double>(train.size());
  const double wGenuine = genuineCount > 0 ? (total - genuineCount) / genuineCount : 1.0;
  for (size_t s = 0; s < train.size(); ++s) {
    Vec x = zTrain[s];
    x.push_back(1.0);
    const double y = train[s].genuine ? 40.0 : -4.0;
    const double w = train[s].genuine ? wGenuine : 1.0;
    for (int i = 0; i < F; ++i) {
      for (int j = 0; j < F; ++j) G[static_cast<size_t>(i * F + j)] += w * x[static_cast<size_t>(i)] * x[static_cast<size_t>(j)];
      b[static_cast<size_t>(i)] += w * x[static_cast<size_t>(i)] * y;
    }
  }
  double bestStop = 2.0;
  Net best = net;
  for (double lambda : {1e-4, 1e-3, 1e-2, 1e-1}) {
    const Vec w = solve(G, b, F, lambda * total);
    Net trial = net;
    realise(Vec(w.begin(), w.begin() + kPooled), w[static_cast<size_t>(kPooled)], trial);
    std::vector<int> gs, is;
    for (const Verdict& v : stop) (v.genuine ? gs : is).push_back(score(trial, v, nullptr));
    const double eer = equalErrorRate(gs, is);
    std::sort(gs.begin(), gs.end());
    std::sort(is.begin(), is.end());
    std::fprintf(stderr, "lambda %g: stop-set EER %.4f (genuine median %d, lowest %d; impostor median %d, highest %d)\n",
                 lambda, eer, gs[gs.size() / 2], gs.front(), is[is.size() / 2], is.back());
    if (eer < bestStop) {
      bestStop = eer;
      best = trial;
    }
  }
  std::fprintf(stderr, "fixed-point stop-set EER %.4f over %zu verdicts (%zu training)\n", bestStop, stop.size(),
               train.size());
  print("nmatcher3Weights2", best.w2);
  print("nmatcher3Bias2", best.b2);
  print("nmatcher3Weights2b", best.w2b);
  print("nmatcher3Bias2b", best.b2b);
  print("nmatcher3Weights1", best.w1);
  print("nmatcher3Bias1", best.b1);
  print("nmatcher3Weights3", best.w3);
  print("nmatcher3Bias3", best.b3);
  print("nmatcher3Weights4", best.w4);
  return 0;
}
