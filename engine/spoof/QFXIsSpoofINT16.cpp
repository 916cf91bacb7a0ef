/*
 * Scores a spoof template by reducing it to a short projected vector, comparing that vector with a
 * reference and mapping the result to an integer through a piecewise-linear table. A template's
 * values are either used directly or expanded into quotients and reciprocals and then picked by a
 * hex mask, before a matrix from the universal model projects them. The reference is the stored
 * centre, a second template or an SVM, and each has its own table. One classifier object is shared
 * through GetQFXIsSpoof and keeps pointers into the model buffers, so these must stay in place
 * while it is used. The SVM lives in file-scope state that is loaded and dropped around each SVM
 * match.
 */
#include "engine/spoof/QFXIsSpoofINT16.h"

#include <cmath>
#include <cstring>
#include <functional>

#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXNumeric.h"
#include "engine/runtime/ByteReader.h"

namespace {

constexpr uint32_t kUniversalKind = 0xFEEDFEED;
constexpr uint32_t kSvmKind = 0xDEADDEAD;
constexpr uint32_t kTableKind = 0xCAFECAFE;
// The kind word is the last word of its header, hence the reads at 48 in a 52-byte header and at
// 20 in a 24-byte one.
constexpr uint32_t kUniversalHeader = 52;
constexpr uint32_t kSvmHeader = 52;
constexpr uint32_t kTableHeader = 24;
constexpr float kEps = 1.1921e-7f;

// Needs n of at least 2 and ascending thresholds. Input at or below T(0) is held at V(0), while
// input above the last threshold continues the line of the last two points. With T = {0, 10, 20}
// and V = {0, 50, 100}, raw 15 gives 75 and raw 30 gives 150.
template <class Get>
int32_t TableScore(Get T, Get V, uint32_t n, float raw) {
  float result;
  if (raw > T(n - 1)) {
    const float slope = (V(n - 1) - V(n - 2)) / (T(n - 1) - T(n - 2));
    // Evaluates raw * slope + (V(n-2) - T(n-2) * slope), the same line as in the inner segments
    // but anchored at the second-last point.
    result = std::fma(raw, slope, std::fma(-T(n - 2), slope, V(n - 2)));
  } else if (raw <= T(0)) {
    result = V(0);
  } else {
    // The search keeps T(lo) < raw <= T(hi), which the two branches above establish for the full
    // range. It ends with neighbouring indices, so for raw 15 in the example lo moves to 1 and hi
    // stays 2.
    uint32_t lo = 0, hi = n - 1;
    while (hi - lo > 1) {
      const uint32_t mid = (lo + hi) / 2;
      if (raw > T(mid)) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    // Equal thresholds would divide by zero, and equal values need no slope.
    if (T(lo) == T(hi) || V(lo) == V(hi)) {
      result = V(lo);
    } else {
      const float slope = (V(hi) - V(lo)) / (T(hi) - T(lo));
      result = std::fma(raw - T(lo), slope, V(lo));
    }
  }
  // The sum is made in double, which holds 2147483647 exactly, so a large extrapolated result
  // saturates there before the conversion.
  const double rounded = static_cast<double>(result) + 0.49999999;
  if (rounded > 2147483647.0) return 2147483647;
  return QFX::FloatToInt32(rounded);
}

// The table of n thresholds then n values at `at` in the buffer; false when it runs past.
bool ByteTableScore(QN::ByteReader in, size_t at, uint32_t n, float raw, int& score) {
  auto T = [&in, at](uint32_t i) { return in.LeF32At(at + 4ull * i); };
  auto V = [&in, at, n](uint32_t i) { return in.LeF32At(at + 4ull * n + 4ull * i); };
  // The reader is a by-value copy, so a failed read does not disturb the caller's reader. The
  // score is stored after the reads have been checked, which leaves it untouched on failure.
  const int32_t s = TableScore<std::function<float(uint32_t)>>(T, V, n, raw);
  if (in.Ok()) score = s;
  return in.Ok();
}

// Clamps a 64-bit size where size_t is narrower, instead of letting the cast wrap to a small
// number.
size_t SizeOf(uint64_t size) { return size > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(size); }

}  // namespace

int32_t SpoofTableScore(const float* T, const float* V, uint32_t n, float raw) {
  // Two points are the minimum because the lookup reads index n - 2 when it extrapolates.
  if (T == nullptr || V == nullptr || n < 2) return -1;
  return TableScore<std::function<float(uint32_t)>>([T](uint32_t i) { return T[i]; },
                                                    [V](uint32_t i) { return V[i]; }, n, raw);
}

// ---------------------------------------------------------------- spoof templates

uint32_t QFXSpoofTemplate::Init(unsigned char** out, uint32_t n, uint32_t type) {
  if (out == nullptr) return 3;
  // Four bytes are reserved per value whatever the type. The product is formed in 64 bits and must
  // fit the 32-bit length word at offset 4; n = 887 stores 3548.
  const uint64_t bytes = kHeaderBytes + 4ull * n;
  if (4ull * n > 0xFFFFFFFFull) return 3;
  auto* t = static_cast<unsigned char*>(QFX::AllocZeroed(bytes, 1));
  if (t == nullptr) return 1;
  QN::ByteWriter header(t, bytes);
  // The length at offset 4 and the header size at offset 20 are what SizesAdd later sums against
  // the buffer length. The float at offset 8 is the slot MatcherSVM overwrites with its decision
  // value.
  header.Le32(type).Le32(4u * n).LeF32(0.0f).LeF32(100.0f).Le32(0).Le32(kHeaderBytes);
  *out = t;
  return 0;
}

// Returns pointers into the template, not copies, so they last as long as tpl does. Type 0 counts
// 2-byte values and other types count 4-byte ones. The second pointer lands n bytes into the data
// for type 0 and 2n bytes otherwise, halfway in both cases: 3548 data bytes of type 1 give n = 887
// and a second pointer 1774 bytes past the header. Each output may be null.
uint32_t QFXSpoofTemplate::GetFeatures(const unsigned char* tpl, uint64_t size, const void** values,
                                       const void** second, uint32_t* count) {
  if (tpl == nullptr || size < kHeaderBytes) return 3;
  QN::ByteReader in(tpl, SizeOf(size));
  const uint32_t type = in.Le32(), length = in.Le32();
  if (!in.Ok() || uint64_t{kHeaderBytes} + length > size) return 3;
  const uint32_t n = length / (type != 0 ? 4 : 2);
  if (values) *values = tpl + kHeaderBytes;
  if (second) *second = tpl + kHeaderBytes + static_cast<uint64_t>(n) * (type != 0 ? 2 : 1);
  if (count) *count = n;
  return 0;
}

// The amount copied comes from the template's own length word, so data must hold at least that
// many bytes. Init has to have written the header first.
uint32_t QFXSpoofTemplate::SetFeatures(unsigned char* tpl, uint64_t size, const void* data) {
  if (tpl == nullptr || data == nullptr || size < kHeaderBytes) return 3;
  QN::ByteReader in(tpl, SizeOf(size));
  const uint32_t length = in.Le32At(4);
  if (!in.Ok() || uint64_t{kHeaderBytes} + length > size) return 3;
  std::memcpy(tpl + kHeaderBytes, data, length);
  return 0;
}

uint32_t QFXSpoofTemplate::FreeMem(unsigned char* tpl) {
  QFX::FreeBuffer(tpl);
  return 0;
}

// ---------------------------------------------------------------- feature helpers

uint32_t HexToBool(const char* text, uint32_t length, unsigned char** out) {
  // Each hex digit becomes four bytes of 0 or 1, highest bit first: "A3" gives 1,0,1,0,0,0,1,1.
  // Characters outside 0-9 and A-F, lower case included, are skipped without leaving a gap, so the
  // unused bytes stay zero at the tail. A null text gives an all-zero buffer. The caller frees the
  // result.
  if (out == nullptr) return 3;
  auto* bits = static_cast<unsigned char*>(QFX::AllocZeroed(4ull * length, 1));
  if (bits == nullptr) return 1;
  uint64_t at = 0;
  for (uint32_t i = 0; text != nullptr && i < length; ++i) {
    const char c = text[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    for (int b = 3; b >= 0; --b) bits[at++] = static_cast<unsigned char>((v >> b) & 1);
  }
  *out = bits;
  return 0;
}

// A zero numerator gives 0 whatever the denominator. Otherwise a denominator closer to zero than
// kEps is replaced by kEps with its sign kept, so 1 / 0 becomes about 8.39e6 and not infinity.
void flt_Div(float* out, float a, float b) {
  if (a == 0.0f) {
    *out = 0.0f;
  } else if (b > -kEps && b < 0.0f) {
    *out = a / -kEps;
  } else if (b >= 0.0f && b < kEps) {
    *out = a / kEps;
  } else {
    *out = a / b;
  }
}

namespace {

constexpr uint32_t kLeading = 24;

// The fixed groups of the leading values: four of six and three of eight, every ordered
// pair of distinct groups, element by element.
template <class Emit>
void ForEachQuotient(Emit emit) {
  // Emits 12 ordered pairs of 6 elements and then 6 ordered pairs of 8, 120 quotients in all. The
  // emission order fixes the position of each candidate and therefore which mask bit selects it,
  // so it must not change.
  for (uint32_t a = 0; a < 4; ++a)
    for (uint32_t b = 0; b < 4; ++b)
      if (a != b)
        for (uint32_t j = 0; j < 6; ++j) emit(6 * a + j, 6 * b + j);
  for (uint32_t a = 0; a < 3; ++a)
    for (uint32_t b = 0; b < 3; ++b)
      if (a != b)
        for (uint32_t j = 0; j < 8; ++j) emit(8 * a + j, 8 * b + j);
}

}  // namespace

float* DeriveFeatsFLT(const float* values, uint32_t n, uint32_t* outCount) {
  if (values == nullptr || n < kLeading || n > 0x7FFFFF00u) return nullptr;
  // The layout is n copied values, 120 quotients and n - 24 reciprocals, which sums to 2n + 96; n
  // = 887 gives 1870. The upper limit on n keeps this sum inside 32 bits.
  const uint32_t total = 2 * n + 96;
  float* c = QFX::AllocZeroedElements<float>(total);
  if (c == nullptr) return nullptr;
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) c[k++] = values[i];
  ForEachQuotient([&](uint32_t a, uint32_t b) { flt_Div(&c[k++], values[a], values[b]); });
  // Values below 1e-7, negative ones included, get the fixed 1e7 in place of a reciprocal.
  for (uint32_t i = kLeading; i < n; ++i) c[k++] = values[i] < 1e-7f ? 1e7f : 1.0f / values[i];
  if (outCount) *outCount = total;
  return c;
}

// Fixed-point counterpart of DeriveFeatsFLT with the same candidate order, each result being a
// mantissa and a shift. The caller provides both arrays with room for 2n + 96 entries, since no
// capacity is passed in.
uint32_t DeriveFeatsINT16(const short* values, uint32_t n, short* mant, int* shift, uint32_t* outCount) {
  if (values == nullptr || mant == nullptr || shift == nullptr || n < kLeading || n > 0x7FFFFF00u) return 3;
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    mant[k] = values[i];
    shift[k++] = 0;
  }
  ForEachQuotient([&](uint32_t a, uint32_t b) {
    short num = values[a], den = values[b];
    // Unlike the float version, a zero denominator gives 0 here, so MyDiv is not called with one.
    if (num == 0 || den == 0) {
      mant[k] = 0;
      shift[k] = 0;
    } else {
      QFXMathINT16::MyDiv(&mant[k], &shift[k], &num, &den);
    }
    ++k;
  });
  for (uint32_t i = kLeading; i < n; ++i) {
    // Zero and negative values have no usable reciprocal and take the largest 16-bit mantissa.
    if (values[i] <= 0) {
      mant[k] = 32767;
      shift[k] = 0;
    } else {
      QFXMathINT16::GetInvLUTNewt(&mant[k], &shift[k], values[i]);
    }
    ++k;
  }
  if (outCount) *outCount = k;
  return 0;
}

