// The template classifier with its SVM predictor, and the decision-tree classifier.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "engine/spoof/QFXIsSpoofINT16.h"
#include "engine/spoof/QFXSpoofDTree.h"
#include "engine/tests/spoof/spoof_test_support.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

using namespace spooftest;

namespace {

// Writes the low byte first. The buffer grows with zeros when the word reaches past its end, and
// it never shrinks.
void PutU32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4, 0);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void PutF(std::vector<unsigned char>& b, size_t at, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  PutU32(b, at, u);
}
// The size is read again for each value, so each float lands straight after the one before it.
void AppendF(std::vector<unsigned char>& b, const std::vector<float>& v) {
  for (float f : v) PutF(b, b.size(), f);
}
// The top byte is widened to unsigned before the shift, because a byte of 128 or more would
// otherwise shift into the sign bit of an int.
uint32_t U32At(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// Lays out a 52-byte header followed by centre, projection, mask text and the two score tables.
// Words 12, 16 and 20 hold the byte lengths of the first three sections, so F = F0 = 2 gives 8 and
// 16 for the floats. A table is passed as its raw values followed by as many scores, and its
// header word counts pairs: {0, 1, 4, 0, 10, 40} is the three knots (0, 0), (1, 10) and (4, 40).
std::vector<unsigned char> Universal(uint32_t F, uint32_t F0, const std::vector<float>& centre,
                                     const std::vector<float>& projection, const std::string& mask,
                                     const std::vector<float>& table1, const std::vector<float>& table2) {
  std::vector<unsigned char> b(52, 0);
  PutU32(b, 12, 4 * F);
  PutU32(b, 16, 4 * F * F0);
  PutU32(b, 20, static_cast<uint32_t>(mask.size()));
  PutU32(b, 32, F);
  PutU32(b, 36, F0);
  PutU32(b, 40, static_cast<uint32_t>(table1.size() / 2));
  PutU32(b, 44, static_cast<uint32_t>(table2.size() / 2));
  PutU32(b, 48, 0xFEEDFEED);
  AppendF(b, centre);
  AppendF(b, projection);
  b.insert(b.end(), mask.begin(), mask.end());
  AppendF(b, table1);
  AppendF(b, table2);
  return b;
}

// Uses the same table form as above, behind a 24-byte header: four floats make two knots and a
// 40-byte buffer.
std::vector<unsigned char> SvmTable(const std::vector<float>& table) {
  std::vector<unsigned char> b(24, 0);
  PutU32(b, 16, static_cast<uint32_t>(table.size() / 2));
  PutU32(b, 20, 0xCAFECAFE);
  AppendF(b, table);
  return b;
}

// Input for SvmModel. mins and maxs hold F values each, svs holds n1 + n2 rows of F scaled values
// with the first class in front, and coef holds one value per row.
struct SvmSpec {
  uint32_t F;
  int32_t n1, n2;
  float gamma, rho;
  std::vector<float> mins, maxs, svs, coef;
};

// Header counts come from n1 and n2, not from the vector sizes, so a test can declare more support
// vectors than it supplies.
std::vector<unsigned char> SvmModel(const SvmSpec& s) {
  std::vector<unsigned char> b(52, 0);
  PutU32(b, 24, s.F);
  PutU32(b, 28, static_cast<uint32_t>(s.n1 + s.n2));
  PutU32(b, 32, static_cast<uint32_t>(s.n1));
  PutU32(b, 36, static_cast<uint32_t>(s.n2));
  PutF(b, 40, s.gamma);
  PutF(b, 44, s.rho);
  PutU32(b, 48, 0xDEADDEAD);
  AppendF(b, s.mins);
  AppendF(b, s.maxs);
  AppendF(b, s.svs);
  AppendF(b, s.coef);
  return b;
}

// The values start after the 24-byte header that Init sets up. The block from Init is copied and
// then released with FreeMem, so callers own a plain vector. The check is an EXPECT because a
// gtest ASSERT cannot be used in a function that returns a value.
std::vector<unsigned char> Template(uint32_t type, const std::vector<float>& values) {
  unsigned char* t = nullptr;
  EXPECT_EQ(QFXSpoofTemplate::Init(&t, static_cast<uint32_t>(values.size()), type), 0u);
  std::vector<unsigned char> out(t, t + 24 + 4 * values.size());
  QFXSpoofTemplate::FreeMem(t);
  for (size_t i = 0; i < values.size(); ++i) PutF(out, 24 + 4 * i, values[i]);
  return out;
}

// The classifier and the tree are shared instances that outlive a test body, so TearDown destroys
// them and the next test starts with none. The buffers are members because each test gets a new
// fixture, and with it fresh copies.
struct Classifier : ::testing::Test {
  void TearDown() override {
    DestroyQFXIsSpoof();
    DestroyQFXSpoofDTreeAPI();
  }
  // F = F0 = 2, identity projection, centre (1, 1).
  std::vector<unsigned char> universal = Universal(2, 2, {1, 1}, {1, 0, 0, 1}, "", {0, 1, 4, 0, 10, 40},
                                                   {0, 10, 0, 100});
  std::vector<unsigned char> table = SvmTable({-1, 1, 0, 1000});
  // Features range over 0 to 4, gamma is 0.5 and rho 0.25. Support vector (-1, -1) has coefficient
  // 1 and (1, 1) has -1.
  std::vector<unsigned char> svm = SvmModel({2, 1, 1, 0.5f, 0.25f, {0, 0}, {4, 4}, {-1, -1, 1, 1}, {1, -1}});
};

TEST_F(Classifier, WrongKindWordsAndShortBuffers) {
  struct Case {
    int which;  // 0 svm model, 1 universal, 2 table
    size_t kindAt;
  } cases[] = {{0, 48}, {1, 48}, {2, 20}};
  for (const Case& c : cases) {
    // Fresh copies are needed in each round, because the call writes into a buffer it refuses: its
    // first word becomes 0xFFFFFFFF, which is checked below.
    std::vector<unsigned char> s = svm, u = universal, t = table;
    std::vector<unsigned char>& spoiled = c.which == 0 ? s : (c.which == 1 ? u : t);
    // Flipping the lowest bit is enough to make the kind word wrong.
    spoiled[c.kindAt] ^= 1;
    EXPECT_EQ(GetQFXIsSpoof(s.data(), s.size(), u.data(), u.size(), t.data(), t.size()), nullptr);
    EXPECT_EQ(U32At(spoiled.data()), 0xFFFFFFFFu);
  }
  // A buffer one byte shorter than its header announces is refused, first for the universal and
  // then for the table.
  EXPECT_EQ(GetQFXIsSpoof(svm.data(), svm.size(), universal.data(), universal.size() - 1, table.data(), table.size()),
            nullptr);
  EXPECT_EQ(GetQFXIsSpoof(svm.data(), svm.size(), universal.data(), universal.size(), table.data(), table.size() - 1),
            nullptr);
  // A score table with a single knot is refused even though the buffer is complete.
  std::vector<unsigned char> onePair = Universal(2, 2, {1, 1}, {1, 0, 0, 1}, "", {0, 1}, {0, 10, 0, 100});
  EXPECT_EQ(GetQFXIsSpoof(svm.data(), svm.size(), onePair.data(), onePair.size(), table.data(), table.size()),
            nullptr);
  // Zero means there was nothing to destroy, so none of the refused calls left an instance behind.
  EXPECT_EQ(DestroyQFXIsSpoof(), 0);
  QFXIsSpoofAPIINT16* c =
      GetQFXIsSpoof(svm.data(), svm.size(), universal.data(), universal.size(), table.data(), table.size());
  ASSERT_NE(c, nullptr);
  // Once an instance exists it is returned without looking at the arguments, so null buffers are
  // accepted here. A distance of -1 stands for no match so far.
  EXPECT_EQ(GetQFXIsSpoof(nullptr, 0, nullptr, 0, nullptr, 0), c);
  EXPECT_EQ(c->GetDistanceSq(), -1.0f);
  EXPECT_EQ(DestroyQFXIsSpoof(), 1);
}

TEST_F(Classifier, UniversalEnrolmentAndSvmScores) {
  QFXIsSpoofAPIINT16* c =
      GetQFXIsSpoof(svm.data(), svm.size(), universal.data(), universal.size(), table.data(), table.size());
  ASSERT_NE(c, nullptr);
  std::vector<unsigned char> a = Template(2, {3, 1}), b = Template(2, {1, 3});
  int score = 0;
  ASSERT_EQ(c->Matcher(a.data(), static_cast<uint32_t>(a.size()), score), 0u);
  EXPECT_EQ(c->GetDistanceSq(), 2.0f);  // ((3-1)^2 + 0) / 2
  EXPECT_EQ(score, 20);                 // between (1, 10) and (4, 40)
  // The size passed must match the template exactly; one byte more gives status 3 and a score of
  // -1.
  EXPECT_EQ(c->Matcher(a.data(), static_cast<uint32_t>(a.size()) + 1, score), 3u);
  EXPECT_EQ(score, -1);
  // Matching against an enrolled template replaces the universal centre by b: ((3 - 1)^2 + (1 -
  // 3)^2) / 2 = 4, which is the last knot, so the score is 40.
  ASSERT_EQ(c->Matcher(a.data(), b.data(), static_cast<uint32_t>(a.size()), score), 0u);
  EXPECT_EQ(c->GetDistanceSq(), 4.0f);
  EXPECT_EQ(score, 40);
  // The SVM form with two templates returns 2, and it clears the score and resets the distance
  // left by the match before.
  EXPECT_EQ(c->MatcherSVM(a.data(), b.data(), score), 2u);
  EXPECT_EQ(score, 0);
  EXPECT_EQ(c->GetDistanceSq(), -1.0f);
  ASSERT_EQ(c->MatcherSVM(a.data(), static_cast<uint32_t>(a.size()), score), 0u);
  float stored;
  // The one-template SVM call also writes its result into bytes 8 to 11 of the template, so the
  // template passed in is changed.
  std::memcpy(&stored, a.data() + 8, 4);
  EXPECT_EQ(stored, c->GetDistanceSq());
  // By hand: (3, 1) scales to (0.5, -0.5); K to (-1, -1) and (1, 1), coefficients 1 and -1.
  const double k1 = std::exp(-0.5 * (2.25 + 0.25)), k2 = std::exp(-0.5 * (0.25 + 2.25));
  EXPECT_NEAR(stored, -(k1 - k2 - 0.25), 1e-6);
  std::vector<unsigned char> type0 = Template(0, {3, 1});
  EXPECT_EQ(c->Matcher(type0.data(), static_cast<uint32_t>(type0.size()), score), 3u);
}

TEST_F(Classifier, DerivedFeaturesThroughTheMask) {
  // 24 values give 144 candidates; the mask keeps candidate 0 (v0) and 24 (v0 / v6).
  std::string bits(144, '0');
  bits[0] = bits[24] = '1';
  std::string hex;
  // Each hex digit packs four flags with the first flag as the high bit. Flags 0 and 24 therefore
  // make digits 0 and 6 an 8, and the other 34 digits are 0.
  for (size_t i = 0; i < 144; i += 4) hex += "0123456789ABCDEF"[std::stoi(bits.substr(i, 4), nullptr, 2)];
  // With a zero centre and an identity projection, the distance is the mean square of the two kept
  // candidates, 2 and 2 / 4 = 0.5.
  std::vector<unsigned char> u = Universal(2, 2, {0, 0}, {1, 0, 0, 1}, hex, {0, 1, 0, 1}, {0, 1, 0, 1});
  QFXIsSpoofAPIINT16* c = GetQFXIsSpoof(svm.data(), svm.size(), u.data(), u.size(), table.data(), table.size());
  ASSERT_NE(c, nullptr);
  std::vector<float> v(24, 1.0f);
  v[0] = 2.0f;
  v[6] = 4.0f;
  std::vector<unsigned char> t = Template(1, v);
  int score = 0;
  ASSERT_EQ(c->Matcher(t.data(), static_cast<uint32_t>(t.size()), score), 0u);
  EXPECT_EQ(c->GetDistanceSq(), (4.0f + 0.25f) / 2.0f);
  // One value fewer than the mask was made for gives status 4 rather than a score.
  std::vector<unsigned char> shortT = Template(1, std::vector<float>(23, 1.0f));
  EXPECT_EQ(c->Matcher(shortT.data(), static_cast<uint32_t>(shortT.size()), score), 4u);
  uint32_t n = 0;
  float* d = DeriveFeatsFLT(v.data(), 30 - 6, &n);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(n, 144u);
  EXPECT_EQ(d[24], 0.5f);
  EXPECT_EQ(d[120 + 23], 1.0f);  // reciprocal of the last value
  // The derived array is released through the template's FreeMem, hence the cast.
  QFXSpoofTemplate::FreeMem(reinterpret_cast<unsigned char*>(d));
}

TEST(SpoofTemplateHelpers, HexFlagsDivisionAndTables) {
  // Each digit yields four flags, high bit first: A is 1010. Only capital letters count as digits,
  // so the a in a1 yields four zeros and the call still returns 0.
  struct HexCase {
    const char* text;
    std::vector<unsigned char> bits;
  } hex[] = {{"A1", {1, 0, 1, 0, 0, 0, 0, 1}}, {"a1", {0, 0, 0, 1, 0, 0, 0, 0}}, {"F", {1, 1, 1, 1}}};
  for (const HexCase& h : hex) {
    unsigned char* out = nullptr;
    const uint32_t len = static_cast<uint32_t>(std::strlen(h.text));
    ASSERT_EQ(HexToBool(h.text, len, &out), 0u);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 4 * len), h.bits) << h.text;
    QFXSpoofTemplate::FreeMem(out);
  }
  // A divisor smaller in size than 1.1921e-7 is replaced by that value with its sign kept, so 1 /
  // -1e-8 becomes 1 / -1.1921e-7. A zero numerator gives 0 even over zero.
  struct DivCase {
    float a, b, q;
  } div[] = {{1, 0, 1 / 1.1921e-7f}, {0, 0, 0}, {0, 5, 0}, {1, -1e-8f, 1 / -1.1921e-7f}, {6, 3, 2}, {1, 1e-8f, 1 / 1.1921e-7f}};
  for (const DivCase& d : div) {
    float out = -1;
    flt_Div(&out, d.a, d.b);
    EXPECT_EQ(out, d.q);
  }
  float big;
  flt_Div(&big, 1, 0);
  EXPECT_EQ(big, 8388558.0f);
  // Below the first knot the score stays at the first value, between knots it is interpolated, and
  // past the end the last slope goes on: 13 gives 2.6 + 10 x 0.1 = 3.6, which rounds to 4. A
  // result too large for the score stops at 2147483647.
  const float T[3] = {1, 2, 3}, V[3] = {0, 2.5f, 2.6f};
  struct TableCase {
    float raw;
    int32_t score;
  } tab[] = {{0.5f, 0}, {1, 0}, {2, 2}, {3, 3}, {2.5f, 3}, {4, 3}, {13, 4}, {1e30f, 2147483647}};
  for (const TableCase& t : tab) EXPECT_EQ(SpoofTableScore(T, V, 3, t.raw), t.score) << t.raw;
  const float V2[2] = {2.5f, 2.6f};
  const float T2[2] = {0, 1};
  // The sum has to be formed in more than f32, where 2.99999999 would become 3. The raw value -1
  // lies below the first knot and takes its 2.5.
  EXPECT_EQ(SpoofTableScore(T2, V2, 2, -1), 2);  // 2.5 + 0.49999999 truncates to 2
  EXPECT_EQ(SpoofTableScore(T2, V2, 2, 1), 3);
  EXPECT_EQ(SpoofTableScore(T2, V2, 2, 11), 4);  // 2.6 + 10 x 0.1 along the last slope
}

