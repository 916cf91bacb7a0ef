// Forward dual-tree complex wavelet transform in 16-bit fixed point, three levels:
// level 1 the LeGall 5/3 analysis low-pass along rows and columns without decimation
// (Lo1, Q3 with a top shift of 12), levels 2 and 3 the 14-tap Q-shift pair, each
// decimating by two and giving six complex sub-bands (Q5 with a high shift of 12); only
// the level-3 low-pass (YL, Q3) is kept.
//
// Coefficient layout (int16):
// - YL: plane after plane, each w/4 x h/4 row-major. May be null (not produced).
// - YH real and imaginary, identical layout: the kept levels in increasing order (level-2
//   block, then level-3 block); inside a block plane after plane, inside a plane sub-bands
//   0 .. 5, each row-major with rows of w/4 (level 2) or w/8 (level 3). startLevel 3 keeps
//   level 3 only; 1 and 2 keep both.
// - Sub-band pairs: 0/5 horizontal high, vertical low; 1/4 both high; 2/3 horizontal low,
//   vertical high; the lower index is p - q, the higher p + q.
//
// Results: 0, or -1 with nothing written for a refused call: levelCount other than 3,
// startLevel outside 1..3, fewer than 1 plane, a side not a multiple of 8 or below 48, a
// shift outside 0..31, a null image, sub-band or scratch pointer, or a worker block the
// heap refuses.
//
// Each level of the stack transform is one parallel::scheduler run over the planes; every
// task writes only its own planes, so the result does not depend on the worker count.
#pragma once

#include <cstdint>

// Stack of planeCount 8-bit planes at image (plane p at p * w * h bytes). Scratch:
// planeCount * w * h * 5/4 + w * h values (Lo1 region, Lo2 region, the calling thread's
// working area).
int KALQBDecompose(const uint8_t* image, int w, int h, int planeCount, int levelCount, int startLevel,
                   int topShift, int highShift, short* yl, short* yhReal, short* yhImag, short* scratch);
// One plane on the calling thread; its level-3 sub-bands follow its own level-2 sub-bands.
// Scratch: 2 * w * h + w * h / 4 values.
int KALQBDecomposePlane(const uint8_t* image, int w, int h, int levelCount, int startLevel, int topShift,
                        int highShift, short* yl, short* yhReal, short* yhImag, short* scratch);
// Level 1 of one plane into output (w x h row-major); scratch w * h values. -1 (nothing
// written) when a side is not a positive multiple of 4 or a pointer is null.
int KALQBTopLevelFilter(const uint8_t* image, int w, int h, int shift, short* output, short* scratch);
// One Q-shift level of a w x h low-pass: the w/2 x h/2 low-pass when lowOut is given, the
// six w/4 x h/4 sub-bands (sub-band b at b * w/4 * h/4) when both sub-band pointers are.
// Scratch: w * h values with sub-bands, w * h / 2 without. -1 (nothing written) when a
// side is not a multiple of 4 or below 24, or input or scratch is null.
int KALQBNLevelFilter(const short* input, int w, int h, int highShift, short* lowOut, short* yhReal,
                      short* yhImag, short* scratch);
// Heap buffers (release with free): YL of planeCount * w * h / 16 values and two sub-band
// buffers of planeCount * w * h * 6/64 (startLevel == levelCount) or * 30/64
// (startLevel == levelCount - 1) values. -1 with nothing allocated for another start
// level, bad sizes or a failed allocation; 0 otherwise.
int KALQBDalloc(int w, int h, int planeCount, short** yl, short** yhReal, short** yhImag, int levelCount,
                int startLevel);
// Nothing is recorded to report: every pointer and size is set to zero.
void KALQBGetLastYScaleValues(short** a, short** b, short** c, unsigned* na, unsigned* nb, unsigned* nc);

// Development helpers kept beside the transform; nothing calls them and the library does
// not export them.
// writeBuffer: count bytes into a new file (never an existing one or a link; mode 0600):
// the count written, or -1 when the file cannot be created.
int writeBuffer(const char* path, const void* buffer, int count);
// readBuffer: up to count bytes of a regular file (not through a link): the count read, or
// -1 when it cannot be opened.
int readBuffer(const char* path, void* buffer, int count);
// unit_getInImage: a malloc'd 640 x 480 grey image from the development file; dims gets
// 640, 480, 1. 0, -1 (no memory) or -2 (short read; the buffer is freed).
int unit_getInImage(uint8_t** image, int* dims);
// The development file: /mnt/ramdisk/unit_in_image_640x480.raw unless a test moves it.
const char* UnitInImagePath();
void SetUnitInImagePathForTest(const char* path);
