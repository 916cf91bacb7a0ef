/*
 * Builds, packs, parses and queries finger image records, held as heap-allocated views in a map
 * keyed by finger position. A record becomes usable through FIRecordCreate or by unpacking bytes,
 * which set created_; until then queries, edits and packing return 9. Pixels given to
 * FIRecordAddView are copied into views the record owns, and FIRecordGet packs these into one
 * buffer, which saving to a file also uses. Loading runs the other way, through FIRecordUnpack.
 * standard_ picks the header layout in both directions. GetFIRecord does create, add and pack in
 * one call on a temporary record.
 */
#include "engine/identification/records/FIRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/identification/FIRecordAPI.h"
#include "engine/runtime/ByteReader.h"
#include "engine/runtime/SecureFiles.h"

namespace {

// Applied while unpacking: one view with a position of 16 to 19, or above 36, makes the whole
// record invalid.
bool ValidPosition(uint32_t p) { return p <= 15 || (p >= 20 && p <= 36); }
bool ValidImpression(uint32_t i) { return i <= 3 || (i >= 7 && i <= 9); }

}  // namespace

// The pixels come from malloc, so they go back through free, not delete.
FIView::~FIView() { std::free(image); }

FIRecord::~FIRecord() { FIRecordRelease(); }

// Drops the views and returns to the not-created state, but leaves standard_ and the other header
// fields as they were. Calling it again is harmless, since the map is then empty.
int FIRecord::FIRecordRelease() {
  for (auto& entry : views_)
    for (FIView* v : entry.second) delete v;
  views_.clear();
  fingers_ = 0;
  created_ = false;
  return 0;
}

int FIRecord::FIRecordCreate(uint32_t pixelDepth, tagOPAL_COMPRESSION_TYPE compression,
                             tagOPAL_FIR_STANDARD standard) {
  if (compression != OPAL_COMPRESSION_NONE) return 8;
  compression_ = 0;
  created_ = true;
  // The standard can arrive as a cast integer, as in GetFIRecord, so values outside the enum are
  // possible and are refused here.
  if (pixelDepth != 8 || standard > OPAL_FIR_ANSI) return 8;
  standard_ = standard;
  return 0;
}

// Restores the derived numbers after the views change: fingers_ counts positions, and a view's
// number is its place in its list plus one. Remove view 2 of 3 and the old view 3 becomes number 2
// with a count of 2. Lookups depend on this match between number and place.
void FIRecord::Renumber() {
  fingers_ = static_cast<uint8_t>(views_.size());
  for (auto& entry : views_) {
    const size_t n = entry.second.size();
    for (size_t i = 0; i < n; ++i) {
      entry.second[i]->count = static_cast<uint8_t>(n);
      entry.second[i]->number = static_cast<uint8_t>(i + 1);
    }
  }
}

int FIRecord::FIRecordAddView(const unsigned char* image, uint32_t width, uint32_t height,
                              tagOPAL_FINGER_PALM_POSITION position,
                              tagOPAL_IMPRESSION_TYPE impression, uint32_t* viewNumber) {
  if (!created_) return 9;
  // Width and height are 16-bit fields, counts and positions bytes.
  if (image == nullptr || width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF ||
      position > 0xFF || impression > 0xFF)
    return 2;
  const uint8_t pos = static_cast<uint8_t>(position);
  auto found = views_.find(pos);
  // Views per position and the number of positions are both stored in single bytes, so a 256th of
  // either is refused. A new view at a known position is still accepted when 255 positions exist.
  if ((found != views_.end() && found->second.size() >= 255) ||
      (found == views_.end() && views_.size() >= 255))
    return 2;
  const size_t pixels = size_t(width) * height;
  FIView* v = new FIView;
  if (v == nullptr) return 2;
  v->image = static_cast<unsigned char*>(std::malloc(pixels));
  if (v->image == nullptr) {
    delete v;
    return 2;
  }
  std::memcpy(v->image, image, pixels);
  // Cannot overflow: 65535 x 65535 + 14 is 4294836239, still below 2^32.
  v->dataLength = static_cast<uint32_t>(14 + pixels);
  v->position = pos;
  v->impression = static_cast<uint8_t>(impression);
  // The default must suit the standard: FIRecordUnpack refuses an ISO view with a quality above
  // 100, while ANSI quality is not limited there.
  v->quality = standard_ == OPAL_FIR_ANSI ? 254 : 100;
  v->width = static_cast<uint16_t>(width);
  v->height = static_cast<uint16_t>(height);
  // The map entry is made after the allocations have succeeded; an empty list left by a failure
  // would be counted as a finger by Renumber.
  auto& list = views_[pos];
  list.push_back(v);
  Renumber();
  // The number is 0 until Renumber has run, so it is read after that call.
  if (viewNumber != nullptr) *viewNumber = v->number;
  return 0;
}