TEST(SpoofSvm, ScalingToMinusOneAndOne) {
  // One support vector at (-1, 1) with coefficient 1: a point scaling onto it decides 1.
  std::vector<unsigned char> m = SvmModel({2, 1, 0, 3.0f, 0.0f, {5, 7}, {5, 9}, {-1, 1}, {1}});
  ASSERT_EQ(SVM::Initialize(m.data(), m.size()), 0u);
  float out = 0;
  // The minimum must be tested before the maximum: a constant feature equals both, and the scaling
  // formula would divide zero by zero.
  const float atMin[2] = {5, 9};  // min = max = 5: -1 first; 9 is the maximum: 1
  ASSERT_EQ(SVM::Predict(atMin, 2, &out), 0u);
  EXPECT_EQ(out, -1.0f);
  // A feature count other than the model's, or a null input, gives status 1.
  EXPECT_EQ(SVM::Predict(atMin, 3, &out), 1u);
  EXPECT_EQ(SVM::Predict(nullptr, 2, &out), 1u);
  SVM::Close();
  EXPECT_EQ(SVM::Initialize(m.data(), m.size() - 1), 3u);
  std::vector<unsigned char> wrong = m;
  wrong[48] = 0;
  EXPECT_EQ(SVM::Initialize(wrong.data(), wrong.size()), 1u);
  // The header claims two support vectors while the data holds one, so the buffer is too short for
  // its own counts.
  std::vector<unsigned char> counts = SvmModel({2, 2, 0, 3.0f, 0.0f, {5, 7}, {5, 9}, {-1, 1}, {1}});
  EXPECT_EQ(SVM::Initialize(counts.data(), counts.size()), 3u);
  SVM::Close();
}

