// The RS-485 OSDP port (/dev/ttyS2): line set-up and speed, frame writes, and the receive routine.
//
// Receive, by system mode: in the control-panel role every byte goes to the control panel's
// frame decoder (bound with setControlPanelReceiver, normally an OsdpCpReceiver below); in the
// peripheral role each complete frame is cut out whole, queued on msgBuffer and signalled on
// rx_fd(); in any other mode the bytes are discarded. In both roles a frame inside which the
// line falls silent for longer than the gap limit of its speed (frame_gap.h) is given up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/TQueueConcurrent.h"
#include "pd_frame_cutter.h"
#include "timer.h"

class OsdpUart {
 public:
  static const std::string UART_PORT;           // "/dev/ttyS2"
  static const uint32_t PD_MODE_PACKET_TIMEOUT = 1;  // ms of silence that ends a burst
  // The largest frame the peripheral role takes: its engine's frame buffer. A longer length
  // field is dropped at once.
  static const uint16_t MAX_FRAME_LENGTH = 1440;
  static const size_t READ_BLOCK = 1024;

  using Clock = Timer::Clock;
  using Gap = std::chrono::microseconds;
  // The control panel's decoder of received bytes, called under the receive lock: rxByte for
  // each received byte, oldest first, with the time it was read; quiet after each pass with the
  // time and the line's gap limit, to give up a frame broken off for longer, returning when a
  // frame broken off now would be given up (none while no frame is being received); resetRx to
  // drop a half-received frame (after a frame is written and after a change of line speed).
  struct ControlPanelReceiver {
    std::function<void(uint8_t, Clock::time_point, Gap)> rxByte;
    std::function<void()> resetRx;
    std::function<std::optional<Clock::time_point>(Clock::time_point, Gap)> quiet;
  };
  static void setControlPanelReceiver(ControlPanelReceiver receiver);

  // Opens the port with an exclusive lock (never shared with another service), creates the
  // received-frame event descriptor and the frame timer and sets the speed. Throws "Unable to
  // open UART FD", "Error creating RX efd", "Error creating RX timer"; speed errors are passed on.
  static void Open(int32_t speed);
  static void Close();

  // Does nothing for 0 or the current rate. Otherwise programs the port (9600, 19200, 38400,
  // else 115200), empties the line and the receiver, and tells the coprocessor the rate
  // (LPC::set485BaudRate, whose error is passed on). Callers hold `mutex`.
  static void setBaud(uint32_t rate);
  // The configured OSDP rate.
  static void setBaud();
  static uint32_t getBaud() { return _baud; }
  // The longest silence inside a frame at the current speed.
  static Gap gapLimit() { return frame_gap::forRate(_baud); }

  // Receive routine, run by the event loop whenever the port is readable. In both roles it arms
  // the frame timer (timer_fd) while a frame waits to be completed.
  static void IRQ();
  // Run by the event loop when the frame timer fires: the receive routine then gives up a frame
  // broken off on a line that stays quiet.
  static void frameTimerIRQ();

  // Writes a frame, resets the receiver and waits until the bytes are sent.
  static void writeUart(const std::vector<uint8_t>& bytes);
  static void writeUart(const uint8_t* bytes, uint16_t length);

  // Takes one cut frame of the peripheral role (waiting at most rel_time); false when none.
  static bool takeFrame(std::vector<uint8_t>& frame, std::chrono::microseconds rel_time);
  // Clears the received-frame event descriptor's count.
  static void clearRxSignal();

  // Cuts every complete peripheral-role frame from the front of `buffer`, all of whose bytes
  // count as arrived at once: bytes before a start byte (0x53) are dropped, a start byte whose
  // length field is too small or above MAX_FRAME_LENGTH is passed over, a failed frame gives way
  // to a good one inside it, an incomplete frame stays for more bytes.
  static std::vector<std::vector<uint8_t>> cutFrames(std::deque<uint8_t>& buffer);

  static int fd() { return _fd; }
  static int rx_fd() { return _message_rx_fd; }
  static int timer_fd() { return _frame_timer_fd; }
  // The path opened for UART_PORT (moved by READER_ROOT).
  static std::string portPath();

  // The bus lock: held by whoever runs an exchange on the line or changes its settings.
  static std::mutex mutex;
  // Frames cut in the peripheral role, oldest first.
  static TQueueConcurrent<std::vector<uint8_t>> msgBuffer;

 private:
  static void resetReceiverLocked();
  static void armFrameTimerLocked(std::optional<Clock::time_point> deadline);

  static int _fd;
  static int _message_rx_fd;
  static int _frame_timer_fd;
  static std::atomic<uint32_t> _baud;
  static PdFrameCutter buffer;  // the bytes read and not yet consumed, stamped when read
  static ControlPanelReceiver cpReceiver;
  static std::mutex pd_mutex;  // the receive lock: guards buffer and the control panel's decoder
  static Timer rxTimeout;
};