// Works in two passes: the first adds up the size, the second writes header and views into a
// buffer of exactly that size. The caller frees the result with free. One 500 x 500 view gives 32
// + 14 + 250000 = 250046 bytes in ISO form, and 4 more in ANSI form.
int FIRecord::FIRecordGet(unsigned char** out, uint32_t* size) {
  if (!created_) return 9;
  if (out == nullptr || size == nullptr) return 2;
  *out = nullptr;
  *size = 0;
  uint64_t total = HeaderSize();
  for (const auto& entry : views_)
    for (const FIView* v : entry.second) {
      if (v->image == nullptr) return 6;
      total += 14 + uint64_t(v->width) * v->height;
    }
  // The sum is kept in 64 bits so that passing the 32-bit length field is noticed here and does
  // not wrap into a small allocation.
  if (total > 0xFFFFFFFFu) return 6;
  unsigned char* r = static_cast<unsigned char*>(std::malloc(total));
  if (r == nullptr) return 6;
  recordLength_ = static_cast<uint32_t>(total);
  QN::ByteWriter w(r, static_cast<size_t>(total));
  // The length takes six bytes from offset 8: two zero bytes, then the 32-bit value that
  // FIRecordUnpack reads at offset 10.
  w.Bytes(format_, 4).Bytes(version_, 4).Be16(0).Be32(recordLength_);
  if (standard_ == OPAL_FIR_ANSI) w.Be16(productOwner_).Be16(productType_);
  w.Be16(captureDeviceId_).Be16(acquisitionLevel_).U8(fingers_).U8(scaleUnits_);
  w.Be16(scanH_).Be16(scanV_).Be16(imageH_).Be16(imageV_).U8(pixelDepth_).U8(compression_).Be16(reserved_);
  for (const auto& entry : views_)
    for (const FIView* v : entry.second) {
      const uint32_t pixels = uint32_t(v->width) * v->height;
      // The length is worked out afresh, not taken from dataLength, because a loaded view may have
      // had extra bytes after its pixels and those were not kept.
      w.Be32(14 + pixels).U8(v->position).U8(v->count).U8(v->number).U8(v->quality).U8(v->impression);
      w.Be16(v->width).Be16(v->height).U8(0).Bytes(v->image, pixels);
    }
  // The total was reckoned from the same views: a shortfall is a fault, never a write past.
  if (!w.Ok()) {
    std::free(r);
    return 6;
  }
  *out = r;
  *size = recordLength_;
  return 0;
}

int FIRecord::FIRecordSaveToFile(const char* path) {
  if (!created_) return 9;
  if (path == nullptr || *path == '\0') return 3;
  unsigned char* bytes = nullptr;
  uint32_t size = 0;
  if (FIRecordGet(&bytes, &size) != 0) return 6;
  // Finger images are biometric data: never world-readable, never half-written in place.
  const bool ok = securefile::WriteAtomically(path, bytes, size) == 0;
  std::free(bytes);
  return ok ? 0 : 3;
}

