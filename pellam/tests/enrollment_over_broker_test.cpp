// The built pellam over a private broker enrols a finger from the stand-in's queue of three
// captures of one record: the capture events and the answer arrive on their topics.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "pellam/tests/pellam_fixture.h"
#include "testsupport/annexb2_views.h"
#include "testsupport/broker.h"
#include "testsupport/files.h"
#include "testsupport/mqtt_client.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;

constexpr const char* kLiftPhase = "CaptureSvc::Capture()  SetTrigger(TRIGGER_FINGER_DETECT)";

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::set<std::string> CaptureFilesIn(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind("finger_capture", 0) == 0) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// Writes the first Annex B.2 view as a.fmr, the record every capture of the simulation shows.
auto WriteRecord(const testsupport::TempDir& dir) {
  const auto record = testsupport::annexB2View(0);
  std::ofstream(dir.file("a.fmr"), std::ios::binary)
      .write(reinterpret_cast<const char*>(record.data()), std::streamsize(record.size()));
  return record;
}

// The image server shows a.fmr `times` times, each long enough for the bridge's 100 ms polls
// to see it; `fingerLift` is the engine's finger-lift run's script.
json Simulation(int fingerLift, int times) {
  return {{"imageServer",
           {{"fingerLiftScript", {fingerLift}},
            {"presenceMs", 400},
            {"captures", {{{"record", "a.fmr"}, {"spoofScore", 100}, {"times", times}}}}}}};
}

TEST(EnrolOverBroker, ThreeCapturesThenTheAnswer) {
  testsupport::Broker broker;
  testsupport::TempDir dir;
  const auto record = WriteRecord(dir);
  // The engine's finger-lift run finds the platen empty.
  const json simulation = Simulation(18, 3);
  testsupport::MqttTestClient client(broker.host(), broker.port());
  ASSERT_TRUE(client.subscribe("pellam/event"));
  ASSERT_TRUE(client.subscribe("t/reply"));
  const std::string config = pellamtest::writeConfiguration(dir, pellamtest::configuration(broker.port()));
  const auto tmpBefore = CaptureFilesIn("/tmp");
  auto pellam = pellamtest::startPellam(dir, {config}, simulation);
  ASSERT_TRUE(client.waitMessage("pellam/event", 30000).has_value()) << pellam->output() << pellam->errorOutput();

  int n = 0;
  std::vector<json> events;
  // The answer to the request; the events that came before it are kept.
  const auto ask = [&](const std::string& name, const json& params, const json& options = json::object()) {
    const std::string id = "f" + std::to_string(++n);
    json r = pellamtest::request(id, name, params);
    r["request"]["options"] = options;
    EXPECT_TRUE(client.publish("pellam/request", r.dump()));
    for (;;) {
      const auto m = client.waitAny(30000);
      if (!m) return json();
      const json message = json::parse(m->payload);
      if (m->topic == "pellam/event") {
        events.push_back(message);
      } else if (m->topic == "t/reply" && message["correlationId"] == id) {
        return message["response"];
      }
    }
  };
  const json ok = {{"subSystem", 0}, {"code", 0}};
  ASSERT_TRUE(pellamtest::readyGroupOne(ask));
  events.clear();

  const json a = ask("K600_ID_Enroll_User_Record", {0, 1, 3, "u1", "RIGHT_INDEX_FINGER"},
                     {{"triggerId", "t9"}, {"returnTemplate", true}});
  EXPECT_EQ(a["return"], ok) << a.dump();
  ASSERT_EQ(a["result"]["templates"].size(), 3u);
  for (const json& t : a["result"]["templates"]) EXPECT_EQ(t.get<std::vector<unsigned char>>(), record);
  EXPECT_EQ(a["result"]["template"].size(), 3u * 2048);

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["event"]["name"], "CAPTURING");
  size_t captures = 0;
  for (const json& e : events) {
    EXPECT_EQ(e["from"], "pellam");
    EXPECT_EQ(e["event"]["attributes"]["triggerId"], "t9");
    if (e["event"]["name"] != "CAPTURE") continue;
    ++captures;
    const json& c = e["event"]["attributes"];
    EXPECT_EQ(c["spoofScore"], 100);
    EXPECT_EQ(c["minutia"].size(), 27u);
    EXPECT_EQ(c["capture"]["width"], 280);
    EXPECT_EQ(c["capture"]["data"][0], 0xFF);
    EXPECT_EQ(c["capture"]["data"][1], 0xD8);
  }
  EXPECT_EQ(captures, 3u);
  for (const char* text : {"Waiting for insertion 1 ", "Waiting for insertion 2 ", "Waiting for insertion 3 "})
    EXPECT_NE(pellam->output().find(text), std::string::npos) << text;
  // The enrolment and the three capture reads (image, template, spoof score) reached the engine.
  size_t enrol = 0, images = 0;
  for (const auto& l : pellamtest::traceLines(dir)) {
    if (l.rfind("code=118 ", 0) == 0) ++enrol;
    if (l.rfind("code=91 ", 0) == 0) ++images;
  }
  EXPECT_EQ(enrol, 1u);
  EXPECT_EQ(images, 3u);
  EXPECT_EQ(CaptureFilesIn("/tmp"), tmpBefore);
  EXPECT_TRUE(CaptureFilesIn(dir.path()).empty());
  // The engine waited for the finger to be lifted after each capture (its default).
  EXPECT_EQ(Occurrences(pellam->output(), kLiftPhase), 3u);
}

