#include "sim/multispectral/finger_feeder.h"

#include <chrono>
#include <cstdio>

#include "sim/multispectral/quenby_presence.h"
#include "sim/multispectral/r70_devices.h"
#include "sim/usb/board_devices.h"
#include "sim/usb/usb_sim.h"

namespace msim {

namespace {

constexpr uint32_t kW = 528, kH = 416;
// Prints made ahead of the one on the platen; each holds a few frames of 220 KB.
constexpr size_t kMadeAhead = 2;

std::string NameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

FingerFeeder::FingerFeeder(Options options)
    : m_Options(std::move(options)), m_Black(static_cast<size_t>(kW) * kH, 0) {
  if (m_Options.presenceFrames < 1) m_Options.presenceFrames = 1;
  quenby_presence::Options empty;
  empty.scene = quenby_presence::Scene::Empty;
  empty.seed = m_Options.seed;
  quenby_presence::MakePresenceFrameFromFile("", empty, 0, &m_Empty);
  m_Maker = std::thread([this] { MakeFrames(); });

  const R70Devices r70 = PlugR70(m_Options.dsmSerial);
  m_Firmware = r70.firmware;
  m_Imager = r70.imager;
  m_Expander = r70.expander;
  m_Device = r70.device;
  // A sensor's reads run out only when it stops sending; this one's thread shares the CPU
  // and can fall behind a read's own time-out on a loaded machine.
  usbsim::setBulkReadsWait(m_Device, true);
  m_Stream = std::make_unique<usbsim::FrameStream>(m_Device, m_Firmware, usbsim::FrameStream::Line::R70, kH, kW);
  m_Stream->setLedSource([this] { return OnFrame(); });
  m_Stream->setPeriodMs(m_Options.periodMs);
  m_Stream->start();
}

FingerFeeder::~FingerFeeder() {
  // Set first: a stall in progress holds the stream's thread until it sees the stop.
  {
    std::lock_guard<std::mutex> lk(m_Lock);
    m_Stop = true;
  }
  m_Changed.notify_all();
  m_Stream->stop();
  if (m_Maker.joinable()) m_Maker.join();
  usbsim::unplug(m_Device);
}

int FingerFeeder::laid() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_Laid;
}

int FingerFeeder::captured() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_Captured;
}

bool FingerFeeder::stallOver() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_Stalled;
}

// Runs on the frame maker's thread: the queue's prints in order, a few ahead of the platen.
void FingerFeeder::MakeFrames() {
  for (;;) {
    std::string path;
    {
      std::unique_lock<std::mutex> lk(m_Lock);
      m_Changed.wait(lk, [this] { return m_Stop || m_Ready.size() < kMadeAhead; });
      if (m_Stop || m_Made >= m_Options.queue.size()) return;
      path = m_Options.queue[m_Made++];
    }
    Print print;
    print.path = path;
    bool made = true;
    const quenby_presence::Options o;  // the presence light's own noise seed
    print.presence.resize(static_cast<size_t>(m_Options.presenceFrames));
    for (int i = 0; i < m_Options.presenceFrames && made; ++i)
      made = quenby_presence::MakePresenceFrameFromFile(path, o, i, &print.presence[static_cast<size_t>(i)]);
    Bytes planes;
    made = made && quenby_presence::MakeExposureFramesFromFile(path, quenby_presence::Exposure::Finger,
                                                                m_Options.seed, &planes);
    if (made && planes.size() >= 2 * static_cast<size_t>(kW) * kH) {
      print.frame1.assign(planes.begin(), planes.begin() + kW * kH);
      print.frame2.assign(planes.begin() + kW * kH, planes.begin() + 2 * kW * kH);
    } else {
      made = false;
    }
    std::lock_guard<std::mutex> lk(m_Lock);
    if (!made) {
      std::fprintf(stderr, "finger feeder: %s is not a print the synthesiser can show; skipped\n", path.c_str());
      continue;
    }
    m_Ready.push_back(std::move(print));
  }
}

// Runs on the frame stream's thread before each frame: the picture the lights now show.
uint16_t FingerFeeder::OnFrame() {
  const uint16_t code = usbsim::R70LedCode(m_Expander->reg(1));
  const Bytes* picture = &m_Black;
  bool made = false;
  const auto now = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> lk(m_Lock);
    if (code == 1 && !m_Stalled && m_Options.stallBeforePrint > 0 && m_Platen == Platen::Waiting &&
        m_Laid + 1 == m_Options.stallBeforePrint) {
      // The stream's own thread waits here, so no frame leaves until the stall is over.
      std::fprintf(stderr, "finger feeder: no frames for %u ms\n", m_Options.stallMs);
      m_Changed.wait_for(lk, std::chrono::milliseconds(m_Options.stallMs), [this] { return m_Stop; });
      m_Stalled = true;
      std::fprintf(stderr, "finger feeder: frames again\n");
    }
    // Between the presence look and the exposures the lights never go out: out over an
    // untaken print, they mean the request that waited for it has ended without it.
    if (code == 0 && m_Platen == Platen::Showing && !m_Exposed) {
      if (++m_DarkFrames >= m_Options.giveUpFrames) {
        const double shown = std::chrono::duration<double>(now - m_LaidAt).count();
        std::fprintf(stderr, "finger feeder: %s was not taken by the engine in %.1f s on the platen; lifted\n",
                     NameOf(m_Current.path).c_str(), shown);
        m_Platen = Platen::Lifting;
        m_EmptyShown = 0;
        m_Current = Print();
        m_DarkFrames = 0;
      }
    } else {
      m_DarkFrames = 0;
    }
    switch (code) {
      case 1:
        // The first look under the presence light after the exposures: the finger is off.
        if (m_Platen == Platen::Showing && m_Exposed && m_KeptShown++ >= m_Options.keepFrames) {
          m_Platen = Platen::Lifting;
          m_EmptyShown = 0;
          m_Current = Print();
        }
        if (m_Platen == Platen::Lifting && m_EmptyShown >= m_Options.liftFrames) m_Platen = Platen::Waiting;
        if (m_Platen == Platen::Waiting && !m_Ready.empty() && (!m_Options.engineLooks || m_Options.engineLooks())) {
          m_Current = std::move(m_Ready.front());
          m_Ready.pop_front();
          made = true;
          m_Platen = Platen::Showing;
          m_Exposed = false;
          m_KeptShown = 0;
          m_NextPresence = 0;
          m_LaidAt = now;
          ++m_Laid;
          std::fprintf(stderr, "finger feeder: %s on the platen (print %d)\n", NameOf(m_Current.path).c_str(),
                       m_Laid);
        }
        if (m_Platen == Platen::Showing) {
          picture = &m_Current.presence[m_NextPresence++ % m_Current.presence.size()];
        } else {
          picture = &m_Empty;
          ++m_EmptyShown;
        }
        break;
      case 2:
      case 3:
        if (m_Platen == Platen::Showing) {
          if (!m_Exposed) ++m_Captured;
          m_Exposed = true;
          picture = code == 2 ? &m_Current.frame1 : &m_Current.frame2;
        }
        break;
      default:
        break;
    }
    m_Stream->setImage(*picture);
  }
  if (made) m_Changed.notify_all();
  return code;
}

}  // namespace msim
