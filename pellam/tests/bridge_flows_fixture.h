// In-process host of the identification, verification and user-record requests: a
// CZylinkController over the SDK layer on the simulated engine, its answers and events
// collected, the simulated engine's capture queue, the one-view records and the SDK trace.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellam/src/CZylinkController.h"
#include "pellam/tests/pellam_fixture.h"

namespace flows {

using Bytes = std::vector<unsigned char>;

// One-view records cut from the published Annex B.2 example: A its view 0, B its view 1,
// C is A cut to 7 minutiae; Stranger is A with its minutiae scattered (no user's finger).
Bytes RecordA();
Bytes RecordB();
Bytes RecordC();
Bytes Stranger();
// Records back to back in 2048-byte slots, as a JSON byte array.
nlohmann::json Slots(const std::vector<Bytes>& records);

// A capture the simulated engine takes at the next arm.
void Present(const Bytes& probe, int32_t spoofScore = 0);
// A capture run that holds state 17 (finger position ok), then writes `probe` and ends;
// each of the two steps waits for ReleaseStep. EndHeldCapture drops the script.
void HoldCapture(const Bytes& probe);
void ReleaseStep();
void EndHeldCapture();
// Every step of the captures queued with Present waits for ReleaseStep (EndHeldCapture ends it).
void HoldEachStep();
// Each capture queued with Present shows the finger `ms` before it ends; each finger-lift run
// plays `states`, each after the first held `ms`. Both hold for later engine starts too.
void SetPresenceHold(uint32_t ms);
void SetFingerLift(const std::vector<uint32_t>& states, uint32_t ms);
// Drops the captures queued with Present and not yet taken.
void ClearCaptures();
// Arm-trigger instructions of `mode` the simulated engine took since it started.
long Arms(uint32_t mode);

// Plain trace lines since `from` whose code is `code` (e.g. "164").
size_t TraceSize();
std::vector<std::string> TraceCodes(size_t from, const std::string& code);
// The timed trace lines since `from` (an index into the timed trace) whose code is `code`.
size_t TimedTraceSize();
std::vector<pellamtest::TimedLine> TimedTraceCodes(size_t from, int code);
// The `length=` of a plain trace line.
size_t TraceLength(const std::string& line);

bool LogHas(const std::string& line);
// The last `bytes` of the simulated engine's log, for a failure's message.
std::string EngineLogTail(size_t bytes);
void ClearLog();

// The events named `name`, in order.
std::vector<nlohmann::json> Named(const std::vector<nlohmann::json>& events, const std::string& name);

nlohmann::json Request(const std::string& id, const std::string& name, const nlohmann::json& params,
                       const nlohmann::json& options = nlohmann::json::object());
nlohmann::json Return(int subSystem, int code);

class Bridge {
 public:
  Bridge();
  ~Bridge();
  // Runs a request on this thread; the answers it sent, in order.
  std::vector<nlohmann::json> Run(const nlohmann::json& request);
  // Runs it on the main-thread stand-in; Join waits for it.
  void Start(const nlohmann::json& request);
  void Join();
  // An abort request, as the priority thread passes it.
  void Abort(const std::string& id = "abort");
  std::vector<nlohmann::json> Sent();
  std::vector<nlohmann::json> Events();
  bool WaitSent(size_t n, int timeoutMs);
  bool WaitEvents(size_t n, int timeoutMs);
  bool WaitBusy();
  // Forgets what was sent so far.
  void Clear();

  CZylinkController& vc() { return m_vc; }

 private:
  std::mutex m_lock;
  std::vector<nlohmann::json> m_sent;
  std::vector<nlohmann::json> m_events;
  std::thread m_main;
  CZylinkController m_vc;  // last: its watchdog may still answer into the members above
};

// Group 1 (1 finger, 3 instances, 100 users) selected, alice (A) and bob (B) stored as
// RIGHT_INDEX_FINGER; made once per process through the bridge's own requests, selected again
// on every later call.
void PrepareGroup(Bridge& bridge);

// Deletes the group, if it is there: what an earlier run of a test in this process left, so
// that the test can make it afresh.
void ForgetGroup(Bridge& bridge, uint32_t group);

}  // namespace flows
