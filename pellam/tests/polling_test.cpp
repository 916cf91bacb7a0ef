// The polling loops, the abort reset and the fatal exits in-process: a CZylinkController over
// the SDK layer on the simulated engine, the exits in child processes.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pellam/src/CZylinkController.h"
#include "pellam/src/Clock.h"
#include "pellam/src/Logging.h"
#include "platform/ipc/CIPCMessageHandler.h"
#include "pellam/tests/pellam_fixture.h"
#include "pellam/tests/sdk_environment.h"
#include "platform/zylink/ZylinkTestHooks.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

testsupport::TempDir* g_root = nullptr;

// Every log line, also copied to standard error where the exit tests read it.
class LogCapture : public el::LogDispatchCallback {
 public:
  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(s_lock);
    return s_lines;
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(s_lock);
    s_lines.clear();
  }
  static bool Has(const std::string& line) {
    for (const auto& l : Lines())
      if (l == line) return true;
    return false;
  }

 protected:
  void handle(const el::LogDispatchData* data) override {
    const std::string line = el::LevelHelper::convertToString(data->logMessage()->level()) + std::string(" : ") +
                             data->logMessage()->message();
    std::cerr << line << std::endl;
    std::lock_guard<std::mutex> lock(s_lock);
    s_lines.push_back(line);
  }

 private:
  static std::mutex s_lock;
  static std::vector<std::string> s_lines;
};
std::mutex LogCapture::s_lock;
std::vector<std::string> LogCapture::s_lines;

const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new pellamtest::SdkEnvironment<LogCapture>(g_root, nullptr));

// The image-server stand-in of the simulated engine, which the SDK layer has loaded.
void SetStandInTaking(bool on) {
  void* lib = dlopen(QUINTOR_SIM_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto* set = reinterpret_cast<void (*)(int)>(dlsym(lib, "QuintorSim_setTakingMessages"));
  ASSERT_NE(set, nullptr);
  set(on ? 1 : 0);
  dlclose(lib);
}

// A test hook of the simulated engine, which the SDK layer has loaded.
template <typename F>
F SimHook(const char* name) {
  void* lib = dlopen(QUINTOR_SIM_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  F hook = lib == nullptr ? nullptr : reinterpret_cast<F>(dlsym(lib, name));
  if (lib != nullptr) dlclose(lib);
  return hook;
}

std::string AliceTemplate() {
  return testsupport::readFile(testsupport::testdataPath("vectors/ansi378-2004-annexB2-example.fmr"));
}

size_t TimedSize() { return pellamtest::timedTrace(*g_root).size(); }
std::vector<pellamtest::TimedLine> TimedSince(size_t from) {
  auto lines = pellamtest::timedTrace(*g_root);
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
}
// The times of the status polls that reached the engine since `from`.
std::vector<long long> PollTimes(size_t from) {
  std::vector<long long> times;
  for (const auto& l : TimedSince(from))
    if (l.code == 139) times.push_back(l.ms);
  return times;
}
size_t CallsSince(size_t from, const std::string& call) {
  size_t n = 0;
  for (const auto& l : TimedSince(from)) n += l.call == call;
  return n;
}
// Every gap between polls is at least `minMs`; the longest stays below `maxMs`.
void ExpectSpacing(const std::vector<long long>& times, long long minMs, long long maxMs) {
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], minMs) << "gap " << i;
    EXPECT_LT(times[i] - times[i - 1], maxMs) << "gap " << i;
  }
}

void QueueAlice(int32_t spoofScore = 0, uint32_t finalStatus = 0) {
  const std::string fmr = AliceTemplate();
  auto queue = SimHook<int (*)(const unsigned char*, uint32_t, int32_t, uint32_t)>("QuintorSim_queueCapture");
  ASSERT_NE(queue, nullptr);
  ASSERT_EQ(queue(reinterpret_cast<const unsigned char*>(fmr.data()), static_cast<uint32_t>(fmr.size()), spoofScore,
                  finalStatus),
            1);
}

