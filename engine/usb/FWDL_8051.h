// Firmware download to an unprogrammed sensor USB controller (EZ-USB FX2 class) from an Intel
// HEX file, and the wait for the controller to come back under its run product id. Offered to
// the host through the K70 and R70 board support; the engine itself never calls it.
//
// The loader protocol authenticates nothing: any device on the bus under the line's vendor and
// boot product id receives the firmware. The file is checked whole before anything is sent and
// every loaded range is read back before the CPU is released.
#pragma once

#include <string>

class IXServiceProvider;

class FWDL_8051 {
 public:
  // The download's pauses are the provider's (null: the process's provider).
  static bool DownloadHex(int usbIndex, const char* path, unsigned short vendorId,
                          unsigned short bootProductId, IXServiceProvider* provider = nullptr);

  // The system log the download writes to (openlog/syslog by default).
  class ISysLog {
   public:
    virtual ~ISysLog() = default;
    virtual void Open(const char* ident, int option, int facility) = 0;
    virtual void Write(int priority, const std::string& text) = 0;
  };
  // Test-only: the system log (null restores openlog/syslog).
  static void SetSysLogForTest(ISysLog* log);
};