// ---- The reference: libsvm's own tools ----

struct LibsvmModel {
  double gamma = 0, rho = 0;
  // Kept in the order of the model file; a positive decision stands for labels[0].
  int labels[2] = {0, 0};
  int nsv[2] = {0, 0};
  std::vector<std::vector<double>> sv;
  std::vector<double> coef;
};

// Reads the text model that svm-train writes: keyword lines up to SV, then one line per support
// vector with its coefficient first. Keywords not looked for are skipped.
LibsvmModel ParseModel(const std::string& path, unsigned F) {
  LibsvmModel m;
  std::ifstream in(path);
  std::string line;
  bool svs = false;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    if (svs) {
      double c;
      s >> c;
      m.coef.push_back(c);
      // The file is sparse and leaves out zero entries, so the row starts as zeros. Indices count
      // from 1: 3:0.5 sets v[2].
      std::vector<double> v(F, 0.0);
      std::string item;
      while (s >> item) {
        const size_t colon = item.find(':');
        v[std::stoul(item.substr(0, colon)) - 1] = std::stod(item.substr(colon + 1));
      }
      m.sv.push_back(v);
      continue;
    }
    std::string key;
    s >> key;
    if (key == "gamma") s >> m.gamma;
    if (key == "rho") s >> m.rho;
    if (key == "label") s >> m.labels[0] >> m.labels[1];
    if (key == "nr_sv") s >> m.nsv[0] >> m.nsv[1];
    // Set after the mode test at the top of the loop, so the SV line itself is not read as a
    // vector.
    if (key == "SV") svs = true;
  }
  return m;
}

