// User record operations of the flat interface: records from templates, their headers and
// views, conversions between record types and files, and plug-in data blocks.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MorvexInternal.h"
#include "engine/matcher/UserRecord.h"
#include "engine/runtime/ByteReader.h"

using namespace morvex;

namespace morvex {

// The length test comes before the bytes are read, so a handle shorter than three bytes, a null
// handle and null data all give false.
bool hasTemplateMagic(const morvex_data* tpl) {
  return tpl && tpl->data && tpl->length >= 3 && tpl->data[0] == 'Q' && tpl->data[1] == 'K' &&
         (tpl->data[2] == '0' || tpl->data[2] == '1');
}

// The template is sized first, then saved into a new buffer. On any failure out stays untouched
// and the buffer, if there is one, is freed, so the caller has something to release only after 0.
int handOutTemplate(Minutiae& m, morvex_data* out) {
  const int length = m.getTemplateLength(1, true, true, false, 2);
  if (length < 0 || !out) return -1;
  const int room = std::min(length, 8192);
  // At least 12 bytes, because the written length is read back from bytes 10 and 11 of the buffer.
  // saveToMemory is told the 8,192 budget and not this size, so the length computed above must
  // cover whatever it writes.
  const uint32_t allocated = static_cast<uint32_t>(std::max(room, 12));
  uint8_t* buffer = Morvex_Malloc(allocated);
  if (m.saveToMemory(buffer, 1, 8192) != 0) {
    Morvex_Free(buffer);
    return -1;
  }
  // The budget may have cut the template: its own length field says what was written.
  out->length = QN::ByteReader(buffer, allocated).Be16At(10);
  out->data = buffer;
  return 0;
}

// The caller owns the record returned; the callers here hold it in a unique_ptr, so views and
// blocks taken from it end with that pointer.
UserRecord* readRecord(const uint8_t* record, uint32_t length, int type) {
  if (!record) return nullptr;
  return UserRecord::loadKnownTemplateType(record, length, type);
}

// The size argument works both ways: capacity on entry, needed size on return. With 200 on entry
// and a record of 300 bytes, it becomes 300, nothing is written and the result is 1, so the caller
// can allocate and call again.
int writeRecord(UserRecord& record, int type, uint8_t* output, uint32_t* size) {
  const int needed = record.getSize(type);
  if (needed < 0 || !size) return -1;
  // The capacity has to be taken before the next line overwrites it with the needed size.
  const uint32_t capacity = *size;
  *size = static_cast<uint32_t>(needed);
  if (!output || capacity < static_cast<uint32_t>(needed)) return 1;
  // A save that reports another byte count than getSize promised counts as a failure, since the
  // stored size would no longer describe the output.
  return record.save(type, output, capacity) == needed ? 0 : -1;
}

}  // namespace morvex

// A call that only asks for the size also ends in kMemory, but with the needed size stored.
int saveUserRecord(UserRecord* record, uint8_t* output, uint32_t* size) {
  if (!record || !size) return kMemory;
  return writeRecord(*record, 1, output, size) == 0 ? kOk : kMemory;
}

