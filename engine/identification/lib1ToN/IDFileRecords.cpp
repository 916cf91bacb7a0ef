#include "engine/identification/lib1ToN/IDFileRecords.h"

#include <cstring>

#include "engine/identification/lib1ToN/IDTypes.h"

namespace idfile {

bool IsValidHeader(const IDDirectoryHdr& h) {
  return h.nDirectoryVersion == 1 && h.nInstancesPerFinger >= 1 && h.nInstancesPerFinger <= kIDMaxInstancesPerFinger &&
         h.nFingersPerUser >= 1 && h.nUsers >= 1 && uint64_t(h.nFingersPerUser) * h.nUsers <= UINT32_MAX &&
         h.nMaxSize378Template == IDMax378TemplateSize(h.nFlags) && h.nMaxSize12NTemplate == kIDMax1ToNTemplateSize;
}

bool SameHeader(const IDDirectoryHdr& a, const IDDirectoryHdr& b) {
  return a.nDirectoryVersion == b.nDirectoryVersion && a.nInstancesPerFinger == b.nInstancesPerFinger &&
         a.nFingersPerUser == b.nFingersPerUser && a.nUsers == b.nUsers && a.nFlags == b.nFlags &&
         a.nMaxSize378Template == b.nMaxSize378Template && a.nMaxSize12NTemplate == b.nMaxSize12NTemplate;
}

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
  p[1] = e.bRecordsChecked;
  p[2] = p[3] = 0;
  PutU32(p + 4, e.nGroupID);
  Write(p + 8, e.hdr);
}

void Read(const unsigned char* p, IDGroupDirEntry& e) {
  e.bActive = p[0];
  e.bRecordsChecked = p[1];
  e.nGroupID = GetU32(p + 4);
  Read(p + 8, e.hdr);
}

}  // namespace idfile
