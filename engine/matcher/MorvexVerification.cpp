// 1:1 verification of the flat interface. Each call reads its own copies of the templates;
// only the initialised flag is shared, so calls may run in parallel.
#include "engine/matcher/MorvexVerification.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/matcher/ElasticMatching.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MinutiaeMatching.h"
#include "engine/matcher/MorvexInternal.h"
#include "engine/matcher/UserRecord.h"

namespace {

// The raw rigid score of two prepared views (built-in final model, mode 0, 8 candidates).
int rigidScore(Minutiae& probe, Minutiae& gallery, int maxRotation, int* tx, int* ty, int* rot, int* pairs,
               uint8_t* pi, uint8_t* gi, uint8_t* pc) {
  // Both views must have been through precalculateInfo, the probe with the probe flags and the
  // gallery with the gallery flags. The output pointers are passed on as they come and may be
  // null.
  return probe.matchMinutiae(&gallery, rotationLimitFromDegrees(maxRotation), 0, 8, tx, ty, rot, pairs,
                             pi, gi, pc, nullptr, 0, nullptr, nullptr);
}

// Null bytes give null, so callers need a single test for a missing and an unreadable template.
// The flags differ for probe and gallery, and each call produces a separate object for one match.
std::unique_ptr<Minutiae> loadTemplate(const uint8_t* bytes, size_t size, uint32_t flags, int kind) {
  if (!bytes) return nullptr;
  return std::unique_ptr<Minutiae>(Minutiae::loadFromMemory(bytes, size, static_cast<int>(flags), kind));
}

}  // namespace

// Checks run from cheap to costly: initialised flag, pointers, negative indexes, then parsing and
// view counts. Failures up to and including the parse leave the score as it was; a record without
// views or an index past the end sets it to 0.
int verifyMatchEx_internal(const uint8_t* probe, uint32_t probeLength, int probeView, const uint8_t* gallery,
                           uint32_t galleryLength, int galleryView, int maxRotation, int* score, int* tx, int* ty,
                           int* rot, int* pairs, uint8_t* pi, uint8_t* gi, uint8_t* pc) {
  if (!morvex::initialised()) return morvex::kAnsiNotInitialised;
  if (!probe || !gallery || !score) return morvex::kAnsiNull;
  if (probeView < 0 || galleryView < 0) return morvex::kAnsiParameterType;
  std::unique_ptr<UserRecord> p(morvex::readRecord(probe, probeLength, userrecord::kDetect));
  std::unique_ptr<UserRecord> g(morvex::readRecord(gallery, galleryLength, userrecord::kDetect));
  if (!p || !g) return morvex::kAnsiTemplate;
  // Tested before the index check, which would otherwise report an empty record as a wrong index,
  // since index 0 is already past its end.
  if (p->getFingerViewCount() == 0 || g->getFingerViewCount() == 0) {
    *score = 0;
    return morvex::kAnsiNoView;
  }
  if (probeView >= p->getFingerViewCount() || galleryView >= g->getFingerViewCount()) {
    *score = 0;
    return morvex::kAnsiParameterType;
  }
  // Views and minutiae belong to p and g, which live until the function returns, so nothing is
  // deleted here.
  FingerView* pv = p->getFingerView(probeView);
  FingerView* gv = g->getFingerView(galleryView);
  Minutiae* pm = pv->getMinutiae();
  Minutiae* gm = gv->getMinutiae();
  // Quality and position are kept on the view, so they are copied to its minutiae before the
  // precalculation and the match. Morvex_VerifyANSIMatchEx leaves this step out.
  for (auto [view, m] : {std::pair{pv, pm}, std::pair{gv, gm}}) {
    m->setFingerQuality(view->getQuality());
    m->setFingerPosition(view->getPosition());
  }
  // The two sides are prepared with different flags, so probe and gallery cannot be swapped after
  // this point.
  if (pm->precalculateInfo(matching::kProbeFlags) != 0 || gm->precalculateInfo(matching::kGalleryFlags) != 0)
    return morvex::kAnsiTemplate;
  *score = rigidScore(*pm, *gm, maxRotation, tx, ty, rot, pairs, pi, gi, pc);
  return morvex::kOk;
}

