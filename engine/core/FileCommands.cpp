/*
 * Packs, unpacks and carries out the file commands: reading and writing by name, changing
 * directory, searching, deleting and formatting, plus a second read and write pair built around a
 * four-word header. The parsing helpers take a position in the packet and return the one just past
 * what they read, or null, so they can be nested and tested once. On the broker's side most
 * handlers lead into FileOperation, which checks that the application is free, calls the executive
 * by command code and reports a failure with the code its caller chose. The attribute command and
 * the header-based pair do not go that way.
 */
#include "engine/core/FileCommands.h"

#include <cstring>

#include "engine/core/CmdExecutive.h"
#include "engine/core/TransactionBroker.h"

// ---- name field and descriptor

bool FileName::Set(const char* name, uint32_t length) {
  // A null name is accepted only with length 0, which sets an empty name. On refusal the old name
  // stays.
  if (length > kMaxFileName || (name == nullptr && length != 0)) return false;
  // The whole field is cleared first, so setting "ab" after "abcd" leaves no "cd" behind it.
  std::memset(m_szName, 0, sizeof m_szName);
  if (length != 0) std::memcpy(m_szName, name, length);
  m_nLength = length;
  return true;
}

// Only the used bytes go out behind their length: a name of 5 characters takes 4 + 5 = 9 bytes.
// FieldSize has to count the same, as the packet sizes are built from it.
void FileName::Write(QN::ByteWriter& out) const { out.Le32(m_nLength).Bytes(m_szName, m_nLength); }

bool FileCommand::GetName(char* buffer, uint32_t& length) const {
  if (buffer == nullptr) return false;
  // The buffer must have room for the whole name, up to kMaxFileName bytes. No terminator is
  // added, so the caller has to use length.
  std::memcpy(buffer, m_Name.Name(), m_Name.Length());
  length = m_Name.Length();
  return true;
}

const unsigned char* FileCommand::ReadName(const unsigned char* p) {
  uint32_t length = 0;
  char name[kMaxFileName];
  p = Read32(p, length);
  // A name above 64 bytes is refused before any of it is read.
  if (p == nullptr || length > kMaxFileName) return nullptr;
  // The bytes go into a local first, so m_Name changes only when the complete name was in the
  // packet.
  p = Unpack(name, p, length);
  if (p == nullptr || !m_Name.Set(name, length)) return nullptr;
  return p;
}

const unsigned char* FileCommand::ReadFile(const unsigned char* p) {
  uint32_t size = 0;
  p = Read32(p, size);
  p = Unpack(m_File.File_Info, p, sizeof m_File.File_Info);
  // The size is stored only when the descriptor was read to its end. It is the sender's number and
  // is not limited here; the stream commands compare it with kMaxFileStream before they read any
  // data.
  if (p != nullptr) m_File.File_Size = size;
  return p;
}

void FileCommand::WriteFile(QN::ByteWriter& out) const {
  out.Le32(m_File.File_Size).Bytes(m_File.File_Info, sizeof m_File.File_Info);
}

// ---- 176

bool Atomic_File_Read::SetFileStream(unsigned char* data, uint32_t size) {
  if (size > kMaxFileStream) return false;
  // Takes over data, which must come from new[] and must not be the buffer already held, as that
  // one is freed first. When the size is refused above, ownership stays with the caller.
  delete[] m_pData;
  m_pData = data;
  m_File.File_Size = data != nullptr ? size : 0;
  return true;
}

bool Atomic_File_Read::PackChallenge(unsigned char** packet, uint32_t* size) {
  QN::ByteWriter out = StartChallenge(m_Name.FieldSize());
  m_Name.Write(out);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_File_Read::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  return ReadName(ReadChallengeHeader(packet, size)) != nullptr;
}

bool Atomic_File_Read::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  // Without a stream the count is 0, so the descriptor goes out alone and the null pointer is
  // never read from.
  const uint32_t n = m_pData != nullptr ? m_File.File_Size : 0;
  QN::ByteWriter out = StartResponse(kFileDescriptorSize + uint64_t(n));
  WriteFile(out);
  out.Bytes(m_pData, n);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_File_Read::UnpackResponse(const unsigned char* packet, uint32_t size) {
  const unsigned char* p = ReadFile(ReadResponseHeader(packet, size));
  // The limit is checked before ReadOwned, so a false size in the descriptor is turned down before
  // a buffer of that size is asked for.
  if (p == nullptr || m_File.File_Size > kMaxFileStream) return false;
  return ReadOwned(p, m_pData, m_File.File_Size) != nullptr;
}