uint32_t DeriveFeatsINT16(const short* values, uint32_t n, short* mant, int* shift) {
  return DeriveFeatsINT16(values, n, mant, shift, nullptr);
}

// ---------------------------------------------------------------- SVM

namespace {

struct SvmModel {
  uint32_t F = 0, L = 0, n1 = 0, n2 = 0;
  float gamma = 0.0f, rho = 0.0f;
  int kernelType = 2;
  float* minimum = nullptr;
  float* maximum = nullptr;
};

// These globals describe one loaded model and are replaced or cleared together. Initialize,
// predict and Close all work on them, so a second load discards the first model.
SvmModel* pSVM_Model = nullptr;
float* pSVMNode = nullptr;  // L support vectors of F values
float* pSVMCoef = nullptr;
uint32_t nSVMNumNodes = 0;
float* pSVM = nullptr;  // kernel values of the current prediction

// Returns exp(-gamma * squared distance), 1 for identical vectors. The kernel type stays at its
// default of 2 because Initialize does not read one from the model. A NaN exponent counts as no
// similarity.
float Rbf(const float* x, const float* y, uint32_t F, float gamma, int kernelType) {
  if (kernelType != 2) return -1.0f;
  float sum = 0.0f;
  for (uint32_t i = 0; i < F; ++i) {
    const float d = x[i] - y[i];
    sum = std::fma(d, d, sum);
  }
  const float e = -gamma * sum;
  if (std::isnan(e)) return 0.0f;
  return static_cast<float>(std::exp(static_cast<double>(e)));
}

}  // namespace

