// The engine's wiring hub: for the one sensor line the engine runs, it owns the board
// support, the command executive, the data store, the application state, the thread registry,
// the identification manager and the line configuration. Everything else reaches them through
// ISensorInstance::GetInstance() and a getter.
#pragma once

#include "engine/core/QNMemoryBase.h"

class IXServiceProvider;
class Configuration;
class DataMgr;
class AppStateObserver;
class IBSP;
class IStreamBSP;
class CmdExecutive;
class CmdTransceiver;
class IThreadObserver;
class IdentificationMgr;

class ISensorInstance {
 public:
  virtual ~ISensorInstance() = default;
  virtual bool Initialize(IXServiceProvider* provider, Configuration* configuration) = 0;
  virtual DataMgr* GetDataMgr() = 0;
  virtual AppStateObserver* GetAppStateObserver() = 0;
  virtual IBSP* GetBSP() = 0;
  virtual IStreamBSP* GetStreamBSP() = 0;
  virtual CmdExecutive* GetCmdExecutive() = 0;
  virtual CmdTransceiver* GetCmdTransceiver() = 0;
  virtual IThreadObserver* GetThreadObserver() = 0;
  virtual IdentificationMgr* GetIdentificationMgr() = 0;
  virtual Configuration* GetConfiguration() = 0;
  virtual IXServiceProvider* GetServiceProvider() = 0;

  // The singleton, created empty on first use (and again after Destroy).
  static ISensorInstance* GetInstance();
  static void Destroy();
};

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
  CmdExecutive* GetCmdExecutive() override { return m_pCmdExecutive; }
  // Never set: the command pipe owns the transceiver.
  CmdTransceiver* GetCmdTransceiver() override { return m_pCmdTransceiver; }
  IThreadObserver* GetThreadObserver() override { return m_pThreadObserver; }
  IdentificationMgr* GetIdentificationMgr() override { return m_pIdentificationMgr; }
  Configuration* GetConfiguration() override { return m_pConfiguration; }
  IXServiceProvider* GetServiceProvider() override { return m_pServiceProvider; }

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
