// A finger feeder for whole-engine runs: the R70 sensor of the Quenby line on the simulated
// bus (imager, LED port expander, sensor-head record, frame stream), showing the prints of a
// queue one capture after another. Each print is put on the platen (presence frames under the
// presence light, its two exposure frames under lighting states 1 and 2), taken off once the
// engine has read its exposure frames (the empty platen under the presence light until the
// engine has seen enough of it to call the finger lifted), then the next print comes, once
// the engine looks for a finger when it can tell the feeder so. After
// the last one the platen stays empty. A print the engine does not take (it never reads its
// exposure frames) is lifted once the engine has put the lights out over it: the request that
// waited for it has ended, and the next one gets the next print. Frames are made by the
// Quenby presence form from the TIFF files named in the queue, read in place, one print
// ahead of the sensor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usbsim {
class SensorFirmwareModel;
class ImagerModel;
class PortExpanderModel;
class FrameStream;
}  // namespace usbsim

namespace msim {

class FingerFeeder {
 public:
  using Bytes = std::vector<unsigned char>;
  struct Options {
    std::vector<std::string> queue;  // TIFF paths, shown in this order
    uint32_t dsmSerial = 4242;
    // Distinct presence frames per print (fresh noise each). One makes every capture of a
    // print the same whatever the engine's timing.
    int presenceFrames = 1;
    // Empty presence frames shown after a capture before the next print is laid: more than
    // the engine's finger-lift check reads (13 skipped and one looked at).
    int liftFrames = 30;
    // When set, the next print is laid only while it holds: the engine is looking for a
    // finger. The finger-lift check after a capture lights the platen as presence detection
    // does and ends only once the engine's capture service has seen it empty, which on a
    // loaded machine can take longer than liftFrames; a print laid before that is taken for
    // the last finger never lifted, and the enrolment waits for ever.
    std::function<bool()> engineLooks;
    // Presence frames the finger stays on the platen after its exposures were read, as a
    // finger the person has not lifted yet (0: lifted at once).
    int keepFrames = 0;
    unsigned periodMs = 5;
    uint64_t seed = 3;
    // Frames in a row with the lights out while a print lies untaken: the engine has given up
    // on it (between two requests the lights are out for a hundred milliseconds or more).
    int giveUpFrames = 2;
    // A sensor that stops sending: when print `stallBeforePrint` (1 for the first) is due on
    // the platen, no frame at all for `stallMs`, then the frames come again. 0: never.
    int stallBeforePrint = 0;
    unsigned stallMs = 0;
  };

  // Plugs the sensor in and starts its frame stream.
  explicit FingerFeeder(Options options);
  // Stops the stream and the frame maker, and unplugs the sensor.
  ~FingerFeeder();
  FingerFeeder(const FingerFeeder&) = delete;
  FingerFeeder& operator=(const FingerFeeder&) = delete;

  // Prints laid on the platen so far, and of those, the ones whose exposure frames were read.
  int laid() const;
  int captured() const;
  // True once the stall has been held and the frames came again.
  bool stallOver() const;

 private:
  struct Print {
    std::string path;
    std::vector<Bytes> presence;
    Bytes frame1, frame2;
  };
  enum class Platen { Waiting, Showing, Lifting };

  uint16_t OnFrame();
  void MakeFrames();

  Options m_Options;
  mutable std::mutex m_Lock;
  std::condition_variable m_Changed;
  std::deque<Print> m_Ready;  // made, not yet laid
  size_t m_Made = 0;          // queue entries taken by the frame maker
  bool m_Stop = false;
  Print m_Current;
  Platen m_Platen = Platen::Waiting;
  bool m_Exposed = false;
  int m_EmptyShown = 0;
  int m_KeptShown = 0;
  size_t m_NextPresence = 0;
  int m_Laid = 0, m_Captured = 0;
  std::chrono::steady_clock::time_point m_LaidAt;
  int m_DarkFrames = 0;
  bool m_Stalled = false;  // the stall was held
  Bytes m_Empty, m_Black;

  std::shared_ptr<usbsim::SensorFirmwareModel> m_Firmware;
  std::shared_ptr<usbsim::ImagerModel> m_Imager;
  std::shared_ptr<usbsim::PortExpanderModel> m_Expander;
  int m_Device = -1;
  std::unique_ptr<usbsim::FrameStream> m_Stream;
  std::thread m_Maker;
};

}  // namespace msim