// Drops the loaded model first, so a failed call leaves none loaded. Gives 3 for a missing, short
// or inconsistent model, 1 for a wrong kind word and 2 for a failed allocation.
uint32_t SVM::Initialize(const unsigned char* model, uint64_t size) {
  Close();
  if (model == nullptr || size < kSvmHeader) return 3;
  QN::ByteReader in(model, size > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(size));
  if (in.Le32At(48) != kSvmKind) return 1;
  const uint32_t F = in.Le32At(24), L = in.Le32At(28);
  const int32_t n1 = static_cast<int32_t>(in.Le32At(32)), n2 = static_cast<int32_t>(in.Le32At(36));
  // The signed casts turn counts above 2147483647 negative so that they are refused. The two class
  // counts must add up to L, because prediction walks the coefficients as n1 followed by n2.
  if (F == 0 || n1 < 0 || n2 < 0 || uint64_t(uint32_t(n1)) + uint32_t(n2) != L) return 3;
  // 128-bit so that no product of header counts wraps below the buffer size.
  using U128 = unsigned __int128;
  // After the header come F minima, F maxima, L rows of F values and L coefficients. F = 2 and L =
  // 3 need 52 + 16 + 24 + 12 = 104 bytes.
  const U128 need = U128{kSvmHeader} + U128{8} * F + U128{4} * L * F + U128{4} * L;
  if (need > size) return 3;
  auto* m = new SvmModel();
  float* mins = QFX::AllocZeroedElements<float>(F);
  float* maxs = QFX::AllocZeroedElements<float>(F);
  float* nodes = QFX::AllocZeroedElements<float>(uint64_t{L} * F);
  float* coef = QFX::AllocZeroedElements<float>(L);
  float* kv = QFX::AllocZeroedElements<float>(L);
  if (m == nullptr || !mins || !maxs || !nodes || !coef || !kv) {
    delete m;
    QFX::FreeBuffer(mins);
    QFX::FreeBuffer(maxs);
    QFX::FreeBuffer(nodes);
    QFX::FreeBuffer(coef);
    QFX::FreeBuffer(kv);
    return 2;
  }
  m->F = F;
  m->L = L;
  m->n1 = static_cast<uint32_t>(n1);
  m->n2 = static_cast<uint32_t>(n2);
  m->gamma = in.LeF32At(40);
  m->rho = in.LeF32At(44);
  m->minimum = mins;
  m->maximum = maxs;
  // All inside `need`, checked above.
  in.Seek(kSvmHeader);
  for (uint32_t i = 0; i < F; ++i) mins[i] = in.LeF32();
  for (uint32_t i = 0; i < F; ++i) maxs[i] = in.LeF32();
  for (uint64_t i = 0; i < uint64_t{L} * F; ++i) nodes[i] = in.LeF32();
  for (uint32_t i = 0; i < L; ++i) coef[i] = in.LeF32();
  // The globals are set once everything is loaded, so no failure path above leaves them pointing
  // at freed buffers.
  pSVM_Model = m;
  pSVMNode = nodes;
  pSVMCoef = coef;
  nSVMNumNodes = L;
  pSVM = kv;
  return 0;
}

