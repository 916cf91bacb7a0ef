// Messages between controllers: zone A of a location owned by another
// controller, the zone and position updates after a grant, common zones,
// alarm-zone state and arming across controllers, and the receiving side of
// the arming queries.
//
// Requests go out through insertHeader/sendMessage of the host link: one
// exchange is a wait of 200 ticks with one retry; messages for every
// controller (address 255) are sent without waiting.
#pragma once

#include <cstdint>
#include <vector>

#include "brevane/xmZone.h"

namespace brevane {

// Keeps the host line being answered (its text, length and read position)
// and the reply being built while the unit sends a request of its own, which
// uses the same buffers; both are put back when the scope ends.
class HostLineKeeper {
 public:
  HostLineKeeper();
  ~HostLineKeeper();
  HostLineKeeper(const HostLineKeeper&) = delete;
  HostLineKeeper& operator=(const HostLineKeeper&) = delete;

 private:
  std::vector<char> in_, out_;
  int msgLen_, inPos_, outPos_;
};

// Zone A as the decision sees it when it lies on another controller.
struct RemoteZoneA {
  bool known = false;      // zone data present (answered, or the broadcast view)
  bool asked = false;      // answered by the owning controller
  bool broadcast = false;  // zone B's movements are broadcast (zoneFlags bit 1)
  bool inside = false;     // the holder is inside zone A
  uint8_t commonZone = 0;  // zone A's common zone (0 = none)
  // Zone A in the form of a zone record (apbMode at 2, zoneGroup at 8,
  // exitLockout at 20, entryLockout at 22, maxOccupancy at 24).
  uint8_t zone[40] = {0};
  ZoneCount counts;
  const uint8_t* record() const { return known ? zone : nullptr; }
};

// Zone A data for the decision when location `location` belongs to another
// controller (its controllerNo). Without a usable answer: extraByte = that
// controller, event 94, and the decision ends (0) unless the option byte lets
// it go on with a neutral holder (*neutral set, zone A unknown). 1 = go on.
int remoteZoneA(uint8_t terminal, uint8_t* r, const uint8_t* location, int A, int B, uint64_t masterId,
                const uint8_t* zbm, RemoteZoneA* out, bool* neutral);

// What a grant changed, for the messages to other controllers.
struct GrantMove {
  uint8_t terminal = 0;
  int d = 0;                       // 0 entry, 1 exit
  const uint8_t* location = nullptr;
  int A = 0, B = 0;
  bool localA = false, remoteA = false;
  bool supervisedHolder = false;
  const uint8_t* master = nullptr;  // the holder's MST_T record (72 bytes)
  uint8_t* zbm = nullptr;           // his ZBM_T record
  uint8_t* r = nullptr;             // the transaction
};
// Updates to other controllers after the local counters changed.
void updatePeersAfterGrant(const GrantMove& g, const RemoteZoneA& remote);
// 0xC7 0xAA to every controller: common zone c, the three deltas (0 none, 1
// increment, 2 decrement), entered and mark flags, the holder. Answers 1.
int updateRemoteCZ(int c, int groupHolders, int supervised, int occupants, int entered, int mark, uint32_t holder);

// Common zone c (1..64) or null; a pair with controller or zone 0 or 255 is empty.
const uint8_t* commonZoneRecord(int c);
// 1 when common zone c has a member on another controller.
int czHasRemoteMember(int c);

// The remote part of the alarm-zone state of local zone z: every member of
// its common zone on another controller is asked with 0xB8 (key, or 9 zero
// bytes without key, and the member's zone); replies are ORed into s until
// every bit of `stop` is present.
uint8_t remoteAlarmZoneState(const uint8_t* key, int zone, uint8_t s, uint8_t stop);
// 0xBB (arm) or 0xBC (disarm) to the other members of z's common zone.
void armDisarmCZ(const uint8_t key[9], uint8_t code, int zone, uint8_t command);
// 0xC0 to the other members of z's common zone.
void setArmedModeRemote(int zone, int on);

// Arming or disarming everywhere: the other controllers with alarm zones.
struct RemoteArming {
  int zones = 0;        // controllers that report alarm zones
  int notArmed = 0;     // of them, reporting a zone not armed (arming)
  int armed = 0;        // of them, reporting an armed zone (disarming)
  std::vector<uint8_t> controllers;
};
// Asks every other alarmed controller with 0xB7 (key, 0x08 or 0x10). 0 when
// every one answered and allows it, else the refusal code for the terminal.
int queryAlarmedControllers(const uint8_t key[9], bool arm, RemoteArming* out);
// 0xB9 (arm) or 0xBA (disarm) with key and code to each controller; an
// unanswered 0xB9 raises 779 for the terminal.
void armDisarmEverywhere(const RemoteArming& peers, const uint8_t key[9], uint8_t code, bool arm, uint8_t terminal,
                         uint8_t* r);

// Receiving side (host command handlers; inPos at the data).
void tagArmingQuery();     // 0xB7
void masterArmingQuery();  // 0xB8
void disarmAllZones();     // 0xBA

}  // namespace brevane