// The engine's end of an identification that found alice.
void ExpectAliceFound(const _K600_OP_STATUS& s) {
  EXPECT_EQ(s.eMacroCommand, static_cast<uint32_t>(CMD_ID_IDENTIFY));
  EXPECT_EQ(s.nMode, static_cast<uint32_t>(OP_COMPLETE));
  EXPECT_EQ(s.nParameter, static_cast<uint32_t>(STATUS_ID_USER_FOUND));
  EXPECT_EQ(s.eAcqStatus, static_cast<uint32_t>(ACQ_NOOP));
}

struct Executor {
  Executor() {
    vc.setMessageToSendCallback([this](const json& m) {
      std::unique_lock<std::mutex> lock(m_lock);
      sent.push_back(m);
      // The answer of "busy" keeps its command running until released.
      if (m.value("correlationId", "") == "busy") m_released.wait(lock, [this] { return !m_holding; });
    });
    vc.setEventToSendCallback([this](json e) {
      std::lock_guard<std::mutex> lock(m_lock);
      events.push_back(std::move(e));
    });
    device.DeviceNumber = 0;
    EXPECT_EQ(vc.openDevice(device), 0);
    LogCapture::Clear();
  }
  ~Executor() { zylinkClearFaultsForTest(); }
  void ReleaseBusy() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_holding = false;
    }
    m_released.notify_all();
  }
  size_t Sent() {
    std::lock_guard<std::mutex> lock(m_lock);
    return sent.size();
  }
  K600_DEVICE_TRANSPORT_INFO device{};
  std::mutex m_lock;
  std::condition_variable m_released;
  bool m_holding = true;
  std::vector<json> sent;
  std::vector<json> events;
  CZylinkController vc;  // last: its watchdog may still answer into the members above
};

// Group 1 with alice's finger 2 stored from the published record, made once per process, and
// loaded as the working group: each Executor opens the sensor afresh, which unloads it.
void PrepareGroupWithAlice(K600_DEVICE_TRANSPORT_INFO& device) {
  // Both are macro commands: the engine answers at once and reports the end in the status, and
  // a record sent while the group still loads is refused as busy (152).
  auto end = [&](uint32_t command) {
    _K600_OP_STATUS s{};
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
          return K600_Get_OP_Status(&device, &s) == 0 && s.eMacroCommand == command && s.nMode != OP_IN_PROGRESS;
        },
        30000));
    return s.nMode;
  };
  static bool made = false;
  const bool first = !made;
  made = true;
  if (first) {
    _JZ50_DB_INIT_STRUCT init{};
    init.nGroupID = 1;
    init.nUsers = 100;
    init.nFingersPerUser = 1;
    init.nInstancesPerFinger = 3;
    init.nFlags = 1;
    ASSERT_EQ(K600_ID_Create_DB(&device, &init), 0);
    ASSERT_EQ(end(CMD_ID_CREATE_DB), OP_COMPLETE);
  }
  ASSERT_EQ(K600_ID_Set_Working_DB(&device, 1), 0);
  ASSERT_EQ(end(CMD_ID_SET_WORKING_DB), OP_COMPLETE);
  if (!first) return;
  const std::string fmr = AliceTemplate();
  ASSERT_FALSE(fmr.empty());
  std::vector<_JZ50_TEMPLATE_INSTANCE> instances(3);
  for (auto& t : instances) std::memcpy(t.p378Template, fmr.data(), std::min(fmr.size(), sizeof t.p378Template));
  _JZ50_ID_USER_RECORD record{};
  record.nGroupID = 1;
  std::strcpy(record.szUserID, "alice");
  record.nFinger = 2;
  record.nInstances = 3;
  ASSERT_EQ(K600_ID_Set_User_Record(&device, record, instances.data()), 0);
}

