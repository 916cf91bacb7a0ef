/*
 * Simulates both sides of a K70/R70 sensor: the control packets of its controller and the
 * scrambled frames it streams. SensorFirmwareModel runs each 0x70 packet through handle() and
 * keeps the answer until a 0x71 read collects it. FrameStream's emit() takes the key from that
 * model, builds the next frame, scrambles it and sends it once the host has a read waiting,
 * keeping a record that tests compare against. Each class has its own m_Lock; key and LED register
 * are atomics, so the stream reads the key without the firmware's lock.
 */
#include "sim/usb/sensor_firmware.h"

#include <chrono>
#include <cstring>

#include <libusb-1.0/libusb.h>

#include "engine/usb/FrameKeystream.h"

namespace usbsim {

// The width is ignored: a one-byte write replaces the whole 16-bit register.
bool RegisterDevice::write(uint8_t reg, uint16_t value, uint8_t) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_Regs[reg] = value;
  return true;
}

// A register never written reads as 0 and still succeeds, so an attached RegisterDevice does not
// cause a stall. find() keeps the read from adding an entry.
bool RegisterDevice::read(uint8_t reg, uint8_t, uint16_t& value) {
  std::lock_guard<std::mutex> lk(m_Lock);
  auto it = m_Regs.find(reg);
  value = it == m_Regs.end() ? 0 : it->second;
  return true;
}

void RegisterDevice::set(uint8_t reg, uint16_t value) { write(reg, value, 2); }

uint16_t RegisterDevice::get(uint8_t reg) {
  uint16_t v = 0;
  read(reg, 2, v);
  return v;
}

// Takes the place of normal handling: control() returns this before it records or runs the packet,
// so a faulted write changes no device state and does not show in writes(). A short read gives 10
// zero bytes, a short write reports 10 bytes accepted.
ControlReply SensorFirmwareModel::faulted(Fault fault, bool read) {
  switch (fault) {
    case Fault::NoAnswer:
      return ControlReply::withhold();
    case Fault::Stall:
      return ControlReply::stall();
    case Fault::ShortReply: {
      if (read) return ControlReply::reply(std::vector<uint8_t>(10, 0));
      ControlReply r;
      r.accepted = 10;
      return r;
    }
    case Fault::None:
      break;
  }
  return ControlReply::ack();
}

ControlReply SensorFirmwareModel::control(int, const Setup& setup, const std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> lk(m_Lock);
  const bool write = setup.requestType == 0x40 && setup.request == 0x70;
  const bool read = (setup.requestType == 0x80 || setup.requestType == 0xC0) && setup.request == 0x71;
  if (!write && !read) return ControlReply::stall();
  // Counts 0x70 and 0x71 requests alike, faulted ones included; other requests stalled above
  // without a number. A write and the read of its reply are therefore two steps for setFault().
  const int n = m_Requests++;
  // The window is tested by subtraction, so a large count cannot overflow a sum. With m_FaultAt 7
  // and a count of 2, requests 7 and 8 fail and 9 is normal.
  if (m_Fault != Fault::None && n >= m_FaultAt && n - m_FaultAt < m_FaultCount) return faulted(m_Fault, read);
  if (write) {
    if (recording()) m_Writes.push_back(out);
    // handle() indexes the packet up to byte 63 unchecked, so this test must stay ahead of it. The
    // packet is recorded first, so a malformed one still appears in writes().
    if (out.size() != 64) return ControlReply::stall();
    bool hasReply = false;
    m_StallWrite = false;
    std::vector<uint8_t> reply = handle(out, hasReply);
    if (m_StallWrite) return ControlReply::stall();
    // A command without a reply leaves an earlier uncollected one in place; a command with a reply
    // replaces it.
    if (hasReply) {
      m_Pending = std::move(reply);
      m_HasPending = true;
    }
    return ControlReply::ack();
  }
  // A reply set by the test also discards the firmware's own, so that one cannot turn up at a
  // later read and put the host a reply behind.
  if (m_HasNext) {
    m_HasNext = false;
    m_HasPending = false;
    return ControlReply::reply(m_Next);
  }
  if (m_HasPending) {
    m_HasPending = false;
    if (m_Pending.empty()) return ControlReply::stall();  // the bus device is absent or refused
    return ControlReply::reply(m_Pending);
  }
  // A read with no request before it is the JTAG chain's status frame (status byte 0).
  std::vector<uint8_t> status(64, 0);
  status[0] = 0xAA;
  status[2] = 0xBB;
  return ControlReply::reply(status);
}