// ---- 177

bool Atomic_File_Write::SetFileStream(const unsigned char* data, uint32_t size) {
  if (size > kMaxFileStream) return false;
  uint32_t copied = 0;
  // Copies the bytes, unlike the read command's SetFileStream: here the caller keeps its own
  // buffer. The descriptor's size follows what was copied.
  if (!CopyBlock(m_pData, copied, data, size)) return false;
  m_File.File_Size = copied;
  return true;
}

bool Atomic_File_Write::PackChallenge(unsigned char** packet, uint32_t* size) {
  const uint32_t n = m_pData != nullptr ? m_File.File_Size : 0;
  // Descriptor, name, then data, in the order UnpackChallenge reads them. With a 5-character name
  // and 100 bytes of data that is the descriptor plus 9 plus 100.
  QN::ByteWriter out = StartChallenge(kFileDescriptorSize + uint64_t(m_Name.FieldSize()) + n);
  WriteFile(out);
  m_Name.Write(out);
  out.Bytes(m_pData, n);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_File_Write::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  // Read from the inside out: header, descriptor, name. What is left at p is the stream, whose
  // length is the File_Size the descriptor has just delivered.
  const unsigned char* p = ReadName(ReadFile(ReadChallengeHeader(packet, size)));
  return p != nullptr && m_File.File_Size <= kMaxFileStream &&
         ReadOwned(p, m_pData, m_File.File_Size) != nullptr;
}

// ---- 178

bool Atomic_File_CD::PackChallenge(unsigned char** packet, uint32_t* size) {
  QN::ByteWriter out = StartChallenge(m_Name.FieldSize());
  m_Name.Write(out);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_File_CD::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  return ReadName(ReadChallengeHeader(packet, size)) != nullptr;
}

// ---- 179, 182, 183

bool FileNameResponseCommand::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  // The descriptor comes before the name, and UnpackResponse below nests its readers in that
  // order; swapping one side alone would make it take the file size for a name length.
  QN::ByteWriter out = StartResponse(kFileDescriptorSize + uint64_t(m_Name.FieldSize()));
  WriteFile(out);
  m_Name.Write(out);
  return out.Ok() && HandOutResponse(packet, size);
}

bool FileNameResponseCommand::UnpackResponse(const unsigned char* packet, uint32_t size) {
  return ReadName(ReadFile(ReadResponseHeader(packet, size))) != nullptr;
}

// ---- 180

bool Atomic_File_Get_Attributes::PackChallenge(unsigned char** packet, uint32_t* size) {
  // The header is built and handed out, yet the command set calls the packing failed.
  if (BareCommand::PackChallenge(packet, size)) return false;
  return false;
}

bool Atomic_File_Get_Attributes::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  QN::ByteWriter out = StartResponse(sizeof m_Attributes);
  // A fixed array with no size field in front, so both ends must be built with the same length.
  out.Bytes(m_Attributes, sizeof m_Attributes);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_File_Get_Attributes::UnpackResponse(const unsigned char* packet, uint32_t size) {
  return Unpack(m_Attributes, ReadResponseHeader(packet, size), sizeof m_Attributes) != nullptr;
}

// ---- 181

bool Atomic_File_Delete::SetName(const char* name, uint32_t length, _K600_FILE_ATTR attribute) {
  // The attribute changes only with an accepted name, so a refused call leaves the old pair
  // together.
  if (!FileCommand::SetName(name, length)) return false;
  m_Attr = attribute;
  return true;
}

bool Atomic_File_Delete::PackChallenge(unsigned char** packet, uint32_t* size) {
  // The extra 4 is the attribute word, which follows the name and so has no fixed offset: after a
  // 5-character name it starts 9 bytes into the payload.
  QN::ByteWriter out = StartChallenge(uint64_t(m_Name.FieldSize()) + 4);
  m_Name.Write(out);
  out.Le32(m_Attr);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_File_Delete::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  uint32_t attribute = 0;
  if (Read32(ReadName(ReadChallengeHeader(packet, size)), attribute) == nullptr) return false;
  m_Attr = static_cast<_K600_FILE_ATTR>(attribute);
  return true;
}

// ---- 148

namespace {

void WriteHeader(QN::ByteWriter& out, const _K600_FILE_HEADER& h) {
  // Four words, 16 bytes in all. The callers reserve kFileHeaderSize for them, so the two have to
  // agree.
  out.Le32(h.Header_Magic).Le32(h.Header_Word_4).Le32(h.Header_Data_Size).Le32(h.Header_Word_12);
}

}  // namespace

