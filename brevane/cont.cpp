/*
 * Brings the controller up, runs its main loop and shuts it down. runService puts the settings in
 * force, opens the log, becomes a daemon if asked, then initialises the modules and repeats
 * mainLoopPass until exitNow is set. The signal handler only sets that flag, so a stop request
 * takes effect between passes. The modules are reached through their initialise and check
 * functions, called in a fixed order.
 */
#include "brevane/cont.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brevane/xmAction.h"
#include "brevane/xmArming.h"
#include "brevane/xmAux.h"
#include "brevane/xmBuzzer.h"
#include "brevane/xmCmd.h"
#include "brevane/xmComms.h"
#include "brevane/xmInput.h"
#include "brevane/xmMqtt.h"
#include "brevane/xmOffline.h"
#include "brevane/xmPoll.h"
#include "brevane/xmRelay.h"
#include "brevane/xmRtc.h"
#include "brevane/xmStatus.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "brevane/xmValid.h"
#include "brevane/xmWiegand.h"
#include "platform/brevane/syslog.h"
#include "platform/brevane/sysclock.h"

namespace brevane {

namespace {
void writePidFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the path is a symbolic link; the service then runs without
  // a pid file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  char text[24];
  int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
  if (n > 0 && ::write(fd, text, static_cast<size_t>(n)) != n) {
    // Going on without a complete pid file, as without one at all.
  }
  ::close(fd);
}

void installStopHandlers() {
  struct sigaction sa {};
  sa.sa_handler = terminate;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
}
}  // namespace

void terminate(int) { exitNow = 1; }

void initialiseModules(bool startTick) {
  readConfigFile();
  initialiseAux(startTick);
  initialiseBuzzer();
  initialiseStatusLed();
  initialiseRelay();
  initialiseUpa();
  initialiseRtc();
  initialiseTables();
  initialiseInputs();
  initialiseComms();
  initialiseMqtt();
  initialiseWiegand();
  initialiseTerminalTransactions();
  initialiseCommandProcessing();
  initialiseActions();
  initialiseValidation();
  initialiseOffline();
}

void mainLoopPass() {
  checkMainLoop = 0;
  checkMqtt();
  if (checkComms()) processCommand();
  checkPendingTransactions();
  checkTransactions();
  checkTerminalTime();
  pollTerminals();
  // Host actions and input reports queue raised events in every role.
  checkRaisedEvents();
  // The mode is read anew in each pass, after any host command has run, so a change made by that
  // command already counts here.
  if (storedMode() == 1) {
    checkSendTerminalParameters();
    checkResponseT();
    checkDTPtable();
    checkArming();
    checkOfflineValidation();
    checkDNS();
    checkCommsStats();
  }
}

void runService(const Settings& s) {
  setSettings(s);
  platform::sysclock::useVirtual(s.virtualClock);
  platform::syslogLayer::setMirrorToStderr(s.logToStderr);
  platform::syslogLayer::open("brevane");
  // Cleared before the handlers are installed, so a signal that comes later in start-up is kept
  // and ends the loop after its first pass.
  exitNow = 0;
  platform::syslogLayer::log(LOG_NOTICE, "Application started.");
  platform::syslogLayer::log(LOG_NOTICE, "%s  V%u.%02u [Build: %s %s]\n", kTitle, kVersionMajor, kVersionMinor,
                             __DATE__, __TIME__);
  // Must come before the pid file and the modules: daemon() forks, so the pid changes, and threads
  // started earlier would not exist in the child. On failure the service goes on in the
  // foreground.
  if (s.daemonize && ::daemon(0, 0) != 0) {
    platform::syslogLayer::log(LOG_ERR, "Cannot become a daemon: %s", std::strerror(errno));
  }
  writePidFile(s.pidPath);
  installStopHandlers();
  initialiseModules(true);
  msDelay(2000);
  initialisePolling();
  do {
    mainLoopPass();
  } while (!exitNow);
  platform::syslogLayer::log(LOG_NOTICE, "Clean application exit.");
  shutdownMqtt();
  stopInputs();
  shutdownComms();
  stopTick();
  std::exit(0);
}

}  // namespace brevane
