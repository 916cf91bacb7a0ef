/*
 * Keeps one state value behind a semaphore and the listener list behind a separate mutex. A
 * notification stores the state, copies the list, then calls the listeners from the copy. Reading
 * the state first runs the refresh object, when one is set.
 */
#include "engine/runtime/AppStateObserver.h"

#include <algorithm>

AppStateObserver::AppStateObserver(IXServiceProvider* provider)
    : m_Listeners(1, nullptr), m_Semaphore(provider) {
  m_Semaphore.InitializeSemaphore(1, 1, nullptr, false);
}

AppStateObserver::~AppStateObserver() { m_Semaphore.CloseHandle(); }

void AppStateObserver::SetAppState(ApplicationState state) {
  m_Semaphore.Acquire();
  m_State = state;
  m_Semaphore.Release();
}

bool AppStateObserver::NotifyEvent(ApplicationState state) {
  SetAppState(state);
  std::vector<IAppListener*> listeners;
  {
    BaseMutexLock lock(m_ListenerMutex);
    listeners = m_Listeners;
  }
  // Outside every lock: a listener may read the state or change the subscriptions.
  for (IAppListener* listener : listeners)
    if (listener != nullptr) listener->OnAppStateChanged(state);
  return true;
}

ApplicationState AppStateObserver::GetAppState() {
  // The manager's status lock comes before this semaphore, never after it.
  if (m_pStatusRefresh != nullptr) m_pStatusRefresh->RefreshSystemStatus();
  m_Semaphore.Acquire();
  const ApplicationState state = m_State;
  m_Semaphore.Release();
  return state;
}

void AppStateObserver::Subscribe(IAppListener* listener) {
  BaseMutexLock lock(m_ListenerMutex);
  m_Listeners.push_back(listener);
}

// Removes the first match only, so a listener subscribed twice stays subscribed once. A
// notification that has already copied the list can still call the removed listener, which must
// outlive that call.
void AppStateObserver::Unsubscribe(IAppListener* listener) {
  BaseMutexLock lock(m_ListenerMutex);
  const auto it = std::find(m_Listeners.begin(), m_Listeners.end(), listener);
  if (it != m_Listeners.end()) m_Listeners.erase(it);
}

bool AppStateObserver::ReportMacroCmdBrokerState(bool busy) {
  m_bMacroBrokerBusy.store(busy);
  return true;
}

uint32_t AppStateObserver::GetCommGovernorTimeout() {
  static constexpr uint32_t kTimeouts[11] = {50, 50, 16, 50, 50, 50, 0, 0, 0, 0, 50};
  m_Semaphore.Acquire();
  const uint32_t state = m_State;
  m_Semaphore.Release();
  // State 3 gives kTimeouts[2], which is 16; state 0 and states above 11 give 0 without indexing
  // the table.
  return state >= 1 && state <= 11 ? kTimeouts[state - 1] : 0;
}
