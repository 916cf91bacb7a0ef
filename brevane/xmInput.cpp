/*
 * Watches the tamper switch and translates input and relay numbers for the terminals. A thread
 * polls the input device and stores the switch state in an atomic; the 100 ms tick copies an
 * active state into a latch, which readTamperSwitch reports and clears. A pipe shared by the input
 * threads ends them: stopInputs writes to it, waits for the threads and only then closes it.
 */
#include "brevane/xmInput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "brevane/xmAux.h"
#include "brevane/xmGpio.h"
#include "brevane/xmTables.h"
#include "brevane/xmWiegand.h"
#include "platform/fixed_paths.h"

namespace brevane {

std::atomic<int> tamper{0};
std::atomic<int> tamperActivated{0};

namespace {
constexpr const char* kTamperDevice = "/dev/input/by-path/platform-anti_tamper-event";

std::mutex gStopMutex;
int gStopPipe[2] = {-1, -1};
std::thread* gTamperThread = nullptr;  // never destroyed at exit
bool gHooked = false;

void tamperInput() {
  InputDevice dev;
  openInputDevice(kTamperDevice, &dev);
  const int stopFd = inputStopFd();
  for (;;) {
    // poll ignores a negative descriptor, so if the device did not open the thread just waits for
    // the stop pipe.
    struct pollfd fds[2] = {{stopFd, POLLIN, 0}, {dev.fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno != EINTR) std::fprintf(stderr, "error: tamperInput poll failed: %s\n", std::strerror(errno));
      continue;
    }
    // The stop byte is left unread, so the pipe stays readable for the other threads polling it.
    if (fds[0].revents) break;
    if (!(fds[1].revents & POLLIN)) continue;
    readInputEvents(&dev, [](const InputEvent& e) {
      if (e.code != 7) return;
      int on = e.value != 0 ? 1 : 0;
      tamper = on;
      if (!controllerRole()) gpioSetValue(kTamperMirrorPin, on);
    });
  }
  closeInputDevice(&dev);
}
}  // namespace

int inputStopFd() {
  std::lock_guard<std::mutex> lock(gStopMutex);
  if (gStopPipe[0] < 0 && ::pipe2(gStopPipe, O_CLOEXEC) != 0) gStopPipe[0] = gStopPipe[1] = -1;
  return gStopPipe[0];
}

InputEvent decodeInputEvent(const uint8_t* r) {
  InputEvent e{};
  e.type = static_cast<uint16_t>(r[16] | (r[17] << 8));
  e.code = static_cast<uint16_t>(r[18] | (r[19] << 8));
  // Widening each byte to unsigned first keeps a high byte of 0x80 or more from shifting into the
  // sign bit.
  e.value = static_cast<int32_t>(static_cast<uint32_t>(r[20]) | (static_cast<uint32_t>(r[21]) << 8) |
                                 (static_cast<uint32_t>(r[22]) << 16) | (static_cast<uint32_t>(r[23]) << 24));
  return e;
}

bool openInputDevice(const std::string& path, InputDevice* device) {
  std::string p = platform::fixedPath(path);
  device->fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (device->fd < 0) return false;
  struct stat st {};
  // The write end is opened second because a non-blocking open for writing fails on a FIFO that
  // has no reader.
  if (::fstat(device->fd, &st) == 0 && S_ISFIFO(st.st_mode))
    device->keepOpen = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  return true;
}

void closeInputDevice(InputDevice* device) {
  if (device->fd >= 0) ::close(device->fd);
  if (device->keepOpen >= 0) ::close(device->keepOpen);
  device->fd = device->keepOpen = -1;
}

long readInputBytes(InputDevice* device, uint8_t* buffer, size_t size) {
  if (device->fd < 0) return -1;
  ssize_t n = ::read(device->fd, buffer, size);
  return static_cast<long>(n);
}

void initialiseInputs() {
  tamper = 0;
  tamperActivated = 0;
  // gHooked outlives stopInputs, so a restart does not add the hook twice.
  if (!gHooked) gHooked = addTickHook100ms(tamperTimer);
  if (gTamperThread) return;
  inputStopFd();
  AlarmBlockedScope noAlarm;
  gTamperThread = new std::thread(tamperInput);
}

void stopInputs() {
  {
    std::lock_guard<std::mutex> lock(gStopMutex);
    if (gStopPipe[1] >= 0) {
      char c = 1;
      if (::write(gStopPipe[1], &c, 1) != 1) {
        // The pipe is empty and open: a failed write leaves nothing to do.
      }
    }
  }
  // The mutex is released before this join because the thread takes it in inputStopFd; holding it
  // here could deadlock.
  if (gTamperThread) {
    gTamperThread->join();
    delete gTamperThread;
    gTamperThread = nullptr;
  }
  stopWiegand();
  std::lock_guard<std::mutex> lock(gStopMutex);
  for (int& fd : gStopPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void tamperTimer() {
  if (tamper.load(std::memory_order_relaxed) == 1) tamperActivated.store(1, std::memory_order_relaxed);
}

int readTamperSwitch() {
  if (!tamperActivated) return 0;
  // The latch is cleared but 1 is still returned, so an activation that ended before this call is
  // reported once.
  if (tamper == 0) tamperActivated = 0;
  return 1;
}

// Hardware type 8 splits its inputs into banks starting at 1, 5 and 13: input 7 gives bank 1 and
// mask 0x04. Other types use bank 0 throughout.
void getInputBankMask(uint8_t hardwareType, int n, uint8_t* bank, uint8_t* mask) {
  int b = 0, shift = n - 1;
  if (hardwareType == 8 && n >= 5 && n <= 12) {
    b = 1;
    shift = n - 5;
  } else if (hardwareType == 8 && n > 12) {
    b = 2;
    shift = n - 13;
  }
  *bank = static_cast<uint8_t>(b);
  // Numbers outside a byte's bits give no bit at all.
  *mask = shift >= 0 && shift < 8 ? static_cast<uint8_t>(1u << shift) : 0;
}

int getInputNumber(uint8_t hardwareType, uint8_t bank, uint8_t mask) {
  int b = -1;
  for (int i = 0; i < 8; ++i) {
    if (mask & (1u << i)) {
      b = i;
      break;
    }
  }
  if (hardwareType == 8) {
    if (bank > 2) return b < 0 ? 0 : b;
    int limit = bank == 1 ? 8 : 4;
    int first = bank == 0 ? 1 : bank == 1 ? 5 : 13;
    // The lowest set bit wins: bank 1 with mask 0x04 gives 5 + 2 = 7. Banks 0 and 2 look at four
    // bits only.
    for (int i = 0; i < limit; ++i)
      if (mask & (1u << i)) return first + i;
    return 0;
  }
  return b < 0 ? 0 : b + 1;
}

unsigned getRelayBankMask(uint8_t hardwareType, uint16_t value, uint8_t* bank, uint8_t* mask, uint8_t* extra) {
  // Type 14 packs three fields into the value: 0x1234 gives bank 4, mask 0x23 and extra 1, and
  // returns 0x123.
  if (hardwareType == 14) {
    *bank = static_cast<uint8_t>(value & 0x0F);
    *mask = static_cast<uint8_t>((value >> 4) & 0xFF);
    *extra = static_cast<uint8_t>(value >> 12);
    return static_cast<unsigned>(value >> 4);
  }
  *bank = static_cast<uint8_t>(value & 0xFF);
  *mask = 0;
  *extra = 0;
  return hardwareType;
}

}  // namespace brevane
