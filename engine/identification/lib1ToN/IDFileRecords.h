// The records of the database's directory files, and their little-endian byte forms, written
// and read field by field.
#pragma once

#include <cstddef>
#include <cstdint>

struct IDDirectoryHdr {
  uint32_t nDirectoryVersion;     // always 1
  uint32_t nInstancesPerFinger;
  uint32_t nFingersPerUser;
  uint32_t nUsers;
  uint32_t nFlags;
  uint32_t nMaxSize378Template;   // 512 for the flags words 9 and 12, else 2048
  uint32_t nMaxSize12NTemplate;   // always 2008
};
constexpr uint32_t kIDDirectoryHdrSize = 28;
// The 1:N engine counts a user's enrolments in a byte: no group has more instances a finger.
constexpr uint32_t kIDMaxInstancesPerFinger = 255;

// One user-finger slot of "Dir.bin".
struct IDUserIDHdr {
  char szUserID[32];  // at most 31 characters, so byte 31 stays 0
  uint8_t bActive;    // 1 in use, 0 free
  uint8_t nFinger;
};
constexpr uint32_t kIDUserIDHdrSize = 34;
constexpr uint32_t kIDActiveByteOffset = 32;

// The head of "GroupDir.bin".
struct IDGroupDirHdr {
  uint32_t nVersion;        // always 1
  uint32_t nActiveGroups;
};
constexpr uint32_t kIDGroupDirHdrSize = 8;

// One group of "GroupDir.bin": the active byte, three reserved bytes, the id and a copy of the
// group's directory header. The first reserved byte is 1 for a group that keeps a check value
// of each record ("RecordCheck.bin"); readers that predate it never look at it.
struct IDGroupDirEntry {
  uint8_t bActive;
  uint32_t nGroupID;
  IDDirectoryHdr hdr;
  uint8_t bRecordsChecked = 0;
};
constexpr uint32_t kIDGroupDirEntrySize = 36;

namespace idfile {

// A header as the database writes it: version 1, 1 to kIDMaxInstancesPerFinger instances, at
// least one user and one finger, slots that fit 32 bits, and the two largest template sizes
// that its flags give. Anything else in a file is damage.
bool IsValidHeader(const IDDirectoryHdr& h);
bool SameHeader(const IDDirectoryHdr& a, const IDDirectoryHdr& b);
// The 1:N templates a finger keeps: one when the group generalises several instances.
uint32_t EnrollsPerFinger(const IDDirectoryHdr& h);

// Each writer puts the record into the `size` bytes at p, and each reader takes it from them;
// false, nothing written or the record untouched, when they end before it does.
bool Write(unsigned char* p, size_t size, const IDDirectoryHdr& h);
bool Read(const unsigned char* p, size_t size, IDDirectoryHdr& h);
bool Write(unsigned char* p, size_t size, const IDUserIDHdr& s);
bool Read(const unsigned char* p, size_t size, IDUserIDHdr& s);
bool Write(unsigned char* p, size_t size, const IDGroupDirHdr& h);
bool Read(const unsigned char* p, size_t size, IDGroupDirHdr& h);
bool Write(unsigned char* p, size_t size, const IDGroupDirEntry& e);
bool Read(const unsigned char* p, size_t size, IDGroupDirEntry& e);

}  // namespace idfile
