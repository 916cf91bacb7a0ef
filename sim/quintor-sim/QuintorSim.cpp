// Loaded in place of libquintor.so by tests. When QUINTOR_SIM names a simulation file, the
// engine starts on the simulated board with the file's EEPROM fields and the image-server
// stand-in with the file's settings, and writes its log and reads its spoof models and device
// files under the file's root. Without QUINTOR_SIM it is the plain engine.
//
// Simulation file (JSON object, every member optional):
//   "root": folder (relative to the file's folder), default the file's folder
//   "board": {"dsmSerialNumber", "dsmReserved12", "dsmValue34", "dsmProductId", "revision",
//             "rows", "cols", "pdBoresight": [x, y], "imageSerialNumber"}
//   "imageServer": {"script": [states], "fingerLiftScript": [states], "holdSteps": bool,
//                   "handlingDelayMs": n, "takingMessages": bool,
//                   "captures": [{"record": file relative to the root, "spoofScore": n,
//                                 "times": n}], "presenceMs": n, "liftMs": n}: the captures are
//                   queued in order, each record `times` times, as QuintorSim_queueCapture
//                   does; each queued capture shows the finger presenceMs before it ends, and
//                   each step of a finger-lift run after its first waits liftMs
//   "database": {"operationDelayMs": n}: each database creation and deletion takes n ms more,
//               as one on a slow store does
//   "sensor": {"queue": [TIFF paths, relative to the file's folder], "presenceFrames": n,
//              "liftFrames": n, "keepFrames": n, "giveUpFrames": n, "frameWaitMs": n,
//              "stallBeforePrint": n, "stallMs": n}: for "-D Quenby", the line's own image
//              server on its board support over the simulated bus, in place of the simulated
//              board and the stand-in ("board" gives only the DSM serial number,
//              "imageServer" is unused).
//              The sensor shows the queue's prints one capture after another, each laid on the
//              platen once the engine looks for a finger and lifted after, then an empty
//              platen (sim/multispectral's finger feeder); a print the engine does not take is lifted once the lights
//              have been out over it for giveUpFrames frames. frameWaitMs: the line
//              configuration's frame wait, each of the engine's two waits for a frame before
//              it gives the stream up, default usbsim::kEngineFrameWaitMs (2000; 0: a
//              sensor's 200): the feeder's thread shares the CPU with the engine, and on a
//              loaded machine it can miss two of a sensor's waits. keepFrames: presence
//              frames each finger stays after its exposures (0: lifted at once).
//              stallBeforePrint, stallMs: when that print (1 for the first) is due, the sensor
//              sends nothing for stallMs, then sends again.
//   "commandHoldFile": file (relative to the file's folder) that holds the engine's command
//              thread up once: while it is there, the thread reads it, removes it and holds
//              {"code": n, "at": "read" | "lock" | "handling", "ms": n} for the next command of
//              that code: before reading it from the stream while it waits there ("read"),
//              once read, before it takes the transaction lock ("lock"), or once handled,
//              before its answer is written ("handling"). Standard error says so
//              ("quintor-sim: command 121 held 1500 ms at read").
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/BootMgr.h"
#include "engine/core/TransactionBroker.h"
#include "engine/core/ZylinkInstance.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/QuintorOneToN.h"
#include "engine/imageservers/IImageServerCntThread.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/Configuration.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/QNDeviceConfig.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "engine/runtime/QuintorExport.h"
#include "engine/runtime/sensor_lines.h"
#include "sim/multispectral/finger_feeder.h"
#include "sim/quintor-sim/SimBoard.h"
#include "sim/quintor-sim/SimImageServer.h"
#include "sim/usb/sensor_firmware.h"
#include "sim/usb/usb_sim.h"

namespace {

using nlohmann::json;

struct SimState {
  std::mutex lock;
  bool active = false;
  std::string root;
  json server = json::object();
  simserver::SimImageServer* current = nullptr;
  bool takingMessages = true;
};

SimState& State() {
  static SimState* s = new SimState;  // outlives every engine thread at exit
  return *s;
}

// The member as a number, or `fallback`. Taken by value: the EEPROM records are packed.
template <typename T>
T Number(const json& object, const char* key, T fallback) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return fallback;
  return it->get<T>();
}

