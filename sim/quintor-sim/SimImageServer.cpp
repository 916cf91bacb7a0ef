// STAND-IN image server for tests; see SimImageServer.h.
#include "sim/quintor-sim/SimImageServer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/core/CmdExecutive.h"
#include "engine/core/ICmd.h"
#include "engine/core/SensorInstance.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/IXServiceProvider.h"

namespace simserver {

namespace {

// The pause between two looks in the polling loops below. It sets about how late a released step,
// a quit request or a new message is noticed.
constexpr uint32_t kPollMs = 1;
constexpr ApplicationState kMatchFailed = static_cast<ApplicationState>(21);
constexpr ApplicationState kFingerPresent = static_cast<ApplicationState>(12);

// The application state that reads as this acquisition status.
ApplicationState StateOfStatus(uint32_t status) {
  // A status that is not listed gives the idle state, so a queued capture with such a status ends
  // its run idle. ACQ_ERROR_MATCH gives state 21, the same one Match() reports through
  // kMatchFailed.
  switch (status) {
    case ACQ_CANCELLED_BY_USER: return static_cast<ApplicationState>(7);
    case ACQ_TIMEOUT: return static_cast<ApplicationState>(8);
    case ACQ_LATENT_DETECTED: return static_cast<ApplicationState>(9);
    case ACQ_ERROR_SYSTEM: return static_cast<ApplicationState>(19);
    case ACQ_ERROR_IMAGE: return static_cast<ApplicationState>(20);
    case ACQ_ERROR_MATCH: return static_cast<ApplicationState>(21);
    case ACQ_ERROR_PARAMETER: return static_cast<ApplicationState>(23);
    default: return APP_STATE_IDLE;
  }
}

}  // namespace

SimImageServer::SimImageServer(IXServiceProvider* provider)
    : BaseThread(provider, ThreadType::ImageServer), m_Step(provider) {
  m_Step.InitializeSemaphore(0, 1000, nullptr, false);
  // As the Quenby line's image server does at start: the identification decisions' calibrated
  // scores need a score family.
  TarnicV2_SetScoreTransformTable(2);
}

// One hook shared by all servers in the process. Setting it replaces the former one, and nullptr
// turns it off.
static std::atomic<void (*)(SimImageServer*)> g_DestroyedHook{nullptr};

void SimImageServer::SetDestroyedHook(void (*hook)(SimImageServer*)) { g_DestroyedHook = hook; }

// The order matters. The hook runs while the thread still works; then hold is dropped and message
// taking is turned on, so a thread parked in a held step or in Run()'s taking loop can move on;
// only then is the thread stopped. It must stop here, before the members it uses are destroyed.
SimImageServer::~SimImageServer() {
  if (void (*hook)(SimImageServer*) = g_DestroyedHook.load()) hook(this);
  m_bHold = false;
  m_bTaking = true;
  ReleaseStep();
  StopThread();
}

// Takes effect at the next arm: Handle() copies the script when a run starts, so a run already
// going keeps its old states.
void SimImageServer::SetScript(const std::vector<ApplicationState>& states) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Script = states;
}

// One release lets one held step through. A step played with hold off does not take a release, so
// one made then stays for a later held step.
void SimImageServer::ReleaseStep() { m_Step.Release(); }

void SimImageServer::SetBoardError() {
  DataMgr* store = SensorInstance::GetInstance()->GetDataMgr();
  if (store == nullptr) return;
  _K600_INTERFACE_STATUS_TYPE status = store->GetStatus();
  // Ors the flag into the status just read, so the other flags and fields are written back as they
  // were.
  status.Board_Error_Flags |= kBoardErrorFlag;
  store->SetStatus(status);
}

// Returns a copy, so the caller can walk it while the server thread goes on recording.
std::vector<Instruction> SimImageServer::Instructions() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Instructions;
}

// The count is checked before the clock, so a timeout of 0 still makes one check and n = 0
// succeeds at once.
bool SimImageServer::WaitInstructions(size_t n, uint32_t timeoutMs) {
  IXServiceProvider* provider = GetServiceProvider();
  const uint32_t start = provider->GetTime();
  for (;;) {
    if (Instructions().size() >= n) return true;
    if (provider->GetDurationMS(start) >= timeoutMs) return false;
    provider->Sleep(kPollMs);
  }
}