bool Atomic_Write_File::SetChallengeData(const unsigned char* data, uint32_t size, uint32_t first,
                                         uint32_t second) {
  uint32_t copied = 0;
  if (!CopyBlock(m_pData, copied, data, size)) return false;
  m_Header.Header_Word_4 = first;
  // The copied size goes into the header, so it matches the buffer that PackChallenge will send.
  // Header_Magic is not touched here.
  m_Header.Header_Data_Size = copied;
  m_Header.Header_Word_12 = second;
  return true;
}

bool Atomic_Write_File::GetChallengeData(const unsigned char*& data, _K600_FILE_HEADER& header) {
  // Lends the command's own buffer, null while there is no data; its length is the header's
  // Header_Data_Size.
  data = m_pData;
  header = m_Header;
  return true;
}

bool Atomic_Write_File::PackChallenge(unsigned char** packet, uint32_t* size) {
  const uint32_t n = m_pData != nullptr ? m_Header.Header_Data_Size : 0;
  QN::ByteWriter out = StartChallenge(kFileHeaderSize + uint64_t(n));
  WriteHeader(out, m_Header);
  out.Bytes(m_pData, n);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Write_File::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  uint32_t w[4] = {};
  // The innermost call runs first, so w[0] to w[3] fill in packet order, and a null from one step
  // passes through the rest. The third word, w[2], is the data length: with 100 in it, 100 bytes
  // are read after the header.
  const unsigned char* p = Read32(Read32(Read32(Read32(ReadChallengeHeader(packet, size), w[0]), w[1]), w[2]), w[3]);
  if (p == nullptr || ReadOwned(p, m_pData, w[2]) == nullptr) return false;
  // Set last, so a packet whose data is cut short does not replace the header held so far.
  m_Header = _K600_FILE_HEADER{w[0], w[1], w[2], w[3]};
  return true;
}

// ---- 149

bool Atomic_Read_File::SetChallengeData(uint32_t request) {
  m_nRequest = request;
  return true;
}

bool Atomic_Read_File::GetChallengeData(uint32_t& request) {
  request = m_nRequest;
  return true;
}

bool Atomic_Read_File::SetResponseData(const unsigned char* data, const _K600_FILE_HEADER& header) {
  uint32_t copied = 0;
  // The header alone says how many bytes are read from data, so data must really hold
  // Header_Data_Size bytes.
  if (!CopyBlock(m_pData, copied, data, header.Header_Data_Size)) return false;
  m_Header = header;
  return true;
}

bool Atomic_Read_File::GetResponseData(unsigned char* buffer, _K600_FILE_HEADER& header) {
  header = m_Header;
  // A null buffer fetches just the header. A caller can use that to learn Header_Data_Size, then
  // call again with a buffer of at least that many bytes.
  if (buffer != nullptr && m_pData != nullptr) std::memcpy(buffer, m_pData, m_Header.Header_Data_Size);
  return true;
}

bool Atomic_Read_File::PackChallenge(unsigned char** packet, uint32_t* size) {
  QN::ByteWriter out = StartChallenge(4);
  out.Le32(m_nRequest);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Read_File::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  return Read32(ReadChallengeHeader(packet, size), m_nRequest) != nullptr;
}

bool Atomic_Read_File::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  // The count drops to 0 when no data is held, so the header is still sent and nothing is read
  // through a null pointer.
  const uint32_t n = m_pData != nullptr ? m_Header.Header_Data_Size : 0;
  QN::ByteWriter out = StartResponse(kFileHeaderSize + uint64_t(n));
  WriteHeader(out, m_Header);
  out.Bytes(m_pData, n);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Read_File::UnpackResponse(const unsigned char* packet, uint32_t size) {
  uint32_t w[4] = {};
  const unsigned char* p = Read32(Read32(Read32(Read32(ReadResponseHeader(packet, size), w[0]), w[1]), w[2]), w[3]);
  if (p == nullptr || ReadOwned(p, m_pData, w[2]) == nullptr) return false;
  m_Header = _K600_FILE_HEADER{w[0], w[1], w[2], w[3]};
  return true;
}

// ---- handlers

