/*
 * Sends log strings to two places: a text file written by its own thread, and binary records in a
 * pair of memory buffers that also take images and structures. The text file gets strings whatever
 * the enabled state and threshold, while callers' records need both to allow them. Init has to run
 * first, since until then there is neither a buffer nor a text log and what is logged is dropped.
 * The logger's mutex guards the buffers; the text log is reached through an atomic pointer and has
 * a mutex for its queue.
 */
#include "engine/runtime/QNLogger.h"

#include <dirent.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "engine/runtime/ByteReader.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/RuntimeEntryPoints.h"

namespace {

constexpr const char* kDefaultLogFolder = "/mnt/ramdisk";
constexpr const char* kLogFileName = "QNLog.txt";
constexpr const char* kLoggerSource = "QNLoggerLite/src/QNLogger";
constexpr uint32_t kKindImage = 256;
constexpr uint32_t kKindString = 257;
constexpr uint32_t kKindStruct = 258;
// Covers the time stamp, message, newline and terminator. The stamp takes 14 characters, so at
// most 1008 bytes of a message reach the file.
constexpr std::size_t kLineBuffer = 1024;

std::mutex g_folderLock;
std::string g_logFolder = kDefaultLogFolder;

// Returns a copy, so the lock is not held while the caller works with the path.
std::string LogFolder() {
  std::lock_guard<std::mutex> lock(g_folderLock);
  return g_logFolder;
}

// The range test guards the table index: 0x602 gives index 2, "Info", and a number outside 0x600
// to 0x605 gives "Unknown".
const char* LevelName(uint32_t level) {
  static const char* const names[] = {"Trace", "Debug", "Info", "Warning", "Error", "Fatal"};
  return level >= 0x600 && level <= 0x605 ? names[level - 0x600] : "Unknown";
}

const char* OrEmpty(const char* s) { return s != nullptr ? s : ""; }

// The process-wide logger, built when the library is loaded and kept to the end.
QNLogger* const g_pLogger = new QNLogger;

}  // namespace

// Init reads the folder once, so a change made after the text log has opened does not move it.
void SetLogFolderForTest(const char* folder) {
  std::lock_guard<std::mutex> lock(g_folderLock);
  g_logFolder = folder != nullptr ? folder : kDefaultLogFolder;
}

extern "C" QUINTOR_API IQNLogger* GetLogger() { return g_pLogger; }

// ---- fileLogger

fileLogger::fileLogger(IXServiceProvider* provider) : BaseThread(provider, ThreadType::None) {}

fileLogger::~fileLogger() {
  // The thread writes to m_pFile, so it has to be stopped before the file is closed.
  StopThread();
  if (m_pFile != nullptr) std::fclose(m_pFile);
  m_pFile = nullptr;
}

// Checks that the folder exists, then opens the file. It must succeed before the thread starts,
// because WriteLine discards lines while there is no file.
bool fileLogger::InitLog(const char* folder) {
  if (folder == nullptr) return false;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return false;
  closedir(dir);
  const std::string path = std::string(folder) + "//" + kLogFileName;
  // Mode "w" empties a log left by an earlier process.
  m_pFile = std::fopen(path.c_str(), "w");
  if (m_pFile == nullptr) return false;
  m_nOpen.store(1);
  return true;
}

// Copies the text, so the caller's pointer need not outlive the call.
void fileLogger::Queue(const char* file, const char* text) {
  {
    BaseMutexLock lock(m_Mutex);
    m_Items.push_back(LogItem{std::string(), OrEmpty(file), OrEmpty(text)});
  }
  // Signalled after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  SignalQueue();
}

// Holds the lock only to move one item out; the slow file write happens without it and does not
// hold up Queue.
bool fileLogger::TakeItem(LogItem* item) {
  BaseMutexLock lock(m_Mutex);
  if (m_Items.empty()) return false;
  *item = std::move(m_Items.front());
  m_Items.pop_front();
  return true;
}

void fileLogger::WriteLine(const LogItem& item) {
  if (m_pFile == nullptr) return;
  // The stamp is the time of writing, not of queueing, so a line that waited in the queue shows a
  // later time.
  const timeval tv = WallClockNow();
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char hms[16];
  std::strftime(hms, sizeof hms, "%H:%M:%S", &local);
  char line[kLineBuffer];
  // The message is text, never a format. A line that does not fit is cut, newline kept.
  const int n = std::snprintf(line, sizeof line, "%s:%03d:\t%s\n", hms,
                              static_cast<int>(tv.tv_usec / 1000), item.text.c_str());
  if (n < 0) return;
  // A cut line has its terminator at index 1023, so the newline replaces the character at 1022.
  if (static_cast<std::size_t>(n) >= sizeof line) line[sizeof line - 2] = '\n';
  std::fputs(line, m_pFile);
  // Flushed after each line, so lines already written survive a crash of the process.
  std::fflush(m_pFile);
}

