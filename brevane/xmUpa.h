// The unit parameter file upa (104 bytes): unit address, site keys, time
// parameters and a checksum over bytes 8 to 95. The site keys are kept in the
// clear as the file format has them (mode 0600) and are never logged.
#pragma once

#include <cstdint>

namespace brevane {

constexpr int kUpaSize = 104;
namespace upaoff {
constexpr int kSiteKey = 8;
constexpr int kPrevSiteKey = 14;
constexpr int kUnitAddress = 20;
constexpr int kSecondUnit = 21;
constexpr int kParamByte = 22;
constexpr int kBlock = 32;
constexpr int kDate = 48;
constexpr int kParamBytes = 57;
constexpr int kTimes = 80;
constexpr int kAnswerTime = 84;
constexpr int kChecksum = 96;
}  // namespace upaoff

extern uint8_t* upa;  // the mapping, 104 bytes

void initialiseUpa();
int writeUpa();
int restoreUpaDefaults();
// Unit address (upa offset 20), safe to read from any thread; 1 while unmapped.
uint8_t unitAddress();
void setUnitAddress(uint8_t address);
// Copies the 6-byte site key (zero while unmapped).
void upaSiteKey(uint8_t out[6]);
uint64_t upaChecksum();
void closeUpa();  // tests

}  // namespace brevane
