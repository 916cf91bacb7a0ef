/*
 * Turns the directory header, the user-finger slots and the group directory's records into
 * little-endian bytes and back, and judges whether a header is acceptable. Writers start from
 * Whole, which refuses a short buffer before the first byte goes out; readers fill a temporary and
 * assign it only once the reader reports success. The two unnamed-namespace helpers hold the
 * header's field order once, for the header alone and for its copy inside a group entry.
 */
#include "engine/identification/lib1ToN/IDFileRecords.h"

#include <cstring>

#include "engine/identification/lib1ToN/IDTypes.h"
#include "engine/runtime/ByteReader.h"

namespace idfile {

namespace {
// The order of these fields is the file format: seven 32-bit words make the 28 bytes of
// kIDDirectoryHdrSize, and Read below must take them in the same order.
void Write(QN::ByteWriter& out, const IDDirectoryHdr& h) {
  out.Le32(h.nDirectoryVersion).Le32(h.nInstancesPerFinger).Le32(h.nFingersPerUser).Le32(h.nUsers);
  out.Le32(h.nFlags).Le32(h.nMaxSize378Template).Le32(h.nMaxSize12NTemplate);
}
// A record of `size` bytes is written only when all of it fits.
QN::ByteWriter Whole(unsigned char* p, size_t capacity, size_t size) {
  QN::ByteWriter out(p, capacity);
  // Failing up front matters because the fields go out one by one: a 20-byte buffer for a 28-byte
  // header must not end up holding its first five words.
  if (size > capacity) out.Fail();
  return out;
}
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
  // The slot count is multiplied in 64 bits: 65536 fingers by 65536 users would wrap to 0 in 32
  // bits and pass, but here gives 4294967296 and is refused.
  return h.nDirectoryVersion == 1 && h.nInstancesPerFinger >= 1 && h.nInstancesPerFinger <= kIDMaxInstancesPerFinger &&
         h.nFingersPerUser >= 1 && h.nUsers >= 1 && uint64_t(h.nFingersPerUser) * h.nUsers <= UINT32_MAX &&
         h.nMaxSize378Template == IDMax378TemplateSize(h.nFlags) && h.nMaxSize12NTemplate == kIDMax1ToNTemplateSize;
}

uint32_t EnrollsPerFinger(const IDDirectoryHdr& h) {
  // With the generalize flag and 3 instances this gives 1; without the flag, 3.
  return (h.nFlags & kIDFlagGeneralize) != 0 && h.nInstancesPerFinger > 1 ? 1 : h.nInstancesPerFinger;
}

bool SameHeader(const IDDirectoryHdr& a, const IDDirectoryHdr& b) {
  return a.nDirectoryVersion == b.nDirectoryVersion && a.nInstancesPerFinger == b.nInstancesPerFinger &&
         a.nFingersPerUser == b.nFingersPerUser && a.nUsers == b.nUsers && a.nFlags == b.nFlags &&
         a.nMaxSize378Template == b.nMaxSize378Template && a.nMaxSize12NTemplate == b.nMaxSize12NTemplate;
}

bool Write(unsigned char* p, size_t size, const IDDirectoryHdr& h) {
  QN::ByteWriter out = Whole(p, size, kIDDirectoryHdrSize);
  Write(out, h);
  return out.Ok();
}

bool Read(const unsigned char* p, size_t size, IDDirectoryHdr& h) {
  QN::ByteReader in(p, size);
  IDDirectoryHdr t;
  Read(in, t);
  if (in.Ok()) h = t;
  return in.Ok();
}

bool Write(unsigned char* p, size_t size, const IDUserIDHdr& s) {
  QN::ByteWriter out = Whole(p, size, kIDUserIDHdrSize);
  // The 32 id bytes go first, so the active byte lands at kIDActiveByteOffset, where it can be
  // rewritten alone.
  out.Bytes(s.szUserID, sizeof s.szUserID).U8(s.bActive).U8(s.nFinger);
  return out.Ok();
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

bool Write(unsigned char* p, size_t size, const IDGroupDirHdr& h) {
  QN::ByteWriter out = Whole(p, size, kIDGroupDirHdrSize);
  return out.Le32(h.nVersion).Le32(h.nActiveGroups).Ok();
}

bool Read(const unsigned char* p, size_t size, IDGroupDirHdr& h) {
  QN::ByteReader in(p, size);
  // Braces evaluate their items left to right, so the version is read before the count; function
  // arguments would not promise that.
  const IDGroupDirHdr t{in.Le32(), in.Le32()};  // in order
  if (in.Ok()) h = t;
  return in.Ok();
}

bool Write(unsigned char* p, size_t size, const IDGroupDirEntry& e) {
  QN::ByteWriter out = Whole(p, size, kIDGroupDirEntrySize);
  // Four single bytes, the id and the 28-byte header make the 36 bytes of an entry.
  out.U8(e.bActive).U8(e.bRecordsChecked).U8(0).U8(0).Le32(e.nGroupID);
  Write(out, e.hdr);
  return out.Ok();
}

bool Read(const unsigned char* p, size_t size, IDGroupDirEntry& e) {
  QN::ByteReader in(p, size);
  IDGroupDirEntry t;
  t.bActive = in.U8();
  t.bRecordsChecked = in.U8();
  // The two reserved bytes are not judged here; IDGroupDirectory::ReadImage tests them itself.
  in.Skip(2);
  t.nGroupID = in.Le32();
  Read(in, t.hdr);
  if (in.Ok()) e = t;
  return in.Ok();
}

}  // namespace idfile
