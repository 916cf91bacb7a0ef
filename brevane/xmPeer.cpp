// Messages between controllers.
#include "brevane/xmPeer.h"

#include <cstring>
#include <utility>

#include "brevane/bytes.h"
#include "brevane/xmArming.h"
#include "brevane/xmAux.h"
#include "brevane/xmCmd.h"
#include "brevane/xmComms.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "brevane/xmValid.h"

namespace brevane {
namespace {

constexpr int kExchangeWait = 200;  // ticks of one exchange with one controller
constexpr int kExchangeRetries = 1;
// Seconds of one main-loop pass after which no further exchange is started: a
// chain of silent controllers must not outlast the 20 s main-loop watchdog.
constexpr int kPassBudgetSeconds = 12;

// One exchange with one controller; past the pass's budget it counts as unanswered.
int exchange() {
  if (checkMainLoop.load() >= kPassBudgetSeconds) return 1;
  return sendMessage(kExchangeWait, kExchangeRetries);
}
// Zone A's reply after the authentication field: bitmap 16, common zone 2,
// apbMode 1, zoneGroup 8, unused 1, entryLockout 4, maxOccupancy 8, three
// counters 24, exitLockout 4.
constexpr int kZoneReplyChars = 68;

bool pairUsed(uint8_t c, uint8_t z) { return c != 0 && c != 255 && z != 0 && z != 255; }

uint32_t holderOf(const uint8_t* master) { return master ? static_cast<uint32_t>(rd64(master)) : 0; }

bool holdsGroup(const uint8_t* master, uint64_t group) {
  if (!master || group == 0) return false;
  for (int k = 0; k < 25; ++k) {
    uint16_t g = rd16(master + 18 + 2 * k);
    if (g != 0 && g != 0xFFFF && g == group) return true;
  }
  return false;
}

// The first common zone holding both pairs (or only the first when the
// second is 0/0); 0 when none.
int commonZoneWith(uint8_t c1, uint8_t z1, uint8_t c2 = 0, uint8_t z2 = 0) {
  for (int c = 1; c <= 64; ++c) {
    const uint8_t* rec = commonZoneRecord(c);
    if (!rec) continue;
    bool first = false, second = c2 == 0 && z2 == 0;
    for (int i = 0; i < 32; ++i) {
      uint8_t pc = rec[10 + 2 * i], pz = rec[11 + 2 * i];
      if (!pairUsed(pc, pz)) continue;
      if (pc == c1 && pz == z1) first = true;
      if (pc == c2 && pz == z2) second = true;
    }
    if (first && second) return c;
  }
  return 0;
}

// The key as the arming messages carry it: 9 bytes, the last one first.
void outKeyReversed(const uint8_t* key) {
  for (int i = 8; i >= 0; --i) outByteToHex(key ? key[i] : 0);
}

// The reply byte at character 17 of an answered request, or -1.
int replyByte() {
  if (msgLen < 17 + 2 + 5) return -1;
  return hexToByte(inBuf + 17);
}

// Reads zone A's reply to 0xC7 0xA1 out of inBuf; false when it is short or
// its kind C response does not prove the site key.
bool readZoneReply(bool authenticated, const uint8_t* expected, int A, RemoteZoneA* out) {
  int pos = 17;
  const int end = msgLen - 5;
  if (authenticated) {
    if (end - pos < 12) return false;
    uint8_t got[6];
    for (int i = 0; i < 6; ++i) got[i] = hexToByte(inBuf, &pos);
    if (!sameBytes(got, expected, 6)) return false;
  }
  if (end - pos < kZoneReplyChars) return false;
  uint64_t bitmap = 0;
  for (int i = 0; i < 8; ++i) bitmap = (bitmap << 8) | hexToByte(inBuf, &pos);
  out->commonZone = hexToByte(inBuf, &pos);
  out->zone[0] = 1;
  out->zone[1] = out->commonZone;
  out->zone[2] = hexToNibble(inBuf, &pos);
  wr64(out->zone + 8, hexToLong(inBuf, &pos));
  hexToNibble(inBuf, &pos);  // not used
  wr16(out->zone + 22, hexToWord(inBuf, &pos));
  wr64(out->zone + 24, hexToLong(inBuf, &pos));
  out->counts.occupants = hexToLong(inBuf, &pos);
  out->counts.groupHolders = hexToLong(inBuf, &pos);
  out->counts.supervised = hexToLong(inBuf, &pos);
  wr16(out->zone + 20, hexToWord(inBuf, &pos));
  out->inside = locationOk(A, bitmap) != 0;
  out->known = true;
  out->asked = true;
  return true;
}

uint8_t flagByte(int groupHolders, int supervised, int occupants, int bit6, int bit7) {
  return static_cast<uint8_t>((groupHolders & 3) | (supervised & 3) << 2 | (occupants & 3) << 4 | (bit6 ? 0x40 : 0) |
                              (bit7 ? 0x80 : 0));
}

struct Deltas {
  int groupHolders = 0, supervised = 0, occupants = 0;
};

// Counter deltas of a zone: `change` 1 increment or 2 decrement.
Deltas deltasOf(int zone, int change, uint64_t zoneGroup, const GrantMove& g) {
  Deltas d;
  if (zone == 0) return d;
  d.occupants = change;
  bool holds = holdsGroup(g.master, zoneGroup);
  if (zoneGroup != 0 && holds) d.groupHolders = change;
  if (zoneGroup != 0 && !holds && g.supervisedHolder) d.supervised = change;
  return d;
}

void applyDeltas(int zone, const Deltas& d) {
  if (zone < 1 || zone > 64) return;
  applyDelta(&zoneCountInside[zone].occupants, d.occupants);
  applyDelta(&zoneCountInside[zone].groupHolders, d.groupHolders);
  applyDelta(&zoneCountInside[zone].supervised, d.supervised);
}

void commonZoneUpdate(int c, const Deltas& d, int entered, int mark, uint32_t holder) {
  brevane::updateRemoteCZ(c, d.groupHolders, d.supervised, d.occupants, entered, mark, holder);
}

// The members (c, z) of local zone z's common zone on other controllers.
template <typename F>
void forRemoteMembers(int zone, F visit) {
  int c = findCzNo(zone);
  const uint8_t* rec = c > 0 ? commonZoneRecord(c) : nullptr;
  if (!rec) return;
  const uint8_t own = unitAddress();
  for (int i = 0; i < 32; ++i) {
    uint8_t pc = rec[10 + 2 * i], pz = rec[11 + 2 * i];
    if (!pairUsed(pc, pz) || pc == own) continue;
    if (!visit(pc, pz)) return;
  }
}

int dataLeft() { return msgLen - 5 - inPos; }

// The tag's holder record from a 9-byte tag key, or -1.
int64_t holderOfKey(const uint8_t key[9]) {
  int64_t pos = 0, tagRec = -1, h = -1;
  if (!tTT || !tMST || !searchTagTable(key, &pos, &tagRec) || tagRec < 0 || tagRec >= kMaxTags) return -1;
  const uint8_t* TT = record(T_TT, static_cast<size_t>(tagRec));
  if (!searchMasterTable(rd64(TT + 40), &pos, &h) || h < 0 || h >= kMaxMasters) return -1;
  return h;
}

// A tag key as another controller sends it: 9 bytes, the last one first.
void readKeyReversed(uint8_t key[9]) {
  for (int i = 8; i >= 0; --i) key[i] = hexToByte(inBuf, &inPos);
}

}  // namespace

HostLineKeeper::HostLineKeeper() : msgLen_(msgLen), inPos_(inPos), outPos_(outPos) {
  int inChars = msgLen_ < 0 ? 0 : msgLen_ > kLineSize ? kLineSize : msgLen_;
  int outChars = outPos_ < 0 ? 0 : outPos_ > kLineSize ? kLineSize : outPos_;
  in_.assign(inBuf, inBuf + inChars);
  out_.assign(outBuf, outBuf + outChars);
}

HostLineKeeper::~HostLineKeeper() {
  if (!in_.empty()) std::memcpy(inBuf, in_.data(), in_.size());
  inBuf[in_.size()] = 0;
  if (!out_.empty()) std::memcpy(outBuf, out_.data(), out_.size());
  msgLen = msgLen_;
  inPos = inPos_;
  outPos = outPos_;
}

const uint8_t* commonZoneRecord(int c) {
  return (tCZ_No && c >= 1 && c <= 64) ? record(T_CZ, static_cast<size_t>(c)) : nullptr;
}

int czHasRemoteMember(int c) {
  const uint8_t* rec = commonZoneRecord(c);
  if (!rec) return 0;
  const uint8_t own = unitAddress();
  for (int i = 0; i < 32; ++i)
    if (pairUsed(rec[10 + 2 * i], rec[11 + 2 * i]) && rec[10 + 2 * i] != own) return 1;
  return 0;
}

// ---- zone A on another controller ----

int remoteZoneA(uint8_t t, uint8_t* r, const uint8_t* location, int A, int B, uint64_t masterId,
                const uint8_t* zbm, RemoteZoneA* out, bool* neutral) {
  HostLineKeeper keep;
  *out = RemoteZoneA{};
  const uint8_t lc = location[0];
  const uint8_t* ZB = zoneRecord(B);
  if (ZB && (ZB[18] & 0x02)) {
    // Movements are broadcast: the holder's last position tells, zone A
    // counts as hard anti-passback without counters, limit, group or lockouts.
    out->known = true;
    out->broadcast = true;
    out->zone[0] = 1;
    out->zone[2] = 2;
    out->commonZone = static_cast<uint8_t>(commonZoneWith(lc, static_cast<uint8_t>(A)));
    uint8_t lastC = zbm ? zbm[9] : 0, lastZ = zbm ? zbm[10] : 0;
    if (lastC != 0 && lastZ != 0)
      out->inside = commonZoneWith(lc, static_cast<uint8_t>(A), lastC, lastZ) != 0 || lastC == lc;
    return 1;
  }
  insertHeader(lc, 0xC7A1);
  // A kind C request carries a challenge of its own; its answer must prove the key.
  const bool authenticated = seedSet && authenticateMask.test(0xA1) && authType(0xA1) == 2;
  uint8_t expected[6];
  std::memcpy(expected, responseU, 6);
  outByteToHex(static_cast<uint8_t>(A));
  outLongToHex(static_cast<uint32_t>(masterId));
  if (exchange() == 0 && readZoneReply(authenticated, expected, A, out)) return 1;
  *out = RemoteZoneA{};
  r[tro::kExtraByte] = lc;
  raiseEvent(t, 94, 1, r);
  if (!upa || !(upa[upaoff::kParamByte] & 0x06)) return 0;
  *neutral = true;
  return 1;
}

// ---- updates after a grant ----

int updateRemoteCZ(int c, int groupHolders, int supervised, int occupants, int entered, int mark, uint32_t holder) {
  HostLineKeeper keep;
  insertHeader(255, 0xC7AA);
  outByteToHex(static_cast<uint8_t>(c));
  outByteToHex(flagByte(groupHolders, supervised, occupants, entered, mark));
  outLongToHex(holder);
  sendMessage(0, 0);
  return 1;
}

void updatePeersAfterGrant(const GrantMove& g, const RemoteZoneA& remote) {
  HostLineKeeper keep;
  if (!g.location || !g.master || !g.zbm) return;
  const uint8_t own = unitAddress();
  const uint8_t lc = g.location[0];
  const int markInside = g.location[4] != 0 ? 1 : 0;
  const uint32_t holder = holderOf(g.master);
  const uint8_t* ZB = zoneRecord(g.B);
  const uint8_t* ZA = g.localA ? zoneRecord(g.A) : remote.record();
  const bool broadcast = ZB && (ZB[18] & 0x02);
  // Zone A empties on entry and fills on exit; zone B the other way round.
  const Deltas dA = deltasOf(ZA ? g.A : 0, g.d == 0 ? 2 : 1, ZA ? rd64(ZA + 8) : 0, g);
  const Deltas dB = deltasOf(g.B, g.d == 0 ? 1 : 2, ZB ? rd64(ZB + 8) : 0, g);
  const int entryMark = (g.d == 0 && g.A != 0 && markInside) ? 1 : 0;

  // 1. Zone A asked of its controller: tell it.
  if (g.remoteA && remote.asked && !broadcast) {
    insertHeader(lc, 0xC7A2);
    outByteToHex(static_cast<uint8_t>(g.A));
    outByteToHex(flagByte(dA.groupHolders, dA.supervised, dA.occupants, g.d, markInside));
    outLongToHex(holder);
    if (exchange() != 0) {
      g.r[tro::kExtraByte] = lc;
      raiseEvent(g.terminal, 94, 1, g.r);
    }
  }
  // 2. Zone A through its common zone: the local members move too.
  if (g.remoteA && remote.known && remote.commonZone != 0) {
    const int c = remote.commonZone;
    const uint8_t* rec = commonZoneRecord(c);
    if (rec) {
      uint64_t inside = rd64(g.zbm);
      for (int i = 0; i < 32; ++i) {
        uint8_t pc = rec[10 + 2 * i], pz = rec[11 + 2 * i];
        if (!pairUsed(pc, pz) || pc != own || pz > 64) continue;
        g.zbm[8] = static_cast<uint8_t>(markInside);
        if (g.d == 0)
          removeFromZone(pz, &inside);
        else
          addToZone(pz, &inside);
        applyDeltas(pz, dA);
      }
      wr64(g.zbm, inside);
      if (czHasRemoteMember(c) && !broadcast) commonZoneUpdate(c, dA, g.d, markInside, holder);
    }
  }
  if (!broadcast) {
    // 3. Zone B's common zone.
    if (ZB && czHasRemoteMember(ZB[1])) commonZoneUpdate(ZB[1], dB, g.d == 0 ? 1 : 0, entryMark, holder);
    // 4. A local zone A's common zone.
    const uint8_t* ZAl = g.localA ? zoneRecord(g.A) : nullptr;
    if (ZAl && czHasRemoteMember(ZAl[1])) commonZoneUpdate(ZAl[1], dA, g.d, markInside, holder);
    return;
  }
  // 5. Broadcast zones: the holder's last position goes to every controller.
  const uint8_t ownerA = lc != 0 ? lc : own;
  uint8_t fromC = ownerA, fromZ = static_cast<uint8_t>(g.A), toC = own, toZ = static_cast<uint8_t>(g.B);
  if (g.d != 0) {
    std::swap(fromC, toC);
    std::swap(fromZ, toZ);
  }
  g.zbm[9] = toC;
  g.zbm[10] = toZ;
  insertHeader(255, 0xC7AF);
  outLongToHex(holder);
  outByteToHex(fromC);
  outByteToHex(fromZ);
  outByteToHex(toC);
  outByteToHex(toZ);
  outByteToHex(static_cast<uint8_t>(entryMark));
  sendMessage(0, 0);
}

// ---- alarm zones across controllers ----

uint8_t remoteAlarmZoneState(const uint8_t* key, int zone, uint8_t s, uint8_t stop) {
  HostLineKeeper keep;
  forRemoteMembers(zone, [&](uint8_t c, uint8_t z) {
    if ((s & stop) == stop) return false;
    insertHeader(c, 0xB8);
    outKeyReversed(key);
    outByteToHex(z);
    if (exchange() == 0) {
      int b = replyByte();
      if (b >= 0) s = static_cast<uint8_t>(s | b);
    }
    return true;
  });
  return s;
}

void armDisarmCZ(const uint8_t key[9], uint8_t code, int zone, uint8_t command) {
  HostLineKeeper keep;
  forRemoteMembers(zone, [&](uint8_t c, uint8_t z) {
    insertHeader(c, command);
    outKeyReversed(key);
    outByteToHex(code);
    outByteToHex(z);
    exchange();
    return true;
  });
}

void setArmedModeRemote(int zone, int on) {
  HostLineKeeper keep;
  forRemoteMembers(zone, [&](uint8_t c, uint8_t z) {
    insertHeader(c, 0xC0);
    outByteToHex(z);
    outByteToHex(on ? 1 : 0);
    sendMessage(0, 0);
    return true;
  });
}

int queryAlarmedControllers(const uint8_t key[9], bool arm, RemoteArming* out) {
  HostLineKeeper keep;
  *out = RemoteArming{};
  const uint8_t own = unitAddress();
  for (int c = 1; c <= 248; ++c) {
    if (c == own || !controllerAlarmed(c)) continue;
    insertHeader(static_cast<uint8_t>(c), 0xB7);
    outKeyReversed(key);
    outByteToHex(arm ? kMayArm : kMayDisarm);
    int s = exchange() == 0 ? replyByte() : -1;
    if (s < 0) return arm ? 778 : 785;
    if (s & 0x20) ++out->zones;
    if (arm) {
      if ((s & kArmedInput) && !(s & kArmed)) ++out->notArmed;
      if ((s & kReadyInput) && !(s & kReady)) return 776;
      if (!(s & kMayArm)) return 774;
    } else {
      if ((s & (kArmedInput | kArmed)) == (kArmedInput | kArmed)) ++out->armed;
      if (!(s & kMayDisarm)) return 782;
    }
    out->controllers.push_back(static_cast<uint8_t>(c));
  }
  return 0;
}

void armDisarmEverywhere(const RemoteArming& peers, const uint8_t key[9], uint8_t code, bool arm, uint8_t terminal,
                         uint8_t* r) {
  HostLineKeeper keep;
  for (uint8_t c : peers.controllers) {
    insertHeader(c, arm ? 0xB9 : 0xBA);
    outKeyReversed(key);
    outByteToHex(code);
    // A disarm goes on whether or not it is answered.
    if (exchange() != 0 && arm) raiseAccessEvent(terminal, 779, 1, r);
  }
}

// ---- receiving side ----

namespace {
// Data shorter than the fields read: status 0x02, nothing read.
bool haveData(int chars) {
  if (dataLeft() >= chars) return true;
  unitStatus |= 0x02;
  return false;
}
}  // namespace

void tagArmingQuery() {
  uint8_t key[9] = {0};
  if (!haveData(16)) return;
  if (dataLeft() >= 20) {
    readKeyReversed(key);  // another controller's form
  } else {
    // The host's form: 7 bytes, most significant first, the kind in the first digit.
    uint8_t b[7];
    for (int i = 0; i < 7; ++i) b[i] = hexToByte(inBuf, &inPos);
    for (int i = 0; i < 6; ++i) key[i] = b[6 - i];
    key[6] = b[0] & 0x0F;
    key[8] = static_cast<uint8_t>(b[0] >> 4);
  }
  uint8_t k = hexToByte(inBuf, &inPos);
  int64_t h = holderOfKey(key);
  if (h < 0) {
    outByteToHex(0);
    return;
  }
  bool any = false;
  uint8_t s = k == 8 ? 0xCB : k == 16 ? 0x50 : 0;
  for (int z = 1; z <= 64; ++z) {
    if (!isAlarmZone(z)) continue;
    any = true;
    uint8_t f = static_cast<uint8_t>(getLocalAlarmZoneState(z) | armDisarmLocalZoneAllowed(h, z, 0));
    if (k == 8) {
      s = static_cast<uint8_t>(s & (f | 0x34));
    } else if (k == 16) {
      if (!(f & kArmedInput)) s = static_cast<uint8_t>(s & ~kArmedInput);
      if (!(f & kMayDisarm)) s = static_cast<uint8_t>(s & ~kMayDisarm);
      // Some zone armed: the asking controller has something to disarm.
      if (f & kArmed) s = static_cast<uint8_t>(s | kArmed);
    }
  }
  if (any) s = static_cast<uint8_t>(s | 0x20);
  outByteToHex(s);
}

void masterArmingQuery() {
  int64_t h = -1;
  uint8_t z = 0;
  if (!haveData(10)) return;
  if (dataLeft() >= 20) {
    uint8_t key[9];
    readKeyReversed(key);  // another controller's form
    z = hexToByte(inBuf, &inPos);
    h = holderOfKey(key);
  } else {
    uint32_t id = hexToLong(inBuf, &inPos);
    z = hexToByte(inBuf, &inPos);
    int64_t pos = 0, rec = -1;
    if (tMST && id != 0 && searchMasterTable(id, &pos, &rec) && rec >= 0 && rec < kMaxMasters) h = rec;
  }
  uint8_t s = getLocalAlarmZoneState(z);
  if (z != 0 && h >= 0 && isAlarmZone(z)) s = static_cast<uint8_t>(s | armDisarmLocalZoneAllowed(h, z, 0));
  outByteToHex(s);
}

void disarmAllZones() {
  uint8_t info[kTransRecord] = {0};
  if (!haveData(20)) return;
  for (int i = 56; i >= 48; --i) info[i] = hexToByte(inBuf, &inPos);
  info[tro::kCode] = hexToByte(inBuf, &inPos);
  for (int z = 1; z <= 64; ++z) {
    const uint8_t* Z = zoneRecord(z);
    if (!Z || !isAlarmZone(z)) continue;
    // The disarm action's own terminal reports when it is one of ours.
    uint16_t act = rd16(Z + 34);
    uint16_t word = (tACT_No && act >= 1 && act <= 50000) ? rd16(record(T_ACT, act)) : 0;
    uint8_t t = 0;
    if (word != 0 && (word >> 8) == unitAddress()) {
      t = static_cast<uint8_t>(word & 0xFF);
    } else {
      t = static_cast<uint8_t>(firstTermInZone(z));
      startWaitDisarmedTimer(z, tSITE ? tSITE[29] : 0);
    }
    armTimer[z].terminal = t;
    std::memcpy(armTimer[z].info, info, kTransRecord);
    raiseAccessEvent(t, 787, 1, armTimer[z].info);
  }
}

}  // namespace brevane