bool fileLogger::Run() {
  BaseThread::Run();
  LogItem item;
  for (;;) {
    if (IsQuitRequested()) {
      // Lines queued before the quit are still written: nothing logged is lost.
      while (TakeItem(&item)) WriteLine(item);
      break;
    }
    // One line at most is taken after each wait; a wake-up that finds the queue empty writes
    // nothing.
    WaitMessage(0);
    if (TakeItem(&item)) WriteLine(item);
  }
  return true;
}

// ---- QNLogger

QNLogger::~QNLogger() {
  // The pointer is taken out first so that later Log_String calls find no text log; the thread
  // then gets its quit message and is waited for before the object goes.
  if (fileLogger* text = m_pTextLogger.exchange(nullptr)) {
    text->PostQuitMessage();
    text->WaitForCompletion(0);
    delete text;
  }
  delete[] m_pBufferA;
  delete[] m_pBufferB;
}

void QNLogger::Init(int32_t value) {
  BaseMutexLock lock(m_Mutex);
  // Only the first call sets up: later starts in the same process append to the same log.
  if (m_pBufferA != nullptr) return;
  m_nInitValue = value;
  m_Threshold = QNLoggerTrace;
  m_nBufferSize = kBufferSize;
  m_pBufferA = new (std::nothrow) unsigned char[m_nBufferSize];
  m_pBufferB = new (std::nothrow) unsigned char[m_nBufferSize];
  // Both buffers or none: with m_pBufferA back at null, a later Init tries again.
  if (m_pBufferA == nullptr || m_pBufferB == nullptr) {
    delete[] m_pBufferA;
    delete[] m_pBufferB;
    m_pBufferA = m_pBufferB = nullptr;
    return;
  }
  m_pCurrent = m_pBufferA;
  m_nFill = 0;
  // As UpdateConfiguration does; after the buffers exist so an earlier Enable is recorded.
  if (m_bEnabled) {
    // EnableLocked returns at once while the flag is set, so it is cleared to get the record
    // written.
    m_bEnabled = false;
    EnableLocked();
  }
  fileLogger* text = new fileLogger(ProcessServiceProvider());
  if (text == nullptr) return;
  const std::string folder = LogFolder();
  // From here a failure costs only the text log; the record buffers keep working. A later Init
  // does not retry it, as it returns once the buffers exist.
  if (!text->InitLog(folder.c_str())) {
    // No folder or no file: the text log stays closed, the start carries on.
    delete text;
    return;
  }
  if (text->StartThread() == nullptr || !text->WaitThreadStarted(1000)) {
    delete text;
    return;
  }
  // Published last, so Log_String cannot find a text log whose file or thread is not ready.
  m_pTextLogger.store(text);
}

// Restores threshold and buffer size and, if logging is on, records the enabling again. Records
// already in the buffers stay.
void QNLogger::UpdateConfiguration() {
  BaseMutexLock lock(m_Mutex);
  m_Threshold = QNLoggerTrace;
  m_nBufferSize = kBufferSize;
  if (m_bEnabled) {
    m_bEnabled = false;
    EnableLocked();
  }
}

void QNLogger::Enable() {
  BaseMutexLock lock(m_Mutex);
  EnableLocked();
}

// The caller holds m_Mutex. Before Init the record is dropped for want of a buffer but the flag is
// still set, which is how Init knows to write it later.
void QNLogger::EnableLocked() {
  if (m_bEnabled) return;
  char text[64];
  std::snprintf(text, sizeof text, "Logging Enabled for level: %s", LevelName(m_Threshold));
  const uint32_t len = static_cast<uint32_t>(std::strlen(text)) + 1;
  const Field fields[] = {Bytes(text, len), Number(len)};
  WriteRecordLocked(kKindString, QNLoggerFatal, kLoggerSource, fields, 2);
  m_bEnabled = true;
}

void QNLogger::Disable() {
  BaseMutexLock lock(m_Mutex);
  m_bEnabled = false;
}

void QNLogger::Log_String(QNLoggerLevel level, const char* file, const char* text) {
  text = OrEmpty(text);
  fileLogger* textLog = m_pTextLogger.load();
  // Comes before the enabled and threshold tests, which apply to the records only.
  if (textLog != nullptr && textLog->IsOpen()) textLog->Queue(file, text);
  BaseMutexLock lock(m_Mutex);
  if (!m_bEnabled || level < m_Threshold) return;
  // The terminator is part of the stored text: "hi" is written as 3 bytes.
  const uint32_t len = static_cast<uint32_t>(std::strlen(text)) + 1;
  const Field fields[] = {Bytes(text, len), Number(len)};
  WriteRecordLocked(kKindString, level, file, fields, 2);
}

