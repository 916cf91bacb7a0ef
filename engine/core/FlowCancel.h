// Whether the running identification operation is to end early: a cancel from the host, or
// the engine stopping. An operation opens it when it starts and closes it once its captures
// are over, before its result can last (an enrolment stored). A cancel is taken only while it
// is open, so a cancel answered as taken always ends the operation as cancelled, and an
// operation past that point finishes, refusing a late cancel as before.
#pragma once

#include <atomic>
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
  }
  // The operation starts: opens it unless its post did, keeping a cancel taken since then.
  void Begin() {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_bOpen) return;
    m_bOpen = true;
    m_bCancelled = false;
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
    std::lock_guard<std::mutex> lock(m_Lock);
    const bool cancelled = m_bCancelled;
    m_bOpen = false;
    m_bCancelled = false;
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
  bool m_bOpen = false;
  bool m_bCancelled = false;
  std::atomic<BaseThread*> m_pStopSource{nullptr};
};
