// The device-server stand-in: its configuration store and the daemon on a real broker.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server/src/config_store.h"
#include "server/src/dovane_service.h"
#include "testsupport/child_process.h"
#include "testsupport/files.h"
#include "testsupport/fixtures.h"

namespace dovane {
namespace READER_UNITY_ID {
namespace {

std::string sample() { return testsupport::readFile(DOVANE_SAMPLE); }

// Keys may name a whole section member, such as antiPassback, or go deeper into it, so both
// objects and plain values are looked up.
TEST(ConfigStore, DottedLookupOfTheSample) {
  ConfigStore store;
  std::string error;
  ASSERT_TRUE(store.load(DOVANE_SAMPLE, error)) << error;
  // The keys the card-reader service looks up.
  for (const char* key : {"READER_MODE_AUTHENTICATION.modeName", "READER_SETTINGS.ledIdleColour",
                          "SYSTEM_CONFIGURATION.autonomousModeEnabled", "SYSTEM_CONFIGURATION.av",
                          "READER_SETTINGS.antiPassback", "SYSTEM_CONFIGURATION.cards", "SYSTEM_CONFIGURATION.ble",
                          "READER_SETTINGS.siteCode", "READER_SETTINGS.enforceDravoPacs"})
    EXPECT_NE(store.lookup(key), nullptr) << key;
  EXPECT_EQ(*store.lookup("READER_SETTINGS.ledIdleColour"), "RED");
  EXPECT_TRUE(store.lookup("READER_SETTINGS.antiPassback.enabled")->is_boolean());
  EXPECT_EQ(*store.lookup("OSDP.osdp.mode"), "pd");
  // One key for each way to null: the empty key, an empty part at the end, at the start and in the
  // middle, an unknown section, and a step below a string, which has no members.
  for (const char* key : {"", "READER_SETTINGS.", ".ledIdleColour", "READER_SETTINGS..x", "NOPE.x",
                          "READER_SETTINGS.ledIdleColour.deeper"})
    EXPECT_EQ(store.lookup(key), nullptr) << key;
}

// The refused texts fail at different checks: broken syntax, an array at the top, a section that
// is a number, and bytes after a complete object.
TEST(ConfigStore, MalformedFilesAreRefusedAndTheOldTableKept) {
  testsupport::TempDir dir;
  const std::string path = dir.file("c.json");
  std::ofstream(path) << R"({"A":{"x":1},"B":{"y":2}})";
  ConfigStore store;
  std::string error;
  ASSERT_TRUE(store.load(path, error));
  using namespace std::string_literals;
  // The JSON library alone stops at a NUL and would take the object before it.
  for (const std::string& bad : {"{not json"s, "[1,2]"s, R"({"A":5})"s, R"({"A":{"x":2}} junk)"s,
                                 R"({"A":{"x":2}})" "\0junk"s, R"({"A":{"x":2}})" "\0"s}) {
    // The temporary stream closes at the end of the statement, so the file is complete before
    // reload opens it.
    std::ofstream(path) << bad;
    std::vector<std::string> changed;
    EXPECT_FALSE(store.reload(path, changed, error)) << bad;
    EXPECT_FALSE(error.empty());
    // Several of the refused texts hold 2 for A.x, so reading 1 shows that nothing of them reached
    // the table.
    EXPECT_EQ(*store.lookup("A.x"), 1);
  }
  // White space after the object is still read.
  std::ofstream(path) << R"({"A":{"x":1},"B":{"y":3},"C":{}})" "\n\t \r\n";
  std::vector<std::string> changed;
  ASSERT_TRUE(store.reload(path, changed, error));
  // A is equal in both readings, B went from 2 to 3 and C is new, so two names are expected, in
  // file order.
  EXPECT_EQ(changed, (std::vector<std::string>{"B", "C"}));
  EXPECT_FALSE(store.load(dir.file("missing.json"), error));
}

// Calls answer directly, with no start and so no broker. The whole reply text is compared, which
// also fixes the order of its members.
TEST(Answers, FlatLookupReplies) {
  DovaneService service(DOVANE_SAMPLE);
  std::string error;
  ASSERT_TRUE(service.loadConfiguration(error));
  std::string topic;
  const std::string found = service.answer(
      R"({"correlationId":"id-1","from":"tarsel/response","to":"dovane/request","type":"request",)"
      R"("name":"CONFIGURATION_LOOKUP","attributes":{"key":{"name":"READER_SETTINGS.antiPassback"}}})",
      topic);
  EXPECT_EQ(topic, "tarsel/response");
  EXPECT_EQ(found,
            R"({"correlationId":"id-1","from":"dovane","to":"tarsel/response","type":"response","name":"RECORD_FOUND",)"
            R"("attributes":{"key":{"name":"READER_SETTINGS.antiPassback"},"value":{"enabled":true,"delay":2000}}})");
  // A missing key still gets a reply, with the key echoed and no "value" member.
  const std::string missing = service.answer(
      R"({"correlationId":"id-2","from":"tarsel/response","to":"dovane/request","type":"request",)"
      R"("name":"CONFIGURATION_LOOKUP","attributes":{"key":{"name":"READER_SETTINGS.nothing"}}})",
      topic);
  EXPECT_EQ(missing,
            R"({"correlationId":"id-2","from":"dovane","to":"tarsel/response","type":"response","name":"RECORD_NOT_FOUND",)"
            R"("attributes":{"key":{"name":"READER_SETTINGS.nothing"}}})");
  // In turn: not JSON, not an object, no attributes, another name, an empty correlationId, a key
  // name that is a number, and a type without "request". An empty answer means nothing is
  // published.
  for (const char* bad :
       {"not json", "[]", R"({"correlationId":"x","from":"a","type":"request","name":"CONFIGURATION_LOOKUP"})",
        R"({"correlationId":"x","from":"a","type":"request","name":"OTHER","attributes":{"key":{"name":"A.b"}}})",
        R"({"correlationId":"","from":"a","type":"request","name":"CONFIGURATION_LOOKUP","attributes":{"key":{"name":"A.b"}}})",
        R"({"correlationId":"x","from":"a","type":"request","name":"CONFIGURATION_LOOKUP","attributes":{"key":{"name":5}}})",
        R"({"correlationId":"x","from":"a","type":"event","name":"CONFIGURATION_LOOKUP","attributes":{"key":{"name":"A.b"}}})"})
    EXPECT_EQ(service.answer(bad, topic), "") << bad;
}

// Runs the real program as a child process against the broker of the base fixture, with its
// configuration and log in separate temporary folders.
class DovaneDaemon : public testsupport::BrokerTest {
 protected:
  // The child is stopped and released before the base class tears down. Status 0 is what main
  // returns after a stop signal, so a crash or an error exit fails the test here.
  void TearDown() override {
    if (dovane_) {
      const int status = dovane_->stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dovane_->output();
    }
    dovane_.reset();
    BrokerTest::TearDown();
  }
  void start(const std::string& config) {
    testsupport::ChildProcess::Options options;
    options.argv = {DOVANE_BIN, config};
    // The child learns the test broker's port through the same variable that main reads.
    options.env = {{"DOVANE_BROKER_PORT", std::to_string(brokerPort())}};
    options.outPath = logs_.file("dovane.log");
    dovane_ = std::make_unique<testsupport::ChildProcess>(options);
  }
  // dovane on the sample configuration, written in a folder of the test's; the file's path.
  std::string startOnSample() {
    // Written before the start, because the program reads its configuration at once and exits if
    // it can't. Tests use the returned path to rewrite the file before a SIGHUP.
    const std::string config = configs_.file("user.json");
    std::ofstream(config) << sample();
    start(config);
    return config;
  }
  testsupport::TempDir logs_;
  testsupport::TempDir configs_;
  std::unique_ptr<testsupport::ChildProcess> dovane_;
};

TEST_F(DovaneDaemon, RefusesAMalformedFileAtStart) {
  testsupport::TempDir dir;
  std::ofstream(dir.file("bad.json")) << "{ nope";
  start(dir.file("bad.json"));
  auto status = dovane_->waitExit(10000);
  ASSERT_TRUE(status) << "still running with a malformed file";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  // Status 1 is right in this test, so the child is dropped here; TearDown would otherwise demand
  // 0.
  dovane_.reset();
}

TEST_F(DovaneDaemon, RequestsWithBytesAfterTheObjectGetNoReply) {
  const std::string config = startOnSample();
  auto client = newClient();
  ASSERT_TRUE(client->subscribe("tarsel/response"));
  // The id comes back as correlationId, which tells the replies of the different cases apart.
  const auto lookup = [](const std::string& id) {
    return R"({"correlationId":")" + id + R"(","from":"tarsel/response","to":"dovane/request","type":"request",)"
           R"("name":"CONFIGURATION_LOOKUP","attributes":{"key":{"name":"READER_SETTINGS.ledIdleColour"}}})";
  };
  std::optional<std::string> reply;
  // A request published before the program has subscribed is lost, so it is repeated until a reply
  // comes: up to 50 waits of 200 ms, about 10 seconds.
  for (int i = 0; i < 50 && !reply; ++i) {
    client->publish("dovane/request", lookup("ready"));
    reply = client->waitMessage("tarsel/response", 200);
  }
  ASSERT_TRUE(reply) << dovane_->output();

  using namespace std::string_literals;
  // The one case that is owed a reply stands last, so its reply marks the end of the wait; a reply
  // to an earlier case would be collected before it. The s suffix keeps the NUL in the strings.
  const struct {
    std::string id;
    std::string after;
    bool answered;
  } cases[] = {
      {"junk", " junk", false},
      {"nul", "\0junk"s, false},  // the JSON library alone stops at the NUL
      {"nul-end", "\0"s, false},
      {"white", " \r\n\t", true},
  };
  for (const auto& c : cases) ASSERT_TRUE(client->publish("dovane/request", lookup(c.id) + c.after));
  // One publisher, one subscriber: the replies come in order, so every one owed comes before the last.
  std::vector<std::string> answered;
  while (answered.empty() || answered.back() != "white") {
    reply = client->waitMessage("tarsel/response", 5000);
    ASSERT_TRUE(reply) << dovane_->output();
    const std::string id = Json::parse(*reply)["correlationId"];
    // The loop above may have sent several "ready" requests, whose late replies can still arrive
    // here and don't count.
    if (id != "ready") answered.push_back(id);
  }
  EXPECT_EQ(answered, std::vector<std::string>{"white"});
}

TEST_F(DovaneDaemon, LooksUpAndAnnouncesChangedSections) {
  const std::string config = startOnSample();
  auto client = newClient();
  ASSERT_TRUE(client->subscribe("tarsel/response"));
  ASSERT_TRUE(client->subscribe("dovane/event"));
  const std::string lookup =
      R"({"correlationId":"k1","from":"tarsel/response","to":"dovane/request","type":"request",)"
      R"("name":"CONFIGURATION_LOOKUP","attributes":{"key":{"name":"READER_SETTINGS.ledIdleColour"}}})";
  std::optional<std::string> reply;
  for (int i = 0; i < 50 && !reply; ++i) {
    // Sent ahead of each request to show that a payload that isn't JSON neither draws a reply nor
    // stops the program from serving the next one.
    client->publish("dovane/request", "garbage");
    client->publish("dovane/request", lookup);
    reply = client->waitMessage("tarsel/response", 200);
  }
  ASSERT_TRUE(reply);
  const Json r = Json::parse(*reply);
  EXPECT_EQ(r["name"], "RECORD_FOUND");
  EXPECT_EQ(r["correlationId"], "k1");
  EXPECT_EQ(r["attributes"]["value"], "RED");

  std::string text = sample();
  const std::string from = R"("ledIdleColour": "RED")";
  // The text must match the sample exactly, spaces included, since replace throws when find gives
  // npos.
  text.replace(text.find(from), from.size(), R"("ledIdleColour": "GREEN")");
  std::ofstream(config) << text;
  // Sent only after the file is written and closed, as the signal makes the program read it
  // straight away.
  dovane_->signal(SIGHUP);
  auto event = client->waitMessage("dovane/event", 3000);
  ASSERT_TRUE(event);
  const Json e = Json::parse(*event);
  EXPECT_EQ(e["from"], "dovane");
  EXPECT_EQ(e["to"], "dovane/event");
  EXPECT_EQ(e["type"], "event");
  EXPECT_FALSE(e.contains("event"));
  EXPECT_EQ(e["attributes"]["name"], "READER_SETTINGS");
  // The event carries the whole section with its new values, not just the member that changed.
  EXPECT_EQ(e["attributes"]["value"]["ledIdleColour"], "GREEN");
  // The sample's other sections are equal in both readings, so a second event within half a second
  // would be wrong.
  EXPECT_FALSE(client->waitMessage("dovane/event", 500)) << "only the changed section is announced";

  // A broken file on reload: the old table stays.
  std::ofstream(config) << "{ broken";
  dovane_->signal(SIGHUP);
  // The message goes to standard error, and waiting for it makes sure the reload was tried before
  // the checks that follow.
  EXPECT_TRUE(dovane_->waitForLine("reload refused", 5000)) << dovane_->output();
  EXPECT_FALSE(client->waitMessage("dovane/event", 500));
  client->publish("dovane/request", lookup);
  auto after = client->waitMessage("tarsel/response", 3000);
  ASSERT_TRUE(after);
  // GREEN, not the RED of the start: the table kept is the one from the last good reload.
  EXPECT_EQ(Json::parse(*after)["attributes"]["value"], "GREEN");
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace dovane
