// varnel: the OSDP service. Options, start-up, the event loop and the terminate handler.
#include <execinfo.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "config.h"
#include "debug.h"
#include "event_loop.h"
#include "lpc.h"
#include "mqtt.h"
#include "mqtt_cp.h"
#include "mqtt_pd.h"
#include "osdp_cp.h"
#include "osdp_packet.h"
#include "osdp_pd.h"
#include "osdp_uart.h"
#include "pd_table.h"
#include "sbus.h"
#include "time_source.h"
#include "timer.h"

namespace {

// Prints the uncaught exception and a backtrace, then aborts. Start-up faults end here.
void handler() {
  // Lets a second entry skip the exception text and go straight to the backtrace.
  static bool entered = false;
  if (!entered) {
    entered = true;
    try {
      std::exception_ptr current = std::current_exception();
      // Rethrowing is how the handler gets at the exception's type and text.
      if (current) std::rethrow_exception(current);
    } catch (const std::exception& e) {
      std::printf("Caught exception at line number %d in file %s: %s\n", __LINE__, __FILE__, e.what());
    } catch (...) {
      std::fprintf(stderr, "%s%s\n", "handler", " caught unknown/unhandled exception.");
    }
  }
  std::fflush(stdout);
  void* frames[50];
  const int count = backtrace(frames, 50);
  char** symbols = backtrace_symbols(frames, count);
  std::fprintf(stderr, "%s%s%d%s", "handler", " backtrace returned ", count, " frames\n\n");
  if (symbols != nullptr) {
    for (int i = 0; i < count; ++i) std::fprintf(stderr, "[bt]: (%d) %s\n", i, symbols[i]);
    std::fprintf(stderr, "\n");
  }
  std::fflush(stderr);
  // backtrace_symbols returns one allocated block, so a single free covers all the strings; null
  // is accepted as well.
  std::free(symbols);
  // A terminate handler must not return.
  std::abort();
}

// Connects the event sources to their MQTT publishers. It runs last in init, and LPC tests its
// sinks before each call, so reports that arrive earlier find them unbound and are skipped.
void setCallbacks() {
  ControlPanel::callback_tamper_event = MqttCp::publishTerminalTamper;
  ControlPanel::callback_powerfail_event = MqttCp::publishPowerFailEvent;
  ControlPanel::callback_input_event = MqttCp::publishInputEvent;
  ControlPanel::callback_output_event = MqttCp::publishOutputEvent;
  ControlPanel::callback_reader_tamper_event = MqttCp::publishReaderTamperEvent;
  ControlPanel::callback_raw_card_data = MqttCp::publishRawCardData;
  ControlPanel::callback_card_data = MqttCp::publishCardData;
  ControlPanel::callback_keypad_data = MqttCp::publishKeypadData;
  ControlPanel::callback_scan_data = MqttCp::publishScanData;
  ControlPanel::callback_bio_match_data = MqttCp::publishBioMatchData;
  LPC::event_powerfail = MQTT::publishLpcPsuEvent;
  LPC::event_digital_input = MQTT::publishLpcInputEvent;
}

void init(EventLoop& loop) {
  Config& cfg = Config::getInstance();
  std::srand(cfg.macAddress[0]);
  PDTable::init(MqttCp::publishReadError);

  SBus::init();
  loop.add(SBus::fd(), EPOLLIN | EPOLLERR | EPOLLHUP, SBus::rxIRQ);

  LPC::init();
  // Edge-triggered because fetchTransactions does not read this descriptor: with level triggering,
  // the unread input event would keep waking the loop.
  loop.add(LPC::fd(), EPOLLIN | EPOLLET, LPC::fetchTransactions);

  OsdpPd::init();
  MQTT::pdEventHandler = MqttPd::EventHandler;
  MQTT::pdAddressSink = OsdpPd::setAddress;
  MQTT::cpRequestHandler = MqttCp::HandleRequest;
  LPC::pd_set_input = [](int index, int code) {
    // The index is checked before it is narrowed, since -1 would turn into 255 as a uint8_t.
    if (index >= 0 && index <= 1) OsdpPd::setInput(static_cast<uint8_t>(index), static_cast<uint8_t>(code));
  };
  LPC::pd_set_power_fail = OsdpPd::setPowerFail;
  // Bound before the port opens, so the receiver is in place when the first bytes arrive.
  OsdpUart::setControlPanelReceiver(OsdpCpReceiver<OsdpPacket>::instance().receiver());

  OsdpUart::Open(115200);
  if (!loop.add(OsdpUart::fd(), EPOLLIN | EPOLLERR | EPOLLHUP, OsdpUart::IRQ)) {
    throw std::runtime_error("Unable to add UART FD");
  }
  loop.add(OsdpUart::rx_fd(), EPOLLIN | EPOLLERR | EPOLLHUP, OsdpPd::handlePacket);
  // A frame broken off on the line is dropped on time even when the line then stays quiet.
  if (!loop.add(OsdpUart::timer_fd(), EPOLLIN, OsdpUart::frameTimerIRQ)) {
    throw std::runtime_error("Unable to add UART timer FD");
  }

  MQTT::init();
  // MQTT::init creates this descriptor, so it cannot be added earlier. A message that came in
  // between is not lost: the eventfd count stays above zero and is reported once added.
  if (!loop.add(MQTT::fd(), EPOLLIN, MQTT::checkMQTT)) throw std::runtime_error("Unable to add FD");

  LPC::setInputs();
  setCallbacks();
}

}  // namespace

int main(int argc, char* argv[]) {
  // Installed first, so that exceptions thrown during start-up are printed too.
  std::set_terminate(handler);
  // Line buffering makes each line appear at once even when stdout is a pipe or a file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  EventLoop loop;

  Config& cfg = Config::getInstance();
  const int runSeconds = cfg.parseOptions(argc, argv);
  init(loop);

  std::srand(static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::microseconds>(TimeSource::now().time_since_epoch()).count()));

  // The control panel's poll thread runs in both modes and polls only in controller mode.
  std::atomic<bool> stop{false};
  std::thread poller([&stop] { ControlPanel::Poller(stop); });

  // Seconds become milliseconds, so 5 gives 5000. Below 1 the timer is not started and the loop
  // has no time limit.
  Timer runTime(runSeconds >= 1 ? static_cast<uint32_t>(runSeconds) * 1000u : 0u);
  if (runSeconds >= 1) runTime.start();
  for (;;) {
    // Checked between loop passes, so the run can last longer by one pass.
    if (runSeconds >= 1 && runTime.isExpired()) break;
    loop.runOnce();
  }

  // Once the client is gone, sendMessage publishes nothing, so events from the poller that is
  // still running are dropped quietly.
  MQTT::stop();
  stop = true;
  // The poller holds a reference to the local stop flag and must end before main returns;
  // destroying a joinable thread would also terminate the process.
  if (poller.joinable()) poller.join();
  // Handler threads are detached; give running ones a moment so none outlives what it uses.
  if (!loop.waitIdle(std::chrono::seconds(2))) {
    std::fflush(stdout);
    // Skips static destructors, which a handler thread still running could otherwise see take
    // effect under it. It does not flush stdio either, hence the flush before it.
    _exit(0);
  }
  return 0;
}
