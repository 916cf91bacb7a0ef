/*
 * Provides the growing arrays and integer arithmetic used by template code. VectorArray copies
 * fixed-size elements into a raw byte buffer and grows by a fixed step right after an insertion
 * fills it, while IntArray doubles just before an insertion that would not fit. Either kind of
 * growth moves the buffer, so pointers taken earlier become invalid. The two free functions divide
 * and take roots in integers only.
 */
#include "engine/matcher/TemplateContainers.h"

#include <cstring>

VectorArray::VectorArray(int capacity_, int growStep_, int elementSize_)
    : data(nullptr),
      count(0),
      elementSize(elementSize_ > 0 ? elementSize_ : 1),
      capacity(capacity_ > 0 ? capacity_ : 0),
      growStep(growStep_ > 0 ? growStep_ : 1) {
  if (capacity > 0) data = new uint8_t[static_cast<size_t>(capacity) * elementSize];
}

VectorArray::~VectorArray() { delete[] data; }

void VectorArray::grow(int newCapacity) {
  uint8_t* bigger = new uint8_t[static_cast<size_t>(newCapacity) * elementSize];
  // Copies the whole old capacity, not just count elements, so newCapacity must not be smaller
  // than the old one.
  if (data) std::memcpy(bigger, data, static_cast<size_t>(capacity) * elementSize);
  delete[] data;
  data = bigger;
  capacity = newCapacity;
}

// An array made with capacity 0 would otherwise write into no buffer at all.
void VectorArray::ensureRoom() {
  if (capacity == 0) grow(growStep);
}

void VectorArray::checkSize() {
  // With capacity 4 and step 2, the fourth insertion already grows the buffer to 6.
  if (capacity != 0 && count >= capacity) grow(capacity + growStep);
}

void VectorArray::add(const void* element) {
  ensureRoom();
  std::memcpy(get(count), element, static_cast<size_t>(elementSize));
  ++count;
  checkSize();
}

void VectorArray::get(int i, void* out) const {
  std::memcpy(out, get(i), static_cast<size_t>(elementSize));
}

void VectorArray::addChar(uint8_t c) {
  ensureRoom();
  data[count] = c;
  ++count;
  checkSize();
}

// 0x01020304 is stored as the bytes 01 02 03 04, the order readUnsignedInt expects.
void VectorArray::addUnsignedInt(uint32_t v) {
  addChar(static_cast<uint8_t>(v >> 24));
  addChar(static_cast<uint8_t>(v >> 16));
  addChar(static_cast<uint8_t>(v >> 8));
  addChar(static_cast<uint8_t>(v));
}

uint32_t VectorArray::readUnsignedInt(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

IntArray::IntArray(int capacity_) : data(nullptr), count(0), capacity(capacity_ > 0 ? capacity_ : 0) {
  if (capacity > 0) data = new int32_t[static_cast<size_t>(capacity)];
}

IntArray::~IntArray() { delete[] data; }

void IntArray::add(int32_t v) {
  if (count >= capacity) {
    // Doubling 0 gives 0: an empty array starts with one slot.
    const int bigger = capacity > 0 ? capacity * 2 : 1;
    int32_t* grown = new int32_t[static_cast<size_t>(bigger)];
    if (data) std::memcpy(grown, data, static_cast<size_t>(count) * sizeof(int32_t));
    delete[] data;
    data = grown;
    capacity = bigger;
  }
  data[count++] = v;
}

int32_t IntArray::removeLast() {
  if (count < 1) return 0;
  return data[--count];
}

void IntArray::removeMore(int n) {
  // Removing more than is there empties the array; the buffer is kept.
  count = count - n > 0 ? count - n : 0;
}

int safeDiv(int a, int shift, int b) {
  if (shift < 0) shift = 0;
  shift &= 31;
  // For a = 1,000, shift = 22 and b = 10 the limit is 512, so one halving gives 500, 21 and 5. The
  // result is 209,715,200, half the exact quotient.
  while (shift > 0 && a >= static_cast<int>(1u << (31 - shift))) {
    a >>= 1;
    b >>= 1;
    --shift;
  }
  const int divisor = b > 0 ? b : 1;
  const int32_t numerator = static_cast<int32_t>(static_cast<uint32_t>(a) << shift);
  return numerator / divisor;
}

// Finds the root bit by bit from the highest power of 4 not above v. For 7 it ends with r = 2 and
// remainder 3, which rounds up to 3; for 6 the remainder is 2 and the result stays 2.
int64_t roundSqrt64(int64_t v) {
  if (v <= 0) return 0;
  uint64_t x = static_cast<uint64_t>(v);
  uint64_t r = 0;
  uint64_t bit = uint64_t{1} << 62;
  while (bit > x) bit >>= 2;
  while (bit != 0) {
    if (x >= r + bit) {
      x -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  // x is now v - r^2; round up when v is nearer (r + 1)^2, i.e. v - r^2 > r.
  return static_cast<int64_t>(x > r ? r + 1 : r);
}