// Decodes a 64-byte packet and carries out its command. The address is big-endian in bytes 4 and 5
// (0x12, 0x34 is 0x1234) and block data starts at byte 10, which leaves room for 54 bytes, the cap
// on n. Runs with m_Lock held by control(). A failed bus write sets m_StallWrite and stalls at
// once, while a failed bus read returns an empty reply that stalls when it is collected.
std::vector<uint8_t> SensorFirmwareModel::handle(const std::vector<uint8_t>& p, bool& hasReply) {
  std::vector<uint8_t> reply(64, 0);
  const uint8_t command = p[1], device = p[2], reg = p[3], length = p[6];
  const unsigned address = (static_cast<unsigned>(p[4]) << 8) | p[5];
  const unsigned n = length <= 54 ? length : 54;
  hasReply = false;
  auto busRead = [&](std::map<uint8_t, std::shared_ptr<BusDevice>>& bus, uint8_t width) {
    hasReply = true;
    auto it = bus.find(device);
    uint16_t value = 0;
    if (it == bus.end() || !it->second || !it->second->read(reg, width, value)) {
      reply.clear();
      return;
    }
    // Two-byte values go out high byte first, the order 0x2B takes them in.
    if (width == 2) {
      reply[0] = static_cast<uint8_t>(value >> 8);
      reply[1] = static_cast<uint8_t>(value & 0xFF);
    } else {
      reply[0] = static_cast<uint8_t>(value & 0xFF);
    }
  };
  switch (command) {
    case 0x20:
      hasReply = true;
      std::memcpy(reply.data() + 10, p.data() + 10, 54);
      break;
    case 0x24:
      std::memcpy(m_Jtag.data() + address, p.data() + 10, n);
      break;
    case 0x25:
      hasReply = true;
      std::memcpy(reply.data(), m_Jtag.data() + address, n);
      break;
    case 0x27:
      m_PortA = p[7];
      break;
    case 0x28:
      hasReply = true;
      reply[0] = m_PortA;
      break;
    case 0x29:
      m_PortD = p[7];
      break;
    case 0x2A:
      hasReply = true;
      reply[0] = m_PortD;
      break;
    case 0x2B: {
      auto it = m_I2C.find(device);
      // Two bytes when p[9] is 2, high byte first: 0x12, 0x34 gives 0x1234. Otherwise p[7] is the
      // whole value.
      const uint16_t value = p[9] == 2 ? static_cast<uint16_t>((p[7] << 8) | p[8]) : p[7];
      // An absent or failing device: the request stalls.
      if (it == m_I2C.end() || !it->second || !it->second->write(reg, value, p[9])) m_StallWrite = true;
      break;
    }
    case 0x2C:
      busRead(m_I2C, p[9] == 1 ? 1 : 2);
      break;
    case 0x2D:
      if (device == 0x51) {
        // Addresses wrap at the end of the EEPROM: 8 bytes at 16380 put their last 4 at 0 to 3. A
        // write to another device is acknowledged and ignored, while the matching read stalls.
        for (unsigned i = 0; i < n; ++i) m_EEPROM[(address + i) % kEEPROMBytes] = p[10 + i];
      }
      break;
    case 0x2E:
      hasReply = true;
      if (device != 0x51) {
        reply.clear();
        break;
      }
      for (unsigned i = 0; i < n; ++i) reply[i] = m_EEPROM[(address + i) % kEEPROMBytes];
      break;
    case 0x2F: {
      auto it = m_TWI.find(device);
      if (it == m_TWI.end() || !it->second || !it->second->write(reg, p[7], 1)) m_StallWrite = true;
      break;
    }
    case 0x30:
      busRead(m_TWI, 1);
      break;
    case 0x33:
      m_PortConfig = p[7];
      break;
    case 0x34:
      // XI register 3: the stream key, block 00 hi lo.
      if (p[10] == 0) {
        // The key is stored before the flag, so a thread that sees keyWritten() true also sees
        // that key.
        m_Key.store(static_cast<uint16_t>((p[11] << 8) | p[12]));
        m_KeyWritten.store(true);
      }
      break;
    case 0x35:
      m_Led.store(p[10]);
      break;
    case 0x36:
      hasReply = true;
      reply[0] = static_cast<uint8_t>(m_Revision >> 24);
      reply[1] = static_cast<uint8_t>(m_Revision >> 16);
      reply[2] = static_cast<uint8_t>(m_Revision >> 8);
      reply[3] = static_cast<uint8_t>(m_Revision);
      break;
    default:
      // Unknown commands are acknowledged without a reply.
      break;
  }
  return reply;
}