std::vector<ApplicationState> States(const json& object, const char* key) {
  std::vector<ApplicationState> states;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return states;
  for (const json& s : *it)
    if (s.is_number_unsigned()) states.push_back(static_cast<ApplicationState>(s.get<uint32_t>()));
  return states;
}

void SetBoard(const json& board) {
  simboard::ResetNextBoard();
  simboard::BoardSetup& b = simboard::NextBoard();
  if (!board.is_object()) return;
  b.dsm.DSM_Serial_Number = Number<uint32_t>(board, "dsmSerialNumber", b.dsm.DSM_Serial_Number);
  b.dsm.DSM_Reserved_12 = Number<uint32_t>(board, "dsmReserved12", b.dsm.DSM_Reserved_12);
  b.dsm.DSM_Value_34 = Number<uint16_t>(board, "dsmValue34", b.dsm.DSM_Value_34);
  b.dsm.DSM_Product_Id = Number<uint16_t>(board, "dsmProductId", b.dsm.DSM_Product_Id);
  b.revision = Number<uint32_t>(board, "revision", b.revision);
  b.rows = Number<uint32_t>(board, "rows", b.rows);
  b.cols = Number<uint32_t>(board, "cols", b.cols);
  b.image.Serial_Number = Number<uint32_t>(board, "imageSerialNumber", b.image.Serial_Number);
  const auto bore = board.find("pdBoresight");
  if (bore != board.end() && bore->is_array() && bore->size() == 2 && (*bore)[0].is_number_unsigned() &&
      (*bore)[1].is_number_unsigned()) {
    const uint16_t x = (*bore)[0].get<uint16_t>(), y = (*bore)[1].get<uint16_t>();
    b.pd.Data[kPDBoresightFirst] = static_cast<uint8_t>(x);
    b.pd.Data[kPDBoresightFirst + 1] = static_cast<uint8_t>(x >> 8);
    b.pd.Data[kPDBoresightSecond] = static_cast<uint8_t>(y);
    b.pd.Data[kPDBoresightSecond + 1] = static_cast<uint8_t>(y >> 8);
  }
}

BaseThread* MakeServer(const SensorLine&, ISensorInstance*, IXServiceProvider* provider) {
  SimState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  auto* server = new simserver::SimImageServer(provider);
  const json& o = s.server;
  server->SetScript(States(o, "script"));
  server->SetFingerLiftScript(States(o, "fingerLiftScript"));
  if (o.contains("holdSteps") && o["holdSteps"].is_boolean()) server->SetHoldSteps(o["holdSteps"].get<bool>());
  server->SetHandlingDelay(Number<uint32_t>(o, "handlingDelayMs", 0));
  if (o.contains("takingMessages") && o["takingMessages"].is_boolean())
    s.takingMessages = o["takingMessages"].get<bool>();
  server->SetTakingMessages(s.takingMessages);
  server->SetPresenceHold(Number<uint32_t>(o, "presenceMs", 0));
  server->SetLiftHold(Number<uint32_t>(o, "liftMs", 0));
  const auto captures = o.find("captures");
  if (captures != o.end() && captures->is_array())
    for (const json& c : *captures) {
      if (!c.is_object() || !c.contains("record") || !c["record"].is_string()) continue;
      const std::string given = c["record"].get<std::string>();
      std::ifstream in(given.empty() || given[0] == '/' ? given : s.root + "/" + given, std::ios::binary);
      const std::vector<unsigned char> record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (record.empty()) std::fprintf(stderr, "quintor-sim: capture record %s not read\n", given.c_str());
      for (uint32_t i = Number<uint32_t>(c, "times", 1); !record.empty() && i > 0; --i)
        server->QueueCapture(record, Number<int32_t>(c, "spoofScore", 0));
    }
  s.current = server;
  return server;
}

void ServerDestroyed(simserver::SimImageServer* server) {
  SimState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  if (s.current == server) s.current = nullptr;
}

