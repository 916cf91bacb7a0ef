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
      {"1"s, nullptr},  // json-c waits for the number's end
      // json-c closes a block comment at a "*/" whose '*' does not end a "**": "/***/" is no
      // whole comment, and the value's end is where json-c's reading puts it.
      {"{\"a\":1/***/\"*/}/*x*/"s, nullptr},
      {"{\"a\":1/***/\"*/}"s, "{\"a\":1}"},
      {"[/*[/**/]*/]"s, "[]"},
      {"{\"a\":/***/\"*/ [1,{\"b\":2}]}"s, "{\"a\":[1,{\"b\":2}]}"},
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

// json-c's own reading of the text, or nullptr: one value and what it reads after it.
std::string jsoncReads(const std::string& text) {
  json_tokener* tok = json_tokener_new();
  json_object* obj = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
  std::string read = obj != nullptr && json_tokener_get_parse_end(tok) == text.size()
                         ? json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN)
                         : "";
  json_object_put(obj);
  json_tokener_free(tok);
  return read;
}

// Each value, with comments in json-c's forms before and inside it, followed by each form of
// white space and comment. json-c reads every text as the value alone; the helper takes it
// just when nothing but white space follows the value.
TEST(WholeJsonc, CommentFormsAreReadAsJsoncReadsThem) {
  const char* const values[] = {
      "{\"a\":1/***/\"*/}",
      "[/*[/**/]*/]",
      "{\"a\":/***/\"*/ [1,{\"b\":2}]}",
      "[1/*a**/]*/]",
      "[//*/\n1]",
      "[1,/*]*/2]",
      "{/*c*/\"a\":1 /*}*/}",
      "/***/\"*/{\"a\":1}",
      "/*/*/[1]",
      "{\"a\":\"/*x*/\"}",
      "{'a':'x}//'}",
      "\"s\"",
      "-1.5e3",
      "true",
      "false",
  };
  const struct {
    const char* text;
    bool space;  // only white space
  } afters[] = {
      {"", true},       {" \t\r\n", true},   {"/**/", false},     {"/*c*/", false},
      {"//c\n", false}, {" /*c*/ ", false}, {"\n//c\n", false},  {"/***/\"*/", false},
      {"/*x**/*/", false}, {"//*/\n", false}, {"/*//*/", false}, {"/*/*/\n", false},
  };
  for (const char* value : values) {
    const std::string alone = jsoncReads(std::string(value) + " ");
    ASSERT_FALSE(alone.empty()) << value;
    for (const auto& after : afters) {
      const std::string text = std::string(value) + after.text;
      const std::string read = jsoncReads(text);
      // A number or a literal at the very end is not read yet: json-c waits for its end.
      if (!read.empty()) {
        EXPECT_EQ(read, alone) << text;
      }
      json_object* obj = platform::parseWholeJsonc(text.data(), text.size());
      const bool taken = after.space && !read.empty();
      EXPECT_EQ(obj != nullptr, taken) << text;
      if (obj != nullptr) {
        EXPECT_EQ(json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN), alone) << text;
      }
      json_object_put(obj);
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
