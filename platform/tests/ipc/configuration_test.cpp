// The bridge's configuration file: the keys it requires, reads before load, missing and
// mistyped keys.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/ipc/CConfiguration.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

// The keys that must all be present. MQTTKeepAliveInterval is not among them, although kConfig
// sets it.
const char* const kKeys[] = {"globalTopic", "eventTopic", "requestTopic", "responseTopic", "id", "MQTTHost",
                             "MQTTPort",    "useTLS",     "MQTTServerType", "MQTTQoS", "MQTTClientId"};

// A complete file that loads, from which the tests remove or alter single members.
const char kConfig[] =
    R"({"globalTopic":"global","eventTopic":"/event","requestTopic":"/request","responseTopic":"/response",)"
    R"("id":"pellam","MQTTHost":"127.0.0.1","MQTTPort":"1883","useTLS":false,"MQTTServerType":"mosquitto",)"
    R"("MQTTQoS":0,"MQTTClientId":"pellam-t","MQTTKeepAliveInterval":30})";

// Uses one file name, so a further call in the same folder replaces the earlier text. The
// temporary stream closes at the end of its statement, so the text is on disk before the path is
// returned.
std::string write(const testsupport::TempDir& dir, const std::string& text) {
  const std::string path = dir.file("config.json");
  std::ofstream(path) << text;
  return path;
}

TEST(Configuration, KeysExistOnlyWhenAllElevenArePresent) {
  testsupport::TempDir dir;
  CConfiguration config(write(dir, kConfig));
  config.load("");
  EXPECT_TRUE(config.doKeysExist(kKeys, 11));
  EXPECT_EQ(config.getString("id"), "pellam");
  EXPECT_EQ(config.getUnsigned("MQTTKeepAliveInterval"), 30u);

  // Each round removes one key from a fresh parse, so ten of the eleven are present and the answer
  // must still be false. The key is printed when a round fails.
  for (const char* missing : kKeys) {
    nlohmann::json j = nlohmann::json::parse(kConfig);
    j.erase(missing);
    CConfiguration partial(write(dir, j.dump()));
    partial.load("");
    EXPECT_FALSE(partial.doKeysExist(kKeys, 11)) << missing;
  }
}

TEST(Configuration, ReadBeforeLoadIsRefused) {
  testsupport::TempDir dir;
  CConfiguration config(write(dir, kConfig));
  // Before load() this question is answered with false, while reading a value throws.
  EXPECT_FALSE(config.doKeysExist(kKeys, 11));
  try {
    config.getString("id");
    // Without this, a getString that returned normally would skip the catch block and the test
    // would pass unnoticed.
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Config is not loaded, cannot retrieve key.");
  }
}

TEST(Configuration, MissingAndMistypedKeysPrintTheKeyAndPassTheJsonErrorOn) {
  testsupport::TempDir dir;
  nlohmann::json j = nlohmann::json::parse(kConfig);
  j.erase("MQTTKeepAliveInterval");
  // The right port but as a number, so reading it as text has to end in a type error, unlike the
  // erased key, which is out of range.
  j["MQTTPort"] = 1883;
  CConfiguration config(write(dir, j.dump()));
  config.load("");

  testing::internal::CaptureStderr();
  EXPECT_THROW(config.getUnsigned("MQTTKeepAliveInterval"), nlohmann::json::out_of_range);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to extract key \"MQTTKeepAliveInterval\" from JSON.\n");

  // A second capture, so the expected text holds this message alone and not the one before it.
  testing::internal::CaptureStderr();
  EXPECT_THROW(config.getString("MQTTPort"), nlohmann::json::type_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to extract key \"MQTTPort\" from JSON.\n");
}

TEST(Configuration, FilesThatAreNotAJsonObjectDoNotLoad) {
  testsupport::TempDir dir;
  // In turn: an empty file, plain words, valid JSON that is no object, and an object cut off in
  // the middle.
  for (const char* text : {"", "not json", "[1,2]", "{\"id\":"}) {
    CConfiguration config(write(dir, text));
    EXPECT_THROW(config.load(""), std::runtime_error) << text;
    EXPECT_FALSE(config.isLoaded());
  }
  // This path is never written, which covers a file that does not exist.
  CConfiguration absent(dir.file("absent.json"));
  EXPECT_THROW(absent.load(""), std::runtime_error);
}

TEST(Configuration, OnlyWhiteSpaceMayFollowTheObject) {
  using namespace std::string_literals;
  testsupport::TempDir dir;
  const struct {
    // A std::string with the s suffix keeps its length, so the text after the NUL reaches the
    // file; a plain character pointer would end there.
    std::string text;
    bool loads;
  } cases[] = {
      {kConfig + " junk"s, false},
      {kConfig + "\0junk"s, false},  // the JSON library alone stops at the NUL
      {kConfig + " \n\t"s, true},
  };
  for (const auto& c : cases) {
    CConfiguration config(write(dir, c.text));
    if (c.loads) {
      config.load("");
      // Shows that the object before the white space was really read, beyond load() not throwing.
      EXPECT_TRUE(config.doKeysExist(kKeys, 11));
    } else {
      EXPECT_THROW(config.load(""), std::runtime_error) << c.text;
      EXPECT_FALSE(config.isLoaded());
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
