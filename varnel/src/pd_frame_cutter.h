// The peripheral role's frame cutter: cuts whole frames, each from its start byte (0x53) through
// the length its header gives, out of the bytes received on the line.
//
// One bad header must not deafen the reader. A start byte is given up, and the hunt for the next
// one starts at the byte after it, when its length field is 0 or above the receive limit, or
// when its frame is not complete within FRAME_TIMEOUT_MS of the start byte's arrival. So a
// valid frame inside the garbage of a broken one is still found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "timer.h"

class PdFrameCutter {
 public:
  using Clock = Timer::Clock;
  static constexpr uint32_t FRAME_TIMEOUT_MS = 1500;  // as the control-panel role's frame timer
  static constexpr size_t MIN_FRAME_BYTES = 6;       // the header: start byte to command code

  // `maxLength`: the largest frame taken. The clock stamps arriving bytes and reads the timer;
  // tests step their own.
  explicit PdFrameCutter(size_t maxLength, Timer::NowFn now = &Clock::now);

  // Bytes read from the line now.
  void append(const uint8_t* bytes, size_t count);
  // Every complete frame, oldest first; what may still become a frame stays.
  std::vector<std::vector<uint8_t>> cut();
  // When the frame waiting at the front runs out of time; none when no frame waits.
  std::optional<Clock::time_point> deadline() const;
  // Takes every byte kept, oldest first, and empties the cutter.
  std::vector<uint8_t> takeAll();
  void clear() { bytes_.clear(); }
  size_t size() const { return bytes_.size(); }

 private:
  struct Byte {
    uint8_t value;
    Clock::time_point at;
  };
  bool late(Clock::time_point start, Clock::time_point at) const;

  size_t maxLength_;
  Timer::NowFn now_;
  std::deque<Byte> bytes_;
};
