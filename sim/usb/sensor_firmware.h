// The K70/R70 sensor as the simulated bus carries it: the controller firmware that answers
// the 64-byte vendor packets (request 0x70 writes, 0x71 reads, one reply per read), and the
// frame stream generators on bulk-in endpoint 0x82.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/usb/usb_sim.h"

namespace usbsim {

// A device on the controller's I2C or TWI bus.
class BusDevice {
 public:
  virtual ~BusDevice() = default;
  virtual bool write(uint8_t reg, uint16_t value, uint8_t width) = 0;
  virtual bool read(uint8_t reg, uint8_t width, uint16_t& value) = 0;
};

// Registers of 16 bits, all 0 until written.
class RegisterDevice : public BusDevice {
 public:
  bool write(uint8_t reg, uint16_t value, uint8_t width) override;
  bool read(uint8_t reg, uint8_t width, uint16_t& value) override;
  void set(uint8_t reg, uint16_t value);
  uint16_t get(uint8_t reg);

 private:
  std::mutex m_Lock;
  std::map<uint8_t, uint16_t> m_Regs;
};

class SensorFirmwareModel : public DeviceModel {
 public:
  static constexpr size_t kEEPROMBytes = 16384;
  enum class Fault { None, NoAnswer, ShortReply, Stall };

  ControlReply control(int device, const Setup& setup, const std::vector<uint8_t>& out) override;

  // Request packets as written, in order.
  std::vector<std::vector<uint8_t>> writes() const;
  void clearWrites();
  // Pluggable devices (null removes one). A request to an absent device, or one its device
  // refuses, stalls (a read at its reply).
  void attachI2C(uint8_t address, std::shared_ptr<BusDevice> device);
  void attachTWI(uint8_t address, std::shared_ptr<BusDevice> device);
  void setRevision(uint32_t revision);
  void setPorts(uint8_t portA, uint8_t portD);
  std::vector<uint8_t> eeprom() const;
  void setEEPROM(size_t address, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> jtag() const;
  // The next reply read instead of the firmware's one (once).
  void setNextReply(std::vector<uint8_t> reply);
  // From control request number `at` on (0 = the next one), `count` requests get the fault.
  void setFault(Fault fault, int at = 0, int count = 1 << 30);
  // Key last written by an XI write (block 00 hi lo), and the LED register.
  uint16_t streamKey() const { return m_Key.load(); }
  bool keyWritten() const { return m_KeyWritten.load(); }
  uint8_t ledRegister() const { return m_Led.load(); }

 private:
  ControlReply faulted(Fault fault, bool read);
  std::vector<uint8_t> handle(const std::vector<uint8_t>& packet, bool& hasReply);

  mutable std::mutex m_Lock;
  std::vector<std::vector<uint8_t>> m_Writes;
  std::map<uint8_t, std::shared_ptr<BusDevice>> m_I2C, m_TWI;
  std::vector<uint8_t> m_EEPROM = std::vector<uint8_t>(kEEPROMBytes, 0xFF);
  std::vector<uint8_t> m_Jtag = std::vector<uint8_t>(65536, 0);
  std::vector<uint8_t> m_Pending;
  bool m_HasPending = false;
  std::vector<uint8_t> m_Next;
  bool m_HasNext = false;
  uint32_t m_Revision = 0;
  uint8_t m_PortA = 0, m_PortD = 0, m_PortConfig = 0;
  Fault m_Fault = Fault::None;
  bool m_StallWrite = false;
  int m_FaultAt = 0, m_FaultCount = 0, m_Requests = 0;
  std::atomic<uint16_t> m_Key{0};
  std::atomic<bool> m_KeyWritten{false};
  std::atomic<uint8_t> m_Led{0};
};

// How long the engine should wait for each frame of a simulated stream: the stream's thread
// shares the CPU with the engine, and on a loaded machine it can miss two of a real sensor's
// 200 ms waits, after which the engine gives the stream up.
constexpr unsigned kEngineFrameWaitMs = 2000;

// The frame stream of a K70 (a 16-byte tagged header, then a scrambled rows x cols image per
// frame) or an R70 (per transfer a scrambled image followed by the next frame's header) on
// 0x82. Each message goes out only while a read is waiting for it, frames a period apart.
class FrameStream {
 public:
  enum class Line { K70, R70 };
  struct Frame {
    uint32_t number = 0;
    uint16_t key = 0;
    uint16_t led = 0;
    std::vector<uint8_t> plain;
  };
  // Faults of the next frame.
  struct Faults {
    bool drop = false;          // the frame is not sent at all
    int numberDelta = 0;        // added to its number (repeated: -1, skipped: +1...)
    bool missingTag = false;    // its header without "SOFTAG<>"
    int sizeDelta = 0;          // bytes added to (or cut from) its image transfer
    // Its image transfer (R70: its one transfer), or a K70 frame's header transfer, ends
    // with LIBUSB_TRANSFER_ERROR and no data instead.
    bool transferError = false;
    bool headerTransferError = false;
  };