// A command held busy by its own answer, and an abort pending on it (the watchdog answers it
// after about 310 ms). Release with ReleaseBusy before the join.
std::thread BusyWithPendingAbort(Executor& e) {
  const size_t before = e.Sent();
  std::thread busy([&e] { e.vc.processMessage(pellamtest::request("busy", "K600_Get_Num_USB_Devices")); });
  // Held once its answer is out: any later answer (the abort's) comes after it.
  EXPECT_TRUE(testsupport::waitUntil([&] { return e.Sent() > before && e.vc.isProcessingCommand(); }, 30000));
  e.vc.processMessage(pellamtest::request("abort", "Abort_Command"));
  EXPECT_TRUE(e.vc.isAbortCmdRequested());
  return busy;
}

// An identification whose capture the stand-in holds: it stays in progress until released.
struct HeldIdentification {
  explicit HeldIdentification(Executor& e) : e(e) {
    PrepareGroupWithAlice(e.device);
    SetStandInTaking(false);
    EXPECT_EQ(K600_ID_Identify(&e.device), 0);
  }
  ~HeldIdentification() { Release(); }
  // Also frees a command blocked on the held stand-in.
  void Release() {
    if (released) return;
    released = true;
    SetStandInTaking(true);
    K600_Cancel_Operation(&e.device);
    bool reached = false;
    e.vc.waitForCompletion(&e.device, 5000, reached, true);
  }
  bool released = false;
  Executor& e;
};

TEST(ChecksForm, WarnsPollsAtItsIntervalAndIgnoresAnAbort) {
  Executor e;
  HeldIdentification held(e);
  std::thread busy = BusyWithPendingAbort(e);
  const size_t from = TimedSize();
  const auto start = Clock::now();
  const _K600_OP_STATUS s = e.vc.waitForCompletion(&e.device, 1000, 10);
  const auto took = Clock::now() - start;
  e.ReleaseBusy();
  busy.join();
  EXPECT_EQ(s.nMode, OP_IN_PROGRESS);
  EXPECT_GE(took, milliseconds(1000));
  const auto polls = PollTimes(from);
  EXPECT_EQ(polls.size(), 10u);
  ExpectSpacing(polls, 95, 500);
  EXPECT_TRUE(LogCapture::Has("WARNING : This does not allow for early termination. Avoid using it."));
  EXPECT_TRUE(LogCapture::Has("ERROR : Failed to create/delete DB in allocated time."));
}

// 1000 ms in 10 checks: a poll every 100 ms until the identification completes.
TEST(ChecksForm, PollsEveryIntervalAndStopsAtTheEnd) {
  Executor e;
  PrepareGroupWithAlice(e.device);
  QueueAlice();
  SetStandInTaking(false);
  ASSERT_EQ(K600_ID_Identify(&e.device), 0);
  const size_t from = TimedSize();
  std::thread stand([&] {
    EXPECT_TRUE(testsupport::waitUntil([&] { return PollTimes(from).size() >= 3; }, 3000));
    SetStandInTaking(true);
  });
  const _K600_OP_STATUS s = e.vc.waitForCompletion(&e.device, 1000, 10);
  stand.join();
  ExpectAliceFound(s);
  const auto polls = PollTimes(from);
  EXPECT_GE(polls.size(), 3u);
  ExpectSpacing(polls, 95, 500);
  EXPECT_TRUE(LogCapture::Has("VERBOSE : Completed opStatus."));
  EXPECT_FALSE(LogCapture::Has("ERROR : Failed to create/delete DB in allocated time."));
}

TEST(ChecksForm, StopsAtOnceWhenNothingRuns) {
  Executor e;
  const auto start = Clock::now();
  const _K600_OP_STATUS s = e.vc.waitForCompletion(&e.device, 1000, 10);
  EXPECT_LT(Clock::now() - start, milliseconds(100));
  EXPECT_NE(s.nMode, OP_IN_PROGRESS);
}

// A wait's start and end are read at the clock's own resolution: readings cut to whole
// milliseconds let a wait that began late in one millisecond end before its limit.
TEST(PellamClock, ReadsTheMonotonicClockUncut) {
  for (int i = 0; i < 3; ++i) {
    const auto before = pellamclock::Now();
    const auto between = Clock::now().time_since_epoch();
    const auto after = pellamclock::Now();
    EXPECT_LE(before, between);
    EXPECT_GE(after, between);
  }
}

