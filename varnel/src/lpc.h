// The I/O coprocessor: door and power inputs, input configuration, RS-485 line speed.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "digital_input.h"

class LPC {
 public:
  static const std::string LPC8XX_EVENT_IRQ;  // "/dev/input/by-path/platform-uc_event_irq-event"
  static const int TR_DIGITAL_INPUTS = 66;    // 'B'
  static const int TR_PSU_STATUS = 69;        // 'E'
  static const uint32_t REPLY_TIMEOUT_MS = 160;
  static const uint8_t RETRIES = 1;

  // Sinks bound at start-up: changed inputs and power-supply reports (1 failure, 0 normal).
  static std::function<void(DigitalInput)> event_digital_input;
  static std::function<void(int)> event_powerfail;
  // The OSDP peripheral side's input and power-failure setters, bound by the peripheral engine;
  // unbound, nothing is handed to the peripheral side.
  static std::function<void(int index, int code)> pd_set_input;
  static std::function<void(bool failed)> pd_set_power_fail;

  // Opens the interrupt device read-only; throws std::runtime_error when it cannot.
  static void init();
  static int fd();

  static void setInputs();
  static void reset();
  // 9600, 19200, 38400 or 115200; any other rate throws std::runtime_error "Invalid baudrate".
  static void set485BaudRate(int rate);

  // Fetches and handles one transaction; the count the coprocessor reported, 0 when nothing or failed.
  static uint8_t CheckTransactions();
  // Interrupt handler: fetches until the coprocessor holds nothing; one run at a time.
  static void fetchTransactions();

 private:
  static int _fd;
  static std::mutex _mutex;
};