// Trains and predicts with the libsvm command-line tools, loads the same model into SVM, and
// compares both the class and the decision value for each test point. The tools must be reachable
// from the shell.
TEST(SpoofSvm, AgreesWithLibsvm) {
  struct Set {
    unsigned F;
    const char* gamma;
    uint64_t seed;
  } sets[] = {{2, "0.5", 1}, {3, "2", 2}, {5, "0.1", 3}};
  for (const Set& set : sets) {
    testsupport::TempDir dir;
    Rng rng(set.seed);
    const unsigned F = set.F, nTrain = 60, nTest = 40;
    std::vector<std::vector<float>> raw;
    std::vector<int> label;
    for (unsigned i = 0; i < nTrain + nTest; ++i) {
      const int y = (i % 2) ? 1 : -1;
      std::vector<float> x(F);
      // Values lie in -10 to 10 in steps of 0.01. Class 1 is moved by +3 on even features and -3
      // on odd ones; class -1 is not moved, so the classes overlap.
      for (unsigned f = 0; f < F; ++f) x[f] = static_cast<float>(rng.Range(-1000, 1000)) / 100.0f + (y > 0 ? 3.0f : 0.0f) * (f % 2 ? -1.0f : 1.0f);
      raw.push_back(x);
      label.push_back(y);
    }
    // The range is taken over training and test points together, so no test point scales outside
    // -1 to 1.
    std::vector<float> mins(F, 1e30f), maxs(F, -1e30f);
    for (const auto& x : raw)
      for (unsigned f = 0; f < F; ++f) {
        mins[f] = std::min(mins[f], x[f]);
        maxs[f] = std::max(maxs[f], x[f]);
      }
    // The points as the predictor scales them, in the f32 arithmetic it uses.
    auto scaled = [&](const std::vector<float>& x) {
      std::vector<float> s(F);
      for (unsigned f = 0; f < F; ++f)
        s[f] = x[f] == mins[f] ? -1.0f : (x[f] == maxs[f] ? 1.0f : -1.0f + 2.0f * (x[f] - mins[f]) / (maxs[f] - mins[f]));
      return s;
    };
    auto write = [&](const std::string& path, unsigned from, unsigned to) {
      std::ofstream out(path);
      // Nine significant digits carry an f32 through text unchanged, so libsvm works on the same
      // points as the predictor.
      out.precision(9);
      for (unsigned i = from; i < to; ++i) {
        out << label[i];
        const std::vector<float> s = scaled(raw[i]);
        for (unsigned f = 0; f < F; ++f) out << " " << f + 1 << ":" << s[f];
        out << "\n";
      }
    };
    write(dir.file("train"), 0, nTrain);
    write(dir.file("test"), nTrain, nTrain + nTest);
    // Type 2 is the radial kernel, the one computed by hand below. Gamma stays text, so the tool
    // gets exactly the listed value.
    ASSERT_EQ(RunCommand("svm-train -q -t 2 -g " + std::string(set.gamma) + " -c 1 '" + dir.file("train") + "' '" +
                         dir.file("model") + "'"),
              0);
    ASSERT_EQ(RunCommand("svm-predict -q '" + dir.file("test") + "' '" + dir.file("model") + "' '" +
                         dir.file("pred") + "' > /dev/null"),
              0);
    const LibsvmModel lm = ParseModel(dir.file("model"), F);
    ASSERT_EQ(lm.sv.size(), static_cast<size_t>(lm.nsv[0] + lm.nsv[1]));
    // Field by field into the support-vector layout.
    SvmSpec spec{F, lm.nsv[0], lm.nsv[1], static_cast<float>(lm.gamma), static_cast<float>(lm.rho), mins, maxs, {}, {}};
    // The file's order is kept, since the counts in the header split the rows into first and
    // second class by position.
    for (size_t s = 0; s < lm.sv.size(); ++s) {
      for (double v : lm.sv[s]) spec.svs.push_back(static_cast<float>(v));
      spec.coef.push_back(static_cast<float>(lm.coef[s]));
    }
    const std::vector<unsigned char> model = SvmModel(spec);
    ASSERT_EQ(SVM::Initialize(model.data(), model.size()), 0u);
    std::ifstream pred(dir.file("pred"));
    for (unsigned i = nTrain; i < nTrain + nTest; ++i) {
      int predicted = 0;
      pred >> predicted;
      float out = 0;
      ASSERT_EQ(SVM::Predict(raw[i].data(), F, &out), 0u);
      // Predict returns the negated decision, so the sign is turned back before it is compared
      // with libsvm's.
      const double decision = -static_cast<double>(out);
      EXPECT_EQ(decision > 0 ? lm.labels[0] : lm.labels[1], predicted) << "set " << F << " point " << i;
      const std::vector<float> s = scaled(raw[i]);
      // The reference is worked out in double from the parsed model: the sum of coefficient x
      // exp(-gamma x squared distance), less rho.
      double ref = -lm.rho;
      for (size_t v = 0; v < lm.sv.size(); ++v) {
        double d2 = 0;
        for (unsigned f = 0; f < F; ++f) d2 += (lm.sv[v][f] - s[f]) * (lm.sv[v][f] - s[f]);
        ref += lm.coef[v] * std::exp(-lm.gamma * d2);
      }
      // The fixed part of the tolerance keeps decisions close to zero from demanding an almost
      // exact match.
      EXPECT_NEAR(decision, ref, 1e-4 * std::fabs(ref) + 1e-6) << "set " << F << " point " << i;
    }
    // The loaded model is shared state, so it is closed before the next set loads its own.
    SVM::Close();
  }
}

