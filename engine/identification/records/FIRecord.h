// Finger image records: ANSI INCITS 381 and ISO/IEC 19794-4, 8-bit grey, uncompressed. A record
// holds any number of views grouped by finger position; it packs to and unpacks from bytes and
// files. Status codes: 0 success, 2 bad argument or no such view, 3 file not written, 4 file not
// read, 5 not a valid record, 6 not packable or a view number mismatch, 8 unsupported depth,
// compression or standard, 9 not created.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "engine/matcher/cbeff_owner.h"
#include "engine/runtime/QNMemoryBase.h"

enum tagOPAL_FIR_STANDARD : uint32_t { OPAL_FIR_ISO = 0, OPAL_FIR_ANSI = 1 };
enum tagOPAL_COMPRESSION_TYPE : uint32_t { OPAL_COMPRESSION_NONE = 0 };
enum tagOPAL_FINGER_PALM_POSITION : uint32_t {};
enum tagOPAL_IMPRESSION_TYPE : uint32_t {};

// The product type of finger image records; the owner code is kCbeffProductOwner.
constexpr uint16_t kCbeffImageProductType = 0x0000;

class FIView : public QN::MemoryBase_1 {
 public:
  FIView() = default;
  ~FIView();
  FIView(const FIView&) = delete;
  FIView& operator=(const FIView&) = delete;

  uint32_t dataLength = 0;
  uint8_t position = 0;
  uint8_t count = 0;
  uint8_t number = 0;
  uint8_t quality = 100;
  uint8_t impression = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t reserved = 0;
  unsigned char* image = nullptr;  // width x height bytes, owned
};

class FIRecord : public QN::MemoryBase_1 {
 public:
  FIRecord() = default;
  ~FIRecord();
  FIRecord(const FIRecord&) = delete;
  FIRecord& operator=(const FIRecord&) = delete;

  int FIRecordCreate(uint32_t pixelDepth, tagOPAL_COMPRESSION_TYPE compression,
                     tagOPAL_FIR_STANDARD standard);
  int FIRecordAddView(const unsigned char* image, uint32_t width, uint32_t height,
                      tagOPAL_FINGER_PALM_POSITION position, tagOPAL_IMPRESSION_TYPE impression,
                      uint32_t* viewNumber);
  // A malloc'd packed record.
  int FIRecordGet(unsigned char** out, uint32_t* size);
  // Written 0600 through a temporary file renamed into place.
  int FIRecordSaveToFile(const char* path);
  // Opened read-only without following a link; regular files only.
  int FIRecordLoadFromFile(const char* path, tagOPAL_FIR_STANDARD standard);
  // The bytes of one record of the given standard; bytes after its stated length are ignored.
  int FIRecordUnpack(const unsigned char* bytes, uint64_t length, tagOPAL_FIR_STANDARD standard);
  int FIRecordRemoveView(tagOPAL_FINGER_PALM_POSITION position, uint32_t viewNumber);
  int FIRecordGetParameters(uint16_t* captureDeviceId, uint16_t* acquisitionLevel,
                            uint8_t* fingers, uint8_t* scaleUnits, uint16_t* scanH,
                            uint16_t* scanV, uint16_t* imageH, uint16_t* imageV,
                            uint8_t* pixelDepth, uint8_t* compression, uint32_t* standard);
  int FIRecordGetViewCount(tagOPAL_FINGER_PALM_POSITION position, uint32_t* count);
  int FIRecordGetViewParameters(tagOPAL_FINGER_PALM_POSITION position, uint32_t viewNumber,
                                uint32_t* count, uint32_t* quality, uint32_t* impression,
                                uint32_t* width, uint32_t* height);
  // Copies the pixels into the caller's buffer of capacity bytes (2 when it is too small).
  int FIRecordGetImage(tagOPAL_FINGER_PALM_POSITION position, uint32_t viewNumber,
                       unsigned char* pixels, uint64_t capacity, uint32_t* width,
                       uint32_t* height);
  int FIRecordRelease();

 private:
  int Find(uint32_t position, uint32_t viewNumber, FIView** view);
  void Renumber();
  uint32_t HeaderSize() const { return standard_ == OPAL_FIR_ANSI ? 36 : 32; }

  char format_[4] = {'F', 'I', 'R', 0};
  char version_[4] = {'0', '1', '0', 0};
  uint32_t recordLength_ = 0;
  uint16_t productOwner_ = kCbeffProductOwner;
  uint16_t productType_ = kCbeffImageProductType;
  uint16_t captureDeviceId_ = 0;
  uint16_t acquisitionLevel_ = 31;
  uint8_t fingers_ = 0;
  uint8_t scaleUnits_ = 1;
  uint16_t scanH_ = 500;
  uint16_t scanV_ = 500;
  uint16_t imageH_ = 500;
  uint16_t imageV_ = 500;
  uint8_t pixelDepth_ = 8;
  uint8_t compression_ = 0;
  uint16_t reserved_ = 0;
  std::map<uint8_t, std::vector<FIView*>> views_;
  bool created_ = false;
  uint32_t standard_ = 0;
};