bool TransactionBroker::FileOperation(ICmd* command, const char* start, const char* end,
                                      _K600_GENERAL_ERROR_CODES failure) {
  if (start != nullptr) Log(start);
  if (!CheckAppStatus()) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  // Starts as a failure, so a missing executive or a command code without a case below ends in the
  // failure code.
  uint32_t rc = 2;
  if (m_pCmdExecutive != nullptr) {
    // Format_Volume is the one bare class of the family.
    auto* file = command->GetCommandCode() != CMD_FORMAT_VOLUME ? static_cast<FileCommand*>(command)
                                                                 : nullptr;
    switch (command->GetCommandCode()) {
      case CMD_FILE_READ: {
        unsigned char* data = nullptr;
        uint32_t size = 0;
        rc = m_pCmdExecutive->File_Read(&file->GetFile(), file->GetName(), &data, &size);
        // On success the command takes over the buffer and sets File_Size to the stream's size,
        // whatever the executive left there. If the stream is too large the command refuses it, so
        // it is freed here and the read counts as failed.
        if (rc == 0 && !static_cast<Atomic_File_Read*>(command)->SetFileStream(data, size)) {
          delete[] data;
          rc = 2;
        }
        break;
      }
      case CMD_FILE_WRITE: {
        auto* write = static_cast<Atomic_File_Write*>(command);
        // The descriptor's File_Size also serves as the byte count, and unpacking has already
        // checked that so many bytes arrived.
        rc = m_pCmdExecutive->File_Write(&file->GetFile(), file->GetName(), write->GetFileStream(),
                                         file->GetFile().File_Size);
        break;
      }
      case CMD_FILE_CD: rc = m_pCmdExecutive->File_CD(file->GetName(), *file->GetSize()); break;
      case CMD_FILE_GETCWD: rc = m_pCmdExecutive->File_GetCwd(nullptr, *file->GetSize()); break;
      case CMD_FILE_DELETE:
        rc = m_pCmdExecutive->File_Delete(file->GetName(), *file->GetSize(),
                                          static_cast<Atomic_File_Delete*>(command)->GetAttr());
        break;
      case CMD_FILE_DIR_FINDFIRST:
        rc = m_pCmdExecutive->File_FindFirst(nullptr, *file->GetSize(), &file->GetFile());
        break;
      case CMD_FILE_DIR_FINDNEXT:
        rc = m_pCmdExecutive->File_FindNext(nullptr, *file->GetSize(), &file->GetFile());
        break;
      case CMD_FORMAT_VOLUME: rc = m_pCmdExecutive->File_Format_Volume(); break;
      default: break;
    }
  }
  if (rc != 0) {
    // The executive's own number is dropped: any nonzero result reaches the host as the one code
    // the calling handler passed in.
    command->SetReturnCode(failure);
    return false;
  }
  if (end != nullptr) Log(end);
  return true;
}

bool TransactionBroker::File_Read(ICmd* command) {
  return FileOperation(command, "Atomic_File_Read Start", "Atomic_File_Read End", GEN_FS_ERR_READ);
}
bool TransactionBroker::File_Write(ICmd* command) {
  return FileOperation(command, "Atomic_File_Write Start", "Atomic_File_Write End", GEN_FS_ERR_READ);
}
bool TransactionBroker::File_CD(ICmd* command) {
  return FileOperation(command, "Atomic_File_CD Start", "Atomic_File_CD End", GEN_FS_ERR_CD);
}
bool TransactionBroker::File_GetCwd(ICmd* command) {
  return FileOperation(command, "Atomic_File_GetCwd Start", "Atomic_File_GetCwd End", GEN_FS_ERR_FIND);
}
bool TransactionBroker::File_Delete(ICmd* command) {
  return FileOperation(command, "Atomic_File_Delete Start", "Atomic_File_Delete End", GEN_FS_ERR_DELETE);
}
bool TransactionBroker::File_Dir_FindFirst(ICmd* command) {
  return FileOperation(command, "File_Dir_FindFirst Start", "File_Dir_FindFirst End", GEN_FS_ERR_FIND);
}
bool TransactionBroker::File_Dir_FindNext(ICmd* command) {
  return FileOperation(command, "Atomic_File_Dir_FindNext Start", "Atomic_File_Dir_FindNext End",
                       GEN_FS_ERR_FIND);
}
bool TransactionBroker::Format_Volume(ICmd* command) {
  // Null texts switch off both log lines for this command.
  return FileOperation(command, nullptr, nullptr, GEN_FS_ERR_FORMAT);
}

bool TransactionBroker::File_Get_Attributes(ICmd*) {
  // Not served: the error reply carries status 0.
  return false;
}

// These two go to NotSupported and not to FileOperation, although their packets can be packed and
// unpacked above.
bool TransactionBroker::WriteFile(ICmd* command) { return NotSupported(command); }
bool TransactionBroker::ReadFile(ICmd* command) { return NotSupported(command); }
