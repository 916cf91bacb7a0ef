// The device configuration file "QNDevConfig.xml": read from the configuration folder or
// from the host's asset text, then applied to the sensor line's configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/runtime/QNMemoryBase.h"

class Configuration;
namespace tinyxml2 {
class XMLElement;
}

class QNDeviceConfig : public QN::MemoryBase_1 {
 public:
  // Longest path a file name is composed into, terminator included.
  static constexpr std::size_t kPathCapacity = 260;
  // The log folder field, terminator included.
  static constexpr std::size_t kLogFolderCapacity = 260;

  // The values of the file, at their defaults until a read sets them.
  struct Settings {
    std::string version = "4.00";
    int32_t spoofEnabled = 1;
    int32_t extractorEnabled = 1;
    int32_t defaultTimeout = 0;
    int32_t templateFormat = 1;
    bool presenceDetection = true;
    bool latentDetection = true;
    bool latentDetectionRead = false;  // without the element the line's own default stays
    std::string idDbLocation = "/usr/local/Corvel/Opalyne/var/lib/IDDB";
    int32_t securityLevel = 0;
    int32_t maxUserFingersPerIdentifyDB = 4000;
    int32_t maxTemplatesPerVerifyDB = 200000;
    bool interEnrlMatching = true;
    bool duplicateCheck = false;
    bool matchAll = false;
    bool spoofEnrollment = false;
    bool spoofVerification = false;
    bool spoofIdentification = false;
    bool ydsLoggingEnabled = false;
    bool qnLoggingEnabled = false;
    int32_t maxLogFileSize = 100;
    int32_t maxMsgQSize = 500;
    int32_t reserved = 0;
    int32_t severityLevel = 1537;
  };

  QNDeviceConfig();

  // The named file in the configuration folder ("DefaultQNDevConfig.xml": the default folder).
  bool ReadConfigFile(const char* fileName);
  // Exactly length bytes of XML text; null text or length 0 fails.
  bool ReadConfigStream(const char* text, uint32_t length);
  bool LoadDefaultConfig();

  // Copy the folder text and its terminator into buffer; false for a null buffer, an unset
  // folder or a text that does not fit capacity (the buffer is then untouched).
  bool GetConfigFolder(char* buffer, std::size_t capacity) const;
  bool GetHexFolder(char* buffer, std::size_t capacity) const;
  bool GetLogFolder(char* buffer, std::size_t capacity) const;
  // False (folder unchanged) for null or a text that does not fit the log folder field.
  bool SetLogFolder(const char* folder);

  const Settings& GetSettings() const { return m_Settings; }
  // The identification flags the settings stand for.
  uint32_t IDFlags() const;
  // Writes the settings into the line's configuration, in the order the engine applies them.
  void ApplyTo(Configuration& configuration) const;

 private:
  bool Parse(const char* text, std::size_t length);
  bool ReadGeneral(const tinyxml2::XMLElement& section);
  bool ReadIDConfig(const tinyxml2::XMLElement& section);
  bool ReadQNLogger(const tinyxml2::XMLElement& section);

  std::string m_strConfigFolder;
  std::string m_strDefaultConfigFolder;
  std::string m_strHexFolder;
  std::string m_strLogFolder;
  Settings m_Settings;
};

// Test-only: the configuration folder and the default-configuration folder of readers built
// from now on (null restores a default). Not exported.
void SetDeviceConfigFoldersForTest(const char* configFolder, const char* defaultFolder);
