// The "QK1" template: header, minutiae information, budget writer, loaders, index readers,
// views over stored bytes and the template files. Every reader takes the byte count it may
// read and checks each block against it in 64-bit arithmetic before reading.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/RidgeBlockCodec.h"
#include "engine/matcher/TemplateContainers.h"
#include "engine/runtime/SecureFiles.h"

namespace {

// Offset at which the minutiae of a kind-1 template begin: magic in bytes 0 to 2, count in 3,
// quality and size in 4 to 7, version in 8 and 9, total length in 10 and 11.
constexpr int kHeader = 12;
// Covers bytes 0 to 7, the last of which readDimensionsAndQuality needs for the height.
constexpr int kKind0Header = 8;
// Written when ridgeBlock is null, so that writeWhole and the block parser have bytes to read.
const uint8_t kNoRidgeBlock[2] = {0, 0};

// One bit per minutia, rounded up to bytes: 8 minutiae take 1 byte and 9 take 2. Zero needs its
// own case, since the division alone would give 1.
int typeByteCount(int n) { return n > 0 ? (n - 1) / 8 + 1 : 0; }

// A negative size becomes 0. The upper limit also keeps each size within the 12 bits that the
// header has for it.
int clampStoredSize(int v) { return std::max(0, std::min(v, Minutiae::kMaxStoredSize)); }

bool hasKind1Magic(const uint8_t* t, size_t size) {
  return t && size >= 3 && t[0] == 'Q' && t[1] == 'K' && t[2] == '1';
}

// Header checks shared by the readers: enough bytes for the kind's header and its magic.
bool headerInside(const uint8_t* t, size_t size, int kind) {
  if (!t) return false;
  if (kind == 0) return size >= kKind0Header && t[0] == 'M';
  if (kind == 1) return size >= kHeader && hasKind1Magic(t, size);
  // Any other kind is refused here, so the readers that call this need no kind check of their own
  // for unknown values.
  return false;
}

// Blocks a reader of a kind-1 template expects, by version.
struct Layout {
  int vectorBytes;  // per minutia: 3, 6 or 12
  bool types;
  bool hist;
};

// The loader's view of the version: a major above 2 goes by the minor alone.
Layout loaderLayout(int major, int minor) {
  // Version 1.x has no types and no histogram: 6 point bytes and 3 vector bytes per minutia, the 9
  // bytes that typesIndex multiplies by.
  if (major <= 1) return Layout{3, false, false};
  if (minor == 0) return Layout{3, true, false};
  // Version 2.1 has types but no histogram, and 2.2 adds the histogram. Both keep 6-byte vectors.
  if (minor <= 2) return Layout{6, true, minor >= 2};
  return Layout{12, true, true};
}

}  // namespace

// ---------------------------------------------------------------- version choices

void Minutiae::getTemplateSettings(int major, int minor, bool* withTypes, int* ridgeForm,
                                   bool* withHist, bool* shortVectors) {
  // Version 2.3 gives types, ridge form 2, histogram and 12-byte vectors; 2.1 gives types and form
  // 2 but no histogram and short vectors; 2.0 gives types and form 1 only. The vector width
  // follows the minor number alone.
  const bool types = major > 1;
  *withTypes = types;
  *ridgeForm = types && minor > 0 ? 2 : 1;
  *withHist = types && minor > 0 && minor != 1;
  *shortVectors = !(minor > 2);
}

// ---------------------------------------------------------------- writing

int Minutiae::getMinutiaeInfoLength(int kind, bool withTypes, bool withHist,
                                    bool shortVectors) const {
  if (kind != 1) return -1;
  // Each minutia takes 6 point bytes plus a vector of 6 or 12. With 40 minutiae, long vectors and
  // types, that is 720 + 5 bytes before the histogram.
  const int n = storedCount();
  return n * (shortVectors ? 12 : 18) + (withTypes ? typeByteCount(n) : 0) +
         (withHist ? kHistSize : 0);
}

int Minutiae::getTemplateLength(int kind, bool withTypes, bool withHist, bool shortVectors,
                                int /*form: the block is always measured in form 2*/) {
  if (kind != 1) return -1;
  // The encoder reports failure with a negative length, which must not be added into the sum.
  const int block = encodedRidgeBlockLength(2);
  if (block < 0) return -1;
  return kHeader + getMinutiaeInfoLength(kind, withTypes, withHist, shortVectors) + block;
}

