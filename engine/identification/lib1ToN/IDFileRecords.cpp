#include "engine/identification/lib1ToN/IDFileRecords.h"

#include <cstring>

namespace idfile {

void Write(unsigned char* p, const IDDirectoryHdr& h) {
  p = PutU32(p, h.nDirectoryVersion);
  p = PutU32(p, h.nInstancesPerFinger);
  p = PutU32(p, h.nFingersPerUser);
  p = PutU32(p, h.nUsers);
  p = PutU32(p, h.nFlags);
  p = PutU32(p, h.nMaxSize378Template);
  PutU32(p, h.nMaxSize12NTemplate);
}

void Read(const unsigned char* p, IDDirectoryHdr& h) {
  h.nDirectoryVersion = GetU32(p);
  h.nInstancesPerFinger = GetU32(p + 4);
  h.nFingersPerUser = GetU32(p + 8);
  h.nUsers = GetU32(p + 12);
  h.nFlags = GetU32(p + 16);
  h.nMaxSize378Template = GetU32(p + 20);
  h.nMaxSize12NTemplate = GetU32(p + 24);
}

void Write(unsigned char* p, const IDUserIDHdr& s) {
  std::memcpy(p, s.szUserID, sizeof s.szUserID);
  p[kIDActiveByteOffset] = s.bActive;
  p[33] = s.nFinger;
}

void Read(const unsigned char* p, IDUserIDHdr& s) {
  std::memcpy(s.szUserID, p, sizeof s.szUserID);
  s.bActive = p[kIDActiveByteOffset];
  s.nFinger = p[33];
}

void Write(unsigned char* p, const IDGroupDirHdr& h) {
  PutU32(PutU32(p, h.nVersion), h.nActiveGroups);
}

void Read(const unsigned char* p, IDGroupDirHdr& h) {
  h.nVersion = GetU32(p);
  h.nActiveGroups = GetU32(p + 4);
}

void Write(unsigned char* p, const IDGroupDirEntry& e) {
  p[0] = e.bActive;
  p[1] = p[2] = p[3] = 0;
  PutU32(p + 4, e.nGroupID);
  Write(p + 8, e.hdr);
}

void Read(const unsigned char* p, IDGroupDirEntry& e) {
  e.bActive = p[0];
  e.nGroupID = GetU32(p + 4);
  Read(p + 8, e.hdr);
}

}  // namespace idfile
