// Inverse dual-tree complex wavelet transform: c2q, the interpolating Q-shift levels 3 and
// 2 and the LeGall level 1, back to one W x H int16 image.
//
// Sub-bands: one set of six per kept level in the single-plane layout of the forward
// transform: startLevel 3 holds level 3 only (6 x W/8 x H/8 values), startLevel 2 holds
// level 2 (6 x W/4 x H/4) followed by level 3. YL (W/4 x H/4) may be null.
// Low-pass and sub-band terms are added as stored integers: a YL of the forward transform
// alone comes back at about 8 times the pixel value (Q3), sub-bands alone in their own Q.
//
// Working memory of the whole inverse: 3.25 x W x H + 70 values: the levels' working
// memory (2 x W x H + 70), then Lo2 (W/2 x H/2), then Lo1 (W x H).
// Every stage is one parallel::scheduler run over rows or lines; each task writes only its
// own output column, so the result does not depend on the worker count.
#pragma once

// 0; -1 with nothing written for levelCount other than 3, startLevel other than
// levelCount and levelCount - 1, sides not multiples of 8 of at least 48, a null output or
// scratch, or only one of the two sub-band pointers; -2 when a level fails.
int KALQBReconstruct(const short* yl, const short* yhReal, const short* yhImag, int startLevel, int levelCount,
                     int W, int H, short* output, short* scratch);
// One Q-shift level: the w x h low-pass (may be null) and six w/2 x h/2 sub-bands (none
// when either pointer is null) into a 2w x 2h low-pass. Scratch: 6 x w x h + 91 values with
// sub-bands (regions A, B, C, D, the edge tables and the reversed taps), 2 x w x h + 77
// without. 0; -1 (nothing written) for sides not even or below 12, a tap count the
// interpolating kernels do not take, or a null output, scratch or tap pointer.
int iKALQBLevelN(const short* lowpass, const short* yhReal, const short* yhImag, int w, int h,
                 const short* lowTaps, const short* highTaps, int tapCount, short* output, short* scratch);
// Level 1: the w x h low-pass through the low taps along rows and columns into w x h; the
// high taps are accepted and unused. Scratch w x h values. 0; -1 (nothing written) for a
// non-positive side, an even low tap count or a null pointer.
int iKALQBLevel1(const short* lowpass, int w, int h, const short* lowTaps, int lowCount, const short* highTaps,
                 int highCount, short* output, short* scratch);