int FIRecord::FIRecordLoadFromFile(const char* path, tagOPAL_FIR_STANDARD standard) {
  if (standard > OPAL_FIR_ANSI) return 9;
  standard_ = standard;
  if (path == nullptr) return 4;
  // A record states its length in 32 bits; a larger file is no record of ours.
  std::vector<unsigned char> bytes;
  switch (securefile::ReadRegular(path, 0xFFFFFFFFu, bytes)) {
    case securefile::ReadResult::Ok:
      break;
    case securefile::ReadResult::TooLarge:
      return 5;
    default:
      return 4;
  }
  // An empty file ends here too: its length is below the header size, so it is refused and
  // reported as 5.
  return FIRecordUnpack(bytes.data(), bytes.size(), standard) == 0 ? 0 : 5;
}

int FIRecord::FIRecordUnpack(const unsigned char* b, uint64_t length,
                             tagOPAL_FIR_STANDARD standard) {
  if (standard > OPAL_FIR_ANSI) return 9;
  // Earlier contents go before the new bytes are checked, so a rejected record does not leave the
  // old views in place. An unknown standard returns before this point and changes nothing.
  FIRecordRelease();
  standard_ = standard;
  const uint32_t header = HeaderSize();
  if (b == nullptr || length < header) return 5;
  if (std::memcmp(b, "FIR\0", 4) != 0 || std::memcmp(b + 4, "010\0", 4) != 0) return 5;
  QN::ByteReader in(b, length > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(length));
  const uint64_t total = in.Be32At(10);
  // With total at least the header size, the later subtraction that gives the bytes left for views
  // cannot wrap.
  if (total > length || total < header) return 5;
  // f is where the fields shared by both standards begin: 14 for ISO, 18 for ANSI, which puts four
  // bytes of product owner and type first.
  size_t f = 14;
  if (standard == OPAL_FIR_ANSI) {
    if (in.Be16At(14) == 0) return 5;
    productOwner_ = in.Be16At(14);
    productType_ = in.Be16At(16);
    f = 18;
  }
  const uint32_t level = in.Be16At(f + 2), fingers = in.U8At(f + 4), scale = in.U8At(f + 5);
  const uint32_t scanH = in.Be16At(f + 6), scanV = in.Be16At(f + 8), imageH = in.Be16At(f + 10),
                 imageV = in.Be16At(f + 12);
  const uint32_t depth = in.U8At(f + 14), compression = in.U8At(f + 15), reserved = in.Be16At(f + 16);
  const bool levelOk = level == 10 || level == 20 || level == 30 || level == 31 || level == 40 ||
                       level == 41 || (standard == OPAL_FIR_ISO && level == 35);
  // Every stated finger needs at least one 14-byte view header. For ISO with two fingers the total
  // must exceed 32 - 1 + 28 = 59, so 60 is the smallest length let through.
  if (!in.Ok() || !levelOk || fingers < 1 || total <= uint64_t(header) - 1 + 14 * uint64_t(fingers) ||
      (scale != 1 && scale != 2) || scanH > 1000 || scanV > 1000 || imageH > scanH ||
      imageV > scanV || depth != 8 || compression != 0 || reserved != 0)
    return 5;
  recordLength_ = static_cast<uint32_t>(total);
  captureDeviceId_ = in.Be16At(f);
  acquisitionLevel_ = static_cast<uint16_t>(level);
  fingers_ = static_cast<uint8_t>(fingers);
  scaleUnits_ = static_cast<uint8_t>(scale);
  scanH_ = static_cast<uint16_t>(scanH);
  scanV_ = static_cast<uint16_t>(scanV);
  imageH_ = static_cast<uint16_t>(imageH);
  imageV_ = static_cast<uint16_t>(imageV);
  pixelDepth_ = 8;
  compression_ = 0;
  reserved_ = 0;
  created_ = true;

  uint64_t pos = header, remaining = total - header;
  // Reads one view at pos, stores it under its own position and moves pos and remaining past it;
  // null means the record is malformed or memory ran out. The returned pointer stays owned by
  // views_.
  auto unpackView = [&]() -> FIView* {
    if (remaining < 14) return nullptr;
    // The view's 14 header bytes and its pixels lie inside the remaining record.
    QN::ByteReader head(b + pos, static_cast<size_t>(remaining));
    const uint64_t dataLength = head.Be32At(0);
    const uint32_t width = head.Be16At(9), height = head.Be16At(11);
    const unsigned char* v = head.SpanAt(0, 14);
    // The order matters: dataLength is known to be at least 14 before 14 is subtracted, and no
    // more than remaining before pixels are copied. A 100 x 100 view needs 10014 or more; with
    // 10020 the last 6 bytes are skipped.
    if (!head.Ok() || dataLength < 14 || dataLength > remaining || !ValidPosition(v[4]) || v[5] == 0 ||
        v[6] == 0 || (standard == OPAL_FIR_ISO && v[7] > 100) || !ValidImpression(v[8]) ||
        v[13] != 0 || dataLength - 14 < uint64_t(width) * height)
      return nullptr;
    FIView* view = new FIView;
    if (view == nullptr) return nullptr;
    const size_t pixels = size_t(width) * height;
    // malloc(0) may return null, which would look like a failure, so a view without pixels still
    // gets one byte.
    view->image = static_cast<unsigned char*>(std::malloc(pixels == 0 ? 1 : pixels));
    if (view->image == nullptr) {
      delete view;
      return nullptr;
    }
    if (pixels != 0) std::memcpy(view->image, v + 14, pixels);
    view->dataLength = static_cast<uint32_t>(dataLength);
    view->position = v[4];
    view->count = v[5];
    view->number = v[6];
    view->quality = v[7];
    view->impression = v[8];
    view->width = static_cast<uint16_t>(width);
    view->height = static_cast<uint16_t>(height);
    pos += dataLength;
    remaining -= dataLength;
    views_[view->position].push_back(view);
    return view;
  };
  for (uint32_t finger = 0; finger < fingers; ++finger) {
    // The first view of a finger tells how many belong to it, itself included; the counts in the
    // following views do not steer the loop.
    const FIView* first = unpackView();
    if (first == nullptr) return 5;
    for (uint32_t more = 1; more < first->count; ++more)
      if (unpackView() == nullptr) return 5;
  }
  // The views end the record exactly.
  return remaining == 0 ? 0 : 5;
}