std::vector<std::vector<uint8_t>> SensorFirmwareModel::writes() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_Writes;
}

void SensorFirmwareModel::clearWrites() {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_Writes.clear();
}

void SensorFirmwareModel::attachI2C(uint8_t address, std::shared_ptr<BusDevice> device) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_I2C[address] = std::move(device);
}

void SensorFirmwareModel::attachTWI(uint8_t address, std::shared_ptr<BusDevice> device) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_TWI[address] = std::move(device);
}

void SensorFirmwareModel::setRevision(uint32_t revision) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_Revision = revision;
}

void SensorFirmwareModel::setPorts(uint8_t portA, uint8_t portD) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_PortA = portA;
  m_PortD = portD;
}

std::vector<uint8_t> SensorFirmwareModel::eeprom() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_EEPROM;
}

void SensorFirmwareModel::setEEPROM(size_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lk(m_Lock);
  for (size_t i = 0; i < bytes.size(); ++i) m_EEPROM[(address + i) % kEEPROMBytes] = bytes[i];
}

std::vector<uint8_t> SensorFirmwareModel::jtag() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_Jtag;
}

void SensorFirmwareModel::setNextReply(std::vector<uint8_t> reply) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_Next = std::move(reply);
  m_HasNext = true;
}

void SensorFirmwareModel::setFault(Fault fault, int at, int count) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_Fault = fault;
  // Made absolute here: with 5 requests counted so far, at = 2 arms the fault from request number
  // 7.
  m_FaultAt = m_Requests + at;
  m_FaultCount = count;
}

// ---- frame stream ----

FrameStream::FrameStream(int device, std::shared_ptr<SensorFirmwareModel> firmware, Line line, uint32_t rows,
                         uint32_t cols)
    : m_Device(device), m_Firmware(std::move(firmware)), m_Line(line), m_Rows(rows), m_Cols(cols) {}

FrameStream::~FrameStream() { stop(); }

// Fields are little-endian: number 0x01020304 is stored as 04 03 02 01 from byte 8. Without the
// tag the first 8 bytes stay zero.
std::vector<uint8_t> FrameStream::Header(uint32_t number, uint16_t key, uint16_t led, bool tag) {
  std::vector<uint8_t> h(16, 0);
  if (tag) std::memcpy(h.data(), "SOFTAG<>", 8);
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<uint8_t>(number >> (8 * i));
  h[12] = static_cast<uint8_t>(key);
  h[13] = static_cast<uint8_t>(key >> 8);
  h[14] = static_cast<uint8_t>(led);
  h[15] = static_cast<uint8_t>(led >> 8);
  return h;
}

// Returns shared ownership, so a frame already recorded keeps its picture when setImage() swaps in
// another. An empty picture counts as none. By the formula, frame 2 at row 1, column 3 holds 2 + 3
// + 21 = 26.
FrameStream::Plain FrameStream::plainFor(uint32_t number) const {
  {
    std::lock_guard<std::mutex> lk(m_Lock);
    if (m_Image && !m_Image->empty()) return m_Image;
  }
  auto img = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(m_Rows) * m_Cols);
  for (uint32_t r = 0; r < m_Rows; ++r) {
    uint8_t* row = img->data() + static_cast<size_t>(r) * m_Cols;
    for (uint32_t c = 0; c < m_Cols; ++c) row[c] = static_cast<uint8_t>(number + 3 * r + 7 * c);
  }
  return img;
}

