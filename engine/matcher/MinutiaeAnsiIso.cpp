// The minutiae block of ANSI/INCITS 378 and ISO/IEC 19794-2 records: a count byte, then at
// most 255 minutiae in one of four forms. Type code 01 is a ridge ending (a set type bit),
// 10 a bifurcation; on reading every code but 01 is a bifurcation.
#include <algorithm>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MinutiaUnits.h"

namespace {

// Forms 2 and 4 share a layout of two 2-byte coordinates and an angle byte; form 1 adds a quality
// byte; form 3 packs x, y and type with angle into one byte each. Sizing, saving and loading all
// step by this value, so it must match the bytes written.
int bytesPerMinutia(int form) {
  switch (form) {
    case 2:
    case 4: return 5;
    case 3: return 3;
    default: return 6;
  }
}

// Pixels at 500 ppi to 0.01 mm and back; to 0.1 mm and back.
int toHundredthMm(int v) { return (v * 254 + 25) / 50; }
int fromHundredthMm(int v) { return (v * 50 + 127) / 254; }
// Neighbouring pixels can share a tenth: 100 gives 10098 / 197 = 51 and comes back as 100, but 2
// gives 298 / 197 = 1 and comes back as 1.
int toTenthMm(int v) { return (v * 100 + 98) / 197; }
int fromTenthMm(int v) { return v * 197 / 100; }

}  // namespace

int Minutiae::getMinutiaeSize_ANSI_ISO(int form) const {
  const int m = std::min(std::max(count, 0), 255);
  return 1 + m * bytesPerMinutia(form);
}

// The buffer must have getMinutiaeSize_ANSI_ISO(form) bytes free from *position on; *position
// moves past the block only on success.
int Minutiae::saveMinutiae_ANSI_ISO(uint8_t* buffer, int form, int* position, bool ansiUnits) const {
  if (form < 1 || form > 4 || !buffer || !position) return -1;
  const int m = std::min(std::max(count, 0), 255);
  uint8_t* out = buffer + *position;
  *out++ = static_cast<uint8_t>(m);
  for (int i = 0; i < m; ++i) {
    const MinutiaePoint& p = minutiaePoints[i];
    const uint8_t code = isEnding(i) ? 0x40 : 0x80;
    const MinutiaAngle a{p.angle()};
    int x = p.x();
    int y = p.y();
    if (form == 3) {
      *out++ = static_cast<uint8_t>(toTenthMm(x));
      *out++ = static_cast<uint8_t>(toTenthMm(y));
      *out++ = static_cast<uint8_t>(code + toIsoCompactAngle(a).units);
      continue;
    }
    // Forms 1 and 4 keep pixels. Each coordinate has 14 bits, which leaves the top two bits of the
    // first byte to the type: an ending at x = 300 (0x12C) starts 0x41, 0x2C.
    if (form == 2) {
      x = toHundredthMm(x);
      y = toHundredthMm(y);
    }
    *out++ = static_cast<uint8_t>(code + ((x & 0x3FFF) >> 8));
    *out++ = static_cast<uint8_t>(x & 0xFF);
    *out++ = static_cast<uint8_t>((y & 0x3FFF) >> 8);
    *out++ = static_cast<uint8_t>(y & 0xFF);
    *out++ = ansiUnits ? toAnsiAngle(a).units : toIsoAngle(a).units;
    if (form == 1) *out++ = p.quality();
  }
  *position += 1 + m * bytesPerMinutia(form);
  return 0;
}

int Minutiae::loadMinutiae_ANSI_ISO(const uint8_t* buffer, size_t size, int form, int* position,
                                    bool ansiUnits) {
  if (form < 1 || form > 4 || !buffer || !position || *position < 0) return -1;
  const uint64_t at = static_cast<uint64_t>(*position);
  if (at + 1 > size) return -1;
  const int n = buffer[at];
  const int per = bytesPerMinutia(form);
  // The whole block is checked before the first minutia is added, so a truncated one leaves the
  // template and *position as they were.
  if (at + 1 + static_cast<uint64_t>(n) * per > size) return -1;
  const uint8_t* in = buffer + at + 1;
  for (int i = 0; i < n; ++i, in += per) {
    if (form == 3) {
      addMinutiae(fromTenthMm(in[0]), fromTenthMm(in[1]),
                  fromIsoCompactAngle(IsoCompactAngle{static_cast<uint8_t>(in[2] & 63)}).steps,
                  (in[2] >> 6) == 1, 0);
      continue;
    }
    int x = ((in[0] & 63) << 8) + in[1];
    int y = ((in[2] & 63) << 8) + in[3];
    if (form == 2) {
      x = fromHundredthMm(x);
      y = fromHundredthMm(y);
    }
    const MinutiaAngle a = ansiUnits ? fromAnsiAngle(AnsiAngle{in[4]}) : fromIsoAngle(IsoAngle{in[4]});
    addMinutiae(x, y, a.steps, (in[0] >> 6) == 1, form == 1 ? in[5] : 0);
  }
  *position += 1 + n * per;
  return 0;
}