// The control-panel role's receiving packet and the queue of complete, checked replies, over the
// frame codec `Packet` (default-constructible, copyable, `rxByte(uint8_t)` returning its receive
// status with 0 for a complete good frame, `ResetRx()`, `RescanRx()` to give up a frame and take
// the next start byte without a mark before it, `print() const`, `receiving() const` while a
// frame is taken from its start byte on, `frameTimedOut() const` when that frame's timer has run
// out). One instance serves the port; bind it with
// OsdpUart::setControlPanelReceiver(instance().receiver()).
//
// A frame that ends without a good check (a bad length, security block type or check), that
// runs out of time, or inside which the line falls silent for longer than the gap limit, is not
// the end of its bytes: the hunt for the next frame starts again at the byte after its start
// byte, and takes the next start byte whether or not a mark comes before it, so a reply behind a
// stray start byte or false header, or inside the bytes of a broken frame, is still found.
template <typename Packet>
class OsdpCpReceiver {
 public:
  using Clock = OsdpUart::Clock;
  using Gap = OsdpUart::Gap;

  static OsdpCpReceiver& instance() {
    static auto* receiver = new OsdpCpReceiver();
    return *receiver;
  }

  OsdpUart::ControlPanelReceiver receiver() {
    return {[this](uint8_t b, Clock::time_point at, Gap gap) { rxByte(b, at, gap); }, [this] { resetRx(); },
            [this](Clock::time_point now, Gap gap) { return quiet(now, gap); }};
  }

  // Called by the receive routine under its lock: one byte, read at `at`.
  void rxByte(uint8_t b, Clock::time_point at, Gap gap) {
    gap_ = gap;
    step({b, at});
    drainReplay();
  }

  // The line has been quiet until `now`: a frame broken off for longer than `gap` is given up and
  // the bytes after its start byte searched again. Returns when the frame being received would
  // be given up if no byte comes; none while no frame is being received.
  std::optional<Clock::time_point> quiet(Clock::time_point now, Gap gap) {
    gap_ = gap;
    while (rxPacket.receiving() && now - lastAt_ > gap_) {
      dropFrame();
      drainReplay();
    }
    if (!rxPacket.receiving()) return std::nullopt;
    return lastAt_ + gap_ + std::chrono::microseconds(1);
  }

  // Drops a half-received frame.
  void resetRx() {
    rxPacket.ResetRx();
    frame_.clear();
    replay_.clear();
  }

  // The oldest received packet (waiting at most 1 microsecond); `packet` is a default one when none.
  bool getPacket(Packet& packet) {
    std::lock_guard<std::mutex> lock(queueMutex);
    bool empty = true;
    packet = rxBuffer.pop_front_timeout(empty, std::chrono::microseconds(1));
    if (empty) return false;
    --_packet_count;
    return true;
  }

  int getPacketCount() const { return _packet_count; }

  // Drops the queued packets; a half-received frame is kept.
  void flush() {
    std::lock_guard<std::mutex> lock(queueMutex);
    rxBuffer.clear();
    _packet_count = 0;
  }

 private:
  static const int PACKET_SUCCESS = 0;
  using Byte = PdFrameCutter::Byte;  // a byte and when it was read
  OsdpCpReceiver() = default;

  void drainReplay() {
    while (!replay_.empty()) {
      const Byte next = replay_.front();
      replay_.pop_front();
      step(next);
    }
  }

  void step(const Byte& b) {
    if (rxPacket.frameTimedOut() || (rxPacket.receiving() && b.at - lastAt_ > gap_)) {
      // The frame ran out of time or broke off before this byte: it is taken again after the
      // frame's bytes.
      replay_.push_front(b);
      dropFrame();
      return;
    }
    const bool inFrame = rxPacket.receiving();
    const int status = rxPacket.rxByte(b.value);
    if (!inFrame) {
      if (rxPacket.receiving()) {  // a start byte
        frame_.assign(1, b);
        lastAt_ = b.at;
      }
      return;
    }
    frame_.push_back(b);
    lastAt_ = b.at;
    if (rxPacket.receiving()) return;
    if (status != PACKET_SUCCESS) {
      dropFrame();
      return;
    }
    frame_.clear();
    std::lock_guard<std::mutex> lock(queueMutex);
    rxBuffer.emplace_back(rxPacket);
    ++_packet_count;
    rxPacket.print();
    rxPacket.ResetRx();
  }

  // Gives up the frame being received; its bytes after the start byte are searched again.
  void dropFrame() {
    rxPacket.RescanRx();
    if (!frame_.empty()) replay_.insert(replay_.begin(), frame_.begin() + 1, frame_.end());
    frame_.clear();
  }

  Packet rxPacket;
  std::vector<Byte> frame_;  // the frame being received, from its start byte
  std::deque<Byte> replay_;  // bytes of a given-up frame still to be searched
  Clock::time_point lastAt_{};  // when the frame's last byte was read
  Gap gap_ = frame_gap::FLOOR;
  TQueueConcurrent<Packet> rxBuffer;
  std::atomic<int> _packet_count{0};
  std::mutex queueMutex;  // taken after the receive lock, never before
};
