/*
 * Drives the line filters through three levels: the smoothed image Lo1, the half-size low-pass
 * Lo2, then the last low-pass and its sub-bands. Each level reads what the previous one left in
 * the caller's scratch, so the order is fixed, and working areas are laid over regions not yet
 * filled or already consumed. The stack form spreads planes over the pool and takes extra working
 * memory for the workers; the single-plane form does the same steps on the calling thread. An
 * allocator for the outputs and a few raw-file helpers stand beside the transform.
 */
#include "engine/formation/KALQBDecompose.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "engine/formation/KALQBKernels.h"
#include "engine/formation/KALQBMemory.h"
#include "engine/imgmath/QFXPool.h"

using namespace kalqb;

namespace {

// The level structure is written out by hand below, so changing this number alters only the
// argument checks.
constexpr int kLevels = 3;

// Sizes the transform accepts: multiples of 8 of at least 48 (every decimating pass needs
// lines that are multiples of 4 and at least 24), small enough that every offset fits.
bool GoodSides(int w, int h) {
  // Level 3 runs on the halved low-pass, hence twice the filter's own limits: 48 becomes 24, and a
  // multiple of 8 becomes a multiple of 4.
  return w >= 48 && h >= 48 && w % 8 == 0 && h % 8 == 0 && w <= (1 << 15) && h <= (1 << 15);
}

bool GoodShift(int s) { return s >= 0 && s <= 31; }

bool GoodStart(int startLevel) { return startLevel >= 1 && startLevel <= kLevels; }

unsigned PoolCores() { return parallel::s ? parallel::s->cores() : 1u; }

// Sizes count values, not bytes. For 640 x 480: plane 307200, band2 160 x 120 = 19200, band3 80 x
// 60 = 4800.
struct Geometry {
  size_t plane;  // w * h
  size_t band2;  // one level-2 sub-band, w/4 * h/4
  size_t band3;  // one level-3 sub-band, w/8 * h/8
};

Geometry Sizes(int w, int h) {
  const size_t wh = static_cast<size_t>(w) * static_cast<size_t>(h);
  return {wh, wh / 16, wh / 64};
}

}  // namespace

// The shift acts on the row pass only; the column pass rounds by 15, which is unit gain because
// the taps add up to 32768. With a shift of 12 a flat image of 100 becomes 800 after the rows and
// stays 800 after the columns. Scratch holds filtered rows that later output rows still read, so
// it must not overlap output.
int KALQBTopLevelFilter(const uint8_t* image, int w, int h, int shift, short* output, short* scratch) {
  if (!image || !output || !scratch || w <= 0 || h <= 0 || w % 4 != 0 || h % 4 != 0) return -1;
  // The rows, then the columns: the values of the two transposing line passes, computed
  // along the rows several columns at a time.
  colfilterU8_LLP_rows_columns(image, w, h, shift, output, scratch);
  return 0;
}

int KALQBNLevelFilter(const short* input, int w, int h, int highShift, short* lowOut, short* yhReal,
                      short* yhImag, short* scratch) {
  if (!input || !scratch || w < 24 || h < 24 || w % 4 != 0 || h % 4 != 0) return -1;
  // One sub-band pointer without the other counts as none: only the low-pass is then produced, and
  // the second half of scratch is not touched.
  const bool bands = yhReal && yhImag;
  const size_t half = static_cast<size_t>(w / 2) * h;
  short* lowRows = scratch;          // h rows of w/2: horizontal low-pass
  short* highRows = scratch + half;  // h rows of w/2: horizontal high-pass
  // The line passes' values, kept row-major: each column pass reads whole rows.
  coldfilt_b_rows(input, w, h, highShift, lowRows, bands ? highRows : nullptr);
  if (!bands) {
    if (lowOut) coldfilt_b_columns(lowRows, w / 2, h, kPairLow, 15, lowOut);
    return 0;
  }
  const size_t band = static_cast<size_t>(w / 4) * (h / 4);
  auto at = [&](short* base, int b) { return base + b * band; };
  // Each array's two pairs in one walk down its columns.
  if (lowOut)
    coldfilt_b_columns_both(lowRows, w / 2, h, lowOut, highShift, at(yhReal, 2), at(yhImag, 2), at(yhReal, 3),
                            at(yhImag, 3));
  else
    coldfilt_b_columns_q2c(lowRows, w / 2, h, kPairHigh, highShift, at(yhReal, 2), at(yhImag, 2), at(yhReal, 3),
                           at(yhImag, 3));
  // Both pairs round by 15 here because highRows already took highShift in the row pass. Sub-bands
  // 2 and 3 come from lowRows, rounded by 15, and take highShift in their column pass, so all six
  // carry it exactly once and share one scale.
  coldfilt_b_columns_q2c_both(highRows, w / 2, h, 15, at(yhReal, 0), at(yhImag, 0), at(yhReal, 5), at(yhImag, 5), 15,
                              at(yhReal, 1), at(yhImag, 1), at(yhReal, 4), at(yhImag, 4));
  return 0;
}