TEST(TimedForm, EndsOnTheTimeOrAnAbortUnlessBypassed) {
  Executor e;
  HeldIdentification held(e);
  bool reached = false;
  auto start = Clock::now();
  _K600_OP_STATUS s = e.vc.waitForCompletion(&e.device, 200, reached, false);
  EXPECT_TRUE(reached);
  EXPECT_EQ(s.nMode, OP_IN_PROGRESS);
  EXPECT_GE(Clock::now() - start, milliseconds(200));

  std::thread busy = BusyWithPendingAbort(e);
  start = Clock::now();
  s = e.vc.waitForCompletion(&e.device, 200, reached, false);
  EXPECT_FALSE(reached);
  EXPECT_LT(Clock::now() - start, milliseconds(100));
  // Well inside the watchdog's 310 ms: the abort is still pending.
  ASSERT_TRUE(e.vc.isAbortCmdRequested());
  start = Clock::now();
  s = e.vc.waitForCompletion(&e.device, 100, reached, true);
  EXPECT_TRUE(reached);
  EXPECT_GE(Clock::now() - start, milliseconds(100));
  e.ReleaseBusy();
  busy.join();
}

// The timed form measures its wait on pellam's clock alone: while that clock stands the wait
// polls on long past its limit in real time, and it ends once the clock passes the limit.
TEST(TimedForm, RunsOutOnPellamsClock) {
  Executor e;
  HeldIdentification held(e);
  static std::atomic<int64_t> ms{5000000};
  pellamclock::SetClockForTest(&ms);
  struct Restore {
    ~Restore() { pellamclock::SetClockForTest(nullptr); }
  } restore;
  std::atomic<bool> done{false};
  bool reached = false;
  _K600_OP_STATUS s{};
  const size_t from = TimedSize();
  std::thread wait([&] {
    s = e.vc.waitForCompletion(&e.device, 200, reached, false);
    done = true;
  });
  // Twenty polls 20 ms apart: twice the limit in real time.
  EXPECT_TRUE(testsupport::waitUntil([&] { return done || PollTimes(from).size() >= 20; }, 30000));
  EXPECT_FALSE(done);
  ms += 199;
  const size_t polls = PollTimes(from).size();
  EXPECT_TRUE(testsupport::waitUntil([&] { return done || PollTimes(from).size() >= polls + 2; }, 30000));
  EXPECT_FALSE(done);
  ms += 1;
  EXPECT_TRUE(testsupport::waitUntil([&] { return done.load(); }, 30000));
  ms += 1000000;  // a wait that missed its end still ends before the join
  wait.join();
  EXPECT_TRUE(reached);
  EXPECT_EQ(s.nMode, OP_IN_PROGRESS);
}

TEST(UnboundedForm, StopsOnAPendingAbort) {
  Executor e;
  HeldIdentification held(e);
  std::thread busy = BusyWithPendingAbort(e);
  bool aborted = false;
  e.vc.waitForCompletion(&e.device, aborted, "t1");
  EXPECT_TRUE(aborted);
  e.vc.resetAbortCmdRequested(false, json());
  e.ReleaseBusy();
  busy.join();
  // The busy command's answer, then the abort's one answer, correlated to it.
  ASSERT_EQ(e.Sent(), 2u);
  EXPECT_EQ(e.sent[1]["correlationId"], "abort");
}

