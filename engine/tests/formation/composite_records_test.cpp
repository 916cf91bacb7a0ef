// The composite run records: construction, copies and release.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "engine/formation/CompositeRecords.h"

namespace READER_UNITY_ID {

namespace {

// The mask bytes equal their own indices, so a shifted or transposed copy would show up in the
// single elements checked.
TEST(CompositeRecords, ConfigurationMaskAndDefaults) {
  const std::vector<unsigned char> bytes = {0, 1, 2, 3, 4, 5};
  Config_V1INT16 given(3, 2, 4, 3, bytes.data());
  ASSERT_NE(given.mask, nullptr);
  EXPECT_EQ(given.mask->cols, 3u);
  EXPECT_EQ(given.mask->rows, 2u);
  EXPECT_EQ(given.mask->real[5], 5);
  EXPECT_EQ(given.recordSize, 160u);
  EXPECT_EQ(given.orientationCount, 6u);
  EXPECT_EQ(given.droppedPlane, -1);
  EXPECT_EQ(given.requestValue, -1);
  EXPECT_EQ(given.startLevel, 2u);
  EXPECT_EQ(given.invertOutput, 1);
  EXPECT_EQ(given.generateMask, 0);

  // Without a mask pointer the whole plane is taken as finger: all elements are 1.
  Config_V1INT16 ones(4, 2, 1, 3, nullptr);
  ASSERT_NE(ones.mask, nullptr);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(ones.mask->real[i], 1);

  // A side of zero or less gives no mask at all, so users of the configuration must expect a null
  // one.
  Config_V1INT16 none(0, 5, 1, 3, nullptr);
  EXPECT_EQ(none.mask, nullptr);
  Config_V1INT16 negative(-4, 5, 1, 3, nullptr);
  EXPECT_EQ(negative.mask, nullptr);

  // Both fields are moved off their defaults, so that a copy which merely rebuilt the defaults
  // would be caught.
  given.droppedPlane = 2;
  given.startLevel = 1;
  Config_V1INT16 copy(&given);
  EXPECT_EQ(copy.recordSize, 160u);
  EXPECT_EQ(copy.droppedPlane, 2);
  EXPECT_EQ(copy.startLevel, 1u);
  ASSERT_NE(copy.mask, nullptr);
  // The copy owns a second mask with the same bytes; sharing the pointer would tie the lifetimes
  // of the two configurations together.
  EXPECT_NE(copy.mask, given.mask);
  EXPECT_EQ(copy.mask->real[4], 4);
}

TEST(CompositeRecords, DetailsSlotsAndRelease) {
  {
    Details_V1INT16 empty;  // never ran: destroyed without freeing anything it lacks
    EXPECT_EQ(empty.levelSlotCount, 3);
    ASSERT_NE(empty.levelBands, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(empty.levelBands[i], nullptr);
    EXPECT_EQ(empty.outputColumnOffset, 0);
    EXPECT_EQ(empty.outputRowOffset, 0);
  }
  Details_V1INT16 d;
  // The record takes ownership of these blocks, which come from malloc as raw storage.
  d.highRealBuffer = static_cast<short*>(std::malloc(64));
  d.highImagBuffer = static_cast<short*>(std::malloc(64));
  d.lowBuffer = static_cast<short*>(std::malloc(64));
  d.levelBands[2] = new QFXQuad<short>();
  // The level quad is only a view over the record's two buffers, so releasing both must not free
  // the samples twice.
  d.levelBands[2]->InitComplex(4, 4, 6, 1, d.highRealBuffer, d.highImagBuffer);
  d.output = new QFXMatrix<short>();
  d.output->Init(4, 4, nullptr);
  d.DestroyYHYL();
  EXPECT_EQ(d.highRealBuffer, nullptr);
  EXPECT_EQ(d.lowBuffer, nullptr);
  // The first call cleared the pointers, which is what makes a repeated release harmless.
  d.DestroyYHYL();  // each buffer freed once
}

}  // namespace

}  // namespace READER_UNITY_ID