uint32_t SVM::Predict(const float* features, uint32_t n, float* out) {
  if (features == nullptr || out == nullptr) return 1;
  return svmPredictorLib::cSVM::predict(features, n, out);
}

void SVM::Close() {
  // SvmModel has no destructor, so its two range arrays must be freed before the struct is
  // deleted.
  if (pSVM_Model != nullptr) {
    QFX::FreeBuffer(pSVM_Model->minimum);
    QFX::FreeBuffer(pSVM_Model->maximum);
  }
  delete pSVM_Model;
  QFX::FreeBuffer(pSVMNode);
  QFX::FreeBuffer(pSVMCoef);
  QFX::FreeBuffer(pSVM);
  pSVM_Model = nullptr;
  pSVMNode = pSVMCoef = pSVM = nullptr;
  nSVMNumNodes = 0;
}

uint32_t SVM::FeatureCount() { return pSVM_Model ? pSVM_Model->F : 0; }

uint32_t svmPredictorLib::cSVM::predict(const float* features, uint32_t n, float* out) {
  const SvmModel* m = pSVM_Model;
  // The count must equal the model's F, because it is also the stride through the support vectors.
  if (m == nullptr || features == nullptr || out == nullptr || n != m->F) return 1;
  float* x = QFX::AllocZeroedElements<float>(n);
  if (x == nullptr) return 1;
  for (uint32_t i = 0; i < n; ++i) {
    const float v = features[i], lo = m->minimum[i], hi = m->maximum[i];
    // Maps the training range to -1..1 without clamping: for a range of 0 to 10, 5 gives 0 and 12
    // gives 1.4. Testing equality first also avoids 0 / 0 when a feature's minimum and maximum
    // coincide and the value matches them.
    if (v == lo) {
      x[i] = -1.0f;
    } else if (v == hi) {
      x[i] = 1.0f;
    } else {
      x[i] = -1.0f + 2.0f * (v - lo) / (hi - lo);
    }
  }
  // The kernel values go into the shared pSVM buffer, so two predictions must not overlap. The row
  // offset is computed in 64 bits to keep s * n from wrapping.
  for (uint32_t s = 0; s < nSVMNumNodes; ++s) pSVM[s] = Rbf(x, pSVMNode + uint64_t{s} * n, n, m->gamma, m->kernelType);
  // One pair of classes: the first class's vectors, then the second's, less rho.
  float sum = 0.0f;
  for (uint32_t s = 0; s < m->n1; ++s) sum += pSVMCoef[s] * pSVM[s];
  for (uint32_t s = m->n1; s < m->n1 + m->n2; ++s) sum += pSVMCoef[s] * pSVM[s];
  sum -= m->rho;
  QFX::FreeBuffer(x);
  *out = -sum;
  return 0;
}

