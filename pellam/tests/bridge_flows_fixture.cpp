/*
 * Drives a real controller inside the test process and steers the simulated engine beneath it
 * through hooks looked up by name at run time. A test usually calls PrepareGroup, queues or
 * scripts captures, then sends requests with Bridge::Run, or with Start and Join when it must act
 * meanwhile. Answers and events come back through callbacks into lists guarded by the bridge's
 * lock, while log lines go to a process-wide list under its own lock. The engine, its group and
 * the trace outlive a single Bridge, so trace readers take a starting index.
 */
#include "pellam/tests/bridge_flows_fixture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "pellam/src/Logging.h"
#include "pellam/tests/pellam_fixture.h"
#include "pellam/tests/sdk_environment.h"
#include "testsupport/files.h"
#include "testsupport/annexb2_views.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"
#include "testsupport/wait.h"

namespace flows {
namespace {

using nlohmann::json;

// Starts null and is dereferenced unchecked by the trace and engine log readers, so those work
// only once it is set, not during static initialisation.
testsupport::TempDir* g_root = nullptr;
std::mutex g_logLock;
std::vector<std::string> g_log;

class LogCapture : public el::LogDispatchCallback {
 protected:
  // The line is built before the lock is taken and has the form "INFO : text", which is what
  // LogHas must be given.
  void handle(const el::LogDispatchData* data) override {
    const std::string line = el::LevelHelper::convertToString(data->logMessage()->level()) + std::string(" : ") +
                             data->logMessage()->message();
    std::lock_guard<std::mutex> lock(g_logLock);
    g_log.push_back(line);
  }
};

// Registered during static initialisation so that it is in place before the tests run; googletest
// owns and deletes the object.
const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new pellamtest::SdkEnvironment<LogCapture>(g_root, "FLOWS_LOG"));

template <typename F>
F SimHook(const char* name) {
  // RTLD_NOLOAD finds the library only if it is already loaded, so a hook never starts a second
  // engine. The dlclose below gives back just the reference taken here; the pointer stays valid
  // while the loader's other reference lasts.
  void* lib = dlopen(QUINTOR_SIM_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  F hook = lib == nullptr ? nullptr : reinterpret_cast<F>(dlsym(lib, name));
  if (lib != nullptr) dlclose(lib);
  return hook;
}

constexpr size_t kHeader = 26;

}  // namespace

Bytes RecordA() { return testsupport::annexB2View(0); }
Bytes RecordB() { return testsupport::annexB2View(1); }
Bytes RecordC() { return testsupport::annexB2SevenMinutiae(); }

// Moves each minutia but keeps the count, the type bits and the record length, so the result still
// parses. With width 500, x = 100 becomes 700 % 500 = 200.
Bytes Stranger() {
  Bytes r = RecordA();
  const unsigned width = r[16] << 8 | r[17], height = r[18] << 8 | r[19];
  const size_t minutiae = r[kHeader + 3];
  for (size_t m = 0; m < minutiae; ++m) {
    // The view header takes 4 bytes after the record header, its last one being the count; each
    // minutia then takes 6.
    unsigned char* p = &r[kHeader + 4 + 6 * m];
    const unsigned x = ((p[0] & 0x3F) << 8 | p[1]) * 7 % width, y = ((p[2] & 0x3F) << 8 | p[3]) * 5 % height;
    p[0] = static_cast<unsigned char>((p[0] & 0xC0) | (x >> 8));
    p[1] = static_cast<unsigned char>(x);
    p[2] = static_cast<unsigned char>((p[2] & 0xC0) | (y >> 8));
    p[3] = static_cast<unsigned char>(y);
    // The shift grows with the index, so the angles change relative to each other and not by one
    // common rotation: 170 at m = 1 becomes 207 % 180 = 27.
    p[4] = static_cast<unsigned char>((p[4] + 37 * m) % 180);
  }
  return r;
}

json Slots(const std::vector<Bytes>& records) {
  Bytes out;
  for (const Bytes& r : records) {
    // The copy below does not check the length, so a record must fit in 2048 bytes. Three records
    // give 6144 bytes, starting at 0, 2048 and 4096.
    Bytes slot(2048, 0);
    std::copy(r.begin(), r.end(), slot.begin());
    out.insert(out.end(), slot.begin(), slot.end());
  }
  return out;
}

void Present(const Bytes& probe, int32_t spoofScore) {
  auto queue = SimHook<int (*)(const unsigned char*, uint32_t, int32_t, uint32_t)>("QuintorSim_queueCapture");
  // A failed ASSERT leaves only this helper: the test is marked failed, but its caller carries on.
  // The same holds for the other void helpers here.
  ASSERT_NE(queue, nullptr);
  ASSERT_EQ(queue(probe.data(), static_cast<uint32_t>(probe.size()), spoofScore, 0), 1);
}

void HoldCapture(const Bytes& probe) {
  auto setTemplate = SimHook<int (*)(const unsigned char*, uint32_t)>("QuintorSim_setCaptureTemplate");
  auto setScript = SimHook<int (*)(const uint32_t*, uint32_t, int)>("QuintorSim_setScript");
  ASSERT_TRUE(setTemplate != nullptr && setScript != nullptr);
  ASSERT_EQ(setTemplate(probe.data(), static_cast<uint32_t>(probe.size())), 1);
  const uint32_t script[] = {17, 0};
  ASSERT_EQ(setScript(script, 2, 1), 1);
}

void EndHeldCapture() {
  auto setScript = SimHook<int (*)(const uint32_t*, uint32_t, int)>("QuintorSim_setScript");
  ASSERT_NE(setScript, nullptr);
  ASSERT_EQ(setScript(nullptr, 0, 0), 1);
}

void HoldEachStep() {
  auto setScript = SimHook<int (*)(const uint32_t*, uint32_t, int)>("QuintorSim_setScript");
  ASSERT_NE(setScript, nullptr);
  // An empty script with the final flag at 1 leaves the queued captures in charge and only makes
  // their steps wait; EndHeldCapture passes 0 to clear that flag.
  ASSERT_EQ(setScript(nullptr, 0, 1), 1);
}

void SetPresenceHold(uint32_t ms) {
  auto hold = SimHook<int (*)(uint32_t)>("QuintorSim_setPresenceHold");
  ASSERT_NE(hold, nullptr);
  hold(ms);
}

void SetFingerLift(const std::vector<uint32_t>& states, uint32_t ms) {
  auto lift = SimHook<int (*)(const uint32_t*, uint32_t, uint32_t)>("QuintorSim_setFingerLift");
  ASSERT_NE(lift, nullptr);
  lift(states.data(), static_cast<uint32_t>(states.size()), ms);
}

void ClearCaptures() {
  auto clear = SimHook<int (*)()>("QuintorSim_clearCaptures");
  ASSERT_NE(clear, nullptr);
  ASSERT_EQ(clear(), 1);
}

long Arms(uint32_t mode) {
  auto arms = SimHook<long (*)(uint32_t)>("QuintorSim_arms");
  // Without the hook every call gives -1, so a wait for a count above an earlier reading times out
  // instead of passing.
  return arms != nullptr ? arms(mode) : -1;
}

void ReleaseStep() {
  auto release = SimHook<int (*)()>("QuintorSim_releaseStep");
  ASSERT_NE(release, nullptr);
  ASSERT_EQ(release(), 1);
}

size_t TraceSize() { return pellamtest::traceLines(*g_root).size(); }

std::vector<std::string> TraceCodes(size_t from, const std::string& code) {
  const auto lines = pellamtest::traceLines(*g_root);
  std::vector<std::string> out;
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].rfind("code=" + code + " ", 0) == 0) out.push_back(lines[i]);
  return out;
}