namespace {

// The quality byte is split over the spare high nibbles of the two sizes. Quality 0x5A, width 300
// (0x12C) and height 400 (0x190) become 0x51, 0x2C, 0xA1, 0x90, which readDimensionsAndQuality
// puts together again.
void writeHeaderBytes(uint8_t* h, int n, uint8_t quality, int w, int ht, int total) {
  h[0] = 'Q';
  h[1] = 'K';
  h[2] = '1';
  h[3] = static_cast<uint8_t>(n);
  h[4] = static_cast<uint8_t>((quality & 0xF0) | ((w >> 8) & 0x0F));
  h[5] = static_cast<uint8_t>(w & 0xFF);
  h[6] = static_cast<uint8_t>(((quality & 0x0F) << 4) | ((ht >> 8) & 0x0F));
  h[7] = static_cast<uint8_t>(ht & 0xFF);
  // The version is fixed at 2.3, so whatever follows this header must carry 12-byte vectors, types
  // and the histogram, or the loaders will look for blocks at the wrong offsets.
  h[8] = 2;
  h[9] = 3;
  // High byte first, as the readers take it with Be16At(10).
  h[10] = static_cast<uint8_t>(total >> 8);
  h[11] = static_cast<uint8_t>(total & 0xFF);
}

}  // namespace

// Writes the header of a full 2.3 template at *position and moves past it. The length in it covers
// the ridge block too, so the caller has to append all the blocks. On -1 neither the buffer nor
// the position has changed.
int Minutiae::saveHeader(uint8_t* buffer, int kind, int* position) {
  if (kind != 1 || !buffer || !position) return -1;
  const int total = getTemplateLength(1, true, true, false, 2);
  if (total < 0) return -1;
  // The stored size is at most 3000, and so becomes the template's own.
  if (width > kMaxStoredSize) width = kMaxStoredSize;
  if (height > kMaxStoredSize) height = kMaxStoredSize;
  // The clamp still matters after the two limits above, because it lifts a negative size to 0.
  writeHeaderBytes(buffer + *position, storedCount(), fingerQuality, clampStoredSize(width),
                   clampStoredSize(height), total);
  *position += kHeader;
  return 0;
}

// With a null buffer only the position moves, which lets a caller measure. A template without a
// histogram stores zeros, whose first byte passes the check in loadHistValues.
int Minutiae::saveHistValues(uint8_t* buffer, int* position) const {
  if (buffer) {
    if (histValues)
      std::memcpy(buffer + *position, histValues, kHistSize);
    else
      std::memset(buffer + *position, 0, kHistSize);
  }
  *position += kHistSize;
  return 0;
}

// Writes points, vectors, types and histogram in that order. No buffer size is taken: the caller
// provides getMinutiaeInfoLength bytes from *position on.
int Minutiae::saveMinutiaeInfo(uint8_t* buffer, int kind, int* position, bool withTypes,
                               bool withHist, bool shortVectors) {
  if (kind != 1 || !buffer || !position) return -1;
  const int n = storedCount();
  // Missing vectors are computed before the first byte is written, so a failure leaves the buffer
  // as it was.
  if (!featureVectors && precalculateFeatureVectors() != 0) return -1;
  uint8_t* out = buffer + *position;
  for (int i = 0; i < n; ++i) {
    const MinutiaePoint& m = minutiaePoints[i];
    out[0] = m.raw[0];
    out[1] = m.raw[1];
    out[2] = m.raw[2];
    out[3] = m.raw[3];
    out[4] = m.angle();
    out[5] = m.quality();
    out += 6;
  }
  // A short block carries the first 6 n bytes of the 12-byte vectors.
  const size_t vectorBytes = static_cast<size_t>(n) * (shortVectors ? 6 : 12);
  // An empty template may have no vector array, and memcpy must not be given a null pointer even
  // for zero bytes.
  if (vectorBytes) std::memcpy(out, featureVectors, vectorBytes);
  out += vectorBytes;
  if (withTypes) {
    const int bytes = typeByteCount(n);
    // Without type data all bits are written as 0, which marks every minutia as not a ridge
    // ending.
    for (int i = 0; i < bytes; ++i) out[i] = minutiaeTypes ? minutiaeTypes[i] : 0;
    // Clears the bits past the last minutia. With n = 11 the mask is 0x07 on byte 1. A remainder
    // means n > 0, so bytes - 1 is a valid index.
    if (n & 7) out[bytes - 1] &= static_cast<uint8_t>((1u << (n & 7)) - 1);
    out += bytes;
  }
  *position = static_cast<int>(out - buffer);
  if (withHist) saveHistValues(buffer, position);
  return 0;
}