int KALQBDecompose(const uint8_t* image, int w, int h, int planeCount, int levelCount, int startLevel,
                   int topShift, int highShift, short* yl, short* yhReal, short* yhImag, short* scratch) {
  if (levelCount != kLevels || !GoodStart(startLevel) || planeCount < 1 ||
      !GoodSides(w, h) || !GoodShift(topShift) || !GoodShift(highShift) || !image || !yhReal || !yhImag ||
      !scratch)
    return -1;
  const Geometry g = Sizes(w, h);
  const size_t planes = static_cast<size_t>(planeCount);
  const bool level2Bands = startLevel <= 2;
  // Level-3 blocks follow the level-2 sub-bands of all planes: for two planes of 640 x 480 they
  // start at 2 * 6 * 19200 = 230400.
  const size_t level3Offset = level2Bands ? planes * 6 * g.band2 : 0;
  // Level 1 may work on top of the Lo2 region because only level 2 fills it; level 2 needs its
  // working area behind Lo2.
  short* lo1 = scratch;
  short* lo2 = scratch + planes * g.plane;
  short* afterLo1 = lo2;
  short* afterLo2 = lo2 + planes * g.plane / 4;

  // One working area of w * h values per worker index; index k uses slot k - 1.
  const size_t slots = std::min<size_t>(PoolCores(), planes);
  short* block = TakeValues(slots * g.plane);
  if (!block) return -1;
  // Index 0 works in the caller's scratch, at a place that differs per level. Any other index
  // keeps one slot of block throughout and must not exceed slots, or the pointer leaves block.
  auto area = [&](unsigned thread, short* callerArea) {
    return thread == 0 ? callerArea : block + (thread - 1) * g.plane;
  };

  // The filters' results are dropped because the checks above cover what they refuse. Level 2
  // reads Lo1 next, so every plane must be finished when this call returns.
  QFX::RunOnPool(0, planeCount, [&](unsigned thread, int first, int end) {
    short* work = area(thread, afterLo1);
    for (int p = first; p < end; ++p)
      KALQBTopLevelFilter(image + p * g.plane, w, h, topShift, lo1 + p * g.plane, work);
  });

  if (level2Bands) {
    QFX::RunOnPool(0, planeCount, [&](unsigned thread, int first, int end) {
      short* work = area(thread, afterLo2);
      for (int p = first; p < end; ++p)
        KALQBNLevelFilter(lo1 + p * g.plane, w, h, highShift, lo2 + p * g.plane / 4, yhReal + p * 6 * g.band2,
                          yhImag + p * 6 * g.band2, work);
    });
  } else {
    // Without level-2 sub-bands the planes go one by one on the calling thread, each using only w
    // * h / 2 values of the working area.
    for (int p = 0; p < planeCount; ++p)
      KALQBNLevelFilter(lo1 + p * g.plane, w, h, highShift, lo2 + p * g.plane / 4, nullptr, nullptr, afterLo2);
  }

  // Lo1 is no longer needed: the calling thread works at the start of the scratch.
  QFX::RunOnPool(0, planeCount, [&](unsigned thread, int first, int end) {
    short* work = area(thread, scratch);
    for (int p = first; p < end; ++p)
      KALQBNLevelFilter(lo2 + p * g.plane / 4, w / 2, h / 2, highShift, yl ? yl + p * g.plane / 16 : nullptr,
                        yhReal + level3Offset + p * 6 * g.band3, yhImag + level3Offset + p * 6 * g.band3, work);
  });

  ReturnValues(block, slots * g.plane);
  return 0;
}

int KALQBDecomposePlane(const uint8_t* image, int w, int h, int levelCount, int startLevel, int topShift,
                        int highShift, short* yl, short* yhReal, short* yhImag, short* scratch) {
  if (levelCount != kLevels || !GoodStart(startLevel) || !GoodSides(w, h) || !GoodShift(topShift) ||
      !GoodShift(highShift) || !image || !yhReal || !yhImag || !scratch)
    return -1;
  const Geometry g = Sizes(w, h);
  const bool level2Bands = startLevel <= 2;
  short* lo1 = scratch;
  short* lo2 = scratch + g.plane;
  KALQBTopLevelFilter(image, w, h, topShift, lo1, scratch + g.plane);
  KALQBNLevelFilter(lo1, w, h, highShift, lo2, level2Bands ? yhReal : nullptr, level2Bands ? yhImag : nullptr,
                    lo2 + g.plane / 4);
  const size_t level3Offset = level2Bands ? 6 * g.band2 : 0;
  // Level 2 has consumed Lo1, so its region serves as working area, while Lo2 behind it stays
  // intact as the input.
  KALQBNLevelFilter(lo2, w / 2, h / 2, highShift, yl, yhReal + level3Offset, yhImag + level3Offset, scratch);
  return 0;
}

