/*
 * Plays an SA sensor's acquisition sequence to the host as headers and images on endpoint 0x82.
 * onAcquire(), called with the step byte of every 0x73, turns it into a start, switch or stop of
 * the sequence state, which next() advances one message at a time. The thread in loop() calls
 * next() while a read is waiting and sends what it returns. m_Lock guards the state these threads
 * share; the fault switches are atomics, set without it. The step table is fetched anew for each
 * message, so an upload during a run shows from the next one.
 */
#include "sim/usb/sa_stream.h"

#include <libusb-1.0/libusb.h>

#include <chrono>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/usb/FrameKeystream.h"

namespace usbsim {

namespace {

constexpr uint32_t kControl = 0x1111, kLast = 0x1112;

void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// p[i] += v (mod 256) over n bytes.
void AddToBytes(uint8_t* p, size_t n, uint8_t v) {
  // Whole 16-byte blocks first, then single bytes: a half-size K70 SA row of 312 bytes is 19
  // blocks and 8 bytes.
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i add = _mm_set1_epi8(static_cast<char>(v));
  for (; i + 16 <= n; i += 16) {
    __m128i* at = reinterpret_cast<__m128i*>(p + i);
    _mm_storeu_si128(at, _mm_add_epi8(_mm_loadu_si128(at), add));
  }
#endif
  for (; i < n; ++i) p[i] = static_cast<uint8_t>(p[i] + v);
}

}  // namespace

SAStream::SAStream(int device, std::shared_ptr<SAFirmwareModel> firmware)
    : m_Device(device), m_Firmware(std::move(firmware)) {
  m_Firmware->setAcquireListener([this](int step) { onAcquire(step); });
  m_Thread = std::thread([this] { loop(); });
}

SAStream::~SAStream() {
  // The listener holds a bare this, so it is cleared before teardown. A notify that misses the
  // wait costs at most a period, since the wait is timed.
  m_Firmware->setAcquireListener(nullptr);
  m_Quit.store(true);
  m_Wake.notify_all();
  m_Thread.join();
}

std::vector<SAStream::Sent> SAStream::sent() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_Sent;
}

std::vector<uint8_t> SAStream::header(int step, uint32_t frame) const {
  const bool k = k70();
  std::vector<uint8_t> h(k ? 41 : 40, 0);
  const std::vector<SAFirmwareModel::Step> steps = m_Firmware->steps();
  const uint32_t led = step >= 0 && static_cast<size_t>(step) < steps.size() ? steps[step].led : 0;
  if (k) {
    PutBE32(h.data(), frame);
  } else {
    PutBE32(h.data(), 0x12345678u);
    PutBE32(h.data() + 4, frame);
  }
  PutBE32(h.data() + 8, led);
  h[26] = static_cast<uint8_t>(step);
  return h;
}

std::vector<uint8_t> SAStream::plainImage(int step, uint32_t frame) const {
  const std::vector<SAFirmwareModel::Step> steps = m_Firmware->steps();
  const bool half = step >= 0 && static_cast<size_t>(step) < steps.size() && steps[step].halfSize == 1;
  // Half size halves both sides: an R50 image of 528 x 416 becomes 264 x 208.
  const uint32_t w = (k70() ? 624 : 528) / (half ? 2 : 1), h = (k70() ? 400 : 416) / (half ? 2 : 1);
  // Row r is the row pattern 7 col plus (frame + 3 row + 11 step), all mod 256: each row is
  // a copy of the pattern with one byte added, not a product per pixel.
  std::vector<uint8_t> pattern(w);
  for (uint32_t c = 0; c < w; ++c) pattern[c] = static_cast<uint8_t>(7 * c);
  std::vector<uint8_t> img;
  img.reserve(static_cast<size_t>(w) * h);
  for (uint32_t r = 0; r < h; ++r) {
    img.insert(img.end(), pattern.begin(), pattern.end());
    // Frame 5, step 2, row 1 adds 5 + 3 + 22 = 30, so column 2 holds 14 + 30 = 44.
    AddToBytes(img.data() + static_cast<size_t>(r) * w, w, static_cast<uint8_t>(frame + 3 * r + 11 * step));
  }
  return img;
}

void SAStream::onAcquire(int step) {
  std::lock_guard<std::mutex> lk(m_Lock);
  const int n = static_cast<int>(m_Firmware->steps().size());
  if (n == 0) return;
  if (step == n - 1) {
    m_Running = false;
    m_Pending = -1;
    m_Priming = 0;
  } else if (!m_Running) {
    m_Running = true;
    m_Start = m_Step = step;
    m_ImageNext = false;
    m_Priming = 2;
    m_Pending = -1;
  } else if (m_Pending != step && m_Start != step) {
    const std::vector<SAFirmwareModel::Step> steps = m_Firmware->steps();
    const auto half = [&](int i) { return i >= 0 && i < n && steps[i].halfSize == 1; };
    if (half(m_Step) != half(step)) {
      // Another image size sets the camera up again: the sequence restarts primed at s, so
      // the host's flush (which counts images of the new size only) still ends at s.
      m_Start = m_Step = step;
      m_ImageNext = false;
      m_Priming = 2;
      m_Pending = -1;
    } else {
      m_Pending = step;
      // next() counts this down per image, so header-only steps in between do not use it up.
      m_PendingImages = 2;
    }
  }
  m_Wake.notify_all();
}

