// Finger views, data blocks and the record: sizes, writers and loaders of every type, and
// the record files.
#include "engine/matcher/UserRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/runtime/ByteReader.h"
#include "engine/runtime/SecureFiles.h"

namespace {

// Caps a type-6 view at 4 + 5 * 52 = 264 bytes. The loader does not use this limit.
constexpr int kType6MaxMinutiae = 52;
// The view length shares two bytes with the flag bit of type 8, which leaves 15 bits for the
// number.
constexpr int kMaxViewLength = 0x7FFF;
constexpr int kMaxRidgeBlock = 8192;
// Bytes that saveHistValues is counted as writing; if it wrote another amount, the closing size
// check of FingerView::save would fail.
constexpr int kHistSize = 22;

bool isProprietary(int type) { return type == 0 || type == 1 || type == 8; }
bool isStandardView(int type) { return (type >= 2 && type <= 5) || type == 7; }
// Types 4 and 5 are laid out as 2 and 3, except that their extended data holds the vendor block
// where the others write a zero length.
bool withVendorBlock(int type) { return type == 4 || type == 5; }
bool ansiUnits(int type) { return type == 2 || type == 4; }

// The count goes out as one byte, so sizes are computed for at most 255 minutiae: a template of
// 300 is measured as 255.
int storedCount(const Minutiae* m) { return std::min(std::max(m->getCount(), 0), 255); }

// Writer choices of a proprietary type: 2.3 for types 0 and 1, 2.1 for type 8.
struct Settings {
  bool types;
  int form;
  bool hist;
  bool shortVectors;
};

Settings proprietarySettings(int type) {
  Settings s{};
  if (type == 8)
    Minutiae::getTemplateSettings(2, 1, &s.types, &s.form, &s.hist, &s.shortVectors);
  else
    Minutiae::getTemplateSettings(2, 3, &s.types, &s.form, &s.hist, &s.shortVectors);
  return s;
}

// Length of the template's ridge block as written (encoded and cached on the way); -1 when it
// cannot be encoded. *form2 tells whether it is a form-2 block.
int ridgeBlockLength(Minutiae* m, bool* form2) {
  int length = 0;
  // The null buffer makes this a measuring call; length starts at 0, so the offset it returns is
  // the block's size.
  if (m->saveRidgeInfo(nullptr, &length, 2) != 0) return -1;
  const uint8_t* block = m->getRidgeBlock();
  *form2 = block && length >= 7 && QN::ByteReader(block, size_t(length)).Be16At(0) >= 0x2000;
  return length;
}

// A copy of the template's minutiae cut to the n nearest their centroid; the template keeps
// all of its own.
std::unique_ptr<Minutiae> nearestCopy(const Minutiae* m, int n) {
  // removeMinutiae changes the object it is called on, hence the copy. Only position, angle, kind
  // and quality are carried over, not the ridge block, so the copy suits just the plain minutiae
  // writer.
  std::unique_ptr<Minutiae> copy(new Minutiae(m->getWidth(), m->getHeight(), m->getCount()));
  for (int i = 0; i < m->getCount(); ++i) {
    const MinutiaePoint& p = m->getMinutia(i);
    copy->addMinutiae(p.x(), p.y(), p.angle(), m->isEnding(i), p.quality());
  }
  copy->removeMinutiae(n);
  return copy;
}

}  // namespace

// ---------------------------------------------------------------- finger views

FingerView::FingerView(Minutiae* m, uint8_t position, uint8_t attribute, uint8_t quality,
                       bool owns)
    : minutiae(m), info{position, attribute, quality, static_cast<uint8_t>(owns ? 1 : 0)} {}

// info[3] is the ownership flag: a view that borrows its minutiae leaves them alone.
FingerView::~FingerView() {
  if (info[3]) delete minutiae;
}

// The clone shares the minutiae without owning them, so it must not be used once their owner has
// deleted them. The list link and the loaded-ridge flag are not carried over.
FingerView* FingerView::clone() const {
  return new FingerView(minutiae, info[0], info[1], info[2], false);
}

