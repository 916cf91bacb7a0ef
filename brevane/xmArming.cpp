// Alarm-zone arming and disarming.
#include "brevane/xmArming.h"

#include <cstring>

#include "brevane/bytes.h"
#include "brevane/xmAction.h"
#include "brevane/xmAux.h"
#include "brevane/xmComms.h"
#include "brevane/xmPeer.h"
#include "brevane/xmPoll.h"
#include "brevane/xmTables.h"
#include "brevane/xmTermInput.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "brevane/xmValid.h"
#include "brevane/xmZone.h"

namespace brevane {
namespace {

// Zone the next checkArming call looks at, kept within 1..64. A full round takes 64 calls, so a
// flag set by the tick may wait that long before it is acted on.
int gNextZone = 1;

// The input bit and the state bit must both be set. The same holds for armed() below, so its
// negation does not prove a zone disarmed: code that needs that tests kArmedInput set and kArmed
// clear.
bool ready(uint8_t s) { return (s & kReadyInput) && (s & kReady); }
bool armed(uint8_t s) { return (s & kArmedInput) && (s & kArmed); }

// The terminal of action n when it belongs to this controller, else -1.
int ownActionTerminal(uint16_t n) {
  // The action's first word holds the controller address in its high byte and the terminal in its
  // low byte. On controller 5, 0x0503 gives terminal 3, while 0x0603 belongs to another controller
  // and gives -1.
  if (!tACT_No || n == 0 || n > 50000) return -1;
  uint16_t word = rd16(record(T_ACT, n));
  if (word == 0 || (word >> 8) != unitAddress()) return -1;
  return word & 0xFF;
}

// The arming buzzer of every configured terminal whose location leads into
// zone z: command 23 with the time in tenths of a second, then 01, 3 and 1.
void startArmingBuzzer(int z, uint16_t seconds) {
  if (!tTERM || !tLOC_No) return;
  // A delay of 30 s becomes 300 tenths, 0x012C, and goes out as the bytes 01 and 2C.
  const uint32_t tenths = static_cast<uint32_t>(seconds) * 10;
  for (int t = 1; t <= 64; ++t) {
    const uint8_t* T = record(T_TERM, static_cast<size_t>(t));
    // The location number is range-checked before it indexes the location table, so the order of
    // these tests matters.
    if (T[8] != 1 || T[10] < 1 || T[10] > 64 || record(T_LOC, T[10])[3] != z) continue;
    insertHeaderT(static_cast<uint8_t>(t), 23);
    outByteToHexT((tenths >> 8) & 0xFF);
    outByteToHexT(tenths & 0xFF);
    outByteToHexT(1);
    outNibbleToHexT(3);
    outNibbleToHexT(1);
    sendMessageT(17, 0);
    resetInBufT();
  }
}

void startArming(int z, uint8_t t, const uint8_t* r) {
  // Without a site record the delay is 0, which startArmingDelayTimer raises to one second so that
  // the expiry still happens.
  uint16_t delay = tSITE ? rd16(tSITE + 26) : 0;
  startArmingDelayTimer(z, delay);
  startArmingBuzzer(z, delay);
  const uint8_t* Z = zoneRecord(z);
  int at = Z ? ownActionTerminal(rd16(Z + 32)) : -1;
  // Later events for the zone go to the terminal of its own arming action if this controller has
  // one, otherwise to the terminal that asked.
  armTimer[z].terminal = static_cast<uint8_t>(at >= 0 ? at : t);
  // The transaction is copied because checkArming raises its events seconds later, after the
  // request has been dealt with.
  std::memcpy(armTimer[z].info, r, kTransRecord);
}

void startDisarming(int z, uint8_t t, const uint8_t* r) {
  const uint8_t* Z = zoneRecord(z);
  int at = Z ? ownActionTerminal(rd16(Z + 34)) : -1;
  // Only a zone without its own disarming action gets the wait timer. With an action, no wait is
  // started here, so this call leads to no 784 or 785 from checkArming.
  if (at < 0) {
    armTimer[z].terminal = t;
    startWaitDisarmedTimer(z, tSITE ? tSITE[29] : 0);
  } else {
    armTimer[z].terminal = static_cast<uint8_t>(at);
  }
  std::memcpy(armTimer[z].info, r, kTransRecord);
  raiseAccessEvent(armTimer[z].terminal, 787, 1, armTimer[z].info);
}

// Arming or disarming every local alarm zone (requests 2 and 6), and those of
// every controller with alarm zones (3 and 7).
void allZones(uint8_t t, uint8_t* r, const uint8_t* key, int64_t h, bool arm, bool everywhere) {
  auto ev = [&](int c) { raiseAccessEvent(t, static_cast<uint16_t>(c), 1, r); };
  const uint8_t code = r[tro::kCode];
  int zones = 0, armedCount = 0;
  // All local zones are checked before any is changed, so the first one that refuses ends the
  // request with nothing started.
  for (int z = 1; z <= 64; ++z) {
    if (!isAlarmZone(z)) continue;
    ++zones;
    uint8_t s = getAlarmZoneState(key, h, z, 0);
    if (arm) {
      if (!ready(s)) return ev(776);
      if (!(s & kArmedInput)) return ev(778);
      if (!(s & kMayArm)) return ev(774);
    } else {
      if (!(s & kArmedInput)) return ev(785);
      if (!(s & kMayDisarm)) return ev(782);
    }
    if (armed(s)) ++armedCount;
  }
  // Kept apart because zones grows by the peers' count below, while armedCount covers local zones
  // only.
  const int localZones = zones;
  RemoteArming peers;
  if (everywhere) {
    // The peers are asked before any local zone is touched, so their refusal also leaves this
    // controller unchanged.
    int refusal = queryAlarmedControllers(key, arm, &peers);
    if (refusal != 0) return ev(refusal);
    zones += peers.zones;
  }
  if (zones == 0) return ev(arm ? 774 : 782);
  if (arm) {
    if (armedCount == localZones && peers.notArmed == 0) return ev(775);
    for (int z = 1; z <= 64; ++z) {
      if (!isAlarmZone(z) || (getLocalAlarmZoneState(z) & kArmed)) continue;
      startArming(z, t, r);
      if (!everywhere) armDisarmCZ(key, code, z, 0xBB);
    }
  } else {
    // Running delays are cancelled even when no zone is armed yet. With only zone 4 counting down,
    // the request raises 778 for zone 4 and then ends with 783.
    for (int z = 1; z <= 64; ++z)
      if (armTimer[z].armingDelay != 0) cancelArming(z);
    if (armedCount == 0 && peers.armed == 0) return ev(783);
    for (int z = 1; z <= 64; ++z) {
      if (!isAlarmZone(z) || !armed(getLocalAlarmZoneState(z))) continue;
      startDisarming(z, t, r);
      if (!everywhere) armDisarmCZ(key, code, z, 0xBC);
    }
  }
  if (everywhere) armDisarmEverywhere(peers, key, code, arm, t, r);
}

}  // namespace

int controllerAlarmed(int c) {
  if (!tSITE || c < 1 || c > 248) return 0;
  // One bit per controller from site byte 30 on: controller 10 is bit 1 of byte 31, and 248 is the
  // last bit of byte 60.
  return (tSITE[30 + (c - 1) / 8] >> ((c - 1) % 8)) & 1;
}

uint8_t getAlarmZoneState(const uint8_t* key, int64_t h, int z, int location) {
  uint8_t s = getLocalAlarmZoneState(z);
  // Rights are added only for a known holder; a negative record number leaves just the zone's
  // state.
  if (isAlarmZone(z) && h >= 0) s = static_cast<uint8_t>(s | armDisarmLocalZoneAllowed(h, z, location));
  return remoteAlarmZoneState(key, z, s, kReadyInput | kArmedInput | kMayArm | kMayDisarm);
}

uint8_t getZoneReadyArmedStatus(int z) {
  if (!isAlarmZone(z)) return 0;
  return remoteAlarmZoneState(nullptr, z, getLocalAlarmZoneState(z), kReadyInput | kArmedInput);
}

void cancelArming(int z) {
  if (z < 1 || z > 64) return;
  // The delay is zeroed before the flag. In the other order, a tick between the two stores could
  // set the flag again and a cancelled arming would go ahead.
  armTimer[z].armingDelay = 0;
  armTimer[z].armingDelayExpired = 0;
  raiseAccessEvent(armTimer[z].terminal, 778, 1, armTimer[z].info);
}

void armingRequest(uint8_t t, uint8_t* r) {
  if (t == 0 || t > 64 || !tTERM || !tLOC_No) return;
  const uint8_t ext = r[tro::kExtCode];
  const bool arm = ext >= 1 && ext <= 3;
  const int refusal = arm ? 774 : 782;
  auto ev = [&](int c) { raiseAccessEvent(t, static_cast<uint16_t>(c), 1, r); };
  const uint8_t* T = record(T_TERM, t);
  // Added to the PIN event codes below: 11 and 48 become 12 and 49 when the terminal's byte 11 is
  // set.
  const int d = T[11] ? 1 : 0;
  const int L = T[10] >= 1 && T[10] <= 64 ? T[10] : 0;
  const int B = L ? record(T_LOC, static_cast<size_t>(L))[3] : 0;
  if (currentMode[t] == 10) return ev(refusal);
  uint8_t key[9];
  std::memcpy(key, r + tro::kData, 8);
  key[8] = r[tro::kKind];
  int64_t pos = 0, tagRec = -1, h = -1;
  if (!tTT || !tMST || !searchTagTable(key, &pos, &tagRec) || tagRec < 0 || tagRec >= kMaxTags) return ev(refusal);
  const uint8_t* TT = record(T_TT, static_cast<size_t>(tagRec));
  if (!searchMasterTable(rd64(TT + 40), &pos, &h) || h < 0 || h >= kMaxMasters) return ev(refusal);
  const uint8_t* M = record(T_MST, static_cast<size_t>(h));
  // From here on the transaction carries the holder, so later events name it; the refusals above
  // go out without it.
  wr64(r + tro::kHolder, rd64(M));
  if (r[tro::kCode] & 0x10) {
    int64_t pin = static_cast<int64_t>(rd16(M + 8)) | (static_cast<int64_t>(M[10]) << 16);
    int64_t given = rd16(r + tro::kPinValue);
    // This test must come before the mismatch test. With a stored PIN of 4711, a given 4710 or
    // 4712 raises the event and the request carries on; any other wrong value is refused with 48
    // or 49 if site byte 61 is set.
    if (pin != 0 && (given == pin + 1 || given == pin - 1))
      ev(11 + d);
    else if (tSITE && tSITE[61] && (given != pin || lockoutPIN(key)))
      return ev(48 + d);
  }
  const uint16_t tf = rd16(TT + 18), mf = rd16(M + 16);
  const int64_t now = longSeconds.load();
  int64_t from = rdS64(TT + 24), until = rdS64(TT + 32);
  // The start is inclusive and the end exclusive, and an end of 0 means no limit: with until =
  // 1000, second 999 is inside and 1000 is outside.
  bool outside = from > now || (until != 0 && until <= now);
  uint8_t rights = armDisarmLocalZoneAllowed(h, B, L);
  if ((tf & 1) || (mf & 1) || (tf & 4) || (mf & 4) || outside || !isAlarmZone(B) ||
      !(rights & (arm ? kMayArm : kMayDisarm)))
    return ev(refusal);
  const bool armedMode = currentModeEntry(t).modeNumber == 11;
  switch (ext) {
    case 1: {
      uint8_t s = getAlarmZoneState(key, h, B, L);
      if (armed(s)) {
        ev(775);
        // The zone is already armed but this terminal is not in mode 11, so the mode is brought
        // into line with the zone.
        if (!armedMode) setArmedMode(B, 1, 1);
        return;
      }
      if (!ready(s)) return ev(776);
      if (!(s & kArmedInput)) return ev(778);
      startArming(B, t, r);
      armDisarmCZ(key, r[tro::kCode], B, 0xBB);
      return;
    }
    case 2: return allZones(t, r, key, h, true, false);
    case 3: return allZones(t, r, key, h, true, true);
    case 5: {
      uint8_t s = getAlarmZoneState(key, h, B, L);
      if (!(s & kArmedInput)) return ev(785);
      if (s & kArmed) {
        startDisarming(B, t, r);
        armDisarmCZ(key, r[tro::kCode], B, 0xBC);
        return;
      }
      ev(783);
      // A zone that is not armed may still be counting down to arming, so the disarm request stops
      // that delay too.
      cancelArming(B);
      if (armedMode) setArmedMode(B, 0, 1);
      return;
    }
    case 6: return allZones(t, r, key, h, false, false);
    case 7: return allZones(t, r, key, h, false, true);
    default: return;
  }
}

void checkArming() {
  int i = gNextZone;
  gNextZone = gNextZone >= 64 ? 1 : gNextZone + 1;
  ArmTimer& a = armTimer[i];
  auto ev = [&](int c) { raiseAccessEvent(a.terminal, static_cast<uint16_t>(c), 1, a.info); };
  // Each flag is cleared before it is acted on, so one expiry is handled once. The steps follow
  // each other: delay expired, then the wait for the armed state, whose result is 777 or 778.
  if (a.armingDelayExpired) {
    a.armingDelayExpired = 0;
    if (!isAlarmZone(i)) {
      ev(778);
    } else {
      // The state is read afresh because the zone may have changed during the delay; one that is
      // no longer ready ends with 778.
      uint8_t s = getZoneReadyArmedStatus(i);
      if (!ready(s)) {
        ev(778);
      } else if ((s & kArmedInput) && !(s & kArmed)) {
        const uint8_t* Z = zoneRecord(i);
        if (ownActionTerminal(Z ? rd16(Z + 32) : 0) < 0) startWaitArmedTimer(i, tSITE ? tSITE[28] : 0);
        ev(780);
      }
    }
  }
  if (a.waitArmedExpired) {
    a.waitArmedExpired = 0;
    if (armed(getZoneReadyArmedStatus(i))) {
      ev(777);
      setArmedMode(i, 1, 0);
    } else {
      ev(778);
    }
    a.terminal = 0;
  }
  if (a.waitDisarmedExpired) {
    a.waitDisarmedExpired = 0;
    uint8_t s = getZoneReadyArmedStatus(i);
    // Success needs a present input that reads disarmed. A missing input counts as a failure and
    // gives 785, as does a zone still armed.
    if ((s & kArmedInput) && !(s & kArmed)) {
      ev(784);
      setArmedMode(i, 0, 0);
    } else {
      ev(785);
    }
    a.terminal = 0;
  }
}

}  // namespace brevane
