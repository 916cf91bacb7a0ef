// The legacy host link: one receive ring fed by UDP datagrams and broker text,
// line assembly with a running CRC-16/BUYPASS, frame checks, the repeat table,
// replies by UDP and on the broker, the unit's own requests to other
// controllers, the IP-table sockets, name resolution and the terminals'
// communication statistics.
//
// Frame: "@" (request) or "%" (reply), source host, source controller, an
// unused address byte, destination controller, destination terminal (2 hex
// digits each), message id (4), command or status (2), data, CRC (4) over
// everything before it, carriage return. At least 22 characters.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace brevane {

constexpr int kCircBufSize = 3000;
constexpr int kLineSize = 1700;
constexpr int kMinFrame = 22;
constexpr int kControllers = 249;  // source controller addresses 0..248

// ---- receive ring (appends serialised; the main loop drains it) ----
extern char circBuf[kCircBufSize];
extern struct sockaddr_in ipAddr[kCircBufSize];
extern std::atomic<uint32_t> circHead;
extern std::atomic<uint32_t> circTail;
// Appends one datagram or payload as one unit; from is null for broker text.
// An append that would overrun unread text is dropped whole (false).
bool appendRing(const char* data, size_t length, const struct sockaddr_in* from);
// Appends dropped whole since start-up (diagnostics).
uint32_t ringDropCount();
// Broker text of the to_<role> topic: line feeds dropped, a carriage return
// added when the payload has none.
bool appendBrokerText(const char* payload, size_t length);

// ---- input line ----
extern char inBuf[kLineSize + 1];  // NUL after the line
extern int inHead;
extern int msgLen;
extern int inPos;
extern uint16_t crcAccum;
extern uint8_t msgFromHost, msgFromContr, msgDestContr, msgDestTerm, msgCommand;
extern uint16_t msgIdIn;   // message id of the checked line
extern uint16_t msgCrcIn;  // its transmitted CRC
extern struct sockaddr_in remoteHost;
extern bool remoteHostSet;
extern bool lineAvailable;

// ---- output ----
extern char outBuf[kLineSize];
extern int outPos;
extern char outBufTmp[kLineSize];
extern uint8_t msgDestHost;
extern int globalAddress;
extern int noResponse;
extern uint8_t unitStatus;
extern uint16_t msgId;
extern uint8_t waitAutoId;
extern std::atomic<uint8_t> fallbackMode;

struct RepeatEntry {
  uint16_t acceptedId, acceptedCrc, answeredId, answeredCrc;
};
extern RepeatEntry contr[kControllers];

void initialiseComms();
// Stops the host receive thread and closes the IP-table sockets (tests, exit).
void shutdownComms();

void resetInBuf();
int extractCharacters();
int checkComms();
void sendResponse();
// The sending step of sendResponse (also relays terminal replies).
void transmitResponse();

void outNibbleToHex(unsigned v);
void outByteToHex(unsigned v);
void outWordToHex(unsigned v);
void outLongToHex(uint32_t v);
void insertHeader(uint8_t destination, uint16_t command);
int sendMessage(int wait, int retries);

void checkDNS();
void checkCommsStats();
uint32_t hostToIp(const char* name);
int udpSend(int socket, const struct sockaddr_in* address, const char* data, size_t length);

// ---- IP table runtime fields (IP_T records, guarded by ipTableMutex) ----
namespace ipoff {
constexpr int kName = 8;
constexpr int kNameLen = 100;
constexpr int kPort = 108;
constexpr int kChanged = 112;
constexpr int kSocket = 116;
constexpr int kResolved = 120;  // resolved IPv4 address, host byte order
constexpr int kSockAddr = 128;  // family, port and address in network byte order
}  // namespace ipoff
namespace termoff {
constexpr int kType = 8;
constexpr int kName = 32;
constexpr int kNameLen = 100;
constexpr int kPort = 132;
constexpr int kResolved = 144;
constexpr int kSockAddr = 152;
}  // namespace termoff
std::mutex& ipTableMutex();
// Reads or writes a 16-byte socket address stored field by field.
struct sockaddr_in loadSockAddr(const uint8_t* p);
void storeSockAddr(uint8_t* p, const struct sockaddr_in& a);
// An IPv4 socket address from a host-order address and port.
struct sockaddr_in makeAddr(uint32_t hostOrderAddr, uint16_t port);

// ---- terminal line assembly over the terminal ring ----
constexpr int kLineSizeT = 600;
extern char inBufT[kLineSizeT + 1];
extern int inHeadT;
extern int msgLenT;
extern int inPosT;
extern uint16_t crcAccumT;
extern bool lineAvailableT;
void resetInBufT();
int extractCharactersT();

}  // namespace brevane