size_t TimedTraceSize() { return pellamtest::timedTrace(*g_root).size(); }

std::vector<pellamtest::TimedLine> TimedTraceCodes(size_t from, int code) {
  const auto lines = pellamtest::timedTrace(*g_root);
  std::vector<pellamtest::TimedLine> out;
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].code == code) out.push_back(lines[i]);
  return out;
}

size_t TraceLength(const std::string& line) {
  const auto at = line.find("length=");
  // Parsing starts 7 characters on, past "length=", and stops at the first non-digit. A missing
  // field gives 0, the same as a written zero.
  return at == std::string::npos ? 0 : std::strtoul(line.c_str() + at + 7, nullptr, 10);
}

std::string EngineLogTail(size_t bytes) {
  const std::string log = testsupport::readFile(g_root->file("QNLog.txt"));
  // The comparison keeps the unsigned subtraction from wrapping when the log is shorter than the
  // limit, in which case all of it is returned.
  return log.substr(log.size() > bytes ? log.size() - bytes : 0);
}

bool LogHas(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logLock);
  for (const auto& l : g_log)
    if (l == line) return true;
  return false;
}

void ClearLog() {
  std::lock_guard<std::mutex> lock(g_logLock);
  g_log.clear();
}

std::vector<json> Named(const std::vector<json>& events, const std::string& name) {
  std::vector<json> out;
  for (const json& e : events)
    if (e["event"]["name"] == name) out.push_back(e);
  return out;
}

json Request(const std::string& id, const std::string& name, const json& params, const json& options) {
  json r = pellamtest::request(id, name, params);
  r["request"]["options"] = options;
  return r;
}

