// The engine's wiring hub: it owns what ISensorInstance hands out for the one sensor line the
// engine runs, and the command layer's parts.
#pragma once

#include "engine/runtime/QNMemoryBase.h"
#include "engine/usb/ISensorInstance.h"

class CmdExecutive;
class CmdTransceiver;
class IdentificationMgr;

class SensorInstance : public ISensorInstance, public QN::MemoryBase_1 {
 public:
  SensorInstance() = default;
  ~SensorInstance() override;
  SensorInstance(const SensorInstance&) = delete;
  SensorInstance& operator=(const SensorInstance&) = delete;

  bool Initialize(IXServiceProvider* provider, Configuration* configuration) override;
  DataMgr* GetDataMgr() override { return m_pDataMgr; }
  AppStateObserver* GetAppStateObserver() override { return m_pAppStateObserver; }
  IBSP* GetBSP() override { return m_pBSP; }
  IStreamBSP* GetStreamBSP() override { return m_pStreamBSP; }
  CmdExecutive* GetCmdExecutive() { return m_pCmdExecutive; }
  // Never set: the command pipe owns the transceiver.
  CmdTransceiver* GetCmdTransceiver() { return m_pCmdTransceiver; }
  IThreadObserver* GetThreadObserver() override { return m_pThreadObserver; }
  IdentificationMgr* GetIdentificationMgr() { return m_pIdentificationMgr; }
  Configuration* GetConfiguration() override { return m_pConfiguration; }
  IXServiceProvider* GetServiceProvider() override { return m_pServiceProvider; }

  // The one instance, created empty on first use (and again after Destroy).
  static SensorInstance* GetInstance();
  static void Destroy();

  static SensorInstance* m_pInstance;

 private:
  bool OpenSensor();
  bool OpenBoard();
  bool OpenStreamBoard();
  // Destroys what Initialize built after the provider and configuration were stored.
  void TearDownWiring();
  void DestroyThreadObserver();

  IBSP* m_pBSP = nullptr;
  IStreamBSP* m_pStreamBSP = nullptr;
  CmdExecutive* m_pCmdExecutive = nullptr;
  DataMgr* m_pDataMgr = nullptr;
  AppStateObserver* m_pAppStateObserver = nullptr;
  CmdTransceiver* m_pCmdTransceiver = nullptr;
  IThreadObserver* m_pThreadObserver = nullptr;
  IdentificationMgr* m_pIdentificationMgr = nullptr;
  Configuration* m_pConfiguration = nullptr;
  IXServiceProvider* m_pServiceProvider = nullptr;
};