extern "C" {

// Builds a type-1 record in one pass: check the templates, read them all, wrap each in a view, add
// the data blocks and a version block, fill the header, then write. viewInfo must hold two bytes
// per template. The width and height in the header argument are not used; the views' dimensions
// come from the templates.
int Morvex_MakeUserRecord(const morvex_data* templates, int count, const uint8_t* viewInfo,
                          morvex_user_record_header header, uint8_t versionMajor,
                          uint8_t versionMinor, const morvex_data* dataBlocks,
                          uint8_t dataBlockCount, uint8_t* output, uint32_t* size) {
  if (!size || count < 0 || (count > 0 && (!templates || !viewInfo))) return kInvalidParameter;
  // Only kind-1 handles ("QK1") are accepted here, although hasTemplateMagic also lets "QK0"
  // through. The whole list is checked before anything is built.
  for (int i = 0; i < count; ++i)
    if (!hasTemplateMagic(&templates[i]) || templates[i].data[2] != '1') return kInvalidData;
  // Views borrow the caller's template bytes; releasing them frees nothing of the caller's.
  std::vector<std::unique_ptr<Minutiae>> borrowed;
  // All templates must be read before the first view is made, because every view gets the largest
  // width and the largest height found. Templates of 300x400 and 320x380 both end up as 320x400.
  int width = 0;
  int height = 0;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<Minutiae> m(new Minutiae(0, 0, 0));
    if (m->setPropertiesFromTemplate(templates[i].data, templates[i].length) != 0)
      return kInvalidData;
    width = std::max(width, m->getWidth());
    height = std::max(height, m->getHeight());
    borrowed.push_back(std::move(m));
  }
  // Declared after the borrowed list and so destroyed before it: the Minutiae that the views point
  // to are still alive while the record is torn down.
  UserRecord record;
  for (int i = 0; i < count; ++i) {
    Minutiae* m = borrowed[static_cast<size_t>(i)].get();
    m->setDimensions(width, height);
    FingerView* view =
        new FingerView(m, viewInfo[2 * i], viewInfo[2 * i + 1], m->getFingerQuality(), false);
    // A negative result means the record did not take the view, so it is deleted here. The
    // template is then left out and the call goes on with the others.
    if (record.addFingerView(view) < 0) delete view;
  }
  // A null dataBlocks pointer makes the count irrelevant. A block with null data, or one that does
  // not parse, is skipped without failing the call.
  for (int i = 0; i < dataBlockCount && dataBlocks; ++i) {
    int offset = 0;
    DataBlock* block = dataBlocks[i].data
                           ? DataBlock::deserialize(dataBlocks[i].data, dataBlocks[i].length, &offset)
                           : nullptr;
    if (block) record.addDataBlock(block);
  }
  // The first two of the six bytes carry the caller's version numbers and the rest stay zero. This
  // block of content type 1 is added after the caller's own blocks.
  const uint8_t version[6] = {versionMajor, versionMinor, 0, 0, 0, 0};
  record.addDataBlock(new DataBlock(1, version, 6));
  UserRecordHdr& h = record.getHeader();
  h.setCompliance(header.captureEquipmentCompliance);
  h.setCaptureEquipmentId(header.captureEquipmentId);
  h.setXResolution(header.xResolution);
  h.setYResolution(header.yResolution);
  // With a missing or small output the caller gets kMemory while size already holds the bytes
  // needed, so a first call can serve to size the buffer.
  const int rc = writeRecord(record, 1, output, size);
  return rc == 0 ? kOk : kMemory;
}

// Loads the header alone, without building the views or blocks. Each output may be null, and none
// is written unless the header loads. version, when given, must have room for two values: major,
// then minor.
int Morvex_GetUserRecordInfo(const uint8_t* record, uint32_t length,
                             morvex_user_record_header* header, uint32_t* version, int* viewCount,
                             int* dataBlockCount, int* recordLength) {
  if (!initialised()) return kNotInitialised;
  if (!record) return kInvalidData;
  UserRecordHdr h;
  int type = 0, views = 0, blocks = 0, major = 0, minor = 0, offset = 0;
  int64_t stated = 0;
  if (h.load(&type, &views, &blocks, &stated, &major, &minor, record, length, &offset) != 0)
    return kInvalidData;
  if (header) {
    header->captureEquipmentId = h.getCaptureEquipmentId();
    header->captureEquipmentCompliance = h.getCompliance();
    header->xResolution = h.getXResolution();
    header->yResolution = h.getYResolution();
    header->width = h.getWidth();
    header->height = h.getHeight();
  }
  if (version) {
    version[0] = static_cast<uint32_t>(major);
    version[1] = static_cast<uint32_t>(minor);
  }
  if (viewCount) *viewCount = views;
  if (dataBlockCount) *dataBlockCount = blocks;
  if (recordLength) *recordLength = static_cast<int>(stated);
  return kOk;
}

// Reads the whole record, picks one view and copies its template out. out and info are both
// optional; info takes two bytes, the position and then the attribute.
int Morvex_LoadFingerView(const uint8_t* record, uint32_t length, int index, morvex_data* out,
                          uint8_t* info) {
  if (!initialised()) return kNotInitialised;
  if (index < 0) return kInvalidParameter;
  std::unique_ptr<UserRecord> r(readRecord(record, length, userrecord::kDetect));
  if (!r) return kInvalidData;
  FingerView* view = r->getFingerView(index);
  if (!view) return kInvalidParameter;
  // The view belongs to the record, which is destroyed on return, so the template is written to a
  // buffer of its own. This runs before info is filled: if it fails, info stays unchanged.
  if (out && handOutTemplate(*view->getMinutiae(), out) != 0) return kMemory;
  if (info) {
    info[0] = view->getPosition();
    info[1] = view->getAttribute();
  }
  return kOk;
}

int Morvex_GetUserRecordLength(const uint8_t* record, uint32_t length, int* out) {
  if (!initialised()) return kNotInitialised;
  if (!record || !out) return kInvalidData;
  const int64_t stated = UserRecord::getRecordSize(record, length);
  // A record that states 500 bytes when only 400 were given is refused, so a length handed out
  // here never reaches past the caller's buffer.
  if (stated < 0 || stated > static_cast<int64_t>(length)) return kInvalidData;
  *out = static_cast<int>(stated);
  return kOk;
}