// Shared end of both saveToMemory forms: a whole template with the first n minutiae and the given
// block. The buffer must hold the full total, which is not checked here.
int Minutiae::writeWhole(uint8_t* buffer, int n, const uint8_t* block, int blockLength) {
  const int saved = count;
  const int total = kHeader + n * 18 + typeByteCount(n) + kHistSize + blockLength;
  // The header stores the total in 16 bits, so a longer template cannot be described and is
  // refused before anything is written.
  if (total < 0 || total > 0xFFFF) return -1;
  if (width > kMaxStoredSize) width = kMaxStoredSize;
  if (height > kMaxStoredSize) height = kMaxStoredSize;
  writeHeaderBytes(buffer, n, fingerQuality, clampStoredSize(width), clampStoredSize(height),
                   total);
  int position = kHeader;
  // The minutiae information of the first n minutiae.
  count = std::min(count, n);
  // Leaves position just after the histogram, which is where the ridge block goes.
  const int rc = saveMinutiaeInfo(buffer, 1, &position, true, true, false);
  // The lowered count was only a way to tell saveMinutiaeInfo how many to write. It is restored
  // before rc is tested, so a failure cannot leave the template shortened.
  count = saved;
  if (rc != 0) return -1;
  std::memcpy(buffer + position, block, static_cast<size_t>(blockLength));
  return 0;
}

// The buffer must hold getTemplateLength(1, true, true, false, 2) bytes, as save() arranges. Type
// bytes that are borrowed are not masked in place, because they belong to the caller's memory; the
// copy that is written is masked anyway.
int Minutiae::saveToMemory(uint8_t* buffer, int kind) {
  if (kind != 1 || !buffer) return -1;
  if (!featureVectors && precalculateFeatureVectors() != 0) return -1;
  // The unused bits of the last type byte are cleared in the template itself first.
  if (minutiaeTypes && !(borrowed & kBorrowTypes) && count > 0 && (count & 7))
    minutiaeTypes[(count - 1) >> 3] &= static_cast<uint8_t>((1u << (count & 7)) - 1);
  const int blockLength = encodedRidgeBlockLength(2);
  if (blockLength < 0) return -1;
  return writeWhole(buffer, storedCount(), ridgeBlock ? ridgeBlock : kNoRidgeBlock, blockLength);
}

// Tries three things in turn: everything, fewer minutiae with the whole ridge block, then fewer
// ridge records as well. The length used is not returned; it stands in the header's bytes 10 and
// 11.
int Minutiae::saveToMemory(uint8_t* buffer, int kind, int maxLength) {
  if (kind != 1 || !buffer) return -1;
  if (!featureVectors && precalculateFeatureVectors() != 0) return -1;
  const int blockLength = encodedRidgeBlockLength(2);
  if (blockLength < 0) return -1;
  const uint8_t* block = ridgeBlock ? ridgeBlock : kNoRidgeBlock;
  int n = storedCount();
  if (kHeader + 18 * n + typeByteCount(n) + kHistSize + blockLength <= maxLength)
    return writeWhole(buffer, n, block, blockLength);
  if (maxLength < 24) return -1;
  // The minutiae take at most five eighths of the budget; the first ones in stored order
  // stay (the extractor's step-3 order spreads them over all distances from the centre).
  const int share = ((maxLength - kHeader) * 5) / 8;
  // For maxLength 512 the share is 500 * 5 / 8 = 312 bytes, so 40 minutiae are cut to 312 / 18 =
  // 17. The min keeps a small n from growing when the histogram is what exceeds the share.
  if (18 * n + typeByteCount(n) + kHistSize > share) n = std::min(n, share / 18);
  // Bytes left for the ridge block. This can be negative, which the comparison with head below
  // turns into a failure.
  const int room = maxLength - kHeader - (18 * n + typeByteCount(n) + kHistSize);
  // Needs one byte to spare: a block that would fill the room exactly goes on to the reduction.
  if (blockLength <= room - 1) return writeWhole(buffer, n, block, blockLength);
  // A reduced block of the records that fit, in stored order, without extension sections.
  ridgecodec::Block parsed;
  if (ridgecodec::parse(block, static_cast<size_t>(blockLength), parsed) != 0) return -1;
  const bool form2 = parsed.form == 2;
  const int head = form2 ? ridgecodec::kForm2Header : ridgecodec::kForm1Header;
  if (room < head) return -1;
  int budget = room - (form2 ? 8 : 3);
  // The block's header is reserved first and filled after the loop, when the number of records,
  // the size and the length total are known.
  std::vector<uint8_t> reduced(static_cast<size_t>(head), 0);
  int kept = 0;
  int64_t total = 0;
  for (const ridgecodec::Record& r : parsed.records) {
    // Skips rather than stops, so a shorter record further on can still use the remaining budget.
    // The records kept are therefore not necessarily the first ones.
    if (r.size > budget) continue;
    reduced.insert(reduced.end(), block + r.offset, block + r.offset + r.size);
    budget -= r.size;
    ++kept;
    total += 13 * r.pointCount;
  }
  // Made only now, because the inserts above may have moved the vector's storage.
  QN::ByteWriter out(reduced.data(), reduced.size());
  if (form2) {
    // The last field holds the low 16 bits of the length total, 13 for each point kept.
    // readTotalRidgeLength takes it from there instead of walking the records.
    out.Be16At(0, static_cast<uint16_t>(0x2000 + kept)).U8At(2, 1);
    out.Be16At(3, static_cast<uint16_t>(reduced.size())).Be16At(5, static_cast<uint16_t>(total & 0xFFFF));
  } else {
    out.Be16At(0, static_cast<uint16_t>(kept));
  }
  return writeWhole(buffer, n, reduced.data(), static_cast<int>(reduced.size()));
}

