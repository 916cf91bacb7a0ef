// Pictures of a template's minutiae as 24-bit BMPs: endings in blue, bifurcations in red,
// on the caller's grey picture or a white one of the template's size.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "engine/matcher/ColorImage.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MinutiaeDrawing.h"
#include "engine/matcher/MorvexInternal.h"
#include "engine/matcher/UserRecord.h"

using namespace morvex;

namespace {

constexpr uint32_t kEndingColour = 0x0000FF;
constexpr uint32_t kBifurcationColour = 0xFF0000;
constexpr uint32_t kWhite = 0xFFFFFF;

// Sizes from callers: zero, negative and those whose BMP length would pass the 31-bit
// length fields are refused before anything is allocated.
bool validPicture(int width, int height) {
  return width > 0 && height > 0 && ColorImage::getBMPLength(width, height) <= INT32_MAX;
}

struct Picture {
  int width;
  int height;
  const uint8_t* grey;  // or null for white
  int64_t scaleX = 1024;  // Q10 factors from template to picture positions
  int64_t scaleY = 1024;
};

// (v x scale) >> 10, kept in int range: a position far outside is simply not drawn.
int scaledPosition(int v, int64_t scale) {
  const int64_t s = (int64_t{v} * scale) >> 10;
  return static_cast<int>(std::max<int64_t>(-(int64_t{1} << 30), std::min<int64_t>(s, int64_t{1} << 30)));
}

// Stores the BMP length; paints, marks and writes the picture when the output holds it.
void render(const Minutiae& m, const Picture& p, uint8_t* output, uint32_t* size) {
  const int64_t length = ColorImage::getBMPLength(p.width, p.height);
  const bool fits = output && *size >= length;
  *size = static_cast<uint32_t>(length);
  if (!fits) return;
  ColorImage image(p.width, p.height);
  uint32_t* px = image.getImageArray();
  const size_t n = static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
  for (size_t i = 0; i < n; ++i) px[i] = p.grey ? p.grey[i] * 0x010101u : kWhite;
  for (int i = 0; i < m.getCount(); ++i) {
    const MinutiaePoint& mp = m.getMinutia(i);
    const int x = scaledPosition(mp.x(), p.scaleX);
    const int y = scaledPosition(mp.y(), p.scaleY);
    MinutiaeDrawing::drawMinutia(px, x, y, mp.angle(), 0, p.width, p.height,
                                 m.isEnding(i) ? kEndingColour : kBifurcationColour, 4, 15, 1);
  }
  std::memset(output, 0, static_cast<size_t>(length));  // row padding
  image.saveAsBMPToMemory(output);
}

}  // namespace

int drawMinutiae_internal(const uint8_t* record, uint32_t length, int width, int height,
                          const uint8_t* pixels, uint8_t* output, uint32_t* size) {
  if (!initialised()) return kAnsiNotInitialised;
  if (!record || !size) return kAnsiNull;
  try {
    std::unique_ptr<UserRecord> r(readRecord(record, length, userrecord::kDetect));
    if (!r) return kAnsiTemplate;
    if (r->getFingerViewCount() == 0) return kAnsiNoView;
    const Minutiae& m = *r->getFingerView(0)->getMinutiae();
    Picture p{pixels ? width : m.getWidth(), pixels ? height : m.getHeight(), pixels};
    if (!validPicture(p.width, p.height) || m.getWidth() <= 0 || m.getHeight() <= 0)
      return kAnsiParameterType;
    render(m, p, output, size);
    return kOk;
  } catch (const std::bad_alloc&) {
    return kAnsiMemory;
  }
}

extern "C" {

int ANSI_DrawMinutiae(const uint8_t* record, uint32_t length, int width, int height,
                      const uint8_t* pixels, uint8_t* output, uint32_t* size) {
  return drawMinutiae_internal(record, length, width, height, pixels, output, size);
}

int Morvex_DrawMinutiae(const morvex_data* tpl, int width, int height, const uint8_t* pixels,
                        uint8_t* output, uint32_t* size) {
  if (!tpl) return kInvalidData;
  if (!tpl->data) return kBlankTemplate;
  if (!hasTemplateMagic(tpl) || !size) return kInvalidData;
  try {
    std::unique_ptr<Minutiae> m(Minutiae::loadFromMemory(tpl->data, tpl->length, 0, 1));
    if (!m) return kInvalidData;
    const int tw = m->getWidth(), th = m->getHeight();
    Picture p{pixels ? width : tw, pixels ? height : th, pixels};
    if (!validPicture(p.width, p.height) || tw <= 0 || th <= 0) {
      *size = 0;  // nothing drawn, nothing written
      return kOk;
    }
    if (p.width != tw || p.height != th) {
      p.scaleX = int64_t{p.width} * 1024 / tw;
      p.scaleY = int64_t{p.height} * 1024 / th;
    }
    render(*m, p, output, size);
    return kOk;
  } catch (const std::bad_alloc&) {
    return kMemory;
  }
}

}  // extern "C"
