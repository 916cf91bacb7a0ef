/*
 * Runs the message passing between engine threads and the life cycle of each one. A sender appends
 * a record under the queue lock and raises the semaphore; the receiver waits on it, pops, handles
 * and finishes the message. Blocking senders also wait on a completion semaphore of their own, and
 * the map of blocked senders, guarded by the queue lock, settles who may still touch the record
 * when a timeout and a completion meet. Manual-reset events record that a thread has started, was
 * asked to quit or is done. The broker finds threads by type, without owning them.
 */
#include "engine/runtime/QNThread.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNSync.h"

const char* const strThreadType[8] = {"First",      "ImageServer",  "ZylinkHost", "ZylinkInst",
                                      "VDMA",       "MacroCommand", "SvcRst",     "None"};

namespace {

constexpr uint32_t kQueueMaxCount = 256;

// The registry threads register with; the sensor instance installs its own.
std::atomic<IThreadObserver*> g_threadObserver{nullptr};

// Manual reset matters: TestEvent polls these events, and with auto-reset the first poll that saw
// one set would clear it for the others.
IEvent* MakeManualEvent(IXServiceProvider* provider) {
  BaseEvent* ev = new BaseEvent(provider);
  if (ev != nullptr && !ev->InitializeEvent(true, false)) {
    delete ev;
    return nullptr;
  }
  return ev;
}

bool TestEvent(IEvent* ev) { return ev != nullptr && ev->TryPendEvent(); }

}  // namespace

IThreadObserver* IThreadObserver::GetThreadObserver() { return g_threadObserver.load(); }

void IThreadObserver::SetThreadObserver(IThreadObserver* observer) { g_threadObserver.store(observer); }

// ---- BaseThread

BaseThread::BaseThread(IXServiceProvider* provider, ThreadType type)
    : m_pServiceProvider(provider), m_ThreadType(type) {
  BaseSemaphore* sem = new BaseSemaphore(provider);
  if (sem != nullptr && sem->InitializeSemaphore(0, kQueueMaxCount, nullptr, false)) {
    m_pQueueSemaphore = sem;
  } else {
    delete sem;
  }
  m_pStartedEvent = MakeManualEvent(provider);
  m_pQuitEvent = MakeManualEvent(provider);
  m_pDoneEvent = MakeManualEvent(provider);
  if (m_ThreadType != ThreadType::None) {
    if (IThreadObserver* registry = IThreadObserver::GetThreadObserver()) {
      registry->Subscribe(this, m_ThreadType);
    }
  }
}

void BaseThread::StopThread() {
  if (!TestEvent(m_pQuitEvent)) PostQuitMessage();
  // A thread that never ran will not set the done event, so waiting for it here would not end.
  if (TestEvent(m_pStartedEvent) && !TestEvent(m_pDoneEvent)) WaitForCompletion(0);
  // Joined before the events go: the thread's last act is setting the done event.
  CloseHandle();
}

// The order matters: the thread is stopped while its events exist, leaving the registry comes
// before the queue is drained so the broker no longer finds this object, and the semaphore goes
// last because a sender still inside may use it.
BaseThread::~BaseThread() {
  StopThread();
  delete m_pStartedEvent;
  delete m_pQuitEvent;
  delete m_pDoneEvent;
  m_pStartedEvent = m_pQuitEvent = m_pDoneEvent = nullptr;
  if (m_ThreadType != ThreadType::None) {
    if (IThreadObserver* registry = IThreadObserver::GetThreadObserver()) {
      registry->Unsubscribe(this);
    }
  }
  {
    BaseMutexLock lock(m_QueueLock);
    for (ThreadMessage* m : m_MessageQueue) DiscardLocked(m);
    m_MessageQueue.clear();
  }
  // Woken senders still take the queue lock once on their way out.
  while (m_nSendersInside.load() != 0) {
    if (m_pServiceProvider != nullptr) m_pServiceProvider->Sleep(1);
  }
  delete m_pQueueSemaphore;
  m_pQueueSemaphore = nullptr;
}

// The started event is private and set here, so a derived Run has to call this one for
// WaitThreadStarted and StopThread to see the thread as started.
bool BaseThread::Run() { return m_pStartedEvent != nullptr && m_pStartedEvent->SetEvent(); }

bool BaseThread::Close() {
  if (m_pDoneEvent != nullptr) m_pDoneEvent->SetEvent();
  return false;
}

ThreadHandle* BaseThread::StartThread() {
  return m_pServiceProvider != nullptr ? m_pServiceProvider->CreateThread(this) : nullptr;
}

bool BaseThread::WaitThreadStarted(uint32_t timeoutMs) {
  return m_pStartedEvent != nullptr && m_pStartedEvent->PendEvent(timeoutMs);
}

// Sets the event but adds no queue count, so it does not wake a thread blocked in WaitMessage;
// PostQuitMessage does both.
bool BaseThread::QuitRequest() { return m_pQuitEvent != nullptr && m_pQuitEvent->SetEvent(); }

bool BaseThread::IsQuitRequested() { return TestEvent(m_pQuitEvent); }