// ---------------------------------------------------------------- the classifier

namespace {
QFXIsSpoofINT16* g_pIsSpoof = nullptr;

// The template's data length and header length make up its `length` bytes.
bool SizesAdd(const unsigned char* tpl, uint32_t length) {
  QN::ByteReader in(tpl, length);
  return uint64_t{in.Le32At(4)} + in.Le32At(20) == length && in.Ok();
}
}  // namespace

QFXIsSpoofINT16::QFXIsSpoofINT16(unsigned char* svmModel, uint64_t svmSize, unsigned char* universalModel,
                                 uint64_t universalSize, unsigned char* svmTable, uint64_t tableSize)
    : svmModel_(svmModel), svmSize_(svmSize) {
  // A wrong kind word is marked in the buffer's first word.
  auto kindIs = [](unsigned char* buffer, uint64_t size, uint32_t header, size_t at, uint32_t kind) {
    if (buffer == nullptr || size < header) return false;
    if (QN::ByteReader(buffer, SizeOf(size)).Le32At(at) == kind) return true;
    QN::ByteWriter(buffer, SizeOf(size)).Le32(0xFFFFFFFFu);
    return false;
  };
  // The call stands left of && so that all three buffers are checked, and marked if wrong, even
  // after an earlier one failed.
  bool ok = kindIs(universalModel, universalSize, kUniversalHeader, 48, kUniversalKind);
  ok = kindIs(svmTable, tableSize, kTableHeader, 20, kTableKind) && ok;
  ok = kindIs(svmModel, svmSize, kSvmHeader, 48, kSvmKind) && ok;
  if (!ok) return;
  QN::ByteReader universal(universalModel, SizeOf(universalSize));
  universal.Seek(12);
  const uint64_t S1 = universal.Le32(), S2 = universal.Le32(), S3 = universal.Le32();  // in order
  universal.Seek(32);
  F_ = universal.Le32();
  F0_ = universal.Le32();
  n1_ = universal.Le32();
  n2_ = universal.Le32();
  using U128 = unsigned __int128;
  // Sections follow the header as centre, projection, mask text and two score tables of 8 bytes
  // per pair. With S1 = 8, S2 = 24, S3 = 4 and n1 = n2 = 2 they start at 52, 60, 84, 88 and 104,
  // and the model needs 120 bytes.
  const U128 need = U128{kUniversalHeader} + S1 + S2 + S3 + U128{8} * n1_ + U128{8} * n2_;
  if (!universal.Ok() || F_ == 0 || F0_ == 0 || S1 < 4ull * F_ || U128{S2} < U128{4} * F_ * F0_ || n1_ < 2 ||
      n2_ < 2 || need > universalSize) {
    return;
  }
  QN::ByteReader table(svmTable, SizeOf(tableSize));
  n3_ = table.Le32At(16);
  if (!table.Ok() || n3_ < 2 || kTableHeader + 8ull * n3_ > tableSize) return;
  universal_ = QN::ByteReader(universalModel, SizeOf(universalSize));
  table_ = table;
  centre_ = kUniversalHeader;
  projection_ = centre_ + S1;
  maskText_ = reinterpret_cast<const char*>(universalModel + projection_ + S2);
  maskLength_ = static_cast<uint32_t>(S3);
  table1_ = projection_ + S2 + S3;
  table2_ = table1_ + 8ull * n1_;
  table3_ = kTableHeader;
  // Set last, after every offset is in place; Tplate2Class refuses to work without it.
  valid_ = true;
}