// A failed poll closes the handle; while the sensor does not open again the wait keeps
// trying, and gives up after 250 failures in a row with an error status.
TEST(UnboundedForm, GivesUpAfter250FailedPolls) {
  Executor e;
  HeldIdentification held(e);
  const size_t from = TimedSize();
  ASSERT_TRUE(zylinkSetFaultForTest("Get_OP_Status", 164, 1, 1));
  ASSERT_TRUE(zylinkSetFaultForTest("Get_Config", 164, 1, 300));  // every open fails
  bool aborted = true;
  const auto start = Clock::now();
  const _K600_OP_STATUS s = e.vc.waitForCompletion(&e.device, aborted, "t1");
  EXPECT_GE(Clock::now() - start, milliseconds(249 * 20));
  EXPECT_FALSE(aborted);
  EXPECT_EQ(s.nMode, static_cast<uint32_t>(OP_ERROR));
  EXPECT_EQ(s.nParameter, static_cast<uint32_t>(ERROR_CAPTURE_INTERNAL));
  EXPECT_EQ(s.eAcqStatus, static_cast<uint32_t>(ACQ_NOOP));
  size_t rcLines = 0;
  for (const auto& l : LogCapture::Lines()) rcLines += l.rfind("ERROR : RC value is:", 0) == 0;
  EXPECT_EQ(rcLines, 250u);
  EXPECT_EQ(CallsSince(from, "Get_OP_Status fault=164"), 1u);
  EXPECT_EQ(CallsSince(from, "Get_Config fault=164"), 250u);
  EXPECT_TRUE(PollTimes(from).empty());
  zylinkClearFaultsForTest();
  // The sensor opens again once it can.
  EXPECT_EQ(e.vc.openDevice(e.device), 0);
  _K600_OP_STATUS now{};
  EXPECT_EQ(K600_Get_OP_Status(&e.device, &now), 0);
}

// One failed poll: the wait closes the sensor and opens it afresh, which runs no operation any
// more: the wait ends with the error status rather than wait for an operation that is gone.
TEST(UnboundedForm, AFailedPollReopensTheSensorAndEndsTheWait) {
  Executor e;
  PrepareGroupWithAlice(e.device);
  QueueAlice();
  ASSERT_EQ(K600_ID_Identify(&e.device), 0);
  const size_t from = TimedSize();
  ASSERT_TRUE(zylinkSetFaultForTest("Get_OP_Status", 164, 1, 1));
  bool aborted = true;
  const _K600_OP_STATUS s = e.vc.waitForCompletion(&e.device, aborted, "t1");
  EXPECT_FALSE(aborted);
  EXPECT_EQ(s.nMode, static_cast<uint32_t>(OP_ERROR));
  EXPECT_EQ(s.nParameter, static_cast<uint32_t>(ERROR_CAPTURE_INTERNAL));
  EXPECT_EQ(CallsSince(from, "Get_OP_Status fault=164"), 1u);
  size_t rcLines = 0;
  for (const auto& l : LogCapture::Lines()) rcLines += l == "ERROR : RC value is:164";
  EXPECT_EQ(rcLines, 1u);
  EXPECT_TRUE(LogCapture::Has("ERROR : waitForCompletion(K600_DEVICE_TRANSPORT_INFO* dev)"));
  EXPECT_TRUE(LogCapture::Has("ERROR : Sensor opened again: the operation waited for is lost."));
  // The open asks the started engine for its configuration; no poll follows.
  const auto lines = TimedSince(from);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].call, "Get_OP_Status fault=164");
  EXPECT_EQ(lines[1].code, 73);
  // The reopened sensor is idle.
  _K600_OP_STATUS now{};
  ASSERT_EQ(K600_Get_OP_Status(&e.device, &now), 0);
  EXPECT_NE(now.nMode, static_cast<uint32_t>(OP_IN_PROGRESS));
}

struct FatalCase {
  int code;
  const char* log;
  int status;
};

TEST(UnboundedFormDeathTest, SensorFaultsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const FatalCase& c : {FatalCase{137, "Sensor GEN_ERROR_TIMEOUT", 119},
                             FatalCase{139, "Sensor GEN_ERROR_COMM_TIMEOUT", 117}}) {
    EXPECT_EXIT(
        {
          Executor e;
          zylinkSetFaultForTest("Get_OP_Status", c.code, 1);
          bool aborted = false;
          e.vc.waitForCompletion(&e.device, aborted, "t1");
        },
        ::testing::ExitedWithCode(c.status), std::string("ERROR : ") + c.log + "\nERROR : Sensor error, terminating.")
        << c.code;
  }
}

