// The device-level side of the sensor commands: board EEPROM data, user tag, GPIO and LEDs,
// options, stored images by type, and the instructions (message 0x2001) that hand capture
// work to the image server. CmdExecutive serves the lines on their own board (IBSP),
// ISCmdExecutive the SA lines on the stream board (IStreamBSP). Results: 0 success, 1 not
// supported, 2 board refused, 3 out of memory or store refused, 4 bad parameter, 5 busy or
// hand-over failed.
#pragma once

#include <cstdint>

#include "engine/core/OpStatus.h"
#include "engine/identification/FIRecordAPI.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/DeviceRecords.h"
#include "engine/runtime/HostEnums.h"
#include "engine/runtime/QNMemoryBase.h"

struct ThreadMessage;
struct _K600_FILE;

enum _K600_LED_CONTROL : uint32_t {};
enum _K600_VID_STREAM_MODE : uint32_t {};

// Instruction codes of message 0x2001.
constexpr uint32_t kImageServerInstruction = 0x2001;
constexpr uint16_t kInstrMatch = 4;
constexpr uint16_t kInstrVidStream = 6;
constexpr uint16_t kInstrArmTrigger = 71;
constexpr uint16_t kInstrSetLED = 84;
constexpr uint16_t kInstrProcess = 87;
constexpr uint16_t kInstrTest = 88;
// The frame-acquisition thread's debug-stack option.
constexpr uint32_t kVdmaDebugStackOption = 0x2008;

class CmdExecutive : public QN::MemoryBase_1 {
 public:
  static constexpr uint32_t kMetricsSize = 131072;

  CmdExecutive() = default;
  virtual ~CmdExecutive();
  CmdExecutive(const CmdExecutive&) = delete;
  CmdExecutive& operator=(const CmdExecutive&) = delete;

  virtual bool Initialize() { return true; }
  virtual uint32_t GetSerialNumber(uint32_t& serial);
  virtual uint32_t SetLED(_K600_LED_CONTROL code);
  virtual uint32_t SetOption(_K600_OPTION_TYPE option, const unsigned char* data, uint32_t size);
  virtual uint32_t SetEEPROM(_JZ50_EEPROM_DATA* record);
  virtual _JZ50_EEPROM_DATA* GetEEPROM();
  virtual _JZ50_EEPROM_DATA_R66* GetEEPROM_R66();
  virtual uint32_t SetEEPROM(_JZ50_EEPROM_DATA_R66* record);
  virtual uint32_t GetImage(_K600_IMAGE_TYPE type, unsigned char** out, uint32_t& size,
                            uint32_t frameIndex);
  virtual uint32_t SetImage(_K600_IMAGE_TYPE type, const unsigned char* bytes, uint32_t size);
  virtual uint32_t ReadUserTag(char** out, uint16_t& length);
  virtual uint32_t WriteUserTag(char* bytes, uint16_t length);
  virtual _KZ50_DSM_EEPROM_DATA* GetDSM_EEPROM();
  virtual uint32_t SetDSM_EEPROM(_KZ50_DSM_EEPROM_DATA* record);
  virtual uint32_t SetGPIO(uint8_t bits);
  virtual uint32_t GetGPIO() { return 0; }
  // Accepted and discarded: the device keeps no records of this kind.
  virtual uint32_t SetRecord(uint32_t type, uint32_t size, const unsigned char* bytes);
  // No file system stands behind the file family: every operation reports failure (2) and no
  // name ever becomes a path. The write fails too rather than report storing nothing.
  uint32_t File_Read(_K600_FILE* descriptor, const char* name, unsigned char** data, uint32_t* size);
  uint32_t File_Write(_K600_FILE* descriptor, const char* name, const unsigned char* data,
                      uint32_t size);
  uint32_t File_CD(const char* name, uint32_t length);
  uint32_t File_GetCwd(char* name, uint32_t& length);
  uint32_t File_FindFirst(char* name, uint32_t& length, _K600_FILE* descriptor);
  uint32_t File_FindNext(char* name, uint32_t& length, _K600_FILE* descriptor);
  uint32_t File_Delete(const char* name, uint32_t length, uint32_t attribute);
  uint32_t File_Format_Volume();

