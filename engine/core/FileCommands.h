// Commands 176-184 and the older transfer pair 148/149. No file system stands behind them:
// names are carried, never turned into paths.
#pragma once

#include <cstdint>

#include "engine/core/PayloadCommand.h"

// Four bytes and twenty: 24 in memory with no padding, which kFileDescriptorSize repeats for the
// packet. The two must change together.
struct _K600_FILE {
  uint32_t File_Size;     // data bytes that follow in the same packet
  uint8_t File_Info[20];  // carried as the executive gives it
};
constexpr uint32_t kFileDescriptorSize = 24;

// It has no enumerators but a fixed underlying type, so a variable of it may hold any 32-bit
// value; a plain number needs a cast to get in.
enum _K600_FILE_ATTR : uint32_t {};

// Four 32-bit words, 16 bytes, as kFileHeaderSize says. Only the 148/149 pair uses it; the
// FileCommand classes carry _K600_FILE instead.
struct _K600_FILE_HEADER {
  uint32_t Header_Magic;
  uint32_t Header_Word_4;
  uint32_t Header_Data_Size;
  uint32_t Header_Word_12;
};
constexpr uint32_t kFileHeaderSize = 16;
constexpr uint32_t kFileHeaderMagic = 0x00C0FFEE;

constexpr uint32_t kMaxFileName = 64;
constexpr uint32_t kMaxFileStream = 2097152;

// The name field: a 32-bit length and at most 64 bytes, kept with a terminating zero.
class FileName {
 public:
  bool Set(const char* name, uint32_t length);
  const char* Name() const { return m_szName; }
  // The address of the member itself, not a copy: it is good only while the object lives, and
  // Length and FieldSize read the same field.
  uint32_t* Size() { return &m_nLength; }
  uint32_t Length() const { return m_nLength; }
  // The terminating zero is not counted: a 5-byte name takes 9 bytes in the packet, an empty one
  // 4, the longest 68.
  uint32_t FieldSize() const { return 4 + m_nLength; }
  void Write(QN::ByteWriter& out) const;

 private:
  // One byte more than the longest name, for the zero. Starting zeroed makes Name() an empty
  // string before the first Set.
  char m_szName[kMaxFileName + 1] = {};
  uint32_t m_nLength = 0;
};

// The family's common parts: descriptor, name and the helpers that read them bounded.
class FileCommand : public PayloadCommand {
 public:
  // Both sizes start at 14 bytes, header and trailer with no room for a payload.
  // ICmd::GenerateHeader refuses a payload that its size cannot hold, so the size has to grow
  // before a header is generated for one.
  explicit FileCommand(uint32_t code) : PayloadCommand(code, kPacketOverhead, kPacketOverhead) {
    // m_File has no initializer of its own; without this its bytes would be indeterminate until
    // something fills them.
    m_File = _K600_FILE{};
  }
  // A reference to the member, so a caller edits in place the descriptor this command holds.
  _K600_FILE& GetFile() { return m_File; }
  const char* GetName() const { return m_Name.Name(); }
  uint32_t* GetSize() { return m_Name.Size(); }
  // Copies the name and its length out; false when the buffer cannot hold them.
  bool GetName(char* buffer, uint32_t& length) const;
  bool SetName(const char* name, uint32_t length) { return m_Name.Set(name, length); }

 protected:
  const unsigned char* ReadName(const unsigned char* p);
  const unsigned char* ReadFile(const unsigned char* p);
  void WriteFile(QN::ByteWriter& out) const;

  _K600_FILE m_File;
  FileName m_Name;
};

class Atomic_File_Read : public FileCommand {
 public:
  Atomic_File_Read() : FileCommand(CMD_FILE_READ) {}
  // Frees the block that SetFileStream took over, so the caller must not delete it once it was
  // accepted, and must not pass memory from malloc or the stack.
  ~Atomic_File_Read() override { delete[] m_pData; }
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  bool SetFileName(const char* name, uint32_t length) { return SetName(name, length); }
  // Takes the new[] block over without copying; false above 2,097,152 bytes.
  bool SetFileStream(unsigned char* data, uint32_t size);
  // Still owned by the command: the pointer dies with it. Null while no stream is held.
  const unsigned char* GetFileStream() const { return m_pData; }

 private:
  unsigned char* m_pData = nullptr;
};

// Overrides the challenge pair alone, since the data travels with the request; the response side
// stays as the base classes have it.
class Atomic_File_Write : public FileCommand {
 public:
  Atomic_File_Write() : FileCommand(CMD_FILE_WRITE) {}
  ~Atomic_File_Write() override { delete[] m_pData; }
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool SetFileName(const char* name, uint32_t length) { return SetName(name, length); }
  // Copies; false above 2,097,152 bytes.
  bool SetFileStream(const unsigned char* data, uint32_t size);
  const unsigned char* GetFileStream() const { return m_pData; }

