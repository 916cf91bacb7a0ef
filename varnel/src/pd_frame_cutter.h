// The peripheral role's frame cutter: cuts whole frames, each from its start byte (0x53) through
// the length its header gives, out of the bytes received on the line.
//
// One bad header must not deafen the reader. A start byte is given up, and the hunt for the next
// one starts at the byte after it, when its length field is too small for a frame or above the
// receive limit, or when the line fell silent inside its frame for longer than the gap limit. A
// complete frame whose check (CRC-16 or checksum) fails gives way to a good frame that starts
// inside it, so a valid command inside the garbage of a broken one is still found; with none
// inside it is handed on whole, and the peripheral leaves it unanswered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "frame_gap.h"
#include "timer.h"

class PdFrameCutter {
 public:
  using Clock = Timer::Clock;
  static constexpr size_t MIN_FRAME_BYTES = 7;  // the header, start byte to command code, and a checksum

  // `maxLength`: the largest frame taken. The clock stamps arriving bytes and reads the time;
  // tests step their own.
  explicit PdFrameCutter(size_t maxLength, Timer::NowFn now = &TimeSource::now);

  // The longest silence inside a frame (the line's speed sets it: frame_gap::forRate).
  void setGapLimit(std::chrono::microseconds gap) { gap_ = gap; }
  std::chrono::microseconds gapLimit() const { return gap_; }

  // Bytes read from the line now.
  void append(const uint8_t* bytes, size_t count);
  // Every complete frame, oldest first; what may still become a frame stays.
  std::vector<std::vector<uint8_t>> cut();
  // When the frame waiting to be completed is given up unless more bytes come; none when none waits.
  std::optional<Clock::time_point> deadline() const;
  struct Byte {
    uint8_t value;
    Clock::time_point at;  // when it was read
  };
  // Takes every byte kept, oldest first, and empties the cutter.
  std::vector<Byte> takeAll();
  void clear() { bytes_.clear(); }
  size_t size() const { return bytes_.size(); }

 private:
  enum class Verdict { Unjudged, None, Wait, Good, Bad };
  struct Candidate {
    Verdict verdict;
    size_t length;
  };
  // A byte kept, with what the frame starting at it came to once that is settled (all but Wait
  // are: the bytes of a complete frame and the silences inside it do not change), so that bytes
  // waiting behind a long frame are not judged again on every pass.
  struct Held {
    Byte byte;
    mutable Candidate judged{Verdict::Unjudged, 0};
  };
  // What the start byte at `at` begins.
  Candidate judge(size_t at, Clock::time_point now) const;
  Candidate judgeAfresh(size_t at, Clock::time_point now) const;
  bool checkPasses(size_t at, size_t length) const;
  void emit(size_t length, std::vector<std::vector<uint8_t>>& frames);

  size_t maxLength_;
  Timer::NowFn now_;
  std::chrono::microseconds gap_ = frame_gap::FLOOR;
  std::deque<Held> bytes_;
};