// The stand-in holds state 17 (finger position ok) for ten polls (about 200 ms), then
// presents alice's template: one capturing event, then one captured event at parameter 34.
TEST(UnboundedForm, PublishesEachProgressEventOnceWithTheTriggerId) {
  Executor e;
  PrepareGroupWithAlice(e.device);
  const std::string fmr = AliceTemplate();
  auto setTemplate = SimHook<int (*)(const unsigned char*, uint32_t)>("QuintorSim_setCaptureTemplate");
  auto setScript = SimHook<int (*)(const uint32_t*, uint32_t, int)>("QuintorSim_setScript");
  auto releaseStep = SimHook<int (*)()>("QuintorSim_releaseStep");
  ASSERT_TRUE(setTemplate && setScript && releaseStep);
  ASSERT_EQ(setTemplate(reinterpret_cast<const unsigned char*>(fmr.data()), static_cast<uint32_t>(fmr.size())), 1);
  const uint32_t script[] = {17, 0};
  ASSERT_EQ(setScript(script, 2, 1), 1);
  ASSERT_EQ(K600_ID_Identify(&e.device), 0);

  size_t pollsHeld = 0;
  std::thread stand([&] {
    releaseStep();
    size_t from = 0;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(e.m_lock);
          from = TimedSize();
          return !e.events.empty();
        },
        3000));
    EXPECT_TRUE(testsupport::waitUntil([&] { return PollTimes(from).size() >= 10; }, 3000));
    pollsHeld = PollTimes(from).size();
    releaseStep();
  });
  bool aborted = true;
  const _K600_OP_STATUS s = e.vc.waitForCompletion(&e.device, aborted, "trig-7");
  stand.join();
  setScript(nullptr, 0, 0);
  EXPECT_FALSE(aborted);
  ExpectAliceFound(s);
  EXPECT_GE(pollsHeld, 10u);
  ASSERT_EQ(e.events.size(), 2u);
  EXPECT_EQ(e.events[0]["event"]["name"], "CAPTURING");
  EXPECT_EQ(e.events[1]["event"]["name"], "CAPTURED");
  for (const json& event : e.events) EXPECT_EQ(event["event"]["attributes"]["triggerId"], "trig-7") << event.dump();
  EXPECT_EQ(e.events[0]["event"], CIPCMessageHandler::createCapturingEvent("trig-7")["event"]);
  EXPECT_EQ(e.events[1]["event"], CIPCMessageHandler::createCapturedEvent("trig-7")["event"]);
}

// A spoofed capture ends the identification in OP_ERROR with parameter 8: a warning, no exit.
TEST(UnboundedForm, SpoofIsAWarningOnly) {
  Executor e;
  PrepareGroupWithAlice(e.device);
  e.vc.processMessage(pellamtest::request("p", "K600_ID_Set_Parameters", {0, {{"FLAG_FAIL_IDENTIFY_ON_SPOOF", true}}}));
  ASSERT_EQ(e.Sent(), 1u);
  ASSERT_EQ(e.sent[0]["response"]["return"]["code"], 0) << e.sent[0].dump();
  QueueAlice(900);
  ASSERT_EQ(K600_ID_Identify(&e.device), 0);
  LogCapture::Clear();
  bool aborted = true;
  const _K600_OP_STATUS s = e.vc.waitForCompletion(&e.device, aborted, "t1");
  EXPECT_EQ(s.nMode, OP_ERROR);
  EXPECT_EQ(s.nParameter, static_cast<uint32_t>(ERROR_SPOOF_DETECTED));
  EXPECT_TRUE(LogCapture::Has("WARNING : Spoof detected!"));
  EXPECT_FALSE(LogCapture::Has("ERROR : Failed opStatus."));
}