// ---- Decision tree ----

std::vector<unsigned char> Tree(const std::vector<std::vector<int>>& rows, const std::vector<float>& thresholds) {
  // Each row gives the feature, the children below and above, then the decisions below and above;
  // thresholds needs one entry per row. Records of 12 bytes follow a 4-byte count: feature at 0,
  // threshold at 2, children at 6 and 8, decisions at 10 and 11. A child of -1 becomes two 255
  // bytes and marks a leaf side.
  std::vector<unsigned char> b;
  PutU32(b, 0, static_cast<uint32_t>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t at = 4 + 12 * i;
    b.resize(at + 12, 0);
    b[at] = static_cast<unsigned char>(rows[i][0]);
    b[at + 1] = static_cast<unsigned char>(rows[i][0] >> 8);
    PutF(b, at + 2, thresholds[i]);
    b.resize(at + 12);
    b[at + 6] = static_cast<unsigned char>(rows[i][1]);
    b[at + 7] = static_cast<unsigned char>(rows[i][1] >> 8);
    b[at + 8] = static_cast<unsigned char>(rows[i][2]);
    b[at + 9] = static_cast<unsigned char>(rows[i][2] >> 8);
    b[at + 10] = static_cast<unsigned char>(rows[i][3]);
    b[at + 11] = static_cast<unsigned char>(rows[i][4]);
  }
  return b;
}