// ---------------------------------------------------------------- files

int Minutiae::save(const char* path, int kind) {
  if (kind != 1) return -1;
  const int length = getTemplateLength(1, true, true, false, 2);
  if (length < 0) return -1;
  // saveToMemory takes no buffer size, so the vector is sized with the same choices that
  // writeWhole makes: types, histogram, 12-byte vectors and a form-2 block.
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  if (saveToMemory(bytes.data(), kind) != 0) return -1;
  return securefile::WriteAtomically(path, bytes.data(), bytes.size());
}

// Any read result other than Ok gives null. The file may be longer than the template, as
// loadFromMemory goes by the length in the header. The caller owns the object returned.
Minutiae* Minutiae::load(const char* path, int flags, int kind) {
  std::vector<uint8_t> bytes;
  if (securefile::ReadRegular(path, INT32_MAX, bytes) != securefile::ReadResult::Ok) return nullptr;
  return loadFromMemory(bytes.data(), bytes.size(), flags, kind);
}

Minutiae* Minutiae::load(const char* path, int kind) { return load(path, 7, kind); }

// ---------------------------------------------------------------- loading

int Minutiae::loadHistValues(const uint8_t* bytes, size_t size, int* position) {
  if (!bytes || !position || *position < 0) return -1;
  // Added in 64 bits, so a position near the largest int cannot wrap past the check.
  if (static_cast<uint64_t>(*position) + kHistSize > size) return -1;
  const uint8_t* p = bytes + *position;
  // Tested before the old histogram is released, so refused input leaves the template with the one
  // it had.
  if (p[0] > 1) return -1;
  releaseHist();
  histValues = new uint8_t[kHistSize];
  std::memcpy(histValues, p, kHistSize);
  *position += kHistSize;
  return 0;
}

// Reads points and the blocks named in versionFlags: 1 types, 2 six-byte vectors, 8 twelve-byte
// vectors (which win over 2), 16 histogram. The number of minutiae is taken from count, which the
// caller must have set.
int Minutiae::loadMinutiaeInfo(const uint8_t* bytes, size_t size, int kind, int* position,
                               int versionFlags) {
  if (kind != 1 || !bytes || !position || *position < 0) return -1;
  const int n = count;
  // Borrowed arrays point into someone else's bytes, and this method would write into them.
  if (n < 0 || n > capacity || (borrowed & (kBorrowPoints | kBorrowTypes))) return -1;
  uint64_t at = static_cast<uint64_t>(*position);
  const uint64_t vectorBytes = (versionFlags & 8) ? 12u : ((versionFlags & 2) ? 6u : 0u);
  const uint64_t need = 6ull * n + vectorBytes * n + ((versionFlags & 1) ? typeByteCount(n) : 0) +
                        ((versionFlags & 16) ? kHistSize : 0);
  // All blocks are measured together, and the histogram's first byte is tested below, before any
  // field changes. Truncated input thus fails with the template untouched.
  if (at + need > size) return -1;
  if ((versionFlags & 16) && bytes[at + need - kHistSize] > 1) return -1;
  QN::ByteReader in(bytes, size);
  for (int i = 0; i < n; ++i) {
    const size_t m = static_cast<size_t>(at) + 6 * static_cast<size_t>(i);
    minutiaePoints[i].set(in.Le16At(m), in.Le16At(m + 2), in.U8At(m + 4), in.U8At(m + 5));
  }
  at += 6ull * n;
  // Only full vectors are kept. Six-byte ones are stepped over by the addition after this branch.
  if (vectorBytes == 12) {
    releaseFeatures();
    if (n > 0) {
      featureVectors = new uint8_t[static_cast<size_t>(n) * 12];
      std::memcpy(featureVectors, bytes + at, static_cast<size_t>(n) * 12);
    }
  }
  at += vectorBytes * n;
  if (versionFlags & 1) {
    const int tb = typeByteCount(n);
    // Clears the bits for the whole capacity, so no type is left over from minutiae beyond the new
    // count.
    std::memset(minutiaeTypes, 0, static_cast<size_t>(typeByteCount(capacity)));
    std::memcpy(minutiaeTypes, bytes + at, static_cast<size_t>(tb));
    if (n & 7) minutiaeTypes[tb - 1] &= static_cast<uint8_t>((1u << (n & 7)) - 1);
    at += static_cast<uint64_t>(tb);
  }
  *position = static_cast<int>(at);
  if (versionFlags & 16) return loadHistValues(bytes, size, position);
  return 0;
}