// Gives the exact byte count that save will write at this offset; save measures with it first and
// compares afterwards, so both must change together. The offset matters only for types 1 and 8.
// Returns -1 when the view cannot be written and 0 for an unknown type; save refuses both.
int FingerView::getSize(int type, int offset) {
  if (!minutiae) return -1;
  const int n = storedCount(minutiae);
  if (type == 0) return -1;  // the version-1.0 minutiae block is never written
  if (type == 1 || type == 8) {
    const Settings s = proprietarySettings(type);
    bool form2 = false;
    const int ridge = ridgeBlockLength(minutiae, &form2);
    if (ridge < 0) return -1;
    // The six fixed bytes are position, number with attribute, quality, two of length and the
    // count. If a form-2 view at offset 26 adds up to 301, it would end at 327, so 302 is
    // returned.
    int size = 6 + minutiae->getMinutiaeInfoLength(1, s.types, s.hist, s.shortVectors) + ridge;
    // A form-2 view that would end at an odd offset is padded, so the next starts even.
    if (form2 && ((static_cast<int64_t>(offset) + size) & 1)) ++size;
    return size > kMaxViewLength ? -1 : size;
  }
  switch (type) {
    case 2:
    case 3: return 6 + 6 * n;
    case 4:
    case 5: {
      bool form2 = false;
      const int ridge = ridgeBlockLength(minutiae, &form2);
      // The extended data length is a 16-bit field covering 8 block header bytes, 22 histogram
      // bytes and the ridge block, so the ridge block may take at most 65,505 bytes.
      if (ridge < 0 || 8 + kHistSize + ridge > 0xFFFF) return -1;
      return 14 + 6 * n + kHistSize + ridge;
    }
    case 6: return 4 + 5 * std::min(n, kType6MaxMinutiae);
    case 7: return 6 + 3 * n;
    // 31 fixed bytes, the count byte, six bytes per minutia and a two-byte extended data length.
    case 9: return 34 + 6 * n;
    default: return 0;
  }
}

