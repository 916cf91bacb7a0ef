// The configuration of the sensor line the engine drives: the records the host reads with
// GET_CMD and GET_CONFIG, the identification settings, the start-up texts and, where the line
// needs them, the calibration area and the spoof model.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/runtime/DeviceRecords.h"
#include "engine/runtime/QNMemoryBase.h"
#include "engine/runtime/sensor_lines.h"

class IAssetManager;

// Size of the spoof model buffer and the largest model file the engine takes.
constexpr uint32_t kSpoofModelBufferSize = 262144;
// Size of the Tellis lines' calibration area.
constexpr uint32_t kCalibrationAreaSize = 1520;
// How long a video line waits for each frame of its sensor's stream.
constexpr uint32_t kSensorFrameWaitMs = 200;

class Configuration : public QN::MemoryBase_1 {
 public:
  virtual ~Configuration() = default;
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  virtual SensorType GetSensorType() = 0;
  // Stores the four texts and loads the line's extra data; false when that fails.
  virtual bool Initialize(const char* connectionPipeName, const char* servicePipeName,
                          const char* sensorUsbIndex, const char* sensorDeviceId) = 0;
  virtual void CreateDefaultConfiguration() = 0;

  // The line's configuration for a sensor type; null for a type no line has.
  static Configuration* Create(SensorType sensor);

  _K600_INTERFACE_COMMAND_TYPE* GetInterfaceCommand() { return &m_Command; }
  _K600_INTERFACE_CONFIGURATION_TYPE* GetInterfaceConfiguration() { return &m_Config; }
  _JZ50_ID_PARAMETERS* GetIDParameters() { return &m_IDParameters; }
  uint32_t GetIDConfigValue() const { return m_nIDConfigValue; }
  uint32_t GetMaxUserFingersPerIdentifyDB() const { return m_nMaxUserFingersPerIdentifyDB; }
  void SetMaxUserFingersPerIdentifyDB(uint32_t value) { m_nMaxUserFingersPerIdentifyDB = value; }
  uint32_t GetMaxTemplatesPerVerifyDB() const { return m_nMaxTemplatesPerVerifyDB; }
  void SetMaxTemplatesPerVerifyDB(uint32_t value) { m_nMaxTemplatesPerVerifyDB = value; }
  bool GetLatentDetection() const { return m_bLatentDetection; }
  void SetLatentDetection(bool on) { m_bLatentDetection = on; }
  bool GetFingerLift() const { return m_bFingerLift; }
  const std::string& GetIDDBDirectory() const { return m_strIDDBDirectory; }
  void SetIDDBDirectory(const std::string& folder) { m_strIDDBDirectory = folder; }
  const std::string& GetConnectionPipeName() const { return m_strConnectionPipeName; }
  const std::string& GetServicePipeName() const { return m_strServicePipeName; }
  const std::string& GetSensorUsbIndex() const { return m_strSensorUsbIndex; }
  const std::string& GetSensorDeviceId() const { return m_strSensorDeviceId; }
  IAssetManager* GetAssetManager() const { return m_pAssetManager; }
  void SetAssetManager(IAssetManager* manager) { m_pAssetManager = manager; }

  // The deployment's USB identity of the sensor; the defaults are the generated stand-ins.
  void SetDeviceIdentity(uint16_t vendorId, uint16_t productId, uint16_t hardwareRev);

  // Each of the video thread's waits for a frame (two in a row that run out end the stream).
  // A simulated sensor that shares the CPU with the engine is given a longer one. The thread
  // reads it at every wait, so it may be set while the line runs; 0 restores the sensor's.
  uint32_t GetFrameWaitMs() const { return m_nFrameWaitMs.load(); }
  void SetFrameWaitMs(uint32_t ms) { m_nFrameWaitMs.store(ms != 0 ? ms : kSensorFrameWaitMs); }

 protected:
  Configuration();