// Builds a new template that owns copies of the bytes. The header's total, not size, bounds every
// later read, so trailing bytes are ignored. Any failure deletes the half-built object and gives
// null.
Minutiae* Minutiae::loadFromMemory(const uint8_t* bytes, size_t size, int flags, int kind) {
  if (kind != 1 || !headerInside(bytes, size, 1)) return nullptr;
  const size_t total = QN::ByteReader(bytes, size).Be16At(10);
  if (total < kHeader || total > size) return nullptr;
  const int n = bytes[3];
  const Layout layout = loaderLayout(bytes[8], bytes[9]);
  int w = 0;
  int h = 0;
  int q = 0;
  readDimensionsAndQuality(bytes, total, 1, &w, &h, &q);
  // Room for 255 minutiae, the most that the one-byte count can announce.
  Minutiae* t = new Minutiae(w, h, 255);
  t->fingerQuality = static_cast<uint8_t>(q);
  // Must be set before loadMinutiaeInfo, which reads its number of minutiae from here.
  t->count = n;
  int position = kHeader;
  int versionFlags = 0;
  if (layout.vectorBytes == 12) versionFlags |= 8;
  if (layout.types) versionFlags |= 1;
  if (layout.hist) versionFlags |= 16;
  bool ok = true;
  if (layout.vectorBytes == 12) {
    ok = t->loadMinutiaeInfo(bytes, total, 1, &position, versionFlags) == 0;
  } else {
    // Short and 3-byte vectors are placeholders: skipped here, recomputed when asked.
    const int minutiaeOnly = versionFlags & ~(1 | 16);
    // Types and histogram are masked out because the vectors lie between them and the points. This
    // call reads the points only, and the remaining blocks are walked by hand.
    ok = t->loadMinutiaeInfo(bytes, total, 1, &position, minutiaeOnly) == 0;
    if (ok) {
      // For version 2.1 with 40 minutiae the points end at 252 and the skip of 240 leads to 492,
      // the same offset that typesIndex gives.
      const uint64_t skip = static_cast<uint64_t>(layout.vectorBytes) * n;
      ok = position + skip <= total;
      position += static_cast<int>(skip);
    }
    if (ok && layout.types) {
      const int tb = typeByteCount(n);
      ok = static_cast<uint64_t>(position) + tb <= total;
      if (ok && tb > 0) {
        std::memcpy(t->minutiaeTypes, bytes + position, static_cast<size_t>(tb));
        if (n & 7) t->minutiaeTypes[tb - 1] &= static_cast<uint8_t>((1u << (n & 7)) - 1);
      }
      position += tb;
    }
    if (ok && layout.hist) ok = t->loadHistValues(bytes, total, &position) == 0;
  }
  // Kept because loadRidgeInfo moves position past the block, while precalculateInfo is given the
  // block's start.
  int ridgePosition = position;
  if (ok && (flags & kLoadRidgeBlock)) {
    // A caller that asks for the ridge block gets null when fewer than 2 bytes are left for it.
    const int length = static_cast<int>(total) - position;
    ok = length >= 2 && t->loadRidgeInfo(bytes, total, &position, length) == 0;
  }
  if (ok) ok = t->precalculateInfo(static_cast<uint32_t>(flags), bytes, total, &ridgePosition) == 0;
  if (!ok) {
    delete t;
    return nullptr;
  }
  return t;
}

Minutiae* Minutiae::loadFromMemory(const uint8_t* bytes, size_t size, int kind) {
  return loadFromMemory(bytes, size, 7, kind);
}