// Writes the view at *offset and moves the offset only on success; a failed call may still have
// left bytes in the buffer. There is no capacity argument: the caller must have room for getSize
// bytes, which UserRecord::save checks for the whole record.
int FingerView::save(int type, int index, uint8_t* b, int* offset) {
  if (!b || !offset || !minutiae) return -1;
  const int start = *offset;
  const int size = getSize(type, start);
  if (size <= 0) return -1;
  // View number in the upper four bits, attribute in the lower: index 2 with attribute 1 gives
  // 0x21. load splits it the same way.
  const uint8_t numbered = static_cast<uint8_t>((index << 4) | (info[1] & 0x0F));
  // The view's own fields, never past the size it was measured at.
  QN::ByteWriter view(b + start, static_cast<size_t>(size));
  // The view writer counts from the start of the view, while p counts from the start of the
  // buffer, as the Minutiae writers expect; at() converts between them.
  auto at = [&](int q) { return static_cast<size_t>(q - start); };
  auto u16 = [](int v) { return static_cast<uint16_t>(v); };
  int p = start;
  if (type == 1 || type == 8) {
    const Settings s = proprietarySettings(type);
    // Type 8 sets the top bit of the length: 300 bytes are stored as 0x812C, where type 1 stores
    // 0x012C. load masks the bit off.
    view.U8(info[0]).U8(numbered).U8(info[2]).Be16(u16(size | (type == 8 ? 0x8000 : 0)));
    view.U8(static_cast<uint8_t>(storedCount(minutiae)));
    p += 6;
    if (minutiae->saveMinutiaeInfo(b, 1, &p, s.types, s.hist, s.shortVectors) != 0) return -1;
    const int ridgeStart = p;
    if (minutiae->saveRidgeInfo(b, &p, 2) != 0) return -1;
    // One byte short means getSize counted a pad byte. The ridge block is then redone from its
    // start with one byte of padding: with size 302 and the ridge at 182 bytes into the view, its
    // unpadded length is 302 - 1 - 182 = 119.
    if (p - start == size - 1) {
      p = ridgeStart;
      Minutiae::addPaddingToRidgeInfo(b, &p, size - 1 - (ridgeStart - start), 1);
    }
  } else if (isStandardView(type)) {
    view.U8(info[0]).U8(numbered).U8(info[2]);
    p += 3;
    if (minutiae->saveMinutiae_ANSI_ISO(b, type == 7 ? 3 : 1, &p, ansiUnits(type)) != 0) return -1;
    if (withVendorBlock(type)) {
      bool form2 = false;
      const int ridge = ridgeBlockLength(minutiae, &form2);
      if (ridge < 0) return -1;
      // One block fills the whole extended data, so the same number serves as both lengths. A
      // 200-byte ridge block gives 8 + 22 + 200 = 230.
      const int t = 8 + kHistSize + ridge;
      view.Be16At(at(p), u16(t)).Be16At(at(p) + 2, 0x0101).Be16At(at(p) + 4, u16(t));
      view.U8At(at(p) + 6, 'Q').U8At(at(p) + 7, 'K').U8At(at(p) + 8, 2).U8At(at(p) + 9, 3);
      p += 10;
      minutiae->saveHistValues(b, &p);
      if (minutiae->saveRidgeInfo(b, &p, 2) != 0) return -1;
    } else {
      view.Be16At(at(p), 0);
      p += 2;
    }
  } else if (type == 6) {
    view.U8(info[0]).U8(numbered).U8(info[2]);
    p += 3;
    // The temporary copy lives until the whole expression has been evaluated, so it outlasts the
    // write; the view's own minutiae are untouched.
    if (minutiae->getCount() > kType6MaxMinutiae) {
      if (nearestCopy(minutiae, kType6MaxMinutiae)->saveMinutiae_ANSI_ISO(b, 2, &p, false) != 0)
        return -1;
    } else if (minutiae->saveMinutiae_ANSI_ISO(b, 2, &p, false) != 0) {
      return -1;
    }
  } else if (type == 9) {
    static const uint8_t kUnset[9] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The last of the six filler bytes lands at offset 18, where load reads the number of quality
    // blocks, and the position follows at 19. Neither the view's quality nor its index is stored
    // for this type.
    view.Be32(static_cast<uint32_t>(size)).Bytes(kUnset, sizeof kUnset).Bytes(nullptr, 6);
    view.U8(info[0]).U8(0).Be16(197).Be16(197).U8(info[1]);
    // The upper four bits of 0x60 are the 6 by which load picks minutiae form 1.
    view.Be16(u16(minutiae->getWidth())).Be16(u16(minutiae->getHeight())).U8(0x60);
    p += 31;
    if (minutiae->saveMinutiae_ANSI_ISO(b, 1, &p, false) != 0) return -1;
    view.Be16At(at(p), 0);
    p += 2;
  } else {
    return -1;
  }
  // The offset advances only if the fields stayed within the measured size and everything written
  // adds up to it exactly.
  if (!view.Ok() || p - start != size) return -1;
  *offset = p;
  return 0;
}

int FingerView::saveUnenrolledTemplate(int type, int /*index*/, uint8_t* b, int* offset) {
  if (type != 6) return 0;
  if (!b || !offset) return -1;
  // A third byte above 100 followed by a zero count is the pattern load recognises as an empty
  // slot.
  const uint8_t slot[4] = {0, 0, 101, 0};
  std::memcpy(b + *offset, slot, 4);
  *offset += 4;
  return 0;
}