// Looks a view up by its place in the list, not by its stored number; callers that need the two to
// agree compare them afterwards. Refusing 0 keeps viewNumber - 1 from wrapping, and *view is left
// untouched on failure.
int FIRecord::Find(uint32_t position, uint32_t viewNumber, FIView** view) {
  if (!created_) return 9;
  if (views_.empty() || position > 0xFF) return 2;
  auto found = views_.find(static_cast<uint8_t>(position));
  if (found == views_.end() || viewNumber == 0 || viewNumber > found->second.size()) return 2;
  *view = found->second[viewNumber - 1];
  return 0;
}

int FIRecord::FIRecordRemoveView(tagOPAL_FINGER_PALM_POSITION position, uint32_t viewNumber) {
  FIView* v = nullptr;
  const int rc = Find(position, viewNumber, &v);
  if (rc != 0) return rc;
  auto found = views_.find(static_cast<uint8_t>(position));
  delete v;
  found->second.erase(found->second.begin() + (viewNumber - 1));
  // An emptied position must leave the map, because Renumber takes the map's size as the finger
  // count and FIRecordGetViewCount reports a missing position as 2.
  if (found->second.empty()) views_.erase(found);
  Renumber();
  return 0;
}

// Null pointers are skipped, so a caller can ask for just the fields it wants.
int FIRecord::FIRecordGetParameters(uint16_t* captureDeviceId, uint16_t* acquisitionLevel,
                                    uint8_t* fingers, uint8_t* scaleUnits, uint16_t* scanH,
                                    uint16_t* scanV, uint16_t* imageH, uint16_t* imageV,
                                    uint8_t* pixelDepth, uint8_t* compression,
                                    uint32_t* standard) {
  if (!created_) return 9;
  if (captureDeviceId) *captureDeviceId = captureDeviceId_;
  if (acquisitionLevel) *acquisitionLevel = acquisitionLevel_;
  if (fingers) *fingers = fingers_;
  if (scaleUnits) *scaleUnits = scaleUnits_;
  if (scanH) *scanH = scanH_;
  if (scanV) *scanV = scanV_;
  if (imageH) *imageH = imageH_;
  if (imageV) *imageV = imageV_;
  if (pixelDepth) *pixelDepth = pixelDepth_;
  if (compression) *compression = compression_;
  if (standard) *standard = standard_;
  return 0;
}