// ---------------------------------------------------------------- index readers

namespace {

// The readers' view of the version: a major above 2 reads like 2.3.
int typesIndex(int n, int major, int minor) {
  // Header, 6 point bytes and the vector of 12, 6 or 3 bytes per minutia. With 40 minutiae the
  // types start at 732, 492 or 372.
  if (major > 2 || (major == 2 && minor >= 3)) return kHeader + 18 * n;
  if (major == 2 && minor >= 1) return kHeader + 12 * n;
  return kHeader + 9 * n;
}

bool readerHasHist(int major, int minor) { return major > 2 || (major == 2 && minor >= 2); }

// An index within the template's bytes: the given count, and for kind 1 its length field
// (a kind-0 byte 3 is both a count and part of the length, so only the count holds there).
int within(const uint8_t* t, size_t size, int kind, int64_t index) {
  const int length = Minutiae::readTemplateLength(t, size, kind);
  if (length < 0) return -1;
  const int64_t limit = kind == 0 ? static_cast<int64_t>(size)
                                  : std::min<int64_t>(static_cast<int64_t>(size), length);
  // An index equal to the limit is accepted, since an empty block may sit at the very end. A
  // caller must still check that bytes follow before it reads there.
  return index <= limit ? static_cast<int>(index) : -1;
}

}  // namespace

int Minutiae::readTemplateLength(const uint8_t* t, size_t size, int kind) {
  if (!headerInside(t, size, kind)) return -1;
  return QN::ByteReader(t, size).Be16At(kind == 0 ? 2 : 10);
}

int Minutiae::readMinutiaeCount(const uint8_t* t, size_t size, int kind) {
  if (!headerInside(t, size, kind)) return -1;
  return t[3];
}

int Minutiae::readTemplateVersion(const uint8_t* t, size_t size, int kind, int* major,
                                  int* minor) {
  if (!headerInside(t, size, kind)) return -1;
  *major = kind == 0 ? t[1] : t[8];
  *minor = kind == 0 ? 0 : t[9];
  return 0;
}

// Undoes the packing of writeHeaderBytes. In kind 0 the quality has a byte to itself and the high
// nibble of byte 5 belongs to the height. The 12-bit fields could hold up to 4095, so both sizes
// are cut to the stored maximum. On -1 the outputs are not written.
int Minutiae::readDimensionsAndQuality(const uint8_t* t, size_t size, int kind, int* w, int* h,
                                       int* q) {
  if (!headerInside(t, size, kind)) return -1;
  if (kind == 0) {
    *q = t[4];
    *w = ((t[5] & 0x0F) << 8) | t[6];
    *h = ((t[5] >> 4) << 8) | t[7];
  } else {
    *q = (t[4] & 0xF0) | (t[6] >> 4);
    *w = ((t[4] & 0x0F) << 8) | t[5];
    *h = ((t[6] & 0x0F) << 8) | t[7];
  }
  *w = std::min(*w, kMaxStoredSize);
  *h = std::min(*h, kMaxStoredSize);
  return 0;
}

// Gives 1, 0 or -1 for a bad header. Test it against 1: used as a plain condition, -1 would count
// as yes.
int Minutiae::readSearchTemplate_containsMinutiaeType(const uint8_t* t, size_t size) {
  if (!headerInside(t, size, 1)) return -1;
  return t[8] > 1 ? 1 : 0;
}

int Minutiae::readSearchTemplate_containsHistValues(const uint8_t* t, size_t size) {
  if (!headerInside(t, size, 1)) return -1;
  return t[8] > 2 || (t[8] == 2 && t[9] > 1) ? 1 : 0;
}

// Looks at the magic only, so a buffer accepted here can still be too short for the readers. The
// limit of 0 to 9 keeps '0' + kind a single digit.
bool Minutiae::isCorrespondingTemplateType(const uint8_t* t, size_t size, int kind) {
  if (!t) return false;
  if (kind == 0) return size >= 1 && t[0] == 'M';
  return size >= 3 && t[0] == 'Q' && t[1] == 'K' && kind >= 0 && kind <= 9 && t[2] == '0' + kind;
}

int Minutiae::getMinutiaePointsIndex(const uint8_t* t, size_t size, int kind) {
  if (kind != 1 || !headerInside(t, size, 1)) return -1;
  return within(t, size, 1, kHeader);
}

int Minutiae::getFeatureVectorsIndex(const uint8_t* t, size_t size, int kind) {
  if (kind != 1 || !headerInside(t, size, 1)) return -1;
  return within(t, size, 1, kHeader + 6 * t[3]);
}