// Computes the 1 x F row vector raw * P, with P stored as F0 rows of F floats. raw must hold at
// least F0 values. The reader is copied so that seeking does not move the shared one.
uint32_t QFXIsSpoofINT16::XformFeats(const float* raw, QFXMatrix<float>& v) {
  QFXMatrix<float> x, P;
  x.Init(1, F0_, nullptr);
  P.Init(F0_, F_, nullptr);
  v.Init(1, F_, nullptr);
  if (x.real == nullptr || P.real == nullptr || v.real == nullptr) return 4;
  std::memcpy(x.real, raw, sizeof(float) * F0_);
  QN::ByteReader in = universal_;
  in.Seek(projection_);
  for (uint64_t i = 0; i < uint64_t{F_} * F0_; ++i) P.real[i] = in.LeF32();
  if (!in.Ok()) return 3;
  return x.MatMultBy(&P, &v) ? 0 : 4;
}

// Turns a template into its projected vector. Type 0 is refused, type 2 already holds the selected
// values, and other types go through derivation and the mask. Gives 3 for bad input, 1 for a
// failed allocation here and 4 when counts do not fit or a later step fails.
uint32_t QFXIsSpoofINT16::Tplate2Class(const unsigned char* tpl, uint64_t size, QFXMatrix<float>& v) {
  uint32_t count = 0;
  if (!valid_ || QFXSpoofTemplate::GetFeatures(tpl, size, nullptr, nullptr, &count) != 0) return 3;
  QN::ByteReader in(tpl, SizeOf(size));
  const uint32_t type = in.Le32();
  if (type == 0) return 3;
  float* vals = QFX::AllocZeroedElements<float>(count);
  if (vals == nullptr) return 1;
  in.Seek(QFXSpoofTemplate::kHeaderBytes);
  for (uint32_t i = 0; i < count; ++i) vals[i] = in.LeF32();
  if (!in.Ok()) {
    QFX::FreeBuffer(vals);
    return 3;
  }
  uint32_t result = 0;
  float* raw = nullptr;
  if (type == 2) {
    if (count < F0_) {
      result = 4;
    } else {
      // Ownership moves to raw, so the two frees at the end do not release the same buffer twice.
      // Values beyond the first F0 are ignored.
      raw = vals;
      vals = nullptr;
    }
  } else {
    uint32_t C = 0;
    float* cand = DeriveFeatsFLT(vals, count, &C);
    unsigned char* mask = nullptr;
    if (cand == nullptr) {
      result = 4;
    } else if (HexToBool(maskText_, maskLength_, &mask) != 0) {
      result = 1;
    } else {
      raw = QFX::AllocZeroedElements<float>(F0_);
      if (raw == nullptr) {
        result = 1;
      } else {
        // Mask bytes are counted from the end of the mask, aligned with the candidates.
        const int64_t maskBytes = 4ll * maskLength_;
        uint64_t kept = 0;
        for (uint32_t j = 0; j < C; ++j) {
          // With 1870 candidates and 468 hex digits the mask has 1872 bytes, so candidate 0 reads
          // byte 2. If the mask is shorter than the candidates, the leading ones have no byte and
          // are dropped.
          const int64_t at = maskBytes - C + j;
          if (at < 0 || mask[at] == 0) continue;
          // Counting goes on past F0 while storing stops, so a mask that selects too many is
          // detected without writing beyond raw.
          if (kept < F0_) raw[kept] = cand[j];
          ++kept;
        }
        if (kept != F0_) result = 4;
      }
    }
    QFX::FreeBuffer(cand);
    QFX::FreeBuffer(mask);
  }
  if (result == 0) result = XformFeats(raw, v);
  QFX::FreeBuffer(vals);
  QFX::FreeBuffer(raw);
  return result;
}