namespace {

// The extended data of a standard view from p (its 2-byte length first), within limit. The
// vendor block's histogram values and ridge block go to the template; other blocks are
// skipped. -1 when a block runs past the extended data or the data past the limit.
int readExtendedData(Minutiae* m, const uint8_t* b, size_t limit, int* p, bool* ridge) {
  QN::ByteReader in(b, limit);
  const uint64_t length = in.Be16At(static_cast<size_t>(*p));
  // A negative offset turns into a huge position in the read above, which the reader rejects, so
  // testing it afterwards is enough.
  if (*p < 0 || !in.Ok()) return -1;
  const uint64_t begin = static_cast<uint64_t>(*p) + 2;
  const uint64_t end = begin + length;
  if (end > limit) return -1;
  uint64_t q = begin;
  while (q + 4 <= end) {
    const int blockType = in.Be16At(q);
    const uint64_t blockLength = in.Be16At(q + 2);
    // A block shorter than its own four-byte header, zero included, could not move q past itself
    // and might loop forever. The walk stops, and the rest of the extended data is stepped over.
    if (blockLength < 4) break;
    if (q + blockLength > end) return -1;
    if (blockType == 0x0101 && blockLength >= 8 && b[q + 4] == 'Q' && b[q + 5] == 'K') {
      const int major = b[q + 6];
      const int minor = b[q + 7];
      // Blocks from version 2.2 on have histogram values before the ridge block; in older ones the
      // ridge block starts right after the eight header bytes.
      const bool hist = major > 2 || (major == 2 && minor >= 2);
      int at = static_cast<int>(q + 8);
      const size_t blockEnd = static_cast<size_t>(q + blockLength);
      if (hist && m->loadHistValues(b, blockEnd, &at) != 0) return -1;
      const int ridgeLength = static_cast<int>(blockEnd) - at;
      // With fewer than two bytes left there is no ridge block and the flag stays as it was;
      // loadKnownTemplateType refuses a type-4 or type-5 view that ends up without one.
      if (ridgeLength >= 2) {
        if (m->loadRidgeInfo(b, blockEnd, &at, ridgeLength) != 0) return -1;
        *ridge = true;
      }
    }
    q += blockLength;
  }
  *p = static_cast<int>(end);
  return 0;
}

}  // namespace

