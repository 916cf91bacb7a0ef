/*
 * Sits in front of the base firmware model and handles some control requests itself. CPU control
 * writes are answered here, while step and start commands go to the base first and are recorded
 * once it acknowledges them. On the R50 line, step and revision commands leave a reply in m_Reply
 * for the next read to collect; other requests fall through to the base. m_Lock guards the records
 * and is released before calls to the base or the listener.
 */
#include "sim/usb/sa_firmware.h"

#include <algorithm>

namespace usbsim {

namespace {

// High byte first: 01 2C gives 300.
uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

SAFirmwareModel::SAFirmwareModel(Line line) : m_Line(line) {}

ControlReply SAFirmwareModel::control(int device, const Setup& setup, const std::vector<uint8_t>& out) {
  if (setup.request == 0xA0 && setup.requestType == 0x40 && setup.value == 0xE600) {
    std::lock_guard<std::mutex> lk(m_Lock);
    // A refused or wrongly sized write is not recorded, and neither outcome reaches the base.
    if (m_RefuseCpu || out.size() != 1) return ControlReply::stall();
    m_Cpu.push_back(out[0]);
    return ControlReply::ack();
  }
  const bool write = setup.requestType == 0x40 && setup.request == 0x70 && out.size() == 64;
  const bool read = (setup.requestType == 0x80 || setup.requestType == 0xC0) && setup.request == 0x71;
  if (write) {
    const uint8_t command = out[1];
    // A unique_lock, because some cases must let go of the mutex before calling out and take it
    // again to record.
    std::unique_lock<std::mutex> lk(m_Lock);
    switch (command) {
      case 0x72: {
        // The base firmware sees it first, so its faults refuse the step too.
        lk.unlock();
        ControlReply r = m_Base->control(device, setup, out);
        if (r.kind != ControlReply::Kind::Ack) return r;
        lk.lock();
        const uint8_t* b = out.data() + 10;
        Step s;
        s.index = BE16(b);
        s.gain = BE16(b + 2);
        s.param1 = BE16(b + 4);
        s.param2 = BE16(b + 6);
        // The high word comes first: bytes 00 01 00 02 give 0x00010002.
        s.led = (static_cast<uint32_t>(BE16(b + 8)) << 16) | BE16(b + 10);
        s.option1 = b[12];
        s.option2 = b[13];
        s.halfSize = b[14];
        s.option3 = b[15];
        if (s.index == 0) m_Steps.clear();  // step 0 begins a new table
        m_Steps.push_back(s);
        // Only this line queues an answer to a step: 64 bytes, zero except for the command code at
        // the front.
        if (m_Line == Line::R50) {
          m_Reply.assign(64, 0);
          m_Reply[0] = 0x72;
          m_HasReply = true;
        }
        return r;
      }
      case 0x73: {
        ControlReply r = ControlReply::ack();
        lk.unlock();
        r = m_Base->control(device, setup, out);
        if (r.kind != ControlReply::Kind::Ack) return r;
        lk.lock();
        m_Starts.push_back(out[10]);
        // Copied under the lock and called without it, so the listener may use steps, starts or
        // setAcquireListener. It runs before the request returns.
        std::function<void(int)> listener = m_Listener;
        lk.unlock();
        if (listener) listener(out[10]);
        return r;
      }
      case 0x80:
        // Noted before the base sees the command, so the flag is set even if the base then refuses
        // it.
        m_CameraSetUp = true;
        break;
      case 0x36:
        if (m_Line == Line::R50) {
          m_Reply.assign(64, 0);
          // Text beyond 64 bytes is cut, and shorter text is followed by zeros.
          std::copy_n(m_Revision.begin(), std::min<size_t>(64, m_Revision.size()), m_Reply.begin());
          m_HasReply = true;
          return ControlReply::ack();  // not the base's binary revision reply
        }
        break;
      default:
        break;
    }
  } else if (read) {
    std::lock_guard<std::mutex> lk(m_Lock);
    // Each queued reply is handed out once, and a later read goes to the base. There is one slot,
    // so a newer reply replaces one not yet collected.
    if (m_HasReply) {
      m_HasReply = false;
      return ControlReply::reply(m_Reply);
    }
  }
  return m_Base->control(device, setup, out);
}

// Returns a copy, which later commands do not change.
std::vector<SAFirmwareModel::Step> SAFirmwareModel::steps() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_Steps;
}

std::vector<int> SAFirmwareModel::starts() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_Starts;
}

bool SAFirmwareModel::cameraSetUp() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_CameraSetUp;
}

void SAFirmwareModel::setRevisionText(const std::string& text) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_Revision = text;
}

std::vector<uint8_t> SAFirmwareModel::cpuWrites() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_Cpu;
}

void SAFirmwareModel::setRefuseCpuWrites(bool refuse) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_RefuseCpu = refuse;
}

}  // namespace usbsim

namespace usbsim {

// Replaces the earlier listener; an empty function turns the calls off.
void SAFirmwareModel::setAcquireListener(std::function<void(int)> listener) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_Listener = std::move(listener);
}

}  // namespace usbsim
