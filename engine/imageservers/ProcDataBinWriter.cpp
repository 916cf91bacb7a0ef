/*
 * Turns a ProcData and eSpoofData pair into one little-endian byte image and back. WriteData
 * measures the records, fills a zeroed buffer of FileSize bytes in a fixed field order and writes
 * it to the folder; ReadData loads a whole file, and Parse takes the fields in that same order
 * into fresh records. The two field sequences and the sum in FileSize therefore have to change
 * together. The folder is one process-wide setting behind a mutex. Records that were read belong
 * to the writer object until its next successful read, ReleaseMemory or its destruction.
 */
#include "engine/imageservers/ProcDataBinWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "engine/runtime/ByteReader.h"
#include "engine/spoof/ProcINT16Imp.h"

namespace {

// Guards g_Folder, which every writer in the process shares.
std::mutex g_FolderMutex;
std::string g_Folder = ".";

// A directory descriptor of the dump folder, or -1.
int OpenFolder() {
  // Works on a copy, so the lock is not held during the open and a concurrent SetFolder cannot
  // change the string under it.
  const std::string folder = ProcDataBinWriter::Folder();
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Lengths the records give, all checked non-negative.
struct Lengths {
  // Held in 64 bits so that products are not formed in int: 2 planes of 40000 x 40000 are 3.2e9
  // bytes, already past the 32-bit signed range.
  uint64_t w, h, P, pw, ph, L, F, M, T, q;
};

// Tests the signs before any cast, because a length of -1 would turn into 2^64 - 1. A missing
// record fails in the same way.
bool Measure(const ProcData* d, const eSpoofData* s, Lengths& n) {
  if (d == nullptr || s == nullptr) return false;
  if (d->width < 0 || d->height < 0 || d->planeCount < 0 || d->procWidth < 0 || d->procHeight < 0 ||
      d->colourCalLength < 0 || s->tableLength < 0)
    return false;
  n.w = static_cast<uint64_t>(d->width);
  n.h = static_cast<uint64_t>(d->height);
  n.P = static_cast<uint64_t>(d->planeCount);
  n.pw = static_cast<uint64_t>(d->procWidth);
  n.ph = static_cast<uint64_t>(d->procHeight);
  n.L = static_cast<uint64_t>(d->colourCalLength);
  n.F = s->featureCount;
  n.M = s->modelLength;
  n.T = static_cast<uint64_t>(s->tableLength);
  // One byte per whole 8 x 8 block, each side divided first: 100 wide and 60 high gives 7 * 12 =
  // 84. Parse has to use the same rounding or the fields after the map shift.
  n.q = d->qualityMapEnabled ? (n.h / 8) * (n.w / 8) : 0;
  return true;
}

void PutI32(QN::ByteWriter& out, int32_t v) { out.Le32(static_cast<uint32_t>(v)); }
// n bytes of a buffer that may be absent (then zeros).
void PutBytes(QN::ByteWriter& out, const void* src, uint64_t n) {
  // Matters where size_t is narrower than 64 bits: the writer is marked failed instead of taking a
  // truncated count.
  if (n > SIZE_MAX) return out.Fail();
  out.Bytes(src, static_cast<size_t>(n));
}

// Reads through a file image, never past its end: each field true when it was there.
class Cursor {
 public:
  Cursor(const unsigned char* data, uint64_t size)
      : m_in(data, size > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(size)) {}
  bool Has(uint64_t n) const { return n <= m_in.Remaining(); }
  bool U32(uint32_t& v) { return Take(m_in.Le32(), v); }
  bool I32(int32_t& v) { return Take(static_cast<int32_t>(m_in.Le32()), v); }
  bool F32(float& v) { return Take(m_in.LeF32(), v); }
  bool U8(uint8_t& v) { return Take(m_in.U8(), v); }
  // A new array of n bytes from the file (null for 0); false when the file is shorter.
  bool Array(unsigned char*& out, uint64_t n) {
    out = nullptr;
    // Checked before allocating, so a damaged length field cannot ask for more memory than the
    // file has bytes left.
    if (!Has(n)) return false;
    if (n == 0) return true;
    out = new (std::nothrow) unsigned char[n];
    if (out == nullptr) return false;
    m_in.Copy(out, static_cast<size_t>(n));
    return true;
  }

 private:
  // The read is an argument, so it has already happened when the body runs and Ok() reflects it.
  // After a short read v keeps its old value.
  template <typename T>
  bool Take(T read, T& v) {
    if (m_in.Ok()) v = read;
    return m_in.Ok();
  }
  QN::ByteReader m_in;
};

// a x b x c, false when it leaves 64 bits.
bool Product(uint64_t a, uint64_t b, uint64_t c, uint64_t& out) {
  // The callers pass factors taken from non-negative int32 values, so the product needs at most 93
  // bits and cannot wrap here before it is compared.
  unsigned __int128 v = static_cast<unsigned __int128>(a) * b;
  v *= c;
  if (v > UINT64_MAX) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

// Frees both records with every array they own. Either may be null or only partly filled, provided
// the unfilled pointers are null, which ReadData ensures by zeroing the records first.
void FreeRecords(ProcData* d, eSpoofData* s) {
  if (d != nullptr) {
    delete[] d->rawPlanes;
    delete[] d->rawMask;
    delete[] d->imageStack;
    delete[] d->procMask;
    delete[] d->compositeImage;
    delete[] d->colourCal;
    delete[] d->qualityMap;
    delete[] d->spoofModelFile;
    delete d;
  }
  if (s != nullptr) {
    delete[] s->features;
    delete[] s->models;
    delete[] s->scoreTables;
    delete s;
  }
}

// Takes the fields in file order into fresh records; false on any shortfall.
bool Parse(Cursor& c, ProcData* d, eSpoofData* s) {
  // On failure the records stay partly filled; the caller frees them. Counts go through locals so
  // that a negative one is refused before it is stored or widened.
  int32_t w, h, P, pw, ph;
  if (!c.I32(w) || !c.I32(h) || !c.I32(P) || !c.I32(d->levelCount) || !c.I32(d->nativeDpi)) return false;
  if (w < 0 || h < 0 || P < 0) return false;
  d->width = w;
  d->height = h;
  d->planeCount = P;
  uint64_t n;
  if (!Product(uint64_t(P), uint64_t(w), uint64_t(h), n) || !c.Array(d->rawPlanes, n)) return false;
  // Two non-negative int32 factors stay below 2^62, so this product needs no overflow check,
  // unlike those with a plane count.
  if (!c.Array(d->rawMask, uint64_t(w) * uint64_t(h))) return false;
  if (!c.I32(pw) || !c.I32(ph) || pw < 0 || ph < 0) return false;
  d->procWidth = pw;
  d->procHeight = ph;
  if (!Product(uint64_t(P), uint64_t(pw), uint64_t(ph), n) || !c.Array(d->imageStack, n)) return false;
  const uint64_t proc = uint64_t(pw) * uint64_t(ph);
  if (!c.Array(d->procMask, proc) || !c.Array(d->compositeImage, proc)) return false;
  if (!c.I32(d->excludedPlane) || !c.I32(d->secondPlaneIndex) || !c.I32(d->maskLevelImages) ||
      !c.I32(d->reserved0) || !c.I32(d->procWidthAgain) || !c.I32(d->procHeightAgain) ||
      !c.I32(d->reserved1))
    return false;
  uint8_t b0, b1, b2;
  if (!c.U8(b0) || !c.U8(b1) || !c.U8(b2)) return false;
  d->reservedByte = b0;
  d->spoofEnabled = b1 != 0;
  d->colourCalPresent = b2 != 0;
  int32_t L;
  if (!c.I32(L) || L < 0 || !c.Array(d->colourCal, uint64_t(L))) return false;
  d->colourCalLength = L;
  for (int32_t& v : d->calibrationValues)
    if (!c.I32(v)) return false;
  for (int32_t& v : d->exposures)
    if (!c.I32(v)) return false;
  uint8_t q;
  if (!c.U8(q)) return false;
  d->qualityMapEnabled = q != 0;
  // With the flag off the file holds no map bytes at all and the pointer stays null.
  if (d->qualityMapEnabled && !c.Array(d->qualityMap, uint64_t(h / 8) * uint64_t(w / 8))) return false;
  uint32_t F;
  // Widened before multiplying: in 32 bits a count of 0x40000001 would wrap to 4 bytes and pass
  // the check.
  if (!c.U32(F) || !c.Has(uint64_t{F} * 4)) return false;
  s->featureCount = F;
  if (F != 0) {
    s->features = new (std::nothrow) float[F];
    if (s->features == nullptr) return false;
    // The results can be ignored because Has already found 4 * F bytes.
    for (uint32_t i = 0; i < F; ++i) c.F32(s->features[i]);
  }
  if (!c.F32(s->rawScore) || !c.I32(s->score)) return false;
  uint32_t M;
  if (!c.U32(M) || !c.Array(s->models, M)) return false;
  s->modelLength = M;
  int32_t T;
  if (!c.I32(T) || T < 0 || !c.Array(s->scoreTables, uint64_t(T))) return false;
  s->tableLength = T;
  // Both records own their model bytes and FreeRecords deletes both arrays, so ProcData gets a
  // copy; sharing one pointer would free it twice.
  if (M != 0) {
    auto* copy = new (std::nothrow) unsigned char[M];
    if (copy == nullptr) return false;
    std::memcpy(copy, s->models, M);
    d->spoofModelFile = copy;
  }
  return true;
}

}  // namespace

void ProcDataBinWriter::SetFolder(const char* folder) {
  std::lock_guard<std::mutex> lock(g_FolderMutex);
  // Null or an empty name puts back the working directory.
  g_Folder = folder != nullptr && *folder != '\0' ? folder : ".";
}

std::string ProcDataBinWriter::Folder() {
  std::lock_guard<std::mutex> lock(g_FolderMutex);
  return g_Folder;
}

ProcDataBinWriter::~ProcDataBinWriter() { ReleaseMemory(); }

unsigned char* ProcDataBinWriter::Pack(unsigned char* destination, size_t capacity, const void* source,
                                       uint64_t n) {
  QN::ByteWriter out(destination, capacity);
  PutBytes(out, source, n);
  return out.Ok() ? destination + n : nullptr;
}

const unsigned char* ProcDataBinWriter::Unpack(void* destination, const unsigned char* source,
                                               size_t available, uint64_t n) {
  QN::ByteReader in(source, available);
  return n <= SIZE_MAX && in.Copy(destination, static_cast<size_t>(n)) ? source + n : nullptr;
}

bool ProcDataBinWriter::IsProcDataRequested() {
  const int dir = OpenFolder();
  if (dir < 0) return false;
  // Not through a link, and not a pipe that would hold the open.
  const int fd = ::openat(dir, kTriggerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return false;
  struct stat st {};
  // Examines the opened descriptor, not the name, so the answer holds for the very file that was
  // opened. The content is never read; its presence is the request.
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  (st.st_uid == ::geteuid() || st.st_uid == 0);
  ::close(fd);
  return ok;
}

uint64_t ProcDataBinWriter::FileSize(const ProcData* data, const eSpoofData* spoof) {
  Lengths n{};
  if (!Measure(data, spoof, n)) return 0;
  // 116 covers the fixed-size fields, calibrationValues and exposures included. The raw planes
  // share their size with one mask, the processed ones with a mask and the composite. With P = 2,
  // 16 x 16 raw, 8 x 8 processed, the map on and the other lengths 0: 116 + 3 * 256 + 4 * 64 + 4 =
  // 1144.
  return 116 + n.L + 4 * n.F + n.M + n.T + (n.P + 1) * n.w * n.h + (n.P + 2) * n.pw * n.ph + n.q;
}

int ProcDataBinWriter::WriteData(const char* fileName, ProcData* d, eSpoofData* s) {
  Lengths n{};
  if (fileName == nullptr || !Measure(d, s, n)) return 0;
  const uint64_t size = FileSize(d, s);
  std::vector<unsigned char> file;
  try {
    file.assign(static_cast<size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  QN::ByteWriter out(file.data(), file.size());
  PutI32(out, d->width);
  PutI32(out, d->height);
  PutI32(out, d->planeCount);
  PutI32(out, d->levelCount);
  PutI32(out, d->nativeDpi);
  PutBytes(out, d->rawPlanes, n.P * n.w * n.h);
  PutBytes(out, d->rawMask, n.w * n.h);
  PutI32(out, d->procWidth);
  PutI32(out, d->procHeight);
  PutBytes(out, d->imageStack, n.P * n.pw * n.ph);
  PutBytes(out, d->procMask, n.pw * n.ph);
  PutBytes(out, d->compositeImage, n.pw * n.ph);
  // Same order as the matching reads in Parse; swapping two of these would go unnoticed, since all
  // are plain 32-bit values.
  for (int32_t v : {d->excludedPlane, d->secondPlaneIndex, d->maskLevelImages, d->reserved0,
                    d->procWidthAgain, d->procHeightAgain, d->reserved1})
    PutI32(out, v);
  out.U8(d->reservedByte);
  out.U8(d->spoofEnabled ? 1 : 0);
  out.U8(d->colourCalPresent ? 1 : 0);
  PutI32(out, d->colourCalLength);
  PutBytes(out, d->colourCal, n.L);
  for (int32_t v : d->calibrationValues) PutI32(out, v);
  for (int32_t v : d->exposures) PutI32(out, v);
  out.U8(d->qualityMapEnabled ? 1 : 0);
  if (d->qualityMapEnabled) PutBytes(out, d->qualityMap, n.q);
  out.Le32(s->featureCount);
  // Absent features are written as zeros, so the bytes still match the count just written.
  for (uint64_t i = 0; i < n.F; ++i) out.LeF32(s->features != nullptr ? s->features[i] : 0.0f);
  out.LeF32(s->rawScore);
  PutI32(out, s->score);
  // Only the first model and the first table.
  out.Le32(s->modelLength);
  PutBytes(out, s->models, n.M);
  PutI32(out, s->tableLength);
  PutBytes(out, s->scoreTables, n.T);
  // The size was reckoned from the same records: a shortfall is a fault, never a write past.
  if (!out.Ok()) return 0;

  const int dir = OpenFolder();
  if (dir < 0) return 0;
  // O_NONBLOCK makes the open of a pipe without a reader fail at once instead of hanging the
  // capture.
  const int fd = ::openat(dir, fileName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          0600);
  ::close(dir);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  ::fchmod(fd, 0600);  // an older dump may have been made with another mode
  const unsigned char* q = file.data();
  uint64_t left = size;
  while (left > 0) {
    // One write may take only part of the buffer, so the loop advances by what was accepted. An
    // interrupted call is repeated; any other error, or no progress, ends it with left above 0.
    const ssize_t k = ::write(fd, q, left);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    q += k;
    left -= static_cast<uint64_t>(k);
  }
  // Closing can report a delayed write error, so it counts towards success.
  const bool closed = ::close(fd) == 0;
  return left == 0 && closed ? 1 : 0;
}

int ProcDataBinWriter::ReadData(const char* fileName, ProcData** outData, eSpoofData** outSpoof) {
  if (fileName == nullptr) return 0;
  const int dir = OpenFolder();
  if (dir < 0) return 0;
  const int fd = ::openat(dir, fileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return 0;
  struct stat st {};
  std::vector<unsigned char> image;
  bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0;
  if (read) {
    try {
      image.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
      read = false;
    }
  }
  uint64_t got = 0;
  // A file that shrinks after fstat ends the loop early and is refused below, because got stays
  // short of the size.
  while (read && got < image.size()) {
    const ssize_t k = ::read(fd, image.data() + got, image.size() - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<uint64_t>(k);
  }
  ::close(fd);
  if (!read || got != image.size()) return 0;

  ProcData* d = new (std::nothrow) ProcData;
  eSpoofData* s = new (std::nothrow) eSpoofData;
  // Plain new may leave the members indeterminate; zeroing them lets FreeRecords run after a
  // failure at any field.
  if (d != nullptr) std::memset(static_cast<void*>(d), 0, sizeof *d);
  if (s != nullptr) std::memset(static_cast<void*>(s), 0, sizeof *s);
  Cursor c(image.data(), image.size());
  if (d == nullptr || s == nullptr || !Parse(c, d, s)) {
    FreeRecords(d, s);
    return 0;
  }
  // Only now is the previous pair dropped: a failed read leaves it usable, while a successful one
  // invalidates pointers handed out earlier.
  ReleaseMemory();
  m_pProcData = d;
  m_pSpoofData = s;
  if (outData != nullptr) *outData = d;
  if (outSpoof != nullptr) *outSpoof = s;
  return 1;
}

// Clears the pointers after freeing, so a repeated call or the destructor finds nothing left to
// delete.
int ProcDataBinWriter::ReleaseMemory() {
  FreeRecords(m_pProcData, m_pSpoofData);
  m_pProcData = nullptr;
  m_pSpoofData = nullptr;
  return 1;
}
