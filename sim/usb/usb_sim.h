// Test side of the simulated USB bus. The library that carries it also implements the
// libusb-1.0 calls the engine makes, against Debian's <libusb-1.0/libusb.h>, and is built as
// libusb-1.0.so.0: a binary linked to it (reader_usb_backend(<target> SIM)) runs the engine's
// USB code unchanged on this bus instead of a real one.
//
// The bus keeps libusb's rules: one bus for every context of the process; completions only
// inside event handling, on the caller's thread; cancelled transfers complete later with
// LIBUSB_TRANSFER_CANCELLED, unanswered ones with LIBUSB_TRANSFER_TIMED_OUT after their own
// time-out, all of an unplugged device with LIBUSB_TRANSFER_NO_DEVICE; one device message per
// bulk-in completion (a longer one gives LIBUSB_TRANSFER_OVERFLOW). Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace usbsim {

// The 8-byte setup packet of a control request, fields decoded.
struct Setup {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
  bool deviceToHost() const { return (requestType & 0x80) != 0; }
};

// How a device model answers one control request.
struct ControlReply {
  enum class Kind { Ack, Stall, Withhold };
  Kind kind = Kind::Ack;
  std::vector<uint8_t> data;  // device to host: the data stage (cut to the requested length)
  int accepted = -1;          // host to device: bytes taken; -1 takes them all
  unsigned delayMs = 0;       // the completion comes this long after the request

  static ControlReply ack() { return ControlReply{}; }
  static ControlReply reply(std::vector<uint8_t> bytes) {
    ControlReply r;
    r.data = std::move(bytes);
    return r;
  }
  static ControlReply stall() {
    ControlReply r;
    r.kind = Kind::Stall;
    return r;
  }
  static ControlReply withhold() {
    ControlReply r;
    r.kind = Kind::Withhold;
    return r;
  }
};

// A device's behaviour. Called on the thread that submits, with no bus lock held, so a model
// may plug, unplug or send bulk messages from inside; it guards its own state.
class DeviceModel {
 public:
  virtual ~DeviceModel() = default;
  virtual ControlReply control(int device, const Setup& setup, const std::vector<uint8_t>& out) = 0;
};

// One control request or bulk transfer as the bus saw it, in submission order.
struct Record {
  enum class Kind { Control, Bulk };
  Kind kind = Kind::Control;
  bool sync = false;           // libusb_control_transfer rather than a submitted transfer
  uint8_t endpoint = 0;
  std::vector<uint8_t> setup;  // control: the 8 setup bytes as on the wire
  std::vector<uint8_t> data;   // host to device: the data stage
  int length = 0;              // submitted: the transfer length (control: 8 + data length)
  unsigned timeoutMs = 0;
};

// Bus number of every simulated device.
constexpr uint8_t kBusNumber = 1;

// Plugs a device in now (a new address) and returns its id.
int plug(uint16_t vendor, uint16_t product, std::shared_ptr<DeviceModel> model = nullptr);
// Plugs it in after delayMs (at the first bus access after that); negative: never. The id is
// valid at once; the device is not present until then.
int plugAfter(int delayMs, uint16_t vendor, uint16_t product,
              std::shared_ptr<DeviceModel> model = nullptr);
// Every transfer in flight completes with LIBUSB_TRANSFER_NO_DEVICE; later opens, submits and
// requests on its handles fail with LIBUSB_ERROR_NO_DEVICE.
void unplug(int device);
bool present(int device);
uint8_t address(int device);

// Test hooks of one device.
void setKernelDriver(int device, bool bound);      // a kernel driver on interface 0
void setClaimResult(int device, int rc);           // claim_interface answers rc (0: normal)
void setMaxPacketSize(int device, unsigned char endpoint, int result);  // 0x82: 512 by default
// Cancellations complete after delayMs; negative withholds them until releaseCancellations.
void setCancelDelay(int device, int delayMs);
void releaseCancellations(int device);
// While on, bulk-in reads submitted wait for their message however long the test takes to
// send it (their time-outs never run out): for tests that send frame by frame.
void setBulkReadsWait(int device, bool wait);
// One device message for the oldest unanswered bulk-in read of the endpoint, or queued.
void sendBulk(int device, unsigned char endpoint, std::vector<uint8_t> message);
// Completes the oldest unanswered bulk-in read of the endpoint with a libusb transfer status
// (LIBUSB_TRANSFER_ERROR, ...) and no data; false when no read is waiting.
bool failBulk(int device, unsigned char endpoint, int status);

// What the bus saw.
std::vector<Record> records(int device);
int opens(int device);                // successful opens of the device
int maxControlInFlight(int device);   // most control transfers in flight at once
int transfersInFlight(int device);
int pendingBulkReads(int device, unsigned char endpoint);  // in flight, not yet answered
int openHandles();                    // of the whole process
int liveContexts();
int liveTransfers();                  // allocated and not yet freed
int misuses();                        // transfers freed in flight, handles closed under them...

// Process-wide hooks.
void failNextInit(int rc);            // the next libusb_init answers rc
void failNextAllocations(int count);  // the next count libusb_alloc_transfer calls give null
// Whether transfers are recorded for records(), and the sensor's models keep their logs of
// writes and register accesses (on at start). A daemon's simulated sensor streams frames for
// hours and nobody reads these: kept, they grow without end.
void setRecording(bool on);
bool recording();

// Unplugs and forgets every device, clears records and hooks and turns recording on (between
// tests). Contexts, handles and transfers still held keep working as those of unplugged devices.
void resetBus();

// A model of the vendor control protocol of the streaming firmware: 64-byte packets written
// with request 0x70 (type 0x40) and read with 0x71 (type 0x80, also 0xC0). Each write is kept;
// a read answers the reply the test set (64 bytes by default), or withholds it.
class VendorPacketModel : public DeviceModel {
 public:
  ControlReply control(int device, const Setup& setup, const std::vector<uint8_t>& out) override;
  void setReadReply(ControlReply reply);
  std::vector<std::vector<uint8_t>> writes() const;

 private:
  mutable std::mutex m_Lock;
  ControlReply m_ReadReply = ControlReply::reply(std::vector<uint8_t>(64, 0));
  std::vector<std::vector<uint8_t>> m_Writes;
};

}  // namespace usbsim
