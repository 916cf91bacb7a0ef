// The SA sensor's frame stream on bulk-in 0x82, run from the uploaded acquisition steps.
//
// Our rule for what the sensor does after 0x73 (step s):
//  - s is the last step's index: the sequence stops; nothing more is sent.
//  - otherwise, stopped: it first sends two priming frames (header and image of step s),
//    then runs from s; running: it finishes two more image messages of its current
//    sequence, then continues at s. A 0x73 for the step already pending, or for the step the running
//    sequence started at, changes nothing; a step of the other image size (binned or full)
//    restarts as when stopped, priming at s. So
//    the R50's 0x73 before every wait and the K70 SA's single one both leave the host on a
//    frame boundary at s once its flush has seen two image-bearing transfers.
//  - the sequence runs in table order: per step its big-endian header (R50 40 bytes, K70 SA
//    41), then an image of the step's size; a 0x1111 step sends its header only and loops
//    back to the start step; the 0x1112 step's header ends the sequence.
//  - one-transfer mode: an image goes out in one message with the header that follows it,
//    except the last image before a (re)start at a step (the second priming image, the
//    second image of a switch), so that a flush still ends on a frame boundary and the
//    start step's header goes alone.
// Each message goes out only while a read is waiting, frames a period apart. Images are
// (frame + 3 row + 7 col + 11 step) mod 256; K70 SA images go out scrambled with the key
// last written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/usb/sa_firmware.h"

namespace usbsim {

class SAStream {
 public:
  SAStream(int device, std::shared_ptr<SAFirmwareModel> firmware);
  ~SAStream();
  SAStream(const SAStream&) = delete;
  SAStream& operator=(const SAStream&) = delete;

  struct Sent {
    uint32_t frame;
    int step;
    bool image;
  };
  std::vector<Sent> sent() const;
  // The plain image of a step's frame as the sim sends it.
  std::vector<uint8_t> plainImage(int step, uint32_t frame) const;
  std::vector<uint8_t> header(int step, uint32_t frame) const;
  // Faults: while stalled nothing goes out; a dropped step is skipped whole; the next image
  // read ends with LIBUSB_TRANSFER_ERROR; a foreign step's header names a step of no table.
  void setStalled(bool stalled) { m_Stalled.store(stalled); }
  void setDropStep(int step) { m_Drop.store(step); }
  // The next header of the step (after priming) names step 200, outside any table.
  void setForeignStep(int step) { m_Foreign.store(step); }
  void failNextImage() { m_FailImage.store(true); }
  // Script mode: the stream sends nothing of its own; the test sends messages.
  void setScripted(bool scripted) { m_Scripted.store(scripted); }
  static constexpr unsigned kDefaultPeriodMs = 2;
  void setPeriodMs(unsigned ms) { m_PeriodMs.store(ms); }
  // One-transfer mode (above): an image and the header after it in one message.
  void setOneTransfer(bool on) { m_OneTransfer.store(on); }
  // Pictures of the test's own (a synthesised print per step): the source fills the plain
  // image of a step's frame, already sized; without one, or when it gives false, the formula.
  using ImageSource = std::function<bool(int step, uint32_t frame, std::vector<uint8_t>& image)>;
  void setImageSource(ImageSource source) {
    std::lock_guard<std::mutex> lk(m_Lock);
    m_Source = std::move(source);
  }

 private:
  void onAcquire(int step);
  void loop();
  bool next(std::vector<uint8_t>& message, Sent& sent);
  bool k70() const { return m_Firmware->line() == SAFirmwareModel::Line::K70SA; }

  int m_Device;
  std::shared_ptr<SAFirmwareModel> m_Firmware;
  mutable std::mutex m_Lock;
  std::condition_variable m_Wake;
  bool m_Running = false;   // a sequence is running
  int m_Start = 0;          // its start step
  int m_Step = 0;           // the step whose message comes next
  bool m_ImageNext = false; // the next message is the current step's image
  int m_Pending = -1;       // start step of a switch not yet taken
  int m_PendingImages = 0;  // images still to send before it
  int m_Priming = 0;        // priming frames still to send
  bool m_Boundary = false;  // the image just sent is the last before a (re)start
  uint32_t m_Frame = 1;
  std::vector<Sent> m_Sent;
  std::atomic<bool> m_Stalled{false}, m_FailImage{false}, m_Scripted{false}, m_Quit{false},
      m_OneTransfer{false};
  std::atomic<int> m_Drop{-1}, m_Foreign{-1};
  std::atomic<unsigned> m_PeriodMs{kDefaultPeriodMs};
  ImageSource m_Source;
  int32_t m_KsKey = -1;
  std::vector<uint8_t> m_Keystream;
  std::thread m_Thread;
};

}  // namespace usbsim
