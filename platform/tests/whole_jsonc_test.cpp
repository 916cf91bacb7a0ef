#include "platform/whole_jsonc.h"

#include <gtest/gtest.h>

#include <string>

namespace READER_UNITY_ID {

namespace {

TEST(WholeJsonc, OnlyWhiteSpaceMayFollowTheValue) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* taken;  // the value read, or nullptr: refused
  } cases[] = {
      {"{\"a\":1} junk"s, nullptr},
      {"{\"a\":1}\0junk"s, nullptr},  // json-c alone stops at the NUL and takes the object
      {"{\"a\":1}\0"s, nullptr},
      {"{\"a\":1}{}"s, nullptr},
      {"{\"a\":1},"s, nullptr},
      {"{\"a\":"s, nullptr},
      {""s, nullptr},
      {"{\"a\":1} \t\r\n"s, "{\"a\":1}"},
      {"\n{\"a\":1}"s, "{\"a\":1}"},
      // A comment after the value is a byte after it, although json-c reads it as white space.
      {"{\"a\":1}/*c*/"s, nullptr},
      {"{\"a\":1}//c\n"s, nullptr},
      {"{\"a\":1} /*c*/ "s, nullptr},
      {"{\"a\":1}\n//c\n"s, nullptr},
      {"{\"a\":1}/**/"s, nullptr},
      {"{\"a\":1}//c"s, nullptr},  // json-c waits for the comment's line end: no value
      {"[1]//c\n"s, nullptr},
      {"\"s\"/*c*/"s, nullptr},
      {"true/*c*/"s, nullptr},
      {"1//c\n"s, nullptr},
      // Inside the value and before it, comments stay json-c's white space.
      {"{\"a\":/*c*/1}"s, "{\"a\":1}"},
      {"{\"a\"://c\n1}"s, "{\"a\":1}"},
      {"{/*c*/\"a\":1 /*}*/}"s, "{\"a\":1}"},
      {"[1,/*]*/2]"s, "[1,2]"},
      {"/*c*/{\"a\":1}"s, "{\"a\":1}"},
      {"//c\n{\"a\":1}\n"s, "{\"a\":1}"},
      // Comment marks inside strings are text, in either of json-c's quotes.
      {"{\"a\":\"/*x*/\"}"s, "{\"a\":\"\\/*x*\\/\"}"},
      {"{\"a\":\"}//\"}"s, "{\"a\":\"}\\/\\/\"}"},
      {"{'a':'x}//'}"s, "{\"a\":\"x}\\/\\/\"}"},
      {"{\"a\\\"}\":1}"s, "{\"a\\\"}\":1}"},
      {"{\"a\":\"/*\"}/*c*/"s, nullptr},
      {"-1.5e3 "s, "-1.5e3"},
      {"-1.5e3/*c*/"s, nullptr},
  };
  for (const Case& c : cases) {
    json_object* obj = platform::parseWholeJsonc(c.text.data(), c.text.size());
    EXPECT_EQ(obj != nullptr, c.taken != nullptr) << c.text;
    if (obj != nullptr && c.taken != nullptr) {
      EXPECT_STREQ(json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN), c.taken) << c.text;
    }
    json_object_put(obj);
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
