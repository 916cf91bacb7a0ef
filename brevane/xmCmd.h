// Host command processing: runs the checked host line of the host link
// (command byte 1 to 230, and the 0xC7 sub-commands 15 to 206), applies the
// authentication the command needs and sends its reply. Also the
// authentication fields of the frames the unit sends itself or passes on.
//
// Authentication: with a site key set (upa 8..13, not all zero) every command
// whose authType is not 0 and whose authenticateMask bit is set carries a
// 12-character field first. Kind B: the host's response to the unit's
// challenge; every such reply hands out the next challenge. Kind C: the
// host's challenge, which the unit answers.
//
// Reset code of 0x34 (the site key comes off when it matches): with a the
// first fixed address, K the setting resetCodeConstant (BREVANE_RESET_CONSTANT)
// and rotl the 32-bit left rotation, all arithmetic modulo 2^32:
//   x = rotl(a XOR K, 13) * 0x9E3779B1;  x = x XOR (x >> 16);
//   x = (x + K) * 0x85EBCA6B;            code = x XOR (x >> 13)
// The code is never logged.
#pragma once

#include <bitset>
#include <cstdint>

namespace brevane {

// Authentication kind per command or sub-command number: 0 none, 1 B, 2 C.
uint8_t authType(uint8_t number);
extern std::bitset<256> authenticateMask;
extern int seedSet;
extern int authenticate;
extern uint8_t challenge[6];    // the unit's challenge to the host
extern uint8_t challengeU[6];   // of the unit's own kind C requests
extern uint8_t responseU[6];    // the answer they expect
extern uint8_t challengeT[6];   // of the unit's own kind C frames to terminals
extern uint8_t responseT[6];
extern int autoIdRespond;

// Unit identification record.
extern const uint8_t kIdBytes[2];
extern const uint8_t kProductType;

// One host-supplied terminal transaction waiting for the poll scheduler.
extern char inBufTmp[1700];
extern int inPosTmp, msgLenTmp, injectTrans;
// Neutral expiry time of 0xC7 0x9D (read by the anti-passback code).
extern int64_t apbNeutralExpiryTime;

void initialiseCommandProcessing();
void processCommand();
// 1 when the line holds at least minimum characters (12 more while
// authenticated), else status 0x02.
int msgLenOk(int minimum);
int typeBauthenticationOk();
void typeCauthentication();
uint32_t resetCode();

// Authentication fields of frames the unit builds or passes on.
void insertAuthentication(uint8_t destination, uint16_t command);
void insertAuthenticationT(uint8_t terminal, uint16_t command);
// Checks a terminal's reply in inBufT (length msgLenT); 1 when accepted.
int extractAuthenticationT(uint8_t terminal, uint16_t command);
// In a terminal's reply relayed to the host (line of length chars up to its
// CR): takes the terminal's next challenge and puts a new host challenge in
// its place.
void extractChallengeT(uint8_t terminal, uint16_t command, char* line, int length);
void authenticatePassThrough(uint8_t terminal);
void configureRealTimeClock();
void pingTerminals();

}  // namespace brevane