std::vector<uint8_t> FrameStream::plainImage(uint32_t number) const { return *plainFor(number); }

void FrameStream::setImage(std::vector<uint8_t> image) {
  setImage(std::make_shared<const std::vector<uint8_t>>(std::move(image)));
}

void FrameStream::setImage(std::shared_ptr<const std::vector<uint8_t>> image) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_Image = std::move(image);
}

FrameStream::Frame FrameStream::Copy(const SentFrame& f) {
  Frame frame{f.number, f.key, f.led, {}};
  if (f.plain) frame.plain = *f.plain;
  return frame;
}

void FrameStream::setFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_Faults = faults;
}

// Polls, and gives up after 2 s or as soon as the device is gone, so a sender cannot hang on a
// host that has stopped reading.
bool FrameStream::waitRead(int atLeast) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (pendingBulkReads(m_Device, 0x82) < atLeast) {
    if (!present(m_Device) || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool FrameStream::sendRaw(std::vector<uint8_t> message) {
  if (!waitRead(1)) return false;
  sendBulk(m_Device, 0x82, std::move(message));
  return true;
}

bool FrameStream::emit() {
  Faults faults;
  uint32_t number;
  {
    std::lock_guard<std::mutex> lk(m_Lock);
    faults = m_Faults;
    // Faults apply to one frame, so they are cleared as they are taken. With m_Next at 5,
    // numberDelta -1 sends 4 again and then 5; +1 sends 6 and then 7.
    m_Faults = Faults{};
    number = m_Next + static_cast<uint32_t>(faults.numberDelta);
    m_Next = number + 1;
  }
  const uint16_t key = m_Firmware->streamKey();
  std::function<uint16_t()> source;
  {
    std::lock_guard<std::mutex> lk(m_Lock);
    source = m_LedSource;
  }
  // Called on a copy, outside m_Lock, so the source may itself use the stream.
  const uint16_t led = source ? source() : m_Led.load();
  SentFrame frame{number, key, led, plainFor(number)};
  // The number is spent but nothing is recorded or sent. Returning true lets emitTimed() move the
  // clock on.
  if (faults.drop) return true;
  uint16_t imageKey = key;
  if (m_Line == Line::K70) {
    if (faults.headerTransferError) {
      if (!waitRead(1) || !failBulk(m_Device, 0x82, LIBUSB_TRANSFER_ERROR)) return false;
    } else if (!sendRaw(Header(number, key, led, !faults.missingTag))) {
      return false;
    }
  } else {
    // The image goes out with the key of the header sent before it (its own on the first).
    {
      std::lock_guard<std::mutex> lk(m_Lock);
      // The last entry is the one the previous emit() added for its trailing header. If the key
      // changes from A to B after frame 1, frame 2's image still uses A while its trailing header
      // announces B, and frame 3 uses B.
      if (!m_Sent.empty() && m_R70Primed) {
        imageKey = m_Sent.back().key;
        // Lit as the header sent before it says.
        frame.led = m_Sent.back().led;
      }
    }
    frame.key = imageKey;
  }
  const std::vector<uint8_t>& plain = *frame.plain;
  const size_t n = plain.size();
  const std::vector<uint8_t>& keystream = KeystreamFor(imageKey, n);
  // The message is built once at its final size: a copy of the plain image scrambled in
  // place (no zero fill, no growth), then the R70's trailing header.
  std::vector<uint8_t> image;
  image.reserve(n + (m_Line == Line::R70 ? 16 : 0) + (faults.sizeDelta > 0 ? static_cast<size_t>(faults.sizeDelta) : 0));
  image.assign(plain.begin(), plain.end());
  framecrypt::XorWords(image.data(), image.data(), keystream.data(), n);
  // The n mod 4 bytes left after the last whole word: with n = 10 these are bytes 8 and 9.
  for (size_t i = n & ~static_cast<size_t>(3); i < n; ++i) image[i] = static_cast<uint8_t>(image[i] ^ keystream[i]);
  if (m_Line == Line::R70) {
    // The header of the next frame follows, carrying the key that frame will be sent with.
    std::vector<uint8_t> next = Header(number + 1, key, led, !faults.missingTag);
    image.insert(image.end(), next.begin(), next.end());
  }
  if (faults.sizeDelta < 0) {
    // Cuts from the end, so an R70 transfer loses its trailing header first. The min keeps a cut
    // larger than the message from wrapping below zero.
    image.resize(image.size() - std::min<size_t>(image.size(), static_cast<size_t>(-faults.sizeDelta)));
  } else if (faults.sizeDelta > 0) {
    image.resize(image.size() + static_cast<size_t>(faults.sizeDelta), 0);
  }
  {
    std::lock_guard<std::mutex> lk(m_Lock);
    // Recorded before sending, so a host that has the frame can already look it up. A frame whose
    // send then fails stays in the list too.
    m_Sent.push_back(std::move(frame));
    if (m_Line == Line::R70) {
      m_R70Primed = true;
      // The entry of the next frame's key, found by its number in findFrame.
      m_Sent.push_back(SentFrame{number + 1, key, led, nullptr});
    }
    // Keeps the newest 64 entries, which is 64 frames on a K70 but 32 on an R70, where each frame
    // adds two.
    if (m_Sent.size() > 64) m_Sent.erase(m_Sent.begin(), m_Sent.begin() + static_cast<long>(m_Sent.size() - 64));
  }
  if (faults.transferError) return waitRead(1) && failBulk(m_Device, 0x82, LIBUSB_TRANSFER_ERROR);
  return sendRaw(std::move(image));
}

// The reference points into the cache and holds until a call with another key or size. m_Lock does
// not cover the cache, so frames must be emitted from one thread at a time: no sendFrame() while
// start()'s thread runs.
const std::vector<uint8_t>& FrameStream::KeystreamFor(uint16_t key, size_t n) {
  if (m_KsKey != key || m_Keystream.size() != n) {
    m_Keystream.resize(n);
    framecrypt::GenerateKeystream(key, m_Keystream.data(), n);
    m_KsKey = key;
  }
  return m_Keystream;
}

bool FrameStream::emitTimed() {
  if (!emit()) return false;
  if (std::atomic<uint32_t>* clock = m_Clock.load()) clock->fetch_add(m_PeriodMs.load());
  return true;
}

bool FrameStream::sendFrame() { return emitTimed(); }

void FrameStream::setLedSource(std::function<uint16_t()> source) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_LedSource = std::move(source);
}

void FrameStream::start() {
  // A second start() does nothing. If the device goes away the thread ends but m_Running stays
  // true, so stop() has to come before the next start().
  if (m_Running.exchange(true)) return;
  m_Thread = std::thread([this] {
    while (m_Running.load()) {
      if (!m_Stalled.load() && pendingBulkReads(m_Device, 0x82) > 0) emitTimed();
      if (!present(m_Device)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(m_PeriodMs.load()));
    }
  });
}

void FrameStream::stop() {
  m_Running.store(false);
  // Waits for the frame in progress, which may itself be waiting for a read.
  if (m_Thread.joinable()) m_Thread.join();
}

std::vector<FrameStream::Frame> FrameStream::sent() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  std::vector<Frame> frames;
  frames.reserve(m_Sent.size());
  // On an R70 the list includes the entries for announced frames, whose plain image is empty.
  for (const SentFrame& f : m_Sent) frames.push_back(Copy(f));
  return frames;
}

bool FrameStream::findFrame(uint32_t number, Frame& frame) const {
  std::lock_guard<std::mutex> lk(m_Lock);
  // Newest first, so a repeated number gives its latest frame. Entries without an image, which
  // hold just an announced key, are passed over.
  for (auto it = m_Sent.rbegin(); it != m_Sent.rend(); ++it) {
    if (it->number == number && it->plain && !it->plain->empty()) {
      frame = Copy(*it);
      return true;
    }
  }
  return false;
}

}  // namespace usbsim