void QNLogger::Log_Image(QNLoggerLevel level, const char* file, Image_Type type,
                         const unsigned char* pixels, int16_t width, int16_t height) {
  // Negative sizes must go before the casts, which would make them huge. The largest product,
  // 32767 x 32767, fits 32 bits.
  if (width < 0 || height < 0) return;
  const uint32_t size = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
  if (pixels == nullptr && size != 0) return;
  BaseMutexLock lock(m_Mutex);
  if (!m_bEnabled || level < m_Threshold) return;
  const Field fields[] = {Bytes(pixels, size), Number(static_cast<uint32_t>(width)),
                          Number(static_cast<uint32_t>(height)), Number(static_cast<uint32_t>(type))};
  WriteRecordLocked(kKindImage, level, file, fields, 4);
}

void QNLogger::Log_Struct(QNLoggerLevel level, const char* file, uint32_t structId,
                          const void* data, uint32_t byteCount) {
  // Null data is accepted only with a count of 0, which gives an empty field. WriteRecordLocked
  // relies on this to tell numbers from data.
  if (data == nullptr && byteCount != 0) return;
  BaseMutexLock lock(m_Mutex);
  if (!m_bEnabled || level < m_Threshold) return;
  const Field fields[] = {Bytes(data, byteCount), Number(byteCount), Number(structId)};
  WriteRecordLocked(kKindStruct, level, file, fields, 3);
}

// Measures the record, finds room for it, then writes it as length-prefixed fields. The caller
// holds m_Mutex and has done the level test.
void QNLogger::WriteRecordLocked(uint32_t kind, uint32_t level, const char* file,
                                 const Field* fields, int fieldCount) {
  if (m_pCurrent == nullptr) return;
  file = OrEmpty(file);
  const uint32_t fileLen = static_cast<uint32_t>(std::strlen(file)) + 1;
  // Summed in 64 bits so that a byte count near 4 GB cannot wrap to a small length and pass the
  // size test. For file "a.cpp" and text "hi": 46 bytes here plus 7 and 8 for the fields make 61,
  // and the header stores 53.
  uint64_t length = 8 + (4 + 4) + (4 + 8) + (4 + 4) + (4 + static_cast<uint64_t>(fileLen));
  for (int i = 0; i < fieldCount; ++i) length += 4 + static_cast<uint64_t>(fields[i].size);
  // A record larger than a buffer is dropped; one larger than the space left goes to the
  // start of the other buffer.
  if (length > m_nBufferSize) return;
  if (length > m_nBufferSize - m_nFill) SwitchLocked();

  // The record goes into the `length` bytes measured above, never past them.
  QN::ByteWriter out(m_pCurrent + m_nFill, static_cast<size_t>(length));
  out.Bytes("QNLM", 4).Le32(static_cast<uint32_t>(length - 8));
  out.Le32(4).Le32(kind).Le32(8).Bytes(nullptr, 8).Le32(4).Le32(level);
  out.Le32(fileLen).Bytes(file, fileLen);
  for (int i = 0; i < fieldCount; ++i) {
    // Null data with size 4 marks a number held in the field itself. Real data of 4 bytes has a
    // pointer, since the callers refuse null with a non-zero size.
    if (fields[i].data == nullptr && fields[i].size == 4)
      out.Le32(4).Le32(fields[i].number);
    else
      out.Le32(fields[i].size).Bytes(fields[i].data, fields[i].size);
  }
  m_nFill += static_cast<uint32_t>(length);
  // With less than kSwitchMargin bytes left, the next record already starts in the other buffer.
  if (m_nFill > m_nBufferSize - kSwitchMargin) SwitchLocked();
}

// The buffer switched to restarts at 0, so its older records are overwritten. The caller holds
// m_Mutex.
void QNLogger::SwitchLocked() {
  m_pCurrent = m_pCurrent == m_pBufferA ? m_pBufferB : m_pBufferA;
  m_nFill = 0;
}

// Hands out the buffer itself, not a copy, and moves writing to the other one. The caller must
// finish reading before a later switch brings writing back to it.
void QNLogger::GetLog(unsigned char** buffer, uint32_t* size) {
  if (buffer == nullptr || size == nullptr) return;
  BaseMutexLock lock(m_Mutex);
  *buffer = m_pCurrent;
  *size = m_nFill;
  if (m_pCurrent != nullptr) SwitchLocked();
}

// Without a provider or a logger the message is dropped silently, so callers need no test of their
// own.
void LogThrough(IXServiceProvider* provider, uint32_t level, const char* file, const char* text) {
  IQNLogger* log = provider != nullptr ? provider->GetLogger() : nullptr;
  if (log != nullptr) log->Log_String(static_cast<QNLoggerLevel>(level), file, text);
}