  // An instruction for the image server: {code, data size}, 4 zero bytes, 64-bit data.
  ThreadMessage* CreateImageServerMessage(uint16_t instruction, uint64_t data, uint32_t dataSize);
  // An arm that starts a run (on, finger detect, barcode) makes the acquisition read busy from
  // its post until the image server takes it, also after a wait that ran out (5).
  uint32_t SetTrigger(_K600_TRIGGER_MODE mode);
  uint32_t SetVidStreamMode(_K600_VID_STREAM_MODE mode);
  _K600_ACQ_STATUS_TYPE GetAcqStatus();
  uint32_t Match(uint32_t& score, int& spoofScore);
  uint32_t PostProcess(const unsigned char* bytes, uint32_t size);
  uint32_t SetProbeTemplate(const unsigned char* bytes, uint32_t size);
  uint32_t SetGalleryTemplate(const unsigned char* bytes, uint32_t size);
  uint32_t GetFIRImage(_K600_FIR_RECORD_TYPE type, _K600_FINGER_PALM_POSITION position,
                       unsigned char** out, uint32_t* size);
  uint32_t Truncate378(uint32_t maximumSize, const unsigned char* tmpl, uint32_t templateSize,
                       unsigned char* output, uint32_t& outputSize);
  void Clear();

  // The limit of the blocking match and process hand-overs to the image server.
  static constexpr uint32_t kInstructionTimeoutMs = 30000;

 protected:
  // Native size N of the line as this class counts it.
  virtual std::size_t NativeSize();
  // Serves the types both classes share; false when the type is not one of them.
  bool GetSharedImage(uint32_t type, unsigned char** out, uint32_t& size);
  bool EncodeCompositeWSQ(unsigned char** out, uint32_t& size);
  unsigned char* MetricsBuffer();
  // The spoof feature vectors, with the last spoof score appended when asked.
  unsigned char* FeatureBuffer(bool withScore, uint32_t& size);
  // Queues without waiting; frees the message when no thread of the type takes it.
  static bool Post(uint32_t threadType, ThreadMessage* message);
  static bool PostBlocking(uint32_t threadType, ThreadMessage* message, uint32_t timeoutMs);
  bool IsTellisBoard();

 private:
  unsigned char* m_pMetrics = nullptr;
  float* m_pFeatures = nullptr;
};

class ISCmdExecutive : public CmdExecutive {
 public:
  uint32_t GetSerialNumber(uint32_t& serial) override;
  uint32_t SetLED(_K600_LED_CONTROL code) override;
  uint32_t SetOption(_K600_OPTION_TYPE option, const unsigned char* data, uint32_t size) override;
  uint32_t SetEEPROM(_JZ50_EEPROM_DATA* record) override;
  _JZ50_EEPROM_DATA* GetEEPROM() override { return nullptr; }
  _JZ50_EEPROM_DATA_R66* GetEEPROM_R66() override;
  uint32_t SetEEPROM(_JZ50_EEPROM_DATA_R66* record) override;
  uint32_t GetImage(_K600_IMAGE_TYPE type, unsigned char** out, uint32_t& size,
                    uint32_t frameIndex) override;
  uint32_t SetImage(_K600_IMAGE_TYPE, const unsigned char*, uint32_t) override { return 1; }
  uint32_t ReadUserTag(char** out, uint16_t& length) override;
  uint32_t WriteUserTag(char* bytes, uint16_t length) override;
  _KZ50_DSM_EEPROM_DATA* GetDSM_EEPROM() override;
  uint32_t SetDSM_EEPROM(_KZ50_DSM_EEPROM_DATA* record) override;
  uint32_t SetGPIO(uint8_t) override { return 1; }

 protected:
  std::size_t NativeSize() override;
};
