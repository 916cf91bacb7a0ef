// QFXMorph: morphology of byte images (QFXMatrix<unsigned char>, row-major, pixel (y, x)
// at y * cols + x): 4-connected labelling, selection of one label, grey reconstruction by
// dilation, hole filling, h-maxima / h-minima and binary erosion by a structuring element.
//
// Destinations are created by the caller with the source's rows and columns; operands of
// another size are refused (false, or nothing written for the operations without a
// result). Every call owns its work memory; nothing is shared between calls.
#pragma once

#include <cstdint>

#include "engine/imgmath/QFXMatrix.h"

class QFXMorph {
 public:
  // Work list of Label, used as a stack of (x, y) pairs.
  struct Queue {
    int32_t* xy = nullptr;  // 2 * capacity values
    int32_t capacity = 0;   // pairs
  };

  using MB = QFXMatrix<unsigned char>;

  // labels = src with its 4-connected regions of value 1 labelled 2, 3, ... in scan order
  // (at most 254 regions; later foreground stays 1). *areas receives `count` pixel counts
  // (area k for label k + 2), allocated with QFX::AllocZeroedElements: release it with
  // QFX::FreeBuffer. False when an allocation fails (no areas handed over).
  static bool BWLabel(MB* labels, MB* src, int** areas, int& count);
  // Flood-fills the 4-connected region of value `oldValue` holding (x, y) with
  // `newValue`; returns its area, 0 for a null image, a bad size, a seed outside the image
  // or equal old and new values (which could never finish).
  static int Label(unsigned char* image, int width, int height, int x, int y, int oldValue, int newValue,
                   Queue* stack);
  static void ResetQueue(Queue* q, int* count);
  static void EnterQueue(int x, int y, Queue* q, int* count);  // dropped when full
  static bool ExitQueue(int* x, int* y, Queue* q, int* count);  // false when empty

  static bool BWLabelSelect(MB* dst, MB* labels, unsigned int label);  // 1 where equal
  static void loc_imsubtract(MB* dst, MB* src, unsigned char h);      // max(src - h, 0)
  static void loc_imcomplement(MB* dst, MB* src);                     // 255 - src
  // Reconstruction by dilation of marker under mask, connectivity 4 or 8 (any other
  // value copies the marker). The FIFO grows as needed, so the result is always exact.
  static void loc_imreconstruct(MB* dst, MB* marker, MB* mask, int connectivity);
  static bool Imfillholes(MB* dst, MB* src);
  static bool Imhmax(MB* dst, MB* src, unsigned char h);
  static bool Imhmin(MB* dst, MB* src, unsigned char h);
  // dst = 1 where every element of se equal to 1 covers a non-zero source pixel or a
  // pixel outside the image; the origin is the centre (upper-left middle for even sizes).
  static bool Imerode(MB* dst, MB* src, MB* se);

  // Line rasterisation into a pair of 1 x n vectors (a: first coordinates, b: second),
  // each re-initialised over a zeroed buffer of its own; the points run from (a0, b0) to
  // (a1, b1). Instances: unsigned short. False only when a vector cannot be allocated.
  template <class T>
  static bool BresenhamLine(QFXMatrix<T>* a, QFXMatrix<T>* b, T a0, T b0, T a1, T b1);
  // The Bresenham walk along the major coordinate u (|u1 - u0| >= |w1 - w0|).
  template <class T>
  static bool MakeLine(QFXMatrix<T>* u, QFXMatrix<T>* w, T u0, T w0, T u1, T w1);
  // Mirrors every row left to right.
  template <class T>
  static void FlipLR(QFXMatrix<T>* m);
};