uint32_t g_DatabaseDelayMs = 0;  // set before the engine starts, read on its macro thread
class SimDatabase : public QuintorOneToN {
 public:
  int32_t CreateDB(uint32_t group, uint32_t users, uint32_t fingersPerUser, uint32_t instancesPerFinger,
                   uint32_t flags) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_DatabaseDelayMs));
    return QuintorOneToN::CreateDB(group, users, fingersPerUser, instancesPerFinger, flags);
  }
  int32_t DeleteDB(uint32_t group) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_DatabaseDelayMs));
    return QuintorOneToN::DeleteDB(group);
  }
};

IQuintorOneToN* MakeSimDatabase() { return new SimDatabase; }

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

msim::FingerFeeder* g_Feeder = nullptr;
uint32_t g_FrameWaitMs = usbsim::kEngineFrameWaitMs;  // set before the engine starts

// Whether the engine looks for a finger: from its presence detection until its next
// finger-lift check, as its image server reports them. The feeder lays a print only then.
// With "commandHoldFile", standard error also says each time the engine begins to look
// ("quintor-sim: the engine looks for a finger"), so a test sees what a held-up start armed.
std::atomic<bool> g_TellLooks{false};  // set at load, before any engine starts
class FingerLook : public IAppListener {
 public:
  void OnAppStateChanged(ApplicationState state) override {
    if (state == appstate::kPresenceDetect) looking.store(true);
    if (state == appstate::kFingerLift) looking.store(false);
    const bool begins = state == appstate::kPresenceDetect && last.exchange(state) != state;
    if (state != appstate::kPresenceDetect) last.store(state);
    if (begins && g_TellLooks.load()) std::fprintf(stderr, "quintor-sim: the engine looks for a finger\n");
  }
  std::atomic<bool> looking{false};
  std::atomic<ApplicationState> last{appstate::kPresenceDetect};
};
FingerLook* const g_FingerLook = new FingerLook;  // outlives every engine the process starts

// The line's own server, on a configuration that gives the feeder's frames their wait, with
// the engine's looks for a finger reported to the feeder.
BaseThread* MakeSensorServer(const SensorLine& line, ISensorInstance* instance, IXServiceProvider* provider) {
  if (Configuration* configuration = instance != nullptr ? instance->GetConfiguration() : nullptr)
    configuration->SetFrameWaitMs(g_FrameWaitMs);
  g_FingerLook->looking.store(false);
  g_FingerLook->last.store(static_cast<ApplicationState>(0));
  if (AppStateObserver* states = instance != nullptr ? instance->GetAppStateObserver() : nullptr)
    states->Subscribe(g_FingerLook);
  return BootMgr::LineImageServer(line, instance, provider);
}

// The sensor of the "sensor" member, plugged in before the engine looks for it.
void StartFeeder(const json& sensor, const json& board, const std::string& folder) {
  msim::FingerFeeder::Options o;
  const auto queue = sensor.find("queue");
  if (queue != sensor.end() && queue->is_array())
    for (const json& p : *queue)
      if (p.is_string() && !p.get<std::string>().empty()) {
        const std::string given = p.get<std::string>();
        o.queue.push_back(given[0] == '/' ? given : folder + "/" + given);
      }
  o.presenceFrames = Number<int>(sensor, "presenceFrames", o.presenceFrames);
  o.liftFrames = Number<int>(sensor, "liftFrames", o.liftFrames);
  o.giveUpFrames = Number<int>(sensor, "giveUpFrames", o.giveUpFrames);
  o.keepFrames = Number<int>(sensor, "keepFrames", 0);
  o.stallBeforePrint = Number<int>(sensor, "stallBeforePrint", 0);
  o.stallMs = Number<unsigned>(sensor, "stallMs", 0);
  if (board.is_object()) o.dsmSerial = Number<uint32_t>(board, "dsmSerialNumber", o.dsmSerial);
  o.engineLooks = [] { return g_FingerLook->looking.load(); };
  g_FrameWaitMs = Number<uint32_t>(sensor, "frameWaitMs", usbsim::kEngineFrameWaitMs);
  // The bridge runs on this sensor for as long as a run lasts, and nothing in its process
  // reads the bus's records or the sensor models' logs: each wait for a finger would add
  // thousands of entries.
  usbsim::setRecording(false);
  BootMgr::SetImageServerFactory(MakeSensorServer);
  g_Feeder = new msim::FingerFeeder(o);
}

