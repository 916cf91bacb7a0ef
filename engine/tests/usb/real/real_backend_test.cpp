// The USB classes on Debian's own libusb-1.0, on a machine without a USB bus: the same code the
// simulated-bus tests run, linked to the real library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/usb_ids.h"
#include "engine/usb/CCyUSBDevice.h"
#include "engine/usb/FWDL_8051.h"
#include "engine/usb/USBConsole.h"
#include "engine/usb/USBWorkerThread.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

// Checks that the USB classes link to the real libusb and behave as expected when no device is
// there, with this log collecting whatever the firmware download writes.
struct RecordingLog : FWDL_8051::ISysLog {
  void Open(const char*, int, int) override {}
  void Write(int, const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

TEST(UsbRealBackend, LoadsDebiansLibrary) {
  Dl_info info{};
  // dladdr names the shared object that supplies libusb_init and returns 0 on failure, so the path
  // below shows which library was really loaded.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&libusb_init), &info), 0);
  EXPECT_EQ(std::string(info.dli_fname).find("/sim/usb/"), std::string::npos) << info.dli_fname;
}

TEST(UsbRealBackend, NoBusNoDeviceAndTheSameErrorNames) {
  usbconsole::CaptureForTest(true);
  {
    // The inner block destroys the device while console capture is still on.
    CCyUSBDevice device(nullptr, _GUID{}, false);
    EXPECT_FALSE(device.Open(0));
    EXPECT_EQ(usbconsole::TakeErrForTest(), "libusb_open_device_with_vid_pid failed\n");
    EXPECT_EQ(device.DeviceCount(), 0);
    EXPECT_EQ(device.Worker(), nullptr);
  }
  usbconsole::CaptureForTest(false);

  testsupport::TempDir dir;
  const std::string hex = dir.path() + "/fw.hex";
  FILE* f = std::fopen(hex.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // A lone Intel HEX end record: a well-formed file without data.
  std::fputs(":00000001FF\n", f);
  std::fclose(f);
  RecordingLog log;
  FWDL_8051::SetSysLogForTest(&log);
  EXPECT_FALSE(FWDL_8051::DownloadHex(0, hex.c_str(), usb_ids::kVendorId, usb_ids::kTellisProductId - 1));
  // The log is a local, so its pointer must be withdrawn before it goes out of scope.
  FWDL_8051::SetSysLogForTest(nullptr);
  EXPECT_TRUE(log.lines.empty());

  // Zero stays out of the loop, since the two names for it differ.
  for (int c = -12; c <= -1; ++c) EXPECT_STREQ(USBWorkerThread::RcToString(c), libusb_error_name(c)) << c;
  EXPECT_STREQ(libusb_error_name(0), "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED");
  EXPECT_STREQ(USBWorkerThread::RcToString(0), "LIBUSB_SUCCESS");
}

}  // namespace

}  // namespace READER_UNITY_ID
