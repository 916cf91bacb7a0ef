// The one table of the four sensor lines and of the numberings each line has. Every
// numbering is its own enum type, so a value of one can never pass for a value of another.
#pragma once

#include <cstdint>
#include <cstring>

// The "-D" start argument's line number (the boot parameters' sensor type).
enum class DeviceType : uint32_t { None = 0, Quenby = 3, Tellis = 4, QuenbySA = 5, TellisSA = 6 };

// Configuration::GetSensorType; the board-support factories and the data manager choose by it.
enum class SensorType : uint16_t {
  None = 0,
  Quenby = 1024,
  Tellis = 1025,
  QuenbySA = 1028,
  TellisSA = 1031,
};

// The line selector of the image processing interface.
enum class QNPROC_OPAL_SENSOR_TYPE : uint32_t { Quenby = 0, Tellis = 1, QuenbySA = 2 };

// The sensor type the identification database picks its default parameters by.
enum class _K600_SENSOR_TYPE : uint32_t {
  None = 0,
  Quenby = 3,
  Tellis = 4,
  TellisCRSN = 5,  // the Tellis board whose calibration carries the CRSN block
  QuenbySA = 10,
};

// Hardware_Rev of the Tellis board with the CRSN block.
constexpr uint16_t kCrsnHardwareRev = 371;

struct SensorLine {
  const char* deviceArg;  // value of "-D"
  DeviceType device;
  SensorType sensor;
  bool hasProcessing;
  QNPROC_OPAL_SENSOR_TYPE processing;  // meaningful only when hasProcessing
  _K600_SENSOR_TYPE k600;
  _K600_SENSOR_TYPE k600Crsn;  // when Hardware_Rev is kCrsnHardwareRev
  const char* board;
  const char* server;
  int scoreTable;         // matcher score transform table; 0 when the line matches nothing
  const char* modelFile;  // spoof model file read at start; null for the built-in model
};

constexpr SensorLine kSensorLines[] = {
    {"Tellis", DeviceType::Tellis, SensorType::Tellis, true, QNPROC_OPAL_SENSOR_TYPE::Tellis,
     _K600_SENSOR_TYPE::Tellis, _K600_SENSOR_TYPE::TellisCRSN, "K70BSP",
     "TellisImageServerCntThread", 3, "eSPM_1.bin"},
    {"Quenby", DeviceType::Quenby, SensorType::Quenby, true, QNPROC_OPAL_SENSOR_TYPE::Quenby,
     _K600_SENSOR_TYPE::Quenby, _K600_SENSOR_TYPE::Quenby, "R70BSP",
     "QuenbyImageServerCntThread", 2, nullptr},
    {"R50", DeviceType::QuenbySA, SensorType::QuenbySA, true, QNPROC_OPAL_SENSOR_TYPE::QuenbySA,
     _K600_SENSOR_TYPE::QuenbySA, _K600_SENSOR_TYPE::QuenbySA, "IR50BSP",
     "QuenbySAImageServerCntThread", 1, "eMSPM.bin"},
    {"Tellis-10", DeviceType::TellisSA, SensorType::TellisSA, false,
     QNPROC_OPAL_SENSOR_TYPE::Quenby, _K600_SENSOR_TYPE::None, _K600_SENSOR_TYPE::None, "IK70BSP",
     "TellisSAImageServerCntThread", 0, "eSPM_1.bin"},
};

// The row of a "-D" value; null when the value names no line.
inline const SensorLine* FindSensorLineByArg(const char* arg) {
  if (arg == nullptr) return nullptr;
  for (const SensorLine& line : kSensorLines)
    if (std::strcmp(line.deviceArg, arg) == 0) return &line;
  return nullptr;
}

inline const SensorLine* FindSensorLine(DeviceType device) {
  for (const SensorLine& line : kSensorLines)
    if (line.device == device) return &line;
  return nullptr;
}

inline const SensorLine* FindSensorLine(SensorType sensor) {
  for (const SensorLine& line : kSensorLines)
    if (line.sensor == sensor) return &line;
  return nullptr;
}

inline _K600_SENSOR_TYPE K600SensorType(const SensorLine& line, uint16_t hardwareRev) {
  return hardwareRev == kCrsnHardwareRev ? line.k600Crsn : line.k600;
}
