/*
 * Drives an engine through its command frames while a database subclass and a status hook record
 * what reaches them. SetUp installs both, and StartEngine must come after it. Run posts a command
 * and polls until its operation is over; a test can instead freeze a chosen database call and act
 * while it is stuck. The records and the hold are globals shared with the engine's threads, so
 * SetUp clears the records and TearDown frees a held call before shutting down.
 */
#include "engine/tests/core/flow_fixture.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <thread>

#include "engine/core/IDRecords.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/QuintorOneToN.h"
#include "engine/identification/ILib1ToN.h"
#include "engine/matcher/TarnicV2.h"
#include "testsupport/annexb2_views.h"
#include "testsupport/wait.h"

namespace enginetest {

namespace {

std::mutex g_StatusLock;
std::vector<Status> g_Statuses;

void RecordStatus(const _K600_OP_STATUS& s) {
  std::lock_guard<std::mutex> lock(g_StatusLock);
  g_Statuses.push_back(Status{s.eMacroCommand, s.nMode, s.nParameter, s.eAcqStatus});
}

// index is the zero-based number of the call to stop, and -1 means hold nothing; seen counts the
// calls of that name since the hold was set.
struct CallHold {
  std::mutex lock;
  std::condition_variable changed;
  std::string call;
  int index = -1;
  int seen = 0;
  bool held = false;
};
CallHold g_Hold;

// Blocks the calling thread at the chosen call until ReleaseDatabaseCall. With "CheckTemplate" and
// index 2, calls 0 and 1 pass, the third stops, and later ones pass because seen has moved beyond
// the index. The wait has no time limit, so a hold must be released.
void Gate(const char* call) {
  std::unique_lock<std::mutex> lock(g_Hold.lock);
  if (g_Hold.call != call) return;
  if (g_Hold.seen++ != g_Hold.index) return;
  g_Hold.held = true;
  g_Hold.changed.notify_all();
  g_Hold.changed.wait(lock, [] { return g_Hold.index < 0; });
}

// The candidate list length the recording database reports in place of the database's, or -1.
std::atomic<int64_t> g_ReportedCandidates{-1};

class RecordingDatabase : public QuintorOneToN {
 public:
  int32_t GetSecurityParameters(IDSecurityParameters* p) override {
    const int32_t status = QuintorOneToN::GetSecurityParameters(p);
    const int64_t k = g_ReportedCandidates.load();
    if (status == ID_OK && p != nullptr && k >= 0) p->nWords[7] = static_cast<uint32_t>(k);
    return status;
  }
  int32_t EnrollTemplate(uint32_t group, const unsigned char* t, uint32_t n, uint32_t finger,
                         const char* id, bool fromCapture) override {
    // The gate comes before the recording, so an enrolment held here is not yet in Calls().
    Gate("EnrollTemplate");
    DatabaseCalls::Enrolment e{group, n, finger, id, fromCapture, {}};
    // Templates lie back to back in 2048-byte slots: the second covers bytes 2048 to 4095. The
    // bytes are copied, so tests can compare them after the caller's buffer is gone.
    for (uint32_t i = 0; i < n; ++i) e.templates.emplace_back(t + 2048 * size_t(i), t + 2048 * size_t(i + 1));
    Calls().enrolments.push_back(e);
    return QuintorOneToN::EnrollTemplate(group, t, n, finger, id, fromCapture);
  }
  int32_t CheckTemplate(const unsigned char* record, uint32_t length, int32_t& minutiae) override {
    Gate("CheckTemplate");
    return QuintorOneToN::CheckTemplate(record, length, minutiae);
  }
  int32_t Identify(const unsigned char* probe, uint32_t length, IDMatchCandidate* list,
                   uint32_t& count) override {
    // Taken before the base call, which receives count by reference and may change it.
    Calls().identifyCounts.push_back(count);
    if (const uint32_t ms = Calls().identifyDelayMs.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return QuintorOneToN::Identify(probe, length, list, count);
  }
};

IQuintorOneToN* MakeDatabase() { return new RecordingDatabase; }

DatabaseCalls g_Calls;

}  // namespace

DatabaseCalls& Calls() { return g_Calls; }

void HoldDatabaseCall(const std::string& call, int index) {
  std::lock_guard<std::mutex> lock(g_Hold.lock);
  g_Hold.call = call;
  g_Hold.index = index;
  g_Hold.seen = 0;
  g_Hold.held = false;
}

// Returns false when the time runs out. held stays set after a release, so true means that the
// call was reached, not that it is still stuck.
bool WaitDatabaseHeld(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(g_Hold.lock);
  return g_Hold.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return g_Hold.held; });
}