bool BaseThread::IsCompleted() { return TestEvent(m_pDoneEvent); }

void BaseThread::PostQuitMessage() {
  BaseMutexLock lock(m_QueueLock);
  if (m_pQuitEvent != nullptr) m_pQuitEvent->SetEvent();
  ThreadMessage* quit = new ThreadMessage;
  quit->type = kThreadMsgQuit;
  // Goes to the back, so messages queued earlier are popped first; the quit event is already set
  // by then.
  m_MessageQueue.push_back(quit);
  if (m_pQueueSemaphore != nullptr) m_pQueueSemaphore->SetEvent();
}

bool BaseThread::WaitForCompletion(uint32_t timeoutMs) {
  return m_pDoneEvent != nullptr && m_pDoneEvent->PendEvent(timeoutMs);
}

void BaseThread::CloseHandle() {
  if (m_hThread != nullptr && m_pServiceProvider != nullptr) m_pServiceProvider->CloseHandle(this);
  m_hThread = nullptr;
}

bool BaseThread::QueueMessage(ThreadMessage* message) {
  if (m_pQueueSemaphore == nullptr || message == nullptr) return false;
  {
    BaseMutexLock lock(m_QueueLock);
    m_MessageQueue.push_back(message);
  }
  if (m_pQueueSemaphore->SetEvent()) return true;
  // Not signalled: take it back unless the reader already has it (an extra wake-up).
  BaseMutexLock lock(m_QueueLock);
  auto it = std::find(m_MessageQueue.begin(), m_MessageQueue.end(), message);
  if (it == m_MessageQueue.end()) return true;
  m_MessageQueue.erase(it);
  return false;
}

bool BaseThread::QueueMessageBlock(ThreadMessage* message, uint32_t timeoutMs) {
  if (m_pQueueSemaphore == nullptr || message == nullptr) return false;
  m_nSendersInside.fetch_add(1);
  const bool completed = QueueAndWait(message, timeoutMs);
  m_nSendersInside.fetch_sub(1);  // last touch of this object
  return completed;
}

bool BaseThread::QueueAndWait(ThreadMessage* message, uint32_t timeoutMs) {
  BaseSemaphore* completion = new BaseSemaphore(m_pServiceProvider);
  if (completion == nullptr) return false;
  // Starts at 0, so the sender blocks until the receiver or a discard raises it once.
  if (!completion->InitializeSemaphore(0, 1, nullptr, false)) {
    delete completion;
    return false;
  }
  {
    BaseMutexLock lock(m_QueueLock);
    message->completion = completion;
    m_MessageQueue.push_back(message);
    // The entry and the completion pointer are set in the same locked step as the push, so a
    // receiver that pops the message finds both. False means not discarded.
    m_BlockedSenders[message] = false;
  }
  if (!m_pQueueSemaphore->SetEvent()) {
    BaseMutexLock lock(m_QueueLock);
    auto it = std::find(m_MessageQueue.begin(), m_MessageQueue.end(), message);
    if (it != m_MessageQueue.end()) {
      m_MessageQueue.erase(it);
      m_BlockedSenders.erase(message);
      message->completion = nullptr;
      delete completion;
      return false;
    }
    // The reader took it on an earlier wake-up: wait for it as usual.
  }
  // The result is not used, because the map decides under the lock. If the receiver completes the
  // message just after the wait ran out, the entry is gone and the call still returns true.
  completion->PendSemaphore(timeoutMs);
  bool completed;
  {
    // The receiver releases under the same lock and erases the entry first, so here either
    // the message is still alive (entry present) or the sender must not touch it again.
    BaseMutexLock lock(m_QueueLock);
    auto it = m_BlockedSenders.find(message);
    if (it == m_BlockedSenders.end()) {
      completed = true;
    } else {
      completed = false;
      // True here means DiscardLocked has freed the message, so its fields must not be written.
      if (!it->second) {
        // Timed out: handled later unblocked, unless the receiver asks whether we gave up.
        message->completion = nullptr;
        message->senderGaveUp = true;
      }
      m_BlockedSenders.erase(it);
    }
  }
  // Nobody can signal it any more: a receiver or a discard does so under the lock, and on a
  // timeout the pointer in the message was cleared.
  delete completion;
  return completed;
}

void BaseThread::CompleteMessage(ThreadMessage* message) {
  if (message == nullptr) return;
  BaseMutexLock lock(m_QueueLock);
  if (message->completion != nullptr) {
    m_BlockedSenders.erase(message);
    message->completion->SetEvent();
    message->completion = nullptr;
  }
}

bool BaseThread::TakeUnlessSenderGaveUp(ThreadMessage* message, const std::function<void()>& taken) {
  if (message == nullptr) return false;
  BaseMutexLock lock(m_QueueLock);
  // The sender whose wait ran out said so under this lock.
  if (message->senderGaveUp) return false;
  // Runs with m_QueueLock held, so senders and PopMessage wait until it returns.
  if (taken) taken();
  if (message->completion != nullptr) {
    m_BlockedSenders.erase(message);
    message->completion->SetEvent();
    message->completion = nullptr;
  }
  return true;
}

