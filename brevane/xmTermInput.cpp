// Terminal input reports: door contacts, supervised inputs, scanner inhibit,
// the all-terminal mode switches and the armed-state feedback of alarm zones.
#include "brevane/xmTermInput.h"

#include "brevane/bytes.h"
#include "brevane/xmAction.h"
#include "brevane/xmAux.h"
#include "brevane/xmInput.h"
#include "brevane/xmPeer.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmValid.h"
#include "brevane/xmZone.h"

namespace brevane {

// Switches mode 11 on or off at the terminals of one zone. A terminal belongs to the zone through
// its location: byte 10 of its record names the location, and byte 3 of that location's record
// names the zone.
void setArmedMode(int zone, int on, int localOnly) {
  if (!tTERM || !tLOC_No || zone < 1 || zone > 64) return;
  for (int t = 1; t <= 64; ++t) {
    uint8_t l = record(T_TERM, static_cast<size_t>(t))[10];
    // Location 0 or above 64 is skipped, which also keeps the lookup inside T_LOC.
    if (l >= 1 && l <= 64 && record(T_LOC, l)[3] == zone) goTermMode(static_cast<uint8_t>(t), on, 11);
  }
  if (!localOnly) setArmedModeRemote(zone, on);
}

namespace {

// Returns void, so the callers can raise an event and leave in one return statement.
void ev(uint8_t t, int code, uint8_t* r, int store = 1) { raiseAccessEvent(t, static_cast<uint16_t>(code), store, r); }

// Event codes are a base plus input number n. dev[20] chooses how the signal is read, and value 3
// uses a second bit from data[5] except on hardware type 8, where it falls back to 0.
void doorContact(uint8_t t, const uint8_t* dev, int n, int b, int state, uint8_t* r, uint8_t hw) {
  const uint8_t* data = r + tro::kData;
  int w = dev[20];
  if (w == 3 && hw == 8) w = 0;
  int p = 0;
  if (w == 3) {
    // Of the four combinations, 0 and 3 raise their own events at once; 1 and 2 continue below.
    p = state + 2 * ((data[5] >> b) & 1);
    if (p == 0) return ev(t, 679 + n, r);
    if (p == 3) return ev(t, 695 + n, r);
  }
  // Bit b of data[2] counts 2 and that of data[3] counts 1. For v = 3, n = 4 and w = 1, state 1
  // raises 193 and state 0 raises 72; w = 0 is the reverse.
  int v = ((data[3] >> b) & 1) + 2 * ((data[2] >> b) & 1);
  switch (v) {
    case 2: return ev(t, 205 + n, r);
    case 3:
      if (w == 0 || w == 3) return ev(t, state == 0 ? 189 + n : 68 + n, r);
      if (w == 1) return ev(t, state == 1 ? 189 + n : 68 + n, r);
      return;
    case 1: return ev(t, 157 + n, r);
    default: return ev(t, (w == 3 && p == 1) ? 68 + n : 173 + n, r);
  }
}

// With dev[20] at 3 or more on other hardware, the state and the data[5] bit select the base: both
// set give p = 3, so n = 2 raises 697.
void supervisedInput(uint8_t t, const uint8_t* dev, int n, int b, int state, bool active, uint8_t* r, uint8_t hw) {
  int w = dev[20];
  if (w == 0 || w == 1) return ev(t, active ? 221 + n : 753 + n, r);
  if (w == 2) return ev(t, 221 + n, r);
  if (hw == 8) return ev(t, state == 0 ? 221 + n : 753 + n, r);
  int p = state + 2 * ((r[tro::kData + 5] >> b) & 1);
  static const int base[4] = {679, 753, 221, 695};
  ev(t, base[p] + n, r);
}

}  // namespace

void processInputReport(uint8_t t, uint8_t* r) {
  if (!tID || !tTERM || t > 64) return;
  uint8_t* data = r + tro::kData;
  const uint8_t* T = record(T_TERM, t);
  const uint8_t hw = T[kTermHardwareType];
  const int d = T[11] ? 1 : 0;
  const uint8_t l = T[10];
  const int z = (tLOC_No && l >= 1 && l <= 64) ? record(T_LOC, l)[3] : 0;
  // data[1] has one bit per input still to handle. The loop takes the lowest and clears it at the
  // end, so the caller's record comes back with data[1] at 0.
  while (data[1] != 0) {
    int b = 0;
    while (!((data[1] >> b) & 1)) ++b;
    int n = getInputNumber(hw, data[0], static_cast<uint8_t>(1u << b));
    r[tro::kPrefix] = static_cast<uint8_t>(n);
    const int state = (data[4] >> b) & 1;
    // There is no stop at the first match, because several devices may share one terminal and
    // input.
    for (int i = 0; i < 512; ++i) {
      uint8_t* dev = record(T_ID, static_cast<size_t>(i));
      if (rd64(dev) == 0 || dev[8] != t || dev[10] != n) continue;
      uint8_t type = dev[9];
      if (!(type == 2 || type == 3 || (type >= 7 && type <= 10))) continue;
      // Stored before the time patterns are tested, so a device outside its times still keeps its
      // current state.
      idCurrentState[i] = static_cast<uint8_t>(state);
      bool anySet = false, anyActive = false;
      for (int k = 0; k < 8; ++k)
        if (dev[12 + k]) {
          anySet = true;
          if (deviceTimePatternValid(dev[12 + k]) & 0x02) anyActive = true;
        }
      // A device without time patterns is always handled; otherwise at least one pattern must be
      // valid.
      if (anySet && !anyActive) continue;
      // Only dev[20] values 0 and 1 can make an input active; with others the switches below take
      // their inactive branch.
      const bool active = (dev[20] == 0 && state == 0) || (dev[20] == 1 && state == 1);
      switch (dev[11]) {
        case 2:
          if (currentMode[t] == 10 && t >= 1) break;
          if (!scannerInhibited(t))
            ev(t, 141 + n, r);
          else
            raiseEvent(t, static_cast<uint16_t>(44 + d), 1, nullptr);
          break;
        case 3: doorContact(t, dev, n, b, state, r, hw); break;
        case 4:
          // The inhibit is updated first, as the events below report what scannerInhibited answers
          // afterwards.
          setScannerInhibit(i, state);
          for (int k = 0; k < 10; ++k) {
            uint8_t s = dev[21 + k];
            if (s) insertRaisedEvent(s, scannerInhibited(s) ? 714 : 715);
          }
          break;
        case 5:
          supervisedInput(t, dev, n, b, state, active, r, hw);
          idCurrentState[i] |= 0x80;
          break;
        case 11:
          if (active) {
            // The opposing mode 10 is ended before mode 7 starts; function 12 does the same the
            // other way round.
            goTermMode(255, 0, 10);
            goTermMode(255, 1, 7);
            ev(t, 750, r);
          } else {
            goTermMode(255, 0, 7);
            ev(t, 751, r);
          }
          break;
        case 12:
          if (active) {
            goTermMode(255, 0, 7);
            goTermMode(255, 1, 10);
            ev(t, 752, r);
          } else {
            goTermMode(255, 0, 10);
            ev(t, 753, r);
          }
          break;
        case 13:
          if (z < 1 || z > 64) break;
          // A pending wait in the zone's timer suppresses both the event and the switch.
          if (active && armTimer[z].waitArmed == 0) {
            ev(t, 781, r);
            setArmedMode(z, 1, 0);
          } else if (!active && armTimer[z].waitDisarmed == 0) {
            ev(t, 788, r);
            setArmedMode(z, 0, 0);
          }
          break;
        case 15: case 16: case 17:
          // The state was just stored as 0 or 1, so only state 0 raises an event: function 16
          // gives 794.
          if (idCurrentState[i] == 0) {
            idCurrentState[i] |= 0x80;
            ev(t, 793 + (dev[11] - 15), r);
          }
          break;
        default: break;
      }
    }
    data[1] = static_cast<uint8_t>(data[1] & ~(1u << b));
  }
}

}  // namespace brevane