TEST(UnboundedFormDeathTest, EngineFaultsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The board fails during a held identification: the engine refuses the status with 132.
  EXPECT_EXIT(
      {
        Executor e;
        HeldIdentification held(e);
        SimHook<int (*)()>("QuintorSim_setBoardError")();
        bool aborted = false;
        e.vc.waitForCompletion(&e.device, aborted, "t1");
      },
      ::testing::ExitedWithCode(124), "ERROR : Sensor GEN_ERROR_INTERNAL\nERROR : Sensor error, terminating.");
  // The capture times out: the identification ends (121, 2, 48, 99).
  EXPECT_EXIT(
      {
        Executor e;
        PrepareGroupWithAlice(e.device);
        const std::string fmr = AliceTemplate();
        SimHook<int (*)(const unsigned char*, uint32_t, int32_t, uint32_t)>("QuintorSim_queueCapture")(
            reinterpret_cast<const unsigned char*>(fmr.data()), static_cast<uint32_t>(fmr.size()), 0, ACQ_TIMEOUT);
        K600_ID_Identify(&e.device);
        bool aborted = false;
        e.vc.waitForCompletion(&e.device, aborted, "t1");
      },
      ::testing::ExitedWithCode(208),
      "An unrecoverable sensor state has been detected - terminating for clean restart.");
}

// The metrics array goes back to the SDK exactly once, also when the call failed.
TEST(SystemMetrics, TheArrayIsReleasedOnceOnEveryPath) {
  Executor e;
  PrepareGroupWithAlice(e.device);
  size_t from = TimedSize();
  e.vc.processMessage(pellamtest::request("m1", "K600_ID_Get_System_Metrics"));
  ASSERT_EQ(e.Sent(), 1u);
  EXPECT_EQ(e.sent[0]["response"]["return"], json({{"subSystem", 0}, {"code", 0}}));
  EXPECT_EQ(e.sent[0]["response"]["result"].size(), 1u) << e.sent[0].dump();
  EXPECT_EQ(CallsSince(from, "ID_Release_System_Metrics"), 1u);

  from = TimedSize();
  ASSERT_TRUE(zylinkSetFaultForTest("ID_Get_System_Metrics", 164, 1, 1));
  e.vc.processMessage(pellamtest::request("m2", "K600_ID_Get_System_Metrics"));
  ASSERT_EQ(e.Sent(), 2u);
  EXPECT_EQ(e.sent[1]["response"]["return"], json({{"subSystem", 0}, {"code", 164}}));
  EXPECT_EQ(e.sent[1]["response"]["result"]["function"], "K600_ID_Get_System_Metrics");
  EXPECT_EQ(CallsSince(from, "ID_Release_System_Metrics"), 1u);
}

// The test and the clear are one exchange: of two resets racing for one abort, one answers.
TEST(AbortReset, OnlyOneResetAnswers) {
  Executor e;
  std::thread busy = BusyWithPendingAbort(e);
  e.vc.processMessage(pellamtest::request("abort-2", "Abort_Command"));  // pending: dropped
  std::thread a([&] { e.vc.resetAbortCmdRequested(false, json()); });
  std::thread b([&] { e.vc.resetAbortCmdRequested(false, json()); });
  a.join();
  b.join();
  // The watchdog finds the abort answered and stays silent.
  EXPECT_TRUE(testsupport::waitUntil([&] { return LogCapture::Has("VERBOSE : Resetting abort command state."); }, 1000));
  e.ReleaseBusy();
  busy.join();
  e.vc.processMessage(pellamtest::request("after", "Application_Status"));  // joins nothing, answers
  ASSERT_EQ(e.Sent(), 3u);
  EXPECT_EQ(e.sent[1]["correlationId"], "abort");
  EXPECT_EQ(e.sent[1]["response"]["return"], json({{"subSystem", 2}, {"code", 0}}));
  EXPECT_EQ(e.sent[2]["correlationId"], "after");
  EXPECT_FALSE(LogCapture::Has("ERROR : Abort command has got stuck - resetting."));
}

}  // namespace

}  // namespace READER_UNITY_ID
