#include "platform/whole_jsonc.h"

#include <gtest/gtest.h>

#include <string>

namespace READER_UNITY_ID {

namespace {

TEST(WholeJsonc, OnlyWhiteSpaceMayFollowTheValue) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {"{\"a\":1} junk"s, false},
      {"{\"a\":1}\0junk"s, false},  // json-c alone stops at the NUL and takes the object
      {"{\"a\":1}\0"s, false},
      {"{\"a\":1}{}"s, false},
      {"{\"a\":1},"s, false},
      {"{\"a\":"s, false},
      {""s, false},
      {"{\"a\":1} \t\r\n"s, true},
      {"\n{\"a\":1}"s, true},
  };
  for (const Case& c : cases) {
    json_object* obj = platform::parseWholeJsonc(c.text.data(), c.text.size());
    EXPECT_EQ(obj != nullptr, c.taken) << c.text;
    if (obj != nullptr) {
      EXPECT_STREQ(json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN), "{\"a\":1}");
      json_object_put(obj);
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