TEST(SpoofDTree, BuiltInTreeAndItsGeneratedRows) {
  // The five given rows stand at the front.
  struct Given {
    uint16_t feature;
    float threshold;
    int16_t below, above;
    unsigned char db, da;
  } given[] = {{49, 0.60965f, 2, 3, 255, 255},
               {162, 83.5312f, 4, 5, 255, 255},
               {162, 32.5059f, 6, 7, 255, 255},
               {3, 0.471512f, 8, 9, 255, 255},
               {133, 91.2168f, -1, -1, 1, 0}};
  // A 4-byte count and 61 records of 12 bytes make 736.
  EXPECT_EQ(sizeof SpoofDTreeBuffer, 736u);
  EXPECT_EQ(U32At(SpoofDTreeBuffer), 61u);
  // Nodes are numbered from 1, so node 1 starts at byte 4 and node 2 at byte 16.
  auto rec = [](unsigned node) { return SpoofDTreeBuffer + 4 + 12 * (node - 1); };
  for (unsigned i = 0; i < 5; ++i) {
    const unsigned char* r = rec(i + 1);
    float t;
    // The threshold sits at offset 2 in its record and so may be unaligned, which is why it is
    // copied out.
    std::memcpy(&t, r + 2, 4);
    EXPECT_EQ(r[0] | (r[1] << 8), given[i].feature);
    EXPECT_EQ(t, given[i].threshold);
    EXPECT_EQ(static_cast<int16_t>(r[6] | (r[7] << 8)), given[i].below);
    EXPECT_EQ(static_cast<int16_t>(r[8] | (r[9] << 8)), given[i].above);
    EXPECT_EQ(r[10], given[i].db);
    EXPECT_EQ(r[11], given[i].da);
  }
  // A proper tree: one parent of a lower number for every node 2..61, features 1..173
  // with 173 used, 255 on child sides and 0 or 1 on leaf sides.
  std::vector<int> parents(62, 0);
  bool uses173 = false;
  for (unsigned n = 1; n <= 61; ++n) {
    const unsigned char* r = rec(n);
    const unsigned feature = r[0] | (r[1] << 8);
    EXPECT_GE(feature, 1u);
    EXPECT_LE(feature, 173u);
    uses173 = uses173 || feature == 173;
    for (int side = 0; side < 2; ++side) {
      const int child = static_cast<int16_t>(r[6 + 2 * side] | (r[7 + 2 * side] << 8));
      if (child == -1) {
        EXPECT_TRUE(r[10 + side] == 0 || r[10 + side] == 1) << n;
      } else {
        // These stop the test because child is used as an index just below. A child numbered above
        // its parent also rules out cycles, so with one parent each, nodes 2 to 61 all hang from
        // node 1.
        ASSERT_GT(child, static_cast<int>(n));
        ASSERT_LE(child, 61);
        ++parents[child];
        EXPECT_EQ(r[10 + side], 255) << n;
      }
    }
  }
  for (unsigned n = 2; n <= 61; ++n) EXPECT_EQ(parents[n], 1) << n;
  EXPECT_TRUE(uses173);
  // The generator makes the committed source again, byte for byte.
  testsupport::TempDir dir;
  // Runs the generator from the source tree and compares its output with the committed file, so a
  // hand edit to that file fails here, as does a generator change that alters the output.
  ASSERT_EQ(RunCommand("'" + PythonPath() + "' '" + SourceDir() + "/tools/gen/quintor_gen.py' dtree --seed 36 -o '" +
                       dir.file("t.cpp") + "'"),
            0);
  EXPECT_EQ(ReadBytes(dir.file("t.cpp")), ReadBytes(SourceDir() + "/engine/spoof/SpoofDTreeBuffer.cpp"));

  QFXSpoofDTreeAPI* api = GetQFXSpoofDTreeAPI();
  ASSERT_NE(api, nullptr);
  auto* tree = static_cast<QFXSpoofDTree*>(api);
  EXPECT_EQ(tree->NodeCount(), 61u);
  // Records number features from 1 while this index counts from 0, so feature 173 reads f[172] and
  // a traversal needs at least 173 values.
  EXPECT_EQ(tree->LargestFeature(), 172u);
  std::vector<float> f(173, 0.0f);
  bool spoof = true;
  EXPECT_EQ(tree->TraverseTreeAndGetDecision(f.data(), 172, spoof), 3u);
  EXPECT_EQ(tree->TraverseTreeAndGetDecision(f.data(), 173, spoof), 0u);
  EXPECT_EQ(tree->TraverseTreeAndGetDecision(f.data(), 0, spoof), 3u);
  std::vector<unsigned char> t = Template(1, f);
  EXPECT_EQ(api->IsSpoof(t.data(), t.size(), spoof), 0u);
  // The tree also checks the template's size and refuses type 0, both with status 3.
  EXPECT_EQ(api->IsSpoof(t.data(), t.size() - 1, spoof), 3u);
  std::vector<unsigned char> t0 = Template(0, f);
  EXPECT_EQ(api->IsSpoof(t0.data(), t0.size(), spoof), 3u);
  EXPECT_EQ(DestroyQFXSpoofDTreeAPI(), 1);
  EXPECT_EQ(DestroyQFXSpoofDTreeAPI(), 0);
}

