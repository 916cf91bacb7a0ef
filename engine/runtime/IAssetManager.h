// The host's asset manager: the spoof model and the device configuration text from memory
// instead of from files. The host owns it; the engine never frees it.
#pragma once

#include <cstdint>

class IAssetManager {
 public:
  virtual unsigned char* GetSpoofModelData() = 0;
  virtual uint32_t GetSpoofModelSize() = 0;
  virtual const char* GetConfigData() = 0;
  virtual uint32_t GetConfigSize() = 0;

 protected:
  ~IAssetManager() = default;
};