// Stores the mean, not the sum, of the squared differences: (1, 2) against (3, 2) gives 4 / 2 = 2.
// The subtraction runs on a copy, so a keeps its values.
uint32_t QFXIsSpoofINT16::DistanceSq(QFXMatrix<float>& a, QFXMatrix<float>& b) {
  if (a.count == 0 || a.count != b.count || a.real == nullptr || b.real == nullptr) return 4;
  QFXMatrix<float> d(a);
  if (d.real == nullptr || !d.Subtract(&b)) return 4;
  float sum = 0.0f;
  for (uint32_t i = 0; i < d.count; ++i) sum = std::fma(d.real[i], d.real[i], sum);
  dist_ = sum / static_cast<float>(d.count);
  return 0;
}

uint32_t QFXIsSpoofINT16::DistanceSq(QFXMatrix<float>&) {
  dist_ = -1.0f;
  return 0;
}

// Compares one template with the model's centre through the first table. The score stays -1 on
// failure.
uint32_t QFXIsSpoofINT16::Matcher(const unsigned char* tpl, uint32_t length, int& score) {
  score = -1;
  if (tpl == nullptr || length < QFXSpoofTemplate::kHeaderBytes) return 3;
  if (!SizesAdd(tpl, length)) return 3;
  QFXMatrix<float> v, centre;
  const uint32_t r = Tplate2Class(tpl, length, v);
  if (r != 0) return r;
  centre.Init(1, F_, nullptr);
  if (centre.real == nullptr) return 4;
  QN::ByteReader in = universal_;
  in.Seek(centre_);
  for (uint32_t i = 0; i < F_; ++i) centre.real[i] = in.LeF32();
  if (!in.Ok()) return 3;
  if (DistanceSq(v, centre) != 0) return 4;
  return ByteTableScore(universal_, table1_, n1_, dist_, score) ? 0 : 3;
}

