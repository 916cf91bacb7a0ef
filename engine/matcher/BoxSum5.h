// The 5-cell box sum that the block quality passes run along the rows and columns of their
// cell grids.
#pragma once

#include <cstdint>

// 5-cell running box sum along n entries spaced by stride, in place; the two cells at each end
// take the sum of the window nearest them. Fewer than 5 entries stay as they are.
inline void boxSum5(int32_t* v, int n, int stride) {
  if (n < 5) return;
  int32_t ring[5];
  int32_t sum = 0;
  for (int i = 0; i < 5; ++i) {
    ring[i] = v[i * stride];
    sum += ring[i];
  }
  v[0] = v[stride] = v[2 * stride] = sum;
  for (int i = 5; i < n; ++i) {
    const int32_t cur = v[i * stride];
    sum += cur - ring[i % 5];
    ring[i % 5] = cur;
    v[(i - 2) * stride] = sum;
  }
  v[(n - 2) * stride] = sum;
  v[(n - 1) * stride] = sum;
}
