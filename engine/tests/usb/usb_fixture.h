// Shared set-up of the USB tests: a clean simulated bus, the USB message streams captured,
// and small helpers to reach the device under test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/QNSync.h"
#include "engine/runtime/RuntimeEntryPoints.h"
#include "engine/runtime/usb_ids.h"
#include "engine/usb/CCyUSBDevice.h"
#include "engine/usb/USBConsole.h"
#include "engine/usb/USBWorkerThread.h"
#include "sim/usb/usb_sim.h"

class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    usbsim::resetBus();
    usbconsole::CaptureForTest(true);
    g_bIsStreaming = false;
  }
  void TearDown() override {
    usbconsole::CaptureForTest(false);
    USBWorkerThread::SetAbortPollHookForTest(nullptr);
    g_bIsStreaming = false;
    EXPECT_EQ(usbsim::misuses(), 0);
  }

  // A vendor-protocol device under the K70 run id.
  int plugK70(std::shared_ptr<usbsim::VendorPacketModel> model = nullptr) {
    if (!model) model = std::make_shared<usbsim::VendorPacketModel>();
    m_Model = model;
    return usbsim::plug(usb_ids::kVendorId, usb_ids::kTellisProductId, model);
  }

  // A bulk reader's completion record: an auto-reset event and the overlapped naming it.
  struct Reader {
    Reader() : event(GetServiceProvider()) {
      event.InitializeEvent(false, false);
      ov.hEvent = event.GetSystemEventHandle();
    }
    BaseEvent event;
    _OVERLAPPED ov;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(512, 0);
  };

  std::shared_ptr<usbsim::VendorPacketModel> m_Model;
};
