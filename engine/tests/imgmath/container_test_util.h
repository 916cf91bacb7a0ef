// Helpers shared by the container tests.
#pragma once

#include <initializer_list>
#include <vector>

#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXMatrix.h"

namespace imgmath_test {

// Makes the allocation after `successes` successful ones fail; resets however a test ends.
struct FailAllocationScope {
  explicit FailAllocationScope(int successes) { QFX::testing::FailAllocationAfter(successes); }
  ~FailAllocationScope() { QFX::testing::FailAllocationAfter(-1); }
};

// An owned real matrix of cols x rows holding `values` row by row.
template <class T>
void Fill(QFXMatrix<T>& m, unsigned cols, unsigned rows, std::initializer_list<T> values) {
  m.Init(cols, rows, nullptr);
  unsigned i = 0;
  for (T v : values) m.real[i++] = v;
}

template <class T>
std::vector<T> Elements(const T* p, unsigned n) {
  return std::vector<T>(p, p + n);
}

template <class T>
std::vector<T> Real(const QFXMatrix<T>& m) {
  return Elements(m.real, m.count);
}

}  // namespace imgmath_test
