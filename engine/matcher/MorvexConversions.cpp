// Template conversions of the flat interface: a template into a one-view standard record and
// back, records between types, and old templates written anew.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MorvexInternal.h"
#include "engine/matcher/UserRecord.h"
#include "engine/runtime/ByteReader.h"

using namespace morvex;

// Loads the template into a Minutiae, wraps it in a record of one finger view and has writeRecord
// lay that out as the given type. Unlike Morvex_ConvertTemplate, it refuses a null output with
// kAnsiNull, so a caller asking for the size must pass a real buffer with a small capacity and
// expect kMemory.
int convertProprietaryTemplate(int type, const morvex_data* tpl, morvex_user_record_header header,
                               uint8_t position, uint8_t attribute, uint32_t* size,
                               uint8_t* output) {
  if (!initialised()) return kNotInitialised;
  if (!output || !size || !tpl) return kAnsiNull;
  if (!hasTemplateMagic(tpl)) return kInvalidData;
  Minutiae* m = Minutiae::loadFromMemory(tpl->data, tpl->length, Minutiae::kLoadRidgeBlock, 1);
  if (!m) return kInvalidData;
  UserRecord record;
  // The view carries finger quality 0; the template keeps its own.
  record.addFingerView(new FingerView(m, position, attribute, 0, true));
  // The reference points into the local record, so the four values must be set before writeRecord
  // runs.
  UserRecordHdr& h = record.getHeader();
  h.setCompliance(header.captureEquipmentCompliance);
  h.setCaptureEquipmentId(header.captureEquipmentId);
  h.setXResolution(header.xResolution);
  h.setYResolution(header.yResolution);
  // A record larger than the capacity is not written; the needed size is stored.
  return writeRecord(record, type, output, size) == 0 ? kOk : kMemory;
}

extern "C" {

int Morvex_ConvertToPropANSI(const morvex_data* tpl, morvex_user_record_header header,
                             uint8_t position, uint8_t attribute, uint32_t* size, uint8_t* output) {
  // The four wrappers differ only in the record type: 4 here, then 2, 3 and 5. Types 4 and 5 are
  // not in the table of translateToTemplateType, so Morvex_ConvertTemplate cannot write them.
  return convertProprietaryTemplate(4, tpl, header, position, attribute, size, output);
}

int Morvex_ConvertToANSI(const morvex_data* tpl, morvex_user_record_header header,
                         uint8_t position, uint8_t attribute, uint32_t* size, uint8_t* output) {
  return convertProprietaryTemplate(2, tpl, header, position, attribute, size, output);
}

int Morvex_ConvertToISO(const morvex_data* tpl, morvex_user_record_header header, uint8_t position,
                        uint8_t attribute, uint32_t* size, uint8_t* output) {
  return convertProprietaryTemplate(3, tpl, header, position, attribute, size, output);
}

int Morvex_ConvertToPropISO(const morvex_data* tpl, morvex_user_record_header header,
                            uint8_t position, uint8_t attribute, uint32_t* size, uint8_t* output) {
  return convertProprietaryTemplate(5, tpl, header, position, attribute, size, output);
}

// Uses only the first finger view; further views of the record are ignored. The record object
// lives until the return, so the view and its minutiae stay valid while handOutTemplate works on
// them.
int ANSI_ConvertToPropTemplate(const uint8_t* record, uint32_t length, morvex_data* out) {
  if (!initialised()) return kNotInitialised;
  if (!record || !out) return kInvalidInput;
  std::unique_ptr<UserRecord> r(readRecord(record, length, userrecord::kDetect));
  if (!r || r->getFingerViewCount() == 0) return kInvalidData;
  FingerView* view = r->getFingerView(0);
  // A view can parse and still be refused here: without its loaded ridge block it gives
  // kInvalidData, just like an unreadable record.
  if (!view->hasLoadedRidgeBlock()) return kInvalidData;
  return handOutTemplate(*view->getMinutiae(), out) == 0 ? kOk : kMemory;
}

// An alias needs its target defined in this same source file and named by its linker symbol, so
// ANSI_ConvertToPropTemplate must stay here with C linkage.
int ISO_ConvertToPropTemplate(const uint8_t* record, uint32_t length, morvex_data* out)
    __attribute__((alias("ANSI_ConvertToPropTemplate")));

// Maps the interface's format numbers to record types, by position in the table: 0 gives 2, 3
// gives 7, 4 gives 9. A number outside 0 to 4 gives kDetect, which suits a source but not a
// target.
int translateToTemplateType(int format) {
  static const int kTypes[5] = {2, 3, 6, 7, 9};
  return format >= 0 && format <= 4 ? kTypes[format] : userrecord::kDetect;
}

}  // extern "C"

int convertToProprietaryTemplate(const uint8_t* record, uint32_t length, morvex_data* out) {
  return ANSI_ConvertToPropTemplate(record, length, out);
}

namespace {

// Reads a record as one type and writes it as another: the size is stored, the record
// written when the buffer holds it.
int convertStandardTemplate(int sourceType, const uint8_t* record, uint32_t length,
                            int targetType, uint32_t* size, uint8_t* output) {
  std::unique_ptr<UserRecord> r(readRecord(record, length, sourceType));
  if (!r) return kAnsiTemplate;
  // Only a negative result is an error here, whereas convertProprietaryTemplate turns every
  // nonzero one into kMemory. A caller must therefore compare the stored size with its capacity
  // before using the output.
  return writeRecord(*r, targetType, output, size) < 0 ? kAnsiMemory : kOk;
}

}  // namespace

