/*
 * Checks that a type derived from QN::MemoryBase_1 works with plain new and delete, and that
 * placement new returns the very address it was given.
 */
#include "engine/runtime/QNMemoryBase.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace READER_UNITY_ID {

namespace {

struct Sample : QN::MemoryBase_1 {
  int64_t a = 7;
};

TEST(MemoryBase, HeapAndPlacementAllocation) {
  Sample* s = new Sample;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->a, 7);
  delete s;

  alignas(Sample) unsigned char place[sizeof(Sample)];
  Sample* p = new (place) Sample;
  EXPECT_EQ(static_cast<void*>(p), static_cast<void*>(place));
  p->~Sample();
}

}  // namespace

}  // namespace READER_UNITY_ID
