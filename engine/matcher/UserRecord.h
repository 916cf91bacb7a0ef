// The user record: one person's finger views (each a Minutiae template with position,
// attribute and quality) and, in the proprietary forms, typed data blocks; written and read
// in ten record types:
//   0 proprietary 1.0 ("QKR" 0, never written)    5 ISO 19794-2:2005 with the vendor block
//   1 proprietary 2.3 ("QKRS", stored, searched)  6 record in a 16-byte biometric header
//   2 ANSI/INCITS 378                             7 ISO 19794-2:2005, compact minutiae
//   3 ISO/IEC 19794-2:2005                        8 proprietary 2.1 ("QKRS" "21")
//   4 ANSI/INCITS 378 with the vendor block       9 ISO/IEC 19794-2:2011
// Every reader takes the byte count it may read; a record's own length field narrows it and
// never widens it, and each header, view and block must end inside. Failures are -1 or null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class Minutiae;

namespace userrecord {
constexpr int kDetect = 0x10000;
constexpr int kMaxDimension = 3000;
// Version flags of proprietary views: 1 type bits, 2 6-byte vectors, 8 12-byte vectors,
// 16 histogram values.
int versionFlags(int major, int minor);
// Record files: written 0600 through a temporary renamed into place; read only when regular
// (never through a link at the path), within their size.
int writeRecordFile(const char* path, const uint8_t* data, size_t size);
bool readRecordFile(const char* path, std::vector<uint8_t>& out);
}  // namespace userrecord

class UserRecordHdr {
 public:
  UserRecordHdr() = default;
  UserRecordHdr(uint8_t compliance, uint16_t id, uint16_t width, uint16_t height,
                uint16_t xResolution, uint16_t yResolution);

  uint8_t getCompliance() const { return compliance; }
  void setCompliance(uint8_t v) { compliance = v; }
  uint16_t getCaptureEquipmentId() const { return equipmentId; }
  void setCaptureEquipmentId(uint16_t v) { equipmentId = v; }
  uint16_t getXResolution() const { return xResolution; }
  void setXResolution(uint16_t v) { xResolution = v; }
  uint16_t getYResolution() const { return yResolution; }
  void setYResolution(uint16_t v) { yResolution = v; }
  uint16_t getWidth() const { return width; }
  void setWidth(uint16_t v) { width = v; }
  uint16_t getHeight() const { return height; }
  void setHeight(uint16_t v) { height = v; }
  uint8_t getCertificationFlag() const { return certification; }

  static int getHeaderSize(int type);
  // 0 with the type, or -1.
  static int detectTemplateType(int* type, const uint8_t* bytes, size_t size);
  // Detects and parses; the offset moves past the header. length is the stated length (0
  // for type 6's own header field read as the biometric header's total).
  int load(int* type, int* views, int* blocks, int64_t* length, int* major, int* minor,
           const uint8_t* bytes, size_t size, int* offset);
  int loadKnownTemplateType(int type, int* views, int* blocks, int64_t* length, int* major,
                            int* minor, const uint8_t* bytes, size_t size, int* offset);
  int save(int type, int views, int blocks, int total, int major, int minor, uint8_t* buffer,
           int* offset) const;

 private:
  uint8_t compliance = 0;
  uint16_t equipmentId = 0;
  uint16_t xResolution = 197;
  uint16_t yResolution = 197;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t certification = 0;
};

class FingerView {
 public:
  FingerView(Minutiae* minutiae, uint8_t position, uint8_t attribute, uint8_t quality, bool owns);
  ~FingerView();
  FingerView(const FingerView&) = delete;
  FingerView& operator=(const FingerView&) = delete;

  // Bytes 0-2 and the template, without ownership.
  FingerView* clone() const;
  const uint8_t* getInfo() const { return info; }
  Minutiae* getMinutiae() const { return minutiae; }
  void setMinutiae(Minutiae* m) { minutiae = m; }
  uint8_t getPosition() const { return info[0]; }
  void setPosition(uint8_t v) { info[0] = v; }
  uint8_t getAttribute() const { return info[1]; }
  void setAttribute(uint8_t v) { info[1] = v; }
  uint8_t getQuality() const { return info[2]; }
  void setQuality(uint8_t v) { info[2] = v; }

  // Bytes the view takes starting at offset; -1 when it cannot be written, 0 for an unknown
  // type.
  int getSize(int type, int offset);
  int save(int type, int index, uint8_t* buffer, int* offset);
  // Type 6's empty slot; nothing for other types.
  static int saveUnenrolledTemplate(int type, int index, uint8_t* buffer, int* offset);
  // A new view, or null. *emptySlot is set for a type-6 empty slot (no view, offset kept).
  static FingerView* load(UserRecordHdr& header, int type, int* viewNumber, const uint8_t* bytes,
                          size_t size, int* offset, int versionFlags, bool* emptySlot);