// Reads one view and returns it to the caller, who owns it. On null the offset has not moved. Type
// 9 also writes its resolution and size into the header, so the caller must save any header values
// it wants to keep.
FingerView* FingerView::load(UserRecordHdr& header, int type, int* viewNumber, const uint8_t* b,
                             size_t limit, int* offset, int versionFlags, bool* emptySlot) {
  if (emptySlot) *emptySlot = false;
  if (!b || !offset || *offset < 0) return nullptr;
  const uint64_t o = static_cast<uint64_t>(*offset);
  std::unique_ptr<Minutiae> m(new Minutiae(header.getWidth(), header.getHeight(), 255));
  uint8_t position = 0;
  uint8_t attribute = 0;
  uint8_t quality = 0;
  bool ridge = false;
  int p = *offset;
  if (isProprietary(type)) {
    if (o + 6 > limit) return nullptr;
    position = b[o];
    if (viewNumber) *viewNumber = b[o + 1] >> 4;
    attribute = b[o + 1] & 0x0F;
    quality = b[o + 2];
    const uint64_t length = static_cast<uint64_t>(((b[o + 3] & 0x7F) << 8) | b[o + 4]);
    const int n = b[o + 5];
    if (length < 6 || o + length > limit) return nullptr;
    const size_t viewEnd = static_cast<size_t>(o + length);
    // loadMinutiaeInfo is given no count, so the template must already hold n entries for it to
    // fill.
    for (int i = 0; i < n; ++i) m->addMinutiae(0, 0, 0, false, 0);
    p += 6;
    if (m->loadMinutiaeInfo(b, viewEnd, 1, &p, versionFlags) != 0) return nullptr;
    // The ridge block has no length of its own here: it is whatever remains between the minutiae
    // and the end of the view.
    const int ridgeLength = static_cast<int>(viewEnd) - p;
    if (ridgeLength < 2 || ridgeLength > kMaxRidgeBlock) return nullptr;
    if (m->loadRidgeInfo(b, viewEnd, &p, ridgeLength) != 0) return nullptr;
    ridge = true;
    // Continuing from the stated end, not from where the ridge reader stopped, also passes over a
    // pad byte.
    p = static_cast<int>(viewEnd);
  } else if (isStandardView(type) || type == 6) {
    if (o + 4 > limit) return nullptr;
    if (type == 6 && b[o + 2] > 100 && b[o + 3] == 0) {
      if (emptySlot) *emptySlot = true;
      return nullptr;
    }
    position = b[o];
    if (viewNumber) *viewNumber = b[o + 1] >> 4;
    attribute = b[o + 1] & 0x0F;
    quality = b[o + 2];
    // Only three bytes are skipped because the minutiae reader takes the count byte itself.
    p += 3;
    const int form = type == 6 ? 2 : (type == 7 ? 3 : 1);
    if (m->loadMinutiae_ANSI_ISO(b, limit, form, &p, ansiUnits(type)) != 0) return nullptr;
    if (type != 6 && readExtendedData(m.get(), b, limit, &p, &ridge) != 0) return nullptr;
  } else if (type == 9) {
    // 19 bytes make the quality block count at offset 18 readable.
    if (o + 19 > limit) return nullptr;
    QN::ByteReader in(b, limit);
    const uint64_t length = in.Be32At(o);
    const uint64_t end = o + length;
    if (end > limit) return nullptr;
    uint64_t q = o + 18;
    q += 1 + 5ull * b[q];  // quality blocks
    // The flag comes from the record header, which therefore has to be loaded before its views.
    if (header.getCertificationFlag() == 1) {
      if (q + 1 > end) return nullptr;
      q += 1 + 3ull * b[q];
    }
    // Two quality blocks and no certification data put q at 18 + 1 + 10 = 29, and the minutiae
    // start 12 bytes later, at 41.
    if (q + 12 > end) return nullptr;
    position = b[q];
    header.setXResolution(in.Be16At(q + 2));
    header.setYResolution(in.Be16At(q + 4));
    attribute = b[q + 6];
    const int w = std::min<int>(in.Be16At(q + 7), userrecord::kMaxDimension);
    const int h = std::min<int>(in.Be16At(q + 9), userrecord::kMaxDimension);
    header.setWidth(static_cast<uint16_t>(w));
    header.setHeight(static_cast<uint16_t>(h));
    m->setDimensions(w, h);
    const int field = b[q + 11] >> 4;
    int form = 0;
    if (field == 6)
      form = 1;
    else if (field == 5 || field == 3)
      form = 4;
    else
      return nullptr;
    p = static_cast<int>(q + 12);
    if (m->loadMinutiae_ANSI_ISO(b, static_cast<size_t>(end), form, &p, false) != 0)
      return nullptr;
    if (static_cast<uint64_t>(p) + 2 > end) return nullptr;
    // Extended data of this type is stepped over unread, and the view must then end exactly at its
    // stated length.
    p += 2 + in.Be16At(static_cast<size_t>(p));
    if (!in.Ok()) return nullptr;
    if (static_cast<uint64_t>(p) != end) return nullptr;
  }
  // Type 8 and unknown types: an empty view.
  m->setFingerQuality(quality);
  // The new view takes over the minutiae. A type-9 view has quality 0, because its quality blocks
  // were skipped.
  m->setFingerPosition(position);
  FingerView* view = new FingerView(m.release(), position, attribute, quality, true);
  view->loadedRidgeBlock = ridge;
  *offset = p;
  return view;
}

// ---------------------------------------------------------------- data blocks

DataBlock::DataBlock(uint8_t type_, const uint8_t* bytes, int size_)
    : type(type_), size(std::max(size_, 0)), content(new uint8_t[static_cast<size_t>(size) + 1]) {
  // The block keeps its own copy. The buffer's length is computed from size, so size must stay
  // declared before content in the class.
  if (size > 0 && bytes) std::memcpy(content, bytes, static_cast<size_t>(size));
}

DataBlock::~DataBlock() { delete[] content; }

// Returns 0 both after writing and when b is null or too small; in the latter case nothing is
// written and *capacity receives the size needed. Callers must compare capacities to tell the two
// apart.
int DataBlock::serialize(uint8_t* b, uint32_t* capacity) const {
  if (!capacity) return -1;
  const uint32_t needed = static_cast<uint32_t>(getSize());
  if (!b || *capacity < needed) {
    *capacity = needed;
    return 0;
  }
  QN::ByteWriter out(b, needed);
  // Twelve bytes precede the content and four follow it, so 10 content bytes make a block of 26.
  out.U8('D').U8('B').U8(1).U8(type).Be32(needed).Bytes(nullptr, 4);
  out.Bytes(size > 0 ? content : nullptr, static_cast<size_t>(size)).U8(0).U8(0).U8('E').U8('B');
  if (!out.Ok()) return -1;
  *capacity = needed;
  return 0;
}

