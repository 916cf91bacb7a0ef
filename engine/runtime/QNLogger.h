// The engine log: a text file written by a thread of its own, and, once enabled, a double
// buffer of binary "QNLM" records that also holds structures and images.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "engine/runtime/BaseMutex.h"
#include "engine/runtime/QNMemoryBase.h"
#include "engine/runtime/QNThread.h"

enum QNLoggerLevel : uint32_t {
  QNLoggerTrace = 0x600,
  QNLoggerDebug = 0x601,
  QNLoggerInfo = 0x602,
  QNLoggerWarning = 0x603,
  QNLoggerError = 0x604,
  QNLoggerFatal = 0x605,
};

enum Image_Type : uint32_t;

class IQNLogger {
 public:
  virtual void Init(int32_t value) = 0;
  virtual void UpdateConfiguration() = 0;
  virtual void ConnectToServer() = 0;
  virtual void Enable() = 0;
  virtual void Disable() = 0;
  virtual void Log_String(QNLoggerLevel level, const char* file, const char* text) = 0;
  virtual void Log_Image(QNLoggerLevel level, const char* file, Image_Type type,
                         const unsigned char* pixels, int16_t width, int16_t height) = 0;
  virtual void Log_Struct(QNLoggerLevel level, const char* file, uint32_t structId,
                          const void* data, uint32_t byteCount) = 0;

 protected:
  ~IQNLogger() = default;
};

// Writes the text log; queue order is file order.
class fileLogger : public BaseThread {
 public:
  explicit fileLogger(IXServiceProvider* provider);
  ~fileLogger() override;

  // Opens "QNLog.txt" in the folder (created or truncated); false leaves the log closed.
  bool InitLog(const char* folder);
  bool IsOpen() const { return m_nOpen.load() != 0; }
  void Queue(const char* file, const char* text);
  bool Run() override;

 private:
  struct LogItem {
    std::string prefix;
    std::string file;
    std::string text;
  };
  void WriteLine(const LogItem& item);
  bool TakeItem(LogItem* item);

  BaseMutex m_Mutex;
  std::deque<LogItem> m_Items;
  std::atomic<int16_t> m_nOpen{0};
  FILE* m_pFile = nullptr;
};

class QNLogger final : public IQNLogger, public QN::MemoryBase_1 {
 public:
  QNLogger() = default;
  ~QNLogger();
  QNLogger(const QNLogger&) = delete;
  QNLogger& operator=(const QNLogger&) = delete;

  void Init(int32_t value) override;
  void UpdateConfiguration() override;
  void ConnectToServer() override {}
  void Enable() override;
  void Disable() override;
  void Log_String(QNLoggerLevel level, const char* file, const char* text) override;
  void Log_Image(QNLoggerLevel level, const char* file, Image_Type type,
                 const unsigned char* pixels, int16_t width, int16_t height) override;
  void Log_Struct(QNLoggerLevel level, const char* file, uint32_t structId, const void* data,
                  uint32_t byteCount) override;

  // Hands out the current buffer and its fill, then makes the other buffer current.
  void GetLog(unsigned char** buffer, uint32_t* size);

  static constexpr uint32_t kBufferSize = 1048576;
  static constexpr uint32_t kSwitchMargin = 262144;

 private:
  // A field of a record: bytes, or (data null) a 32-bit number written little-endian.
  struct Field {
    const void* data;
    uint32_t size;
    uint32_t number;
  };
  static Field Bytes(const void* data, uint32_t size) { return Field{data, size, 0}; }
  static Field Number(uint32_t value) { return Field{nullptr, 4, value}; }
  void EnableLocked();
  void WriteRecordLocked(uint32_t kind, uint32_t level, const char* file, const Field* fields,
                         int fieldCount);
  void SwitchLocked();

  bool m_bEnabled = false;
  int32_t m_nInitValue = 0;
  unsigned char* m_pBufferA = nullptr;
  unsigned char* m_pBufferB = nullptr;
  unsigned char* m_pCurrent = nullptr;
  uint32_t m_nFill = 0;
  QNLoggerLevel m_Threshold = QNLoggerTrace;
  uint32_t m_nBufferSize = kBufferSize;
  std::atomic<fileLogger*> m_pTextLogger{nullptr};
  BaseMutex m_Mutex;
};

class IXServiceProvider;

// One text through the provider's logger; nothing without a provider or a logger.
void LogThrough(IXServiceProvider* provider, uint32_t level, const char* file, const char* text);

// Test-only: the folder of the text log for loggers initialised from now on. Not exported.
void SetLogFolderForTest(const char* folder);