extern "C" {

int Morvex_ConvertTemplate(int sourceFormat, const uint8_t* record, uint32_t length,
                           int targetFormat, uint32_t* size, uint8_t* output) {
  if (!initialised()) return kAnsiNotInitialised;
  if (!record || !size) return kAnsiNull;
  // Tested before the range check below, which answers other unknown targets with size 0 and kOk.
  if (targetFormat == userrecord::kDetect) return kAnsiParameterType;
  if (targetFormat < 0 || targetFormat > 4) {
    *size = 0;
    return kOk;
  }
  // An unknown source format is not an error: it becomes kDetect, and the reader works out the
  // type.
  return convertStandardTemplate(translateToTemplateType(sourceFormat), record, length,
                                 translateToTemplateType(targetFormat), size, output);
}

int ANSI_ConvertToISO(const uint8_t* record, uint32_t length, uint32_t* size, uint8_t* output) {
  if (!initialised()) return kAnsiNotInitialised;
  if (!record || !size) return kAnsiNull;
  return convertStandardTemplate(userrecord::kDetect, record, length, 3, size, output);
}

// Writes a template anew as kind 1, the only target accepted, within a byte budget. It does not
// ask initialised(), and every failure, bad input included, gives kMemory with out untouched.
int Morvex_ConvertProprietaryTemplate(const morvex_data* tpl, int targetKind, int maxSize,
                                      morvex_data* out) {
  if (!tpl || !tpl->data || !out) return kMemory;
  // The first byte picks the loader: 'M' means kind 0, anything else, an empty template included,
  // is tried as kind 1.
  const int kind = tpl->length >= 1 && tpl->data[0] == 'M' ? 0 : 1;
  std::unique_ptr<Minutiae> m(
      Minutiae::loadFromMemory(tpl->data, tpl->length, Minutiae::kRidges, kind));
  if (!m || targetKind != 1) return kMemory;
  // The buffer gets the smaller of full length and budget. With maxSize 0, a length of 3000
  // allocates 3000 bytes and a length of 9000 allocates 8192.
  const int budget = maxSize == 0 ? 8192 : maxSize;
  const int length = m->getTemplateLength(1, true, true, false, 2);
  // Also stops a negative maxSize, which would otherwise become a huge unsigned size in the cast
  // below.
  if (length < 0 || budget < 24) return kMemory;
  const uint32_t room = static_cast<uint32_t>(std::min(length, budget));
  uint8_t* buffer = Morvex_Malloc(room);
  if (m->saveToMemory(buffer, 1, budget) != 0) {
    Morvex_Free(buffer);
    return kMemory;
  }
  // The length comes from the written template's own big-endian field at bytes 10 and 11, since a
  // save held to the budget can end before room does. Bytes 01 2C mean 300.
  out->length = QN::ByteReader(buffer, room).Be16At(10);
  out->data = buffer;
  return kOk;
}

int Morvex_ReadTemplateVersion(const morvex_data* tpl, int* major, int* minor) {
  if (!initialised()) return kNotInitialised;
  // Twelve bytes cover the version at 8 and 9 and the length field after it. Either output pointer
  // may be null when only one number is wanted.
  if (!hasTemplateMagic(tpl) || tpl->length < 12) return kInvalidData;
  if (major) *major = tpl->data[8];
  if (minor) *minor = tpl->data[9];
  return kOk;
}

// Loads a kind-1 template and saves it again as kind 1. No budget is passed, so the buffer has
// exactly the computed length and that length is reported. The caller's template is left alone,
// and out is set only on success.
int Morvex_UpdateSearchTemplateVersion(const morvex_data* tpl, morvex_data* out) {
  if (!initialised()) return kNotInitialised;
  if (!tpl || !tpl->data || !out) return kInvalidData;
  std::unique_ptr<Minutiae> m(
      Minutiae::loadFromMemory(tpl->data, tpl->length, Minutiae::kLoadRidgeBlock, 1));
  if (!m) return kInvalidData;
  const int length = m->getTemplateLength(1, true, true, false, 2);
  if (length < 12) return kMemory;
  uint8_t* buffer = Morvex_Malloc(static_cast<uint32_t>(length));
  if (m->saveToMemory(buffer, 1) != 0) {
    Morvex_Free(buffer);
    return kMemory;
  }
  out->length = static_cast<uint32_t>(length);
  out->data = buffer;
  return kOk;
}

int Morvex_MakeANSITemplate(const morvex_data* tpl, uint32_t* size, uint8_t* output) {
  if (!initialised()) return kNotInitialised;
  if (!tpl || !tpl->data || !size) return kMemory;
  // The caller's template stays as it is: the magic goes over a copy.
  std::vector<uint8_t> copy(tpl->data, tpl->data + tpl->length);
  // The min keeps the write inside a copy shorter than the magic: a 2-byte template has just its
  // two bytes replaced.
  std::memcpy(copy.data(), "QK0", std::min<size_t>(3, copy.size()));
  // The kind-0 read always fails, so nothing is written.
  std::unique_ptr<Minutiae> m(Minutiae::loadFromMemory(copy.data(), copy.size(), 7, 0));
  if (!m) return kMemory;
  UserRecord record;
  record.addFingerView(new FingerView(m.release(), 0, 0, 40, true));
  return writeRecord(record, 2, output, size) == 0 ? kOk : kMemory;
}

}  // extern "C"
