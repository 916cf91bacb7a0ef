// Trainer of the score networks MinutiaeNeuralMatcher (hypotheses) and
// MinutiaeNeuralMatcher2 (final verdict), run by tools/gen/quintor_gen.py nmatcher-tables.
//
// Data: generated pairs only, from disjoint master-finger seed ranges (synth::kTrainMasters
// to fit, synth::kStopMasters to choose the ridge strength); the held-out range is never read.
//
// Shapes and pooling are the models': the global and pair layers pass chosen features through
// (weight 1.0, bias +0.2 undoing the feature offset, the second unit of each pooled pair held
// off); the features are chosen greedily, by how much each lowers the least-squares error of
// the fit. What follows the pooling is linear, so the hidden and output layers realise one
// fitted linear function of the pooled vector: each hidden row carries it in proportion to its
// output weight difference, and the last two hidden biases make up the intercept around the
// fixed rows. The final decision (nmatcher2SvmWeights2) is a ridge fit of genuine against
// impostor over the 39 global values and the 36 pooled values of each pair's best hypothesis.
//
// Everything is double precision in a fixed order, then rounded to Q16; the fixed-point result
// (equal error rate of the stop set through the real matcher) goes to standard error. Output on
// standard output: one line per table, "name v0 v1 ...".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/matcher/MinutiaeMatching.h"
#include "engine/matcher/MinutiaeNeuralMatcher.h"
#include "tools/gen/fingers/SyntheticFingers.h"
#include "tools/gen/fingers/TrainerSupport.h"

