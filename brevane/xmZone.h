// Zones: holder membership, zone counters, anti-passback, occupancy, nesting,
// scanner inhibit and the local alarm-zone state.
#pragma once

#include <cstdint>

#include "brevane/xmPoll.h"

namespace brevane {

struct ZoneCount {
  int64_t occupants = 0;
  int64_t groupHolders = 0;
  int64_t supervised = 0;
};
extern ZoneCount zoneCountInside[65];

// Zone record z (1..64) or null.
uint8_t* zoneRecord(int z);
int locationOk(int zone, uint64_t bitmap);
void addToZone(int zone, uint64_t* bitmap);
void removeFromZone(int zone, uint64_t* bitmap);
// The same on the zone record of master record m (host zone commands).
void addToZone(int64_t masterRecord, uint8_t zone);
void removeFromZone(int64_t masterRecord, uint8_t zone);
// Counter 0 occupants, 1 group holders, 2 supervised; delta +1 or -1, never below 0.
void changeZoneCounter(uint8_t zone, int counter, int delta);
int64_t zoneCounter(uint8_t zone, int counter);
void clearZoneCounters(uint8_t zone);
uint8_t localAlarmState(uint8_t zone);
void resetZoneCount(uint8_t terminal, int zone);
int firstTermInZone(int zone);
int findCzNo(int zone);
// Counter change by delta code 0 none, 1 increment, 2 decrement (never below 0).
void applyDelta(int64_t* counter, int delta);

// Scanner inhibit bits (scanner n = terminal n).
void setScannerInhibit(int inputDevice, int state);
int scannerInhibited(int scanner);
void setScannerInhibited(int scanner, int on);
void clearAllScannerInhibit();

// Alarm-zone state bits.
constexpr uint8_t kReadyInput = 0x80, kReady = 0x01, kArmedInput = 0x40, kArmed = 0x02;
constexpr uint8_t kMayArm = 0x08, kMayDisarm = 0x10;
int isAlarmZone(int zone);
uint8_t getLocalAlarmZoneState(int zone);
// Arming rights of holder record h for zone z at location l (0 = every location).
uint8_t armDisarmLocalZoneAllowed(int64_t holderRecord, int zone, int location);

// Occupancy events before the counters change (t terminal, d direction,
// A the local outer zone or 0, B the inner zone, r the transaction).
void zoneOccupancyEvents(uint8_t terminal, int d, int A, int B, uint8_t* r);

void initialiseZones();

}  // namespace brevane
