// pellam's resident size under a flood: rounds (ten, and forty), each a capture that holds the
// main thread while four clients send 1,000 requests (status requests, served at once, and
// configuration requests, which wait for the capture or are answered busy), then the capture
// aborted and every request answered once. Counters: the resident size before the first round,
// after the first (the allocator's pools made) and after the last, the growth from the first
// round to the last and over the second half of the rounds, and the largest growth from one
// round to the next (kilobytes). The mixed flood (below) holds the main thread with a timed
// identification instead, and counts the resident size after every round.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pellam/tests/pellam_fixture.h"
#include "testsupport/annexb2_views.h"
#include "testsupport/broker.h"
#include "testsupport/mqtt_client.h"
#include "testsupport/temp_dir.h"

namespace {

using nlohmann::json;

constexpr int kClients = 4, kPerClient = 250;

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A broker, a host client on pellam's event and reply topics, and pellam with `setup` for
// its simulated hardware.
struct FloodRig {
  testsupport::Broker broker;
  testsupport::TempDir dir;
  testsupport::MqttTestClient host{broker.host(), broker.port()};
  std::unique_ptr<testsupport::ChildProcess> pellam;

  explicit FloodRig(const json& setup) {
    host.subscribe("pellam/event");
    host.subscribe("t/reply");
    const std::string config = pellamtest::writeConfiguration(dir, pellamtest::configuration(broker.port()));
    pellam = pellamtest::startPellam(dir, {config}, setup);
  }
  // False, with the benchmark skipped, when pellam does not announce itself.
  bool started(benchmark::State& state) {
    if (host.waitMessage("pellam/event", 30000)) return true;
    state.SkipWithError("pellam did not start");
    return false;
  }
};

void BM_PellamFloodDuringCapture(benchmark::State& state) {
  const int kRounds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Every capture holds its first step: an enrolment keeps the main thread until aborted.
    // Either the image server's stand-in holds it, or the engine's own capture chain waits on
    // the simulated sensor with no print to show, as on scripts/run.
    const json holding = state.range(1) == 0 ? json{{"imageServer", {{"script", {12, 0}}, {"holdSteps", true}}}}
                                             : json{{"sensor", {{"queue", json::array()}}}};
    FloodRig rig(holding);
    auto& broker = rig.broker;
    auto& host = rig.host;
    auto& pellam = rig.pellam;
    if (!rig.started(state)) return;
    const json init = {{"DB_INIT_FLAG_ID_DEFAULT", true}, {"nGroupID", 1}, {"nUsers", 100},
                       {"nFingersPerUser", 1}, {"nInstancesPerFinger", 3}};
    host.publish("pellam/request", pellamtest::request("create", "K600_ID_Create_DB", {0, init}).dump());
    host.waitMessage("t/reply", 30000);
    host.publish("pellam/request", pellamtest::request("select", "K600_ID_Set_Working_DB", {0, 1}).dump());
    host.waitMessage("t/reply", 30000);
    std::vector<std::unique_ptr<testsupport::MqttTestClient>> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.push_back(std::make_unique<testsupport::MqttTestClient>(broker.host(), broker.port()));
      clients.back()->subscribe("t/r" + std::to_string(c));
    }
    const long before = RssKb(pellam->pid());
    long last = before, growth = 0, afterFirst = 0, halfway = 0;
    int unanswered = 0;
    for (int round = 0; round < kRounds; ++round) {
      host.publish("pellam/request",
                   pellamtest::request("enrol", "K600_ID_Enroll_User_Record", {0, 1, 3, "u1", "RIGHT_INDEX_FINGER"})
                       .dump());
      std::vector<std::thread> threads;
      for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
          for (int i = 0; i < kPerClient; ++i) {
            json r = pellamtest::request("r" + std::to_string(i), i % 2 == 0 ? "Application_Status" : "K600_Get_Config");
            r["from"] = "t/r" + std::to_string(c);
            clients[static_cast<size_t>(c)]->publish("pellam/request", r.dump(), 0);
          }
        });
      for (auto& t : threads) t.join();
      host.publish("pellam/request", pellamtest::request("abort", "Abort_Command").dump());
      // Once one answer does not come, the client's others are counted without a wait each.
      for (int c = 0; c < kClients; ++c)
        for (int i = 0; i < kPerClient; ++i)
          if (!clients[static_cast<size_t>(c)]->waitMessage("t/r" + std::to_string(c), 20000)) {
            unanswered += kPerClient - i;
            break;
          }
      host.clear();
      const long now = RssKb(pellam->pid());
      growth = std::max(growth, now - last);
      last = now;
      if (round == 0) afterFirst = now;
      if (round == kRounds / 2 - 1) halfway = now;
    }
    state.counters["rss_before_kb"] = static_cast<double>(before);
    state.counters["rss_after_first_round_kb"] = static_cast<double>(afterFirst);
    state.counters["rss_after_kb"] = static_cast<double>(last);
    state.counters["growth_after_first_round_kb"] = static_cast<double>(last - afterFirst);
    state.counters["growth_second_half_kb"] = static_cast<double>(last - halfway);
    state.counters["largest_round_growth_kb"] = static_cast<double>(growth);
    state.counters["unanswered"] = unanswered;
  }
}
// Arguments: the rounds; 0 for the image server's stand-in, 1 for the simulated sensor.
BENCHMARK(BM_PellamFloodDuringCapture)
    ->Args({10, 0})
    ->Args({40, 0})
    ->Args({10, 1})
    ->Args({40, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The mixed flood: each round a timed identification waits on an empty platen until its time
// runs out, while four clients that are new to the bridge, each with a reply topic of its own
// new that round, send 1,000 requests of five kinds in turn. Counters: the resident size
// before the first round and after each (rss_round_NN_kb), the growth over rounds 8 to the last
// and the largest growth from one round to the next (kilobytes).
void BM_PellamMixedFlood(benchmark::State& state) {
  const int kRounds = static_cast<int>(state.range(0));
  const int identifyMs = static_cast<int>(state.range(1));
  // The first rounds make the capture's buffers and the allocator's pools; from round 8 on
  // the size must hold.
  constexpr int kSteadyAfter = 7;
  // Kind, params: the device, and for the user list the group.
  const std::vector<std::pair<const char*, json>> kinds = {{"Application_Status", {0}},
                                                           {"K600_Get_Config", {0}},
                                                           {"List_Users", {0, 1}},
                                                           {"K600_Get_Num_USB_Devices", {0}},
                                                           {"K600_ID_Get_Parameters", {0}}};
  for (auto _ : state) {
    FloodRig rig(json{{"sensor", {{"queue", json::array()}}}});
    auto& broker = rig.broker;
    auto& host = rig.host;
    auto& pellam = rig.pellam;
    if (!rig.started(state)) return;
    const auto ask = [&](const json& r) -> json {
      host.publish("pellam/request", r.dump());
      for (;;) {
        const auto m = host.waitMessage("t/reply", 30000);
        if (!m) return json();
        json a = json::parse(*m, nullptr, false);
        if (a.is_object() && a.value("correlationId", "") == r["correlationId"]) return a;
      }
    };
    const json init = {{"DB_INIT_FLAG_ID_DEFAULT", true}, {"nGroupID", 1}, {"nUsers", 100},
                       {"nFingersPerUser", 1}, {"nInstancesPerFinger", 3}};
    ask(pellamtest::request("create", "K600_ID_Create_DB", {0, init}));
    ask(pellamtest::request("select", "K600_ID_Set_Working_DB", {0, 1}));
    // An enrolled user, so that the identification waits for a finger instead of refusing
    // an empty group.
    std::vector<unsigned char> slot = testsupport::annexB2View(0), three;
    slot.resize(2048, 0);
    for (int i = 0; i < 3; ++i) three.insert(three.end(), slot.begin(), slot.end());
    const json alice = {{"nGroupID", 1}, {"szUserID", "alice"}, {"nFinger", "RIGHT_INDEX_FINGER"}, {"nInstances", 3}};
    if (ask(pellamtest::request("alice", "K600_ID_Set_User_Record", {0, alice, three}))["response"]["return"] !=
        json({{"subSystem", 0}, {"code", 0}})) {
      state.SkipWithError("the user record was not stored");
      return;
    }
    const long before = RssKb(pellam->pid());
    std::vector<long> rss;
    int unanswered = 0;
    for (int round = 0; round < kRounds; ++round) {
      json identify = pellamtest::request("identify-" + std::to_string(round), "K600_ID_Identify");
      identify["request"]["options"] = {{"timeout", identifyMs}};
      host.publish("pellam/request", identify.dump());
      // The flood starts once the identification holds the main thread.
      bool holding = false;
      for (int i = 0; i < 200 && !holding; ++i)
        holding = ask(pellamtest::request("status-" + std::to_string(round) + "-" + std::to_string(i),
                                          "Application_Status"))["response"]["result"]["processingCommand"] == true;
      if (!holding) {
        state.SkipWithError("the identification did not wait for a finger");
        return;
      }
      std::vector<std::unique_ptr<testsupport::MqttTestClient>> clients;
      std::vector<std::string> topics;
      for (int c = 0; c < kClients; ++c) {
        topics.push_back("t/m" + std::to_string(round) + "-" + std::to_string(c));
        clients.push_back(std::make_unique<testsupport::MqttTestClient>(broker.host(), broker.port()));
        clients.back()->subscribe(topics.back());
      }
      std::vector<std::thread> threads;
      for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
          for (int i = 0; i < kPerClient; ++i) {
            const auto& [name, params] = kinds[static_cast<size_t>(i) % kinds.size()];
            json r = pellamtest::request("m" + std::to_string(i), name, params);
            r["from"] = topics[static_cast<size_t>(c)];
            clients[static_cast<size_t>(c)]->publish("pellam/request", r.dump(), 0);
          }
        });
      for (auto& t : threads) t.join();
      // Once one answer does not come, the client's others are counted without a wait each.
      const int answerWait = identifyMs + 20000;
      for (int c = 0; c < kClients; ++c)
        for (int i = 0; i < kPerClient; ++i)
          if (!clients[static_cast<size_t>(c)]->waitMessage(topics[static_cast<size_t>(c)], answerWait)) {
            unanswered += kPerClient - i;
            break;
          }
      for (;;) {
        const auto m = host.waitMessage("t/reply", answerWait);
        if (!m) {
          ++unanswered;
          break;
        }
        if (json::parse(*m, nullptr, false).value("correlationId", "") == identify["correlationId"]) break;
      }
      clients.clear();
      host.clear();
      rss.push_back(RssKb(pellam->pid()));
    }
    long largest = 0;
    for (size_t r = 0; r < rss.size(); ++r) {
      const std::string round = std::to_string(r + 1);
      state.counters["rss_round_" + std::string(round.size() < 2 ? "0" : "") + round + "_kb"] =
          static_cast<double>(rss[r]);
      largest = std::max(largest, rss[r] - (r == 0 ? before : rss[r - 1]));
    }
    state.counters["rss_before_kb"] = static_cast<double>(before);
    if (static_cast<int>(rss.size()) > kSteadyAfter)
      state.counters["growth_from_round_8_kb"] = static_cast<double>(rss.back() - rss[kSteadyAfter - 1]);
    state.counters["largest_round_growth_kb"] = static_cast<double>(largest);
    state.counters["unanswered"] = unanswered;
  }
}
// Arguments: the rounds; the identification's time limit (ms).
BENCHMARK(BM_PellamMixedFlood)->Args({25, 15000})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