  FrameStream(int device, std::shared_ptr<SensorFirmwareModel> firmware, Line line, uint32_t rows, uint32_t cols);
  ~FrameStream();
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  // The plain image of frame n: (n + 3 row + 7 col) mod 256, or the given image.
  std::vector<uint8_t> plainImage(uint32_t number) const;
  void setImage(std::vector<uint8_t> image);
  // A picture shared with the caller, for one sent again and again without a copy.
  void setImage(std::shared_ptr<const std::vector<uint8_t>> image);
  // LED code carried in the headers while no LED source is set.
  void setLedCode(uint16_t code) { m_Led.store(code); }
  // The LED code of each frame from the board's LED models instead (null: setLedCode's).
  void setLedSource(std::function<uint16_t()> source);
  void setPeriodMs(unsigned ms) { m_PeriodMs.store(ms); }
  void setFaults(const Faults& faults);
  // While stalled nothing is sent.
  void setStalled(bool stalled) { m_Stalled.store(stalled); }
  // Each frame that goes out advances this millisecond clock by the period (null: none), so a
  // clock the engine reads moves with the sensor's frames and stands while the stream does.
  void setClock(std::atomic<uint32_t>* ms) { m_Clock.store(ms); }
  // Raw message out now (for malformed transfers); false when no read waits within 2 s.
  bool sendRaw(std::vector<uint8_t> message);
  // Sends one frame now (waiting up to 2 s for reads); false on time-out.
  bool sendFrame();
  // Sends frames in the background, a period apart.
  void start();
  void stop();
  // Frames sent so far, by number (kept for comparison).
  std::vector<Frame> sent() const;
  bool findFrame(uint32_t number, Frame& frame) const;
  static std::vector<uint8_t> Header(uint32_t number, uint16_t key, uint16_t led, bool tag = true);

 private:
  using Plain = std::shared_ptr<const std::vector<uint8_t>>;
  // A frame as kept: its plain image shared with the stream's picture, not copied per frame.
  struct SentFrame {
    uint32_t number = 0;
    uint16_t key = 0;
    uint16_t led = 0;
    Plain plain;
  };
  static Frame Copy(const SentFrame& f);
  Plain plainFor(uint32_t number) const;
  bool waitRead(int atLeast);
  bool emit();
  // emit, and a period on the clock for a frame that went out.
  bool emitTimed();
  const std::vector<uint8_t>& KeystreamFor(uint16_t key, size_t n);

  int m_Device;
  std::shared_ptr<SensorFirmwareModel> m_Firmware;
  Line m_Line;
  uint32_t m_Rows, m_Cols;
  mutable std::mutex m_Lock;
  Plain m_Image;
  Faults m_Faults;
  uint32_t m_Next = 1;
  bool m_R70Primed = false;
  std::vector<SentFrame> m_Sent;
  std::atomic<uint16_t> m_Led{0};
  std::function<uint16_t()> m_LedSource;
  std::atomic<unsigned> m_PeriodMs{5};
  std::atomic<bool> m_Stalled{false};
  std::atomic<std::atomic<uint32_t>*> m_Clock{nullptr};
  std::atomic<bool> m_Running{false};
  std::thread m_Thread;
  // The keystream of the last key, kept: generating one per frame is the sim's slowest part.
  int32_t m_KsKey = -1;
  std::vector<uint8_t> m_Keystream;
};

}  // namespace usbsim
