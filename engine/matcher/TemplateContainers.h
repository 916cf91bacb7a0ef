// Plain containers and integer helpers of the matcher's template side, shared with the
// extractor: a growable array of fixed-size elements (also used as a byte stream), a
// growable int array, bit arrays, and the overflow-avoiding division. Nothing here locks
// or checks indexes: callers serialise shared use and keep indexes in range.
#pragma once

#include <cstdint>

class VectorArray {
 public:
  // A growStep below 1 is stored as 1. A capacity of 0 gets growStep slots at its first
  // insertion, so nothing is ever written into an empty buffer.
  VectorArray(int capacity, int growStep, int elementSize);
  ~VectorArray();
  VectorArray(const VectorArray&) = delete;
  VectorArray& operator=(const VectorArray&) = delete;

  // Copies one element into slot count, then grows once count reaches capacity, so a
  // free slot always follows the last element.
  void add(const void* element);
  void checkSize();
  uint8_t* get(int i) const { return data + static_cast<int64_t>(i) * elementSize; }
  void get(int i, void* out) const;
  int getSize() const { return count; }
  int getCapacity() const { return capacity; }
  void clear() { count = 0; }
  uint8_t* getDataPointer() const { return data; }

  // Byte-stream use (element size 1). Multi-byte values are big-endian.
  void addChar(uint8_t c);
  void addUnsignedInt(uint32_t v);
  uint8_t getChar(int i) const { return data[i]; }
  // The value starting at byte index i (not slot index).
  uint32_t getUnsignedInt(int i) const { return readUnsignedInt(data + i); }
  static uint32_t readUnsignedInt(const uint8_t* p);

 private:
  void ensureRoom();
  void grow(int newCapacity);

  uint8_t* data;
  int count;
  int elementSize;
  int capacity;
  int growStep;
};

class IntArray {
 public:
  // A capacity of 0 gets one slot at its first insertion.
  explicit IntArray(int capacity);
  ~IntArray();
  IntArray(const IntArray&) = delete;
  IntArray& operator=(const IntArray&) = delete;

  // Doubles the capacity when full.
  void add(int32_t v);
  // The last element, removed; 0 when empty.
  int32_t removeLast();
  void removeMore(int n);
  void set(int i, int32_t v) { data[i] = v; }
  int32_t get(int i) const { return data[i]; }
  void clear() { count = 0; }
  int getSize() const { return count; }
  int getCapacity() const { return capacity; }
  int32_t* getDataPointer() const { return data; }

 private:
  int32_t* data;
  int count;
  int capacity;
};

// Bit i is bit (i & 7), least significant first, of byte i >> 3.
inline void setBit(uint8_t* bits, int i, bool value) {
  const uint8_t mask = static_cast<uint8_t>(1u << (i & 7));
  if (value)
    bits[i >> 3] |= mask;
  else
    bits[i >> 3] &= static_cast<uint8_t>(~mask);
}
inline int getBit(const uint8_t* bits, int i) { return (bits[i >> 3] >> (i & 7)) & 1; }

// (a << shift) / b, truncated toward zero. While a positive a would overflow the shift,
// a and b are both halved and the shift shortened, so after k halvings the result is the
// exact quotient divided by 2^k. A divisor at or below 0 counts as 1. A negative shift
// counts as 0; shifts above 31 keep their low five bits, as the hardware shift does.
int safeDiv(int a, int shift, int b);

// Nearest integer to the square root of a non-negative 64-bit value (0 for negatives);
// the same rounding as iSqrt where that applies.
int64_t roundSqrt64(int64_t v);

// The matcher runs on little-endian processors only.
inline int ics_isBigEndian() { return 0; }