std::vector<unsigned char> SimImageServer::FixtureTemplate() {
  // One view of 12 minutiae: header, view header, minutiae, no extended data.
  const uint32_t n = 12;
  // 30 bytes come before the minutiae and two zero bytes, the length of the extended data, follow
  // them: 32 + 6 * 12 = 104. The vector starts zeroed, so fields not set below read as 0.
  const uint32_t size = 32 + 6 * n;
  std::vector<unsigned char> r(size, 0);
  // Copied by count, because the literal has a zero byte in its middle where a string copy would
  // stop.
  std::memcpy(r.data(), "FMR\0 20\0", 8);
  r[8] = static_cast<unsigned char>(size >> 8);
  r[9] = static_cast<unsigned char>(size);
  r[14] = 0x01;  // width 400, height 500
  r[15] = 0x90;
  r[16] = 0x01;
  r[17] = 0xF4;
  r[19] = r[21] = 197;  // 197 pixels per cm
  r[24] = 1;
  r[26] = 1;   // finger position
  r[28] = 80;  // quality
  r[29] = static_cast<unsigned char>(n);
  for (uint32_t i = 0; i < n; ++i) {
    unsigned char* m = &r[30 + 6 * i];
    // The last minutia (i = 11) lies at x = 315, y = 390, still inside the 400 by 500 image. Its x
    // is 0x13B, so m[0] is 0x41 and m[1] is 0x3B: the high bits of x share their byte with 0x40
    // and must stay below it.
    const uint32_t x = 40 + 25 * i, y = 60 + 30 * i;
    m[0] = static_cast<unsigned char>(0x40 | (x >> 8));
    m[1] = static_cast<unsigned char>(x);
    m[2] = static_cast<unsigned char>(y >> 8);
    m[3] = static_cast<unsigned char>(y);
    m[4] = static_cast<unsigned char>(i * 13);
    m[5] = 60;
  }
  return r;
}

void SimImageServer::SetFingerLiftScript(const std::vector<ApplicationState>& states) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_LiftScript = states;
}

void SimImageServer::SetCaptureTemplates(const std::vector<std::vector<unsigned char>>& templates) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Templates = templates;
  // Starts the new sequence at its first template, however many captures were written before.
  m_nCaptures = 0;
}

void SimImageServer::QueueCapture(const std::vector<unsigned char>& probe, int32_t spoofScore,
                                  uint32_t finalStatus) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Queue.push_back(QueuedCapture{probe, spoofScore, finalStatus});
}

void SimImageServer::ClearQueuedCaptures() {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Queue.clear();
}

// Counts over the recorded instructions. An arm is recorded before its sender is released, so a
// sender that has returned finds its own arm counted.
size_t SimImageServer::ArmsOf(uint32_t mode) {
  std::lock_guard<std::mutex> lock(m_Lock);
  size_t n = 0;
  for (const Instruction& ins : m_Instructions) n += ins.code == kInstrArmTrigger && ins.data == mode ? 1 : 0;
  return n;
}

size_t SimImageServer::QueuedCaptures() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Queue.size();
}

std::vector<uint16_t> SimImageServer::ExtractorsSeen() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Extractors;
}

void SimImageServer::WriteFixtureCapture() {
  DataMgr* store = SensorInstance::GetInstance()->GetDataMgr();
  if (store == nullptr) return;
  std::vector<unsigned char> t;
  int32_t spoofScore = kFixtureSpoofScore;
  {
    // The lock covers only the choice of what to write; the data manager is filled after it is
    // released.
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_bQueuedRun) {
      t = m_Running.probe;
      spoofScore = m_Running.spoofScore;
    } else {
      // With two templates, successive captures write entries 0, 1, 1 and so on. Queued runs do
      // not advance m_nCaptures, so they leave the place in this sequence alone.
      if (!m_Templates.empty()) t = m_Templates[std::min(m_nCaptures, m_Templates.size() - 1)];
      ++m_nCaptures;
    }
  }
  // The fixture fills in only outside a queued run. A queued capture with an empty probe is
  // written as it is, with size 0.
  if (t.empty() && !m_bQueuedRun) t = FixtureTemplate();
  store->SetProbeTemplate(t.data(), static_cast<uint32_t>(t.size()));
  unsigned char* composite = store->GetImage(static_cast<_K600_IMAGE_TYPE>(13));
  // Fills the image with a pattern that repeats after 256 bytes, since the product is cut to one
  // byte: i = 9 gives 279 - 256 = 23.
  if (composite != nullptr)
    for (size_t i = 0; i < store->GetCompositeImageSize(); ++i)
      composite[i] = static_cast<unsigned char>(i * 31);
  store->LastSpoofScore() = spoofScore;
  float* features = store->GetSpoofFeatureVectors();
  for (uint32_t i = 0; i < kFixtureFeatures; ++i) features[i] = 0.5f * float(i + 1);
  store->GetSpoofFeatureVectorsSize() = kFixtureFeatures;
}

