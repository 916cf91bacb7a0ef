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

// ---- the access decision ----

namespace {

// One access decision: the terminal and its location, the tag and holder found for the
// transaction's key, and what each check leaves for the later ones and for the grant.
struct TagDecision {
  TagDecision(uint8_t terminalNo, uint8_t* bytes)
      : terminal(terminalNo),
        transaction(bytes),
        terminalRecord(record(T_TERM, terminalNo)),
        direction(terminalRecord[11] ? 1 : 0),
        locationNo(terminalRecord[10]),
        location(locationNo >= 1 && locationNo <= 64 ? record(T_LOC, static_cast<size_t>(locationNo))
                                                     : record(T_LOC, 0)),
        outerZone(zoneNumber(location[1])),
        innerZone(zoneNumber(location[3])),
        code(bytes[tro::kCode]),
        kind(code & 0x0F),
        now(longSeconds.load()) {
    std::memcpy(key, bytes + tro::kData, 8);
    key[8] = bytes[tro::kKind];
  }
  // Raises the refusal's code for the terminal with the transaction; the decision ends.
  bool refuse(int eventCode) const {
    raiseFor(terminal, static_cast<uint16_t>(eventCode), transaction);
    return true;
  }

  const uint8_t terminal;
  uint8_t* const transaction;
  const uint8_t* const terminalRecord;
  const int direction;  // 0 entry, 1 exit
  const int locationNo;
  const uint8_t* const location;
  const int outerZone, innerZone;  // zone A, left on entry; zone B, entered on entry
  const uint8_t code;
  const int kind;  // the credential kind: the low 4 bits of the code
  const int64_t now;
  uint8_t key[9];  // the tag key: the 8 data bytes and the kind