namespace {

using Table = std::vector<int32_t>;
using trainer::equalErrorRate;
using trainer::print;
using Vec = std::vector<double>;

constexpr double kQ = 65536.0;
constexpr int kUnits = 10;
// Targets of the final decision, before calibration. The 1:1 score transforms put the
// verification thresholds at raw scores of about 70 to 105, so genuine pairs must land well
// above that: a genuine target of 25 calibrates to a raw score of about 120 (a target of 7
// left genuine prints at about 40, below every threshold). Impostors stay near raw 0.
constexpr double kGenuineTarget = 25.0;
constexpr double kImpostorTarget = -1.0;

int32_t q16(double v) {
  const double r = std::floor(v * kQ + 0.5);
  return static_cast<int32_t>(std::clamp(r, -2147483647.0, 2147483647.0));
}

// ---------------------------------------------------------------- least squares

// Solves (A + lambda I) x = b for a symmetric positive matrix by Cholesky; n x n row-major.
Vec solve(std::vector<double> A, Vec b, int n, double lambda) {
  for (int i = 0; i < n; ++i) A[static_cast<size_t>(i * n + i)] += lambda;
  for (int j = 0; j < n; ++j) {
    double d = A[static_cast<size_t>(j * n + j)];
    for (int k = 0; k < j; ++k) d -= A[static_cast<size_t>(j * n + k)] * A[static_cast<size_t>(j * n + k)];
    d = std::sqrt(std::max(d, 1e-12));
    A[static_cast<size_t>(j * n + j)] = d;
    for (int i = j + 1; i < n; ++i) {
      double s = A[static_cast<size_t>(i * n + j)];
      for (int k = 0; k < j; ++k) s -= A[static_cast<size_t>(i * n + k)] * A[static_cast<size_t>(j * n + k)];
      A[static_cast<size_t>(i * n + j)] = s / d;
    }
  }
  for (int i = 0; i < n; ++i) {
    double s = b[static_cast<size_t>(i)];
    for (int k = 0; k < i; ++k) s -= A[static_cast<size_t>(i * n + k)] * b[static_cast<size_t>(k)];
    b[static_cast<size_t>(i)] = s / A[static_cast<size_t>(i * n + i)];
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = b[static_cast<size_t>(i)];
    for (int k = i + 1; k < n; ++k) s -= A[static_cast<size_t>(k * n + i)] * b[static_cast<size_t>(k)];
    b[static_cast<size_t>(i)] = s / A[static_cast<size_t>(i * n + i)];
  }
  return b;
}

// Gram matrix and moments of samples x (m features each) against targets y, with weights.
struct Moments {
  int m = 0;
  std::vector<double> G;
  Vec b;
  double yy = 0;
  double count = 0;
  explicit Moments(int features) : m(features), G(static_cast<size_t>(features * features), 0.0), b(static_cast<size_t>(features), 0.0) {}
  void add(const Vec& x, double y, double w) {
    for (int i = 0; i < m; ++i) {
      const double xi = x[static_cast<size_t>(i)] * w;
      for (int j = 0; j < m; ++j) G[static_cast<size_t>(i * m + j)] += xi * x[static_cast<size_t>(j)];
      b[static_cast<size_t>(i)] += xi * y;
    }
    yy += w * y * y;
    count += w;
  }
  // Fit on a subset of features; the weights and the residual sum of squares.
  Vec fit(const std::vector<int>& subset, double lambda, double* sse) const {
    const int n = static_cast<int>(subset.size());
    std::vector<double> A(static_cast<size_t>(n * n));
    Vec bb(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      bb[static_cast<size_t>(i)] = b[static_cast<size_t>(subset[static_cast<size_t>(i)])];
      for (int j = 0; j < n; ++j)
        A[static_cast<size_t>(i * n + j)] = G[static_cast<size_t>(subset[static_cast<size_t>(i)] * m + subset[static_cast<size_t>(j)])];
    }
    const Vec w = solve(A, bb, n, lambda * count);
    if (sse) {
      double s = yy;
      for (int i = 0; i < n; ++i) {
        s -= 2 * w[static_cast<size_t>(i)] * bb[static_cast<size_t>(i)];
        for (int j = 0; j < n; ++j) s += w[static_cast<size_t>(i)] * A[static_cast<size_t>(i * n + j)] * w[static_cast<size_t>(j)];
      }
      *sse = s;
    }
    return w;
  }
};

// ---------------------------------------------------------------- data

struct Hypothesis {
  Vec global;            // 39 raw values (offset undone)
  std::vector<Vec> pairs;  // pair lines, offset undone
  bool correct = false;
};

struct Verdict {
  Vec global;                 // 39 line values in real units (offset kept, as svmPredict reads them)
  std::vector<Vec> pairs, nonMatch;
  bool genuine = false;
  int32_t globalQ[39];
  std::vector<std::vector<int32_t>> pairsQ, nonMatchQ;
};

Vec real(const int32_t* v, int n, bool undoOffset) {
  Vec r(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) r[static_cast<size_t>(i)] = v[i] / kQ + (undoOffset ? 0.2 : 0.0);
  return r;
}

// The true map from probe to gallery pixels, ignoring distortion.
struct Truth {
  synth::Pose a, b;
  void map(int x, int y, double& X, double& Y) const {
    const double ta = -2 * M_PI * a.angle1024 / 1024.0, tb = 2 * M_PI * b.angle1024 / 1024.0;
    const double cx = synth::kWidth / 2, cy = synth::kHeight / 2;
    const double dx = x - cx - a.tx, dy = y - cy - a.ty;
    const double mx = dx * std::cos(ta) - dy * std::sin(ta), my = dx * std::sin(ta) + dy * std::cos(ta);
    X = cx + b.tx + mx * std::cos(tb) - my * std::sin(tb);
    Y = cy + b.ty + mx * std::sin(tb) + my * std::cos(tb);
  }
};

class Collector : public MatchObserver {
 public:
  const Truth* truth = nullptr;
  const Minutiae* probe = nullptr;
  std::vector<Hypothesis>* hypotheses = nullptr;
  const NeuralTables* scoring = nullptr;  // hypothesis network to score with, or the model's
  Verdict verdict;

