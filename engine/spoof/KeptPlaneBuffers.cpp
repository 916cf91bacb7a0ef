#include "engine/spoof/KeptPlaneBuffers.h"

#include <new>

namespace keptplanes {
namespace {

// Enough for the largest number of buffers one capture holds of one type at once.
constexpr int kSlots = 2;

template <class T>
struct Slots {
  T* buffer[kSlots] = {};
  size_t size[kSlots] = {};
  ~Slots() {
    for (T* p : buffer) delete[] p;
  }
};

template <class T>
Slots<T>& Kept() {
  thread_local Slots<T> kept;
  return kept;
}

}  // namespace

template <class T>
T* Take(size_t n) {
  Slots<T>& k = Kept<T>();
  for (int i = 0; i < kSlots; ++i) {
    if (k.buffer[i] && k.size[i] >= n) {
      T* p = k.buffer[i];
      k.buffer[i] = nullptr;
      k.size[i] = 0;
      return p;
    }
  }
  return new (std::nothrow) T[n];
}

template <class T>
void Return(T* p, size_t n) {
  if (!p) return;
  Slots<T>& k = Kept<T>();
  int slot = 0;
  for (int i = 0; i < kSlots; ++i) {
    if (!k.buffer[i]) {
      slot = i;
      break;
    }
    if (k.size[i] < k.size[slot]) slot = i;
  }
  // Every slot holds one at least as large: this one is not needed.
  if (k.buffer[slot] && k.size[slot] >= n) {
    delete[] p;
    return;
  }
  delete[] k.buffer[slot];
  k.buffer[slot] = p;
  k.size[slot] = n;
}

template int* Take<int>(size_t);
template unsigned short* Take<unsigned short>(size_t);
template void Return<int>(int*, size_t);
template void Return<unsigned short>(unsigned short*, size_t);

}  // namespace keptplanes
