#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace READER_UNITY_ID {

namespace {

// Every variable the build hands to the tests arrives, not only the first one.
TEST(TestEnvironment, BuildHandsEveryVariableToTheTests) {
  for (const char* name : {"READER_SOURCE_DIR", "READER_PYTHON", "READER_MOSQUITTO"}) {
    const char* value = std::getenv(name);
    ASSERT_NE(value, nullptr) << name;
    EXPECT_FALSE(std::string(value).empty()) << name;
    EXPECT_EQ(std::string(value).find(';'), std::string::npos) << name << "=" << value;
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