  int onHypothesis(int, int, int, int, const PairRecord* records, int recordCount, const int32_t* global,
                   const SimpleTransformation& T, int score) override {
    if (hypotheses) {
      Hypothesis h;
      h.global = real(global, 39, true);
      int32_t line[23];
      for (int q = 0; q < recordCount; ++q) {
        matching::localLine(records[q], line);
        h.pairs.push_back(real(line, 23, true));
      }
      if (truth) {
        double err = 0;
        const int n = std::min(probe->getCount(), 256);
        for (int k = 0; k < n; ++k) {
          const MinutiaePoint& m = probe->getMinutia(k);
          int X, Y;
          T.getCoordinates(m.x(), m.y(), X, Y);
          double tx, ty;
          truth->map(m.x(), m.y(), tx, ty);
          err += std::sqrt((X - tx) * (X - tx) + (Y - ty) * (Y - ty));
        }
        h.correct = n > 0 && err / n < 12.0;
      }
      hypotheses->push_back(std::move(h));
    }
    if (!scoring) return score;
    MinutiaeNeuralMatcher net(*scoring);
    int32_t line[23];
    for (int q = 0; q < recordCount; ++q) {
      matching::localLine(records[q], line);
      net.addLocalLine(line);
    }
    return net.addGlobalLine(global);
  }
  void onFinalLine(int kind, const int32_t* v) override {
    if (kind == 0) {
      verdict.pairs.push_back(real(v, 23, true));
      verdict.pairsQ.emplace_back(v, v + 23);
    } else if (kind == 1) {
      verdict.nonMatch.push_back(real(v, 17, false));
      verdict.nonMatchQ.emplace_back(v, v + 17);
    } else {
      verdict.global = real(v, 39, false);
      std::copy(v, v + 39, verdict.globalQ);
    }
  }
};

int runMatch(const synth::Pair& p, Collector& c, std::vector<Hypothesis>* hyps, bool withTruth) {
  auto probe = synth::loadAnsiView(synth::ansiRecord(p.probe), 29, matching::kProbeFlags);
  auto gallery = synth::loadAnsiView(synth::ansiRecord(p.gallery), 29, matching::kGalleryFlags);
  if (!probe || !gallery) return 0;
  Truth truth{p.probePose, p.galleryPose};
  c.truth = withTruth ? &truth : nullptr;
  c.probe = probe.get();
  c.hypotheses = hyps;
  c.verdict = Verdict();
  c.verdict.genuine = p.genuine;
  setMatchObserverForTesting(&c);
  const int raw = probe->matchMinutiae(gallery.get(), 128, 0, 8, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  setMatchObserverForTesting(nullptr);
  return raw;
}

// ---------------------------------------------------------------- network tables

struct Net {
  std::vector<int> globalPick, pairPick;  // chosen features
  Table w2, b2, w2b, b2b, w1, b1, w3, b3, w4;
};

// Pooled pass-through features of one hypothesis (real units): u (10) then p (10).
Vec pooled(const Net& net, const Vec& global, const std::vector<Vec>& pairs) {
  Vec z;
  for (int k : net.globalPick) z.push_back(std::max(global[static_cast<size_t>(k)], 0.0));
  for (int j : net.pairPick) {
    double s = 0;
    for (size_t q = 0; q < pairs.size(); ++q) s += std::max(pairs[q][static_cast<size_t>(j)], 0.0);
    z.push_back(s * 3277.0 / kQ);
  }
  return z;
}

// Pass-through layer: unit m reads feature pick[m]; unit m + 10 is held off.
void passThrough(const std::vector<int>& pick, int inputs, Table& W, Table& bias) {
  W.assign(static_cast<size_t>(20 * inputs), 0);
  bias.assign(20, 0);
  for (int m = 0; m < kUnits; ++m) {
    W[static_cast<size_t>(m * inputs + pick[static_cast<size_t>(m)])] = 65536;
    bias[static_cast<size_t>(m)] = 13107;
    bias[static_cast<size_t>(m + kUnits)] = -524288;
  }
}

// Hidden and output rows that realise d = v . z + c around the fixed rows.
void realise(const Vec& v, double c, const Table& w4, const Table& fixedBias3, double outputBias, int pooledCount,
             Table& W3, Table& b3) {
  double wd[8], norm = 0;
  for (int n = 0; n < 8; ++n) {
    wd[n] = (w4[static_cast<size_t>(8 + n)] - w4[static_cast<size_t>(n)]) / kQ;
    norm += wd[n] * wd[n];
  }
  W3.assign(static_cast<size_t>(8 * pooledCount), 0);
  for (int n = 0; n < 8; ++n)
    for (int i = 0; i < pooledCount; ++i)
      W3[static_cast<size_t>(n * pooledCount + i)] = q16(v[static_cast<size_t>(i)] * wd[n] / norm);
  b3.assign(8, 0);
  double rest = c + 2 * outputBias;
  for (size_t n = 0; n < fixedBias3.size(); ++n) {
    b3[n] = fixedBias3[n];
    rest -= fixedBias3[n] / kQ * wd[n];
  }
  const double tail = wd[6] * wd[6] + wd[7] * wd[7];
  b3[6] = q16(rest * wd[6] / tail);
  b3[7] = q16(rest * wd[7] / tail);
}

Table outputWeights(const Table& fixed, synth::Random& r) {
  Table w4(16, 0);
  for (int n = 0; n < 8; ++n) {
    w4[static_cast<size_t>(n)] = n < static_cast<int>(fixed.size()) ? fixed[static_cast<size_t>(n)]
                                                                      : (r.below(2) ? 1 : -1) * r.range(35000, 41000);
    w4[static_cast<size_t>(8 + n)] = -w4[static_cast<size_t>(n)];
  }
  return w4;
}


}  // namespace

int main(int argc, char** argv) {
  uint64_t seed = 39;
  int genuinePairs = 600, impostorPairs = 1200, stopGenuine = 200, stopImpostor = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (a == "--seed") seed = static_cast<uint64_t>(v);
    else if (a == "--genuine") genuinePairs = static_cast<int>(v);
    else if (a == "--impostor") impostorPairs = static_cast<int>(v);
    else {
      std::fprintf(stderr, "usage: %s [--seed S] [--genuine N] [--impostor N]\n", argv[0]);
      return 2;
    }
  }
  synth::Random rng(seed);
  const int trainMasters = genuinePairs;

