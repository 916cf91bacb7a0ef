// Tag validation: one terminal transaction in, legacy events out.
#include "brevane/xmValid.h"

#include <cstdlib>
#include <cstring>

#include "brevane/bytes.h"
#include "brevane/xmAction.h"
#include "brevane/xmArming.h"
#include "brevane/xmAux.h"
#include "brevane/xmCmd.h"
#include "brevane/xmPeer.h"
#include "brevane/xmTermInput.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "brevane/xmZone.h"

namespace brevane {

HostEntry hostList[65];

namespace {

uint8_t multipleTagList[65][4][kTransRecord];
int processMultipleTags = 0;
int multipleLocNo = 0;
int admittingWaiting = 0;  // step 4 of the transaction handling runs the waiting holders

// ---- the log, newest first ----
constexpr int64_t kScanLimit = kTransSlots;
enum Scan { kContinue, kStop };
enum RecordKind { kEmpty, kTagEvent, kOtherEvent, kUnknown };

RecordKind kindOf(const uint8_t* R) {
  if (R[0] == 0) return kEmpty;
  int cls = (R[0] >> 4) & 0x07;  // bit 7 marks a continuation that follows
  if (cls == 1) return kTagEvent;
  if (cls == 4) return kOtherEvent;
  return kUnknown;
}

template <typename F>
void scanLog(F visit) {
  if (!tTRA || !cVars) return;
  int64_t head = cvGet(cvoff::kTransHead);
  if (head < 0 || head >= kTransSlots) head = 0;
  for (int64_t n = 0; n < kScanLimit; ++n) {
    head = head == 0 ? kTransSlots - 1 : head - 1;
    if (visit(tTRA + static_cast<size_t>(head) * kTransSize) == kStop) return;
  }
}

int64_t timeOf(const uint8_t* R) { return rdS64(R + 16); }
uint16_t codeOf(const uint8_t* R) { return rd16(R + 24); }

bool sameKey(const uint8_t* R, const uint8_t key[9]) {
  return std::memcmp(R + 40, key, 8) == 0 && (R[0] & 0x0F) == ((key[8] & 0x0F) == 12 ? 9 : (key[8] & 0x0F));
}

// Grant codes as the log stores them (host-validated and fallback forms too).
bool grantCode(uint16_t c, bool wide) {
  if (c >= 1 && c <= 12) return true;
  if (!wide) return false;
  return (c >= 85 && c <= 88) || (c >= 596 && c <= 607) || (c >= 640 && c <= 651);
}

const uint8_t* locationOf(int terminal) {
  if (!tTERM || !tLOC_No || terminal < 1 || terminal > 64) return nullptr;
  uint8_t l = record(T_TERM, static_cast<size_t>(terminal))[10];
  return l >= 1 && l <= 64 ? record(T_LOC, l) : nullptr;
}

void raiseFor(uint8_t t, uint16_t code, uint8_t* r, int store = 1) { raiseAccessEvent(t, code, store, r); }

// Bit l-1 of a group's location map; a location outside 1..64 is served by no group.
bool servesLocation(const uint8_t* G, int l) {
  return (G[2] & 0x02) && l >= 1 && l <= 64 && ((rd64(G + 26) >> (l - 1)) & 1);
}

// Zone numbers name zones 1..64; any other number in a location is no zone.
int zoneNumber(uint8_t z) { return z <= 64 ? z : 0; }

// One command without payload to the terminal; its answer is not used.
void sendTerminalCommand(uint8_t t, uint16_t command) {
  insertHeaderT(t, command);
  sendMessageT(50, 1);
}

uint8_t* groupRecord(uint16_t g) {
  // Numbers above 10,000 have no record: such a group is empty.
  if (!tTAGT_No || g == 0 || g == 0xFFFF || g > 10000) return nullptr;
  return record(T_TAGT, g);
}

bool groupHas(const uint8_t* M, uint64_t group) {
  if (group == 0) return false;
  for (int k = 0; k < 25; ++k) {
    uint16_t g = rd16(M + 18 + 2 * k);
    if (g != 0 && g != 0xFFFF && g == group) return true;
  }
  return false;
}

uint64_t zoneGroupOf(int z) {
  const uint8_t* Z = zoneRecord(z);
  return Z ? rd64(Z + 8) : 0;
}

bool datesOpenNow(int64_t from, int64_t until, int64_t now) { return !(from > now || (until != 0 && until <= now)); }

// The escort rule: a visitor record of the holder valid now, and a holder
// granted at this terminal within the last 19 s. 0 admitted, else the code base.
int escortCheck(int t, uint64_t master, int64_t now) {
  bool any = false, valid = false;
  if (tVFM)
    for (size_t i = 0; i < 1500; ++i) {
      const uint8_t* v = record(T_VFM, i);
      if (rd64(v + 8) != master || master == 0) continue;
      any = true;
      int64_t from = rdS64(v + 16), until = rdS64(v + 24);
      if ((from == 0 || from <= now) && (until == 0 || until >= now)) valid = true;
    }
  if (any && !valid) return 21;
  if (!valid || hostList[t].masterId == 0 || now - hostList[t].time > 19) return 34;
  return 0;
}

}  // namespace

namespace {
std::vector<ProcessedTransaction> gProcessed;
}

const std::vector<ProcessedTransaction>& processedTransactions() { return gProcessed; }
void clearProcessedTransactions() { gProcessed.clear(); }

void updateScannerInhibit(uint8_t /*terminal*/, int input) {
  if (input >= 0 && input < 512) setScannerInhibit(input, idCurrentState[input] & 1);
}

void refreshScannerInhibits() {
  clearAllScannerInhibit();
  if (!tID) return;
  for (int i = 0; i < 512; ++i) {
    const uint8_t* d = record(T_ID, static_cast<size_t>(i));
    if (rd64(d) != 0 && d[11] == 4) setScannerInhibit(i, idCurrentState[i] & 1);
  }
}

void initialiseValidation() {
  for (auto& h : hostList) h = HostEntry{};
  clearRaisedEventSlots();
  std::memset(multipleTagList, 0, sizeof multipleTagList);
  processMultipleTags = 0;
  multipleLocNo = 0;
  initialiseZones();
}

int offlineValidation(int terminal) {
  if (!tTERM || terminal < 1 || terminal > 64) return 0;
  return (record(T_TERM, static_cast<size_t>(terminal))[27] & 0x02) ? 1 : 0;
}

// ---- time patterns and log scans ----

int accessTimePatternValid(int n) {
  // Records exist for 1..128; a number beyond them is not a valid pattern.
  if (!tATP_No || n < 1 || n > 128) return 0;
  const uint8_t* P = record(T_ATP, static_cast<size_t>(n));
  int r = weeklyWindow(P[0], P[1], P[2], rd16(P + 4));
  return r >= 2 ? 1 : 0;
}

int lockoutPIN(const uint8_t key[9]) {
  int64_t now = longSeconds.load();
  int64_t windowStart = now - (tSITE ? rd16(tSITE + 24) : 0);
  int failures = 0, locked = 0;
  scanLog([&](const uint8_t* R) {
    RecordKind k = kindOf(R);
    if (k == kEmpty) return kContinue;
    if (k == kUnknown) return kStop;
    if (timeOf(R) < windowStart) return kStop;
    if (k == kOtherEvent || !sameKey(R, key)) return kContinue;
    uint16_t c = codeOf(R);
    if (grantCode(c, false)) return kStop;
    if (c == 48 || c == 49) {
      if (++failures == 1) windowStart = timeOf(R) - 40;
      if (failures == 4) {
        locked = 1;
        return kStop;
      }
    }
    return kContinue;
  });
  return locked;
}

int lockoutDelayOk(uint16_t c, uint16_t e, int f, int z, const uint8_t key[9]) {
  int v = f + (e ? 2 : 0) + (c ? 4 : 0);
  if (v == 0 || v == 1 || v == 2 || v == 5) return 1;
  int64_t minutes = (v == 4 || v == 6) ? c : e;
  int64_t windowStart = longSeconds.load() - minutes * 60;
  int allowed = 1;
  scanLog([&](const uint8_t* R) {
    RecordKind k = kindOf(R);
    if (k == kEmpty) return kContinue;
    if (k == kUnknown || timeOf(R) < windowStart) return kStop;
    if (k != kTagEvent) return kContinue;
    uint16_t code = codeOf(R);
    const uint8_t* L = locationOf(R[28]);
    if (!grantCode(code, true) || !L || !(L[1] == z || L[3] == z) || !sameKey(R, key)) return kContinue;
    bool entry = (code & 1) && code != 5 && code != 600 && code != 644;
    bool left = (L[1] == z && entry) || (L[3] == z && !entry);
    if ((v == 3 && left) || (v == 4 && !left) || v == 6 || v == 7) allowed = 0;
    return kStop;
  });
  return allowed;
}

void insertMultipleTag(const uint8_t* r, int l) {
  if (!tLOC_No || l < 1 || l > 64 || record(T_LOC, static_cast<size_t>(l))[2] < 2) return;
  std::memmove(multipleTagList[l][1], multipleTagList[l][0], 3 * kTransRecord);
  std::memcpy(multipleTagList[l][0], r, kTransRecord);
}

int searchTagGrpCountTrans(uint16_t g, uint16_t* count) {
  int found = 0;
  scanLog([&](const uint8_t* R) {
    RecordKind k = kindOf(R);
    if (k == kEmpty || k == kTagEvent) return kContinue;
    if (k == kUnknown) return kStop;
    uint16_t c = codeOf(R);
    if (c < 746 || c > 749) return kContinue;
    uint16_t group = static_cast<uint16_t>((R[116] << 8) | R[117]);
    if (group == 0) return kStop;
    if (group != g) return kContinue;
    *count = static_cast<uint16_t>((R[118] << 8) | R[119]);
    found = 1;
    return kStop;
  });
  return found;
}

// ---- the transaction ----

namespace {

void applyCredentialFormat(uint8_t* r) {
  uint8_t code = r[tro::kCode];
  uint8_t f = r[tro::kKind];
  // Formats 0..13 exist in the site record; other kinds are left as they are.
  if (!tSITE || code < 1 || code > 63 || f < 1 || f > 13) return;
  const uint8_t* S = tSITE;
  uint8_t* data = r + tro::kData;
  uint8_t count = S[328];
  if (count >= 1 && count <= 64) {
    uint16_t site = 0;
    const uint8_t* mask = S + 202 + 9 * f;
    for (int i = 7; i >= 0; --i)
      for (int b = 7; b >= 0; --b)
        if (mask[i] & (1u << b)) site = static_cast<uint16_t>((site << 1) | ((data[i] >> b) & 1));
    wr16(r + tro::kSiteCode, site);
  }
  uint8_t kindByte = S[70 + 9 * f];
  r[tro::kCode] = static_cast<uint8_t>(code | (kindByte & 0x0F));
  const uint8_t* number = S + 62 + 9 * f;
  if (S[188 + f] == 1) {
    uint64_t packed = 0;
    for (int i = 7; i >= 0; --i)
      for (int b = 7; b >= 0; --b)
        if (number[i] & (1u << b)) packed = (packed << 1) | ((data[i] >> b) & 1u);
    wr64(data, packed);
  } else {
    for (int i = 0; i < 8; ++i) data[i] &= number[i];
  }
  r[tro::kKind] = static_cast<uint8_t>(f | kindByte);
}

}  // namespace

void processTerminalTransaction(uint8_t t, TerminalTransaction& tr) {
  if (gProcessed.size() < 4096) gProcessed.push_back({t, tr, offline});
  uint8_t r[kTransRecord];
  transactionToBytes(tr, r);
  processTransactionRecord(t, r);
  tr = transactionFromBytes(r);
  // The stamp belongs to this transaction only: events raised later in the
  // pass, and a host-injected transaction without a stamp of its own, keep
  // their own time and actions.
  offline.code = 0;
}

void processTransactionRecord(uint8_t t, uint8_t* r) {
  applyCredentialFormat(r);
  if (offline.code != 0) {
    // Decided by the terminal while it was off line: record its outcome.
    if ((offline.code == 1 || offline.code == 38) && tTERM && t >= 1 && t <= 64)
      offline.code = static_cast<uint16_t>(offline.code + (record(T_TERM, t)[11] ? 1 : 0));
    raiseAccessEvent(t, offline.code, 1, r);
    return;
  }
  uint8_t code = r[tro::kCode];
  switch (code) {
    case 0x40: raiseFor(t, 133, r); return;
    case 0x41: raiseFor(t, 134, r); return;
    case 0x43: raiseFor(t, 137, r); return;
    case 0x44: raiseFor(t, 674, r); return;
    case 0x45: raiseFor(t, static_cast<uint16_t>(770 + r[tro::kData]), r); return;
    case 0x48: raiseFor(t, 801, r); return;
    case 0x49: raiseFor(t, 135, r); return;
    case 0x4A: raiseFor(t, 136, r); return;
    case 0x42: processInputReport(t, r); return;
    default: break;
  }
  if (code > 63) return;
  uint8_t ext = r[tro::kExtCode];
  if (ext == 0 || ext == 8 || (ext & 0x10)) {
    processMultipleTags = 0;
    validateTag(t, r);
    if (processMultipleTags && tLOC_No && multipleLocNo >= 1 && multipleLocNo <= 64) {
      int need = record(T_LOC, static_cast<size_t>(multipleLocNo))[2];
      if (need >= 2) {
        int loc = multipleLocNo;
        admittingWaiting = 1;
        for (int i = 0; i <= need - 2 && i < 4; ++i) {
          std::memcpy(r, multipleTagList[loc][i], kTransRecord);
          validateTag(t, r);
        }
        admittingWaiting = 0;
      }
    }
    return;
  }
  if ((ext >= 1 && ext <= 3) || (ext >= 5 && ext <= 7)) {
    if (t != 0) armingRequest(t, r);
  }
}

void validateTag(uint8_t t, uint8_t* r) {
  if (t == 0 || t > 64 || !tTERM || !tLOC_No) return;
  const uint8_t* T = record(T_TERM, t);
  const int d = T[11] ? 1 : 0;
  const int L = T[10];
  const uint8_t* Loc = (L >= 1 && L <= 64) ? record(T_LOC, static_cast<size_t>(L)) : record(T_LOC, 0);
  const int A = zoneNumber(Loc[1]), B = zoneNumber(Loc[3]);
  const uint8_t code = r[tro::kCode];
  const int k = code & 0x0F;
  const int64_t now = longSeconds.load();
  auto refuse = [&](int c) { raiseFor(t, static_cast<uint16_t>(c), r); };

  // 1. Tag and holder.
  uint8_t key[9];
  std::memcpy(key, r + tro::kData, 8);
  key[8] = r[tro::kKind];
  int64_t pos = 0, tagRec = -1, mstRec = -1;
  bool found = false;
  uint8_t TT[48] = {0}, M[72] = {0};
  if (tTT && tMST && searchTagTable(key, &pos, &tagRec) && tagRec >= 0 && tagRec < kMaxTags) {
    std::memcpy(TT, record(T_TT, static_cast<size_t>(tagRec)), 48);
    if (searchMasterTable(rd64(TT + 40), &pos, &mstRec) && mstRec >= 0 && mstRec < kMaxMasters) {
      std::memcpy(M, record(T_MST, static_cast<size_t>(mstRec)), 72);
      wr64(r + tro::kHolder, rd64(M));
      found = true;
    }
  }
  const uint16_t tagFlags = rd16(TT + 18), masterFlags = rd16(M + 16);
  const uint64_t masterId = rd64(M);

  // 2. Terminal mode and scanner inhibit.
  if (!found || !(tagFlags & 0x0600)) {
    const ModeEntry& e = currentModeEntry(t);
    if (currentMode[t] == 10 || e.modeNumber == 1) return refuse(40 + d);
    if (e.modeNumber == 11) return refuse(789 + d);
    if (scannerInhibited(t)) return refuse(44 + d);
  }
  // 3. Unknown.
  if (!found) {
    uint8_t ext = r[tro::kExtCode];
    if (k == 5 && (ext == 8 || (ext & 0x10)) && r[tro::kPrefix] != 0) return refuse(712 + d);
    if (k == 7) sendTerminalCommand(t, 75);
    return refuse(38 + d);
  }
  // 4. Site codes.
  uint8_t siteCount = tSITE ? tSITE[328] : 0;
  if (siteCount >= 1 && siteCount <= 64) {
    uint16_t sc = rd16(r + tro::kSiteCode);
    bool ok = false;
    for (int i = 0; i < siteCount; ++i)
      if (rd64(tSITE + 336 + 8 * i) == sc) ok = true;
    if (!ok) return refuse(30 + d);
  }
  // 5. Terminal-reported conditions.
  uint8_t prefix = r[tro::kPrefix];
  if (k == 12 && prefix == 6) return refuse(23 + d);
  if (k == 12 && prefix != 0) return refuse(712 + d);
  if (k == 11 && prefix == 1) return refuse(796 + d);
  if (k == 11 && prefix == 2) return refuse(798 + d);
  if (k == 11 && prefix == 3) return refuse(23 + d);
  if (k == 5 && prefix != 0) return refuse(712 + d);
  // 6. PIN.
  bool duress = false;
  if (code & 0x10) {
    int64_t pin = static_cast<int64_t>(rd16(M + 8)) | (static_cast<int64_t>(M[10]) << 16);
    int64_t given = rd16(r + tro::kPinValue);
    if (pin == 0) return refuse(48 + d);
    if (given == pin + 1 || given == pin - 1)
      duress = true;
    else if (given != pin || lockoutPIN(key))
      return refuse(48 + d);
  }
  // 7. Tag and holder state.
  if ((tagFlags & 1) || (masterFlags & 1)) return refuse(17 + d);
  if ((tagFlags & 4) || (masterFlags & 4)) return refuse(19 + d);
  if (!datesOpenNow(rdS64(TT + 24), rdS64(TT + 32), now)) return refuse(21 + d);
  if (tagFlags & 0x0400) return refuse(677 + d);
  // 8. Neutral anti-passback state.
  uint8_t* Z = tZBM ? record(T_ZBM, static_cast<size_t>(mstRec)) : nullptr;
  bool neutral = false;
  if (apbNeutralSet(mstRec)) {
    neutral = true;
    if (Z) Z[8] = 0;
  }
  // 9. Suspended groups.
  {
    bool served = false, suspended = false;
    for (int i = 0; i < 25 && !served; ++i) {
      const uint8_t* G = groupRecord(rd16(M + 18 + 2 * i));
      if (!G) continue;
      if (G[0] == 0 && servesLocation(G, L)) served = true;
      else if (G[0] != 0 && G[0] != 0xFF) suspended = true;
    }
    if (!served && suspended) return refuse(17 + d);
  }
  // 10. Zone A.
  const uint8_t own = unitAddress();
  const bool remoteA = A != 0 && Loc[0] != 0 && Loc[0] != own;
  const bool localA = A != 0 && !remoteA;
  uint64_t inside = Z ? rd64(Z) : 0;
  RemoteZoneA remote;
  if (remoteA && !remoteZoneA(t, r, Loc, A, B, masterId, Z, &remote, &neutral)) return;
  // Zone A's record, counters and the holder's presence, local or as its controller tells.
  const uint8_t* ZAv = localA ? zoneRecord(A) : remote.record();
  const ZoneCount& countA = localA ? zoneCountInside[A] : remote.counts;
  const bool insideA = localA ? locationOk(A, inside) != 0 : remote.inside;
  // 11. Access groups.
  enum { kNone, kNotValidNow, kNoSupervisor, kGranted } result = kNone;
  const uint8_t* granting = nullptr;
  uint16_t grantingNo = 0;
  bool supervisedHolder = false, freeEgress = false;
  for (int i = 0; i < 25; ++i) {
    uint16_t g = rd16(M + 18 + 2 * i);
    const uint8_t* G = groupRecord(g);
    if (!G || G[1] == 0 || G[1] == 255) continue;
    if (!datesOpenNow(rdS64(G + 8), rdS64(G + 16), now)) {
      result = kNotValidNow;
      continue;
    }
    if (!servesLocation(G, L)) continue;
    if (!accessTimePatternValid(G[1])) {
      result = kNotValidNow;
      continue;
    }
    if (rd16(G + 24) != 0) {
      const uint8_t* ZS = d == 0 ? zoneRecord(B) : ZAv;
      const ZoneCount& cs = d == 0 ? zoneCountInside[B] : countA;
      if (ZS && rd64(ZS + 8) != 0 && cs.groupHolders == 0 && cs.supervised == 0) {
        result = kNoSupervisor;
        continue;
      }
      supervisedHolder = true;
    }
    result = kGranted;
    granting = G;
    grantingNo = g;
    break;
  }
  if (result == kGranted && (tagFlags & 0x0200)) return refuse(675 + d);
  if (result != kGranted) {
    if (result == kNone) return refuse((tagFlags & 0x0200) ? 675 + d : 13 + d);
    if (result == kNoSupervisor) return refuse(27);
    const uint8_t* ZB = zoneRecord(B);
    if (d == 1 && ZB && (ZB[18] & 0x01))
      freeEgress = true;
    else
      return refuse(15 + d);
  }
  // 12. Escorted holder.
  if (masterFlags & 0x20) {
    int c = escortCheck(t, masterId, now);
    if (c != 0) return refuse(c + d);
    hostList[t].time = now;
  }
  // 13. Timed lockout and the inside flag.
  const bool neutralAll = now < apbNeutralExpiryTime;
  const uint8_t* ZA = localA ? zoneRecord(A) : nullptr;
  const uint8_t* ZB = zoneRecord(B);
  if (!(masterFlags & 0x08)) {
    if (d == 0) {
      if (ZA && !lockoutDelayOk(rd16(ZA + 22), rd16(ZA + 20), 1, A, key)) return refuse(24);
      if (ZB && !lockoutDelayOk(rd16(ZB + 22), rd16(ZB + 20), 0, B, key)) return refuse(23);
    } else {
      if (ZA && !lockoutDelayOk(rd16(ZA + 22), rd16(ZA + 20), 0, A, key)) return refuse(24);
      if (ZB && !lockoutDelayOk(rd16(ZB + 22), rd16(ZB + 20), 1, B, key)) return refuse(24);
    }
    if (A == 0 && !neutral && d == 0 && !neutralAll && Z && Z[8] && ZB && ZB[2] == 2) return refuse(50);
  }
  // 14. Several holders.
  int need = Loc[2] >= 2 ? Loc[2] : 1;
  int occupancyN = 1;
  bool waiting = false;
  if (need >= 2 && !admittingWaiting) {
    uint32_t holders[5] = {static_cast<uint32_t>(masterId)};
    int collected = 1;
    scanLog([&](const uint8_t* R) {
      if (collected >= need || collected >= 5) return kStop;
      RecordKind kd = kindOf(R);
      if (kd == kEmpty) return kContinue;
      if (kd == kUnknown || timeOf(R) < now - 40) return kStop;
      if (kd != kTagEvent) return kContinue;
      const uint8_t* RL = locationOf(R[28]);
      if (RL != Loc) return kContinue;
      uint16_t c = codeOf(R);
      bool wait = d == 0 ? (c == 716 || c == 717) : (c >= 718 && c <= 721);
      if (wait) {
        uint32_t h = static_cast<uint32_t>(rd64(R + 32));
        bool seen = false;
        for (int i = 0; i < collected; ++i) seen = seen || holders[i] == h;
        if (!seen) holders[collected++] = h;
        return collected >= need || collected >= 5 ? kStop : kContinue;
      }
      if (grantCode(c, false) || (c >= 85 && c <= 88)) return kStop;
      return kContinue;
    });
    if (collected >= need) {
      processMultipleTags = 1;
      multipleLocNo = L;
    } else {
      waiting = true;
      occupancyN = need;
    }
  }
  // 15. Occupancy and anti-passback.
  bool forgiven = false, soft = false;
  const bool exempt = masterFlags & 0x08;
  auto violation = [&](int c) {
    if (neutral || neutralAll) {
      forgiven = true;
      return false;
    }
    refuse(c);
    return true;
  };
  if (d == 1) {
    if (ZAv && rd64(ZAv + 24) != 0 && countA.occupants + occupancyN > static_cast<int64_t>(rd64(ZAv + 24)))
      return refuse(29);
    if (!exempt) {
      bool inB = locationOk(B, inside);
      if (ZB && ZB[2] == 2 && !inB && violation(24)) return;
      if (ZB && ZB[2] == 1 && !inB) soft = true;
      if (ZAv && ZAv[2] != 0 && insideA && violation(24)) return;
    }
  } else {
    if (ZB && rd64(ZB + 24) != 0 && zoneCountInside[B].occupants + occupancyN > static_cast<int64_t>(rd64(ZB + 24)))
      return refuse(29);
    if (!exempt) {
      if (ZAv && ZAv[2] == 2 && !insideA && violation(23)) return;
      if (ZB && ZB[2] != 0 && locationOk(B, inside) && violation(23)) return;
    }
  }
  // 16. Zone nesting.
  if (tSITE && tSITE[0] != 0) {
    if (d == 0 && ZB && ZB[17] != 0 && !locationOk(ZB[17], inside)) return refuse(25);
    if (d == 1 && B != 0)
      for (int z = 1; z <= 64; ++z) {
        const uint8_t* ZZ = zoneRecord(z);
        if (ZZ && ZZ[17] == B && locationOk(z, inside)) return refuse(26);
      }
  }
  // 17. Random search.
  uint8_t rate = T[28];
  if (rate != 0 && (T[29] == 0 || (deviceTimePatternValid(T[29]) & 0x02))) {
    long draw = std::rand();
    if (static_cast<uint8_t>(rate - 1) ==
        static_cast<uint8_t>(static_cast<int64_t>(rate) * draw / 2147483647))
      return refuse(46 + d);
  }
  // 18. Waiting holder.
  if (waiting) {
    insertMultipleTag(r, L);
    if (forgiven) return refuse(717 + 2 * d);
    if (d == 1 && freeEgress) return refuse(720);
    if (d == 1 && soft) return refuse(721);
    return refuse(716 + 2 * d);
  }
  // 19. Group counter.
  if (granting && rd16(granting + 74) != 0) {
    uint16_t m = rd16(granting + 74), c = 0;
    bool had = searchTagGrpCountTrans(grantingNo, &c);
    int64_t next = d == 0 ? static_cast<int64_t>(had ? c : 0) + 1 : ((!had || c == 0) ? 0 : c - 1);
    uint16_t ev = next >= m ? 748 : next == m - 1 ? 749 : next == 0 ? 746 : 747;
    uint8_t info[kTransRecord] = {0};
    info[1] = 0x40;
    wr16(info + 48, grantingNo);
    wr16(info + 50, static_cast<uint16_t>(next > m ? m : next));
    raiseEvent(t, ev, 1, info);
    if (next > m) return refuse(725);
  }
  // 20. Grant.
  const ModeEntry& mode = currentModeEntry(t);
  int logFlag = ((granting && (granting[2] & 1)) || (masterFlags & 2) || mode.option) ? 1 : 0;
  if (d == 0 && A != 0) raiseFor(t, 723, r, logFlag);
  if (!(masterFlags & 0x20)) hostList[t] = HostEntry{masterId, now};
  // Occupancy events, counters before the change.
  if (!(d == 1 && soft)) zoneOccupancyEvents(t, d, ZA ? A : 0, B, r);
  if (code & 0x20) raiseFor(t, static_cast<uint16_t>(496 + r[tro::kExtraByte]), r, 0);
  if (!(tagFlags & 0xC0)) {
    int g = (masterFlags & 0x20) ? 9 + d : forgiven ? 3 + d : (d == 1 && freeEgress) ? 6 : (d == 1 && soft) ? 5 : 1 + d;
    raiseFor(t, static_cast<uint16_t>(g), r, logFlag);
  }
  if (k == 7) sendTerminalCommand(t, 78);
  if (tagFlags & 0x40)
    raiseFor(t, static_cast<uint16_t>(85 + d), r, logFlag);
  else if (tagFlags & 0x80)
    raiseFor(t, static_cast<uint16_t>(87 + d), r, logFlag);
  if (duress) raiseFor(t, static_cast<uint16_t>(11 + d), r, logFlag);
  if (granting)
    for (int i = 0; i < 10; ++i) {
      uint16_t a = rd16(granting + 34 + 4 * i + 2 * d);
      if (a != 0) goAction(a, 1);
    }
  // Membership and counters.
  if (Z && !(d == 1 && soft)) {
    bool holdsB = groupHas(M, zoneGroupOf(B)), holdsA = ZA && groupHas(M, zoneGroupOf(A));
    int inc = d == 0 ? 1 : 2, dec = d == 0 ? 2 : 1;
    if (d == 0 && A != 0 && Loc[4]) Z[8] = 1;
    if (d == 0) {
      addToZone(B, &inside);
      if (localA && !(ZB && ZB[17] == A)) removeFromZone(A, &inside);
    } else {
      if (!(localA && ZA && ZA[17] == B)) removeFromZone(B, &inside);
      if (localA) addToZone(A, &inside);
      if (!localA && ZB && ZB[2] == 2 && A == 0) Z[8] = 0;
    }
    wr64(Z, inside);
    if (B != 0) {
      applyDelta(&zoneCountInside[B].occupants, inc);
      if (zoneGroupOf(B) != 0 && holdsB) applyDelta(&zoneCountInside[B].groupHolders, inc);
      if (zoneGroupOf(B) != 0 && !holdsB && supervisedHolder) applyDelta(&zoneCountInside[B].supervised, inc);
    }
    if (localA) {
      applyDelta(&zoneCountInside[A].occupants, dec);
      if (zoneGroupOf(A) != 0 && holdsA) applyDelta(&zoneCountInside[A].groupHolders, dec);
      if (zoneGroupOf(A) != 0 && !holdsA && supervisedHolder) applyDelta(&zoneCountInside[A].supervised, dec);
    }
  }
  if (Z && !(d == 1 && soft))
    updatePeersAfterGrant(GrantMove{t, d, Loc, A, B, localA, remoteA, supervisedHolder, M, Z, r}, remote);
  if (d == 1 && A != 0) raiseFor(t, 722, r, logFlag);
  if ((ZB && ZB[2] != 0) || forgiven) setApbNeutral(mstRec, 0);
}

}  // namespace brevane
