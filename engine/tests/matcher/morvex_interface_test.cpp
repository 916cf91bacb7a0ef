/*
 * Checks the flat interface as a caller sees it: which requested versions are accepted, which
 * calls are refused without initialisation, the exact error texts, and the version, release, debug
 * and system helpers. The initialised flag and the debug level outlive a single call, so the tests
 * that change them set their own starting state and put them back at the end. The last two tests
 * do not initialise, which means that the calls they make must work in that state too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/matcher/Morvex.h"
#include "morvex_test_support.h"

namespace READER_UNITY_ID {

namespace {

TEST(MorvexInterface, InitChecksTheRequestedVersionAndTerminateEndsIt) {
  struct Case {
    uint32_t major, minor;
    int result;
  };
  // A request passes when it is not newer than the library's own 2.26, with the major number
  // compared first. So 1.99 is accepted although 99 is above 26, while 2.27 and 3.0 give 13.
  const Case cases[] = {{2, 26, 0}, {2, 27, 13}, {3, 0, 13}, {1, 99, 0}, {0, 0, 0}};
  for (const Case& c : cases) {
    // Each version is tried from a cleared and from a set flag. With only one starting state, a
    // refusal that wrongly cleared or wrongly set the flag would go unnoticed.
    for (int before : {0, 1}) {
      // The case before may have left the flag set, so it is cleared first and then set again only
      // where the case asks for it.
      Morvex_Terminate();
      if (before) set_init();
      EXPECT_EQ(Morvex_Init(morvex_version{c.major, c.minor}), c.result) << c.major << "." << c.minor;
      // A refused version leaves the flag as it was.
      EXPECT_EQ(check_init(), c.result == 0 ? 1 : before) << c.major << "." << c.minor;
    }
  }
  ASSERT_EQ(Morvex_Init(morvex_version{2, 0}), 0);
  EXPECT_EQ(Morvex_Init(morvex_version{2, 0}), 0);  // repeated: harmless
  EXPECT_EQ(Morvex_Terminate(), 0);                 // one terminate ends it for all
  const std::vector<uint8_t> b2 = morvextest::annexB2();
  morvex_data out{0, nullptr};
  // The record is valid, so the refusal can only come from the missing initialisation. The code
  // depends on the operation: 10 here and for the record information, 1116 for the ANSI_ call and
  // also for Morvex_ConvertTemplate, in spite of its prefix.
  EXPECT_EQ(Morvex_LoadFingerView(b2.data(), b2.size(), 0, &out, nullptr), 10);
  int count = 0;
  EXPECT_EQ(ANSI_GetMinutiae(b2.data(), b2.size(), nullptr, &count), 1116);
  uint32_t size = 0;
  EXPECT_EQ(Morvex_ConvertTemplate(0, b2.data(), b2.size(), 0, &size, nullptr), 1116);
  EXPECT_EQ(Morvex_GetUserRecordInfo(b2.data(), b2.size(), nullptr, nullptr, nullptr, nullptr, nullptr), 10);
  // Operations without the initialisation test still run.
  int major = 0, minor = 0;
  // The version is read from the two digits after "QKRS": '2' and '3' give major 2 and minor 3,
  // folded below into 2 * 10 + 3 = 23.
  EXPECT_EQ(Morvex_ReadUserRecordVersion(reinterpret_cast<const uint8_t*>("QKRS23"), 6, &major, &minor), 0);
  EXPECT_EQ(major * 10 + minor, 23);
}

TEST(MorvexInterface, ErrorTextsAreExact) {
  struct Case {
    int code;
    const char* text;
  };
  // The texts are compared character by character, so spelling and a missing full stop count as
  // part of the interface. The entries at the end take codes from the gaps, and a negative one,
  // which must all share one fallback text.
  const Case cases[] = {
      {0, "No error."},
      {1, "General system error: indicates that an operating system or internal state error has occurred and the system may not be in a known state."},
      {2, "A memory error occurred."},
      {4, "An input/output function parameter or input/output field inside of a data structure is an invalid pointer."},
      {5, "An input function parameter or input field in a data structure is an invalid pointer"},
      {6, "An output function parameter or output field in a data structure is an invalid pointer"},
      {10, "Morvex library was not initialized"},
      {11, "At least one of the input parameters is invalid"},
      {12, "Called function is not supported in the current version"},
      {13, "Version is not compatible with the current version"},
      {14, "Cannot load at least on of the library's components"},
      {15, "The data in an input parameter is invalid"},
      {1101, "Invalid parameter type provided."},
      {1114, "Image is blank or contains non-recognizable fingerprint."},
      {1115, "Invalid image or unsupported image format."},
      {1116, "Library was not initialized."},
      {1117, "Error occured while opening/reading file."},
      {1120, "Memory allocation failed."},
      {1121, "NULL input parameter provided."},
      {1122, "Other unspecified error."},
      {1123, "The function is not supported for this version of product."},
      {1132, "Unsupported format."},
      {1133, "Invalid value provided."},
      {1135, "Invalid template or unsupported template format."},
      {1136, "Value cannot be modified."},
      {1137, "Value is not defined."},
      {1138, "Template is NULL (contains no finger view)."},
      {1146, "Image is too small. Minimal size of image must be 90x90."},
      {1147, "Image is too big. Maximal size of image must be 1800x1800."},
      {1160, "Found more fingers than expected."},
      {1161, "Found less fingers than expected."},
      {3841, "Fingerprint template is blank or do not contain enough distinctive data"},
      {3842, "A file I/O error occurred"},
      {3843, "Template version is not supported by this release of Morvex"},
      {3, "Unknown error."},
      {7, "Unknown error."},
      {8, "Unknown error."},
      {9, "Unknown error."},
      {1118, "Unknown error."},
      {1119, "Unknown error."},
      {-1, "Unknown error."},
  };
  for (const Case& c : cases) EXPECT_STREQ(Morvex_GetErrorMessage(c.code), c.text) << c.code;
}

TEST(MorvexInterface, VersionsMemoryAndHelpers) {
  morvex_version v{0, 0};
  Morvex_GetMorvexVersion(&v);
  // Major and minor are folded into one number: 2 * 100 + 26 = 226 for the library, and 203 for
  // template version 2.3.
  EXPECT_EQ(v.major * 100 + v.minor, 226u);
  Morvex_GetMorvexTemplateVersion(&v);
  EXPECT_EQ(v.major * 100 + v.minor, 203u);
  EXPECT_STREQ(Morvex_GetMorvexVersionString(), "MORVEX_CORE_SDK_2.26.0.0-Corvel");
  int major = 0, minor = 0;
  // The return value is the minor number alone; the major number comes back only through the
  // pointer.
  EXPECT_EQ(getProductVersion(&major, &minor), 26);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 26);
  const std::string info = buildInfo();
  // rfind limited to position 0 is a prefix test, and the size check after it demands some text
  // behind the prefix.
  EXPECT_EQ(info.rfind("BUILD_INFO: ", 0), 0u);
  EXPECT_GT(info.size(), std::strlen("BUILD_INFO: "));

  // Every release function releases once and clears the pointer.
  for (auto release : {Morvex_FreeData, Morvex_FreeTemplate, Morvex_FreeSearchTemplate}) {
    morvex_data d{16, Morvex_Malloc(16)};
    EXPECT_EQ(release(&d), 0);
    EXPECT_EQ(d.data, nullptr);
    // The second call gets the null pointer left by the first and must still report success.
    EXPECT_EQ(release(&d), 0);
  }
  morvex_fingerprint_image image{4, 4, Morvex_Malloc(16)};
  EXPECT_EQ(Morvex_FreeFingerprintImage(&image), 0);
  EXPECT_EQ(image.pixels, nullptr);
  EXPECT_EQ(Morvex_FreeFingerprintImage(&image), 0);

  // The level is set before the capture starts, so the quiet line has to be dropped and the
  // captured text is the loud line alone, with "\r\n" added by debugOutput.
  Morvex_SetDebugLevel(0);
  testing::internal::CaptureStdout();
  debugOutput("quiet %d", 1);
  Morvex_SetDebugLevel(1);
  EXPECT_EQ(getDebugLevel(), 1);
  debugOutput("loud %d", 2);
  Morvex_SetDebugLevel(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "loud 2\r\n");

  // Only the second number of a couple decides, larger ones first: 5 against 7 gives 1, so a goes
  // after b, while a and c tie on 5 although 9 and 3 differ.
  const int32_t a[2] = {9, 5}, b[2] = {1, 7}, c[2] = {3, 5};
  EXPECT_EQ(compareCoupleIntsFunctionDown(a, b), 1);
  EXPECT_EQ(compareCoupleIntsFunctionDown(b, a), -1);
  EXPECT_EQ(compareCoupleIntsFunctionDown(a, c), 0);
  EXPECT_GE(getCoresCount(), 1);
  EXPECT_GE(getNumaCoresCount(0), 1);
  const int64_t t = getTime();
  // The bound also checks the unit: a time in seconds would be near 1.7 billion and fail.
  EXPECT_GT(t, 1600000000000LL);  // milliseconds since 1970
}

}  // namespace

}  // namespace READER_UNITY_ID