  // 1. Hypotheses of generated pairs, labelled by the true transformation.
  std::vector<Hypothesis> hyps;
  Collector c;
  for (int k = 0; k < genuinePairs; ++k) runMatch(synth::genuinePair(synth::kTrainMasters, k), c, &hyps, true);
  for (int k = 0; k < impostorPairs / 2; ++k)
    runMatch(synth::impostorPair(synth::kTrainMasters, k, trainMasters), c, &hyps, false);
  std::fprintf(stderr, "hypotheses: %zu\n", hyps.size());

  // 2. Hypothesis network: greedy choice of 10 global and 10 pair features, ridge fit of the
  // output difference (+3.0 for hypotheses near the truth, -5.0 otherwise).
  Net nm1;
  {
    const int F = 39 + 23 + 1;
    Moments mo(F);
    double positives = 0;
    for (const Hypothesis& h : hyps) positives += h.correct;
    const double wPos = positives > 0 ? (hyps.size() - positives) / positives : 1.0;
    for (const Hypothesis& h : hyps) {
      Vec x(h.global);
      for (int j = 0; j < 23; ++j) {
        double s = 0;
        for (const Vec& p : h.pairs) s += std::max(p[static_cast<size_t>(j)], 0.0);
        x.push_back(s * 3277.0 / kQ);
      }
      x.push_back(1.0);
      mo.add(x, h.correct ? 3.0 : -5.0, h.correct ? wPos : 1.0);
    }
    std::vector<int> chosen = {F - 1};
    int globals = 0, pairsChosen = 0;
    while (globals < kUnits || pairsChosen < kUnits) {
      int bestF = -1;
      double bestSse = 0;
      for (int f = 0; f < F - 1; ++f) {
        const bool isGlobal = f < 39;
        if ((isGlobal && globals == kUnits) || (!isGlobal && pairsChosen == kUnits)) continue;
        if (std::find(chosen.begin(), chosen.end(), f) != chosen.end()) continue;
        std::vector<int> trial = chosen;
        trial.push_back(f);
        double sse;
        mo.fit(trial, 1e-4, &sse);
        if (bestF < 0 || sse < bestSse) {
          bestF = f;
          bestSse = sse;
        }
      }
      chosen.push_back(bestF);
      if (bestF < 39) {
        ++globals;
        nm1.globalPick.push_back(bestF);
      } else {
        ++pairsChosen;
        nm1.pairPick.push_back(bestF - 39);
      }
    }
    std::vector<int> order;  // z order: global picks, then pair picks, then the constant
    for (int k : nm1.globalPick) order.push_back(k);
    for (int j : nm1.pairPick) order.push_back(39 + j);
    order.push_back(F - 1);
    const Vec w = mo.fit(order, 1e-4, nullptr);
    passThrough(nm1.globalPick, 39, nm1.w1, nm1.b1);
    passThrough(nm1.pairPick, 23, nm1.w2, nm1.b2);
    nm1.w4 = outputWeights({35641, 36987, -36818, 40023}, rng);
    realise(Vec(w.begin(), w.begin() + 20), w[20], nm1.w4, {7874, 7115, -4040, 4627, -2666, -2991},
            38623 / kQ, 20, nm1.w3, nm1.b3);
  }
  const NeuralTables t1{nm1.w2.data(), nm1.b2.data(), nullptr, nullptr, nm1.w1.data(), nm1.b1.data(),
                        nm1.w3.data(), nm1.b3.data(), nm1.w4.data(), 38623, 39, 20};