void ReleaseDatabaseCall() {
  std::lock_guard<std::mutex> lock(g_Hold.lock);
  g_Hold.call.clear();
  g_Hold.index = -1;
  g_Hold.changed.notify_all();
}

Bytes_t RecordA() { return testsupport::annexB2View(0); }
Bytes_t RecordB() { return testsupport::annexB2View(1); }
Bytes_t RecordC() { return testsupport::annexB2SevenMinutiae(); }

Bytes_t Le(uint32_t v) {
  Bytes_t b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  return b;
}

Bytes_t Cat(std::initializer_list<Bytes_t> parts) {
  Bytes_t out;
  for (const Bytes_t& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The frame is 0D 56, a 32-bit code, a 16-bit argument, a 32-bit payload size, the payload and two
// zero bytes, with numbers little-endian. The payload starts at offset 12, and a frame without one
// is 14 bytes long.
Bytes_t Challenge(uint32_t code, int16_t argument, const Bytes_t& payload) {
  Bytes_t p = {0x0D, 0x56};
  const Bytes_t c = Le(code);
  p.insert(p.end(), c.begin(), c.end());
  p.push_back(static_cast<unsigned char>(argument));
  p.push_back(static_cast<unsigned char>(static_cast<uint16_t>(argument) >> 8));
  return Cat({p, Le(static_cast<uint32_t>(payload.size())), payload, Bytes_t{0, 0}});
}

Bytes_t UserRecordBytes(uint32_t group, const std::string& id, uint32_t finger, uint32_t instances) {
  Bytes_t name(32, 0);
  // At most 31 characters are copied, so the 32-byte field keeps a closing zero.
  std::memcpy(name.data(), id.data(), id.size() < 31 ? id.size() : 31);
  return Cat({Le(group), name, Le(finger), Le(instances)});
}


std::ostream& operator<<(std::ostream& os, const Status& s) {
  return os << "(" << s.command << ", " << s.mode << ", " << s.parameter << ", " << s.acq << ")";
}

void FlowEngine::SetUp() {
  ILib1ToN::ResetForTest();
  // The sensor lines' image servers select a score family at start; the stand-in does not, and
  // the identification decisions' calibrated scores need one.
  TarnicV2_SetScoreTransformTable(2);
  Calls().enrolments.clear();
  Calls().identifyCounts.clear();
  Calls().identifyDelayMs = 0;
  g_ReportedCandidates = -1;
  IdentificationMgr::SetOneToNFactoryForTest(MakeDatabase);
  {
    std::lock_guard<std::mutex> lock(g_StatusLock);
    g_Statuses.clear();
  }
  IdentificationMgr::SetStatusHookForTest(RecordStatus);
}

void FlowEngine::TearDown() {
  // The release comes first because a thread still stuck in Gate could keep the shutdown from
  // finishing. The hooks are removed only after the shutdown, so statuses sent while stopping are
  // still recorded.
  ReleaseDatabaseCall();
  engine.Shutdown();
  IdentificationMgr::SetStatusHookForTest(nullptr);
  IdentificationMgr::SetOneToNFactoryForTest(nullptr);
  g_ReportedCandidates = -1;
  ILib1ToN::ResetForTest();
  TarnicV2_SetScoreTransformTable(0);
}

void FlowEngine::SetCandidateListLength(uint32_t k) {
  g_ReportedCandidates = k;
  // The database searches for as many, when it can: it refuses a list of none.
  IDSecurityParameters s{};
  // Reads the current parameters, changes one word and writes them back, so the others keep their
  // values.
  if (k != 0 && ILib1ToN::GetSecurityParameters(&s) == ID_OK) {
    s.nWords[7] = k;
    ILib1ToN::SetSecurityParameters(&s);
  }
}

void FlowEngine::StartEngine(bool group) {
  engine.assets.config =
      "<YDConfigSettings><General><DefaultTimeout>0</DefaultTimeout></General><IDConfig>"
      "<IDDBLocation>" + engine.dir.path() + "</IDDBLocation></IDConfig></YDConfigSettings>";
  engine.assets.configSize = static_cast<uint32_t>(engine.assets.config.size());
  ASSERT_EQ(engine.Start("Quenby"), 0);
  ASSERT_NE(server(), nullptr);
  // No finger on the sensor once it is lifted.
  server()->SetFingerLiftScript({static_cast<ApplicationState>(18)});
  if (group) {
    ASSERT_EQ(CreateGroup(1, 100, 1, 3, 1), (Status{112, 3, 0, 0}));
    ASSERT_EQ(Run(113, Le(1)), (Status{113, 3, 0, 0}));
    // The macro thread has set the database up by now.
    SetCandidateListLength(3);
  }
}

Status FlowEngine::CreateGroup(uint32_t group, uint32_t users, uint32_t fingers, uint32_t instances,
                               uint32_t flags) {
  return Run(112, Cat({Le(group), Le(users), Le(fingers), Le(instances), Le(flags), Le(0), Le(0), Le(0)}));
}

// Polls with command 139 until the mode is no longer in progress. A full reply has 30 bytes: 12 of
// header, four status words and 2 at the end. After 20 seconds it returns the last status seen,
// which may still be in progress, or zeros if the reply was short.
Status FlowEngine::WaitFinal() {
  Bytes_t reply;
  testsupport::waitUntil(
      [&] {
        reply = engine.Transact(Challenge(139, 0, {}));
        return reply.size() >= 30 && U32(reply, 16) != OP_IN_PROGRESS;
      },
      20000);
  if (reply.size() < 30) return Status{0, 0, 0, 0};
  return Status{U32(reply, 12), U32(reply, 16), U32(reply, 20), U32(reply, 24)};
}

// Clears the recorded statuses first, so that the count of final ones covers this operation alone.
// A taken command echoes its argument; a refusal comes back with the answer's code as the
// parameter, so 152 gives {0, 0, 152, 0}.
Status FlowEngine::Run(uint32_t code, const Bytes_t& payload, int16_t argument) {
  {
    std::lock_guard<std::mutex> lock(g_StatusLock);
    g_Statuses.clear();
  }
  const Bytes_t reply = engine.Transact(Challenge(code, argument, payload));
  EXPECT_EQ(reply.size(), 14u) << ToHex(reply);
  if (reply.size() != 14 || U16(reply, 6) != static_cast<uint16_t>(argument)) return Status{0, 0, U16(reply, 6), 0};
  const Status s = WaitFinal();
  // Exactly one final status per operation.
  size_t finals = 0;
  for (const Status& x : StatusesOf(code)) finals += x.mode == OP_ERROR || x.mode == OP_COMPLETE ? 1 : 0;
  EXPECT_EQ(finals, 1u) << "code " << code;
  return s;
}

// One template, padded to a 2048-byte slot, is sent three times to match the 3 instances in the
// record. The reply itself carries the result, so nothing is polled.
void FlowEngine::StoreUser(const std::string& user, uint32_t finger, const Bytes_t& t, uint32_t group) {
  Bytes_t slot(t);
  slot.resize(2048, 0);
  const Bytes_t reply = engine.Transact(
      Challenge(117, 0, Cat({UserRecordBytes(group, user, finger, 3), slot, slot, slot})));
  ASSERT_EQ(U16(reply, 6), 0) << ToHex(reply);
}

void FlowEngine::SetIDParameters(uint32_t level, uint32_t flags) {
  const Bytes_t reply = engine.Transact(Challenge(127, 0, Cat({Le(level), Le(flags), Le(0), Le(0), Le(0)})));
  ASSERT_EQ(U16(reply, 6), 0) << ToHex(reply);
}

void FlowEngine::Present(const Bytes_t& probe, int32_t spoof, uint32_t finalStatus) {
  server()->QueueCapture(probe, spoof, finalStatus);
}

size_t FlowEngine::Arms() {
  size_t n = 0;
  for (const simserver::Instruction& i : server()->Instructions()) n += i.code == 71 && i.data == 1 ? 1 : 0;
  return n;
}

std::vector<Status> FlowEngine::StatusesOf(uint32_t command) {
  std::lock_guard<std::mutex> lock(g_StatusLock);
  std::vector<Status> out;
  for (const Status& s : g_Statuses)
    if (s.command == command) out.push_back(s);
  return out;
}

// A full reply has 82 bytes: 12 of header, a 68-byte payload and 2 at the end. Any other size
// fails the test and returns a zeroed result.
_JZ50_ID_RESULT FlowEngine::Result() {
  _JZ50_ID_RESULT r{};
  const Bytes_t reply = engine.Transact(Challenge(123, 0, {}));
  EXPECT_EQ(reply.size(), 82u);
  QN::ByteReader in(reply.data(), reply.size());
  if (reply.size() == 82 && in.Seek(12)) idrecords::Read(in, r);
  return r;
}

}  // namespace enginetest
