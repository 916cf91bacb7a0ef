#include "pd_frame_cutter.h"

#include "libcorvelosdp/crypto/algoCRC16_CCITT.h"
#include "libcorvelosdp/crypto/algoCheckSum.h"
#include "libcorvelosdp/defines.h"

namespace {

constexpr uint8_t SOM = 0x53;
constexpr size_t LENGTH_END = 4;   // start byte, address, length low, length high
constexpr size_t CONTROL_AT = 4;
constexpr uint8_t CRC_BIT = 0x04;  // control bit 2: CRC-16, else checksum

}  // namespace

PdFrameCutter::PdFrameCutter(size_t maxLength, Timer::NowFn now) : maxLength_(maxLength), now_(now) {}

void PdFrameCutter::append(const uint8_t* bytes, size_t count) {
  const Clock::time_point at = now_();
  for (size_t i = 0; i < count; ++i) bytes_.push_back({{bytes[i], at}});
}

PdFrameCutter::Candidate PdFrameCutter::judge(size_t at, Clock::time_point now) const {
  const Held& start = bytes_[at];
  if (start.judged.verdict != Verdict::Unjudged) return start.judged;
  const Candidate c = judgeAfresh(at, now);
  if (c.verdict != Verdict::Wait) start.judged = c;
  return c;
}

PdFrameCutter::Candidate PdFrameCutter::judgeAfresh(size_t at, Clock::time_point now) const {
  const size_t held = bytes_.size() - at;
  size_t length = 0;
  if (held >= LENGTH_END) {
    length = static_cast<size_t>(bytes_[at + 2].byte.value) + 256u * bytes_[at + 3].byte.value;
    if (length < MIN_FRAME_BYTES || length > maxLength_) return {Verdict::None, 0};
    if (held > CONTROL_AT && (bytes_[at + CONTROL_AT].byte.value & CRC_BIT) && length < MIN_FRAME_BYTES + 1)
      return {Verdict::None, 0};  // no room for the CRC
  }
  const bool complete = length != 0 && held >= length;
  const size_t span = complete ? length : held;
  for (size_t i = at + 1; i < at + span; ++i)
    if (bytes_[i].byte.at - bytes_[i - 1].byte.at > gap_) return {Verdict::None, 0};  // the line fell silent inside it
  if (!complete) {
    // Its bytes run to the last one held.
    if (now - bytes_.back().byte.at > gap_) return {Verdict::None, 0};
    return {Verdict::Wait, 0};
  }
  return {checkPasses(at, length) ? Verdict::Good : Verdict::Bad, length};
}

bool PdFrameCutter::checkPasses(size_t at, size_t length) const {
  std::vector<uint8_t> f(length);
  for (size_t i = 0; i < length; ++i) f[i] = bytes_[at + i].byte.value;
  if (f[CONTROL_AT] & CRC_BIT) {
    uint16_t crc = 0;
    algoCRC16_CCITT_process(CRC_CCIT_INITIAL_OSDP, f.data(), static_cast<uint32_t>(length - 2), &crc);
    return crc == (f[length - 2] | (f[length - 1] << 8));
  }
  uint8_t sum = 0;
  algoCheckSum_process(f.data(), static_cast<uint32_t>(length - 1), &sum);
  return sum == f[length - 1];
}

void PdFrameCutter::emit(size_t length, std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint8_t> frame;
  frame.reserve(length);
  for (size_t i = 0; i < length; ++i) frame.push_back(bytes_[i].byte.value);
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(length));
  frames.push_back(std::move(frame));
}

std::vector<std::vector<uint8_t>> PdFrameCutter::cut() {
  const Clock::time_point now = now_();
  std::vector<std::vector<uint8_t>> frames;
  for (;;) {
    while (!bytes_.empty() && bytes_.front().byte.value != SOM) bytes_.pop_front();
    if (bytes_.empty()) return frames;
    const Candidate c = judge(0, now);
    switch (c.verdict) {
      case Verdict::Unjudged:
      case Verdict::Wait:
        return frames;
      case Verdict::None:
        bytes_.pop_front();  // no frame starts here: hunt on from the next byte
        continue;
      case Verdict::Good:
        emit(c.length, frames);
        continue;
      case Verdict::Bad:
        break;
    }
    // A good frame that starts inside a failed one is the real one; the failed one was noise.
    size_t inner = 0;
    for (size_t i = 1; i < c.length; ++i) {
      if (bytes_[i].byte.value != SOM) continue;
      const Verdict v = judge(i, now).verdict;
      if (v == Verdict::Wait) return frames;  // it may still be
      if (v == Verdict::Good) {
        inner = i;
        break;
      }
    }
    if (inner != 0) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(inner));
      continue;
    }
    emit(c.length, frames);  // nothing inside: handed on whole, to go unanswered
  }
}

std::optional<PdFrameCutter::Clock::time_point> PdFrameCutter::deadline() const {
  if (bytes_.empty() || bytes_.front().byte.value != SOM) return std::nullopt;
  // The first moment at which the silence after the last byte is longer than the limit.
  return bytes_.back().byte.at + gap_ + std::chrono::microseconds(1);
}

std::vector<PdFrameCutter::Byte> PdFrameCutter::takeAll() {
  std::vector<Byte> out;
  out.reserve(bytes_.size());
  for (const Held& h : bytes_) out.push_back(h.byte);
  bytes_.clear();
  return out;
}