// A value goes below only when it is less than the threshold, so a tie goes above, and so does
// NaN, which compares false. Of the decision bytes tried, only 1 means spoof; 0, 2 and 255 do not.
TEST(SpoofDTree, TiesNaNAndDecisionBytes) {
  // Node 1 on feature 2 at 0.5: below to node 2 (feature 1 at 0), at or above a leaf.
  QFXSpoofDTree tree;
  struct Case {
    int aboveDecision;
    float f2;
    bool spoof;
  } cases[] = {{1, 0.5f, true}, {1, std::numeric_limits<float>::quiet_NaN(), true}, {2, 0.5f, false},
               {255, 0.7f, false}, {0, 0.7f, false}};
  for (const Case& c : cases) {
    const std::vector<unsigned char> b = Tree({{2, 2, -1, 255, c.aboveDecision}, {1, -1, -1, 1, 0}}, {0.5f, 0.0f});
    ASSERT_EQ(tree.SetDTree(b.data(), b.size()), 0u);
    const float f[2] = {-1.0f, c.f2};
    // Starts as the opposite of the expected answer, so the call has to write it.
    bool spoof = !c.spoof;
    ASSERT_EQ(tree.TraverseTreeAndGetDecision(f, 2, spoof), 0u);
    EXPECT_EQ(spoof, c.spoof) << c.aboveDecision;
  }
  // The tree of the last case is still loaded, and its above leaf is 0. A true result can only
  // come through node 2: 0.25 is below 0.5, then -1 is below 0.
  const float below[2] = {-1.0f, 0.25f};
  bool spoof = false;
  ASSERT_EQ(tree.TraverseTreeAndGetDecision(below, 2, spoof), 0u);
  EXPECT_TRUE(spoof);  // node 2's below leaf
}

