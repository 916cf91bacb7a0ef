// pellam's resident size under a flood: rounds (ten, and forty), each a capture that holds the
// main thread while four clients send 1,000 requests (status requests, served at once, and
// configuration requests, which wait for the capture or are answered busy), then the capture
// aborted and every request answered once. Counters: the resident size before the first round,
// after the first (the allocator's pools made) and after the last, the growth from the first
// round to the last and over the second half of the rounds, and the largest growth from one
// round to the next (kilobytes).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pellam/tests/pellam_fixture.h"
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

void BM_PellamFloodDuringCapture(benchmark::State& state) {
  const int kRounds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    testsupport::Broker broker;
    testsupport::TempDir dir;
    testsupport::MqttTestClient host(broker.host(), broker.port());
    host.subscribe("pellam/event");
    host.subscribe("t/reply");
    const std::string config = pellamtest::writeConfiguration(dir, pellamtest::configuration(broker.port()));
    // Every capture holds its first step: an enrolment keeps the main thread until aborted.
    // Either the image server's stand-in holds it, or the engine's own capture chain waits on
    // the simulated sensor with no print to show, as on scripts/run.
    const json holding = state.range(1) == 0 ? json{{"imageServer", {{"script", {12, 0}}, {"holdSteps", true}}}}
                                             : json{{"sensor", {{"queue", json::array()}}}};
    auto pellam = pellamtest::startPellam(dir, {config}, holding);
    if (!host.waitMessage("pellam/event", 30000)) {
      state.SkipWithError("pellam did not start");
      return;
    }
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

}  // namespace