// The index counts the record's data blocks from 0. An index without a block gives
// kInvalidParameter, while a record that does not parse gives kInvalidData.
int Morvex_LoadDataBlock(const uint8_t* record, uint32_t length, int index, uint8_t* output,
                         uint32_t* size) {
  if (index < 0 || !size) return kInvalidParameter;
  std::unique_ptr<UserRecord> r(readRecord(record, length, userrecord::kDetect));
  if (!r) return kInvalidData;
  DataBlock* block = r->getDataBlock(index);
  if (!block) return kInvalidParameter;
  block->serialize(output, size);
  return kOk;
}

namespace {

// Writes a record as type 1: 0 when written, 2 when the buffer is missing or small.
int asType1(UserRecord& record, uint8_t* output, uint32_t* size) {
  // Checked here because writeRecord answers a null size with -1, which the next line would turn
  // into kMemory.
  if (!size) return kInvalidParameter;
  return writeRecord(record, 1, output, size) == 0 ? kOk : kMemory;
}

// A type-1 record whose stated length lies within the bytes given; 0 otherwise.
int64_t storedType1Length(const uint8_t* record, uint32_t length) {
  // Starts at -1, so it cannot pass for type 1 before detection has set it.
  int type = -1;
  if (!record || UserRecordHdr::detectTemplateType(&type, record, length) != 0 || type != 1)
    return 0;
  const int64_t stated = SearchUserRecord::getSize(record, length);
  // A stated length below 24 or beyond the given bytes becomes 0, which sends the callers to the
  // full parse instead of the plain copy.
  return stated >= 24 && stated <= static_cast<int64_t>(length) ? stated : 0;
}

}  // namespace

// A file that cannot be read and a file that does not parse as a record both give kFileIO.
// Whatever type the file holds, the output is type 1.
int Morvex_LoadUserRecord(const char* path, uint8_t* output, uint32_t* size) {
  if (!initialised()) return kNotInitialised;
  std::vector<uint8_t> bytes;
  if (!userrecord::readRecordFile(path, bytes)) return kFileIO;
  std::unique_ptr<UserRecord> r(UserRecord::load(bytes.data(), bytes.size()));
  if (!r) return kFileIO;
  return asType1(*r, output, size);
}

// The caller names the source type; userrecord::kDetect leaves it to detection.
int Morvex_ImportUserRecord(const uint8_t* record, uint32_t length, int type, uint8_t* output,
                            uint32_t* size) {
  std::unique_ptr<UserRecord> r(readRecord(record, length, type));
  if (!r) return kInvalidData;
  return asType1(*r, output, size);
}

// A buffer that is missing or too small still gives kOk here, on both paths, with only the size
// stored. Callers must compare the returned size with their capacity to know whether bytes were
// written.
int Morvex_SaveUserRecordtoMemory(uint8_t* output, uint32_t* size, int type,
                                  const uint8_t* record, uint32_t length) {
  if (!initialised()) return kNotInitialised;
  if (!size) return kInvalidParameter;
  // A stored type-1 record asked for as type 1 is copied byte for byte instead of being parsed and
  // written again. Only the stated length is copied, so bytes after the record's end are dropped.
  if (type == 1) {
    const int64_t stated = storedType1Length(record, length);
    if (stated > 0) {
      const uint32_t capacity = *size;
      *size = static_cast<uint32_t>(stated);
      if (output && capacity >= stated) std::memcpy(output, record, static_cast<size_t>(stated));
      return kOk;
    }
  }
  std::unique_ptr<UserRecord> r(readRecord(record, length, userrecord::kDetect));
  if (!r) return kInvalidData;
  // A type that cannot be written (type 0) is a failure, not an empty success.
  return writeRecord(*r, type, output, size) < 0 ? kInvalidData : kOk;
}

int Morvex_SaveUserRecord(const char* path, int type, const uint8_t* record, uint32_t length) {
  if (!initialised()) return kNotInitialised;
  // The same shortcut as in Morvex_SaveUserRecordtoMemory: the stated bytes go to the file
  // unchanged, and a stated length of 0 falls through to the parse.
  if (type == 1) {
    const int64_t stated = storedType1Length(record, length);
    if (stated > 0)
      return userrecord::writeRecordFile(path, record, static_cast<size_t>(stated)) == 0 ? kOk
                                                                                         : kFileIO;
  }
  std::unique_ptr<UserRecord> r(readRecord(record, length, userrecord::kDetect));
  if (!r) return kInvalidData;
  // Sizing first tells a type that cannot be written (kInvalidData) from a file that cannot be
  // written (kFileIO).
  if (r->getSize(type) < 0) return kInvalidData;
  return r->saveToFile(type, path) == 0 ? kOk : kFileIO;
}