int KALQBDalloc(int w, int h, int planeCount, short** yl, short** yhReal, short** yhImag, int levelCount,
                int startLevel) {
  if (!yl || !yhReal || !yhImag || w <= 0 || h <= 0 || planeCount <= 0 || levelCount <= 0) return -1;
  // Sub-band values per 64 input samples: level 3 gives 6 * 1, level 2 gives 6 * 4, together 30.
  // One 640 x 480 plane needs 28800 or 144000 values per buffer. Start level 1 of 3 is refused
  // here, though the transform accepts it with the same layout as 2.
  size_t sixtyFourths;
  if (startLevel == levelCount) {
    sixtyFourths = 6;
  } else if (startLevel == levelCount - 1) {
    sixtyFourths = 30;
  } else {
    return -1;
  }
  const unsigned long long total = static_cast<unsigned long long>(w) * h * planeCount;
  if (total > (1ULL << 40)) return -1;
  short* a = AllocValues(total / 16);
  short* b = AllocValues(total * sixtyFourths / 64);
  short* c = AllocValues(total * sixtyFourths / 64);
  // The caller's pointers are assigned only once all three buffers exist, so a failure leaves them
  // unchanged.
  if (!a || !b || !c) {
    FreeValues(a);
    FreeValues(b);
    FreeValues(c);
    return -1;
  }
  *yl = a;
  *yhReal = b;
  *yhImag = c;
  return 0;
}

void KALQBGetLastYScaleValues(short** a, short** b, short** c, unsigned* na, unsigned* nb, unsigned* nc) {
  if (a) *a = nullptr;
  if (b) *b = nullptr;
  if (c) *c = nullptr;
  if (na) *na = 0;
  if (nb) *nb = 0;
  if (nc) *nc = 0;
}

// ---- Development helpers ----

namespace {

// Guards g_unitInImagePath, which the setter may replace while another thread reads it.
std::mutex g_pathMutex;
std::string g_unitInImagePath = "/mnt/ramdisk/unit_in_image_640x480.raw";

}  // namespace

int writeBuffer(const char* path, const void* buffer, int count) {
  if (!path || (!buffer && count > 0) || count < 0) return -1;
  // Image data: a new private file only, never through a link.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "writeBuffer ERROR: cannot open %s\n", path);
    return -1;
  }
  int written = 0;
  const char* p = static_cast<const char*>(buffer);
  // A write may take only part of the data, so the loop continues from the count reached; an
  // interrupted call is repeated, and any other error ends it with a short count. The partial file
  // stays, and a second attempt at the same path is refused because it exists.
  while (written < count) {
    const ssize_t n = write(fd, p + written, static_cast<size_t>(count - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<int>(n);
  }
  close(fd);
  if (written != count) std::fprintf(stderr, "writeBuffer ERROR: write %d of %d\n", written, count);
  return written;
}

int readBuffer(const char* path, void* buffer, int count) {
  if (!path || (!buffer && count > 0) || count < 0) return -1;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  // The type is checked on the open descriptor, so it describes the very object that is read.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    std::fprintf(stderr, "readBuffer cannot fopen %s\n", path);
    return -1;
  }
  int got = 0;
  char* p = static_cast<char*>(buffer);
  while (got < count) {
    const ssize_t n = read(fd, p + got, static_cast<size_t>(count - got));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here, so the caller must compare the result with
    // count.
    if (n <= 0) break;
    got += static_cast<int>(n);
  }
  close(fd);
  return got;
}

int unit_getInImage(uint8_t** image, int* dims) {
  if (!image || !dims) return -1;
  constexpr int kW = 640, kH = 480, kCount = kW * kH;
  // AllocValues counts 16-bit values, so half the pixel count gives 307200 bytes.
  uint8_t* pixels = reinterpret_cast<uint8_t*>(AllocValues(kCount / 2));
  if (!pixels) {
    std::fprintf(stderr, "unit_getInImage ERROR: Cannot malloc pInImage\n");
    return -1;
  }
  // The dimensions are set before the read and so also change when it falls short; the image
  // pointer is set only on success.
  dims[0] = kW;
  dims[1] = kH;
  dims[2] = 1;
  std::string path;
  {
    // The path is copied so that the lock is not held during file access.
    std::lock_guard<std::mutex> lock(g_pathMutex);
    path = g_unitInImagePath;
  }
  const int got = readBuffer(path.c_str(), pixels, kCount);
  if (got != kCount) {
    std::fprintf(stderr, "unit_getInImage ERROR: %d = readTable(%d)\n", got, kCount);
    FreeValues(reinterpret_cast<short*>(pixels));
    return -2;
  }
  *image = pixels;
  return 0;
}

const char* UnitInImagePath() {
  // The returned pointer refers to this thread's own copy: a later change of the path leaves it
  // alone, but the next call on the same thread replaces it.
  static thread_local std::string copy;
  std::lock_guard<std::mutex> lock(g_pathMutex);
  copy = g_unitInImagePath;
  return copy.c_str();
}

void SetUnitInImagePathForTest(const char* path) {
  std::lock_guard<std::mutex> lock(g_pathMutex);
  g_unitInImagePath = path ? path : "/mnt/ramdisk/unit_in_image_640x480.raw";
}
