// Utilities over stored records and scores.
#include <algorithm>
#include <memory>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/Morvex.h"
#include "engine/matcher/MorvexInternal.h"

// (raw, normalised) knots, raw ascending.
extern const float Pexis_scoreLookUpTableAccurate[26];
const float Pexis_scoreLookUpTableAccurate[26] = {
    0.0f,       1000.0f,    81.45551f,  56.9897f,   94.435165f, 52.218487f, 95.68699f,  50.9691f,   99.719604f,
    47.9588f,   101.75461f, 46.9897f,   116.64476f, 37.69551f,  119.0f,     34.841263f, 130.70195f, 26.36012f,
    140.35312f, 19.893608f, 170.04706f, 5.7095866f, 189.5943f,  0.9365095f, 2048.0f,    0.0f};

float Pexis_Normalize(float raw) {
  const float* t = Pexis_scoreLookUpTableAccurate;
  if (!(raw <= 2048.0f)) return 0.0f;  // above the last knot (and NaN)
  // The segment starting at the last knot not above raw; below 0 the first one extends.
  int k = 0;
  while (k < 11 && t[2 * (k + 1)] <= raw) ++k;
  if (raw == t[2 * k]) return t[2 * k + 1];
  const float r0 = t[2 * k];
  const float n0 = t[2 * k + 1];
  const float r1 = t[2 * k + 2];
  const float n1 = t[2 * k + 3];
  return n0 + (raw - r0) * (n1 - n0) / (r1 - r0);
}

int Morvex_GetCriticalPoints(const morvex_data* tpl, Morvex_CRITICAL_POINT* points, int* count) {
  if (!tpl || !tpl->data) return morvex::kBlankTemplate;
  if (!count) return morvex::kInvalidParameter;
  if (!morvex::hasTemplateMagic(tpl)) return morvex::kInvalidData;
  std::unique_ptr<Minutiae> m(Minutiae::loadFromMemory(tpl->data, tpl->length, 2, 1));
  // Magic but not loadable: refused like foreign data.
  if (!m) return morvex::kInvalidData;
  const int n = std::min(m->getCoreDeltaCount(), 16);
  *count = n;
  if (points) {
    const CoreDelta* cd = m->getCoresDeltas();
    for (int i = 0; i < n; ++i) {
      points[i].angle = static_cast<uint8_t>(-cd[i].angle);
      points[i].reserved = 0;
      points[i].x = static_cast<uint16_t>(cd[i].x);
      points[i].y = static_cast<uint16_t>(cd[i].y);
      points[i].kind = cd[i].kind;
      points[i].reserved2 = 0;
    }
  }
  return morvex::kOk;
}