// Runs on the server thread inside a run, so it must serve the queue itself; otherwise a cancel or
// a quit would wait until the run was over. Anything but Go tells PlayScript() to drop the
// remaining states.
SimImageServer::StepWait SimImageServer::WaitStep(uint32_t lingerMs) {
  IXServiceProvider* provider = GetServiceProvider();
  const uint32_t start = provider->GetTime();
  for (;;) {
    const bool lingering = lingerMs != 0 && provider->GetDurationMS(start) < lingerMs;
    // The linger is tested first, so a release is not used up while the finger still has to stay.
    if (!lingering && (!m_bHold || m_Step.TryPendSemaphore())) return StepWait::Go;
    if (IsQuitRequested()) return StepWait::Quit;
    ThreadMessage* m = PopMessage();
    if (m == nullptr) {
      GetServiceProvider()->Sleep(kPollMs);
      continue;
    }
    if (m->type == kThreadMsgQuit) {
      FinishMessage(m);
      // The quit message is used up here, so Run() would not meet it again; the flag tells it to
      // return.
      m_bQuitTaken = true;
      return StepWait::Quit;
    }
    Instruction ins{};
    if (ReadInstruction(m, ins) && ins.code == kInstrArmTrigger && ins.data == 0) {
      Cancel(m, ins);
      // Cancel() has already completed the message, so only freeing is left.
      FreeMessage(m);
      return StepWait::Cancelled;
    }
    // A new arm ends this run and starts its own, as the line servers change mode on every
    // arm: a finger-lift run left armed by an operation that ended must not swallow the next
    // capture's arm.
    if (ReadInstruction(m, ins) && ins.code == kInstrArmTrigger) {
      // The message is neither completed nor freed here. Run() takes it over once this run has
      // unwound, and until then its sender stays blocked.
      m_pSuperseding = m;
      return StepWait::Superseded;
    }
    // What remains, such as a match or an image event, is handled in the middle of the run, and
    // the step then goes on waiting.
    Handle(m);
    FinishMessage(m);
  }
}

void SimImageServer::PlayScript(const std::vector<ApplicationState>& script, bool capture) {
  AppStateObserver* app = SensorInstance::GetInstance()->GetAppStateObserver();
  for (size_t i = 0; i < script.size(); ++i) {
    // A queued capture's finger stays on the platen before its last step.
    const uint32_t linger = i == 0 ? 0 : capture ? (m_bQueuedRun ? m_nPresenceMs : 0) : m_nLiftMs;
    if (WaitStep(linger) != StepWait::Go) return;
    if (IsQuitRequested()) return;
    // Written before the last state is announced, so whoever reacts to that state finds the
    // capture in place. An empty script writes nothing, and a run cut short earlier leaves the
    // store as it was.
    if (capture && i + 1 == script.size()) WriteFixtureCapture();
    if (app != nullptr) app->NotifyEvent(script[i]);
  }
}

void SimImageServer::Match() {
  DataMgr* store = SensorInstance::GetInstance()->GetDataMgr();
  AppStateObserver* app = SensorInstance::GetInstance()->GetAppStateObserver();
  if (store == nullptr || app == nullptr) return;
  uint32_t probeSize = 0, gallerySize = 0;
  const unsigned char* probe = store->GetProbeTemplate(&probeSize);
  const unsigned char* gallery = store->GetGalleryTemplate(&gallerySize);
  int calibrated = 0, raw = 0;
  if (TarnicV2_Match(probe, probeSize, gallery, gallerySize, &calibrated, &raw) == 1) {
    // The score is stored before the state goes idle, so an observer of idle can read it. A failed
    // match leaves the former score standing.
    store->LastMatchScore() = static_cast<uint32_t>(calibrated);
    app->NotifyEvent(APP_STATE_IDLE);
  } else {
    app->NotifyEvent(kMatchFailed);
  }
}

// Reads the code at offset 0, the size at 2 and the value at 8. `ins` is assigned only after the
// reader reports all reads good, so a failed call leaves it unchanged.
bool SimImageServer::ReadInstruction(const ThreadMessage* message, Instruction& ins) {
  if (message->type != kImageServerInstruction) return false;
  QN::ByteReader in(message->payload, message->payloadSize);
  const uint16_t kind = in.Le16At(0);
  const uint16_t argument = in.Le16At(2);
  const uint64_t value = in.Le64At(8);
  if (!in.Ok()) return false;
  ins = Instruction{kind, argument, value};
  return true;
}

