// Engine threads: a thread paired with a private message queue, three events and a place
// in the thread registry keyed by thread type.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "engine/runtime/BaseMutex.h"
#include "engine/runtime/QNMemoryBase.h"

class IXServiceProvider;
class ISemaphore;
class IEvent;
struct ThreadHandle;

// One queued message. Senders clear every field (the initialisers do) and fill what they
// need. Once a queue accepts it, the record and its payload (a byte array) belong to the
// queue; the completion semaphore stays the blocked sender's.
struct ThreadMessage {
  uint32_t type = 0;
  unsigned char* payload = nullptr;
  uint64_t data = 0;
  ISemaphore* completion = nullptr;
  uint32_t payloadSize = 0;
  // Set, with completion cleared, when the sender's wait in QueueMessageBlock ran out.
  bool senderGaveUp = false;
};

constexpr uint32_t kThreadMsgQuit = 0x1000;

enum class ThreadType : uint32_t {
  First = 0,
  ImageServer = 1,
  ZylinkHost = 2,
  ZylinkInst = 3,
  VDMA = 4,
  MacroCommand = 5,
  SvcRst = 6,
  None = 7,
};

// Names of the thread types, in value order.
extern const char* const strThreadType[8];

class IThread {
 public:
  virtual ~IThread() = default;
  virtual bool Initialize() = 0;
  virtual bool Run() = 0;
  virtual bool Close() = 0;
  virtual void SetSystemThreadHandle(ThreadHandle* handle) = 0;
  virtual ThreadHandle* GetSystemThreadHandle() = 0;
  virtual void PostQuitMessage() = 0;
  virtual bool WaitForCompletion(uint32_t timeoutMs) = 0;
  virtual void CloseHandle() = 0;
};

class IThreadObserver {
 public:
  virtual ~IThreadObserver() = default;
  virtual bool Subscribe(IThread* thread, ThreadType type) = 0;
  virtual bool Unsubscribe(IThread* thread) = 0;
  virtual bool SendThreadMessage(ThreadType type, ThreadMessage* message) = 0;
  virtual bool SendThreadMessageBlock(ThreadType type, ThreadMessage* message,
                                      uint32_t timeoutMs) = 0;
  virtual int GetNumRegisteredThreads() = 0;
  virtual ThreadType GetThreadTypeByIndex(int index) = 0;
  virtual IThread* GetThreadByIndex(int index) = 0;
  virtual IThread* GetThreadByType(ThreadType type) = 0;

  // The registry of the sensor instance; null while there is none.
  static IThreadObserver* GetThreadObserver();
  // The sensor instance installs its registry here (tests install their own broker).
  static void SetThreadObserver(IThreadObserver* observer);
};

class BaseThread : public IThread, public QN::MemoryBase_1 {
 public:
  BaseThread(IXServiceProvider* provider, ThreadType type);
  ~BaseThread() override;
  BaseThread(const BaseThread&) = delete;
  BaseThread& operator=(const BaseThread&) = delete;

  bool Initialize() override { return true; }
  bool Run() override;
  bool Close() override;
  void SetSystemThreadHandle(ThreadHandle* handle) override { m_hThread = handle; }
  ThreadHandle* GetSystemThreadHandle() override { return m_hThread; }
  void PostQuitMessage() override;
  bool WaitForCompletion(uint32_t timeoutMs) override;
  void CloseHandle() override;

  ThreadHandle* StartThread();
  bool WaitThreadStarted(uint32_t timeoutMs);
  bool QuitRequest();
  bool IsQuitRequested();
  // The completion event, without waiting.
  bool IsCompleted();

  bool QueueMessage(ThreadMessage* message);
  bool QueueMessageBlock(ThreadMessage* message, uint32_t timeoutMs);
  ThreadMessage* PopMessage();
  bool WaitMessage(uint32_t timeoutMs);
  bool ClearMessageFromQueue(uint32_t type);
  // Looks at the queued messages, oldest first, without taking them: `visit` gets each until it
  // returns true. Gives whether it did. Runs under the queue's lock: `visit` queues nothing.
  bool VisitQueue(const std::function<bool(const ThreadMessage&)>& visit);

  // Receivers call this after handling a popped message and before freeing it: releases the
  // sender blocked in QueueMessageBlock, if it is still waiting.
  void CompleteMessage(ThreadMessage* message);
  // For a receiver that must not act on a message whose sender gave up waiting for it: false
  // when the wait in QueueMessageBlock ran out; otherwise runs `taken` and releases a waiting
  // sender, both under the queue lock, so that sender returns true only after `taken`. A
  // message queued without a wait is taken too.
  bool TakeUnlessSenderGaveUp(ThreadMessage* message, const std::function<void()>& taken);
  // Frees the payload (byte array) and the record.
  static void FreeMessage(ThreadMessage* message);
  // What a receiver does with every popped message once handled: CompleteMessage, then
  // FreeMessage.
  void FinishMessage(ThreadMessage* message);

  ThreadType GetThreadType() const { return m_ThreadType; }
  IXServiceProvider* GetServiceProvider() const { return m_pServiceProvider; }
  // The semaphore the queue is signalled on (handed to the provider's device reset).
  ISemaphore* GetQueueSemaphore() const { return m_pQueueSemaphore; }

 protected:
  // The destructor's stop protocol: quit unless requested, wait for a started thread to
  // finish, join it. A derived class whose Run uses its own members calls this in its own
  // destructor, so the thread ends before those members go.
  void StopThread();
  // One count on the queue semaphore, for threads that keep a queue of their own.
  bool SignalQueue();

 private:
  // Removes one message that the queue no longer holds: a blocked sender is woken with
  // "not completed" instead of being left waiting; then the message is freed.
  void DiscardLocked(ThreadMessage* message);
  bool QueueAndWait(ThreadMessage* message, uint32_t timeoutMs);

  IXServiceProvider* m_pServiceProvider;
  ThreadHandle* m_hThread = nullptr;
  ISemaphore* m_pQueueSemaphore = nullptr;
  BaseMutex m_QueueLock;
  IEvent* m_pStartedEvent = nullptr;
  IEvent* m_pQuitEvent = nullptr;
  IEvent* m_pDoneEvent = nullptr;
  std::deque<ThreadMessage*> m_MessageQueue;
  ThreadType m_ThreadType;
  // Messages whose sender waits in QueueMessageBlock; true once the message was discarded
  // unhandled. Read and written under m_QueueLock only.
  std::unordered_map<ThreadMessage*, bool> m_BlockedSenders;
  // Senders inside QueueMessageBlock; the destructor waits for them to leave.
  std::atomic<int> m_nSendersInside{0};
};

class ThreadMessageBroker : public IThreadObserver, public QN::MemoryBase_1 {
 public:
  ThreadMessageBroker() = default;
  ~ThreadMessageBroker() override = default;

  bool Subscribe(IThread* thread, ThreadType type) override;
  bool Unsubscribe(IThread* thread) override;
  bool SendThreadMessage(ThreadType type, ThreadMessage* message) override;
  bool SendThreadMessageBlock(ThreadType type, ThreadMessage* message,
                              uint32_t timeoutMs) override;
  int GetNumRegisteredThreads() override;
  ThreadType GetThreadTypeByIndex(int index) override;
  IThread* GetThreadByIndex(int index) override;
  IThread* GetThreadByType(ThreadType type) override;

 private:
  // Threads subscribe and leave while others send, so every access takes the lock.
  std::mutex m_Lock;
  std::map<ThreadType, IThread*> m_Threads;
};
