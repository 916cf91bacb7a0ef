// Template inspection and editing: minutiae lists, cutting, merging and single views of
// records, header and view values, and template quality and area.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MorvexInternal.h"
#include "engine/matcher/UserRecord.h"

using namespace morvex;

namespace {

// Shared by the ANSI and the template calls. No capacity is passed in, so the caller's array must
// have room for every minutia up to the cap of 255. With 300 minutiae the first 255 are written
// and the count says 255. Either output may be null, which lets a caller ask for the count first.
void listMinutiae(const Minutiae& m, morvex_minutiae* out, int* count) {
  const int n = std::min(m.getCount(), 255);
  if (out) {
    for (int i = 0; i < n; ++i) {
      const MinutiaePoint& p = m.getMinutia(i);
      out[i].angle = toIsoAngle(MinutiaAngle{p.angle()}).units;
      out[i].x = static_cast<uint16_t>(p.x());
      out[i].y = static_cast<uint16_t>(p.y());
      // Everything that isn't an ending is reported as 0.
      out[i].type = m.isEnding(i) ? 1 : 0;
      out[i].quality = p.quality();
    }
  }
  if (count) *count = n;
}

// The caller owns the result. It is null when the bytes can't be read as a record, so each user
// tests it before going on.
std::unique_ptr<UserRecord> detectRecord(const uint8_t* record, uint32_t length) {
  return std::unique_ptr<UserRecord>(readRecord(record, length, userrecord::kDetect));
}

// kind of a template handle: 1 for "QK1", 0 for "QK0" (which no reader takes), -1 otherwise.
int templateKind(const morvex_data* tpl) {
  if (!hasTemplateMagic(tpl)) return -1;
  // Turns the digit character into its number, '1' - '0' = 1. This relies on the magic check above
  // having passed.
  return tpl->data[2] - '0';
}

}  // namespace