bool DataBlock::isValidHeader(const uint8_t* b, size_t size) {
  return b && size >= 2 && b[0] == 'D' && b[1] == 'B';
}

// Returns -1 when the type byte is out of reach; the marker is not checked here.
int DataBlock::readDataBlockContentType(const uint8_t* b, size_t size) {
  return b && size >= 4 ? b[3] : -1;
}

DataBlock* DataBlock::deserialize(const uint8_t* b, size_t size, int* offset) {
  if (!b || !offset || *offset < 0) return nullptr;
  const uint64_t o = static_cast<uint64_t>(*offset);
  if (o + kOverhead > size) return nullptr;
  const uint8_t* p = b + o;
  if (p[0] != 'D' || p[1] != 'B' || p[2] > 1) return nullptr;
  // A length below the block's own frame, or one running past the record, is refused.
  const uint64_t length = QN::ByteReader(b, size).Be32At(o + 4);
  // These bounds also keep the end marker lookup inside the buffer and the casts to int in range.
  if (length < kOverhead || o + length > size || o + length > INT32_MAX) return nullptr;
  if (p[length - 2] != 'E' || p[length - 1] != 'B') return nullptr;
  DataBlock* block = new DataBlock(p[3], p + kContentOffset, static_cast<int>(length - kOverhead));
  *offset += static_cast<int>(length);
  return block;
}

// ---------------------------------------------------------------- records

UserRecord::~UserRecord() {
  while (views) {
    FingerView* next = views->next;
    delete views;
    views = next;
  }
  removeDataBlocks();
}

// Takes ownership on success and returns the new count; on -1 the view still belongs to the
// caller. The first view sets the record's size, and later ones must match it.
int UserRecord::addFingerView(FingerView* view) {
  if (!view || !view->getMinutiae()) return -1;
  const Minutiae* m = view->getMinutiae();
  if (viewCount == 0) {
    header.setWidth(static_cast<uint16_t>(std::max(0, std::min(m->getWidth(), 0xFFFF))));
    header.setHeight(static_cast<uint16_t>(std::max(0, std::min(m->getHeight(), 0xFFFF))));
  } else if (m->getWidth() != header.getWidth() || m->getHeight() != header.getHeight()) {
    return -1;
  }
  view->next = nullptr;
  FingerView** tail = &views;
  while (*tail) tail = &(*tail)->next;
  *tail = view;
  return ++viewCount;
}

FingerView* UserRecord::getFingerView(int i) const {
  // Without this test a negative index would return the first view, as the loop below would not
  // run.
  if (i < 0) return nullptr;
  FingerView* v = views;
  while (v && i-- > 0) v = v->next;
  return v;
}

int UserRecord::removeFingerView(int i) {
  if (i < 0 || i >= viewCount) return -1;
  // Following the links themselves lets the first view be removed like any other.
  FingerView** link = &views;
  while (i-- > 0) link = &(*link)->next;
  FingerView* gone = *link;
  *link = gone->next;
  delete gone;
  return --viewCount;
}

// Takes ownership of the block. Just the pointers move to the larger array, so blocks already
// handed out by getDataBlock remain valid.
void UserRecord::addDataBlock(DataBlock* block) {
  if (!block) return;
  DataBlock** grown = new DataBlock*[static_cast<size_t>(blockCount) + 1];
  for (int i = 0; i < blockCount; ++i) grown[i] = blocks[i];
  grown[blockCount] = block;
  delete[] blocks;
  blocks = grown;
  ++blockCount;
}

int UserRecord::removeDataBlock(int i) {
  if (i < 0 || i >= blockCount) return -1;
  delete blocks[i];
  // Later blocks move down one place and keep their order; the array is not shrunk, and the slot
  // past the new count is no longer read.
  for (int k = i; k + 1 < blockCount; ++k) blocks[k] = blocks[k + 1];
  return --blockCount;
}

DataBlock* UserRecord::getDataBlock(int i) const {
  return i >= 0 && i < blockCount ? blocks[i] : nullptr;
}