void BaseThread::FinishMessage(ThreadMessage* message) {
  CompleteMessage(message);
  FreeMessage(message);
}

void BaseThread::FreeMessage(ThreadMessage* message) {
  if (message == nullptr) return;
  delete[] message->payload;
  delete message;
}

// The caller holds m_QueueLock and drops the pointer from the queue itself. The map entry is left
// for the sender, which finds true, skips the freed record and returns false.
void BaseThread::DiscardLocked(ThreadMessage* message) {
  auto it = m_BlockedSenders.find(message);
  if (it != m_BlockedSenders.end() && !it->second) {
    // The sender is told "not completed" rather than left waiting for a message that is gone.
    it->second = true;
    if (message->completion != nullptr) message->completion->SetEvent();
  }
  FreeMessage(message);
}

ThreadMessage* BaseThread::PopMessage() {
  BaseMutexLock lock(m_QueueLock);
  if (m_MessageQueue.empty()) return nullptr;
  ThreadMessage* m = m_MessageQueue.front();
  m_MessageQueue.pop_front();
  return m;
}

bool BaseThread::SignalQueue() { return m_pQueueSemaphore != nullptr && m_pQueueSemaphore->SetEvent(); }

bool BaseThread::WaitMessage(uint32_t timeoutMs) {
  return m_pQueueSemaphore != nullptr && m_pQueueSemaphore->PendSemaphore(timeoutMs);
}

bool BaseThread::VisitQueue(const std::function<bool(const ThreadMessage&)>& visit) {
  BaseMutexLock lock(m_QueueLock);
  for (const ThreadMessage* m : m_MessageQueue)
    if (visit(*m)) return true;
  return false;
}

// Removes messages but not their semaphore counts. With three queued and two cleared, the reader
// can still wake three times and PopMessage gives null twice, so receivers must accept null.
bool BaseThread::ClearMessageFromQueue(uint32_t type) {
  BaseMutexLock lock(m_QueueLock);
  std::deque<ThreadMessage*> kept;
  for (ThreadMessage* m : m_MessageQueue) {
    if (m->type == type) {
      DiscardLocked(m);
    } else {
      kept.push_back(m);
    }
  }
  m_MessageQueue.swap(kept);
  return true;
}

// ---- ThreadMessageBroker

bool ThreadMessageBroker::Subscribe(IThread* thread, ThreadType type) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Threads[type] = thread;
  return true;
}

bool ThreadMessageBroker::Unsubscribe(IThread* thread) {
  std::lock_guard<std::mutex> lock(m_Lock);
  for (auto it = m_Threads.begin(); it != m_Threads.end(); ++it) {
    // Matched by pointer, so a thread that was replaced under its type does not remove its
    // successor.
    if (it->second == thread) {
      m_Threads.erase(it);
      return true;
    }
  }
  return false;
}

bool ThreadMessageBroker::SendThreadMessage(ThreadType type, ThreadMessage* message) {
  // Queued under the registry lock so the thread cannot leave and go in between.
  std::lock_guard<std::mutex> lock(m_Lock);
  auto it = m_Threads.find(type);
  // An IThread that is not a BaseThread counts as not found, and the message stays the caller's.
  BaseThread* thread = it != m_Threads.end() ? dynamic_cast<BaseThread*>(it->second) : nullptr;
  return thread != nullptr && thread->QueueMessage(message);
}

bool ThreadMessageBroker::SendThreadMessageBlock(ThreadType type, ThreadMessage* message,
                                                 uint32_t timeoutMs) {
  BaseThread* thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    auto it = m_Threads.find(type);
    if (it != m_Threads.end()) thread = dynamic_cast<BaseThread*>(it->second);
  }
  // The wait runs outside the registry lock, which would otherwise keep other senders and
  // subscribing threads out until the message is handled.
  return thread != nullptr && thread->QueueMessageBlock(message, timeoutMs);
}

int ThreadMessageBroker::GetNumRegisteredThreads() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return static_cast<int>(m_Threads.size());
}

ThreadType ThreadMessageBroker::GetThreadTypeByIndex(int index) {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (index < 0 || static_cast<std::size_t>(index) >= m_Threads.size()) return ThreadType::None;
  auto it = m_Threads.begin();
  // The map is ordered by type value: with VDMA (4) and ImageServer (1) registered, index 0 gives
  // ImageServer, 1 gives VDMA and 2 gives None. An index can shift when a thread subscribes or
  // leaves.
  std::advance(it, index);
  return it->first;
}

IThread* ThreadMessageBroker::GetThreadByIndex(int index) {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (index < 0 || static_cast<std::size_t>(index) >= m_Threads.size()) return nullptr;
  auto it = m_Threads.begin();
  std::advance(it, index);
  return it->second;
}

IThread* ThreadMessageBroker::GetThreadByType(ThreadType type) {
  std::lock_guard<std::mutex> lock(m_Lock);
  auto it = m_Threads.find(type);
  return it != m_Threads.end() ? it->second : nullptr;
}