extern "C" {

// Returns the raw rigid score; the null arguments drop the alignment and the pair lists.
int ANSI_VerifyMatchEx(const uint8_t* probe, uint32_t probeLength, int probeView, const uint8_t* gallery,
                       uint32_t galleryLength, int galleryView, int maxRotation, int* score) {
  return verifyMatchEx_internal(probe, probeLength, probeView, gallery, galleryLength, galleryView, maxRotation,
                                score, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Compares the first view of each record.
int ANSI_VerifyMatch(const uint8_t* probe, uint32_t probeLength, const uint8_t* gallery, uint32_t galleryLength,
                     int maxRotation, int* score) {
  return ANSI_VerifyMatchEx(probe, probeLength, 0, gallery, galleryLength, 0, maxRotation, score);
}

// Runs the same rigid match as verifyMatchEx_internal, but with the Morvex_ result codes and a
// scaled, capped score. A change to the checks in one usually has to be weighed for the other.
int Morvex_VerifyANSIMatchEx(const uint8_t* probe, uint32_t probeLength, int probeView, const uint8_t* gallery,
                             uint32_t galleryLength, int galleryView, int maxRotation, int* score) {
  if (!morvex::initialised()) return morvex::kNotInitialised;
  if (!probe || !gallery) return morvex::kInvalidInput;
  if (!score) return 6;
  if (probeView < 0 || galleryView < 0) return morvex::kInvalidParameter;
  std::unique_ptr<UserRecord> p(morvex::readRecord(probe, probeLength, userrecord::kDetect));
  std::unique_ptr<UserRecord> g(morvex::readRecord(gallery, galleryLength, userrecord::kDetect));
  if (!p || !g) return morvex::kInvalidData;
  // An empty record counts as a valid comparison that scores 0, where the ANSI_ form reports
  // kAnsiNoView.
  if (p->getFingerViewCount() == 0 || g->getFingerViewCount() == 0) {
    *score = 0;
    return morvex::kOk;
  }
  if (probeView >= p->getFingerViewCount() || galleryView >= g->getFingerViewCount()) {
    *score = 0;
    return morvex::kInvalidData;
  }
  Minutiae* pm = p->getFingerView(probeView)->getMinutiae();
  Minutiae* gm = g->getFingerView(galleryView)->getMinutiae();
  if (pm->precalculateInfo(matching::kProbeFlags) != 0 || gm->precalculateInfo(matching::kGalleryFlags) != 0)
    return morvex::kInvalidData;
  // The raw score is divided by 8 and capped: 4,000 becomes 500, and from 800,000 upwards the
  // result stays at 100,000. Scores of the ANSI_ operations are therefore on another scale.
  const int raw = rigidScore(*pm, *gm, maxRotation, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  *score = std::min(raw >> 3, 100000);
  return morvex::kOk;
}

int Morvex_VerifyANSIMatch(const uint8_t* probe, uint32_t probeLength, const uint8_t* gallery, uint32_t galleryLength,
                           int maxRotation, int* score) {
  return Morvex_VerifyANSIMatchEx(probe, probeLength, 0, gallery, galleryLength, 0, maxRotation, score);
}

// The caller states the kind, and both templates are read as that kind from their own bytes,
// without the relabelling Morvex_VerifyMatch does. The score is zeroed before the templates are
// looked at, so it is 0 on every later failure.
int Morvex_InternalVerifyMatch(const morvex_data* probe, const morvex_data* gallery, int maxRotation, int mode,
                               int* score, int kind, int* tx, int* ty, int* rot) {
  if (!morvex::initialised()) return morvex::kNotInitialised;
  if (!score) return 6;
  *score = 0;
  if (!probe || !gallery) return morvex::kInvalidData;
  auto p = loadTemplate(probe->data, probe->length, elastic::kProbeFlags, kind);
  auto g = loadTemplate(gallery->data, gallery->length, elastic::kGalleryFlags, kind);
  if (!p || !g) return morvex::kInvalidData;
  *score = p->elasticMatch(g.get(), rotationLimitFromDegrees(maxRotation), mode, tx, ty, rot);
  return morvex::kOk;
}

// Works out the kind from the probe, reads the gallery as the same kind and runs the elastic
// match. Blank or unrecognised input is reported before the initialised flag is tested, and the
// score is written only on success.
int Morvex_VerifyMatch(const morvex_data* probe, const morvex_data* gallery, int maxRotation, int mode, int* score,
                       int* tx, int* ty, int* rot) {
  if (!probe || !gallery || !probe->data || !gallery->data || probe->length == 0 || gallery->length == 0)
    return morvex::kBlankTemplate;
  // One byte decides: a probe starting with 'M' is kind 0. Otherwise it must start with "QK1" and
  // is kind 1; a "QK0" probe is refused.
  const bool kind0 = probe->data[0] == 'M';
  if (!kind0 && !(probe->length >= 3 && probe->data[0] == 'Q' && probe->data[1] == 'K' && probe->data[2] == '1'))
    return morvex::kInvalidData;
  // The gallery is read as the probe's kind from a relabelled copy: the caller's bytes, a
  // stored template among them, stay as they are.
  std::vector<uint8_t> relabelled(gallery->data, gallery->data + gallery->length);
  // The number of label bytes is limited by the gallery's size, so a two-byte gallery under a
  // "QK1" probe gets two bytes and the copy stays inside the vector.
  const size_t magic = std::min<size_t>(kind0 ? 1 : 3, relabelled.size());
  std::copy(probe->data, probe->data + magic, relabelled.begin());
  if (!morvex::initialised()) return morvex::kNotInitialised;
  if (!score) return 6;
  const int kind = kind0 ? 0 : 1;
  auto p = loadTemplate(probe->data, probe->length, elastic::kProbeFlags, kind);
  // The relabelled vector is a local that lives to the end of the function, so its bytes remain
  // valid through the match.
  auto g = loadTemplate(relabelled.data(), relabelled.size(), elastic::kGalleryFlags, kind);
  if (!p || !g) return morvex::kInvalidData;
  *score = p->elasticMatch(g.get(), rotationLimitFromDegrees(maxRotation), mode, tx, ty, rot);
  return morvex::kOk;
}

// An alias is a second symbol for the same code, so both names behave alike. It needs the target
// defined in this same source file, under the plain name extern "C" gives it, and with the same
// parameters.
int Morvex_VerifyMatch_searchTemplates(const morvex_data* probe, const morvex_data* gallery, int maxRotation,
                                       int mode, int* score, int* tx, int* ty, int* rot)
    __attribute__((alias("Morvex_VerifyMatch")));

}  // extern "C"