void UserRecord::removeDataBlocks() {
  for (int i = 0; i < blockCount; ++i) delete blocks[i];
  delete[] blocks;
  blocks = nullptr;
  blockCount = 0;
}

bool UserRecord::hasRidgeData(int type) {
  return type == 0 || type == 1 || type == 4 || type == 5 || type == 8;
}

void UserRecord::currentVersion(int type, int* major, int* minor) {
  static const int kVersions[10][2] = {{1, 0}, {2, 3}, {2, 0}, {2, 0}, {2, 0},
                                       {2, 0}, {2, 0}, {2, 0}, {2, 1}, {3, 0}};
  // An unknown type gets the version of type 1, which is 2.3.
  const int t = type >= 0 && type <= 9 ? type : 1;
  if (major) *major = kVersions[t][0];
  if (minor) *minor = kVersions[t][1];
}

int UserRecord::getSize(int type) {
  const int headerSize = UserRecordHdr::getHeaderSize(type);
  if (headerSize == 0) return -1;
  int64_t total = headerSize;
  int index = 0;
  for (FingerView* v = views; v; v = v->next, ++index) {
    if (type == 6 && index == 2) break;
    // The running total is the offset at which save will write this view, so padding is decided
    // the same way in both.
    const int size = v->getSize(type, static_cast<int>(total));
    if (size < 0) return -1;
    total += size;
    if (total > INT32_MAX) return -1;
  }
  // Type 6 has two slots in every record; each one without a view takes the four bytes of
  // saveUnenrolledTemplate.
  if (type == 6 && viewCount < 2) total += viewCount == 1 ? 4 : 8;
  if (type == 0 || type == 1)
    for (int i = 0; i < blockCount; ++i) total += blocks[i]->getSize();
  // The long ANSI length takes 4 more header bytes, counted from 65,536 up.
  if ((type == 2 || type == 4) && total >= 0x10000) total += 4;
  // For types 2 and 4 a sum of 65,535 stays as it is, while 65,536 becomes 65,540.
  return total > INT32_MAX ? -1 : static_cast<int>(total);
}

// Returns the bytes written, or -1, in which case the buffer may be partly filled. Data blocks go
// out only with types 0 and 1, after the views.
int UserRecord::save(int type, uint8_t* buffer, size_t capacity) {
  if (!buffer) return -1;
  const int size = getSize(type);
  if (size < 0 || static_cast<size_t>(size) > capacity) return -1;
  int major = 0;
  int minor = 0;
  currentVersion(type, &major, &minor);
  const int nBlocks = (type == 0 || type == 1) ? blockCount : 0;
  int offset = 0;
  if (header.save(type, type == 6 ? 1 : viewCount, nBlocks, size, major, minor, buffer, &offset) != 0)
    return -1;
  int index = 0;
  for (FingerView* v = views; v; v = v->next, ++index) {
    if (type == 6 && index == 2) break;
    if (v->save(type, index, buffer, &offset) != 0) return -1;
  }
  if (type == 6)
    for (int i = viewCount; i < 2; ++i) FingerView::saveUnenrolledTemplate(6, i, buffer, &offset);
  for (int i = 0; i < nBlocks; ++i) {
    // serialize also returns 0 when room is short; the capacity check at the top ensures that it
    // is not.
    uint32_t room = static_cast<uint32_t>(capacity - static_cast<size_t>(offset));
    if (blocks[i]->serialize(buffer + offset, &room) != 0) return -1;
    offset += blocks[i]->getSize();
  }
  return offset == size ? size : -1;
}

UserRecord* UserRecord::load(const uint8_t* bytes, size_t size) {
  return loadKnownTemplateType(bytes, size, userrecord::kDetect);
}

