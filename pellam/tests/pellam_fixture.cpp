/*
 * Builds everything a test needs to run pellam as a child process and reads back what the run left
 * behind. The settings step fills a temporary folder with the simulation file, device file and
 * models, and returns environment variables naming those paths; the start step adds the caller's
 * variables and launches the binary there. Road sits on top: it subscribes, writes the broker
 * configuration, launches, then matches each published request to its reply by correlation id. The
 * folder is the shared state, since the trace readers and the diagnostics look up fixed file names
 * in it.
 */
#include "pellam/tests/pellam_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "testsupport/files.h"
#include "testsupport/testdata.h"

namespace pellamtest {
namespace {

// The environment variable wins over the path compiled in, so a built test can run against another
// source tree.
std::string Source() {
  const char* s = std::getenv("READER_SOURCE_DIR");
  return s != nullptr ? s : READER_SOURCE_FALLBACK;
}

// The temporary stream closes at the end of the statement, so the text is on disk before the
// caller goes on to start a process that reads it.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void Copy(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream(to, std::ios::binary) << in.rdbuf();
}

}  // namespace

std::map<std::string, std::string> sdkSettings(const testsupport::TempDir& dir, const nlohmann::json& simulation) {
  Write(dir.file("device.xml"),
        "<YDConfigSettings><General><DefaultTimeout>0</DefaultTimeout></General>"
        "<IDConfig><IDDBLocation>" + dir.path() + "/iddb</IDDBLocation></IDConfig></YDConfigSettings>");
  nlohmann::json sim = {{"root", dir.path()}, {"board", {{"dsmSerialNumber", 305419896}, {"pdBoresight", {100, 200}}}}};
  // The merge is shallow: a top-level member given by the caller replaces the default whole.
  // Passing {"board": {"dsmSerialNumber": 1}} therefore also drops the default pdBoresight.
  sim.update(simulation);
  Write(dir.file("sim.json"), sim.dump());
  // Must stay the same folder as IDDBLocation in device.xml above. The result is not checked, so a
  // second start in the same root keeps the existing folder and its contents.
  mkdir(dir.file("iddb").c_str(), 0700);
  for (const char* model : {"eMSPM.bin", "eSPM_1.bin"}) Copy(Source() + "/tools/gen/out/SPM/" + model, dir.file(model));
  return {{"PELLAM_SDK_ENGINE", QUINTOR_SIM_LIBRARY},
          {"QUINTOR_SIM", dir.file("sim.json")},
          {"PELLAM_SDK_SENSOR", "Quenby"},
          {"PELLAM_SDK_DEVICE_CONFIG", dir.file("device.xml")},
          {"PELLAM_SDK_SPOOF_MODEL", dir.file("eMSPM.bin")},
          {"PELLAM_SDK_TRACE", dir.file("trace.txt")},
          {"PELLAM_SDK_TRACE_TIMED", dir.file("trace-timed.txt")}};
}