  struct LineDefaults {
    uint16_t productId;
    uint16_t hardwareRev;
    uint16_t fwClass;
    uint16_t planes;
    uint16_t nativeX, nativeY, nativeDpi;
    uint16_t compositeX, compositeY;
    const char* idDbDirectory;
  };
  void WriteDefaults(const LineDefaults& line);
  void StoreTexts(const char* connectionPipeName, const char* servicePipeName,
                  const char* sensorUsbIndex, const char* sensorDeviceId);

 private:
  _K600_INTERFACE_COMMAND_TYPE m_Command;
  _K600_INTERFACE_CONFIGURATION_TYPE m_Config;
  _JZ50_ID_PARAMETERS m_IDParameters;
  uint32_t m_nIDConfigValue = 0;
  uint32_t m_nMaxUserFingersPerIdentifyDB = 0;
  uint32_t m_nMaxTemplatesPerVerifyDB = 0;
  bool m_bLatentDetection = false;
  bool m_bFingerLift = false;
  std::atomic<uint32_t> m_nFrameWaitMs{kSensorFrameWaitMs};
  std::string m_strIDDBDirectory;
  std::string m_strConnectionPipeName;
  std::string m_strServicePipeName;
  std::string m_strSensorUsbIndex;
  std::string m_strSensorDeviceId;
  IAssetManager* m_pAssetManager = nullptr;
};

// A spoof model held in the line configuration's fixed buffer.
class SpoofModelBuffer {
 public:
  SpoofModelBuffer();
  void Clear();
  // Reads the whole file; false when it cannot be opened or read, or does not fit.
  bool LoadFile(const std::string& path);
  // Copies size bytes; false (nothing copied) for null data with a size, or an oversized model.
  bool LoadBytes(const unsigned char* data, uint32_t size);
  const unsigned char* Data() const { return m_Data; }
  uint32_t Size() const { return m_nSize; }

 private:
  unsigned char m_Data[kSpoofModelBufferSize];
  uint32_t m_nSize = 0;
};

// What the two Tellis lines share: the calibration area and a model file read at start.
class TellisLineConfiguration : public Configuration {
 public:
  bool Initialize(const char* connectionPipeName, const char* servicePipeName,
                  const char* sensorUsbIndex, const char* sensorDeviceId) override;
  // False for null data or more than the calibration area holds; the area is then unchanged.
  bool SetCALData(const unsigned char* data, uint32_t size);
  void SetDPI(uint16_t dpi);
  const unsigned char* GetCALData() const { return m_CalData; }
  const SpoofModelBuffer& GetSpoofModel() const { return m_SpoofModel; }

 protected:
  TellisLineConfiguration();

 private:
  unsigned char m_CalData[kCalibrationAreaSize];
  SpoofModelBuffer m_SpoofModel;
};

class TellisConfiguration final : public TellisLineConfiguration {
 public:
  TellisConfiguration();
  SensorType GetSensorType() override { return SensorType::Tellis; }
  void CreateDefaultConfiguration() override;
};

class TellisSAConfiguration final : public TellisLineConfiguration {
 public:
  TellisSAConfiguration();
  SensorType GetSensorType() override { return SensorType::TellisSA; }
  void CreateDefaultConfiguration() override;
};

class QuenbyConfiguration final : public Configuration {
 public:
  QuenbyConfiguration();
  SensorType GetSensorType() override { return SensorType::Quenby; }
  bool Initialize(const char* connectionPipeName, const char* servicePipeName,
                  const char* sensorUsbIndex, const char* sensorDeviceId) override;
  void CreateDefaultConfiguration() override;
};

class QuenbySAConfiguration final : public Configuration {
 public:
  QuenbySAConfiguration();
  SensorType GetSensorType() override { return SensorType::QuenbySA; }
  bool Initialize(const char* connectionPipeName, const char* servicePipeName,
                  const char* sensorUsbIndex, const char* sensorDeviceId) override;
  void CreateDefaultConfiguration() override;
  // From the asset manager when there is one, else from the model file.
  bool ReadSpoofModel();
  const SpoofModelBuffer& GetSpoofModel() const { return m_SpoofModel; }

 private:
  SpoofModelBuffer m_SpoofModel;
};

// Test-only: the folder the model files are read from (null restores the default). Not exported.
void SetSpoofModelFolderForTest(const char* folder);