UserRecord* UserRecord::loadKnownTemplateType(const uint8_t* bytes, size_t size, int type) {
  // Offsets inside a record are 32-bit; no record comes near that.
  if (size > INT32_MAX) return nullptr;
  int detected = -1;
  if (UserRecordHdr::detectTemplateType(&detected, bytes, size) != 0) return nullptr;
  if (type == userrecord::kDetect) {
    type = detected;
  } else {
    // Detection cannot tell type 4 from 2, or 5 and 7 from 3, so those must be asked for by
    // number. Through load, a type-4 record is read as type 2: its vendor block is still used, but
    // would not be missed if absent.
    const int expected = type == 4 ? 2 : (type == 5 || type == 7) ? 3 : type;
    if (detected != expected) return nullptr;
  }
  std::unique_ptr<UserRecord> record(new UserRecord());
  int nViews = 0;
  int nBlocks = 0;
  int64_t stated = 0;
  int offset = 0;
  if (record->header.loadKnownTemplateType(type, &nViews, &nBlocks, &stated, &record->versionMajor,
                                           &record->versionMinor, bytes, size, &offset) != 0)
    return nullptr;
  const size_t limit = static_cast<size_t>(stated);  // at most size
  const int flags = type == 1 ? userrecord::versionFlags(record->versionMajor, record->versionMinor) : 0;
  for (int i = 0; i < nViews; ++i) {
    bool empty = false;
    // A type-9 view sets the header's size; one of another size than the first is skipped.
    const uint16_t width = record->header.getWidth();
    // Taken before the load, because a type-9 view overwrites both values; they are put back below
    // once the record holds a view.
    const uint16_t height = record->header.getHeight();
    FingerView* view =
        FingerView::load(record->header, type, nullptr, bytes, limit, &offset, flags, &empty);
    if (!view) {
      if (empty) continue;
      if (isProprietary(type) || withVendorBlock(type)) return nullptr;
      break;  // a standard view that does not read ends the views: where the next starts is unknown
    }
    if (withVendorBlock(type) && !view->hasLoadedRidgeBlock()) {
      delete view;
      return nullptr;
    }
    if (record->viewCount > 0) {
      record->header.setWidth(width);
      record->header.setHeight(height);
    }
    if (record->addFingerView(view) < 0) delete view;  // another size: skipped
  }
  for (int i = 0; i < nBlocks; ++i) {
    DataBlock* block = DataBlock::deserialize(bytes, limit, &offset);
    // One unreadable block fails the whole record, and the views read so far are freed with it.
    if (!block) return nullptr;
    record->addDataBlock(block);
  }
  return record.release();
}

// Reports the length the header states, without comparing it with size for types 0 and 1. Type 6
// gives 0, an unrecognised record -1.
int64_t UserRecord::getRecordSize(const uint8_t* bytes, size_t size) {
  int type = -1;
  if (UserRecordHdr::detectTemplateType(&type, bytes, size) != 0) return -1;
  switch (type) {
    case 0:
    case 1: return size >= 10 ? static_cast<int64_t>(QN::ByteReader(bytes, size).Be32At(6)) : -1;
    case 2: return ANSIRecord::getSize(bytes, size);
    case 3:
    case 9: return ISORecord::getSize(bytes, size);
    case 6: return 0;
    default: return -1;
  }
}

// ---------------------------------------------------------------- files

namespace {

// 16,777,216 bytes, the limit passed on when a record file is read.
constexpr off_t kMaxRecordFile = 16 << 20;

}  // namespace

namespace userrecord {

int writeRecordFile(const char* path, const uint8_t* data, size_t size) {
  return securefile::WriteAtomically(path, data, size);
}

bool readRecordFile(const char* path, std::vector<uint8_t>& out) {
  return securefile::ReadRegular(path, kMaxRecordFile, out) == securefile::ReadResult::Ok;
}

}  // namespace userrecord

// The record is built completely in memory first, so a failed save never reaches the file.
int UserRecord::saveToFile(int type, const char* path) {
  const int size = getSize(type);
  if (size < 0) return -1;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (save(type, bytes.data(), bytes.size()) != size) return -1;
  return securefile::WriteAtomically(path, bytes.data(), bytes.size());
}

// Returns null if the file cannot be read or holds no loadable record; otherwise the caller owns
// the result.
UserRecord* UserRecord::loadFromFile(const char* path) {
  std::vector<uint8_t> bytes;
  if (!userrecord::readRecordFile(path, bytes)) return nullptr;
  return load(bytes.data(), bytes.size());
}