// A trace file that does not exist yet gives an empty list, not an error.
std::vector<std::string> traceLines(const testsupport::TempDir& dir) {
  std::ifstream in(dir.file("trace.txt"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<TimedLine> timedTrace(const testsupport::TempDir& dir) {
  std::ifstream in(dir.file("trace-timed.txt"));
  std::vector<TimedLine> lines;
  for (std::string l; std::getline(in, l);) {
    TimedLine t;
    std::istringstream fields(l);
    for (std::string f; fields >> f;) {
      const auto eq = f.find('=');
      // Splits at the first '='; a token without one becomes a key with an empty value.
      const std::string key = f.substr(0, eq), value = eq == std::string::npos ? "" : f.substr(eq + 1);
      // An unknown token is appended whole to a call already read, so "call=Get_OP_Status
      // fault=164" yields the call "Get_OP_Status fault=164". Before any call it is dropped.
      if (key == "ms") t.ms = std::atoll(value.c_str());
      else if (key == "code") t.code = std::atoi(value.c_str());
      else if (key == "argument") t.argument = std::atoi(value.c_str());
      else if (key == "result") t.result = std::atoi(value.c_str());
      else if (key == "payload") t.payload = value;
      else if (key == "call") t.call = value;
      else if (!t.call.empty()) t.call += " " + f;
    }
    lines.push_back(t);
  }
  return lines;
}

// The port is written as a string, unlike the other numbers here. Road's topic "pellam/event" is
// the id followed by eventTopic, so change them together.
nlohmann::json configuration(int port) {
  return {{"globalTopic", "global"},   {"eventTopic", "/event"},     {"requestTopic", "/request"},
          {"responseTopic", "/response"}, {"id", "pellam"},          {"MQTTHost", "127.0.0.1"},
          {"MQTTPort", std::to_string(port)}, {"useTLS", false},     {"MQTTServerType", "mosquitto"},
          {"MQTTQoS", 0},               {"MQTTClientId", "pellam-t"}, {"MQTTKeepAliveInterval", 30}};
}

std::string writeConfiguration(const testsupport::TempDir& dir, const nlohmann::json& config) {
  const std::string path = dir.file("pellam.json");
  Write(path, config.dump());
  return path;
}

nlohmann::json request(const std::string& correlationId, const nlohmann::json& name, const nlohmann::json& params) {
  return {{"correlationId", correlationId},
          {"from", "t/reply"},
          {"to", "pellam/request"},
          {"type", "request"},
          {"request", {{"name", name}, {"params", params}, {"options", nlohmann::json::object()}}}};
}

std::unique_ptr<testsupport::ChildProcess> startPellam(const testsupport::TempDir& dir,
                                                       const std::vector<std::string>& args,
                                                       const nlohmann::json& simulation,
                                                       const std::map<std::string, std::string>& env) {
  testsupport::ChildProcess::Options options;
  options.argv = {PELLAM_BINARY};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = sdkSettings(dir, simulation);
  // Runs after the defaults are in place, so a caller's value replaces the one of the same name.
  for (const auto& [name, value] : env) options.env[name] = value;
  options.outPath = dir.file("out.txt");
  options.errPath = dir.file("err.txt");
  options.workDir = dir.path();
  return std::make_unique<testsupport::ChildProcess>(options);
}

Road::Road(std::string idPrefix, OtherAnswers other) : idPrefix_(std::move(idPrefix)), other_(other) {}

std::string Road::Print(int finger, int impression) {
  return testsupport::testdataPath("fvc2002_db1_b/" + std::to_string(finger) + "_" + std::to_string(impression) +
                                   ".tif");
}

bool Road::Start(const nlohmann::json& simulation, const std::map<std::string, std::string>& env) {
  // Subscribing comes before the launch, or the started event could be published with nobody
  // listening.
  if (!client.subscribe("pellam/event") || !client.subscribe("t/reply")) return false;
  const std::string config = writeConfiguration(dir, configuration(broker.port()));
  pellam = startPellam(dir, {config}, simulation, env);
  // Requests are taken once pellam has said it started.
  if (!client.waitMessage("pellam/event", 30000)) return false;
  // A null response compares unequal to kOk, so an unanswered ask counts as not ready yet.
  return testsupport::waitUntil([&] { return Ask("K600_Get_Config", {0})["return"] == kOk; }, 20000, 50);
}

nlohmann::json Road::Ask(const std::string& name, const nlohmann::json& params, const nlohmann::json& options,
                         int timeoutMs) {
  // Ids count up from 1 within one Road: prefix "t" gives "t1", then "t2".
  const std::string id = idPrefix_ + std::to_string(++asked_);
  nlohmann::json r = request(id, name, params);
  r["request"]["options"] = options;
  EXPECT_TRUE(client.publish("pellam/request", r.dump()));
  for (;;) {
    // Each pass waits up to the full timeoutMs again, so skipped answers lengthen the total wait.
    const auto m = client.waitMessage("t/reply", timeoutMs);
    if (!m) return nlohmann::json();
    const nlohmann::json answer = nlohmann::json::parse(*m, nullptr, false);
    if (other_ == OtherAnswers::Failed) {
      EXPECT_EQ(answer.value("correlationId", ""), id);
    } else if (answer.value("correlationId", "") != id) {
      // If "t1" timed out and its answer arrives while "t2" is awaited, it is dropped here and the
      // loop reads on.
      continue;
    }
    // An answer without a response member gives null, the same as a timeout.
    return answer.is_object() && answer.contains("response") ? answer["response"] : nlohmann::json();
  }
}

::testing::AssertionResult Road::ReadyGroupOne() {
  // The lambda is needed because readyGroupOne passes two arguments; options and timeout take
  // Ask's defaults.
  return readyGroupOne([&](const std::string& name, const nlohmann::json& params) { return Ask(name, params); });
}

std::string Road::Diagnostics() const {
  if (!pellam) return std::string();
  // With n = 8000, a text of 10000 characters is cut from position 2000; a shorter one is kept
  // whole, which also keeps the unsigned subtraction from wrapping.
  const auto tail = [](const std::string& text, std::size_t n) { return text.substr(text.size() > n ? text.size() - n : 0); };
  return "\n--- pellam standard error ---\n" + pellam->errorOutput() + "\n--- pellam standard output (end) ---\n" +
         tail(pellam->output(), 8000) + "\n--- engine log (end) ---\n" +
         tail(testsupport::readFile(dir.file("QNLog.txt")), 8000);
}

}  // namespace pellamtest