int FIRecord::FIRecordGetViewCount(tagOPAL_FINGER_PALM_POSITION position, uint32_t* count) {
  if (!created_) return 9;
  if (views_.empty() || position > 0xFF) return 2;
  auto found = views_.find(static_cast<uint8_t>(position));
  if (found == views_.end()) return 2;
  if (count != nullptr) *count = static_cast<uint32_t>(found->second.size());
  return 0;
}

int FIRecord::FIRecordGetViewParameters(tagOPAL_FINGER_PALM_POSITION position,
                                        uint32_t viewNumber, uint32_t* count, uint32_t* quality,
                                        uint32_t* impression, uint32_t* width, uint32_t* height) {
  FIView* v = nullptr;
  const int rc = Find(position, viewNumber, &v);
  if (rc != 0) return rc;
  // Loaded views keep the numbers from their bytes, which need not follow their order. If the
  // first view stored for a position is numbered 2, asking for view 1 finds it and returns 6.
  if (v->number != viewNumber) return 6;
  if (count) *count = v->count;
  if (quality) *quality = v->quality;
  if (impression) *impression = v->impression;
  if (width) *width = v->width;
  if (height) *height = v->height;
  return 0;
}

int FIRecord::FIRecordGetImage(tagOPAL_FINGER_PALM_POSITION position, uint32_t viewNumber,
                               unsigned char* pixels, uint64_t capacity, uint32_t* width,
                               uint32_t* height) {
  FIView* v = nullptr;
  const int rc = Find(position, viewNumber, &v);
  if (rc != 0) return rc;
  if (v->number != viewNumber) return 6;
  const uint64_t size = uint64_t(v->width) * v->height;
  // width and height are not filled in when the buffer is too small; FIRecordGetViewParameters
  // gives the size needed beforehand.
  if (pixels == nullptr || capacity < size) return 2;
  std::memcpy(pixels, v->image, static_cast<size_t>(size));
  if (width) *width = v->width;
  if (height) *height = v->height;
  return 0;
}

// The temporary record frees its own pixel copy on return, while the packed buffer passes to the
// caller, who must free it. size is written on success alone.
int FIRecordAPI::GetFIRecord(const unsigned char* image, uint32_t width, uint32_t height,
                             uint32_t bitsPerPixel, _K600_FIR_RECORD_TYPE type,
                             _K600_FINGER_PALM_POSITION position, uint32_t impression,
                             unsigned char** out, uint32_t& size) {
  if (image == nullptr || width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF ||
      out == nullptr)
    return 2;
  FIRecord record;
  // The record type is cast straight across, so its values must match the standard enum: 0 for
  // ISO, 1 for ANSI. Anything else comes back as 8.
  int rc = record.FIRecordCreate(bitsPerPixel, OPAL_COMPRESSION_NONE,
                                 static_cast<tagOPAL_FIR_STANDARD>(type));
  if (rc != 0) return rc;
  uint32_t number = 0;
  rc = record.FIRecordAddView(image, width, height,
                              static_cast<tagOPAL_FINGER_PALM_POSITION>(position),
                              static_cast<tagOPAL_IMPRESSION_TYPE>(impression), &number);
  if (rc != 0) return rc;
  unsigned char* bytes = nullptr;
  uint32_t length = 0;
  rc = record.FIRecordGet(&bytes, &length);
  if (rc != 0) {
    std::free(bytes);
    *out = nullptr;
    return rc;
  }
  *out = bytes;
  size = length;
  return 0;
}