 private:
  // The command's own copy, so the caller keeps its buffer. Null at first, which delete[] accepts
  // when no stream was ever set.
  unsigned char* m_pData = nullptr;
};

// Challenges of the name field alone.
class Atomic_File_CD : public FileCommand {
 public:
  Atomic_File_CD() : FileCommand(CMD_FILE_CD) {}
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
};

// Bare challenges answered with the descriptor and the name field.
class FileNameResponseCommand : public FileCommand {
 public:
  // The code is the one thing the derived commands differ in, so a change to the two methods below
  // changes the three of them.
  explicit FileNameResponseCommand(uint32_t code) : FileCommand(code) {}
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
};

class Atomic_File_GetCwd : public FileNameResponseCommand {
 public:
  Atomic_File_GetCwd() : FileNameResponseCommand(CMD_FILE_GETCWD) {}
};

// Neither this class nor the FindNext one adds a search position: an object holds a single name,
// and whoever answers must keep track of the place in the listing.
class Atomic_File_Dir_FindFirst : public FileNameResponseCommand {
 public:
  Atomic_File_Dir_FindFirst() : FileNameResponseCommand(CMD_FILE_DIR_FINDFIRST) {}
};

class Atomic_File_Dir_FindNext : public FileNameResponseCommand {
 public:
  Atomic_File_Dir_FindNext() : FileNameResponseCommand(CMD_FILE_DIR_FINDNEXT) {}
};

// Derives from PayloadCommand directly, so it has neither the descriptor nor the name field.
class Atomic_File_Get_Attributes : public PayloadCommand {
 public:
  Atomic_File_Get_Attributes() : PayloadCommand(CMD_FILE_GET_ATTRIBUTES, kPacketOverhead, kPacketOverhead) {}
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;

 private:
  uint8_t m_Attributes[16] = {};
};

class Atomic_File_Delete : public FileCommand {
 public:
  Atomic_File_Delete() : FileCommand(CMD_FILE_DELETE) {}
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  // Hides the two-argument SetName of FileCommand: on an Atomic_File_Delete a call without the
  // attribute does not compile, so a name cannot be set here with the attribute forgotten.
  bool SetName(const char* name, uint32_t length, _K600_FILE_ATTR attribute);
  _K600_FILE_ATTR GetAttr() const { return m_Attr; }

 private:
  _K600_FILE_ATTR m_Attr = static_cast<_K600_FILE_ATTR>(0);
};

class Atomic_Format_Volume : public BareCommand {
 public:
  Atomic_Format_Volume() : BareCommand(CMD_FORMAT_VOLUME) {}
};

class Atomic_Write_File : public PayloadCommand {
 public:
  Atomic_Write_File() : PayloadCommand(CMD_WRITEFILE, kPacketOverhead, kPacketOverhead) {
    // The magic is in place from the start, and the other words are zero until data is set.
    // Atomic_Read_File differs: its header starts all zero, magic included.
    m_Header = _K600_FILE_HEADER{kFileHeaderMagic, 0, 0, 0};
  }
  ~Atomic_Write_File() override { delete[] m_pData; }
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  virtual bool SetChallengeData(const unsigned char* data, uint32_t size, uint32_t first, uint32_t second);
  // Gives the caller a pointer, where GetResponseData of Atomic_Read_File fills a buffer that the
  // caller provides.
  virtual bool GetChallengeData(const unsigned char*& data, _K600_FILE_HEADER& header);

 private:
  _K600_FILE_HEADER m_Header;
  unsigned char* m_pData = nullptr;
};

class Atomic_Read_File : public PayloadCommand {
 public:
  Atomic_Read_File() : PayloadCommand(CMD_READFILE, kPacketOverhead, kPacketOverhead) {
    m_Header = _K600_FILE_HEADER{};
  }
  ~Atomic_Read_File() override { delete[] m_pData; }
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  // The challenge is one 32-bit number; the header and the data belong to the response.
  virtual bool SetChallengeData(uint32_t request);
  virtual bool GetChallengeData(uint32_t& request);
  virtual bool SetResponseData(const unsigned char* data, const _K600_FILE_HEADER& header);
  // The caller's buffer takes Header_Data_Size bytes.
  virtual bool GetResponseData(unsigned char* buffer, _K600_FILE_HEADER& header);

 private:
  uint32_t m_nRequest = 0;
  _K600_FILE_HEADER m_Header;
  // Released with delete[] in the destructor, so whatever is stored here must come from new[].
  unsigned char* m_pData = nullptr;
};