int Minutiae::getMinutiaeTypesIndex(const uint8_t* t, size_t size, int kind) {
  if (kind != 1 || !headerInside(t, size, 1)) return -1;
  return within(t, size, 1, typesIndex(t[3], t[8], t[9]));
}

int Minutiae::getHistValuesIndex(const uint8_t* t, size_t size, int kind) {
  if (kind != 1 || !headerInside(t, size, 1)) return -1;
  const int n = t[3];
  const int types = t[8] > 1 ? typeByteCount(n) : 0;
  // For a version without a histogram this is the same offset as the start of the ridge block.
  return within(t, size, 1, typesIndex(n, t[8], t[9]) + types);
}

int Minutiae::getHistValuesEndIndex(const uint8_t* t, size_t size, int kind) {
  return getRidgeStructureIndex(t, size, kind);
}

int Minutiae::getRidgeStructureIndex(const uint8_t* t, size_t size, int kind) {
  if (kind == 0) {
    if (!headerInside(t, size, 0)) return -1;
    return within(t, size, 0, 12 + 4 * t[3]);
  }
  if (kind != 1 || !headerInside(t, size, 1)) return -1;
  const int n = t[3];
  const int types = t[8] > 1 ? typeByteCount(n) : 0;
  const int hist = readerHasHist(t[8], t[9]) ? kHistSize : 0;
  return within(t, size, 1, typesIndex(n, t[8], t[9]) + types + hist);
}

int Minutiae::readTotalRidgeLength(const uint8_t* t, size_t size, int kind) {
  const int at = getRidgeStructureIndex(t, size, kind);
  if (at < 0) return -1;
  // getRidgeStructureIndex has already held its offset to this limit, so the subtractions below
  // cannot wrap.
  const size_t limit =
      kind == 0 ? size : std::min(size, static_cast<size_t>(readTemplateLength(t, size, kind)));
  ridgecodec::Block block;
  if (ridgecodec::parse(t + at, limit - static_cast<size_t>(at), block) != 0) return -1;
  if (block.form == 2) return QN::ByteReader(t + at, limit - static_cast<size_t>(at)).Be16At(5);
  // Form 1 stores no total. Each record adds its second byte and 13 for each point beyond two: a
  // byte of 20 with 5 points gives 20 + 39 = 59.
  int64_t total = 0;
  for (const ridgecodec::Record& r : block.records)
    total += t[at + r.offset + 1] + 13 * (r.pointCount - 2);
  return static_cast<int>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(total, INT32_MAX)));
}

// Returns the stored quality if there is one, otherwise an estimate from ridge length per image
// area, at most 100.
int Minutiae::getTemplateQuality(const uint8_t* t, size_t size, int kind) {
  int w = 0;
  int h = 0;
  int q = 0;
  if (readDimensionsAndQuality(t, size, kind, &w, &h, &q) != 0) return -1;
  if (q != 0) return q;
  const int length = readTotalRidgeLength(t, size, kind);
  if (length < 0) return -1;
  // Length 6400 gives 50 * 130000 = 6500000; divided by 300 and then by 400 for a 300 by 400
  // image, that is 54. An unknown size is counted as 350 by 350. The limits on width and height
  // keep very small or large images from distorting the result.
  const int64_t value = static_cast<int64_t>(length >> 7) * 130000;
  int64_t quality;
  if (w == 0 || h == 0)
    quality = value / 350 / 350;
  else
    quality = value / std::max(260, std::min(w, 350)) / std::max(300, std::min(h, 450));
  return static_cast<int>(std::min<int64_t>(quality, 100));
}

// Packs two 11-bit coordinates: the low bytes first, then the high bits with the ending bit. For
// an ending at x 300, y 600 the third byte is 1 + (2 << 3) + 0x40 = 0x51. Coordinates above 2047
// lose their upper bits.
int Minutiae::encodeProprietaryMinutiae(uint8_t* out, int x, int y, uint8_t angle, bool ending) {
  out[0] = static_cast<uint8_t>(x & 0xFF);
  out[1] = static_cast<uint8_t>(y & 0xFF);
  out[2] = static_cast<uint8_t>(((x >> 8) & 7) + (((y >> 8) & 7) << 3) + (ending ? 0x40 : 0));
  out[3] = angle;
  return x & 0x7FF;
}

// ---------------------------------------------------------------- views

