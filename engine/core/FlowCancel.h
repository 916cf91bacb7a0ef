// Whether the running identification operation is to end early: a cancel from the host, or
// the engine stopping. An operation opens it when it starts and closes it once its captures
// are over, before its result can last (an enrolment stored). A cancel is taken only while it
// is open, so a cancel answered as taken always ends the operation as cancelled, and an
// operation past that point finishes, refusing a late cancel as before.
//
// An operation the command thread posts begins only once that thread has written the start's
// answer and looked behind the start in its stream: a host whose wait for the answer ran out
// sends a cancel, and one that already waits there is taken before the operation arms the
// sensor for a finger that belongs to the host's next request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "engine/runtime/QNThread.h"

class FlowCancel {
 public:
  // The operation is posted to the thread that runs it: open, nothing asked yet. A cancel
  // that comes before that thread starts the operation is taken and ends it.
  void Open() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_bOpen = true;
    m_bCancelled = false;
    m_bStartHeld = m_bHoldingStarts;
  }
  // The operation starts: once the command thread lets a start it posted go, opens it unless
  // its post did, keeping a cancel taken since then.
  void Begin() {
    std::unique_lock<std::mutex> lock(m_Lock);
    m_Released.wait(lock, [this] { return !m_bStartHeld; });
    if (m_bOpen) return;
    m_bOpen = true;
    m_bCancelled = false;
  }
  // The command thread takes a command: an operation it posts meanwhile waits in Begin.
  void HoldStarts() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_bHoldingStarts = true;
  }
  // The command's answer is written (or never will be): an operation it posted may begin.
  // `cancelQueued` is asked only when one was posted; when it finds the host's cancel waiting,
  // the operation takes it now and begins cancelled.
  void ReleaseStarts(const std::function<bool()>& cancelQueued) {
    bool held = false;
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      held = m_bStartHeld;
    }
    // Only this thread lets a held operation go: it is still open and waiting.
    const bool cancel = held && cancelQueued && cancelQueued();
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      if (cancel && m_bOpen) m_bCancelled = true;
      m_bHoldingStarts = false;
      m_bStartHeld = false;
    }
    m_Released.notify_all();
  }
  // The host's cancel: true when an open operation took it.
  bool Cancel() {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_bOpen) m_bCancelled = true;
    return m_bOpen;
  }
  // The operation's point of no return: false when a cancel was taken (the operation ends
  // cancelled); closed either way.
  bool Close() {
    bool cancelled = false;
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      cancelled = m_bCancelled;
      m_bOpen = false;
      m_bCancelled = false;
      // A post that no thread took is over: nothing waits for its release.
      m_bStartHeld = false;
    }
    m_Released.notify_all();
    return !cancelled;
  }
  // A cancel taken, or the thread that runs the operations asked to quit: every wait ends.
  bool Requested() {
    BaseThread* stop = m_pStopSource.load();
    if (stop != nullptr && stop->IsQuitRequested()) return true;
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_bCancelled;
  }
  // The thread whose quit request ends the operation's waits; null for none.
  void SetStopSource(BaseThread* thread) { m_pStopSource.store(thread); }
  // Clears the source only when it is still this thread.
  void ClearStopSource(BaseThread* thread) { m_pStopSource.compare_exchange_strong(thread, nullptr); }

 private:
  std::mutex m_Lock;
  std::condition_variable m_Released;
  bool m_bOpen = false;
  bool m_bCancelled = false;
  bool m_bHoldingStarts = false;  // the command thread handles a command
  bool m_bStartHeld = false;      // an operation it posted waits for its release
  std::atomic<BaseThread*> m_pStopSource{nullptr};
};