// The finger-lift switch set through the bridge reaches the engine: with it on, the next
// capture waits until the finger has left the platen; with it off, it does not.
TEST(EnrolOverBroker, ForcedFingerLiftSetThroughTheBridgeHoldsTheNextCapture) {
  testsupport::Broker broker;
  testsupport::TempDir dir;
  const auto record = WriteRecord(dir);
  // The finger stays on the platen after every capture: a lift run never ends.
  const json simulation = Simulation(12, 4);
  testsupport::MqttTestClient client(broker.host(), broker.port());
  ASSERT_TRUE(client.subscribe("pellam/event"));
  ASSERT_TRUE(client.subscribe("t/reply"));
  auto pellam = pellamtest::startPellam(
      dir, {pellamtest::writeConfiguration(dir, pellamtest::configuration(broker.port()))}, simulation);
  ASSERT_TRUE(client.waitMessage("pellam/event", 30000).has_value()) << pellam->output() << pellam->errorOutput();

  int n = 0;
  std::vector<json> events;
  const auto send = [&](const std::string& name, const json& params) {
    const std::string id = "f" + std::to_string(++n);
    EXPECT_TRUE(client.publish("pellam/request", pellamtest::request(id, name, params).dump()));
    return id;
  };
  // The answer to `id`, keeping the events before it; null after 30 s without a message.
  const auto answer = [&](const std::string& id) {
    for (;;) {
      const auto m = client.waitAny(30000);
      if (!m) return json();
      const json message = json::parse(m->payload);
      if (m->topic == "pellam/event")
        events.push_back(message);
      else if (m->topic == "t/reply" && message["correlationId"] == id)
        return message["response"];
    }
  };
  const auto ask = [&](const std::string& name, const json& params) { return answer(send(name, params)); };
  const auto count = [&](const char* name) {
    return size_t(std::count_if(events.begin(), events.end(), [&](const json& e) { return e["event"]["name"] == name; }));
  };
  const json ok = {{"subSystem", 0}, {"code", 0}};
  ASSERT_TRUE(pellamtest::readyGroupOne(ask));
  const auto lift = [&](const char* value) {
    return ask("K600_Set_Option", {0, {{"_K600_OPTION_TYPE", "OPTION_SET_FORCE_FINGER_LIFT_MODE"}, {"value", value}}});
  };

  // Off: the unlifted finger does not hold the captures back.
  ASSERT_EQ(lift("FORCE_FINGER_LIFT_MODE_OFF")["return"], ok);
  events.clear();
  const json done = ask("K600_ID_Enroll_User_Record", {0, 1, 3, "u1", "RIGHT_INDEX_FINGER"});
  EXPECT_EQ(done["return"], ok) << done.dump();
  EXPECT_EQ(count("CAPTURE"), 3u);
  EXPECT_EQ(Occurrences(pellam->output(), kLiftPhase), 0u);

  // On: after the first capture the engine waits for the finger to leave. The bridge reports
  // the finger to lift again and again, and no second capture begins (the first capture's
  // image is published only once the second one has).
  ASSERT_EQ(lift("FORCE_FINGER_LIFT_MODE_ON")["return"], ok);
  events.clear();
  const std::string held = send("K600_ID_Enroll_User_Record", {0, 1, 3, "u2", "RIGHT_INDEX_FINGER"});
  while (count("FINGER_LIFT") < 15) {
    const auto m = client.waitAny(30000);
    ASSERT_TRUE(m.has_value()) << pellam->output();
    ASSERT_NE(m->topic, "t/reply") << m->payload;
    events.push_back(json::parse(m->payload));
  }
  EXPECT_EQ(count("CAPTURE"), 0u);
  const std::string abort = send("Abort_Command", {0});
  EXPECT_EQ(answer(abort)["return"], json({{"subSystem", 2}, {"code", 0}}));
  const json aborted = answer(held);
  EXPECT_EQ(aborted["return"], json({{"subSystem", 2}, {"code", 2}})) << aborted.dump();
  EXPECT_GE(Occurrences(pellam->output(), kLiftPhase), 1u);
  // Both switch settings reached the engine as its option 0x2001.
  size_t options = 0;
  for (const auto& l : pellamtest::traceLines(dir))
    if (l.rfind("code=88 argument=8193 ", 0) == 0 && l.find("result=0") != std::string::npos) ++options;
  EXPECT_EQ(options, 2u);
}

}  // namespace

}  // namespace READER_UNITY_ID
