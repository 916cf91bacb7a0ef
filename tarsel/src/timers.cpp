/*
 * Keeps the service's countdowns and alarms moving. Normally SIGALRM runs the handler given to
 * start_timer; when starting fails, timersPump works out the elapsed ticks from clockMs and passes
 * them to timersAdvance. Countdown changes made here go through lower(), so the main thread can
 * rearm a counter while a tick is running. Alarms run separately, from Alarms_Update in its
 * caller's context, so their callbacks are not bound by the limits of a signal handler.
 */
#include "timers.h"

#include <poll.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>

#include "logs.h"
#include "platform/monotonic_ms.h"

namespace tarsel {

Countdown sameTagTimer{0};
Countdown btCheckTimer{0};
Countdown enrolTagTimer{0};
Countdown writeCardTimer{0};
Countdown waitTarselReadyTimer{0};
Countdown mqttResponseTimer{0};
Countdown restoreIdleLedTimer{0};
Countdown retryGetSettingsTimer{0};
Countdown pollCardTimer{0};
Countdown apbDelayTimer{0};

namespace {

Countdown* const kTimers[] = {&sameTagTimer,        &btCheckTimer,          &enrolTagTimer,
                              &writeCardTimer,      &waitTarselReadyTimer,  &mqttResponseTimer,
                              &restoreIdleLedTimer, &retryGetSettingsTimer, &pollCardTimer,
                              &apbDelayTimer};

void (*g_handler)() = nullptr;
struct sigaction g_previousAction {};
bool g_actionInstalled = false;
std::atomic<bool> g_fallback{false};
bool g_forceFailure = false;
int64_t g_lastPumpMs = 0;

// The test's clock, or null.
std::atomic<int64_t (*)()> g_testClockMs{nullptr};

// The alarms' seconds: the wall clock's, or the test clock's.
time_t alarmNow() {
  int64_t (*test)() = g_testClockMs.load();
  return test != nullptr ? static_cast<time_t>(test() / 1000) : time(nullptr);
}

TimerAlarms_t g_alarms[MAX_ALARMS];

// Lowers one counter without ever taking it below zero: a value the main thread writes
// meanwhile wins over this tick.
void lower(Countdown& t, uint32_t by) {
  uint32_t v = t.load();
  while (v != 0) {
    const uint32_t next = v > by ? v - by : 0;
    // A failed exchange reloads v. If the main thread stores 100 while 5 is being lowered by 1,
    // the loop retries from 100 and stores 99; a stored 0 ends it.
    if (t.compare_exchange_weak(v, next)) return;
  }
}

void timer_sig_handler(int) {
  // The signal can land between a failed call and the code that reads its errno, so the value is
  // put back.
  const int saved = errno;
  if (g_handler != nullptr) g_handler();
  errno = saved;
}

}  // namespace

void timer_handler() {
  for (Countdown* t : kTimers) lower(*t, 1);
}

void timersAdvance(uint32_t ticks) {
  if (ticks == 0) return;
  for (Countdown* t : kTimers) lower(*t, ticks);
}

int start_timer(int mSec, void (*handler)()) {
  g_handler = handler;
  if (g_forceFailure) {
    g_fallback = true;
    g_lastPumpMs = clockMs();
    return 1;
  }
  itimerval it{};
  it.it_value.tv_sec = mSec / 1000;
  it.it_value.tv_usec = (mSec % 1000) * 1000;
  // The same value as interval makes the timer periodic: 10 ms gives 0 s and 10000 us for both.
  it.it_interval = it.it_value;
  // The handler goes in first so that the first expiry cannot end the process.
  struct sigaction sa {};
  sa.sa_handler = timer_sig_handler;
  // SA_NODEFER leaves SIGALRM unblocked while the handler runs, so ticks can nest; the exchange in
  // lower() copes with that. Without SA_RESTART, an interrupted blocking call can return EINTR,
  // which the waits below handle.
  sa.sa_flags = SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGALRM, &sa, &g_previousAction) != 0) {
    g_fallback = true;
    g_lastPumpMs = clockMs();
    return 1;
  }
  g_actionInstalled = true;
  if (setitimer(ITIMER_REAL, &it, nullptr) != 0) {
    g_fallback = true;
    g_lastPumpMs = clockMs();
    return 1;
  }
  g_fallback = false;
  return 0;
}

