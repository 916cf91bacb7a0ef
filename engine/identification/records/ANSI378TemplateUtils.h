// ANSI/INCITS 378-2004 finger minutiae record utilities: sizes, strip, budget cut, split, mask
// filter, minutiae lists and the compact 9-bit packing.
//
// Records come from outside (host uploads, cards), so every reader takes (pointer, length) and
// refuses a record that does not fit: shorter than its header, stating a length above the
// buffer, with views, minutiae or extended-data blocks past the stated length, or not ending
// at it. Bytes after the stated length (a zero-padded slot) are ignored. Refusals answer 2,
// false, 0 or an empty list by the family of the operation.
#pragma once

#include <cstdint>
#include <mutex>

#include "engine/identification/ANSI378Utils.h"
#include "engine/runtime/QNMemoryBase.h"
#include "engine/runtime/QuintorExport.h"

// The CBEFF product type of the system's minutiae records; the owner code is kCbeffProductOwner.
constexpr uint16_t kCbeffMinutiaeProductType = 0x0017;

// One item of a MinutiaeList: angle in degrees (twice the record's byte), the 2-bit type code.
struct MinutiaeData {
  int32_t angle;
  int32_t type;
  int32_t x;
  int32_t y;
};

// x, y and the record's 2-degree angle byte.
struct MinutiaeCoordinatesA {
  uint16_t x;
  uint16_t y;
  uint16_t angle;
};

namespace ansi378 {

// Where the parts of a well-formed record lie.
struct RecordShape {
  bool longForm = false;     // 4-byte length at 10
  uint32_t stated = 0;       // record length
  uint32_t header = 0;       // 26, or 30 in the long form
  uint32_t views = 0;
  uint32_t count = 0;        // minutiae of the first view
  uint32_t minutiae = 0;     // offset of the first view's minutiae
  uint32_t extLength = 0;    // the first view's extended data length E
  uint32_t firstViewEnd = 0;
};

// True for a record of either length form that holds exactly what it states, with at least one
// view; lengths are checked in 64-bit arithmetic.
bool ParseRecord(const unsigned char* record, uint64_t length, RecordShape* shape);

}  // namespace ansi378

QUINTOR_API uint32_t GetTemplateSize(const unsigned char* record, uint64_t length);
// Malloc'd copies; 0, or 2 for a refused record.
QUINTOR_API int GetHeader(const unsigned char* record, uint64_t length, unsigned char** out,
                          uint32_t* outLength);
QUINTOR_API int GetMinutiaeData(const unsigned char* record, uint64_t length, unsigned char** out,
                                uint32_t* outLength);
QUINTOR_API int GetExtendedData(const unsigned char* record, uint64_t length, unsigned char** out,
                                uint32_t* outLength);
// The first view's extended data removed and what follows moved up.
QUINTOR_API int RemoveExtendedDataSection(const unsigned char* record, uint64_t length,
                                          unsigned char** out, uint32_t* outLength);
// 1 with a one-view record; 0 when the header is not 29 bytes or the record passes 65535 bytes.
QUINTOR_API int CreateANSITemplate(const unsigned char* header, uint32_t headerLength,
                                   const unsigned char* minutiae, uint32_t count,
                                   const unsigned char* extended, uint32_t extendedLength,
                                   unsigned char** out, uint32_t* outLength);
// Four malloc'd one-view parts split at the centre; 0, 2 or 6.
QUINTOR_API int SplitANSITemplate(const unsigned char* record, uint64_t length, int xOffset,
                                  int yOffset, unsigned char** left, unsigned char** right,
                                  unsigned char** top, unsigned char** bottom, int* centreX,
                                  int* centreY);
QUINTOR_API int CompareTemplates(const unsigned char* a, uint64_t aLength, const unsigned char* b,
                                 uint64_t bLength);
QUINTOR_API int CreateFMRRecord(const MinutiaeCoordinatesA* coordinates, uint32_t n,
                                unsigned char** out, uint32_t* outLength);