// Works on the first six bytes alone, without parsing the record. "QKRS21" gives major 2 and minor
// 1.
int Morvex_ReadUserRecordVersion(const uint8_t* record, uint32_t length, int* major, int* minor) {
  if (!record || length < 6 || std::memcmp(record, "QKRS", 4) != 0) return kInvalidData;
  if (major) *major = record[4] - '0';
  if (minor) *minor = record[5] - '0';
  return kOk;
}

// Parsing a record of any readable type and writing it as type 1 is the whole update. A small or
// missing buffer gives kOk with the size stored; kMemory is left for a record that cannot be sized
// or written.
int Morvex_UpdateUserRecordVersion(const uint8_t* record, uint32_t length, uint8_t* output,
                                   uint32_t* size) {
  if (!initialised()) return kNotInitialised;
  if (!size) return kInvalidParameter;
  std::unique_ptr<UserRecord> r(readRecord(record, length, userrecord::kDetect));
  if (!r) return kInvalidData;
  return writeRecord(*r, 1, output, size) < 0 ? kMemory : kOk;
}

int Morvex_DowngradeUserRecordVersion(const uint8_t* record, uint32_t length, uint8_t* output,
                                      uint32_t* size, int major, int minor) {
  if (!initialised()) return kNotInitialised;
  // 2.1 is the only target accepted; it is written as type 8.
  if (major != 2 || minor != 1 || !size) return kInvalidParameter;
  std::unique_ptr<UserRecord> r(readRecord(record, length, userrecord::kDetect));
  if (!r) return kInvalidData;
  // The blocks have to go before writeRecord measures the record, so that the size and the bytes
  // agree.
  r->removeDataBlocks();
  return writeRecord(*r, 8, output, size) < 0 ? kMemory : kOk;
}

// Puts a 10-byte prefix before the content and wraps both as a data block of content type 2.
// Morvex_ReadPluginDataBlock is the counterpart, so a change to the prefix has to be made in both.
int Morvex_MakePluginDataBlock(const uint8_t* content, uint32_t contentLength, uint16_t pluginId,
                               uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e,
                               uint8_t* output, uint32_t* size) {
  if (!initialised()) return kNotInitialised;
  if (!size || (!content && contentLength > 0)) return kInvalidData;
  // The block's length field and every record reader count in 32 bits.
  if (contentLength > (1u << 24)) return kInvalidParameter;
  // The cap above keeps this size, at most 16,777,226, within the int the DataBlock constructor
  // takes. The vector starts zeroed, so prefix bytes 7 to 9, which nothing sets, are 0.
  std::vector<uint8_t> body(10 + static_cast<size_t>(contentLength));
  // The id is stored high byte first: 0x1234 becomes 0x12, 0x34.
  body[0] = static_cast<uint8_t>(pluginId >> 8);
  body[1] = static_cast<uint8_t>(pluginId);
  body[2] = b;
  body[3] = c;
  body[4] = d;
  body[5] = e;
  // a follows e in the prefix although it comes first in the argument list; the reader takes it
  // from the same place.
  body[6] = a;
  // Content may be null when its length is 0, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (contentLength > 0) std::memcpy(body.data() + 10, content, contentLength);
  DataBlock block(2, body.data(), static_cast<int>(body.size()));
  block.serialize(output, size);
  return kOk;
}

int Morvex_ReadPluginDataBlock(const uint8_t* block, uint32_t length, int* contentOffset,
                               int* contentLength, uint16_t* pluginId, uint8_t* a, uint8_t* b,
                               uint8_t* c, uint8_t* d, uint8_t* e) {
  if (!initialised()) return kNotInitialised;
  int offset = 0;
  std::unique_ptr<DataBlock> db(block ? DataBlock::deserialize(block, length, &offset) : nullptr);
  // The size test guards the prefix reads below. A block of exactly 10 bytes is valid and has
  // empty content.
  if (!db || db->getDataBlockContentType() != 2 || db->getDataBlockSize() < 10)
    return kInvalidData;
  const uint8_t* p = db->getDataBlockContent();
  // The offset counts from the start of the caller's block. It is an offset and not a pointer
  // because the parsed block is freed on return, while the caller's bytes remain.
  if (contentOffset) *contentOffset = DataBlock::kContentOffset + 10;
  if (contentLength) *contentLength = db->getDataBlockSize() - 10;
  if (pluginId) *pluginId = static_cast<uint16_t>((p[0] << 8) | p[1]);
  if (b) *b = p[2];
  if (c) *c = p[3];
  if (d) *d = p[4];
  if (e) *e = p[5];
  if (a) *a = p[6];
  return kOk;
}

int Morvex_GetDataBlockType(const uint8_t* block, uint32_t length, int* type) {
  if (!DataBlock::isValidHeader(block, length) || length < 4) return kInvalidData;
  if (type) *type = DataBlock::readDataBlockContentType(block, length);
  return kOk;
}

}  // extern "C"