// The command thread's one-off hold of "commandHoldFile"; only the command thread touches it.
struct CommandHold {
  std::string file;
  bool armed = false;
  uint32_t code = 0;
  std::string at;
  uint32_t ms = 0;
};
CommandHold* g_Hold = nullptr;

void Arm(CommandHold& h) {
  if (h.armed) return;
  std::ifstream in(h.file, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  std::remove(h.file.c_str());
  const json spec = json::parse(text.str(), nullptr, false);
  if (!spec.is_object() || !spec.contains("at") || !spec["at"].is_string()) {
    std::fprintf(stderr, "quintor-sim: %s is not a command hold; ignored\n", h.file.c_str());
    return;
  }
  h.code = Number<uint32_t>(spec, "code", 0);
  h.ms = Number<uint32_t>(spec, "ms", 0);
  h.at = spec["at"].get<std::string>();
  h.armed = true;
}

void Hold(CommandHold& h) {
  std::this_thread::sleep_for(std::chrono::milliseconds(h.ms));
  std::fprintf(stderr, "quintor-sim: command %u held %u ms at %s\n", h.code, h.ms, h.at.c_str());
  h.armed = false;
}

// The code of the oldest block waiting in the stream: -1 for none, 0 for a close.
long HeadOfStream(IStreamDvc* stream) {
  long head = -1;
  stream->ScanStream([&](const unsigned char* data, uint32_t size) {
    head = data == nullptr ? 0 : static_cast<long>(TransactionBroker::PeekCommand(data, size));
    return true;
  });
  return head;
}

void OnCommandPoint(ZylinkInstance::CommandPoint point, IStreamDvc* stream, uint32_t code) {
  CommandHold& h = *g_Hold;
  Arm(h);
  if (!h.armed) return;
  using Point = ZylinkInstance::CommandPoint;
  if (point == Point::kBeforeRead && h.at == "read" && stream != nullptr) {
    // Idle until a block comes; one of another code is served first.
    for (;;) {
      const long head = HeadOfStream(stream);
      if (head == static_cast<long>(h.code)) return Hold(h);
      if (head >= 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (code != h.code) return;
  if ((point == Point::kRead && h.at == "lock") || (point == Point::kHandled && h.at == "handling")) Hold(h);
}

// Before the simulated bus goes away with the process.
__attribute__((destructor)) void StopFeeder() {
  delete g_Feeder;
  g_Feeder = nullptr;
}

__attribute__((constructor)) void LoadSimulation() {
  const char* file = std::getenv("QUINTOR_SIM");
  if (file == nullptr || *file == '\0') return;
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const json sim = json::parse(text.str(), nullptr, false);
  if (!in || sim.is_discarded() || !sim.is_object()) {
    std::fprintf(stderr, "quintor-sim: %s is not a simulation file; no simulator installed\n", file);
    return;
  }
  SimState& s = State();
  std::string root = FolderOf(file);
  const auto r = sim.find("root");
  if (r != sim.end() && r->is_string() && !r->get<std::string>().empty()) {
    const std::string given = r->get<std::string>();
    root = given[0] == '/' ? given : root + "/" + given;
  }
  {
    std::lock_guard<std::mutex> lock(s.lock);
    s.active = true;
    s.root = root;
    const auto server = sim.find("imageServer");
    if (server != sim.end() && server->is_object()) s.server = *server;
  }
  const auto sensor = sim.find("sensor");
  const bool ownServer = sensor != sim.end() && sensor->is_object();
  if (ownServer) StartFeeder(*sensor, sim.contains("board") ? sim["board"] : json(), FolderOf(file));
  else SetBoard(sim.contains("board") ? sim["board"] : json());
  const auto hold = sim.find("commandHoldFile");
  if (hold != sim.end() && hold->is_string() && !hold->get<std::string>().empty()) {
    const std::string given = hold->get<std::string>();
    g_Hold = new CommandHold;  // read by the command thread of every engine the process starts
    g_Hold->file = given[0] == '/' ? given : FolderOf(file) + "/" + given;
    ZylinkInstance::SetCommandHookForTest(OnCommandPoint);
    g_TellLooks.store(true);
  }
  const auto database = sim.find("database");
  if (database != sim.end() && database->is_object()) {
    g_DatabaseDelayMs = Number<uint32_t>(*database, "operationDelayMs", 0);
    if (g_DatabaseDelayMs != 0) IdentificationMgr::SetOneToNFactoryForTest(MakeSimDatabase);
  }
  if (!ownServer) {
    simboard::InstallSimBoards(true);
    simserver::SimImageServer::SetDestroyedHook(ServerDestroyed);
    BootMgr::SetImageServerFactory(MakeServer);
  }
  SetLogFolderForTest(s.root.c_str());
  SetSpoofModelFolderForTest(s.root.c_str());
  SetDeviceConfigFoldersForTest(s.root.c_str(), s.root.c_str());
}

}  // namespace

// Test hooks of the simulated engine only; libquintor.so has none of them.
extern "C" {
// 1 when the simulation file was applied.
QUINTOR_API int QuintorSim_active() {
  SimState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  return s.active ? 1 : 0;
}
// The stand-in takes its queue (1) or holds it (0), now and for servers built later.
QUINTOR_API void QuintorSim_setTakingMessages(int on) {
  SimState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  s.takingMessages = on != 0;
  if (s.current != nullptr) s.current->SetTakingMessages(s.takingMessages);
}
// The running stand-in's script, step hold and captured template; 0 without a stand-in.
QUINTOR_API int QuintorSim_setScript(const uint32_t* states, uint32_t count, int holdSteps) {
  SimState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  if (s.current == nullptr) return 0;
  std::vector<ApplicationState> script;
  for (uint32_t i = 0; i < count; ++i) script.push_back(static_cast<ApplicationState>(states[i]));
  s.current->SetScript(script);
  s.current->SetHoldSteps(holdSteps != 0);
  return 1;
}
QUINTOR_API int QuintorSim_releaseStep() {
  SimState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  if (s.current == nullptr) return 0;
  s.current->ReleaseStep();
  return 1;
}
QUINTOR_API int QuintorSim_setCaptureTemplate(const unsigned char* probe, uint32_t size) {
  SimState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  if (s.current == nullptr) return 0;
  s.current->SetCaptureTemplates({std::vector<unsigned char>(probe, probe + size)});
  return 1;
}
// A capture taken at the next arm, ending in the state of acquisition status `finalStatus`.
QUINTOR_API int QuintorSim_queueCapture(const unsigned char* probe, uint32_t size, int32_t spoofScore,
                                        uint32_t finalStatus) {
  SimState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  if (s.current == nullptr) return 0;
  s.current->QueueCapture(std::vector<unsigned char>(probe, probe + size), spoofScore, finalStatus);
  return 1;
}
// The finger-lift run's states, each after the first held `holdMs`; and how long a queued
// capture shows the finger. Kept for servers built later.
QUINTOR_API int QuintorSim_setFingerLift(const uint32_t* states, uint32_t count, uint32_t holdMs) {
  SimState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  json script = json::array();
  for (uint32_t i = 0; i < count; ++i) script.push_back(states[i]);
  s.server["fingerLiftScript"] = script;
  s.server["liftMs"] = holdMs;
  if (s.current == nullptr) return 0;
  s.current->SetFingerLiftScript(States(s.server, "fingerLiftScript"));
  s.current->SetLiftHold(holdMs);
  return 1;
}
QUINTOR_API int QuintorSim_setPresenceHold(uint32_t ms) {
  SimState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  s.server["presenceMs"] = ms;
  if (s.current == nullptr) return 0;
  s.current->SetPresenceHold(ms);
  return 1;
}
// Drops the queued captures not yet taken; 0 without a stand-in.
QUINTOR_API int QuintorSim_clearCaptures() {
  SimState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  if (s.current == nullptr) return 0;
  s.current->ClearQueuedCaptures();
  return 1;
}
// Arm-trigger instructions of `mode` the running stand-in took; -1 without one.
QUINTOR_API long QuintorSim_arms(uint32_t mode) {
  SimState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  return s.current == nullptr ? -1 : static_cast<long>(s.current->ArmsOf(mode));
}
// Bit 0x400 of the board error flags, as a failing board sets it.
QUINTOR_API int QuintorSim_setBoardError() {
  SimState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  if (s.current == nullptr) return 0;
  s.current->SetBoardError();
  return 1;
}
}
