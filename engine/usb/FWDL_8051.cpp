/*
 * Loads a firmware image into the USB controller by control requests and waits until the device is
 * back on the bus. DownloadHex does it in one blocking call: find the device, parse the file, hold
 * the CPU, write and read back the records, release the CPU, then poll for the next product id.
 * Messages go through one process-wide log pointer that is read without a lock, so it may be
 * swapped only while no download runs.
 */
#include "engine/usb/FWDL_8051.h"

#include <libusb-1.0/libusb.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/RuntimeEntryPoints.h"
#include "engine/runtime/usb_ids.h"
#include "engine/usb/FX2Memory.h"
#include "engine/usb/FirmwareHex.h"

namespace {

class SystemLog : public FWDL_8051::ISysLog {
 public:
  void Open(const char* ident, int option, int facility) override { openlog(ident, option, facility); }
  // The fixed "%s" keeps a percent sign in the text, from a file path for instance, from being
  // read as a conversion.
  void Write(int priority, const std::string& text) override { syslog(priority, "%s", text.c_str()); }
};

SystemLog g_SystemLog;
FWDL_8051::ISysLog* g_pLog = &g_SystemLog;

void Log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(int priority, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_pLog->Write(priority, text);
}

constexpr unsigned kRequestTimeoutMs = 1000;
// With the 100 ms pause after each miss, 100 attempts give the device about 10 seconds to return.
constexpr int kRenumerationAttempts = 100;

// One firmware-load request; true when every byte moved.
bool Load(libusb_device_handle* h, uint8_t type, uint16_t address, unsigned char* data, uint16_t length) {
  const int rc = libusb_control_transfer(h, type, fx2::kFirmwareLoadRequest, address, 0, data, length,
                                         kRequestTimeoutMs);
  return rc > 0 && rc == length;
}

bool SetCpuControl(libusb_device_handle* h, unsigned char value) {
  return Load(h, fx2::kFirmwareLoadWriteType, fx2::kCpuControlRegister, &value, 1);
}

}  // namespace

void FWDL_8051::SetSysLogForTest(ISysLog* log) { g_pLog = log != nullptr ? log : &g_SystemLog; }

bool FWDL_8051::DownloadHex(int, const char* path, unsigned short vendorId, unsigned short bootProductId,
                            IXServiceProvider* provider) {
  if (provider == nullptr) provider = GetServiceProvider();
  auto Wait = [provider](uint32_t ms) {
    if (provider != nullptr) provider->Sleep(ms);
  };
  // openlog keeps the ident pointer, not a copy, so it has to be a string that stays alive, as a
  // literal does.
  g_pLog->Open("FWDL_8051", LOG_NDELAY, LOG_DAEMON);
  const char* line = bootProductId == static_cast<uint16_t>(usb_ids::kTellisProductId - 1) ? "Tellis" : "Quenby";
  const uint16_t runProductId = static_cast<uint16_t>(bootProductId + 1);

  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != LIBUSB_SUCCESS) {
    Log(LOG_ERR, "unable to initialize libusb-1.0");
    return false;
  }
  libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, vendorId, bootProductId);
  // A device already present under its run id is taken as well and loaded again.
  if (h == nullptr) h = libusb_open_device_with_vid_pid(ctx, vendorId, runProductId);
  if (h == nullptr) {
    libusb_exit(ctx);
    return false;
  }
  std::FILE* file = path != nullptr ? std::fopen(path, "r") : nullptr;
  if (file == nullptr) {
    Log(LOG_ERR, "Opalyne %s streaming device - firmware file '%s' not found.", line, path != nullptr ? path : "");
    libusb_close(h);
    libusb_exit(ctx);
    return false;
  }
  Log(LOG_INFO, "Pre-enumerated Opalyne %s streaming device found - downloading firmware", line);
  // Each format needs exactly one %s, for the line name. The file is captured by reference, so
  // once it is closed and set to null it is not closed twice.
  auto fail = [&](const char* format) {
    Log(LOG_ERR, format, line);
    if (file != nullptr) std::fclose(file);
    libusb_close(h);
    libusb_exit(ctx);
    return false;
  };

  // The whole file is checked before anything, the hold included, is sent.
  std::vector<fwhex::Record> records;
  const bool parsed = fwhex::Parse(file, records);
  std::fclose(file);
  file = nullptr;
  if (!parsed) return fail("Opalyne %s streaming device - firmware download error.");
  // What the memory holds once every record is written (later records win where they overlap).
  std::vector<uint8_t> image(fx2::kAddressSpace, 0);
  for (const fwhex::Record& r : records) std::memcpy(image.data() + r.address, r.data.data(), r.data.size());

  if (!SetCpuControl(h, 0x01)) return fail("Opalyne %s streaming device - unable to hold reset.");
  Wait(1000);
  // A failure from here on returns with the CPU still held in reset.
  for (fwhex::Record& r : records) {
    if (!Load(h, fx2::kFirmwareLoadWriteType, r.address, r.data.data(), static_cast<uint16_t>(r.data.size()))) {
      return fail("Opalyne %s streaming device - firmware download error.");
    }
  }
  // Read back before release: a CPU is never started on an image that did not land whole.
  std::vector<uint8_t> back;
  // The comparison is with the merged image, not the record: if one record writes 0x100 to 0x10F
  // and a later one changes 0x108, the first record's own bytes no longer match the memory.
  for (const fwhex::Record& r : records) {
    back.assign(r.data.size(), 0);
    if (!Load(h, fx2::kFirmwareLoadReadType, r.address, back.data(), static_cast<uint16_t>(back.size())) ||
        std::memcmp(back.data(), image.data() + r.address, back.size()) != 0) {
      return fail("Opalyne %s streaming device - firmware download error.");
    }
  }
  Wait(2000);
  SetCpuControl(h, 0x00);  // the device leaves the bus as it starts; no answer is needed
  // The old handle names a device that is leaving the bus. Null here lets the test after the loop
  // tell a reopened device from none.
  libusb_close(h);
  h = nullptr;
  Log(LOG_INFO, "Opalyne %s streaming device found - firmware download complete - wait for renumeration", line);

  for (int attempt = 1; attempt <= kRenumerationAttempts; ++attempt) {
    h = libusb_open_device_with_vid_pid(ctx, vendorId, runProductId);
    if (h != nullptr) break;
    Wait(100);
  }
  if (h == nullptr) {
    Log(LOG_ERR, "Opalyne %s streaming device - renumeration failed.", line);
    libusb_exit(ctx);
    return false;
  }
  // Bus number and address are read while the handle still keeps the device alive; bus 1, address
  // 7 gives /dev/bus/usb/001/007.
  libusb_device* dev = libusb_get_device(h);
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", libusb_get_bus_number(dev),
                libusb_get_device_address(dev));
  libusb_close(h);
  libusb_exit(ctx);
  Log(LOG_INFO, "Opalyne %s streaming device found at %s - renumeration complete", line, node);
  return true;
}
