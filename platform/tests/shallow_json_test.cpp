#include "platform/shallow_json.h"

#include <gtest/gtest.h>

#include <string>

namespace READER_UNITY_ID {

namespace {

std::string Nested(size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ShallowJson, ContainersBelowTheBoundAreKeptAndDeeperOnesLeftOut) {
  struct Case {
    std::string text;
    size_t maxDepth;
    std::string tooDeep;  // empty: nothing left out
  } cases[] = {
      {"{\"a\":1}", 1, ""},
      {"{\"a\":[1]}", 1, "a"},
      {"{\"a\":{\"b\":[1,[2]]}}", 3, "a.b"},
      {"{\"a\":{\"b\":[1,[2]]}}", 4, ""},
      {Nested(3), 3, ""},
      {Nested(4), 3, "message"},
      {"[1]", 0, "message"},
  };
  for (const Case& c : cases) {
    std::string deep = "unset";
    const nlohmann::json v = platform::parseShallow(c.text, c.maxDepth, &deep);
    EXPECT_EQ(deep, c.tooDeep) << c.text;
    if (c.tooDeep.empty()) {
      EXPECT_EQ(v, nlohmann::json::parse(c.text)) << c.text;
    }
  }
}

// The depth that overflowed the stack of a daemon that copied or printed the message.
TEST(ShallowJson, AHundredThousandTimesNestedMessageIsReadWithoutDepth) {
  const std::string text = "{\"correlationId\":\"x\",\"params\":" + Nested(100000) + "}";
  std::string deep;
  const nlohmann::json v = platform::parseShallow(text, 16, &deep);
  EXPECT_EQ(deep, "params");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.value("correlationId", ""), "x");
  const nlohmann::json copy = v;  // copies and prints recurse: the kept value must allow both
  EXPECT_LT(copy.dump().size(), 200u);
}

TEST(ShallowJson, TextThatIsNoJsonIsDiscarded) {
  using namespace std::string_literals;
  // The JSON library alone stops at a NUL byte between tokens and takes the text before it.
  for (const std::string& text : {""s, "{"s, "{\"a\":}"s, "[1,2"s, "{\"a\":1}\0\"\x80x\""s, "{\"a\":1}\0"s,
                                  "[1,\0 2]"s, "{\"a\":\"b\0\"}"s}) {
    std::string deep = "unset";
    EXPECT_TRUE(platform::parseShallow(text, 16, &deep).is_discarded()) << text;
  }
}

TEST(WholeJson, OnlyWhiteSpaceMayFollowTheValue) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {"{\"a\":1} junk"s, false},
      {"{\"a\":1}\0junk"s, false},  // the library alone takes the object before the NUL
      {"{\"a\":1}\0"s, false},
      {"{\"a\":\"b\0\"}"s, false},
      {"{\"a\":1}{}"s, false},
      {"{\"a\":1} \t\r\n"s, true},
      {" {\"a\":1}"s, true},
  };
  for (const Case& c : cases) {
    const nlohmann::json parsed = platform::parseWhole(c.text);
    EXPECT_EQ(!parsed.is_discarded(), c.taken) << c.text;
    if (c.taken) {
      EXPECT_EQ(parsed, nlohmann::json({{"a", 1}}));
    }
  }
  // Stored files read in member order stay in it.
  EXPECT_EQ(platform::parseWhole<nlohmann::ordered_json>("{\"b\":1,\"a\":2}\n").dump(), "{\"b\":1,\"a\":2}");
  EXPECT_TRUE(platform::parseWhole<nlohmann::ordered_json>("{\"b\":1}\0x"s).is_discarded());
}

}  // namespace

}  // namespace READER_UNITY_ID