int Minutiae::bindView(const uint8_t* view, size_t size, bool withTypes, bool withHist) {
  // view: count at byte 5, minutiae from 6, 12-byte vectors, types, histogram, ridges.
  if (!view || size < 6) return -1;
  const int n = view[5];
  uint64_t at = 6;
  const uint64_t points = at;
  at += 6ull * n;
  const uint64_t vectors = at;
  at += 12ull * n;
  const uint64_t types = at;
  if (withTypes) at += static_cast<uint64_t>(typeByteCount(n));
  const uint64_t hist = at;
  if (withHist) at += kHistSize;
  // All offsets are summed first and checked once. Nothing in the template changes until the
  // histogram and ridge block have passed too.
  if (at > size) return -1;
  if (withHist && view[hist] > 1) return -1;
  int blockLength = 0;
  if (size - at >= 2) {
    blockLength = readRidgeInfoLength(view + at, size - at);
    if (blockLength < 0) return -1;
  }
  // Nothing is copied, so the view must outlive this binding. The borrowed bits set below record
  // that these arrays are not the template's own, and code that writes to them has to look at
  // those bits first.
  uint8_t* base = const_cast<uint8_t*>(view);
  clearProperties();
  count = n;
  // The cast depends on MinutiaePoint being exactly six bytes without any alignment need, since
  // the points follow each other at a stride of 6.
  minutiaePoints = reinterpret_cast<MinutiaePoint*>(base + points);
  featureVectors = base + vectors;
  borrowed |= kBorrowPoints | kBorrowFeatures;
  if (withTypes) {
    minutiaeTypes = base + types;
    borrowed |= kBorrowTypes;
  }
  if (withHist) {
    histValues = base + hist;
    borrowed |= kBorrowHist;
  }
  if (blockLength > 0) {
    ridgeBlock = base + at;
    ridgeBlockLength = blockLength;
    borrowed |= kBorrowRidgeBlock;
  }
  return 0;
}

// The caller owns the object but the arrays stay in view, which must be kept alive as long as the
// object is used.
Minutiae* Minutiae::quickLoadFromFingerView(const uint8_t* view, size_t size, int w, int h,
                                            bool withTypes, bool withHist) {
  Minutiae* t = new Minutiae(w, h, 0);
  if (t->bindView(view, size, withTypes, withHist) != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

int Minutiae::associateSearchFingerViewPositions(const uint8_t* view, size_t size,
                                                 bool withTypes, bool withHist) {
  return bindView(view, size, withTypes, withHist);
}

// Binds to a stored kind-1 template as bindView does to a view, but the blocks depend on the
// version and the header supplies size and quality. The bytes must outlive the binding.
int Minutiae::setPropertiesFromTemplate(const uint8_t* t, size_t size) {
  if (!headerInside(t, size, 1)) return -1;
  const size_t total = QN::ByteReader(t, size).Be16At(10);
  if (total < kHeader || total > size) return -1;
  const int n = t[3];
  const Layout layout = loaderLayout(t[8], t[9]);
  uint64_t at = kHeader;
  const uint64_t points = at;
  at += 6ull * n;
  const uint64_t vectors = at;
  at += static_cast<uint64_t>(layout.vectorBytes) * n;
  const uint64_t types = at;
  if (layout.types) at += static_cast<uint64_t>(typeByteCount(n));
  const uint64_t hist = at;
  if (layout.hist) at += kHistSize;
  if (at > total) return -1;
  if (layout.hist && t[hist] > 1) return -1;
  int blockLength = 0;
  if (total - at >= 2) {
    blockLength = readRidgeInfoLength(t + at, total - at);
    if (blockLength < 0) return -1;
  }
  int w = 0;
  int h = 0;
  int q = 0;
  // Read before clearProperties, together with all the checks, so a refused template leaves the
  // present properties in place.
  readDimensionsAndQuality(t, size, 1, &w, &h, &q);
  uint8_t* base = const_cast<uint8_t*>(t);
  clearProperties();
  width = w;
  height = h;
  fingerQuality = static_cast<uint8_t>(q);
  count = n;
  minutiaePoints = reinterpret_cast<MinutiaePoint*>(base + points);
  borrowed |= kBorrowPoints;
  // Shorter vectors are not bound, because featureVectors is used with 12 bytes per minutia.
  if (layout.vectorBytes == 12) {
    featureVectors = base + vectors;
    borrowed |= kBorrowFeatures;
  }
  if (layout.types) {
    minutiaeTypes = base + types;
    borrowed |= kBorrowTypes;
  }
  if (layout.hist) {
    histValues = base + hist;
    borrowed |= kBorrowHist;
  }
  if (blockLength > 0) {
    ridgeBlock = base + at;
    ridgeBlockLength = blockLength;
    borrowed |= kBorrowRidgeBlock;
  }
  return 0;
}
