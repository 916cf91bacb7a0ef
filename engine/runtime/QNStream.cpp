/*
 * Passes blocks between a client end and a server end in the same process through two message
 * queues, one per direction. CreateStreamDvc finds or builds the pair for an id and wraps it in a
 * device; ConnectStream then decides which queue that device writes and which it reads.
 * WriteStream copies a block into a message, and ReadStream copies it out and finishes the
 * message. Devices for the same id share the pair, so data flows between two that have opposite
 * modes.
 */
#include "engine/runtime/QNStream.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/runtime/BaseMutex.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNThread.h"

BaseThread* g_pStreamThreads[4][2] = {};

// Serialises the creation of queue pairs.
BaseMutex g_Mutex;

namespace {

int StreamSlot(uint32_t streamId) {
  switch (streamId) {
    case 0: return 0;
    case 1001: return 1;
    case 1000: return 2;
    case 1002: return 3;
    default: return -1;
  }
}

}  // namespace

IStreamDvc* CreateStreamDvc(uint32_t streamId) {
  const int slot = StreamSlot(streamId);
  if (slot < 0) return nullptr;
  BaseMutexLock lock(g_Mutex);
  BaseThread** pair = g_pStreamThreads[slot];
  if (pair[0] == nullptr || pair[1] == nullptr) {
    // Built on the process-lifetime provider: the pair outlives every provider the host
    // releases, and its semaphores must keep working.
    IXServiceProvider* provider = ProcessServiceProvider();
    // Each half is tested separately: if only one could be created, it stays in the table and a
    // later call adds the other.
    if (pair[0] == nullptr) pair[0] = new BaseThread(provider, ThreadType::None);
    if (pair[1] == nullptr) pair[1] = new BaseThread(provider, ThreadType::None);
    if (pair[0] == nullptr || pair[1] == nullptr) return nullptr;
  }
  // Each call gives a new device for the caller to delete; deleting it leaves the shared queues
  // and their waiting messages in place.
  return new POSIXStreamDvc(pair[0], pair[1]);
}

const char* POSIXStreamDvc::RoleText() const {
  return m_nMode == StreamServer ? "            server" : "client";
}

// Only the mode is used. A device starts as the server end, so a client must call this before it
// reads or writes.
bool POSIXStreamDvc::ConnectStream(const char*, ISemaphore*, uint32_t mode, uint32_t) {
  m_nMode = mode;
  return true;
}

uint32_t POSIXStreamDvc::WriteStream(const unsigned char* data, uint32_t size, uint32_t) {
  BaseThread* out = m_nMode == StreamServer ? m_pServerToClient : m_pClientToServer;
  ThreadMessage* msg = nullptr;
  // Null data with size 0 is the close signal, queued behind the blocks already written.
  if (data == nullptr && size == 0) {
    msg = new ThreadMessage;
    if (msg != nullptr) msg->type = kThreadMsgQuit;
  } else if (data == nullptr || size > kStreamMaxBlock) {
    // Too large, or a size with no bytes behind it: nothing is queued.
    std::fprintf(stderr,
                 "POSIXStreamDvc::WriteStream: %s unable to allocate data thread message payload\n",
                 RoleText());
    return kStreamFailed;
  } else {
    msg = new ThreadMessage;
    if (msg != nullptr) {
      msg->type = kStreamMsgData;
      if (size > 0) {
        msg->payload = new (std::nothrow) unsigned char[size];
        if (msg->payload == nullptr) {
          delete msg;
          msg = nullptr;
        } else {
          std::memcpy(msg->payload, data, size);
          msg->payloadSize = size;
        }
      }
    }
  }
  if (msg == nullptr) {
    std::fprintf(stderr,
                 "POSIXStreamDvc::WriteStream: %s unable to allocate data thread message payload\n",
                 RoleText());
    return kStreamFailed;
  }
  if (out == nullptr || !out->QueueMessage(msg)) {
    std::fprintf(stderr, "POSIXStreamDvc::WriteStream: %s unable to send data thread message\n",
                 RoleText());
    // A message that was not queued still belongs to this call and is freed here.
    BaseThread::FreeMessage(msg);
    return kStreamFailed;
  }
  return kStreamOk;
}

uint32_t POSIXStreamDvc::ReadStream(unsigned char* buffer, uint32_t* length, uint32_t timeoutMs) {
  if (length != nullptr) *length = 0;
  BaseThread* in = m_nMode == StreamServer ? m_pClientToServer : m_pServerToClient;
  // A wait that runs out gives the same result as a missing queue, with the length already set to
  // 0.
  if (in == nullptr || !in->WaitMessage(timeoutMs)) return kStreamFailed;
  ThreadMessage* msg = in->PopMessage();
  if (msg == nullptr) {
    std::fprintf(stderr, "POSIXStreamDvc::ReadStream: %s PopMessage returned NULL!\n", RoleText());
    return kStreamFailed;
  }
  uint32_t result = kStreamClosed;
  // A message without bytes counts as closed even if its type is not quit, as after a write of
  // size 0 with non-null data.
  if (msg->type != kThreadMsgQuit && msg->payload != nullptr && msg->payloadSize != 0) {
    if (buffer != nullptr) {
      // No capacity is passed in; the size limit in WriteStream is what bounds this copy.
      std::memcpy(buffer, msg->payload, msg->payloadSize);
      if (length != nullptr) *length = msg->payloadSize;
    }
    result = kStreamOk;
  }
  in->FinishMessage(msg);
  return result;
}

bool POSIXStreamDvc::ScanStream(const std::function<bool(const unsigned char*, uint32_t)>& visit) {
  BaseThread* in = m_nMode == StreamServer ? m_pClientToServer : m_pServerToClient;
  if (in == nullptr) return false;
  // Uses the same test as ReadStream, so a block seen here as null and 0 is one that would read as
  // closed.
  return in->VisitQueue([&](const ThreadMessage& msg) {
    const bool data = msg.type != kThreadMsgQuit && msg.payload != nullptr && msg.payloadSize != 0;
    return data ? visit(msg.payload, msg.payloadSize) : visit(nullptr, 0);
  });
}