extern "C" {

int ANSI_GetMinutiae(const uint8_t* record, uint32_t length, morvex_minutiae* out, int* count) {
  if (!initialised()) return kAnsiNotInitialised;
  if (!record) return kAnsiNull;
  // With nothing to fill in, the call succeeds before the record is parsed, so kOk says nothing
  // about the record here.
  if (!out && !count) return kOk;
  std::unique_ptr<UserRecord> r = detectRecord(record, length);
  if (!r) return kAnsiTemplate;
  // Must come before the access to view 0 below, which dereferences the view at once. Only that
  // first view is listed.
  if (r->getFingerViewCount() == 0) return kAnsiNoView;
  listMinutiae(*r->getFingerView(0)->getMinutiae(), out, count);
  return kOk;
}

int ANSI_RemoveMinutiae(const uint8_t* record, uint32_t length, int keep, uint32_t* size,
                        uint8_t* output) {
  if (!initialised()) return kAnsiNotInitialised;
  if (!record || !size) return kAnsiNull;
  std::unique_ptr<UserRecord> r = detectRecord(record, length);
  if (!r) return kAnsiTemplate;
  for (int i = 0; i < r->getFingerViewCount(); ++i) {
    Minutiae* m = r->getFingerView(i)->getMinutiae();
    // Caps each view on its own: with keep at 30, a view of 45 is cut and one of 20 stays as it
    // is.
    if (m->getCount() > keep) m->removeMinutiae(keep);
  }
  // Only a negative result counts as an error here, while ANSI_GetFingerView treats any nonzero
  // result as one.
  return writeRecord(*r, 4, output, size) < 0 ? kAnsiMemory : kOk;
}

// Appends B's views to record A in their order and writes the result as type 2. Views that A
// refuses are dropped without an error, so kOk doesn't promise that all of them were merged.
int ANSI_MergeTemplates(const uint8_t* recordA, uint32_t lengthA, const uint8_t* recordB,
                        uint32_t lengthB, uint32_t* size, uint8_t* output) {
  if (!initialised()) return kAnsiNotInitialised;
  if (!recordA || !recordB || !size) return kAnsiNull;
  // Declared before a on purpose: locals are destroyed in reverse order, so a also goes first when
  // an exception leaves the function.
  std::unique_ptr<UserRecord> b = detectRecord(recordB, lengthB);
  std::unique_ptr<UserRecord> a = detectRecord(recordA, lengthA);
  if (!a || !b) return kAnsiTemplate;
  for (int i = 0; i < b->getFingerViewCount(); ++i) {
    // The clone passes to a when it is accepted; a refused one still belongs to this loop and is
    // deleted here.
    FingerView* copy = b->getFingerView(i)->clone();
    if (a->addFingerView(copy) < 0) delete copy;  // another image size: left out
  }
  const int rc = writeRecord(*a, 2, output, size);
  // a's copies borrow b's templates: a goes first.
  a.reset();
  return rc < 0 ? kAnsiMemory : kOk;
}

int ANSI_GetFingerView(const uint8_t* record, uint32_t length, int index, uint32_t* size,
                       uint8_t* output) {
  if (!initialised()) return kAnsiNotInitialised;
  if (!record || !output || !size) return kAnsiNull;
  if (index < 0) return kAnsiParameterType;
  std::unique_ptr<UserRecord> r = detectRecord(record, length);
  if (!r) return kAnsiTemplate;
  const int views = r->getFingerViewCount();
  if (views > 0 && index < views) {
    // Views behind the wanted one go first, from the back, so the remaining indices stay valid.
    // Then the front view is removed index times. With 5 views and index 2, views 4 and 3 go, then
    // view 0 twice, which leaves the original view 2 alone.
    for (int i = views - 1; i > index; --i) r->removeFingerView(i);
    for (int i = 0; i < index; ++i) r->removeFingerView(0);
  }
  // The record is written also on the two failures below, when it fits.
  const int rc = writeRecord(*r, 2, output, size);
  // A failed write outranks the view errors below. An index past the end reaches this point with
  // no view removed, so the whole record is what gets written.
  if (rc != 0) return kAnsiMemory;
  if (views == 0) return kAnsiNoView;
  if (index >= views) return kAnsiParameterType;
  return kOk;
}

int ANSI_GetTemplateParameter(const uint8_t* record, uint32_t length, int parameter, int* value) {
  if (!initialised()) return kAnsiNotInitialised;
  if (!record || !value) return kAnsiNull;
  // These two values are read straight from the bytes, without building a record object.
  if (parameter == MORVEX_PARAM_CBEFF_PRODUCT_OWNER || parameter == MORVEX_PARAM_RECORD_LENGTH) {
    const int64_t stated = ANSIRecord::getSize(record, length);
    const int owner = ANSIRecord::getProductOwner(record, length);
    // A stated length beyond the caller's bytes marks a cut-off record and is refused, even when
    // only the owner was asked for.
    if (stated < 0 || stated > static_cast<int64_t>(length) || owner < 0) return kAnsiTemplate;
    *value = parameter == MORVEX_PARAM_RECORD_LENGTH ? static_cast<int>(stated) : owner;
    return kOk;
  }
  std::unique_ptr<UserRecord> r = detectRecord(record, length);
  if (!r) return kAnsiTemplate;
  UserRecordHdr& h = r->getHeader();
  // Null for a record without views, so the view parameters below test it before use.
  const FingerView* first = r->getFingerView(0);
  switch (parameter) {
    case MORVEX_PARAM_CBEFF_PRODUCT_TYPE: {
      const int type = ANSIRecord::getProductVersion(record, length);
      if (type < 0) return kAnsiTemplate;
      *value = type;
      return kOk;
    }
    case MORVEX_PARAM_CAPTURE_EQUIPMENT_COMPLIANCE: *value = h.getCompliance(); return kOk;
    case MORVEX_PARAM_CAPTURE_EQUIPMENT_ID: *value = h.getCaptureEquipmentId(); return kOk;
    case MORVEX_PARAM_FINGER_VIEW_COUNT: *value = r->getFingerViewCount(); return kOk;
    case MORVEX_PARAM_FINGER_POSITION:
    case MORVEX_PARAM_VIEW_ATTRIBUTE:
    case MORVEX_PARAM_FINGER_QUALITY:
      if (!first) return kAnsiUndefined;
      *value = parameter == MORVEX_PARAM_FINGER_POSITION ? first->getPosition()
               : parameter == MORVEX_PARAM_VIEW_ATTRIBUTE ? first->getAttribute()
                                                          : first->getQuality();
      return kOk;
    default: return kAnsiParameterType;
  }
}

// Changes one value in the decoded record, then writes the record back over the caller's bytes.
// Header values apply to the whole record, view values to the first view only.
int ANSI_SetTemplateParameter(uint8_t* record, uint32_t length, int parameter, int value) {
  if (!initialised()) return kAnsiNotInitialised;
  if (!record) return kAnsiNull;
  std::unique_ptr<UserRecord> r = detectRecord(record, length);
  if (!r) return kAnsiTemplate;
  UserRecordHdr& h = r->getHeader();
  FingerView* first = r->getFingerView(0);
  // Kept to the end and not returned at once, because the rewrite below also takes place when the
  // parameter was refused.
  int rc = kOk;
  switch (parameter) {
    // The casts here and below keep only the low bits: 300 is stored as 44 in an 8-bit field.
    case MORVEX_PARAM_CAPTURE_EQUIPMENT_COMPLIANCE: h.setCompliance(static_cast<uint8_t>(value)); break;
    case MORVEX_PARAM_CAPTURE_EQUIPMENT_ID: h.setCaptureEquipmentId(static_cast<uint16_t>(value)); break;
    case MORVEX_PARAM_FINGER_VIEW_COUNT: break;
    case MORVEX_PARAM_FINGER_POSITION:
    case MORVEX_PARAM_VIEW_ATTRIBUTE:
    case MORVEX_PARAM_FINGER_QUALITY:
      if (!first) {
        rc = kAnsiUndefined;
      } else if (parameter == MORVEX_PARAM_FINGER_POSITION) {
        first->setPosition(static_cast<uint8_t>(value));
      } else if (parameter == MORVEX_PARAM_VIEW_ATTRIBUTE) {
        first->setAttribute(static_cast<uint8_t>(value));
      } else {
        first->setQuality(static_cast<uint8_t>(value));
      }
      break;
    case MORVEX_PARAM_CBEFF_PRODUCT_OWNER:
    case MORVEX_PARAM_CBEFF_PRODUCT_TYPE:
    case MORVEX_PARAM_RECORD_LENGTH: rc = kAnsiReadOnly; break;
    default: rc = kAnsiParameterType; break;
  }
  // Rewritten as type 2 in every case, within the record's own bytes; built aside first, as
  // the record object was read from them.
  const int needed = r->getSize(2);
  // A record read in another format can need more room as type 2 than it had. It is then left
  // untouched, and this error replaces rc.
  if (needed < 0 || static_cast<uint32_t>(needed) > length) return kAnsiMemory;
  std::vector<uint8_t> rewritten(static_cast<size_t>(needed));
  if (r->save(2, rewritten.data(), rewritten.size()) != needed) return kAnsiMemory;
  // First change to the caller's bytes; every failure above leaves them as they were.
  std::memcpy(record, rewritten.data(), rewritten.size());
  return rc;
}

int Morvex_GetMinutiae(const morvex_data* tpl, morvex_minutiae* out, int* count) {
  // A missing or empty template is reported as blank, apart from one with wrong magic, which is
  // invalid data.
  if (!tpl || !tpl->data || tpl->length == 0) return kBlankTemplate;
  if (templateKind(tpl) < 0) return kInvalidData;
  std::unique_ptr<Minutiae> m(Minutiae::loadFromMemory(tpl->data, tpl->length, 0, 1));
  if (!m) return kInvalidData;
  listMinutiae(*m, out, count);
  return kOk;
}

int Morvex_GetTemplateQuality(const morvex_data* tpl, int* quality) {
  if (!initialised()) return kNotInitialised;
  if (!tpl || !tpl->data || tpl->length == 0) return kBlankTemplate;
  const int kind = templateKind(tpl);
  if (kind < 0 || !quality) return kInvalidData;
  // Works on the template bytes directly, with the kind telling the reader which layout to expect.
  // A negative result means unreadable, and the caller's value is then left unchanged.
  const int q = Minutiae::getTemplateQuality(tpl->data, tpl->length, kind);
  if (q < 0) return kInvalidData;
  *quality = q;
  return kOk;
}

int Morvex_GetSearchTemplateQuality(const morvex_data* tpl, int* quality)
    __attribute__((alias("Morvex_GetTemplateQuality")));

// Derives the area from the total ridge length stored in the template, so no minutiae are loaded.
int Morvex_GetFingerArea(const morvex_data* tpl, int* area) {
  if (!initialised()) return kNotInitialised;
  if (!tpl || !tpl->data || tpl->length == 0) return kBlankTemplate;
  const int kind = templateKind(tpl);
  if (kind < 0 || !area) return kInvalidData;
  const int total = Minutiae::readTotalRidgeLength(tpl->data, tpl->length, kind);
  // Errors are sorted out before the shift, which then divides a non-negative total by 128 and
  // rounds down: 12800 and 12927 both give 100.
  if (total < 0) return kInvalidData;
  *area = total >> 7;
  return kOk;
}

}  // extern "C"