  // 3. Final verdicts of generated pairs under the trained hypothesis network.
  auto verdicts = [&](uint64_t range, int genuine, int impostor, int masters) {
    std::vector<Verdict> out;
    Collector vc;
    vc.scoring = &t1;
    for (int k = 0; k < genuine; ++k) {
      runMatch(synth::genuinePair(range, k), vc, nullptr, false);
      if (!vc.verdict.global.empty()) out.push_back(vc.verdict);
    }
    for (int k = 0; k < impostor; ++k) {
      runMatch(synth::impostorPair(range, k, masters), vc, nullptr, false);
      if (!vc.verdict.global.empty()) out.push_back(vc.verdict);
    }
    return out;
  };
  const std::vector<Verdict> train = verdicts(synth::kTrainMasters, genuinePairs, impostorPairs, trainMasters);
  const std::vector<Verdict> stop = verdicts(synth::kStopMasters, stopGenuine, stopImpostor, stopGenuine);

  // 4. Final model: pass-through layers (the hypothesis network's picks; non-match units read
  // counts, distances and score sums), and the decision over 39 global and 36 pooled values.
  Net nm2;
  nm2.globalPick = nm1.globalPick;
  nm2.pairPick = nm1.pairPick;
  passThrough(nm2.globalPick, 39, nm2.w1, nm2.b1);
  passThrough(nm2.pairPick, 23, nm2.w2, nm2.b2);
  const int nonMatchPick[8] = {0, 1, 3, 4, 5, 7, 8, 13};
  nm2.w2b.assign(8 * 17, 0);
  nm2.b2b = {5206, 6318, -7641, 1183, 2433, -237, -1311, -2621};
  for (int i = 0; i < 8; ++i) nm2.w2b[static_cast<size_t>(i * 17 + nonMatchPick[i])] = 65536;
  auto finalFeatures = [&](const Verdict& v) {
    Vec x(v.global);
    const Vec z = pooled(nm2, real(v.globalQ, 39, true), v.pairs);
    x.insert(x.end(), z.begin(), z.end());
    double q1[8] = {0}, q2[8] = {0};
    int lines = 0;
    for (const Vec& l : v.nonMatch) {
      if (lines == 128) break;
      double* bank = lines < 64 ? q1 : q2;
      for (int i = 0; i < 8; ++i) bank[i] += std::max(l[static_cast<size_t>(nonMatchPick[i])] + nm2.b2b[static_cast<size_t>(i)] / kQ, 0.0);
      ++lines;
    }
    const int l1 = std::min(lines, 64), l2 = std::max(lines - 64, 0);
    for (int i = 0; i < 8; ++i) {
      const double zero = std::max(nm2.b2b[static_cast<size_t>(i)] / kQ, 0.0);
      x.push_back((q1[i] + (64 - l1) * zero) / 64.0);
      x.push_back((q2[i] + (64 - l2) * zero) / 64.0);
    }
    return x;
  };
  const double svmBias = 63949 / kQ;
  Vec svm;
  double bestStop = 2.0;
  Table svm2Q;
  auto finalScore = [&](const Verdict& v, const Table& svmTable) {
    const NeuralTables t2{nm2.w2.data(), nm2.b2.data(), nm2.w2b.data(), nm2.b2b.data(), nm2.w1.data(),
                          nm2.b1.data(), nm2.w3.data(), nm2.b3.data(), nm2.w4.data(), 29631, 39, 36};
    MinutiaeNeuralMatcher2 m(t2, svmTable.data());
    for (const auto& l : v.pairsQ) m.addLocalLine(l.data());
    for (const auto& l : v.nonMatchQ) m.addLocalNonMatchLine(l.data());
    m.addGlobalLine(v.globalQ);
    return std::max(m.svmPredict(0, 0) / 100, 0);
  };
  nm2.w4 = outputWeights({}, rng);
  {
    Moments mo(75);
    double g = 0;
    for (const Verdict& v : train) g += v.genuine;
    const double wGen = g > 0 ? (train.size() - g) / g : 1.0;
    for (const Verdict& v : train) mo.add(finalFeatures(v), (v.genuine ? kGenuineTarget : kImpostorTarget) - svmBias, v.genuine ? wGen : 1.0);
    std::vector<int> all(75);
    for (int i = 0; i < 75; ++i) all[static_cast<size_t>(i)] = i;
    for (double lambda : {1e-5, 1e-4, 1e-3, 1e-2}) {
      const Vec w = mo.fit(all, lambda, nullptr);
      Table q(75);
      for (int i = 0; i < 75; ++i) q[static_cast<size_t>(i)] = q16(w[static_cast<size_t>(i)]);
      realise(Vec(w.begin() + 39, w.end()), 0.0, nm2.w4, {}, 29631 / kQ, 36, nm2.w3, nm2.b3);
      std::vector<int> gs, is;
      for (const Verdict& v : stop) (v.genuine ? gs : is).push_back(finalScore(v, q));
      const double eer = equalErrorRate(gs, is);
      std::sort(gs.begin(), gs.end());
      std::sort(is.begin(), is.end());
      std::fprintf(stderr, "lambda %g: stop-set EER %.4f (genuine median %d, lowest %d; impostor median %d, highest %d)\n",
                   lambda, eer, gs[gs.size() / 2], gs.front(), is[is.size() / 2], is.back());
      if (eer < bestStop) {
        bestStop = eer;
        svm = w;
        svm2Q = q;
      }
    }
    realise(Vec(svm.begin() + 39, svm.end()), 0.0, nm2.w4, {}, 29631 / kQ, 36, nm2.w3, nm2.b3);
  }

