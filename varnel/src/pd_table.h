// PDTable: the 128 device records of the control panel, one per OSDP address 0 to 127, built
// once at start-up and kept for the life of the service; the poller's round robin.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "peripheral_device.h"

using PD_ptr = std::weak_ptr<PD>;
using PD_vec = std::vector<std::shared_ptr<PD>>;

class PDTable {
 public:
  static constexpr unsigned DEVICE_COUNT = 128;

  // Builds the records and gives each the blacklisting callback and its first base key: VARNEL_SCBK_D (32 hexadecimal digits) or
  // the standard's SCBK-D. Called once at start-up, before
  // any other thread runs; a further call (tests) replaces every record.
  static void init(PD::Callback callback);
  // Throws std::out_of_range "Invalid address" for an address without a record.
  static PD_ptr getDevice(uint8_t address);
  static bool getNextReady(PD_ptr& device);
  static bool getNext(PD_ptr& device);
  static bool isDiscovered(uint8_t address);
  static std::vector<PD_ptr> allDiscovered();
  static void setFlagForAll(DEVICE_FLAGS flag);
  static void clearFlagForAll(DEVICE_FLAGS flag);
  // The first key of every record: the VARNEL_SCBK_D setting, or SCBK-D.
  static PD::key_t defaultBaseKey();

 private:
  static bool next(PD_ptr& device, bool needReady);
  static PD_vec table;
  static uint32_t index;
};