// Compares two templates of the same length with each other through the second table; the second
// is projected only when the first succeeded.
uint32_t QFXIsSpoofINT16::Matcher(const unsigned char* a, const unsigned char* b, uint32_t length, int& score) {
  score = -1;
  if (a == nullptr || b == nullptr || length < QFXSpoofTemplate::kHeaderBytes) return 3;
  if (!SizesAdd(a, length) || !SizesAdd(b, length)) return 3;
  QFXMatrix<float> va, vb;
  uint32_t r = Tplate2Class(a, length, va);
  if (r == 0) r = Tplate2Class(b, length, vb);
  if (r != 0) return r;
  if (DistanceSq(va, vb) != 0) return 4;
  return ByteTableScore(universal_, table2_, n2_, dist_, score) ? 0 : 3;
}

// Pair matching has no SVM form: the arguments are ignored, the score is 0 and the result is 2.
uint32_t QFXIsSpoofINT16::MatcherSVM(unsigned char*, unsigned char*, int& score) {
  score = 0;
  dist_ = -1.0f;
  return 2;
}

// Checks the header size here and leaves the data length to GetFeatures, so bytes after the data
// are accepted, unlike in Matcher. The SVM is loaded for this call alone, which also discards any
// model loaded before.
uint32_t QFXIsSpoofINT16::MatcherSVM(unsigned char* tpl, uint32_t length, int& score) {
  score = -1;
  if (tpl == nullptr || length < QFXSpoofTemplate::kHeaderBytes ||
      QN::ByteReader(tpl, length).Le32At(20) != QFXSpoofTemplate::kHeaderBytes) {
    return 3;
  }
  QFXMatrix<float> v;
  const uint32_t r = Tplate2Class(tpl, length, v);
  if (r != 0) return r;
  if (SVM::Initialize(svmModel_, svmSize_) != 0) return 4;
  float value = 0.0f;
  const bool ok = SVM::FeatureCount() == v.count && SVM::Predict(v.real, v.count, &value) == 0;
  // Closed before the result is examined so that both outcomes release the model.
  SVM::Close();
  if (!ok) return 4;
  dist_ = value;
  // Writes the raw decision value into the caller's template, where it remains even if the table
  // lookup then fails.
  QN::ByteWriter(tpl, length).LeF32At(8, value);
  return ByteTableScore(table_, table3_, n3_, value, score) ? 0 : 3;
}

// While an instance exists the arguments are ignored and that instance is returned; switching
// models takes a DestroyQFXIsSpoof first. Rejected models give null and leave no instance behind.
QFXIsSpoofAPIINT16* GetQFXIsSpoof(unsigned char* svmModel, uint64_t svmSize, unsigned char* universalModel,
                                  uint64_t universalSize, unsigned char* svmTable, uint64_t tableSize) {
  if (g_pIsSpoof != nullptr) return g_pIsSpoof;
  auto* c = new QFXIsSpoofINT16(svmModel, svmSize, universalModel, universalSize, svmTable, tableSize);
  if (c == nullptr) return nullptr;
  if (!c->IsValid()) {
    delete c;
    return nullptr;
  }
  g_pIsSpoof = c;
  return c;
}

// Returns 1 when an instance was deleted and 0 when there was none. Pointers obtained from
// GetQFXIsSpoof are invalid afterwards.
int DestroyQFXIsSpoof() {
  if (g_pIsSpoof == nullptr) return 0;
  delete g_pIsSpoof;
  g_pIsSpoof = nullptr;
  return 1;
}
