// What the boards and image servers reach of the engine's wiring hub for the one sensor line
// the engine runs: the board support, the data store, the application state, the thread
// registry and the line configuration, each through a getter. An object below the command
// layer is handed the instance it belongs to (a board's GetSensorInstance, an image server's
// instance); the command layer's own parts and the one instance itself are the hub's
// (engine/core/SensorInstance.h).
#pragma once

class IXServiceProvider;
class Configuration;
class DataMgr;
class AppStateObserver;
class IBSP;
class IStreamBSP;
class IThreadObserver;

class ISensorInstance {
 public:
  virtual ~ISensorInstance() = default;
  virtual bool Initialize(IXServiceProvider* provider, Configuration* configuration) = 0;
  virtual DataMgr* GetDataMgr() = 0;
  virtual AppStateObserver* GetAppStateObserver() = 0;
  virtual IBSP* GetBSP() = 0;
  virtual IStreamBSP* GetStreamBSP() = 0;
  virtual IThreadObserver* GetThreadObserver() = 0;
  virtual Configuration* GetConfiguration() = 0;
  virtual IXServiceProvider* GetServiceProvider() = 0;
};
