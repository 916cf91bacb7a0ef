// What the stages reach of the engine's wiring hub: for the one sensor line the engine runs,
// the board support, the command executive, the data store, the application state, the thread
// registry, the identification manager and the line configuration, each through a getter.
// Below the command layer an object is handed the instance it belongs to (a board's
// GetSensorInstance, an image server's instance); only the command layer, which builds the
// hub on top of every stage, takes the one instance through GetInstance().
#pragma once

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