TEST(SpoofDTree, SpoiledBuffersKeepTheTree) {
  QFXSpoofDTree tree;
  // Three nodes, a count that none of the refused buffers declares, so NodeCount shows whether the
  // loaded tree survived.
  const std::vector<unsigned char> good = Tree({{1, 2, 3, 255, 255}, {1, -1, -1, 1, 0}, {1, -1, -1, 0, 1}}, {0, -1, 1});
  ASSERT_EQ(tree.SetDTree(good.data(), good.size()), 0u);
  struct Case {
    const char* name;
    std::vector<unsigned char> buffer;
  } cases[] = {
      {"child 0", Tree({{1, 0, -1, 255, 0}}, {0})},
      {"child past N", Tree({{1, 2, -1, 255, 0}}, {0})},
      {"child -2", Tree({{1, -2, -1, 255, 0}}, {0})},
      {"cycle to the root", Tree({{1, 2, -1, 255, 0}, {1, -1, 1, 0, 255}}, {0, 0})},
      {"self", Tree({{1, 1, -1, 255, 0}}, {0})},
      {"records past the buffer", [] {
         std::vector<unsigned char> b = Tree({{1, -1, -1, 1, 0}}, {0});
         // The count now claims two records, 28 bytes in all, while the buffer holds 16.
         PutU32(b, 0, 2);
         return b;
       }()},
      {"no count", {1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree.SetDTree(c.buffer.data(), c.buffer.size()), 3u) << c.name;
    EXPECT_EQ(tree.NodeCount(), 3u) << c.name;
  }
  EXPECT_EQ(tree.SetDTree(nullptr, 0), 3u);
  EXPECT_EQ(tree.NodeCount(), 3u);
  // Two parents of one node are no cycle.
  const std::vector<unsigned char> shared = Tree({{1, 2, 2, 255, 255}, {1, -1, -1, 1, 0}}, {0, 0});
  EXPECT_EQ(tree.SetDTree(shared.data(), shared.size()), 0u);
  // A count of zero loads without error, but there is no node to start from, so the traversal
  // returns 3.
  const std::vector<unsigned char> empty = Tree({}, {});
  EXPECT_EQ(tree.SetDTree(empty.data(), empty.size()), 0u);
  const float f[1] = {0};
  bool spoof = false;
  EXPECT_EQ(tree.TraverseTreeAndGetDecision(f, 1, spoof), 3u);
}

}  // namespace

}  // namespace READER_UNITY_ID
