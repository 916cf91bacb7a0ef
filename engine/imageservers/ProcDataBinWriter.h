// The processing-data dump: everything one Tellis capture handed to the spoof pipeline and
// what it returned, in one little-endian file of 28 fields, so the capture can be examined
// or processed again offline. Dumping is on while a trigger file lies in the dump folder.
//
// The trigger counts only when it is a regular file owned by this process's user or by
// root, and the dump is never written through a link or into anything but a regular file,
// with mode 0600: the planes are fingerprint images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ProcData;
struct eSpoofData;

class ProcDataBinWriter {
 public:
  static constexpr const char* kTriggerName = "ProcDataRequested.bin";
  static constexpr const char* kDumpName = "ProcDataQN.bin";

  ProcDataBinWriter() = default;
  ~ProcDataBinWriter();
  ProcDataBinWriter(const ProcDataBinWriter&) = delete;
  ProcDataBinWriter& operator=(const ProcDataBinWriter&) = delete;

  bool IsProcDataRequested();
  // 1 when the whole file was written; 0 when it could not be created or fully written, or
  // the records cannot make a file (the capture goes on either way).
  int WriteData(const char* fileName, ProcData* data, eSpoofData* spoof);
  // 1 with both records handed out (the writer keeps them); 0 with the out-pointers untouched
  // for a missing file or one that ends before its fields do.
  int ReadData(const char* fileName, ProcData** data, eSpoofData** spoof);
  int ReleaseMemory();

  // n bytes into the `capacity` at destination (zeros for a null source), and the byte after
  // them; null, nothing written, when they do not fit.
  static unsigned char* Pack(unsigned char* destination, size_t capacity, const void* source, uint64_t n);
  // n bytes of the `available` at source, and the byte after them; null (destination
  // untouched) when fewer are there.
  static const unsigned char* Unpack(void* destination, const unsigned char* source, size_t available,
                                     uint64_t n);
  // The file's size for these records; 0 when a length is negative.
  static uint64_t FileSize(const ProcData* data, const eSpoofData* spoof);

  // The folder of the trigger and the dump (default the working directory).
  static void SetFolder(const char* folder);
  static std::string Folder();

 private:
  ProcData* m_pProcData = nullptr;
  eSpoofData* m_pSpoofData = nullptr;
};
