// SA capture demo on the simulated SA sensor: the R50 (1028) or K70 SA (1031) board comes
// from the stream factory, an example acquisition table is uploaded, one capture runs with a
// callback that ends presence detection once every presence step came, and a chosen frame of
// the acquisition stack is written as a binary PGM. Events and the controller's texts go to
// standard output.
//
//   sa_capture_demo --sensor-type 1028|1031 --frame N --out frame.pgm
//
// Tables: R50 presence steps 0-3, control step 4 (0x1111), acquisition 5-7, last step 8
// (0x1112); K70 SA presence 0-1, control 2, acquisition 3-4, last 5.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/usb_ids.h"
#include "engine/tests/usb/demo/demo_support.h"
#include "engine/tests/usb/sa_example_tables.h"
#include "engine/usb/StreamBSP.h"
#include "sim/usb/sa_firmware.h"
#include "sim/usb/sa_stream.h"
#include "sim/usb/usb_sim.h"

namespace {

using demo::DemoProvider;

// The sensor instance the SA boards are built with: provider, no configuration (USB index
// "0"); nothing else.
class DemoInstance : public ISensorInstance {
 public:
  bool Initialize(IXServiceProvider*, Configuration*) override { return false; }
  DataMgr* GetDataMgr() override { return nullptr; }
  AppStateObserver* GetAppStateObserver() override { return nullptr; }
  IBSP* GetBSP() override { return nullptr; }
  IStreamBSP* GetStreamBSP() override { return nullptr; }
  IThreadObserver* GetThreadObserver() override { return nullptr; }
  Configuration* GetConfiguration() override { return nullptr; }
  IXServiceProvider* GetServiceProvider() override { return &provider; }
  DemoProvider provider;
};

// Ends presence detection once every presence step delivered a frame; prints what comes.
class DemoCallback : public ISIACallback {
 public:
  explicit DemoCallback(unsigned presenceSteps) : m_PresenceSteps(presenceSteps) {}
  bool cbImageReadySink(IImage* frame, void*) override {
    const unsigned step = frame->GetAcqIndex();
    std::printf("FRAME %u step %u\n", frame->GetFrameNo(), step);
    delete frame;
    std::lock_guard<std::mutex> lk(m_Lock);
    if (step < m_PresenceSteps) m_Seen.insert(step);
    return m_Seen.size() == m_PresenceSteps;
  }
  bool cbEventOccured(unsigned short event, void* data) override {
    std::printf("EVENT %u%s%s\n", event, data != nullptr ? " " : "", data != nullptr ? static_cast<const char*>(data) : "");
    std::fflush(stdout);
    if (event == 17 || event == 19) return true;
    std::lock_guard<std::mutex> lk(m_Lock);
    m_Ended = true;
    m_Wake.notify_all();
    return true;
  }
  void SendDebugString(std::string text, int level) override {
    std::printf("DEBUG %d %s\n", level, text.c_str());
    std::fflush(stdout);
  }
  // True once the capture's last event came within the time.
  bool WaitEnd(int ms) {
    std::unique_lock<std::mutex> lk(m_Lock);
    return m_Wake.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_Ended; });
  }

 private:
  const unsigned m_PresenceSteps;
  std::mutex m_Lock;
  std::condition_variable m_Wake;
  std::set<unsigned> m_Seen;
  bool m_Ended = false;
};

int Usage(const char* why) {
  std::fprintf(stderr, "sa_capture_demo: %s\nusage: sa_capture_demo --sensor-type 1028|1031 --frame N --out frame.pgm\n",
               why);
  return 2;
}

bool WritePGM(const std::string& path, const IImage& frame) {
  return demo::WritePGM(path, frame.GetImage(), frame.GetWidth(), frame.GetHeight(), frame.GetImageSize());
}

int Run(bool k70, unsigned frameIndex, const std::string& out) {
  const AcqTable table = satables::LineTable(k70);
  if (frameIndex >= table.size() || table[frameIndex].LEDState == kAcqControlStep ||
      table[frameIndex].LEDState == kAcqLastStep) {
    std::fprintf(stderr, "sa_capture_demo: --frame %u is not an image step of the table (0-%zu, control steps %d and %zu)\n",
                 frameIndex, table.size() - 1, k70 ? 2 : 4, table.size() - 1);
    return 2;
  }

  // The sensor: the SA controller firmware with the line's camera devices, and its stream.
  usbsim::resetBus();
  auto firmware = std::make_shared<usbsim::SAFirmwareModel>(k70 ? usbsim::SAFirmwareModel::Line::K70SA
                                                               : usbsim::SAFirmwareModel::Line::R50);
  firmware->base().attachTWI(0x42, std::make_shared<usbsim::RegisterDevice>());
  firmware->base().attachI2C(0xB8, std::make_shared<usbsim::RegisterDevice>());
  firmware->base().attachI2C(0x72, std::make_shared<usbsim::RegisterDevice>());
  const int device = usbsim::plug(usb_ids::kVendorId, usb_ids::kSAControllerProductId, firmware);
  usbsim::SAStream stream(device, firmware);

  DemoInstance instance;
  int rc = 1;
  IStreamBSP* board = IStreamBSP::InitInstance(&instance, static_cast<short>(k70 ? 1031 : 1028));
  DemoCallback cb(k70 ? 2 : 4);
  if (board == nullptr) {
    std::fprintf(stderr, "sa_capture_demo: the board support did not open the sensor\n");
    return 1;
  }
  uint32_t r = board->SetAcqTable(table);
  if (r != 0) {
    std::fprintf(stderr, "sa_capture_demo: SetAcqTable answered %u\n", r);
  } else if ((r = board->Capture(&cb)) != 0) {
    std::fprintf(stderr, "sa_capture_demo: Capture answered %u\n", r);
  } else if (!cb.WaitEnd(20000)) {
    std::fprintf(stderr, "sa_capture_demo: the capture did not end\n");
    board->CancelCapture();
  } else if ((r = board->GetCaptureStatus()) != 11) {
    std::fprintf(stderr, "sa_capture_demo: the capture ended with status %u\n", r);
  } else {
    ISIATable* stack = board->GetSIAStack();
    IImage* frame = stack != nullptr ? stack->Get_Acq_Frame(frameIndex) : nullptr;
    if (frame == nullptr) {
      std::fprintf(stderr, "sa_capture_demo: no frame %u in the stack\n", frameIndex);
    } else if (!WritePGM(out, *frame)) {
      std::fprintf(stderr, "sa_capture_demo: cannot write %s\n", out.c_str());
    } else {
      std::printf("WROTE %s %u x %u frame %u\n", out.c_str(), frame->GetWidth(), frame->GetHeight(),
                  frame->GetFrameNo());
      rc = 0;
    }
  }
  IStreamBSP::Release(board);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  long type = 0, frame = -1;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage(("missing value after " + a).c_str());
    const char* v = argv[++i];
    if (a == "--sensor-type") {
      if (!demo::ParseLong(v, 1028, 1031, type) || (type != 1028 && type != 1031)) return Usage("--sensor-type is 1028 or 1031");
    } else if (a == "--frame") {
      if (!demo::ParseLong(v, 0, 255, frame)) return Usage("--frame is a step index");
    } else if (a == "--out") {
      out = v;
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (type == 0 || frame < 0 || out.empty()) return Usage("--sensor-type, --frame and --out are needed");
  return Run(type == 1031, static_cast<unsigned>(frame), out);
}
