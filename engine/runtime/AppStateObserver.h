// The engine's one operation state: the image servers advance it as an operation runs, the
// command layer reads it to refuse or pace commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/runtime/BaseMutex.h"
#include "engine/runtime/QNMemoryBase.h"
#include "engine/runtime/QNSync.h"

class IXServiceProvider;

// Values 0 to 23 are the image servers' steps; the ones the core itself gives a meaning:
enum ApplicationState : uint32_t {
  APP_STATE_IDLE = 0,
  APP_STATE_MACRO_POSTED = 2,
  APP_STATE_KEEP = 10,  // "keep the current state" marker of the macro messages, never stored
};

class IAppListener {
 public:
  virtual void OnAppStateChanged(ApplicationState state) = 0;

 protected:
  ~IAppListener() = default;
};

// Asked to refresh the operation status before the state is read (the identification
// manager, once the sensor instance wires it).
class IAppStatusRefresh {
 public:
  virtual void RefreshSystemStatus() = 0;

 protected:
  ~IAppStatusRefresh() = default;
};

class AppStateObserver : public QN::MemoryBase_1 {
 public:
  explicit AppStateObserver(IXServiceProvider* provider);
  ~AppStateObserver();
  AppStateObserver(const AppStateObserver&) = delete;
  AppStateObserver& operator=(const AppStateObserver&) = delete;

  void SetAppState(ApplicationState state);
  // Stores the state, then calls the listeners outside the semaphore; gives true.
  bool NotifyEvent(ApplicationState state);
  ApplicationState GetAppState();
  void Subscribe(IAppListener* listener);
  void Unsubscribe(IAppListener* listener);
  bool ReportMacroCmdBrokerState(bool busy);
  bool GetMacroCmdBrokerState() const { return m_bMacroBrokerBusy.load(); }
  int32_t GetBusyCount() const { return m_nBusyCount.load(); }
  uint32_t GetCommGovernorTimeout();

  // Set once while the sensor instance wires its objects, before any thread reads the state.
  void SetStatusRefresh(IAppStatusRefresh* refresh) { m_pStatusRefresh = refresh; }

 private:
  ApplicationState m_State = APP_STATE_IDLE;
  std::vector<IAppListener*> m_Listeners;
  // Read and written from several threads.
  std::atomic<int32_t> m_nBusyCount{0};
  std::atomic<bool> m_bMacroBrokerBusy{false};
  BaseSemaphore m_Semaphore;
  // Guards the listener list, which Subscribe may change while a notification runs.
  BaseMutex m_ListenerMutex;
  IAppStatusRefresh* m_pStatusRefresh = nullptr;
};
