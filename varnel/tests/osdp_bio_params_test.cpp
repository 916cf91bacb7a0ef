// Names of the biometric types and formats.
#include "osdp_bio_params.h"

#include <gtest/gtest.h>

namespace READER_UNITY_ID {

// Names cover 0 to 17, so 18 and -1 test just past both ends. toByte() keeps the low eight bits:
// 0x10F becomes 0x0F.
TEST(BioParams, TypeNames) {
  EXPECT_EQ(BioType(0).toString(), "DEFAULT");
  EXPECT_EQ(BioType(2).toString(), "RIGHT_INDEX_FINGER");
  EXPECT_EQ(BioType(17).toString(), "LEFT_HAND_GEOMETRY");
  EXPECT_EQ(BioType(18).toString(), "UNKNOWN");
  EXPECT_EQ(BioType(-1).toString(), "UNKNOWN");
  EXPECT_EQ(BioType(0x10F).toByte(), 0x0F);
  BioType t;
  EXPECT_EQ(t.bioTypesStringToVal.size(), 18u);
  EXPECT_EQ(t.bioTypesStringToVal.at("FULL_FACE_SCAN"), 15);
}

// toString(n) also stores n, so the checks depend on their order; 3 reads as DEFAULT yet stays in
// value.
TEST(BioParams, FormatNames) {
  BioFormat f;
  EXPECT_EQ(f.toString(), "DEFAULT");
  EXPECT_EQ(f.toString(1), "RAW");
  EXPECT_EQ(f.value, 1);
  EXPECT_EQ(f.toString(2), "ANSI");
  EXPECT_EQ(f.toString(3), "DEFAULT");
  EXPECT_EQ(f.value, 3);
}

}  // namespace READER_UNITY_ID