void stop_timer() {
  itimerval it{};
  setitimer(ITIMER_REAL, &it, nullptr);
  if (g_actionInstalled) {
    sigaction(SIGALRM, &g_previousAction, nullptr);
    g_actionInstalled = false;
  }
}

bool tickFallbackActive() { return g_fallback.load(); }

void timersPump() {
  // While the signal tick works this must do nothing, or the time would be counted twice.
  if (!g_fallback.load()) return;
  const int64_t now = clockMs();
  const int64_t elapsed = now - g_lastPumpMs;
  if (elapsed < TICK_MS) return;
  const int64_t ticks = elapsed / TICK_MS;
  // Only whole ticks are consumed, so the rest carries over: 27 ms elapsed gives 2 ticks, moves
  // the mark by 20 ms and leaves 7 ms for the next call.
  g_lastPumpMs += ticks * TICK_MS;
  timersAdvance(ticks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ticks));
}

int64_t clockMs() {
  int64_t (*test)() = g_testClockMs.load();
  return test != nullptr ? test() : platform::monotonicMs();
}

void usDelay(long us) {
  timespec req{us / 1000000, (us % 1000000) * 1000};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0) {
    if (errno != EINTR) return;
    req = rem;
  }
}

void msDelay(long ms) { usDelay(ms * 1000); }

void pauseMs(long ms) {
  const timespec req{ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&req, nullptr);
}

short waitForEvents(int fd, short events, int64_t timeoutUs) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so repeated interruptions cannot stretch the wait.
  const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(timeoutUs);
  for (;;) {
    Clock::duration left = deadline - Clock::now();
    // A negative time would make ppoll fail; clamped to zero it still checks the descriptor once.
    if (left < Clock::duration::zero()) left = Clock::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{fd, events, 0};
    const int r = ppoll(&p, 1, &ts, nullptr);
    // revents can also hold POLLERR, POLLHUP or POLLNVAL, which were not asked for, so callers
    // must test the bits they need.
    if (r > 0) return p.revents;
    if (r == 0 || errno != EINTR) return 0;
  }
}

void Alarms_Init() {
  for (auto& a : g_alarms) a = TimerAlarms_t{};
}

int Alarms_Set(const void* handle, int alarmDuration_s, void (*callback)()) {
  // Takes the first free slot and does not look for the same handle in another. With no slot free
  // it returns 1 and leaves the running alarms as they are.
  for (auto& a : g_alarms) {
    if (a.isActive) continue;
    a.handle = handle;
    a.callback = callback;
    a.triggerTime = alarmNow() + alarmDuration_s;
    a.isActive = true;
    return 0;
  }
  return 1;
}

bool Alarms_IsActive(const void* handle) {
  for (const auto& a : g_alarms)
    if (a.isActive && a.handle == handle) return true;
  return false;
}

void Alarms_Update() {
  const time_t now = alarmNow();
  for (auto& a : g_alarms) {
    if (!a.isActive || a.triggerTime > now) continue;
    // The slot is released before the callback runs, so the callback can set a new alarm in it.
    a.isActive = false;
    a.handle = nullptr;
    void (*cb)() = a.callback;
    a.callback = nullptr;
    if (cb != nullptr) cb();
  }
}

void setClockForTest(int64_t (*nowMs)()) {
  g_testClockMs = nowMs;
  // Moving the mark to the new clock keeps the jump between clocks from being counted as elapsed
  // ticks.
  g_lastPumpMs = clockMs();
}
void forceTickFailureForTest(bool fail) { g_forceFailure = fail; }

}  // namespace tarsel
