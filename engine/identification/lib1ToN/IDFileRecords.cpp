#include "engine/identification/lib1ToN/IDFileRecords.h"

#include <cstring>

#include "engine/identification/lib1ToN/IDTypes.h"
#include "engine/runtime/ByteReader.h"

namespace idfile {

namespace {
void Read(QN::ByteReader& in, IDDirectoryHdr& h) {
  h.nDirectoryVersion = in.Le32();
  h.nInstancesPerFinger = in.Le32();
  h.nFingersPerUser = in.Le32();
  h.nUsers = in.Le32();
  h.nFlags = in.Le32();
  h.nMaxSize378Template = in.Le32();
  h.nMaxSize12NTemplate = in.Le32();
}
}  // namespace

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

bool Read(const unsigned char* p, size_t size, IDDirectoryHdr& h) {
  QN::ByteReader in(p, size);
  IDDirectoryHdr t;
  Read(in, t);
  if (in.Ok()) h = t;
  return in.Ok();
}

void Write(unsigned char* p, const IDUserIDHdr& s) {
  std::memcpy(p, s.szUserID, sizeof s.szUserID);
  p[kIDActiveByteOffset] = s.bActive;
  p[33] = s.nFinger;
}

bool Read(const unsigned char* p, size_t size, IDUserIDHdr& s) {
  QN::ByteReader in(p, size);
  IDUserIDHdr t;
  in.Copy(t.szUserID, sizeof t.szUserID);
  t.bActive = in.U8();
  t.nFinger = in.U8();
  if (in.Ok()) s = t;
  return in.Ok();
}

void Write(unsigned char* p, const IDGroupDirHdr& h) {
  PutU32(PutU32(p, h.nVersion), h.nActiveGroups);
}

bool Read(const unsigned char* p, size_t size, IDGroupDirHdr& h) {
  QN::ByteReader in(p, size);
  const IDGroupDirHdr t{in.Le32(), in.Le32()};  // in order
  if (in.Ok()) h = t;
  return in.Ok();
}

void Write(unsigned char* p, const IDGroupDirEntry& e) {
  p[0] = e.bActive;
  p[1] = e.bRecordsChecked;
  p[2] = p[3] = 0;
  PutU32(p + 4, e.nGroupID);
  Write(p + 8, e.hdr);
}

bool Read(const unsigned char* p, size_t size, IDGroupDirEntry& e) {
  QN::ByteReader in(p, size);
  IDGroupDirEntry t;
  t.bActive = in.U8();
  t.bRecordsChecked = in.U8();
  in.Skip(2);
  t.nGroupID = in.Le32();
  Read(in, t.hdr);
  if (in.Ok()) e = t;
  return in.Ok();
}

}  // namespace idfile
