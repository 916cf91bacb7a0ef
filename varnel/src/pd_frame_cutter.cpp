#include "pd_frame_cutter.h"

namespace {

constexpr uint8_t SOM = 0x53;
constexpr size_t LENGTH_END = 4;  // start byte, address, length low, length high

}  // namespace

PdFrameCutter::PdFrameCutter(size_t maxLength, Timer::NowFn now) : maxLength_(maxLength), now_(now) {}

void PdFrameCutter::append(const uint8_t* bytes, size_t count) {
  const Clock::time_point at = now_();
  for (size_t i = 0; i < count; ++i) bytes_.push_back({bytes[i], at});
}

bool PdFrameCutter::late(Clock::time_point start, Clock::time_point at) const {
  return at - start > std::chrono::milliseconds(FRAME_TIMEOUT_MS);
}

std::vector<std::vector<uint8_t>> PdFrameCutter::cut() {
  const Clock::time_point now = now_();
  std::vector<std::vector<uint8_t>> frames;
  for (;;) {
    while (!bytes_.empty() && bytes_.front().value != SOM) bytes_.pop_front();
    if (bytes_.empty()) return frames;
    const Clock::time_point start = bytes_.front().at;
    size_t needed = MIN_FRAME_BYTES;
    if (bytes_.size() >= LENGTH_END) {
      const size_t length = static_cast<size_t>(bytes_[2].value) + 256u * bytes_[3].value;
      if (length == 0 || length > maxLength_) {
        bytes_.pop_front();  // no frame of ours starts here: hunt on from the next byte
        continue;
      }
      if (length > needed) needed = length;
      if (bytes_.size() >= needed) {
        if (late(start, bytes_[needed - 1].at)) {
          bytes_.pop_front();  // completed too late to be one frame
          continue;
        }
        std::vector<uint8_t> frame;
        frame.reserve(length);
        for (size_t i = 0; i < length; ++i) frame.push_back(bytes_[i].value);
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(length));
        frames.push_back(std::move(frame));
        continue;
      }
    }
    if (!late(start, now)) return frames;  // may still complete
    bytes_.pop_front();
  }
}

std::optional<PdFrameCutter::Clock::time_point> PdFrameCutter::deadline() const {
  if (bytes_.empty() || bytes_.front().value != SOM) return std::nullopt;
  // The first moment at which the frame counts as late.
  return bytes_.front().at + std::chrono::milliseconds(FRAME_TIMEOUT_MS + 1);
}

std::vector<uint8_t> PdFrameCutter::takeAll() {
  std::vector<uint8_t> out;
  out.reserve(bytes_.size());
  for (const Byte& b : bytes_) out.push_back(b.value);
  bytes_.clear();
  return out;
}
