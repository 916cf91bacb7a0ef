#include "service.h"

#include "logs.h"
#include "mqtt_link.h"
#include "reader_poll.h"
#include "reader_state.h"
#include "timers.h"

namespace tarsel {

void initialise() {
  enforceDravoPacs = 0;
  initLogFile();
  Alarms_Init();
  initialiseMqtt();
  initialiseReader();
}

void mainLoopTurn() {
  timersPump();
  checkMqtt();
  checkReader();
  Alarms_Update();
}

void runService() {
  initialise();
  for (;;) {
    // A tick on this thread may end the pause early; the turn simply comes sooner.
    pauseMs(1);
    mainLoopTurn();
  }
}

}  // namespace tarsel
