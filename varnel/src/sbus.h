// The serial link to the I/O coprocessor on /dev/ttyS3.
//
// One exchange runs at a time (the bus lock covers identifier, write and wait), and one receive
// run at a time (a try-lock): the receiver state and the line are shared by every caller.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/TQueueConcurrent.h"
#include "sbus_m2s.h"
#include "sbus_s2m.h"
#include "timer.h"

class SBus {
 public:
  enum RESPONSE_CODE { SMT_OK = 0, SMT_TIMEOUT = 1, SMT_PASS_THROUGH = 2, SMT_DOWNLOAD = 3 };

  static const std::string Uart;                  // "/dev/ttyS3"
  static const uint32_t INTER_PACKET_TIMEOUT = 1000;  // ms of silence that drops a half-received reply
  static const size_t MAX_REPLY_CHARS = 1024;      // a longer reply is dropped

  // Opens the line raw at 115200; throws std::runtime_error "Could not open UART".
  static void init();
  static int fd();

  // One exchange: a new identifier per attempt, `retries` further attempts after the first, each
  // waiting up to `timeout` ms for the reply with that identifier. An error status ends at once.
  static int sendMessage(SbusMasterToSlavePacket& message, uint32_t timeout, uint8_t retries,
                         SbusSlaveToMasterPacket& response);
  static int sendMessage(SbusMasterToSlavePacket& message, uint32_t timeout, uint8_t retries);

  // Waits up to timeoutMs for a queued reply.
  static bool getReply(SbusSlaveToMasterPacket& response, uint32_t timeoutMs);

  // Receive handler: reads what the line holds and queues every complete reply.
  static void rxIRQ();

  // The identifier after `current`: 1, 2, ..., 255, 1, ... (0 is never sent).
  static uint8_t nextIdentifier(uint8_t current);

 private:
  static void receiveLocked();

  static int _fd;
  static bool sync;
  static std::string inBuf;
  static int rxCount;
  static Timer rxTimeout;
  static TQueueConcurrent<SbusSlaveToMasterPacket> rxBuf;
  static uint8_t counter;
  static std::mutex busMutex;  // one exchange at a time
  static std::mutex rxMutex;   // one receive run at a time
};
