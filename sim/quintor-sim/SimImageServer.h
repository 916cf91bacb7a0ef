// STAND-IN image server for tests and scripts/run: a thread of type
// ImageServer that takes the executive's instructions (message 0x2001), records each one,
// plays a scripted run of application states after acknowledging an arm-trigger (a capture
// run for TRIGGER_ON, a finger-lift run for TRIGGER_FINGER_DETECT), writes a fixture capture
// into the data manager, matches with the matcher adapter, and releases a blocked sender only
// once it has handled the message. A disarm (trigger mode 0) in the middle of a held run is a
// cancel: the state moves to 7 and the run ends; outside a run it moves to idle. Another arm in
// the middle of a run ends that run and starts its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/QNSync.h"
#include "engine/runtime/QNThread.h"

namespace simserver {

struct Instruction {
  uint16_t code;
  uint16_t dataSize;
  uint64_t data;
};

class SimImageServer : public BaseThread {
 public:
  explicit SimImageServer(IXServiceProvider* provider);
  ~SimImageServer() override;
  // Called first in every server's destructor, while the server still works: whoever holds a
  // pointer to it lets go (the engine may stop and start again in one process).
  static void SetDestroyedHook(void (*hook)(SimImageServer*));

  bool Run() override;

  // States played through NotifyEvent after an arm-trigger with a non-zero mode.
  void SetScript(const std::vector<ApplicationState>& states);
  // States played after an arm-trigger with TRIGGER_FINGER_DETECT (none by default).
  void SetFingerLiftScript(const std::vector<ApplicationState>& states);
  // The templates the capture runs write in turn, the last one again once they run out;
  // empty gives the fixture template.
  void SetCaptureTemplates(const std::vector<std::vector<unsigned char>>& templates);
  // A queue of captures, taken in order, one at each arm with TRIGGER_ON: the capture run
  // moves to finger present, writes the probe and the spoof score, then moves to the state
  // whose acquisition status is `finalStatus`. While the queue is empty the script and the
  // template sequence above serve.
  void QueueCapture(const std::vector<unsigned char>& probe, int32_t spoofScore,
                    uint32_t finalStatus = 0);
  // Captures queued and not yet taken.
  size_t QueuedCaptures();
  // Select_Extractor of the command record at each arm with TRIGGER_ON.
  std::vector<uint16_t> ExtractorsSeen();
  // With hold on, each step waits for ReleaseStep.
  void SetHoldSteps(bool hold) { m_bHold = hold; }
  void ReleaseStep();
  // Milliseconds a queued capture shows the finger before it ends (a cancel still ends it).
  void SetPresenceHold(uint32_t ms) { m_nPresenceMs = ms; }
  // Milliseconds each step of a finger-lift run after its first waits: the finger stays.
  void SetLiftHold(uint32_t ms) { m_nLiftMs = ms; }
  // Drops the captures queued and not yet taken.
  void ClearQueuedCaptures();
  // Arm-trigger instructions of `mode` taken so far (a cancel is one of mode 0).
  size_t ArmsOf(uint32_t mode);
  // Milliseconds spent on each instruction before it is answered.
  void SetHandlingDelay(uint32_t ms) { m_nDelayMs = ms; }
  // With on, a disarm in the middle of a finger-lift run ends it idle (state 0), as the line
  // servers do, instead of cancelled.
  void SetLiftDisarmIdles(bool on) { m_bLiftDisarmIdles = on; }
  // A server that takes no message at all until this is cleared.
  void SetTakingMessages(bool on) { m_bTaking = on; }
  // Sets bit 0x400 of the board error flags, as a failing board does.
  void SetBoardError();
  std::vector<Instruction> Instructions();
  // Waits until n instructions were handled; false after timeoutMs.
  bool WaitInstructions(size_t n, uint32_t timeoutMs);

  // Image events (message 0x2000) as received: the payload's bytes, its size, the data word
  // and whether a completion was set.
  struct ImageEvent {
    std::vector<unsigned char> payload;
    uint32_t payloadSize;
    uint64_t data;
    bool completion;
  };
  std::vector<ImageEvent> ImageEvents();
  // Waits until n image events arrived; false after timeoutMs.
  bool WaitImageEvents(size_t n, uint32_t timeoutMs);

  // The fixture capture written before the last scripted step.
  static std::vector<unsigned char> FixtureTemplate();
  static constexpr int32_t kFixtureSpoofScore = 1234;
  static constexpr uint32_t kFixtureFeatures = 10;
  // The state an arm with a non-zero mode moves to before it is acknowledged, and the one a
  // cancel of a held run moves to.
  static constexpr ApplicationState kArmedState = static_cast<ApplicationState>(1);
  static constexpr ApplicationState kCancelledState = static_cast<ApplicationState>(7);

 private:
  enum class StepWait { Go, Cancelled, Quit, Superseded };
  static bool ReadInstruction(const ThreadMessage* message, Instruction& ins);
  void Record(const Instruction& ins);
  void Handle(ThreadMessage* message);
  void Cancel(ThreadMessage* message, const Instruction& ins);
  // Waits for a held step, and at least lingerMs; meanwhile serves the queue, so a cancel can
  // end the run.
  StepWait WaitStep(uint32_t lingerMs = 0);
  void PlayScript(const std::vector<ApplicationState>& script, bool capture);
  void WriteFixtureCapture();
  void Match();

  std::mutex m_Lock;
  std::vector<Instruction> m_Instructions;
  std::vector<ImageEvent> m_ImageEvents;
  std::condition_variable m_ImageArrived;
  std::vector<ApplicationState> m_Script;
  std::vector<ApplicationState> m_LiftScript;
  std::vector<std::vector<unsigned char>> m_Templates;
  struct QueuedCapture {
    std::vector<unsigned char> probe;
    int32_t spoofScore;
    uint32_t finalStatus;
  };
  std::vector<QueuedCapture> m_Queue;
  // The queued capture the running capture run writes, if any.
  bool m_bQueuedRun = false;
  QueuedCapture m_Running;
  size_t m_nCaptures = 0;
  std::vector<uint16_t> m_Extractors;
  bool m_bQuitTaken = false;  // the quit message was taken inside a run
  ThreadMessage* m_pSuperseding = nullptr;  // an arm taken inside a run, handled after it
  bool m_bLiftRun = false;    // the run going on is a finger-lift run
  std::atomic<bool> m_bLiftDisarmIdles{false};
  BaseSemaphore m_Step;
  volatile bool m_bHold = false;
  volatile bool m_bTaking = true;
  volatile uint32_t m_nDelayMs = 0;
  volatile uint32_t m_nPresenceMs = 0;
  volatile uint32_t m_nLiftMs = 0;
};

}  // namespace simserver
