// In-process duplex streams: a pair of never-started BaseThread queues per stream id, one
// block per message so packet boundaries are kept.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/runtime/QNMemoryBase.h"

class BaseThread;
class ISemaphore;
class IXServiceProvider;

// 0 selects the server end; any other value the client end.
enum StreamMode : uint32_t { StreamServer = 0, StreamClient = 1 };

// Results of ReadStream / WriteStream.
constexpr uint32_t kStreamOk = 1;
constexpr uint32_t kStreamClosed = 0;
constexpr uint32_t kStreamFailed = 2;
constexpr uint32_t kStreamMaxBlock = 1048576;
constexpr uint32_t kStreamMsgData = 0x3002;

class IStreamDvc {
 public:
  virtual ~IStreamDvc() = default;
  virtual bool ConnectStream(const char* name, ISemaphore* semaphore, uint32_t mode,
                             uint32_t timeoutMs) = 0;
  // The buffer must hold kStreamMaxBlock bytes; a null buffer discards the block.
  virtual uint32_t ReadStream(unsigned char* buffer, uint32_t* length, uint32_t timeoutMs) = 0;
  virtual uint32_t WriteStream(const unsigned char* data, uint32_t size, uint32_t timeoutMs) = 0;
  // Looks at the blocks waiting to be read at this end, oldest first, without taking them:
  // `visit` gets each (a close as null and 0) until it returns true. Gives whether it did; a
  // stream that cannot look ahead gives false.
  virtual bool ScanStream(const std::function<bool(const unsigned char*, uint32_t)>&) { return false; }
};

class POSIXStreamDvc : public IStreamDvc, public QN::MemoryBase_1 {
 public:
  POSIXStreamDvc(BaseThread* clientToServer, BaseThread* serverToClient)
      : m_pClientToServer(clientToServer), m_pServerToClient(serverToClient) {}
  ~POSIXStreamDvc() override = default;

  bool ConnectStream(const char* name, ISemaphore* semaphore, uint32_t mode,
                     uint32_t timeoutMs) override;
  uint32_t ReadStream(unsigned char* buffer, uint32_t* length, uint32_t timeoutMs) override;
  uint32_t WriteStream(const unsigned char* data, uint32_t size, uint32_t timeoutMs) override;
  bool ScanStream(const std::function<bool(const unsigned char*, uint32_t)>& visit) override;

 private:
  const char* RoleText() const;

  BaseThread* m_pClientToServer;
  BaseThread* m_pServerToClient;
  uint32_t m_nMode = StreamServer;
};

// The process-wide queue pairs: slot 0 id 0, slot 1 id 1001, slot 2 id 1000, slot 3 id 1002;
// [slot][0] carries client to server, [slot][1] server to client.
extern BaseThread* g_pStreamThreads[4][2];

// The stream end for the id, creating its queue pair on first use; null for unknown ids.
IStreamDvc* CreateStreamDvc(uint32_t streamId);
