// Tag validation: the access decision of the controller role, its log scans
// and memory, and the raised-event queue.
#pragma once

#include <cstdint>

namespace brevane {

constexpr int kTransRecord = 120;  // TerminalTransaction
namespace tro {
constexpr int kInjected = 0, kCode = 1, kExtCode = 2, kPinValue = 4, kPrefix = 6, kSiteCode = 8, kHolder = 16,
              kExtByte = 24, kExtLong = 32, kExtraByte = 40, kData = 48, kKind = 56;
}

void initialiseValidation();
void processTerminalTransaction(uint8_t terminal, uint8_t* r);
void validateTag(uint8_t terminal, uint8_t* r);
int lockoutPIN(const uint8_t key[9]);
int accessTimePatternValid(int pattern);
int lockoutDelayOk(uint16_t entryMinutes, uint16_t exitMinutes, int leaving, int zone, const uint8_t key[9]);
void insertMultipleTag(const uint8_t* r, int location);
int searchTagGrpCountTrans(uint16_t group, uint16_t* count);
int offlineValidation(int terminal);

// Raised-event queue: 15 slots, drained once per controller-role pass.
void insertRaisedEvent(uint8_t terminal, uint16_t code);
void checkRaisedEvents();

// The last holder granted at each terminal (escort rule), for tests.
struct HostEntry {
  uint64_t masterId = 0;
  int64_t time = 0;
};
extern HostEntry hostList[65];

}  // namespace brevane