// The next message of the running sequence; false when there is none.
bool SAStream::next(std::vector<uint8_t>& message, Sent& sent) {
  const std::vector<SAFirmwareModel::Step> steps = m_Firmware->steps();
  if (!m_Running || steps.empty()) return false;
  for (int guard = 0; guard < 2 * static_cast<int>(steps.size()) + 2; ++guard) {
    if (m_Step < 0 || static_cast<size_t>(m_Step) >= steps.size()) {
      m_Running = false;
      return false;
    }
    const SAFirmwareModel::Step& s = steps[m_Step];
    const bool control = s.led == kControl || s.led == kLast;
    if (!m_ImageNext) {
      // Priming frames are exempt, so the fault hits the running sequence. The frame number stays
      // put: the host sees a missing step but no gap in the numbers.
      if (m_Step == m_Drop.load() && m_Priming == 0) {
        m_Drop.store(-1);
        m_Step = m_Step + 1;
        continue;
      }
      message = header(m_Step, m_Frame);
      if (m_Step == m_Foreign.load() && m_Priming == 0) {
        m_Foreign.store(-1);
        message[26] = 200;
      }
      sent = {m_Frame, m_Step, false};
      if (control) {
        if (s.led == kLast) {
          m_Running = false;
        } else {
          m_Step = m_Start;
        }
        ++m_Frame;
      } else {
        // m_Frame waits for the image, so header and image carry the same number.
        m_ImageNext = true;
      }
      return true;
    }
    message = plainImage(m_Step, m_Frame);
    // Called with m_Lock held: a source that calls sent() or setImageSource() would deadlock.
    if (m_Source) m_Source(m_Step, m_Frame, message);
    if (k70()) {
      // The keystream of the last key and size, kept: the key is fixed for a stream.
      const uint16_t key = m_Firmware->base().streamKey();
      // m_KsKey starts at -1, which no 16-bit key equals, so the first image generates its
      // keystream.
      if (m_KsKey != key || m_Keystream.size() != message.size()) {
        m_Keystream.resize(message.size());
        framecrypt::GenerateKeystream(key, m_Keystream.data(), static_cast<uint32_t>(m_Keystream.size()));
        m_KsKey = key;
      }
      framecrypt::XorWords(message.data(), message.data(), m_Keystream.data(), static_cast<uint32_t>(m_Keystream.size()));
    }
    sent = {m_Frame, m_Step, true};
    ++m_Frame;
    m_ImageNext = false;
    m_Boundary = false;
    // m_Step stands still while priming counts 2, 1, 0, so a start at step 3 sends frames of steps
    // 3, 3, 3, 4. The third is the first of the run proper.
    if (m_Priming > 0) {
      --m_Priming;  // priming frames repeat the start step
      m_Boundary = m_Priming == 0;
    } else if (m_Pending >= 0 && --m_PendingImages <= 0) {
      m_Start = m_Step = m_Pending;
      m_Pending = -1;
      m_Boundary = true;
    } else {
      m_Step = m_Step + 1;
    }
    return true;
  }
  return false;
}

void SAStream::loop() {
  while (!m_Quit.load()) {
    std::vector<uint8_t> message;
    Sent sent{};
    bool have = false;
    {
      std::unique_lock<std::mutex> lk(m_Lock);
      m_Wake.wait_for(lk, std::chrono::milliseconds(m_PeriodMs.load()));
      if (m_Quit.load()) return;
      // Checked before next(), which moves the sequence on: with no read waiting, no message is
      // used up.
      if (m_Stalled.load() || m_Scripted.load() || pendingBulkReads(m_Device, 0x82) == 0) continue;
      have = next(message, sent);
      if (have) m_Sent.push_back(sent);
      if (have && sent.image && m_OneTransfer.load() && !m_Boundary) {
        // The header that follows rides at the end of the image.
        std::vector<uint8_t> header;
        Sent trailing{};
        if (next(header, trailing) && !trailing.image) {
          message.insert(message.end(), header.begin(), header.end());
          m_Sent.push_back(trailing);
        }
      }
    }
    if (!have) continue;
    // The image is already in m_Sent and the sequence has moved past it, so it is lost to the
    // host, along with a header joined to it.
    if (sent.image && m_FailImage.exchange(false)) {
      failBulk(m_Device, 0x82, LIBUSB_TRANSFER_ERROR);
      continue;
    }
    sendBulk(m_Device, 0x82, std::move(message));
  }
}

}  // namespace usbsim