  // Whether loading found a ridge block in the view (proprietary, or the vendor block).
  bool hasLoadedRidgeBlock() const { return loadedRidgeBlock; }

  FingerView* next = nullptr;

 private:
  Minutiae* minutiae;
  uint8_t info[4];
  bool loadedRidgeBlock = false;
};

class DataBlock {
 public:
  static constexpr int kOverhead = 16;
  static constexpr int kContentOffset = 12;

  DataBlock(uint8_t type, const uint8_t* content, int size);
  ~DataBlock();
  DataBlock(const DataBlock&) = delete;
  DataBlock& operator=(const DataBlock&) = delete;

  int getSize() const { return kOverhead + size; }
  // Writes when buffer is given and *capacity is enough; stores the size either way. 0 or -1.
  int serialize(uint8_t* buffer, uint32_t* capacity) const;
  // A new block from bytes at *offset (size bytes may be read), or null.
  static DataBlock* deserialize(const uint8_t* bytes, size_t size, int* offset);
  const uint8_t* getDataBlockContent() const { return content; }
  int getDataBlockSize() const { return size; }
  uint8_t getDataBlockContentType() const { return type; }
  static bool isValidHeader(const uint8_t* bytes, size_t size);
  static int readDataBlockContentType(const uint8_t* bytes, size_t size);
  static int getDataBlockOffset() { return kContentOffset; }

 private:
  uint8_t type;
  int size;
  uint8_t* content;
};

class UserRecord {
 public:
  UserRecord() = default;
  ~UserRecord();
  UserRecord(const UserRecord&) = delete;
  UserRecord& operator=(const UserRecord&) = delete;

  UserRecordHdr& getHeader() { return header; }
  // The new count, or -1 (view not added, the caller keeps it) for a view of another size.
  int addFingerView(FingerView* view);
  FingerView* getFingerView(int i) const;
  int getFingerViewCount() const { return viewCount; }
  int removeFingerView(int i);
  void addDataBlock(DataBlock* block);
  int removeDataBlock(int i);
  DataBlock* getDataBlock(int i) const;
  int getDataBlockCount() const { return blockCount; }
  void removeDataBlocks();
  int getVersionMajor() const { return versionMajor; }
  int getVersionMinor() const { return versionMinor; }

  // Bytes of the record as the type; -1 when a view cannot be written.
  int getSize(int type);
  // The length written, or -1 (nothing promised about the buffer) when a view cannot be
  // written or the record does not fit the capacity.
  int save(int type, uint8_t* buffer, size_t capacity);
  int saveToFile(int type, const char* path);
  static UserRecord* load(const uint8_t* bytes, size_t size);
  static UserRecord* loadFromFile(const char* path);
  static UserRecord* loadKnownTemplateType(const uint8_t* bytes, size_t size, int type);
  // The length stored in a record's header: 0 for type 6, -1 when unrecognised or short.
  static int64_t getRecordSize(const uint8_t* bytes, size_t size);
  static bool hasRidgeData(int type);
  static void currentVersion(int type, int* major, int* minor);

 private:
  UserRecordHdr header;
  FingerView* views = nullptr;
  int viewCount = 0;
  DataBlock** blocks = nullptr;
  int blockCount = 0;
  int versionMajor = 0;
  int versionMinor = 0;
};

// In-place readers over stored records (no object is built); each checks the bytes it reads.
class SearchUserRecord {
 public:
  static bool isValidHeader(const uint8_t* r, size_t size);
  // -1 when the header is not there.
  static int getVersion(const uint8_t* r, size_t size, int* major, int* minor);
  static bool containsMinutiaeType(const uint8_t* r, size_t size);
  static bool containsHistValues(const uint8_t* r, size_t size);
  static bool containsSmallFVectors(const uint8_t* r, size_t size);
  static bool containsLargeFVectors(const uint8_t* r, size_t size);
  static int getFingerViewCount(const uint8_t* r, size_t size);
  static int getDataBlockCount(const uint8_t* r, size_t size);
  static int64_t getSize(const uint8_t* r, size_t size);
  static int getDimension(const uint8_t* r, size_t size, int* width, int* height);
  // *offset 0 means the first view (at 24); on return *offset is the view's offset and the
  // result the next one, or -1 when the view does not lie inside the record.
  static int getNextFingerView(const uint8_t* r, size_t size, int* offset, int* position,
                               int* quality);
};

class ANSIRecord {
 public:
  // The stated length; *after is the offset past the length field. -1 when short.
  static int64_t readSize(const uint8_t* r, size_t size, int* after);
  static int64_t getSize(const uint8_t* r, size_t size);
  static int getProductOwner(const uint8_t* r, size_t size);
  static int getProductVersion(const uint8_t* r, size_t size);
};

class ISORecord {
 public:
  static int64_t readSize(const uint8_t* r, size_t size, int* after);
  static int64_t getSize(const uint8_t* r, size_t size);
};
