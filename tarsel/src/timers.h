// The 10 ms countdown tick, the two-slot alarms, the delays and the service's clock.
//
// Every time-out of the service is a countdown of 10 ms ticks: code arms a timer by
// writing a count and waits by polling for zero; the SIGALRM handler only lowers the
// non-zero ones. When the tick cannot be started, timersPump() (called by the main loop
// and by every wait) lowers them from the service's clock instead, so no wait freezes.
//
// Time enters the service here alone (TarselLayout checks it): the clock every interval
// is measured on, the alarms' seconds, the pauses, and the waits on a descriptor that the
// tick may interrupt.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace tarsel {

constexpr uint32_t T_50_MS = 5;
constexpr uint32_t T_200_MS = 20;
constexpr uint32_t T_500_MS = 50;
constexpr uint32_t T_1000_MS = 100;
constexpr uint32_t T_2000_MS = 200;
constexpr uint32_t T_5000_MS = 500;
constexpr uint32_t T_30_SEC = 3000;
constexpr uint32_t T_35_SEC = 3500;
constexpr uint32_t POLL_CARD_INTERVAL = 2;
constexpr int TICK_MS = 10;

using Countdown = std::atomic<uint32_t>;
static_assert(Countdown::is_always_lock_free, "the tick handler needs lock-free counters");

extern Countdown sameTagTimer;
extern Countdown btCheckTimer;
extern Countdown enrolTagTimer;
extern Countdown writeCardTimer;
extern Countdown waitTarselReadyTimer;
extern Countdown mqttResponseTimer;
extern Countdown restoreIdleLedTimer;
extern Countdown retryGetSettingsTimer;
extern Countdown pollCardTimer;
extern Countdown apbDelayTimer;

// Lowers every non-zero countdown by one, in table order (async-signal-safe).
void timer_handler();
// Lowers every countdown by `ticks`, stopping at zero.
void timersAdvance(uint32_t ticks);

// Starts the interval timer and the SIGALRM handler; 0 on success, 1 on failure.
int start_timer(int mSec, void (*handler)());
void stop_timer();
// True once start_timer failed: the countdowns then follow the service's clock.
bool tickFallbackActive();
// Catches the countdowns up with the service's clock while the fallback is active.
void timersPump();

// The service's clock in milliseconds: the monotonic clock, or the test's while one is
// installed. The fallback countdowns, a reply's silence, a stalled line, the broker's
// first-connect back-off and the bound of the lookup wait are all measured on it.
int64_t clockMs();

// Sleeps the whole time: a signal interrupting the sleep does not shorten it.
void usDelay(long us);
void msDelay(long ms);
// The main loop's pause: up to `ms`, ended early by a signal arriving on this thread.
void pauseMs(long ms);
// Waits up to `timeoutUs` for `events` on `fd`. The tick interrupting the wait does not end
// it: it goes on for the time left, which is real time whatever clock a test installed (a
// poll of the line is a poll). The ready events, 0 when none came in time.
short waitForEvents(int fd, short events, int64_t timeoutUs);

// Alarms: two one-shot slots of whole seconds.
constexpr int MAX_ALARMS = 2;
struct TimerAlarms_t {
  bool isActive = false;
  const void* handle = nullptr;
  void (*callback)() = nullptr;
  time_t triggerTime = 0;  // on the wall clock, or on the test's clock while one is installed
};
void Alarms_Init();
int Alarms_Set(const void* handle, int alarmDuration_s, void (*callback)());
bool Alarms_IsActive(const void* handle);
void Alarms_Update();

// Test hooks: the service's clock (ms), which the alarms then take their seconds from too
// (nullptr restores the monotonic and the wall clock; the fallback goes on from the new
// clock's time), and a tick that refuses to start.
void setClockForTest(int64_t (*nowMs)());
void forceTickFailureForTest(bool fail);

}  // namespace tarsel
