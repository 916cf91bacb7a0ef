// STAND-IN image server for tests, until the image servers land: a thread of type
// ImageServer that takes the executive's instructions (message 0x2001), records each one,
// plays a scripted run of application states after acknowledging an arm-trigger, writes a
// fixture capture into the data manager, matches with the matcher adapter, and releases a
// blocked sender only once it has handled the message.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/core/AppStateObserver.h"
#include "engine/core/QNSync.h"
#include "engine/core/QNThread.h"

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

  bool Run() override;

  // States played through NotifyEvent after an arm-trigger with a non-zero mode.
  void SetScript(const std::vector<ApplicationState>& states);
  // With hold on, each step waits for ReleaseStep.
  void SetHoldSteps(bool hold) { m_bHold = hold; }
  void ReleaseStep();
  // Milliseconds spent on each instruction before it is answered.
  void SetHandlingDelay(uint32_t ms) { m_nDelayMs = ms; }
  // A server that takes no message at all until this is cleared.
  void SetTakingMessages(bool on) { m_bTaking = on; }
  // Sets bit 0x400 of the board error flags, as a failing board does.
  void SetBoardError();
  std::vector<Instruction> Instructions();
  // Waits until n instructions were handled; false after timeoutMs.
  bool WaitInstructions(size_t n, uint32_t timeoutMs);

  // The fixture capture written before the last scripted step.
  static std::vector<unsigned char> FixtureTemplate();
  static constexpr int32_t kFixtureSpoofScore = 1234;
  static constexpr uint32_t kFixtureFeatures = 10;

 private:
  void Handle(ThreadMessage* message);
  void PlayScript();
  void WriteFixtureCapture();
  void Match();

  std::mutex m_Lock;
  std::vector<Instruction> m_Instructions;
  std::vector<ApplicationState> m_Script;
  BaseSemaphore m_Step;
  volatile bool m_bHold = false;
  volatile bool m_bTaking = true;
  volatile uint32_t m_nDelayMs = 0;
};

}  // namespace simserver
