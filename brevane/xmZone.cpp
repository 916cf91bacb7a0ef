// Zones, anti-passback counters, scanner inhibit and local alarm-zone state.
#include "brevane/xmZone.h"

#include <cstring>

#include "brevane/bytes.h"
#include "brevane/xmAux.h"
#include "brevane/xmUpa.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmValid.h"

namespace brevane {

// Indexed directly by zone number, so zones 1 to 64 use slots 1 to 64. Slot 0 exists as well and
// the counter functions accept it.
ZoneCount zoneCountInside[65];

namespace {
// One bit per scanner for scanners 0 to 71: bit s % 8 of byte s / 8. Scanner 13 is bit 5 of byte
// 1.
uint8_t inhibitScanner[9];

bool inputInUse(const uint8_t* d) { return rd64(d) != 0; }
// Byte 20 of the record is the level that counts as active. A record holding anything but 0 or 1
// there is never active.
bool inputActive(const uint8_t* d, int state) {
  return (d[20] == 0 && state == 0) || (d[20] == 1 && state == 1);
}
}  // namespace

uint8_t* zoneRecord(int z) { return (tZ_No && z >= 1 && z <= 64) ? record(T_ZONE, static_cast<size_t>(z)) : nullptr; }

// Zone n is bit n - 1, so zone 1 is the lowest bit and zone 64 is bit 63. The range check also
// keeps the shift count within 0 to 63.
int locationOk(int zone, uint64_t bitmap) {
  if (zone < 1 || zone > 64) return 0;
  return (bitmap >> (zone - 1)) & 1 ? 1 : 0;
}

void addToZone(int zone, uint64_t* bitmap) {
  if (zone >= 1 && zone <= 64) *bitmap |= 1ull << (zone - 1);
}

void removeFromZone(int zone, uint64_t* bitmap) {
  if (zone >= 1 && zone <= 64) *bitmap &= ~(1ull << (zone - 1));
}

namespace {
uint8_t* zbm(int64_t m) { return (tZBM && m >= 0 && m < kMaxMasters) ? record(T_ZBM, static_cast<size_t>(m)) : nullptr; }
// The zone is unsigned, so only the upper bound needs a test. An unknown counter number gives
// null, which the callers treat as nothing to change or a count of 0.
int64_t* counterOf(uint8_t zone, int c) {
  if (zone > 64) return nullptr;
  ZoneCount& z = zoneCountInside[zone];
  return c == 0 ? &z.occupants : c == 1 ? &z.groupHolders : c == 2 ? &z.supervised : nullptr;
}
}  // namespace

// Reads the master's bitmap, changes one bit and writes it back. The pointer argument selects the
// bitmap overload, so this does not call itself. A zone outside 1 to 64 writes the bitmap back
// unchanged.
void addToZone(int64_t m, uint8_t zone) {
  uint8_t* Z = zbm(m);
  if (!Z) return;
  uint64_t b = rd64(Z);
  addToZone(static_cast<int>(zone), &b);
  wr64(Z, b);
}

void removeFromZone(int64_t m, uint8_t zone) {
  uint8_t* Z = zbm(m);
  if (!Z) return;
  uint64_t b = rd64(Z);
  removeFromZone(static_cast<int>(zone), &b);
  wr64(Z, b);
}

// Translates the signed delta into applyDelta's codes: +1 becomes 1 and -1 becomes 2. The counter
// moves by one whatever the size of delta.
void changeZoneCounter(uint8_t zone, int c, int delta) {
  if (int64_t* p = counterOf(zone, c)) applyDelta(p, delta > 0 ? 1 : 2);
}

int64_t zoneCounter(uint8_t zone, int c) {
  const int64_t* p = counterOf(zone, c);
  return p ? *p : 0;
}

void clearZoneCounters(uint8_t zone) {
  if (zone <= 64) zoneCountInside[zone] = ZoneCount{};
}

uint8_t localAlarmState(uint8_t zone) { return getLocalAlarmZoneState(zone); }

void applyDelta(int64_t* c, int delta) {
  if (delta == 1) ++*c;
  if (delta == 2 && *c > 0) --*c;
}

void resetZoneCount(uint8_t terminal, int zone) {
  if (zone < 0 || zone > 64) return;
  // Raised before the counters are cleared, because it depends on the old occupant count. Zone 5
  // raises 244; a zone that is already empty raises nothing.
  if (zoneCountInside[zone].occupants != 0) insertRaisedEvent(terminal, static_cast<uint16_t>(239 + zone));
  zoneCountInside[zone] = ZoneCount{};
}

int firstTermInZone(int zone) {
  if (!tTERM || !tLOC_No) return 0;
  for (int t = 1; t <= 64; ++t) {
    // Byte 10 of the terminal record is its location, and byte 3 of that location's record is the
    // zone. The lowest matching terminal wins, and 0 means none.
    uint8_t l = record(T_TERM, static_cast<size_t>(t))[10];
    if (l >= 1 && l <= 64 && record(T_LOC, l)[3] == zone) return t;
  }
  return 0;
}

int findCzNo(int zone) {
  if (!tCZ_No) return -1;
  uint8_t own = unitAddress();
  for (int c = 1; c <= 64; ++c) {
    const uint8_t* r = record(T_CZ, static_cast<size_t>(c));
    // Each record holds 32 pairs of unit address and zone from byte 10 on, so pair 3 sits in bytes
    // 16 and 17. Zone 0 never matches.
    for (int i = 0; i < 32; ++i)
      if (r[10 + 2 * i] == own && r[11 + 2 * i] == zone && zone != 0) return c;
  }
  return -1;
}

int scannerInhibited(int s) {
  if (s < 0 || s >= 72) return 0;
  return (inhibitScanner[s / 8] >> (s % 8)) & 1;
}

void setScannerInhibited(int s, int on) {
  if (s < 0 || s >= 72) return;
  if (on)
    inhibitScanner[s / 8] = static_cast<uint8_t>(inhibitScanner[s / 8] | (1u << (s % 8)));
  else
    inhibitScanner[s / 8] = static_cast<uint8_t>(inhibitScanner[s / 8] & ~(1u << (s % 8)));
}

void setScannerInhibit(int i, int state) {
  if (!tID || i < 0 || i >= 512) return;
  const uint8_t* d = record(T_ID, static_cast<size_t>(i));
  bool active = inputActive(d, state);
  // Bytes 21 to 30 list up to ten scanners, with 0 for an unused place. Each listed bit is set or
  // cleared outright, so when two inputs name the same scanner the last change decides.
  for (int k = 0; k < 10; ++k)
    if (d[21 + k] != 0) setScannerInhibited(d[21 + k], active ? 1 : 0);
}

void clearAllScannerInhibit() { std::memset(inhibitScanner, 0, sizeof inhibitScanner); }

int isAlarmZone(int zone) {
  const uint8_t* z = zoneRecord(zone);
  return z && (z[18] & 0x04) ? 1 : 0;
}

// Combines the ready input (type 14) and the armed input (type 13) of the zone. With ready active
// and armed present but inactive the result is 0x80 + 0x01 + 0x40 = 0xC1. A missing input leaves
// both of its bits clear.
uint8_t getLocalAlarmZoneState(int zone) {
  uint8_t s = 0;
  if (!tID || !tTERM || !tLOC_No || zone < 1 || zone > 64) return 0;
  for (int i = 0; i < 512; ++i) {
    const uint8_t* d = record(T_ID, static_cast<size_t>(i));
    if (!inputInUse(d) || d[8] == 0 || d[8] > 64 || (d[9] != 2 && d[9] != 3)) continue;
    const uint8_t* tr = record(T_TERM, d[8]);
    // The input's terminal leads to a location and from there to the zone; the range test comes
    // first because the location number indexes T_LOC.
    if (tr[8] != 1 || tr[10] < 1 || tr[10] > 64 || record(T_LOC, tr[10])[3] != zone) continue;
    bool act = (idCurrentState[i] & 1) == d[20];
    if (d[11] == 14) s = static_cast<uint8_t>(s | kReadyInput | (act ? kReady : 0));
    if (d[11] == 13) s = static_cast<uint8_t>(s | kArmedInput | (act ? kArmed : 0));
    // Until both kinds are found, several inputs of one kind are ORed together.
    if ((s & kReadyInput) && (s & kArmedInput)) break;
  }
  return s;
}

// Collects rights over the zone's locations and the holder's 25 access groups. One group may grant
// arming and another disarming; the search ends early once both are found.
uint8_t armDisarmLocalZoneAllowed(int64_t h, int zone, int location) {
  if (!isAlarmZone(zone) || !tMST || !tTAGT_No || !tLOC_No || h < 0 || h >= kMaxMasters) return 0;
  const uint8_t* m = record(T_MST, static_cast<size_t>(h));
  int64_t now = longSeconds.load();
  uint8_t rights = 0;
  for (int l = 1; l <= 64; ++l) {
    if (location != 0 && l != location) continue;
    if (record(T_LOC, static_cast<size_t>(l))[3] != zone) continue;
    for (int k = 0; k < 25; ++k) {
      uint16_t g = rd16(m + 18 + 2 * k);
      // 0 and 0xFFFF are empty places, and numbers above 10000 are skipped before they can index
      // the group table.
      if (g == 0 || g == 0xFFFF || g > 10000) continue;
      const uint8_t* G = record(T_TAGT, g);
      int64_t from = rdS64(G + 8), until = rdS64(G + 16);
      // A zero end is open-ended here too, as everywhere else in the tables.
      if (G[0] != 0 || from > now || (until != 0 && until <= now)) continue;
      if (G[1] == 0 || !accessTimePatternValid(G[1])) continue;
      // The group must also cover this location: bit l - 1 of the bitmap at byte 26.
      if (!((rd64(G + 26) >> (l - 1)) & 1)) continue;
      if (G[2] & 0x04) rights |= kMayArm;
      if (G[2] & 0x08) rights |= kMayDisarm;
      if ((rights & kMayArm) && (rights & kMayDisarm)) return rights;
    }
  }
  return rights;
}

// Chooses events from the counts as they stand before the move. With a limit of 10 in zone 3,
// filling from 8 raises 434, from 9 raises 370 and from 0 raises 306; emptying from 1 raises 242
// and from 10 raises 434. A limit of 0 raises nothing.
void zoneOccupancyEvents(uint8_t t, int d, int A, int B, uint8_t* r) {
  auto limitOf = [](int z) -> int64_t {
    const uint8_t* Z = zoneRecord(z);
    return Z ? static_cast<int64_t>(rd64(Z + 24)) : 0;
  };
  auto ev = [&](int c) { raiseAccessEvent(t, static_cast<uint16_t>(c), 1, r); };
  // Filling: one place left, full, occupied. Emptying: empty, no longer full.
  auto filling = [&](int z) {
    int64_t m = limitOf(z), n = zoneCountInside[z].occupants;
    if (m == 0) return;
    if (n == m - 2) ev(431 + z);
    else if (n == m - 1) ev(367 + z);
    else if (n == 0) ev(303 + z);
  };
  auto emptying = [&](int z) {
    int64_t m = limitOf(z), n = zoneCountInside[z].occupants;
    if (m == 0) return;
    if (n < 2) ev(239 + z);
    else if (n == m) ev(431 + z);
  };
  // Direction 0 leaves A and enters B; any other value is the reverse. The zone being entered
  // reports first.
  if (d == 0) {
    if (B) filling(B);
    if (A) emptying(A);
  } else {
    if (B) emptying(B);
    if (A) filling(A);
  }
}

void initialiseZones() {
  for (auto& z : zoneCountInside) z = ZoneCount{};
  clearAllScannerInhibit();
}

}  // namespace brevane