  // 5. The decision functions the matcher does not use: fitted on the inputs that exist here
  // (pooled values), 0 for the elastic stage's nine values.
  Table svm1w1(29, 0), svm1w2(28, 0), svm2w1(45, 0);
  {
    Moments m1(20), m2(36);
    for (const Verdict& v : train) {
      const Vec z1 = pooled(nm1, real(v.globalQ, 39, true), v.pairs);
      const Vec x = finalFeatures(v);
      m1.add(z1, v.genuine ? 1.0 : -1.0, 1.0);
      m2.add(Vec(x.begin() + 39, x.end()), v.genuine ? 1.0 : -1.0, 1.0);
    }
    std::vector<int> a20(20), a36(36);
    for (int i = 0; i < 36; ++i) a36[static_cast<size_t>(i)] = i;
    for (int i = 0; i < 20; ++i) a20[static_cast<size_t>(i)] = i;
    const Vec w1 = m1.fit(a20, 1e-3, nullptr), w2 = m2.fit(a36, 1e-3, nullptr);
    for (int i = 0; i < 20; ++i) {
      svm1w1[static_cast<size_t>(9 + i)] = q16(w1[static_cast<size_t>(i)]);
      svm1w2[static_cast<size_t>(8 + i)] = q16(w1[static_cast<size_t>(i)]);
    }
    for (int i = 0; i < 36; ++i) svm2w1[static_cast<size_t>(9 + i)] = q16(w2[static_cast<size_t>(i)]);
  }

  std::fprintf(stderr, "global features %s; pair features %s\n",
               [&] { std::string s; for (int k : nm1.globalPick) s += std::to_string(k) + " "; return s; }().c_str(),
               [&] { std::string s; for (int k : nm1.pairPick) s += std::to_string(k) + " "; return s; }().c_str());
  std::fprintf(stderr, "fixed-point stop-set EER %.4f over %zu verdicts\n", bestStop, stop.size());
  print("nmatcher1Weights2", nm1.w2);
  print("nmatcher1Bias2", nm1.b2);
  print("nmatcher1Weights1", nm1.w1);
  print("nmatcher1Bias1", nm1.b1);
  print("nmatcher1Weights3", nm1.w3);
  print("nmatcher1Bias3", nm1.b3);
  print("nmatcher1Weights4", nm1.w4);
  print("nmatcher1SvmWeights1", svm1w1);
  print("nmatcher1SvmWeights2", svm1w2);
  print("nmatcher2Weights2", nm2.w2);
  print("nmatcher2Bias2", nm2.b2);
  print("nmatcher2Weights2b", nm2.w2b);
  print("nmatcher2Bias2b", nm2.b2b);
  print("nmatcher2Weights1", nm2.w1);
  print("nmatcher2Bias1", nm2.b1);
  print("nmatcher2Weights3", nm2.w3);
  print("nmatcher2Bias3", nm2.b3);
  print("nmatcher2Weights4", nm2.w4);
  print("nmatcher2SvmWeights1", svm2w1);
  print("nmatcher2SvmWeights2", svm2Q);
  return 0;
}
