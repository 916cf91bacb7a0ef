/*
 * Runs one background thread that waits on two input devices and passes hold-line changes on as
 * events. Starting does nothing in the controller role. The thread ends only when the shared stop
 * descriptor reports something, so that must be signalled before stopWiegand, whose join otherwise
 * blocks.
 */
#include "brevane/xmWiegand.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "brevane/xmAux.h"
#include "brevane/xmGpio.h"
#include "brevane/xmInput.h"
#include "brevane/xmMqtt.h"
#include "brevane/xmTables.h"

namespace brevane {
namespace {
constexpr const char* kHoldDevice = "/dev/input/by-path/platform-wiegand_hld-event";
constexpr const char* kTamperDevice = "/dev/input/by-path/platform-wiegand_tamper-event";
constexpr uint16_t kHoldCode = 5;

std::thread* gThread = nullptr;  // never destroyed at exit

// cVars offset 180, read from this thread without a lock (a whole word).
bool wiegandOutEnabled() {
  // Without cVars the output counts as disabled, so hold events are dropped.
  if (!cVars) return false;
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(cVars + cvoff::kWiegandEnabled), __ATOMIC_RELAXED) ==
         1;
}

void wiegandInputs() {
  InputDevice hold, tamperDev;
  openInputDevice(kHoldDevice, &hold);
  openInputDevice(kTamperDevice, &tamperDev);
  const int stopFd = inputStopFd();
  for (;;) {
    struct pollfd fds[3] = {{stopFd, POLLIN, 0}, {hold.fd, POLLIN, 0}, {tamperDev.fd, POLLIN, 0}};
    int rc = ::poll(fds, 3, -1);
    if (rc < 0) {
      if (errno != EINTR) std::fprintf(stderr, "error: wiegandInputs poll failed: %s\n", std::strerror(errno));
      continue;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      readInputEvents(&hold, [](const InputEvent& e) {
        // Mode and enable flag are checked anew for each event, so a change applies without
        // restarting the thread.
        if (e.code != kHoldCode || storedMode() != 0 || !wiegandOutEnabled()) return;
        // Any nonzero value counts as 1, so a repeat value of 2 also reports 1.
        eventWiegandHoldInput(e.value != 0 ? 1 : 0, 0);
      });
    }
    // Tamper events are read and discarded; left unread, they would make poll return at once every
    // time.
    if (fds[2].revents & POLLIN) readInputEvents(&tamperDev, [](const InputEvent&) {});
  }
  closeInputDevice(&hold);
  closeInputDevice(&tamperDev);
}
}  // namespace

void initialiseWiegand() {
  if (controllerRole()) return;
  gpioInit(kTamperMirrorPin, true);
  gpioSetValue(kTamperMirrorPin, 1);
  // A repeated call sets the pin again but keeps the running thread.
  if (gThread) return;
  inputStopFd();
  AlarmBlockedScope noAlarm;
  gThread = new std::thread(wiegandInputs);
}

void stopWiegand() {
  if (gThread) {
    gThread->join();
    delete gThread;
    gThread = nullptr;
  }
}

}  // namespace brevane