  // The tag and its holder (copies of their records).
  bool found = false;
  uint8_t tag[48] = {0}, holder[72] = {0};
  int64_t holderRecordNo = -1;
  uint16_t tagFlags = 0, masterFlags = 0;
  uint64_t masterId = 0;
  bool duress = false;
  // The holder's zone record, and whether his anti-passback state is neutral.
  uint8_t* holderZones = nullptr;
  bool neutral = false;
  // Zone A, here or on another controller, and the zones the holder is inside.
  bool outerIsRemote = false, outerIsLocal = false;
  uint64_t zonesInside = 0;
  RemoteZoneA remote;
  const uint8_t* outerView = nullptr;
  const ZoneCount* outerCounts = nullptr;
  bool insideOuter = false;
  // The granting access group.
  const uint8_t* grantingGroup = nullptr;
  uint16_t grantingGroupNo = 0;
  bool supervisedHolder = false, freeEgress = false;
  // Every holder neutral (the host's neutral time runs); the records of zone A when it is
  // here (null on another controller) and of zone B.
  bool neutralForAll = false;
  const uint8_t* localOuterRecord = nullptr;
  const uint8_t* innerRecord = nullptr;
  // Several holders: the holders this one counts for, and whether he waits for more.
  int arrivingHolders = 1;
  bool waiting = false;
  // Anti-passback violations excused (forgiven), or soft ones on an exit (soft).
  bool forgiven = false, soft = false;
};

// 1. The tag by its key, then its holder; both records copied and holderId set.
void findTagAndHolder(TagDecision& decision) {
  int64_t position = 0, tagRecordNo = -1;
  if (tTT && tMST && searchTagTable(decision.key, &position, &tagRecordNo) && tagRecordNo >= 0 &&
      tagRecordNo < kMaxTags) {
    std::memcpy(decision.tag, record(T_TT, static_cast<size_t>(tagRecordNo)), 48);
    if (searchMasterTable(rd64(decision.tag + 40), &position, &decision.holderRecordNo) &&
        decision.holderRecordNo >= 0 && decision.holderRecordNo < kMaxMasters) {
      std::memcpy(decision.holder, record(T_MST, static_cast<size_t>(decision.holderRecordNo)), 72);
      wr64(decision.transaction + tro::kHolder, rd64(decision.holder));
      decision.found = true;
    }
  }
  decision.tagFlags = rd16(decision.tag + 18);
  decision.masterFlags = rd16(decision.holder + 16);
  decision.masterId = rd64(decision.holder);
}

// 2. The terminal's mode and scanner inhibit, unless the tag passes them (tag flags 0x0600).
bool terminalRefuses(const TagDecision& decision) {
  if (decision.found && (decision.tagFlags & 0x0600)) return false;
  const ModeEntry& mode = currentModeEntry(decision.terminal);
  if (currentMode[decision.terminal] == 10 || mode.modeNumber == 1) return decision.refuse(40 + decision.direction);
  if (mode.modeNumber == 11) return decision.refuse(789 + decision.direction);
  if (scannerInhibited(decision.terminal)) return decision.refuse(44 + decision.direction);
  return false;
}

// 3. An unknown tag or holder ends the decision; kind 5 and kind 7 each have their own way.
bool unknownTagRefused(const TagDecision& decision) {
  if (decision.found) return false;
  const uint8_t ext = decision.transaction[tro::kExtCode];
  if (decision.kind == 5 && (ext == 8 || (ext & 0x10)) && decision.transaction[tro::kPrefix] != 0)
    return decision.refuse(712 + decision.direction);
  if (decision.kind == 7) sendTerminalCommand(decision.terminal, 75);
  return decision.refuse(38 + decision.direction);
}

// 4. A site code the site does not list.
bool siteCodeRefused(const TagDecision& decision) {
  const uint8_t siteCount = tSITE ? tSITE[328] : 0;
  if (siteCount < 1 || siteCount > 64) return false;
  const uint16_t siteCode = rd16(decision.transaction + tro::kSiteCode);
  bool listed = false;
  for (int i = 0; i < siteCount; ++i)
    if (rd64(tSITE + 336 + 8 * i) == siteCode) listed = true;
  return listed ? false : decision.refuse(30 + decision.direction);
}

// 5. What the terminal reports with kinds 12, 11 and 5 in the prefix byte.
bool terminalReportRefused(const TagDecision& decision) {
  const uint8_t prefix = decision.transaction[tro::kPrefix];
  if (decision.kind == 12 && prefix == 6) return decision.refuse(23 + decision.direction);
  if (decision.kind == 12 && prefix != 0) return decision.refuse(712 + decision.direction);
  if (decision.kind == 11 && prefix == 1) return decision.refuse(796 + decision.direction);
  if (decision.kind == 11 && prefix == 2) return decision.refuse(798 + decision.direction);
  if (decision.kind == 11 && prefix == 3) return decision.refuse(23 + decision.direction);
  if (decision.kind == 5 && prefix != 0) return decision.refuse(712 + decision.direction);
  return false;
}

// 6. The PIN, when the code carries one (bit 4); one off either way is duress.
bool pinRefused(TagDecision& decision) {
  if (!(decision.code & 0x10)) return false;
  const int64_t pin =
      static_cast<int64_t>(rd16(decision.holder + 8)) | (static_cast<int64_t>(decision.holder[10]) << 16);
  const int64_t given = rd16(decision.transaction + tro::kPinValue);
  if (pin == 0) return decision.refuse(48 + decision.direction);
  if (given == pin + 1 || given == pin - 1)
    decision.duress = true;
  else if (given != pin || lockoutPIN(decision.key))
    return decision.refuse(48 + decision.direction);
  return false;
}

// 7. The tag's and the holder's own state and the tag's validity.
bool tagStateRefused(const TagDecision& decision) {
  if ((decision.tagFlags & 1) || (decision.masterFlags & 1)) return decision.refuse(17 + decision.direction);
  if ((decision.tagFlags & 4) || (decision.masterFlags & 4)) return decision.refuse(19 + decision.direction);
  if (!datesOpenNow(rdS64(decision.tag + 24), rdS64(decision.tag + 32), decision.now))
    return decision.refuse(21 + decision.direction);
  if (decision.tagFlags & 0x0400) return decision.refuse(677 + decision.direction);
  return false;
}

// 8. A neutral anti-passback state is noted and clears the holder's inside flag.
void noteNeutralState(TagDecision& decision) {
  decision.holderZones = tZBM ? record(T_ZBM, static_cast<size_t>(decision.holderRecordNo)) : nullptr;
  if (apbNeutralSet(decision.holderRecordNo)) {
    decision.neutral = true;
    if (decision.holderZones) decision.holderZones[8] = 0;
  }
}

// 9. Only suspended groups, and none active that serves the location.
bool suspendedGroupsRefused(const TagDecision& decision) {
  bool served = false, suspended = false;
  for (int i = 0; i < 25 && !served; ++i) {
    const uint8_t* group = groupRecord(rd16(decision.holder + 18 + 2 * i));
    if (!group) continue;
    if (group[0] == 0 && servesLocation(group, decision.locationNo))
      served = true;
    else if (group[0] != 0 && group[0] != 0xFF)
      suspended = true;
  }
  return !served && suspended ? decision.refuse(17 + decision.direction) : false;
}

// 10. Zone A's record, counters and the holder's presence, local or as its controller tells;
// false when that controller leaves the decision ended.
bool outerZoneKnown(TagDecision& decision) {
  const uint8_t own = unitAddress();
  decision.outerIsRemote = decision.outerZone != 0 && decision.location[0] != 0 && decision.location[0] != own;
  decision.outerIsLocal = decision.outerZone != 0 && !decision.outerIsRemote;
  decision.zonesInside = decision.holderZones ? rd64(decision.holderZones) : 0;
  if (decision.outerIsRemote &&
      !remoteZoneA(decision.terminal, decision.transaction, decision.location, decision.outerZone, decision.innerZone,
                   decision.masterId, decision.holderZones, &decision.remote, &decision.neutral))
    return false;
  decision.outerView = decision.outerIsLocal ? zoneRecord(decision.outerZone) : decision.remote.record();
  decision.outerCounts = decision.outerIsLocal ? &zoneCountInside[decision.outerZone] : &decision.remote.counts;
  decision.insideOuter =
      decision.outerIsLocal ? locationOk(decision.outerZone, decision.zonesInside) != 0 : decision.remote.inside;
  return true;
}

// 11. The first of the holder's access groups that grants here now, supervised groups only
// with a supervisor in the zone; an exit into a free-egress zone goes on without one.
bool accessGroupsRefused(TagDecision& decision) {
  enum { kNone, kNotValidNow, kNoSupervisor, kGranted } result = kNone;
  for (int i = 0; i < 25; ++i) {
    const uint16_t groupNo = rd16(decision.holder + 18 + 2 * i);
    const uint8_t* group = groupRecord(groupNo);
    if (!group || group[1] == 0 || group[1] == 255) continue;
    if (!datesOpenNow(rdS64(group + 8), rdS64(group + 16), decision.now)) {
      result = kNotValidNow;
      continue;
    }
    if (!servesLocation(group, decision.locationNo)) continue;
    if (!accessTimePatternValid(group[1])) {
      result = kNotValidNow;
      continue;
    }
    if (rd16(group + 24) != 0) {
      const uint8_t* supervisedZone = decision.direction == 0 ? zoneRecord(decision.innerZone) : decision.outerView;
      const ZoneCount& counts = decision.direction == 0 ? zoneCountInside[decision.innerZone] : *decision.outerCounts;
      if (supervisedZone && rd64(supervisedZone + 8) != 0 && counts.groupHolders == 0 && counts.supervised == 0) {
        result = kNoSupervisor;
        continue;
      }
      decision.supervisedHolder = true;
    }
    result = kGranted;
    decision.grantingGroup = group;
    decision.grantingGroupNo = groupNo;
    break;
  }
  if (result == kGranted && (decision.tagFlags & 0x0200)) return decision.refuse(675 + decision.direction);
  if (result == kGranted) return false;
  if (result == kNone)
    return decision.refuse((decision.tagFlags & 0x0200) ? 675 + decision.direction : 13 + decision.direction);
  if (result == kNoSupervisor) return decision.refuse(27);
  const uint8_t* inner = zoneRecord(decision.innerZone);
  if (decision.direction == 1 && inner && (inner[18] & 0x01)) {
    decision.freeEgress = true;
    return false;
  }
  return decision.refuse(15 + decision.direction);
}

// 12. An escorted holder, admitted by the escort rule only.
bool escortRefused(const TagDecision& decision) {
  if (!(decision.masterFlags & 0x20)) return false;
  const int base = escortCheck(decision.terminal, decision.masterId, decision.now);
  if (base != 0) return decision.refuse(base + decision.direction);
  hostList[decision.terminal].time = decision.now;
  return false;
}

// 13. Timed lockout of both zones and the inside flag, unless the holder is exempt.
bool timedLockoutRefused(TagDecision& decision) {
  decision.neutralForAll = decision.now < apbNeutralExpiryTime;
  decision.localOuterRecord = decision.outerIsLocal ? zoneRecord(decision.outerZone) : nullptr;
  decision.innerRecord = zoneRecord(decision.innerZone);
  if (decision.masterFlags & 0x08) return false;
  const uint8_t* outer = decision.localOuterRecord;
  const uint8_t* inner = decision.innerRecord;
  if (decision.direction == 0) {
    if (outer && !lockoutDelayOk(rd16(outer + 22), rd16(outer + 20), 1, decision.outerZone, decision.key))
      return decision.refuse(24);
    if (inner && !lockoutDelayOk(rd16(inner + 22), rd16(inner + 20), 0, decision.innerZone, decision.key))
      return decision.refuse(23);
  } else {
    if (outer && !lockoutDelayOk(rd16(outer + 22), rd16(outer + 20), 0, decision.outerZone, decision.key))
      return decision.refuse(24);
    if (inner && !lockoutDelayOk(rd16(inner + 22), rd16(inner + 20), 1, decision.innerZone, decision.key))
      return decision.refuse(24);
  }
  if (decision.outerZone == 0 && !decision.neutral && decision.direction == 0 && !decision.neutralForAll &&
      decision.holderZones && decision.holderZones[8] && inner && inner[2] == 2)
    return decision.refuse(50);
  return false;
}

// 14. A location that opens for several holders: the waiting ones of the last 40 s in the log.
void countWaitingHolders(TagDecision& decision) {
  const int needed = decision.location[2] >= 2 ? decision.location[2] : 1;
  if (needed < 2 || admittingWaiting) return;
  uint32_t holders[5] = {static_cast<uint32_t>(decision.masterId)};
  int collected = 1;
  scanLog([&](const uint8_t* entry) {
    if (collected >= needed || collected >= 5) return kStop;
    RecordKind kind = kindOf(entry);
    if (kind == kEmpty) return kContinue;
    if (kind == kUnknown || timeOf(entry) < decision.now - 40) return kStop;
    if (kind != kTagEvent) return kContinue;
    if (locationOf(entry[28]) != decision.location) return kContinue;
    uint16_t eventCode = codeOf(entry);
    bool waits =
        decision.direction == 0 ? (eventCode == 716 || eventCode == 717) : (eventCode >= 718 && eventCode <= 721);
    if (waits) {
      uint32_t holderId = static_cast<uint32_t>(rd64(entry + 32));
      bool seen = false;
      for (int i = 0; i < collected; ++i) seen = seen || holders[i] == holderId;
      if (!seen) holders[collected++] = holderId;
      return collected >= needed || collected >= 5 ? kStop : kContinue;
    }
    if (grantCode(eventCode, false) || (eventCode >= 85 && eventCode <= 88)) return kStop;
    return kContinue;
  });
  if (collected >= needed) {
    processMultipleTags = 1;
    multipleLocNo = decision.locationNo;
  } else {
    decision.waiting = true;
    decision.arrivingHolders = needed;
  }
}

// 15. Occupancy limits and anti-passback of both zones; a violation is forgiven while the
// holder or everyone is neutral.
bool occupancyOrAntiPassbackRefused(TagDecision& decision) {
  const bool exempt = decision.masterFlags & 0x08;
  const uint8_t* outer = decision.outerView;
  const uint8_t* inner = decision.innerRecord;
  auto violation = [&](int eventCode) {
    if (decision.neutral || decision.neutralForAll) {
      decision.forgiven = true;
      return false;
    }
    decision.refuse(eventCode);
    return true;
  };
  if (decision.direction == 1) {
    if (outer && rd64(outer + 24) != 0 &&
        decision.outerCounts->occupants + decision.arrivingHolders > static_cast<int64_t>(rd64(outer + 24)))
      return decision.refuse(29);
    if (!exempt) {
      bool insideInner = locationOk(decision.innerZone, decision.zonesInside);
      if (inner && inner[2] == 2 && !insideInner && violation(24)) return true;
      if (inner && inner[2] == 1 && !insideInner) decision.soft = true;
      if (outer && outer[2] != 0 && decision.insideOuter && violation(24)) return true;
    }
  } else {
    if (inner && rd64(inner + 24) != 0 &&
        zoneCountInside[decision.innerZone].occupants + decision.arrivingHolders >
            static_cast<int64_t>(rd64(inner + 24)))
      return decision.refuse(29);
    if (!exempt) {
      if (outer && outer[2] == 2 && !decision.insideOuter && violation(23)) return true;
      if (inner && inner[2] != 0 && locationOk(decision.innerZone, decision.zonesInside) && violation(23)) return true;
    }
  }
  return false;
}

// 16. Zone nesting: into a zone only from inside its parent, out of it only with no child
// zone still holding him.
bool zoneNestingRefused(const TagDecision& decision) {
  if (!tSITE || tSITE[0] == 0) return false;
  const uint8_t* inner = decision.innerRecord;
  if (decision.direction == 0 && inner && inner[17] != 0 && !locationOk(inner[17], decision.zonesInside))
    return decision.refuse(25);
  if (decision.direction == 1 && decision.innerZone != 0)
    for (int z = 1; z <= 64; ++z) {
      const uint8_t* zone = zoneRecord(z);
      if (zone && zone[17] == decision.innerZone && locationOk(z, decision.zonesInside)) return decision.refuse(26);
    }
  return false;
}

// 17. The random search: one holder in the terminal's rate, while its pattern allows.
bool randomSearchStops(const TagDecision& decision) {
  const uint8_t rate = decision.terminalRecord[28];
  const uint8_t pattern = decision.terminalRecord[29];
  if (rate == 0 || !(pattern == 0 || (deviceTimePatternValid(pattern) & 0x02))) return false;
  long draw = std::rand();
  if (static_cast<uint8_t>(rate - 1) == static_cast<uint8_t>(static_cast<int64_t>(rate) * draw / 2147483647))
    return decision.refuse(46 + decision.direction);
  return false;
}

// 18. A holder waiting for more holders is recorded, with the waiting code of his case.
bool holderWaits(const TagDecision& decision) {
  if (!decision.waiting) return false;
  insertMultipleTag(decision.transaction, decision.locationNo);
  if (decision.forgiven) return decision.refuse(717 + 2 * decision.direction);
  if (decision.direction == 1 && decision.freeEgress) return decision.refuse(720);
  if (decision.direction == 1 && decision.soft) return decision.refuse(721);
  return decision.refuse(716 + 2 * decision.direction);
}

// 19. The granting group's counter moves, with its event; past the limit, no entry.
bool groupCounterRefused(const TagDecision& decision) {
  if (!decision.grantingGroup || rd16(decision.grantingGroup + 74) == 0) return false;
  uint16_t limit = rd16(decision.grantingGroup + 74), last = 0;
  bool had = searchTagGrpCountTrans(decision.grantingGroupNo, &last);
  int64_t next =
      decision.direction == 0 ? static_cast<int64_t>(had ? last : 0) + 1 : ((!had || last == 0) ? 0 : last - 1);
  uint16_t counterEvent = next >= limit ? 748 : next == limit - 1 ? 749 : next == 0 ? 746 : 747;
  uint8_t info[kTransRecord] = {0};
  info[1] = 0x40;
  wr16(info + 48, decision.grantingGroupNo);
  wr16(info + 50, static_cast<uint16_t>(next > limit ? limit : next));
  raiseEvent(decision.terminal, counterEvent, 1, info);
  return next > limit ? decision.refuse(725) : false;
}

// 20. The grant: its events, the group's actions, the zones and counters, the peers.
void grant(TagDecision& decision) {
  const uint8_t* outer = decision.localOuterRecord;
  const uint8_t* inner = decision.innerRecord;
  const ModeEntry& mode = currentModeEntry(decision.terminal);
  const bool logged =
      (decision.grantingGroup && (decision.grantingGroup[2] & 1)) || (decision.masterFlags & 2) || mode.option;
  const int logFlag = logged ? 1 : 0;
  if (decision.direction == 0 && decision.outerZone != 0)
    raiseFor(decision.terminal, 723, decision.transaction, logFlag);
  if (!(decision.masterFlags & 0x20)) hostList[decision.terminal] = HostEntry{decision.masterId, decision.now};
  // Occupancy events, counters before the change.
  const bool softExit = decision.direction == 1 && decision.soft;
  if (!softExit)
    zoneOccupancyEvents(decision.terminal, decision.direction, outer ? decision.outerZone : 0, decision.innerZone,
                        decision.transaction);
  if (decision.code & 0x20)
    raiseFor(decision.terminal, static_cast<uint16_t>(496 + decision.transaction[tro::kExtraByte]),
             decision.transaction, 0);
  if (!(decision.tagFlags & 0xC0)) {
    int grantEvent = (decision.masterFlags & 0x20)                      ? 9 + decision.direction
                     : decision.forgiven                                ? 3 + decision.direction
                     : (decision.direction == 1 && decision.freeEgress) ? 6
                     : softExit                                         ? 5
                                                                        : 1 + decision.direction;
    raiseFor(decision.terminal, static_cast<uint16_t>(grantEvent), decision.transaction, logFlag);
  }
  if (decision.kind == 7) sendTerminalCommand(decision.terminal, 78);
  if (decision.tagFlags & 0x40)
    raiseFor(decision.terminal, static_cast<uint16_t>(85 + decision.direction), decision.transaction, logFlag);
  else if (decision.tagFlags & 0x80)
    raiseFor(decision.terminal, static_cast<uint16_t>(87 + decision.direction), decision.transaction, logFlag);
  if (decision.duress)
    raiseFor(decision.terminal, static_cast<uint16_t>(11 + decision.direction), decision.transaction, logFlag);
  if (decision.grantingGroup)
    for (int i = 0; i < 10; ++i) {
      uint16_t action = rd16(decision.grantingGroup + 34 + 4 * i + 2 * decision.direction);
      if (action != 0) goAction(action, 1);
    }
  // Membership and counters.
  uint8_t* zones = decision.holderZones;
  if (zones && !softExit) {
    bool holdsInnerGroup = groupHas(decision.holder, zoneGroupOf(decision.innerZone));
    bool holdsOuterGroup = outer && groupHas(decision.holder, zoneGroupOf(decision.outerZone));
    int inc = decision.direction == 0 ? 1 : 2, dec = decision.direction == 0 ? 2 : 1;
    uint64_t inside = decision.zonesInside;
    if (decision.direction == 0 && decision.outerZone != 0 && decision.location[4]) zones[8] = 1;
    if (decision.direction == 0) {
      addToZone(decision.innerZone, &inside);
      if (decision.outerIsLocal && !(inner && inner[17] == decision.outerZone))
        removeFromZone(decision.outerZone, &inside);
    } else {
      if (!(decision.outerIsLocal && outer && outer[17] == decision.innerZone))
        removeFromZone(decision.innerZone, &inside);
      if (decision.outerIsLocal) addToZone(decision.outerZone, &inside);
      if (!decision.outerIsLocal && inner && inner[2] == 2 && decision.outerZone == 0) zones[8] = 0;
    }
    wr64(zones, inside);
    if (decision.innerZone != 0) {
      applyDelta(&zoneCountInside[decision.innerZone].occupants, inc);
      if (zoneGroupOf(decision.innerZone) != 0 && holdsInnerGroup)
        applyDelta(&zoneCountInside[decision.innerZone].groupHolders, inc);
      if (zoneGroupOf(decision.innerZone) != 0 && !holdsInnerGroup && decision.supervisedHolder)
        applyDelta(&zoneCountInside[decision.innerZone].supervised, inc);
    }
    if (decision.outerIsLocal) {
      applyDelta(&zoneCountInside[decision.outerZone].occupants, dec);
      if (zoneGroupOf(decision.outerZone) != 0 && holdsOuterGroup)
        applyDelta(&zoneCountInside[decision.outerZone].groupHolders, dec);
      if (zoneGroupOf(decision.outerZone) != 0 && !holdsOuterGroup && decision.supervisedHolder)
        applyDelta(&zoneCountInside[decision.outerZone].supervised, dec);
    }
  }
  if (zones && !softExit)
    updatePeersAfterGrant(GrantMove{decision.terminal, decision.direction, decision.location, decision.outerZone,
                                    decision.innerZone, decision.outerIsLocal, decision.outerIsRemote,
                                    decision.supervisedHolder, decision.holder, zones, decision.transaction},
                          decision.remote);
  if (decision.direction == 1 && decision.outerZone != 0)
    raiseFor(decision.terminal, 722, decision.transaction, logFlag);
  if ((inner && inner[2] != 0) || decision.forgiven) setApbNeutral(decision.holderRecordNo, 0);
}

}  // namespace

void validateTag(uint8_t terminal, uint8_t* transaction) {
  if (terminal == 0 || terminal > 64 || !tTERM || !tLOC_No) return;
  TagDecision decision(terminal, transaction);
  findTagAndHolder(decision);
  if (terminalRefuses(decision) || unknownTagRefused(decision) || siteCodeRefused(decision) ||
      terminalReportRefused(decision) || pinRefused(decision) || tagStateRefused(decision))
    return;
  noteNeutralState(decision);
  if (suspendedGroupsRefused(decision) || !outerZoneKnown(decision) || accessGroupsRefused(decision) ||
      escortRefused(decision) || timedLockoutRefused(decision))
    return;
  countWaitingHolders(decision);
  if (occupancyOrAntiPassbackRefused(decision) || zoneNestingRefused(decision) || randomSearchStops(decision) ||
      holderWaits(decision) || groupCounterRefused(decision))
    return;
  grant(decision);
}

}  // namespace brevane