void SimImageServer::Record(const Instruction& ins) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Instructions.push_back(ins);
}

void SimImageServer::Cancel(ThreadMessage* message, const Instruction& ins) {
  // The state moves before the sender is released, so its next status read sees it.
  if (AppStateObserver* app = SensorInstance::GetInstance()->GetAppStateObserver())
    app->NotifyEvent(m_bLiftRun && m_bLiftDisarmIdles ? APP_STATE_IDLE : kCancelledState);
  // Recorded before the sender is released, so the sender finds its disarm in the list as soon as
  // it returns.
  Record(ins);
  CompleteMessage(message);
}

std::vector<SimImageServer::ImageEvent> SimImageServer::ImageEvents() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_ImageEvents;
}

bool SimImageServer::WaitImageEvents(size_t n, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_Lock);
  // The wait gives up m_Lock while it sleeps, which lets Handle() add events. Events that arrived
  // before the call count too.
  return m_ImageArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_ImageEvents.size() >= n; });
}

void SimImageServer::Handle(ThreadMessage* message) {
  if (message->type == 0x2000) {
    // A delivered image; the payload and the message are freed by the caller, as always.
    ImageEvent event{{}, message->payloadSize, message->data, message->completion != nullptr};
    if (message->payload != nullptr) event.payload.assign(message->payload, message->payload + message->payloadSize);
    std::lock_guard<std::mutex> lock(m_Lock);
    m_ImageEvents.push_back(std::move(event));
    m_ImageArrived.notify_all();
    return;
  }
  Instruction ins{};
  // Other message types and unreadable instructions are not recorded; the caller still finishes
  // the message.
  if (!ReadInstruction(message, ins)) return;
  if (m_nDelayMs != 0) GetServiceProvider()->Sleep(m_nDelayMs);
  if (ins.code == kInstrArmTrigger) {
    if (ins.data == 0) {
      // Disarmed with no run going on: the server is idle again.
      if (AppStateObserver* app = SensorInstance::GetInstance()->GetAppStateObserver())
        app->NotifyEvent(APP_STATE_IDLE);
      Record(ins);
      CompleteMessage(message);
      return;
    }
    std::vector<ApplicationState> script;
    const bool lift = ins.data == TRIGGER_FINGER_DETECT;
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      script = lift ? m_LiftScript : m_Script;
      m_bQueuedRun = false;
      // Only TRIGGER_ON draws on the queue. Another non-zero mode plays m_Script as a capture run,
      // except for finger detect, which has its own script.
      if (ins.data == TRIGGER_ON && !m_Queue.empty()) {
        m_Running = m_Queue.front();
        m_Queue.erase(m_Queue.begin());
        m_bQueuedRun = true;
        script = {kFingerPresent, StateOfStatus(m_Running.finalStatus)};
      }
      if (ins.data == TRIGGER_ON) {
        DataMgr* store = SensorInstance::GetInstance()->GetDataMgr();
        if (store != nullptr) m_Extractors.push_back(store->GetCMD()->Select_Extractor);
      }
    }
    if (AppStateObserver* app = SensorInstance::GetInstance()->GetAppStateObserver())
      app->NotifyEvent(kArmedState);
    Record(ins);
    // The sender is released once the trigger is armed; the run goes on without it.
    CompleteMessage(message);
    // Set before the run starts, because Cancel() reads it to choose between idle and cancelled.
    m_bLiftRun = lift;
    PlayScript(script, !lift);
    m_bLiftRun = false;
    return;
  }
  // The match is done before the instruction is recorded, so a successful WaitInstructions() that
  // counts it also means the result is in.
  if (ins.code == kInstrMatch) Match();
  Record(ins);
}

bool SimImageServer::Run() {
  BaseThread::Run();
  for (;;) {
    WaitMessage(0);
    while (!m_bTaking && !IsQuitRequested()) GetServiceProvider()->Sleep(kPollMs);
    ThreadMessage* m = PopMessage();
    if (m == nullptr) continue;
    if (m->type == kThreadMsgQuit) {
      FinishMessage(m);
      return true;
    }
    Handle(m);
    FinishMessage(m);
    // A loop, because the arm handled here starts a run that yet another arm may supersede. The
    // pointer is cleared before Handle() so that a new one can be stored.
    while (m_pSuperseding != nullptr) {
      ThreadMessage* next = m_pSuperseding;
      m_pSuperseding = nullptr;
      if (!m_bQuitTaken) Handle(next);
      FinishMessage(next);  // released even when the quit came first
    }
    if (m_bQuitTaken) return true;
  }
}

}  // namespace simserver