QUINTOR_API int PackMinutia(unsigned char** out, const MinutiaeCoordinatesA* coordinates,
                            uint32_t n, uint32_t* outSize);
// 0 with the minutiae; 2 when the packed form does not fit its length.
QUINTOR_API int UnpackMinutia(const unsigned char* packed, uint64_t length,
                              MinutiaeCoordinatesA** out, uint32_t* n);
QUINTOR_API int ANSI378ToPacked(const unsigned char* record, uint64_t length, unsigned char** packed,
                                uint32_t* size);
QUINTOR_API int PackedToANSI378(const unsigned char* packed, uint64_t length, unsigned char** out,
                                uint32_t* outLength);

// The budget cut's order: the first minimum swapped to the front, then a stable insertion sort
// by |dx| + |dy| from the integer mean of the 6-byte minutiae's 14-bit coordinates.
void SortMinutiaeCoordinates(unsigned char* minutiae, uint32_t n);

class IMinutiaeList {
 public:
  virtual const MinutiaeData* begin() const = 0;
  virtual const MinutiaeData* end() const = 0;
  virtual uint32_t size() const = 0;
  virtual ~IMinutiaeList() = default;
};

class MinutiaeList : public IMinutiaeList, public QN::MemoryBase_1 {
 public:
  // The first view's minutiae; empty for a refused record or when the items cannot be allocated.
  MinutiaeList(const unsigned char* record, uint64_t length);
  MinutiaeList(const MinutiaeList& other);
  MinutiaeList& operator=(const MinutiaeList& other);
  ~MinutiaeList() override;

  const MinutiaeData* begin() const override { return items_; }
  const MinutiaeData* end() const override { return items_ + count_; }
  uint32_t size() const override { return count_; }

 private:
  void CopyFrom(const MinutiaeList& other);
  MinutiaeData* items_ = nullptr;
  uint32_t count_ = 0;
};

class IANSI378TemplateUtils {
 public:
  virtual int Initialize(int maskWidth, int maskHeight, int diskDiameter) = 0;
  virtual bool GetTemplateSize(const unsigned char* record, uint64_t length, uint32_t* size) = 0;
  virtual bool GetNumberOfMinutiae(const unsigned char* record, uint64_t length,
                                   uint32_t* count) = 0;
  // Filters the record in place; the mask is binarised in place and must hold width x height.
  virtual bool GetFilteredMinutiae(unsigned char* record, uint64_t length, unsigned char* mask,
                                   uint64_t maskLength) = 0;
  virtual MinutiaeList* GetMinutiaeList(const unsigned char* record, uint64_t length) = 0;

 protected:
  ~IANSI378TemplateUtils() = default;
};

class ANSI378TemplateUtils : public IANSI378TemplateUtils, public QN::MemoryBase_1 {
 public:
  ANSI378TemplateUtils() = default;
  ~ANSI378TemplateUtils();
  ANSI378TemplateUtils(const ANSI378TemplateUtils&) = delete;
  ANSI378TemplateUtils& operator=(const ANSI378TemplateUtils&) = delete;

  int Initialize(int maskWidth, int maskHeight, int diskDiameter) override;
  bool GetTemplateSize(const unsigned char* record, uint64_t length, uint32_t* size) override;
  bool GetNumberOfMinutiae(const unsigned char* record, uint64_t length, uint32_t* count) override;
  bool GetFilteredMinutiae(unsigned char* record, uint64_t length, unsigned char* mask,
                           uint64_t maskLength) override;
  MinutiaeList* GetMinutiaeList(const unsigned char* record, uint64_t length) override;

 private:
  // One instance serves the process; the disk is shared state.
  std::mutex lock_;
  int32_t maskWidth_ = 0;
  int32_t maskHeight_ = 0;
  int32_t diameter_ = 0;
  int32_t radius_ = 0;
  int32_t* rowStart_ = nullptr;
  int32_t* rowWidth_ = nullptr;
};

QUINTOR_API IANSI378TemplateUtils* GetANSIUtils();
QUINTOR_API int Release();