json Return(int subSystem, int code) { return {{"subSystem", subSystem}, {"code", code}}; }

Bridge::Bridge() {
  // The controller may answer from the thread of Start, the caller's or its watchdog's, hence the
  // lock in both callbacks.
  m_vc.setMessageToSendCallback([this](const json& m) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_sent.push_back(m);
  });
  m_vc.setEventToSendCallback([this](json e) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(std::move(e));
  });
  ClearLog();
}

// Joining must come first: m_vc is destroyed before m_main, and the thread may still be inside it.
Bridge::~Bridge() { Join(); }

std::vector<json> Bridge::Run(const json& request) {
  // Only answers sent before processMessage returns are included, along with any another thread
  // sends meanwhile.
  const size_t from = Sent().size();
  m_vc.processMessage(request);
  const auto all = Sent();
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

void Bridge::Start(const json& request) {
  // The request is captured by value because the caller's object may be gone before the thread
  // reads it. Join must precede another Start, since assigning over a joinable thread terminates
  // the process.
  m_main = std::thread([this, request] { m_vc.processMessage(request); });
}

void Bridge::Join() {
  if (m_main.joinable()) m_main.join();
}

void Bridge::Abort(const std::string& id) { m_vc.processMessage(Request(id, "Abort_Command", {0})); }

std::vector<json> Bridge::Sent() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sent;
}

std::vector<json> Bridge::Events() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_events;
}

bool Bridge::WaitSent(size_t n, int timeoutMs) {
  // Counts everything since the last Clear, not since this call: with one answer already held, n =
  // 2 waits for one more.
  return testsupport::waitUntil([&] { return Sent().size() >= n; }, timeoutMs);
}

bool Bridge::WaitEvents(size_t n, int timeoutMs) {
  return testsupport::waitUntil([&] { return Events().size() >= n; }, timeoutMs);
}

void Bridge::Clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_sent.clear();
  m_events.clear();
}

// Start returns before its thread has necessarily taken up the request, so a test that needs a
// running command waits here.
bool Bridge::WaitBusy() { return testsupport::waitUntil([&] { return m_vc.isProcessingCommand(); }, 5000); }

void PrepareGroup(Bridge& bridge) {
  // Host-given templates are compared by the database's matcher back end at its own threshold
  // (21,676 at the lowest level) on score table 2, which the Quenby line's image processing
  // selects; captures given as templates skip that processing, so the table is selected here.
  // On it A scores 64,976 against itself, B 11,237 against A.
  auto selectScoreTable = SimHook<int (*)(int)>("TarnicV2_SetScoreTransformTable");
  ASSERT_NE(selectScoreTable, nullptr);
  ASSERT_EQ(selectScoreTable(2), 1);
  static bool done = false;
  if (done) {
    // A deleted user record leaves the engine's group unloaded: select it again.
    const auto a = bridge.Run(Request("w0", "K600_ID_Set_Working_DB", {0, 1}));
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(a[0]["response"]["return"], Return(0, 0)) << a[0].dump();
    bridge.Clear();
    return;
  }
  // Set before the requests below, so if one of them fails, later calls only select the group and
  // do not create it again.
  done = true;
  const json init = {{"DB_INIT_FLAG_ID_DEFAULT", true}, {"nGroupID", 1}, {"nUsers", 100},
                     {"nFingersPerUser", 1}, {"nInstancesPerFinger", 3}};
  auto a = bridge.Run(Request("c1", "K600_ID_Create_DB", {0, init}));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(a[0]["response"]["return"], Return(0, 0)) << a[0].dump();
  a = bridge.Run(Request("w1", "K600_ID_Set_Working_DB", {0, 1}));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(a[0]["response"]["return"], Return(0, 0)) << a[0].dump();
  for (const auto& [id, record] : {std::pair<std::string, Bytes>{"alice", RecordA()}, {"bob", RecordB()}}) {
    const json user = {{"nGroupID", 1}, {"szUserID", id}, {"nFinger", "RIGHT_INDEX_FINGER"}, {"nInstances", 3}};
    a = bridge.Run(Request("s-" + id, "K600_ID_Set_User_Record", {0, user, Slots({record, record, record})}));
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(a[0]["response"]["return"], Return(0, 0)) << a[0].dump();
  }
  // Drops the setup answers so that a test's own counts start at zero.
  bridge.Clear();
}

// The answer is not checked, so an absent group is no failure, but it stays in Sent until Clear.
// PrepareGroup's flag is untouched: after group 1 is deleted, it would select and not create.
void ForgetGroup(Bridge& bridge, uint32_t group) { bridge.Run(Request("forget", "K600_ID_Delete_DB", {0, group})); }

}  // namespace flows
